// The trend graph read back from the bitmap of the image control: grid, ticks, the trace with its
// pixel mapping and clamping, erasing by redrawing in white, and the short polyline that stands in
// for the full one.

#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "application.h"
#include "columnpolyline.h"
#include "controls.h"
#include "graphimage.h"
#include "hairline.h"
#include "hlmodul.h"

namespace
{

const QColor kTraceColor(255, 0, 0);
const QRgb kWhite = qRgb(255, 255, 255);
const QRgb kBlack = qRgb(0, 0, 0);
const QRgb kGrey = qRgb(128, 128, 128);

// The row of value v on an image h pixels high showing lo..hi: 20 + plot height - v*s + lo*s,
// truncated, with s the plot height over the range as a 32-bit float.
int RowOf(float v, float lo, float hi, int h)
{
    const float plotHeight = float(h - 45);
    const long double s = float(static_cast<long double>(plotHeight) / (static_cast<long double>(hi) - lo));
    return int(20 + static_cast<long double>(plotHeight) - v * s + lo * s);
}

std::vector<int> NonWhiteColumns(const QImage& image, int row, int from)
{
    std::vector<int> columns;
    for (int x = from; x < image.width(); ++x) {
        if (image.pixel(x, row) != kWhite)
            columns.push_back(x);
    }
    return columns;
}

std::vector<int> NonWhiteRows(const QImage& image, int column)
{
    std::vector<int> rows;
    for (int y = 0; y < image.height(); ++y) {
        if (image.pixel(column, y) != kWhite)
            rows.push_back(y);
    }
    return rows;
}

std::set<std::pair<int, int>> PixelsOf(const QImage& image, QColor color)
{
    std::set<std::pair<int, int>> pixels;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) == color.rgb())
                pixels.insert({x, y});
        }
    }
    return pixels;
}

