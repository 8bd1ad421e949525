/*
 * Draws a measurement record as a trend with alarm limits, markers and relay lanes, and lets the
 * mouse pan, zoom and read it. Painting depends just on a content, a view and an area, so the
 * widget and any other painter share one path: Layout divides the area, a Mapping turns time and
 * value into pixels, and the steps paint from back to front. The widget owns the series, the
 * content that points at them, and the view. Mouse handlers turn pixels back into time and value
 * with the same layout, then change the view through SetView, which repaints and emits
 * viewChanged.
 */
#include "recordplot.h"

#include <QDateTime>
#include <QLocale>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <limits>

#include "columnpolyline.h"
#include "recordcsv.h"
#include "recordstats.h"

namespace
{

// A press that moves less than this (horizontal plus vertical pixels) counts as a click and sets a
// marker; from here on it is a drag.
constexpr int kMinDragPixels = 5;
// Points far outside the area are held to this many pixels away, where the lines into the area
// keep their pixels and no coordinate overflows.
constexpr double kFar = 1 << 20;

const std::array<QColor, 6> kSeriesColors = {QColor(0, 0, 0),    QColor(0, 90, 200),  QColor(200, 100, 0),
                                             QColor(0, 140, 60), QColor(150, 0, 150), QColor(120, 80, 40)};
// Indexed by alarm and by relay alike, so a limit line and the lane of the relay with the same
// number share a colour.
const QColor kAlarmColor[2] = {QColor(210, 0, 0), QColor(0, 110, 200)};

// The smallest step of 1, 2, 5 or 10 times a power of ten that cuts the span into at most count
// steps. A span of 30 with count 8 gives raw 3.75 and power 1, so the step is 5. The span must be
// above zero because its logarithm is taken.
double NiceStep(double span, int count)
{
    const double raw = span / std::max(1, count);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * power)
            return m * power;
    // Reached when rounding in the logarithm or the power leaves raw a hair above ten times the
    // power.
    return 10 * power;
}

// The first step in the table that fits the span at most count times, by whole division. One hour
// with count 10: five minutes fit 12 times, ten minutes 6 times, so ten minutes are taken.
std::int64_t TimeStep(std::int64_t spanMs, int count)
{
    static const std::int64_t steps[] = {1000,     2000,     5000,     10000,    15000,     30000,    60000,
                                         120000,   300000,   600000,   900000,   1800000,   3600000,  7200000,
                                         10800000, 21600000, 43200000, 86400000, 172800000, 604800000};
    for (const std::int64_t step : steps)
        if (spanMs / step <= count)
            return step;
    // Spans too long for the table get a whole number of weeks, rounded up so that the labels
    // still fit.
    return 604800000LL * ((spanMs / count) / 604800000LL + 1);
}

// The milliseconds already carry the clock reading to be shown, so they are read as UTC; local
// time would shift them a second time.
QDateTime Wall(std::int64_t ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// Links the view's times and values to the pixels of an area. TimeAt and ValueAt of the widget are
// its inverse, so a change here needs the same change there.
struct Mapping {
    QRect area;
    PlotView view;
    double X(std::int64_t t) const
    {
        // The subtraction is done in whole milliseconds before the conversion to double, so no
        // precision is lost to the size of the absolute time. The divisor is held to at least 1
        // for an empty view.
        return area.left() + static_cast<double>(t - view.fromMs) * area.width() /
                                 static_cast<double>(std::max<std::int64_t>(1, view.toMs - view.fromMs));
    }
    double Y(double v) const
    {
        const double span = view.high - view.low;
        // Pixel rows grow downwards, so the distance is taken from the high end: the highest value
        // lands on the top row.
        return area.top() + (view.high - v) * area.height() / (span > 0 ? span : 1);
    }
    // The clamp comes before the cast, since casting a double outside the range of int is
    // undefined. Zooming deep into a long record gives such coordinates.
    static int Pixel(double p) { return static_cast<int>(std::clamp(p, -kFar, kFar)); }
};

// Runs of samples with a property, as pixel spans along the time axis (each sample lasting to the
// next, or one step at a gap). Pixels are worked out only where a run starts or ends.
template <class Has>
void EachRun(const std::vector<ViewSample>& s, std::int64_t stepMs, const Mapping& map, Has has,
             const std::function<void(int, int)>& run)
{
    if (s.empty())
        return;
    const std::int64_t gap = GapThresholdMs(stepMs);
    // Starts one gap threshold before the view, because a sample just left of the edge may last
    // into it.
    auto [first, last] = SampleRange(s, map.view.fromMs - gap, map.view.toMs);
    std::optional<std::int64_t> openFrom;
    std::int64_t lastEnd = 0;
    // Ends the open run and hands it over at least one pixel wide, so that a short event stays
    // visible in a view of many days.
    const auto close = [&] {
        const int x0 = Mapping::Pixel(map.X(*openFrom));
        run(x0, std::max(x0 + 1, Mapping::Pixel(map.X(lastEnd))));
        openFrom.reset();
    };
    for (std::size_t i = first; i < last; ++i) {
        if (!has(s[i])) {
            if (openFrom)
                close();
            continue;
        }
        const std::int64_t next = i + 1 < s.size() ? s[i + 1].timeMs - s[i].timeMs : stepMs;
        // The previous sample's time ran out before this one, so there is a gap between them. The
        // run is closed there even though both samples have the property.
        if (openFrom && s[i].timeMs > lastEnd)
            close();
        if (!openFrom)
            openFrom = s[i].timeMs;
        // With a step of 1000, a next sample 1200 ms later and within the threshold extends the
        // run to that sample, so neighbours join without a seam. Across a gap, or when the next
        // time is not later, the sample counts for one step.
        lastEnd = s[i].timeMs + (next > 0 && next <= gap ? next : stepMs);
    }
    if (openFrom)
        close();
}

} // namespace

