#include "graphimage.h"

#include <QFont>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QRegion>
#include <algorithm>
#include <climits>
#include <cmath>

namespace
{

bool ByColumnThenRow(const ColumnRun& a, const ColumnRun& b)
{
    return a.x != b.x ? a.x < b.x : a.top < b.top;
}

bool Covers(const ColumnRun* from, const ColumnRun* to, int y)
{
    for (; from != to; ++from) {
        if (from->top <= y && y <= from->bottom)
            return true;
    }
    return false;
}

} // namespace

// The bitmap and the window's colour beside it cover every pixel: nothing below is painted first.
GraphImage::GraphImage(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void GraphImage::SetBitmapSize(int width, int height)
{
    if (painter.isActive())
        painter.end();
    bitmap = QImage(std::max(width, 0), std::max(height, 0), QImage::Format_RGB32);
    bitmap.fill(Qt::white);
    otherOverBackground = true;
    keptRuns = false;
    runsOverBackground.clear();
    ChangedAll();
    if (batchDepth > 0 && !bitmap.isNull()) {
        painter.begin(&bitmap);
        appliedPenValid = false;
    }
}

void GraphImage::BeginPaint()
{
    if (batchDepth++ == 0 && !bitmap.isNull()) {
        painter.begin(&bitmap);
        appliedPenValid = false;
    }
}

void GraphImage::EndPaint()
{
    if (--batchDepth == 0) {
        SettleKeptRuns();
        if (painter.isActive())
            painter.end();
        UpdateChanged();
    }
}

void GraphImage::UsePen(const QColor& color, int width)
{
    // The grid draws some three hundred lines a sample with a handful of pens: a pen is set only
    // when it changes.
    if (appliedPenValid && appliedPenColor == color && appliedPenWidth == width)
        return;
    appliedPenValid = true;
    appliedPenColor = color;
    appliedPenWidth = width;
    // A one-pixel pen paints both ends of a line; wider pens are round at ends and joints.
    QPen pen(color, std::max(width, 1));
    if (width > 1) {
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
    } else {
        pen.setCapStyle(Qt::SquareCap);
    }
    painter.setPen(pen);
}

void GraphImage::BeginBackground()
{
    BeginPaint();
    recording = true;
    steps.clear();
}

void GraphImage::EndBackground()
{
    if (recording) {
        recording = false;
        if (painter.isActive() && !background.isNull() && steps == backgroundSteps &&
            background.size() == bitmap.size() && font() == backgroundFont) {
            // Only what the next runs do not cover again is put back, then; anything else drawn
            // over the background, and the whole is.
            if (otherOverBackground) {
                painter.setCompositionMode(QPainter::CompositionMode_Source);
                painter.drawImage(QPoint(0, 0), background);
                painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
                ChangedAll();
                runsOverBackground.clear();
                keptRuns = false;
            } else {
                // Left in place until the next runs come: what they cover again stays as it is.
                keptRuns = true;
            }
        } else {
            DrawRecorded();
            if (painter.isActive()) {
                background = bitmap.copy();
                backgroundSteps.swap(steps);
                backgroundFont = font();
            }
            runsOverBackground.clear();
        }
        otherOverBackground = false;
    }
    EndPaint();
}

// The background's pixels under the runs drawn over it: a small part of the image.
void GraphImage::RestoreUnderRuns()
{
    painter.end();
    const uchar* const from = background.constBits();
    uchar* const to = bitmap.bits();
    const qsizetype stride = bitmap.bytesPerLine();
    for (const ColumnRun& run : runsOverBackground) {
        const qsizetype column = run.x * qsizetype{sizeof(QRgb)};
        for (qsizetype offset = run.top * stride + column; offset <= run.bottom * stride + column;
             offset += stride)
            *reinterpret_cast<QRgb*>(to + offset) = *reinterpret_cast<const QRgb*>(from + offset);
        Changed(run.x, run.top, run.bottom);
    }
    painter.begin(&bitmap);
    appliedPenValid = false;
}

// The runs left over a background put back are taken away: used when anything but the next runs
// is drawn.
void GraphImage::SettleKeptRuns()
{
    if (!keptRuns)
        return;
    keptRuns = false;
    if (painter.isActive())
        RestoreUnderRuns();
    runsOverBackground.clear();
}

// The runs, clipped and sorted by column, in place of runsOverBackground on the background: in
// each column only the rows covered by one and not the other (all rows of either, when the colour
// changed) are written, each with the background's pixel or the colour.
void GraphImage::ReplaceRuns(std::vector<ColumnRun>& runs, QRgb value)
{
    painter.end();
    const uchar* const from = background.constBits();
    uchar* const to = bitmap.bits();
    const qsizetype stride = bitmap.bytesPerLine();
    const bool recolour = value != runsColor;
    const std::vector<ColumnRun>& old = runsOverBackground;
    std::vector<int> edges;
    std::size_t o = 0, n = 0;
    while (o < old.size() || n < runs.size()) {
        const int x = std::min(o < old.size() ? old[o].x : INT_MAX, n < runs.size() ? runs[n].x : INT_MAX);
        const std::size_t oldEnd =
            std::find_if(old.begin() + o, old.end(), [x](const ColumnRun& r) { return r.x != x; }) -
            old.begin();
        const std::size_t newEnd =
            std::find_if(runs.begin() + n, runs.end(), [x](const ColumnRun& r) { return r.x != x; }) -
            runs.begin();
        const ColumnRun *oldFrom = old.data() + o, *oldTo = old.data() + oldEnd;
        const ColumnRun *newFrom = runs.data() + n, *newTo = runs.data() + newEnd;
        o = oldEnd;
        n = newEnd;
        // The same single run in the same colour: the common case, nothing to do.
        if (!recolour && oldTo - oldFrom == 1 && newTo - newFrom == 1 && oldFrom->top == newFrom->top &&
            oldFrom->bottom == newFrom->bottom)
            continue;
        // Between two consecutive edges each set of runs covers all rows or none.
        edges.clear();
        for (const ColumnRun* r = oldFrom; r != oldTo; ++r)
            edges.insert(edges.end(), {r->top, r->bottom + 1});
        for (const ColumnRun* r = newFrom; r != newTo; ++r)
            edges.insert(edges.end(), {r->top, r->bottom + 1});
        std::sort(edges.begin(), edges.end());
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
        const qsizetype column = x * qsizetype{sizeof(QRgb)};
        for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
            const int top = edges[k], bottom = edges[k + 1] - 1;
            const bool wasCovered = Covers(oldFrom, oldTo, top), covered = Covers(newFrom, newTo, top);
            if (recolour ? !(wasCovered || covered) : wasCovered == covered)
                continue;
            for (qsizetype offset = top * stride + column; offset <= bottom * stride + column;
                 offset += stride) {
                *reinterpret_cast<QRgb*>(to + offset) =
                    covered ? value : *reinterpret_cast<const QRgb*>(from + offset);
            }
            Changed(x, top, bottom);
        }
    }
    painter.begin(&bitmap);
    appliedPenValid = false;
}