QPen TracePen(int width)
{
    QPen pen(Qt::black, width);
    pen.setCapStyle(width > 1 ? Qt::RoundCap : Qt::SquareCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

} // namespace

class GraphTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir configDir;
    std::unique_ptr<Tveltor> window;

    const QImage& Image() const { return window->ui.im_graf->Bitmap(); }

    void Show(const std::vector<float>& values, const char* lo = "0", const char* hi = "200", float grid = 10,
              int unit = 0)
    {
        window->ui.lb_min->setText(QString::fromLatin1(lo));
        window->ui.lb_max->setText(QString::fromLatin1(hi));
        window->gridStep = grid;
        SetTag(window->ui.lb_cas, unit);
        window->history = std::make_unique<Tudaj>();
        for (const float value : values)
            window->history->Append(value);
        window->pa_grafResize();
    }

private slots:
    void init()
    {
        QVERIFY(configDir.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir.path()));
        QLocale::setDefault(QLocale::c());
        window = std::make_unique<Tveltor>();
        window->Timer1.stop();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCOMPARE(window->ui.im_graf->size(), QSize(528, 239));
        QCOMPARE(Image().size(), window->ui.pa_graf->size());
        window->penColor = kTraceColor;
    }

    void cleanup() { window.reset(); }

    void verticalGrid_data()
    {
        QTest::addColumn<int>("unit");
        QTest::addColumn<float>("timeSpan");
        QTest::newRow("minutes") << 0 << 528.0f;
        QTest::newRow("hours") << 1 << 31680.0f;
    }

    void verticalGrid()
    {
        QFETCH(int, unit);
        QFETCH(float, timeSpan);
        Show({}, "0", "200", 10, unit);
        QCOMPARE(window->timeSpan, timeSpan);
        // Row 100 lies between two horizontal lines: right of the axis only the vertical ones cross it.
        const std::vector<int> expected = {89, 149, 209, 269, 329, 389, 449, 509};
        QCOMPARE(NonWhiteColumns(Image(), 100, 31), expected);
        QCOMPARE(Image().pixel(30, 100), kBlack); // the value axis
        QCOMPARE(Image().pixel(89, 100), kGrey);
        // They run from the bottom line to the top of the range; the label "1" stands below.
        QCOMPARE(NonWhiteRows(Image(), 89).front(), RowOf(200, 0, 200, 239));
        QCOMPARE(Image().pixel(89, RowOf(0, 0, 200, 239)), kGrey); // drawn across the time axis
        QCOMPARE(Image().pixel(89, RowOf(0, 0, 200, 239) + 1), kWhite);
        QVERIFY(NonWhiteColumns(Image(), 239 - 20 + 4, 89).front() < 89 + 8);
    }

    void horizontalLines_data()
    {
        QTest::addColumn<QString>("top");
        QTest::addColumn<float>("grid");
        QTest::addColumn<int>("lines");
        QTest::addColumn<float>("last");
        QTest::newRow("0..200 by 10") << "200" << 10.0f << 21 << 200.0f;
        QTest::newRow("0..205 by 10") << "205" << 10.0f << 21 << 200.0f;
        QTest::newRow("0..200 by 9") << "200" << 9.0f << 23 << 198.0f;
    }

    void horizontalLines()
    {
        QFETCH(QString, top);
        QFETCH(float, grid);
        QFETCH(int, lines);
        QFETCH(float, last);
        Show({}, "0", top.toLatin1().constData(), grid);
        const float hi = top.toFloat();
        std::vector<int> expected;
        for (int k = lines - 1; k >= 0; --k)
            expected.push_back(RowOf(k * grid, 0, hi, 239));
        QCOMPARE(expected.front(), RowOf(last, 0, hi, 239));
        // Column 300 is crossed by no vertical line.
        QCOMPARE(NonWhiteRows(Image(), 300), expected);
        QCOMPARE(Image().pixel(300, expected.back()), kBlack); // the time axis
        QCOMPARE(Image().pixel(300, expected.front()), kGrey);
    }

    void tickMarks_data()
    {
        QTest::addColumn<float>("grid");
        QTest::addColumn<int>("minorTicks");
        QTest::newRow("grid 10") << 10.0f << 10;
        QTest::newRow("grid 9") << 9.0f << 5;
    }

    void tickMarks()
    {
        QFETCH(float, grid);
        QFETCH(int, minorTicks);
        Show({}, "0", "200", grid);
        const int bottom = RowOf(0, 0, 200, 239);
        const int next = RowOf(grid, 0, 200, 239);
        int minor = 0;
        for (int y = next + 1; y <= bottom; ++y) {
            if (Image().pixel(28, y) == kBlack) {
                ++minor;
                QCOMPARE(Image().pixel(25, y), kWhite); // minor ticks start at column 28
            }
        }
        QCOMPARE(minor, minorTicks);
        // The major tick at the next grid value reaches from column 25 to the axis.
        for (int x = 25; x <= 30; ++x)
            QCOMPARE(Image().pixel(x, next), kBlack);
        QCOMPARE(Image().pixel(24, next), kWhite);
    }

    void traceOfShortHistories()
    {
        Show({});
        QVERIFY(PixelsOf(Image(), kTraceColor).empty());
        Show({100});
        QVERIFY(PixelsOf(Image(), kTraceColor).empty());

        // Two values: the newest and the one before both stand at time position 1, column 30.
        Show({50, 100});
        std::set<std::pair<int, int>> expected;
        for (int y = RowOf(100, 0, 200, 239); y <= RowOf(50, 0, 200, 239); ++y)
            expected.insert({30, y});
        QCOMPARE(PixelsOf(Image(), kTraceColor), expected);
    }

    void valuesOutsideTheRangeLieOnTheBorderLines()
    {
        Show({-50, 500, 100});
        const auto red = PixelsOf(Image(), kTraceColor);
        QVERIFY(red.count({30, RowOf(200, 0, 200, 239)})); // 500 on the top line
        QVERIFY(red.count({31, RowOf(0, 0, 200, 239)}));   // -50 on the bottom line, one column on
        int topmost = Image().height(), lowest = -1;
        for (const auto& [x, y] : red) {
            topmost = std::min(topmost, y);
            lowest = std::max(lowest, y);
        }
        QCOMPARE(topmost, RowOf(200, 0, 200, 239));
        QCOMPARE(lowest, RowOf(0, 0, 200, 239));
        QCOMPARE(window->ClampToRange(-50), 0.0f);
        QCOMPARE(window->ClampToRange(500), 200.0f);
        QCOMPARE(window->ClampToRange(12.5f), 12.5f);
    }

    void addSampleEqualsACompleteRedraw_data()
    {
        QTest::addColumn<int>("drawnWith");
        QTest::addColumn<int>("thenWith");
        QTest::addColumn<int>("unit");
        QTest::newRow("pen 1") << 1 << 1 << 0;
        QTest::newRow("pen 2") << 2 << 2 << 0;
        QTest::newRow("pen 3") << 3 << 3 << 0;
        QTest::newRow("pen 4, then 1") << 4 << 1 << 0;
        QTest::newRow("pen 1, then 4, hours") << 1 << 4 << 1;
        QTest::newRow("pen 2, then 1, hours") << 2 << 1 << 1;
    }

    // Pen width and colour changed between samples: each sample shows what a redraw from scratch
    // of the same history shows.
    void addSampleEqualsACompleteRedraw()
    {
        QFETCH(int, drawnWith);
        QFETCH(int, thenWith);
        QFETCH(int, unit);
        window->penWidth = drawnWith;
        std::vector<float> values;
        std::mt19937 random(7);
        std::uniform_real_distribution<float> spread(-20, 220);
        for (int i = 0; i < 2000; ++i)
            values.push_back(spread(random));
        Show(values, "0", "200", 10, unit);
        window->penWidth = thenWith;
        const QColor colours[] = {kTraceColor, QColor(0, 0, 255), QColor(0, 128, 0)};
        for (int i = 0; i < 30; ++i) {
            window->penColor = colours[i % 3];
            const float value = spread(random);
            window->AddSample(value);
            values.push_back(value);
            if (i % 10 == 9) {
                const QImage incremental = Image().copy();
                Show(values, "0", "200", 10, unit);
                QVERIFY(incremental == Image());
            }
        }
        QCOMPARE(window->history->sampleCount, 2030);
    }

    // The screen shows the bitmap after every sample, though each sample repaints only the columns
    // whose pixels changed: a noisy trace in the hour unit changes a few pixels here and there.
    void screenShowsEverySample_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("unit");
        QTest::newRow("pen 1, hours") << 1 << 1;
        QTest::newRow("pen 4, hours") << 4 << 1;
        QTest::newRow("pen 2, minutes") << 2 << 0;
    }

    void screenShowsEverySample()
    {
        QFETCH(int, width);
        QFETCH(int, unit);
        window->penWidth = width;
        std::mt19937 random(3);
        std::normal_distribution<float> step(0, 4);
        std::vector<float> values;
        float level = 100;
        for (int i = 0; i < 40000; ++i)
            values.push_back(level = std::clamp(level + step(random), -20.0f, 220.0f));
        Show(values, "0", "200", 10, unit);
        GraphImage& image = *window->ui.im_graf;
        const QRect shown(image.mapTo(window.get(), QPoint(0, 0)), image.size());
        const auto screen = [&] {
            QEvent updateRequest(QEvent::UpdateRequest); // the next frame, at once
            QCoreApplication::sendEvent(window.get(), &updateRequest);
            return window->screen()
                ->grabWindow(window->winId(), shown.x(), shown.y(), shown.width(), shown.height())
                .toImage()
                .convertToFormat(QImage::Format_RGB32);
        };
        QCOMPARE(screen(), Image().copy(QRect(QPoint(0, 0), shown.size())));
        for (int i = 0; i < 30; ++i) {
            window->penColor = i == 20 ? QColor(0, 0, 255) : kTraceColor;
            window->AddSample(level = std::clamp(level + step(random), -20.0f, 220.0f));
            QCOMPARE(screen(), Image().copy(QRect(QPoint(0, 0), shown.size())));
        }
    }

    // The trace against an aliased painter stroking one polyline through every value of the axis:
    // at pen 1 the same pixels, at wider pens the stroke's place to within a pixel of its edge. In
    // the hour unit some sixty values share a pixel column.
    void traceIsThePainterPolyline_data()
    {
        QTest::addColumn<QString>("signal");
        QTest::addColumn<int>("unit");
        QTest::addColumn<int>("width");
        for (const char* signal : {"smooth", "noisy", "step"}) {
            for (const int unit : {0, 1}) {
                for (const int width : {1, 2, 3, 4, 10})
                    QTest::addRow("%s, %s, pen %d", signal, unit == 0 ? "minutes" : "hours", width)
                        << QString::fromLatin1(signal) << unit << width;
            }
        }
    }

    void traceIsThePainterPolyline()
    {
        QFETCH(QString, signal);
        QFETCH(int, unit);
        QFETCH(int, width);
        window->penWidth = width;
        Show({}, "0", "200", 10, unit);
        QImage reference = Image().copy();

        // Newest last; a fifth more than the axis holds. Slopes of about a row a column, noise that
        // leaves the range, and jumps between two levels.
        const int span = unit == 0 ? 528 : 31680;
        std::vector<float> values;
        std::mt19937 random(11);
        std::normal_distribution<float> noise(0, unit == 0 ? 12.0f : 3.0f);
        float level = 100;
        for (int i = 0; i < span * 6 / 5; ++i) {
            const float phase = 6.2831853f * 3 * float(i) / float(span);
            if (signal == "smooth")
                values.push_back(100 + 85 * std::sin(phase));
            else if (signal == "noisy")
                values.push_back(level += noise(random));
            else
                values.push_back((i * 7 / span) % 2 == 0 ? 40.0f : 160.0f);
        }
        Show(values, "0", "200", 10, unit);

        std::vector<QPoint> points;
        for (int i = 0; i < span && i < int(values.size()); ++i) {
            const float v = std::clamp(values.end()[-1 - i], 0.0f, 200.0f);
            points.push_back({30 + std::max(i, 1) * 527 / span, RowOf(v, 0, 200, 239)});
        }
        {
            QPainter painter(&reference);
            QPen pen = TracePen(width);
            pen.setColor(kTraceColor);
            painter.setPen(pen);
            painter.drawPolyline(points.data(), int(points.size()));
        }
        const auto drawn = PixelsOf(Image(), kTraceColor);
        const auto stroke = PixelsOf(reference, kTraceColor);
        QVERIFY(!stroke.empty());
        if (width == 1) {
            QVERIFY(reference == Image());
            return;
        }
        // Every pixel of either lies on the other or next to it.
        const auto near = [](const std::set<std::pair<int, int>>& pixels, std::pair<int, int> p) {
            for (int dx = -1; dx <= 1; ++dx) {
                for (int dy = -1; dy <= 1; ++dy) {
                    if (pixels.count({p.first + dx, p.second + dy}))
                        return true;
                }
            }
            return false;
        };
        for (const auto& p : drawn)
            QVERIFY2(near(stroke, p), qPrintable(QStringLiteral("drawn %1,%2").arg(p.first).arg(p.second)));
        for (const auto& p : stroke)
            QVERIFY2(near(drawn, p), qPrintable(QStringLiteral("stroke %1,%2").arg(p.first).arg(p.second)));
        // Nor beside it: a trace one pixel off sideways or up or down differs in about two pixels a
        // column, where the stroke's own place leaves a few pixels along its whole length.
        int differing = 0;
        for (const auto& p : drawn)
            differing += int(!stroke.count(p));
        for (const auto& p : stroke)
            differing += int(!drawn.count(p));
        QVERIFY2(differing <= int(stroke.size()) / 100, qPrintable(QString::number(differing)));
    }

    // The trace is one connected line as wide as the pen: a level run of values paints exactly
    // `width` rows, a step joins its two levels without a gap.
    void penWidthAcrossTheTrace_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("pen 1") << 1;
        QTest::newRow("pen 2") << 2;
        QTest::newRow("pen 3") << 3;
        QTest::newRow("pen 4") << 4;
        QTest::newRow("pen 10") << 10;
    }

    void penWidthAcrossTheTrace()
    {
        QFETCH(int, width);
        window->penWidth = width;
        std::vector<float> values(200, 100.0f);
        for (int i = 0; i < 100; ++i)
            values[i] = 50; // the older half lower
        Show(values);
        const auto red = PixelsOf(Image(), kTraceColor);
        const auto rowsAt = [&red](int x) {
            std::vector<int> rows;
            for (const auto& [px, py] : red) {
                if (px == x)
                    rows.push_back(py);
            }
            return rows;
        };
        // Far from the step, on the newer level and on the older one.
        for (const int x : {window->TimeToX(40), window->TimeToX(160)}) {
            const std::vector<int> rows = rowsAt(x);
            QCOMPARE(int(rows.size()), width);
            QCOMPARE(rows.back() - rows.front() + 1, width);
        }
        // The step lies across the two columns of its two values; together they reach from one
        // level to the other without a gap.
        std::set<int> step;
        for (const int x : {window->TimeToX(99), window->TimeToX(100)}) {
            for (const int row : rowsAt(x))
                step.insert(row);
        }
        QVERIFY(*step.begin() <= RowOf(100, 0, 200, 239));
        QVERIFY(*step.rbegin() >= RowOf(50, 0, 200, 239));
        QCOMPARE(int(step.size()), *step.rbegin() - *step.begin() + 1);
    }

    void shortPolylinePaintsTheSamePixels_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("perColumn");
        QTest::newRow("pen 1, hours") << 1 << 60;
        QTest::newRow("pen 1, dense") << 1 << 500;
        QTest::newRow("pen 1, sparse") << 1 << 1;
        QTest::newRow("pen 4, hours") << 4 << 60;
    }

    void shortPolylinePaintsTheSamePixels()
    {
        QFETCH(int, width);
        QFETCH(int, perColumn);
        std::mt19937 random(perColumn * 10 + width);
        std::uniform_int_distribution<int> jump(-6, 6);
        std::vector<QPoint> full;
        int y = 150;
        for (int i = 0; i < 300 * perColumn; ++i) {
            // Between the top and bottom edges, as clamped values are; past the right edge at the end.
            y = std::clamp(y + jump(random), 0, 299);
            full.push_back({10 + i / perColumn, y});
        }
        std::vector<QPoint> collapsed;
        ColumnPolyline polyline(collapsed);
        for (const QPoint p : full)
            polyline.Add(p);
        polyline.Finish();
        QVERIFY(collapsed.size() <= 12 * 300u);

        QImage plain(250, 300, QImage::Format_RGB32), shortened(250, 300, QImage::Format_RGB32);
        plain.fill(Qt::white);
        shortened.fill(Qt::white);
        {
            QPainter painter(&plain);
            painter.setPen(TracePen(width));
            painter.drawPolyline(full.data(), int(full.size()));
        }
        {
            QPainter painter(&shortened);
            painter.setPen(TracePen(width));
            painter.drawPolyline(collapsed.data(), int(collapsed.size()));
        }
        QVERIFY(plain == shortened);
    }

    // The image keeps its background (ground, grid, labels) from one sample to the next. Each
    // picture must still be what a painter draws from scratch: the old trace gone, and any change of
    // a line, a text, the size or the font drawn.
    void keptBackgroundIsRedrawnWhenItChanges()
    {
        GraphImage image;
        QFont font(QStringLiteral("Liberation Sans"));
        image.setFont(font);
        image.SetBitmapSize(200, 120);
        struct Picture {
            QSize size;
            int row;
            QString label;
            std::vector<ColumnRun> trace;
        };
        const auto draw = [&image](const Picture& picture) {
            if (image.Bitmap().size() != picture.size)
                image.SetBitmapSize(picture.size.width(), picture.size.height());
            GraphImage::Batch batch(image);
            {
                GraphImage::Background background(image);
                image.FillRect(QRect(QPoint(0, 0), image.Bitmap().size()));
                image.SetPenColor(kGrey);
                image.MoveTo({30, picture.row});
                image.LineTo({190, picture.row});
                image.SetFontSize(7);
                image.TextOut({2, picture.row - 6}, picture.label);
            }
            image.FillRuns(picture.trace, kTraceColor);
        };
        const auto painted = [&image](const Picture& picture) {
            QImage reference(picture.size, QImage::Format_RGB32);
            reference.fill(Qt::white);
            QPainter painter(&reference);
            painter.setPen(QPen(QColor(kGrey), 1, Qt::SolidLine, Qt::SquareCap));
            painter.drawLine(QPoint(30, picture.row), QPoint(190, picture.row));
            QFont label = image.font();
            label.setPixelSize(9); // 7 points at 96 dots per inch
            painter.setFont(label);
            painter.setPen(Qt::black);
            painter.setBackgroundMode(Qt::OpaqueMode);
            painter.setBackground(Qt::white);
            painter.drawText(QPoint(2, picture.row - 6 + QFontMetrics(label).ascent()), picture.label);
            for (const ColumnRun& run : picture.trace) {
                for (int y = run.top; y <= run.bottom; ++y)
                    reference.setPixel(run.x, y, kTraceColor.rgb());
            }
            return reference;
        };
        const std::vector<ColumnRun> trace{{40, 10, 80}, {41, 80, 90}}, moved{{100, 5, 60}};
        const auto check = [&](const Picture& picture) {
            draw(picture);
            QVERIFY(image.Bitmap() == painted(picture));
        };
        check({{200, 120}, 50, "2.5", trace});
        check({{200, 120}, 50, "2.5", moved}); // the same background: the old trace is gone
        image.SetBitmapSize(200, 120);         // a new white bitmap of the same size
        check({{200, 120}, 50, "2.5", trace});
        {
            GraphImage::Batch batch(image); // drawn over it outside a background
            image.MoveTo({0, 0});
            image.LineTo({199, 119});
            image.TextOut({100, 20}, QStringLiteral("x"));
        }
        check({{200, 120}, 50, "2.5", moved});
        check({{200, 120}, 50, "2,5", moved}); // another text
        check({{200, 120}, 70, "2,5", trace}); // another line
        check({{240, 100}, 70, "2,5", trace}); // another size
        font.setPixelSize(20);
        font.setFamily(QStringLiteral("Liberation Serif"));
        image.setFont(font);
        check({{240, 100}, 70, "2,5", {}}); // another font
    }

    // Every value's row is the extended-precision sum's, truncated, whatever shortcut finds it:
    // values on the rows' edges and next to them, values off the range, and no numbers at all.
    void rowOfAValueIsTheExtendedSum_data()
    {
        QTest::addColumn<QString>("lo");
        QTest::addColumn<QString>("hi");
        for (const auto& [lo, hi] : std::vector<std::pair<const char*, const char*>>{
                 {"0", "200"},
                 {"0", "194"},
                 {"-50", "1000.5"},
                 {"0", "0.3"},
                 {"1000000", "1000100"},
                 {"-0.001", "0.001"},
                 // A value one step above the bottom whose sum in double rounds up onto the row edge.
                 {"0.000244140625", "486400"}})
            QTest::newRow(qPrintable(QStringLiteral("%1..%2").arg(lo, hi)))
                << QString::fromLatin1(lo) << QString::fromLatin1(hi);
    }

    void rowOfAValueIsTheExtendedSum()
    {
        QFETCH(QString, lo);
        QFETCH(QString, hi);
        Show({}, qPrintable(lo), qPrintable(hi));
        const float low = lo.toFloat(), high = hi.toFloat();
        const auto expected = [&](float v) {
            const float plotHeight = 239 - 45;
            const long double s =
                float(static_cast<long double>(plotHeight) / (static_cast<long double>(high) - low));
            const long double row = 20 + static_cast<long double>(plotHeight) - v * s + low * s;
            if (std::isnan(row) || row <= -(1 << 20))
                return -(1 << 20);
            return row >= (1 << 20) ? 1 << 20 : int(row);
        };
        std::vector<float> values{std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(), 3e38f, -3e38f};
        for (int k = 0; k <= 194; ++k) {
            const float edge = low + float(k) * (high - low) / 194;
            values.insert(values.end(),
                          {edge, std::nextafter(edge, -INFINITY), std::nextafter(edge, INFINITY)});
        }
        std::mt19937 random(3);
        std::uniform_real_distribution<float> anywhere(low - (high - low), high + (high - low));
        for (int i = 0; i < 2000; ++i)
            values.push_back(anywhere(random));
        for (const float v : values)
            QVERIFY2(window->ValueToY(v) == expected(v), qPrintable(QString::number(double(v), 'g', 12)));
    }

    // The one-pixel trace is written as runs of rows, worked out without the painter: they must be
    // the painter's own pixels for any polyline, not only for the trace's kind.
    void hairlineIsThePaintersStroke_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<int>("seed");
        for (const QString shape : {"trace", "steps", "anywhere", "closed", "short"}) {
            for (int seed = 1; seed <= 6; ++seed)
                QTest::newRow(qPrintable(shape + QLatin1Char(' ') + QString::number(seed))) << shape << seed;
        }
    }

    void hairlineIsThePaintersStroke()
    {
        QFETCH(QString, shape);
        QFETCH(int, seed);
        constexpr int kWidth = 120, kHeight = 90;
        std::mt19937 random(seed);
        const auto uniform = [&random](int lo, int hi) {
            return std::uniform_int_distribution<int>(lo, hi)(random);
        };
        std::vector<QPoint> points;
        QPoint p(uniform(0, kWidth - 1), uniform(0, kHeight - 1));
        const int count = shape == "short" ? uniform(2, 4) : 400;
        for (int i = 0; i < count; ++i) {
            points.push_back(p);
            if (shape == "trace") // a column at a time, now and then to the next, as the graph's points
                p = {p.x() + int(uniform(0, 3) == 0), std::clamp(p.y() + uniform(-30, 30), 0, kHeight - 1)};
            else if (shape == "steps") // small moves every way, with repeats
                p += QPoint(uniform(-1, 1), uniform(-2, 2));
            else // jumps that leave the image on every side
                p = {uniform(-40, kWidth + 40), uniform(-40, kHeight + 40)};
        }
        if (shape == "closed")
            points.push_back(points.front());

        QImage painted(kWidth, kHeight, QImage::Format_RGB32);
        painted.fill(Qt::white);
        {
            QPainter painter(&painted);
            painter.setPen(TracePen(1));
            painter.drawPolyline(points.data(), int(points.size()));
        }
        QImage written(kWidth, kHeight, QImage::Format_RGB32);
        written.fill(Qt::white);
        std::vector<ColumnRun> runs;
        HairlineStroke stroke(kWidth, kHeight, runs);
        for (const ColumnRun& run : stroke.Polyline(points.data(), int(points.size()))) {
            for (int y = run.top; y <= run.bottom; ++y)
                written.setPixel(run.x, y, kBlack);
        }
        QCOMPARE(PixelsOf(written, Qt::black), PixelsOf(painted, Qt::black));
    }

    void imageFollowsThePanel()
    {
        // The window as designed (its inner size is the designed outer size less the frame), then
        // 147 x 54 larger.
        const QSize designed = window->size();
        window->resize(designed + QSize(147, 54));
        QCOMPARE(window->ui.pa_graf->size(), QSize(677, 295));
        QCOMPARE(window->ui.im_graf->size(), QSize(675, 293));
        QCOMPARE(Image().size(), QSize(677, 295));
        QCOMPARE(window->timeSpan, 675.0f);
        QCOMPARE(window->plotHeight, 248.0f);
        QCOMPARE(NonWhiteRows(Image(), 30).back(), RowOf(0, 0, 200, 293));

        // Smaller than the margins: drawn without failing.
        window->resize(designed - QSize(553 - 60, 446 - 150));
        QCOMPARE(window->ui.im_graf->size(), QSize(35, 0));
        window->AddSample(10);
        window->resize(designed);
        QCOMPARE(Image().size(), QSize(530, 241));
    }

    // Settings the graph cannot draw a grid for: no grid lines, but the time axis with the value at
    // the bottom of the range, the value axis and the time labels stay.
    void unusableSettingsKeepTheAxes_data()
    {
        QTest::addColumn<QString>("lo");
        QTest::addColumn<QString>("hi");
        QTest::addColumn<float>("grid");
        QTest::addColumn<bool>("emptyRange");
        QTest::newRow("empty range") << "50"
                                     << "50" << 10.0f << true;
        QTest::newRow("grid 0") << "0"
                                << "200" << 0.0f << false;
        QTest::newRow("negative grid") << "0"
                                       << "200" << -5.0f << false;
        QTest::newRow("grid finer than the float") << "100000000"
                                                   << "100002000" << 1.0f << false;
        QTest::newRow("grid of a million lines") << "0"
                                                 << "200" << 0.0002f << false;
    }

    void unusableSettingsKeepTheAxes()
    {
        QFETCH(QString, lo);
        QFETCH(QString, hi);
        QFETCH(float, grid);
        QFETCH(bool, emptyRange);
        Show({10, 20, 30}, lo.toLatin1().constData(), hi.toLatin1().constData(), grid);
        window->AddSample(40);
        QCOMPARE(window->history->sampleCount, 4);

        const int bottom = 239 - 25;
        // Between the vertical lines only the time axis crosses: no horizontal grid line.
        QCOMPARE(NonWhiteRows(Image(), 300), std::vector<int>{bottom});
        QCOMPARE(Image().pixel(300, bottom), kBlack);
        if (!emptyRange) {
            QCOMPARE(Image().pixel(30, 20), kBlack); // the value axis reaches the top of the range
            QCOMPARE(Image().pixel(89, 100), kGrey); // the minute lines stand
        }
        // The bottom value beside the axis and the minute numbers under it.
        QVERIFY(!NonWhiteColumns(Image(), bottom - 2, 0).empty());
        QVERIFY(NonWhiteColumns(Image(), bottom - 2, 0).front() < 25);
        QVERIFY(!NonWhiteColumns(Image(), 239 - 20 + 5, 89).empty());
        QVERIFY(NonWhiteColumns(Image(), 239 - 20 + 5, 89).front() < 89 + 8);
    }

    void valuesThatAreNoNumbers()
    {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        Show({50, inf, -inf, nan, 50});
        window->AddSample(nan);
        window->AddSample(inf);
        const auto red = PixelsOf(Image(), kTraceColor);
        QVERIFY(red.count({30, RowOf(200, 0, 200, 239)})); // infinity on the top line
        QCOMPARE(window->history->sampleCount, 7);
    }
};

int main(int argc, char* argv[])
{
    Application application(argc, argv);
    GraphTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_graph.moc"