QColor SeriesColor(int index)
{
    // Colours repeat after the last one: index 6 is black again, like index 0.
    return kSeriesColors[static_cast<std::size_t>(index) % kSeriesColors.size()];
}

// Splits the area into the trend, room for the time labels below it and two relay lanes for each
// series. Painting and mouse handling must call it with the same area, series count and font, or
// clicks would miss what is drawn.
PlotLayout PlotPainter::Layout(QRect area, int seriesCount, const QFontMetrics& metrics)
{
    PlotLayout layout;
    // Everything is measured in the font's own units, so that a report page at 300 dots an inch
    // looks like the window.
    const int left = metrics.horizontalAdvance(QStringLiteral("1 RE 2-00000,0"));
    // Room for two lines under the trend: a time label and, where the day changes, its date.
    const int bottom = 2 * metrics.lineSpacing() + metrics.height() / 2;
    const int laneHeight = metrics.height();
    const int laneGap = metrics.height() / 4;
    // Without a series, room for one pair of lanes is kept, so the trend has the same height as
    // with a single series.
    const int lanes = 2 * std::max(1, seriesCount);
    const int lanesHeight = lanes * (laneHeight + laneGap);
    // With a text height and line spacing of 16, one series and an area 600 high from row 0,
    // bottom is 40 and the lanes take 40. The trend then starts at row 10 and is 506 high, and the
    // lanes start at rows 555 and 575.
    layout.trend = QRect(area.left() + left, area.top() + metrics.height() / 2 + 2, area.width() - left - 10,
                         area.height() - bottom - lanesHeight - metrics.height() / 2 - 6);
    int y = layout.trend.bottom() + bottom;
    for (int i = 0; i < lanes; ++i) {
        layout.lanes.emplace_back(layout.trend.left(), y, layout.trend.width(), laneHeight);
        y += laneHeight + laneGap;
    }
    return layout;
}

// Turns samples into polylines, one for each stretch without a gap or missing value. With reduce
// set, the values sharing a pixel column go to ColumnPolyline together; otherwise each sample
// gives its own point. The vectors already in out are refilled, which spares allocations at each
// repaint.
void PlotPainter::TracePoints(const std::vector<ViewSample>& s, std::int64_t stepMs, const QRect& trend,
                              const PlotView& view, std::vector<std::vector<QPoint>>& out, bool reduce)
{
    std::size_t used = 0;
    const Mapping map{trend, view};
    const std::int64_t gap = GapThresholdMs(stepMs);
    auto [first, last] = SampleRange(s, view.fromMs, view.toMs);
    // One sample either side: the lines into and out of the area.
    first = first > 0 ? first - 1 : 0;
    // SampleRange gives a half-open range, so adding one to its end takes in the next sample, held
    // to the end of the record.
    last = std::min(last + 1, s.size());
    const double span = view.high - view.low;
    const double rowsPerUnit = trend.height() / (span > 0 ? span : 1);
    const auto toRow = [&map](float v) { return Mapping::Pixel(map.Y(v)); };
    std::vector<QPoint>* segment = nullptr;
    std::optional<ColumnPolyline> columns;
    // The values of the column being filled: a column's values go to the reduction together.
    int columnX = 0;
    column.clear();
    const auto flushColumn = [&] {
        if (!column.empty())
            columns->AddColumn(columnX, column, toRow, rowsPerUnit);
        column.clear();
    };
    // Ends the current line. The waiting column has to be flushed before Finish, and both before
    // the reset, or the last pixels of the stretch would be lost.
    const auto finish = [&] {
        if (columns) {
            flushColumn();
            columns->Finish();
        }
        columns.reset();
        segment = nullptr;
    };
    std::optional<std::int64_t> previous;
    for (std::size_t i = first; i < last; ++i) {
        if (!s[i].HasValue()) {
            finish();
            // Forgetting the time keeps the next value from being measured against one before the
            // missing sample; the line is already ended.
            previous.reset();
            continue;
        }
        if (previous && s[i].timeMs - *previous > gap)
            finish();
        previous = s[i].timeMs;
        if (segment == nullptr) {
            // Growing out may move its vectors, which would break the segment pointer and the
            // reference held by columns. It is done just here, where finish has cleared both or
            // none was set yet.
            if (used == out.size())
                out.emplace_back();
            segment = &out[used++];
            segment->clear();
            if (reduce)
                columns.emplace(*segment);
        }
        const int x = Mapping::Pixel(map.X(s[i].timeMs));
        if (!reduce) {
            segment->emplace_back(x, toRow(s[i].value));
            continue;
        }
        // Samples come in time order, so a changed x means the column is complete. For the first
        // sample of a line the column is empty and the flush does nothing, whatever columnX holds.
        if (x != columnX)
            flushColumn();
        columnX = x;
        column.push_back(s[i].value);
    }
    finish();
    // Drops the lines left over from an earlier call that had more of them.
    out.resize(used);
}