void GraphImage::Changed(int x, int top, int bottom)
{
    if (changedAll)
        return;
    if (!changedColumns.empty()) {
        ColumnRun& last = changedColumns.back();
        if (last.x == x && top <= last.bottom + 1 && bottom >= last.top - 1) {
            last.top = std::min(last.top, top);
            last.bottom = std::max(last.bottom, bottom);
            return;
        }
    }
    changedColumns.push_back({x, top, bottom});
}

// The changed columns are repainted in strips of neighbouring columns, each strip as tall as its
// columns' changes reach: a strip is widened while that repaints little more than the changes. A
// trace that moves changes every column; Qt's region of hundreds of strips of unequal heights, put
// together one strip at a time, costs many times what copying their pixels does. So neighbouring
// strips are merged in pairs down to a few dozen, which are united in pairs in turn.
void GraphImage::UpdateChanged()
{
    if (changedAll) {
        changedAll = false;
        changedColumns.clear();
        update();
        return;
    }
    if (changedColumns.empty())
        return;
    std::sort(changedColumns.begin(), changedColumns.end(), ByColumnThenRow);
    std::vector<QRect> strips;
    QRect strip;
    qsizetype changedPixels = 0;
    for (const ColumnRun& change : changedColumns) {
        const QRect column(QPoint(change.x, change.top), QPoint(change.x, change.bottom));
        const QRect wider = strip.united(column);
        const qsizetype pixels = changedPixels + column.height();
        constexpr qsizetype kStripCost = 2048; // pixels a strip of its own is worth
        if (!strip.isNull() && change.x <= strip.right() + 1 &&
            qsizetype{wider.width()} * wider.height() <= 2 * pixels + kStripCost) {
            strip = wider;
            changedPixels = pixels;
        } else {
            if (!strip.isNull())
                strips.push_back(strip);
            strip = column;
            changedPixels = column.height();
        }
    }
    strips.push_back(strip);
    changedColumns.clear();
    constexpr std::size_t kMostStrips = 32;
    while (strips.size() > kMostStrips) {
        for (std::size_t k = 0; 2 * k < strips.size(); ++k)
            strips[k] = 2 * k + 1 < strips.size() ? strips[2 * k].united(strips[2 * k + 1]) : strips[2 * k];
        strips.resize((strips.size() + 1) / 2);
    }
    const auto unite = [](const auto& self, const QRect* from, std::size_t count) -> QRegion {
        if (count == 1)
            return QRegion(*from);
        const std::size_t half = count / 2;
        return self(self, from, half).united(self(self, from + half, count - half));
    };
    update(unite(unite, strips.data(), strips.size()));
}