namespace
{

// What every step of a plot's painting draws with.
struct Sheet {
    QPainter& p;
    QRect area;
    QRect trend;
    Mapping map;
    QFontMetrics metrics;
    QLocale locale;
};

// The step of series k, or one second where the content does not carry one.
std::int64_t StepOf(const PlotContent& content, std::size_t k)
{
    return k < content.stepMs.size() ? content.stepMs[k] : 1000;
}

// Demo stretches and gaps behind everything.
void PaintDemoAndGaps(Sheet& sheet, const std::vector<ViewSeries>& all, const PlotContent& content,
                      const PlotView& view)
{
    QPainter& p = sheet.p;
    const QRect trend = sheet.trend;
    const Mapping& map = sheet.map;
    const QFontMetrics& metrics = sheet.metrics;
    for (std::size_t k = 0; k < all.size(); ++k) {
        const std::int64_t step = StepOf(content, k);
        p.setClipRect(trend);
        EachRun(
            all[k].samples, step, map, [](const ViewSample& s) { return s.source == ViewSample::Demo; },
            [&](int x0, int x1) {
                p.fillRect(QRect(x0, trend.top(), x1 - x0, trend.height()), QColor(255, 246, 200));
                p.setPen(QColor(160, 120, 0));
                // At least 40 pixels wide so that the word is not cut in a narrow stretch; the
                // clip still holds it inside the trend.
                p.drawText(QRect(x0 + 2, trend.top() + 2, std::max(x1 - x0, 40), metrics.height()),
                           Qt::AlignLeft, QStringLiteral("demo"));
            });
        // A gap: between two values further apart than a step and a half, or samples without one.
        std::vector<Outage> found;
        // A content without ready outages has them worked out here from the visible samples alone.
        // One more sample on each side lets a gap that crosses the edge of the view be found.
        if (k >= content.outages.size()) {
            const auto& s = all[k].samples;
            auto [first, last] = SampleRange(s, view.fromMs, view.toMs);
            first = first > 0 ? first - 1 : 0;
            last = std::min(last + 1, s.size());
            found = ComputeStatistics(s, first, last, {}, step).outages;
        }
        for (const Outage& outage : k < content.outages.size() ? content.outages[k] : found) {
            // An outage that merely touches or crosses the view is kept, and the clip cuts what
            // sticks out.
            if (outage.startMs > view.toMs || outage.startMs + outage.lengthMs < view.fromMs)
                continue;
            const int x0 = Mapping::Pixel(map.X(outage.startMs));
            const int x1 = std::max(x0 + 1, Mapping::Pixel(map.X(outage.startMs + outage.lengthMs)));
            p.fillRect(QRect(x0, trend.top(), x1 - x0, trend.height()),
                       QBrush(QColor(200, 200, 200), Qt::BDiagPattern));
        }
        p.setClipping(false);
    }
}

// Value grid and labels.
void PaintValueGrid(Sheet& sheet, const PlotView& view)
{
    QPainter& p = sheet.p;
    const QRect area = sheet.area;
    const QRect trend = sheet.trend;
    const Mapping& map = sheet.map;
    const QFontMetrics& metrics = sheet.metrics;
    const QLocale& locale = sheet.locale;
    p.setPen(QColor(210, 210, 210));
    // Aims at no more than one line for every two text heights, so that the labels do not run into
    // each other.
    const double vstep = NiceStep(view.high - view.low, std::max(2, trend.height() / (metrics.height() * 2)));
    // A step of 0.5 has a logarithm of about -0.3, floored to -1, which gives one decimal; a step
    // of 5 gives none. The small addition keeps 0.1 from being floored to -2 when its logarithm
    // comes out slightly below -1.
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(vstep) + 1e-9)));
    // Begins at the first multiple of the step inside the view. Repeated adding gathers rounding
    // errors, so the end has a little slack or the top line could go missing.
    for (double v = std::ceil(view.low / vstep) * vstep; v <= view.high + vstep * 1e-9; v += vstep) {
        const int y = Mapping::Pixel(map.Y(v));
        p.setPen(QColor(215, 215, 215));
        p.drawLine(trend.left(), y, trend.right(), y);
        p.setPen(Qt::black);
        // Adding steps up from below may end near zero instead of on it, which would print as a
        // negative zero.
        const QString text = locale.toString(std::abs(v) < vstep * 1e-6 ? 0.0 : v, 'f', decimals);
        p.drawText(
            QRect(area.left(), y - metrics.height() / 2, trend.left() - area.left() - 4, metrics.height()),
            Qt::AlignRight | Qt::AlignVCenter, text);
    }
}

// Time grid and labels.
void PaintTimeGrid(Sheet& sheet, const PlotView& view)
{
    QPainter& p = sheet.p;
    const QRect trend = sheet.trend;
    const Mapping& map = sheet.map;
    const QFontMetrics& metrics = sheet.metrics;
    const std::int64_t span = view.toMs - view.fromMs;
    // The sample text is wider than a time label by its trailing spaces, which become the distance
    // between neighbouring labels.
    const std::int64_t tstep =
        TimeStep(span, std::max(1, trend.width() / metrics.horizontalAdvance(QStringLiteral("00:00:00   "))));
    const bool seconds = tstep < 60000;
    // Ticks at round times of the clock the record shows (the first series'), labelled with what
    // it showed there: across a change of the clock a label may repeat or skip an hour.
    const auto shown = [&all](std::int64_t real) { return all.empty() ? real : ShownMs(all.front(), real); };
    const std::int64_t offset = shown(view.fromMs) - view.fromMs;
    std::int64_t t = ((view.fromMs + offset) / tstep) * tstep - offset;
    if (t < view.fromMs)
        t += tstep;
    std::optional<QDate> lastDate;
    for (; t <= view.toMs; t += tstep) {
        const int x = Mapping::Pixel(map.X(t));
        p.setPen(QColor(215, 215, 215));
        p.drawLine(x, trend.top(), x, trend.bottom());
        p.setPen(Qt::black);
        p.drawLine(x, trend.bottom(), x, trend.bottom() + 3);
        const QDateTime when = Wall(shown(t));
        const QString time = when.toString(seconds ? QStringLiteral("HH:mm:ss") : QStringLiteral("HH:mm"));
        QString text = time;
        // The date stands under the first label and again under the first label of each new day.
        if (!lastDate || *lastDate != when.date())
            text += u'\n' + when.toString(QStringLiteral("d.M.yyyy"));
        lastDate = when.date();
        const int half = metrics.horizontalAdvance(QStringLiteral("00.00.0000")) / 2 + 2;
        p.drawText(QRect(x - half, trend.bottom() + 4, 2 * half, 2 * metrics.lineSpacing() + 2),
                   Qt::AlignHCenter | Qt::AlignTop, text);
    }
}

// Alarm limits with their hysteresis bands.
void PaintLimits(Sheet& sheet, const AlarmLimits& limits)
{
    QPainter& p = sheet.p;
    const QRect trend = sheet.trend;
    const Mapping& map = sheet.map;
    const QFontMetrics& metrics = sheet.metrics;
    const QLocale& locale = sheet.locale;
    for (int k = 0; k < 2; ++k) {
        if (!limits.alarm[k])
            continue;
        const double limit = *limits.alarm[k];
        const int y = Mapping::Pixel(map.Y(limit));
        if (limits.hysteresis[k] && *limits.hysteresis[k] > 0) {
            // The band lies below the limit: an alarm at 80 with a hysteresis of 2 is shaded from
            // 78 to 80.
            const int y2 = Mapping::Pixel(map.Y(limit - *limits.hysteresis[k]));
            QColor band = kAlarmColor[k];
            band.setAlpha(40);
            p.fillRect(QRect(QPoint(trend.left(), y), QPoint(trend.right(), y2)), band);
        }
        p.setPen(QPen(kAlarmColor[k], 1, Qt::DashLine));
        p.drawLine(trend.left(), y, trend.right(), y);
        const QString label = QStringLiteral("Alarm %1: %2").arg(k + 1).arg(locale.toString(limit, 'f', 2));
        const int width = metrics.horizontalAdvance(label) + 4;
        p.drawText(QRect(trend.right() - width - 4, y - metrics.height() - 1, width, metrics.height()),
                   Qt::AlignRight | Qt::AlignBottom, label);
    }
}