// Draws what the background recorded so far and keeps no background: used when drawing other
// than the background's own comes in between.
void GraphImage::DrawRecorded()
{
    SettleKeptRuns();
    recording = false;
    background = QImage();
    backgroundSteps.clear();
    for (const Step& step : steps) {
        switch (step.kind) {
        case Step::Fill:
            PaintFill(step.rect);
            break;
        case Step::Line:
            PaintLine(step.from, step.to, step.color, step.width);
            break;
        case Step::Text:
            PaintText(step.from, step.text, step.fontPoints);
            break;
        }
    }
}

void GraphImage::FillRect(const QRect& rect)
{
    if (recording) {
        Step& step = steps.emplace_back();
        step.rect = rect;
    } else {
        otherOverBackground = true;
        PaintFill(rect);
    }
}

void GraphImage::PaintFill(const QRect& rect)
{
    Batch batch(*this);
    SettleKeptRuns();
    ChangedAll();
    if (painter.isActive())
        painter.fillRect(rect, Qt::white);
}

void GraphImage::FillRuns(const std::vector<ColumnRun>& runs, const QColor& color)
{
    Batch batch(*this);
    if (recording)
        DrawRecorded();
    if (!painter.isActive())
        return;
    // Only what lies on the bitmap, and that is also what the next background restores.
    newRuns.clear();
    for (ColumnRun run : runs) {
        run.top = std::max(run.top, 0);
        run.bottom = std::min(run.bottom, bitmap.height() - 1);
        if (run.x >= 0 && run.x < bitmap.width() && run.top <= run.bottom)
            newRuns.push_back(run);
    }
    const bool direct = color.alpha() == 255 && bitmap.format() == QImage::Format_RGB32;
    if (keptRuns && direct && background.format() == bitmap.format()) {
        keptRuns = false;
        for (std::vector<ColumnRun>* sorted : {&runsOverBackground, &newRuns}) {
            if (!std::is_sorted(sorted->begin(), sorted->end(), ByColumnThenRow))
                std::sort(sorted->begin(), sorted->end(), ByColumnThenRow);
        }
        ReplaceRuns(newRuns, color.rgba());
        runsOverBackground.swap(newRuns);
        runsColor = color.rgba();
        return;
    }
    SettleKeptRuns();
    const std::size_t first = runsOverBackground.size();
    runsOverBackground.insert(runsOverBackground.end(), newRuns.begin(), newRuns.end());
    const auto drawn = runsOverBackground.begin() + static_cast<std::ptrdiff_t>(first);
    if (!direct) {
        // Translucent runs blend with what lies below: the next runs cannot be a change from these.
        otherOverBackground = true;
        ChangedAll();
        for (auto run = drawn; run != runsOverBackground.end(); ++run)
            painter.fillRect(QRect(QPoint(run->x, run->top), QPoint(run->x, run->bottom)), color);
        return;
    }
    // Thousands of runs, some of them hundreds of rows tall: a store a pixel. The painter lets go
    // of the bitmap meanwhile, so that the bitmap is written where the painter would write it.
    painter.end();
    const QRgb value = color.rgba();
    uchar* const bits = bitmap.bits();
    const qsizetype stride = bitmap.bytesPerLine();
    for (auto run = drawn; run != runsOverBackground.end(); ++run) {
        uchar* line = bits + run->top * stride;
        for (int y = run->top; y <= run->bottom; ++y, line += stride)
            reinterpret_cast<QRgb*>(line)[run->x] = value;
        Changed(run->x, run->top, run->bottom);
    }
    // Runs in more than one colour over the background: the next runs are not a change from one.
    if (first != 0 && value != runsColor)
        otherOverBackground = true;
    runsColor = value;
    painter.begin(&bitmap);
    appliedPenValid = false;
}