// Markers.
void PaintMarkers(Sheet& sheet, const PlotContent& content)
{
    QPainter& p = sheet.p;
    const QRect trend = sheet.trend;
    const Mapping& map = sheet.map;
    const QFontMetrics& metrics = sheet.metrics;
    for (int k = 0; k < 2; ++k) {
        if (!content.markers[k])
            continue;
        const int x = Mapping::Pixel(map.X(*content.markers[k]));
        p.setPen(QPen(QColor(0, 150, 0), 1, k == 0 ? Qt::SolidLine : Qt::DashDotLine));
        p.drawLine(x, trend.top(), x, trend.bottom());
        // One text height lower than the top, under the row where the demo label stands.
        p.drawText(x + 3, trend.top() + metrics.ascent() + metrics.height(),
                   QStringLiteral("M%1").arg(k + 1));
    }
}

// Frame and legend.
void PaintFrameAndLegend(Sheet& sheet, const std::vector<ViewSeries>& all)
{
    QPainter& p = sheet.p;
    const QRect trend = sheet.trend;
    const QFontMetrics& metrics = sheet.metrics;
    p.setPen(Qt::black);
    p.setBrush(Qt::NoBrush);
    // An outline drawn with a one-pixel pen reaches one pixel past the rectangle on the right and
    // bottom, so it is made smaller by that much.
    p.drawRect(trend.adjusted(0, 0, -1, -1));
    int legendY = trend.top() + 3;
    // A single series needs no legend, so the loop runs only for two or more.
    for (std::size_t k = 0; k < all.size() && all.size() > 1; ++k) {
        const QString name = all[k].name;
        const int w = metrics.horizontalAdvance(name) + 26;
        const QRect box(trend.right() - w - 4, legendY, w, metrics.height());
        p.fillRect(box, QColor(255, 255, 255, 220));
        p.fillRect(QRect(box.left() + 3, box.center().y() - 1, 16, 3), SeriesColor(static_cast<int>(k)));
        p.setPen(Qt::black);
        p.drawText(box.adjusted(22, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, name);
        legendY += metrics.height() + 1;
    }
}

// Relay lanes: a bar while the relay is on.
void PaintRelayLanes(Sheet& sheet, const PlotLayout& layout, const std::vector<ViewSeries>& all,
                     const PlotContent& content)
{
    QPainter& p = sheet.p;
    const QRect area = sheet.area;
    const Mapping& map = sheet.map;
    for (std::size_t k = 0; k < all.size(); ++k) {
        const std::int64_t step = StepOf(content, k);
        for (int relay = 0; relay < 2; ++relay) {
            // The lanes lie in pairs by series, as Layout made them: relay 2 of the second series
            // is lane 3. The layout must have been made for at least as many series as are
            // painted.
            const QRect lane = layout.lanes[k * 2 + static_cast<std::size_t>(relay)];
            p.fillRect(lane, QColor(245, 245, 245));
            const QString label = all.size() > 1 ? QStringLiteral("%1 RE %2").arg(k + 1).arg(relay + 1)
                                                 : QStringLiteral("RE %1").arg(relay + 1);
            p.setPen(Qt::black);
            p.drawText(QRect(area.left(), lane.top(), lane.left() - area.left() - 4, lane.height()),
                       Qt::AlignRight | Qt::AlignVCenter, label);
            const std::uint8_t on = relay == 0 ? RecordSample::kRelay1On : RecordSample::kRelay2On;
            p.setClipRect(lane);
            const QColor bar = kAlarmColor[relay];
            EachRun(
                all[k].samples, step, map,
                [on](const ViewSample& s) { return s.HasValue() && (s.relays & on); },
                [&](int x0, int x1) {
                    p.fillRect(QRect(x0, lane.top() + lane.height() / 6, x1 - x0, lane.height() * 2 / 3),
                               bar);
                });
            p.setClipping(false);
        }
    }
}

} // namespace

// Paints the whole plot and leaves the painter's state as it found it. Sizes come from the
// painter's own font, so the same code suits a screen and a printed page. The order matters: later
// steps cover earlier ones, with the frame and legend above the traces.
void PlotPainter::Paint(QPainter& p, QRect area, const PlotContent& content, const PlotView& view)
{
    const std::vector<ViewSeries> none;
    const std::vector<ViewSeries>& all = content.series != nullptr ? *content.series : none;
    const PlotLayout layout = Layout(area, static_cast<int>(all.size()), p.fontMetrics());
    Sheet sheet{p, area, layout.trend, Mapping{layout.trend, view}, p.fontMetrics(), QLocale()};
    p.save();
    p.fillRect(area, Qt::white);
    PaintDemoAndGaps(sheet, all, content, view);
    PaintValueGrid(sheet, view);
    PaintTimeGrid(sheet, view);
    // Set after the grids, whose labels lie outside the trend, and after PaintDemoAndGaps, which
    // switches clipping off when it is done. Limits, traces and markers are cut at the trend's
    // edge.
    p.setClipRect(layout.trend);
    PaintLimits(sheet, content.limits);
    // The traces: a polyline through every value, drawn from its column-kept points.
    for (std::size_t k = 0; k < all.size(); ++k) {
        TracePoints(all[k].samples, StepOf(content, k), layout.trend, view, segments);
        p.setPen(QPen(SeriesColor(static_cast<int>(k)), 1));
        for (const auto& segment : segments) {
            // A lone value between two gaps has no line to draw, and a polyline of one point would
            // leave nothing on the paper.
            if (segment.size() == 1)
                p.drawPoint(segment.front());
            else
                p.drawPolyline(segment.data(), static_cast<int>(segment.size()));
        }
    }
    PaintMarkers(sheet, content);
    p.setClipping(false);
    PaintFrameAndLegend(sheet, all);
    PaintRelayLanes(sheet, layout, all, content);
    p.restore();
}

// The view that holds every sample of all series, with the alarm limits and a margin above and
// below. Values from 10 to 30 without limits give a view from 9 to 31.
PlotView FullView(const std::vector<ViewSeries>& series, const AlarmLimits& limits)
{
    PlotView view;
    bool any = false, anyValue = false;
    double low = 0, high = 0;
    for (const ViewSeries& s : series) {
        if (s.samples.empty())
            continue;
        view.fromMs = any ? std::min(view.fromMs, s.samples.front().timeMs) : s.samples.front().timeMs;
        view.toMs = any ? std::max(view.toMs, s.samples.back().timeMs) : s.samples.back().timeMs;
        any = true;
        for (const ViewSample& sample : s.samples) {
            if (!sample.HasValue())
                continue;
            low = anyValue ? std::min<double>(low, sample.value) : sample.value;
            high = anyValue ? std::max<double>(high, sample.value) : sample.value;
            anyValue = true;
        }
    }
    for (int k = 0; k < 2; ++k) {
        // Limits widen the range only when there is a value to compare with. The lower edge of the
        // hysteresis band is counted too, so the shading is wholly visible.
        if (limits.alarm[k] && anyValue) {
            low = std::min<double>(low, *limits.alarm[k] - limits.hysteresis[k].value_or(0));
            high = std::max<double>(high, *limits.alarm[k]);
        }
    }
    // No samples at all: a minute from the view's default start, so that the axes still have a
    // span.
    if (!any)
        view.toMs = view.fromMs + 60000;
    if (view.toMs <= view.fromMs)
        view.toMs = view.fromMs + 1000;
    if (!anyValue)
        low = 0, high = 1;
    // A record of one constant value has no height of its own, so it gets one unit on each side
    // and runs through the middle.
    const double margin = high > low ? (high - low) * 0.05 : 1;
    view.low = low - margin;
    view.high = high + margin;
    return view;
}

// ---- the widget ----

RecordPlot::RecordPlot(QWidget* parent) : QWidget(parent)
{
    // Move events then arrive without a button pressed, which the readout under the cursor needs.
    setMouseTracking(true);
    setMinimumSize(400, 250);
    // Qt then does not clear the background before a repaint, which avoids flicker. Paint has to
    // fill the whole area itself, and it does so first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
}

// Takes over the series and works out the step and outages of each one once, for the whole record,
// so that repaints need not search for gaps. Markers are cleared because they stood on samples of
// the former record; the limits stay and count in the new full view.
void RecordPlot::SetSeries(std::vector<ViewSeries> all)
{
    series = std::move(all);
    content.series = &series;
    content.stepMs.clear();
    content.outages.clear();
    for (const ViewSeries& s : series) {
        content.stepMs.push_back(SeriesStepMs(s));
        // The widest bounds, halved so that adding or subtracting a time near them cannot
        // overflow. The step has to be pushed first, as it is read back here.
        content.outages.push_back(SeriesStatistics(s, std::numeric_limits<std::int64_t>::min() / 2,
                                                   std::numeric_limits<std::int64_t>::max() / 2, {},
                                                   content.stepMs.back())
                                      .outages);
    }
    content.markers = {};
    ShowAll();
    emit markersChanged();
}