void GraphImage::LineTo(QPoint to)
{
    if (recording) {
        Step& step = steps.emplace_back();
        step.kind = Step::Line;
        step.from = penPos;
        step.to = to;
        step.color = penColor;
        step.width = penWidth;
    } else {
        otherOverBackground = true;
        PaintLine(penPos, to, penColor, penWidth);
    }
    penPos = to;
}

void GraphImage::PaintLine(QPoint from, QPoint to, const QColor& color, int width)
{
    Batch batch(*this);
    SettleKeptRuns();
    ChangedAll();
    if (painter.isActive()) {
        UsePen(color, width);
        painter.drawLine(from, to);
    }
}

void GraphImage::Polyline(const std::vector<QPoint>& points)
{
    Batch batch(*this);
    if (recording)
        DrawRecorded();
    if (points.empty())
        return;
    otherOverBackground = true;
    SettleKeptRuns();
    ChangedAll();
    if (painter.isActive()) {
        UsePen(penColor, penWidth);
        painter.drawPolyline(points.data(), static_cast<int>(points.size()));
    }
    penPos = points.back();
}

void GraphImage::TextOut(QPoint topLeft, const QString& text)
{
    if (recording) {
        Step& step = steps.emplace_back();
        step.kind = Step::Text;
        step.from = topLeft;
        step.fontPoints = fontPoints;
        step.text = text;
    } else {
        otherOverBackground = true;
        PaintText(topLeft, text, fontPoints);
    }
}

void GraphImage::PaintText(QPoint topLeft, const QString& text, int points)
{
    Batch batch(*this);
    SettleKeptRuns();
    ChangedAll();
    if (!painter.isActive())
        return;
    // The label font is worked out once for each size: a graph draws some fifty labels a second.
    if (labelFontPoints != points || labelFont.family() != font().family()) {
        labelFont = font();
        // Point sizes count at 96 dots per inch, whatever the screen.
        labelFont.setPixelSize(std::max(1, static_cast<int>(std::lround(points * 96.0 / 72.0))));
        labelAscent = QFontMetrics(labelFont).ascent();
        labelFontPoints = points;
    }
    painter.setFont(labelFont);
    painter.setPen(Qt::black);
    appliedPenValid = false;
    painter.setBackgroundMode(Qt::OpaqueMode);
    painter.setBackground(Qt::white);
    painter.drawText(topLeft + QPoint(0, labelAscent), text);
}

void GraphImage::paintEvent(QPaintEvent* event)
{
    // The bitmap covers what it can; only the rest is filled with the window's colour.
    QPainter onScreen(this);
    const QRegion uncovered = event->region().subtracted(QRect(QPoint(0, 0), bitmap.size()));
    for (const QRect& rect : uncovered)
        onScreen.fillRect(rect, palette().window());
    for (const QRect& rect : event->region())
        onScreen.drawImage(rect.topLeft(), bitmap, rect);
}