void RecordPlot::SetLimits(const AlarmLimits& limits)
{
    content.limits = limits;
    update();
}

void RecordPlot::ShowAll()
{
    SetView(FullView(series, content.limits));
}

// Panning, zooming and ShowAll all change the view through here. An empty or reversed range is
// opened to one second or one unit, because the grid steps need a span above zero.
void RecordPlot::SetView(const PlotView& v)
{
    view = v;
    if (view.toMs <= view.fromMs)
        view.toMs = view.fromMs + 1000;
    if (!(view.high > view.low))
        view.high = view.low + 1;
    update();
    emit viewChanged();
}

// The index is 0 or 1, painted as M1 and M2; an empty time removes the marker.
void RecordPlot::SetMarker(int index, std::optional<std::int64_t> timeMs)
{
    content.markers[static_cast<std::size_t>(index)] = timeMs;
    update();
    emit markersChanged();
}

// Draws the current view, markers included, into another painter's area, laid out by that
// painter's font.
void RecordPlot::PaintTo(QPainter& p, QRect area)
{
    painter.Paint(p, area, content, view);
}

// Uses the widget's font and rectangle, the same that paintEvent paints with, so mouse positions
// match the picture.
PlotLayout RecordPlot::CurrentLayout() const
{
    return PlotPainter::Layout(rect(), static_cast<int>(series.size()), fontMetrics());
}

// The inverse of Mapping::X. With the trend starting at pixel 100, 800 wide and showing an hour, x
// 500 is 400 pixels in, so half an hour after the start. Positions beside the trend give times
// outside the view.
std::int64_t RecordPlot::TimeAt(int x) const
{
    const QRect trend = CurrentLayout().trend;
    return view.fromMs + static_cast<std::int64_t>(static_cast<double>(x - trend.left()) *
                                                   (view.toMs - view.fromMs) / std::max(1, trend.width()));
}

double RecordPlot::ValueAt(int y) const
{
    const QRect trend = CurrentLayout().trend;
    return view.high -
           static_cast<double>(y - trend.top()) * (view.high - view.low) / std::max(1, trend.height());
}

std::int64_t RecordPlot::NearestSample(std::int64_t timeMs) const
{
    // A marker stands on a sample of the first instrument, whose time and value it shows.
    if (series.empty() || series.front().samples.empty())
        return timeMs;
    const auto& s = series.front().samples;
    auto [first, last] = SampleRange(s, timeMs, s.back().timeMs);
    // Past the last sample the range is empty and its start may lie at the end, so the index is
    // held to the last sample.
    std::size_t i = std::min(first, s.size() - 1);
    // The sample before is taken when it is as near or nearer: between samples at 1000 and 2000, a
    // time of 1500 gives 1000.
    if (i > 0 && timeMs - s[i - 1].timeMs <= s[i].timeMs - timeMs)
        --i;
    return s[i].timeMs;
}

// The text for the cursor: the time, then the value and both relays of each series that has
// samples, or an empty string when none has.
QString RecordPlot::Readout(QPoint at) const
{
    const std::int64_t t = TimeAt(at.x());
    const QLocale locale;
    std::optional<std::int64_t> shownMs;
    QStringList parts;
    // Each instrument's sample nearest the cursor; the time is that of the first instrument's.
    for (const ViewSeries& one : series) {
        const auto& s = one.samples;
        if (s.empty())
            continue;
        auto [first, last] = SampleRange(s, t, s.back().timeMs);
        std::size_t i = std::min(first, s.size() - 1);
        // Here a tie goes to the later sample, unlike in NearestSample.
        if (i > 0 && t - s[i - 1].timeMs < s[i].timeMs - t)
            --i;
        const ViewSample& sample = s[i];
        if (!shownMs)
            shownMs = sample.timeMs;
        // A relay has two bits: whether its state is known and whether it is on. The known bit is
        // tested first, so an unknown state shows a dash instead of passing for off.
        const auto relay = [&](std::uint8_t known, std::uint8_t on) {
            if ((sample.relays & known) == 0)
                return QStringLiteral("-");
            return (sample.relays & on) ? QStringLiteral("Zap") : QStringLiteral("Vyp");
        };
        QString value = sample.HasValue()
                            ? locale.toString(sample.value, 'f', 2)
                            : (sample.source == ViewSample::BadReply ? QStringLiteral("chybná odpověď")
                                                                     : QStringLiteral("bez odpovědi"));
        if (sample.source == ViewSample::Demo)
            value += QStringLiteral(" (demo)");
        // The texts are filled in by one call with several arguments, so a percent sign inside a
        // value is not taken for another placeholder.
        parts << (series.size() > 1 ? one.name + QStringLiteral(": ") : QString()) +
                     QStringLiteral("hodnota %1   RE 1 %2   RE 2 %3")
                         .arg(value, relay(RecordSample::kRelay1Known, RecordSample::kRelay1On),
                              relay(RecordSample::kRelay2Known, RecordSample::kRelay2On));
    }
    if (!shownMs)
        return {};
    return ShownText(series.front(), *shownMs) + QStringLiteral("   ") +
           parts.join(QStringLiteral("   |   "));
}

void RecordPlot::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    painter.Paint(p, rect(), content, view);
    // The zoom rectangle goes on top of the finished plot while a left drag lasts; normalizing it
    // allows a drag in any direction.
    if (pressed == Qt::LeftButton && dragged) {
        p.setPen(QPen(Qt::darkBlue, 1, Qt::DashLine));
        p.setBrush(QColor(0, 0, 200, 30));
        p.drawRect(QRect(pressAt, lastAt).normalized());
    }
}

void RecordPlot::mousePressEvent(QMouseEvent* event)
{
    pressed = event->button();
    pressAt = lastAt = event->position().toPoint();
    dragged = false;
}

// Reports the readout on every move, then handles a drag. Once set, dragged stays set until the
// release, so coming back to the starting point does not turn the drag into a click.
void RecordPlot::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    emit cursorMoved(Readout(at));
    if (pressed == Qt::NoButton)
        return;
    if ((at - pressAt).manhattanLength() >= kMinDragPixels)
        dragged = true;
    if (!dragged)
        return;
    if (pressed == Qt::RightButton || pressed == Qt::MiddleButton) {
        // Pan: the record moves with the mouse.
        const QRect trend = CurrentLayout().trend;
        const double dt =
            static_cast<double>(at.x() - lastAt.x()) * (view.toMs - view.fromMs) / std::max(1, trend.width());
        const double dv =
            static_cast<double>(at.y() - lastAt.y()) * (view.high - view.low) / std::max(1, trend.height());
        // With 800 pixels showing an hour, moving 80 pixels right shifts both ends six minutes
        // back. Moving down raises both values, so the curve follows the mouse down.
        PlotView moved = view;
        moved.fromMs -= static_cast<std::int64_t>(dt);
        moved.toMs -= static_cast<std::int64_t>(dt);
        moved.low += dv;
        moved.high += dv;
        SetView(moved);
    }
    // Updated only once the drag has begun, so the first pan step also covers the pixels moved
    // before the threshold.
    lastAt = at;
    update();
}

void RecordPlot::mouseReleaseEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    if (pressed == Qt::LeftButton && dragged) {
        // The corners are turned into times and values with the view still unchanged; setting the
        // view between these calls would falsify the later ones.
        const QRect r = QRect(pressAt, at).normalized();
        PlotView zoomed = view;
        zoomed.fromMs = TimeAt(r.left());
        zoomed.toMs = TimeAt(r.right());
        zoomed.high = ValueAt(r.top());
        zoomed.low = ValueAt(r.bottom());
        // A drag exactly along one axis has no extent in the other and leaves the view as it was.
        if (zoomed.toMs > zoomed.fromMs && zoomed.high > zoomed.low)
            SetView(zoomed);
    } else if (!dragged && (pressed == Qt::LeftButton || pressed == Qt::RightButton)) {
        // A left click sets M1 and a right click M2, each on the nearest sample of the first
        // series.
        SetMarker(pressed == Qt::LeftButton ? 0 : 1, NearestSample(TimeAt(at.x())));
    }
    pressed = Qt::NoButton;
    dragged = false;
    update();
}

void RecordPlot::wheelEvent(QWheelEvent* event)
{
    const QPoint at = event->position().toPoint();
    const QRect trend = CurrentLayout().trend;
    // The two factors are inverse to each other, so one notch in and one out return to the same
    // view, apart from rounding.
    const double factor = event->angleDelta().y() > 0 ? 0.8 : 1.25;
    PlotView zoomed = view;
    if (at.x() < trend.left()) {
        // Over the value axis: the values, about the value under the mouse.
        const double v = ValueAt(at.y());
        zoomed.low = v - (v - view.low) * factor;
        zoomed.high = v + (view.high - v) * factor;
    } else {
        const std::int64_t t = TimeAt(at.x());
        // The time under the mouse keeps its pixel because both distances from it shrink alike. A
        // view from 0 to 10000 with the mouse at 4000 and factor 0.8 becomes 800 to 8800.
        zoomed.fromMs = t - static_cast<std::int64_t>((t - view.fromMs) * factor);
        zoomed.toMs = t + static_cast<std::int64_t>((view.toMs - t) * factor);
        if (zoomed.toMs - zoomed.fromMs < 2000)
            return;
    }
    SetView(zoomed);
    event->accept();
}
