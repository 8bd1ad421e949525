// The trend graph of the main window: the newest values of the history as a polyline, newest at
// the left next to the value axis, over a grid of values and of minutes (or hours) back.

#include <QLoggingCategory>
#include <algorithm>
#include <cmath>
#include <limits>

#include "columnpolyline.h"
#include "controls.h"
#include "hairline.h"
#include "hlmodul.h"
#include "numberformat.h"
#include "tracespans.h"

Q_LOGGING_CATEGORY(lcTrend, "rk35e.trend", QtWarningMsg)

namespace
{

constexpr int kLeftMargin = 30;
constexpr int kTopMargin = 20;
constexpr int kBottomMargin = 25;
constexpr int kLabelFontSize = 7; // points
const QColor kGridGrey(128, 128, 128);

// A grid denser than this says more about a mistyped step than about the values: none is drawn.
constexpr float kMaxGridLines = 10000;

// Pixel positions truncate toward zero. What lies far off the image (or is no number at all, as a
// value read from a faulty instrument can be) is held at a distance the painter still handles.
int TruncToPixel(long double position)
{
    constexpr long double kLimit = 1 << 20;
    if (std::isnan(position) || position <= -kLimit)
        return -static_cast<int>(kLimit);
    if (position >= kLimit)
        return static_cast<int>(kLimit);
    return static_cast<int>(position);
}

[[gnu::noinline]] int ExtendedRow(float v, float valueMin, float valueScale, float plotHeight)
{
    const long double s = valueScale;
    return TruncToPixel(kTopMargin + static_cast<long double>(plotHeight) - v * s + valueMin * s);
}

} // namespace

void Tveltor::ComputeScale()
{
    const int w = ui.im_graf->width();
    const int h = ui.im_graf->height();
    timeSpan = static_cast<float>(Tag(ui.lb_cas) == 0 ? w : 60 * w);
    valueMin = static_cast<float>(StrToFloat(ui.lb_min->text()));
    valueMax = static_cast<float>(StrToFloat(ui.lb_max->text()));
    plotWidth = static_cast<float>(w - 1);
    plotHeight = static_cast<float>(h - (kTopMargin + kBottomMargin));
    // An empty range has no height: every value stands on its bottom line, the time axis.
    valueScale = valueMax == valueMin ? 0.0f
                                      : static_cast<float>(static_cast<long double>(plotHeight) /
                                                           (static_cast<long double>(valueMax) - valueMin));
    qCDebug(lcTrend) << "scale" << w << "x" << h << "span" << timeSpan << "range" << valueMin << valueMax;
}

bool Tveltor::ScaleUsable() const
{
    return timeSpan > 0 && std::isfinite(valueScale);
}

int Tveltor::TimeToX(float t) const
{
    // A whole sample position on a whole time span, as every point of the trace is, divides exactly
    // in integers: the same column as the extended-precision quotient gives, at a fraction of the
    // cost, some eight thousand times a sample.
    constexpr float kWholeLimit = 1 << 24; // floats hold every integer up to here
    if (t >= 0 && t < kWholeLimit && timeSpan >= 1 && timeSpan < kWholeLimit && plotWidth >= 0 &&
        plotWidth < kWholeLimit && t == std::trunc(t) && timeSpan == std::trunc(timeSpan) &&
        plotWidth == std::trunc(plotWidth)) {
        const long long column =
            static_cast<long long>(t) * static_cast<long long>(plotWidth) / static_cast<long long>(timeSpan);
        return TruncToPixel(static_cast<long double>(kLeftMargin + column));
    }
    return TruncToPixel(kLeftMargin + static_cast<long double>(t) * plotWidth / timeSpan);
}

int Tveltor::ValueToY(float v) const
{
    // The row is that of the sum in extended precision. The same sum in double (its products of
    // floats are exact in either) is off from it by far less than a millionth of its terms' size:
    // unless that close to a row's edge, it lies in the same row, and it costs a fraction of the
    // time, some thirty thousand times a sample.
    const double top = kTopMargin + static_cast<double>(plotHeight);
    const double along = static_cast<double>(v) * valueScale,
                 base = static_cast<double>(valueMin) * valueScale;
    const double row = top - along + base;
    const double margin = (std::abs(top) + std::abs(along) + std::abs(base)) * 1e-12;
    constexpr double kNear = 1 << 20;
    if (std::abs(row) < kNear) [[likely]] {
        const int truncated = static_cast<int>(row);
        const double fraction = std::abs(row - truncated);
        if (fraction > margin && fraction < 1 - margin) [[likely]]
            return truncated;
    }
    return ExtendedRow(v, valueMin, valueScale, plotHeight);
}

Tveltor::RangeLimits Tveltor::ReadRangeLimits() const
{
    return {static_cast<float>(StrToFloat(ui.lb_min->text())),
            static_cast<float>(StrToFloat(ui.lb_max->text()))};
}

float Tveltor::ClampToRange(float v) const
{
    return ReadRangeLimits().Clamp(v);
}

void Tveltor::DrawAxes()
{
    GraphImage& canvas = *ui.im_graf;
    GraphImage::Batch batch(canvas);
    canvas.SetPenColor(Qt::black);
    canvas.SetPenWidth(1);
    canvas.SetFontSize(kLabelFontSize);
    if (!ScaleUsable())
        return;

    const int n = gridStep >= 10 ? 10 : 5;
    const float step = gridStep / n;
    // A step of 0 or less, or one too fine to draw, gives no grid lines: the time axis at the bottom
    // of the range and its value stay, as for a step larger than the range.
    const bool gridDrawable = gridStep > 0 && (valueMax - valueMin) / gridStep <= kMaxGridLines;
    for (float g = valueMin;;) {
        canvas.MoveTo({TimeToX(0), ValueToY(g)});
        canvas.LineTo({TimeToX(timeSpan), ValueToY(g)});
        canvas.TextOut({2, ValueToY(g) - 6}, FormatGeneral(g));
        if (!gridDrawable || g + gridStep > valueMax)
            break;
        canvas.SetPenColor(Qt::black);
        float v = g;
        for (int i = 0; i < n; ++i) {
            v = g + i * step;
            canvas.MoveTo({TimeToX(-2), ValueToY(v)});
            canvas.LineTo({TimeToX(0), ValueToY(v)});
        }
        v = v + step;
        canvas.MoveTo({TimeToX(-5), ValueToY(v)});
        canvas.LineTo({TimeToX(0), ValueToY(v)});
        const float next = g + gridStep;
        if (!(next > g))
            break; // a step lost in the precision of large values would never reach the top
        g = next;
        canvas.SetPenColor(kGridGrey);
    }

    canvas.SetPenColor(Qt::black);
    const float unit = Tag(ui.lb_cas) == 0 ? 60 : 3600;
    const int labelRow = ui.im_graf->height() - 20;
    float t = 0;
    int k = 0;
    do {
        canvas.MoveTo({TimeToX(t), ValueToY(valueMin)});
        canvas.LineTo({TimeToX(t), ValueToY(valueMax)});
        canvas.SetPenColor(kGridGrey);
        t = t + unit;
        ++k;
        canvas.TextOut({TimeToX(t), labelRow}, QString::number(k));
    } while (t <= timeSpan);
}

// The first index past the pixel column x that the values from `from` on fall into, or count.
int Tveltor::EndOfColumn(int x, int from, int count) const
{
    // The inverse of the mapping gives the boundary to within a value or two; the mapping itself
    // settles it.
    long double estimate = count;
    if (plotWidth > 0)
        estimate = std::ceil((x + 1 - kLeftMargin) * static_cast<long double>(timeSpan) / plotWidth);
    int end = static_cast<int>(std::clamp<long double>(estimate, from + 1, count));
    while (end > from + 1 && TimeToX(static_cast<float>(end - 1)) > x)
        --end;
    while (end < count && TimeToX(static_cast<float>(end)) <= x)
        ++end;
    return end;
}

void Tveltor::DrawTrace(const Tudaj& trace, int limit)
{
    // The range texts are read once a pass; a text that is no number stops the pass here. A trace
    // needs two values.
    const RangeLimits limits = ReadRangeLimits();
    if (trace.samples.size() < 2 || limit < 2 || !ScaleUsable())
        return;

    // The newest value stands at time position 1, the one before it too, each older one k at k.
    // Of each pixel column only the points that shape its pixels are kept.
    const int count = std::max(1, std::min(limit, trace.sampleCount));
    ColumnPolyline polyline(tracePoints);
    auto node = trace.samples.rbegin();
    for (int i = 0; i < count;) {
        const int x = TimeToX(static_cast<float>(std::max(i, 1)));
        columnValues.clear();
        for (const int end = EndOfColumn(x, i, count); i < end; ++i, ++node)
            columnValues.push_back(limits.Clamp(*node));
        polyline.AddColumn(
            x, columnValues, [this](float v) { return ValueToY(v); }, valueScale);
    }
    polyline.Finish();

    // The trace's pixels are worked out as runs of rows a column and written at once: a painter
    // walks a one-pixel line a pixel at a time, and strokes a wider pen over thousands of joints in
    // about a second.
    GraphImage& canvas = *ui.im_graf;
    const QSize size = canvas.Bitmap().size();
    if (canvas.PenWidth() <= 1) {
        // A translucent line is darker where the painter crosses a pixel twice: the painter's own.
        if (canvas.PenColor().alpha() != 255) {
            canvas.Polyline(tracePoints);
            return;
        }
        HairlineStroke(size.width(), size.height(), traceRuns)
            .Polyline(tracePoints.data(), static_cast<int>(tracePoints.size()));
    } else {
        TraceSpans spans(size.width());
        for (const QPoint p : tracePoints)
            spans.Add(p);
        spans.Runs(canvas.PenWidth(), traceRuns);
    }
    canvas.FillRuns(traceRuns, canvas.PenColor());
    canvas.MoveTo(tracePoints.back());
}

// The whole graph from the history: cleared, then the axes and the trace drawn once. A new sample
// costs exactly one such pass; the picture is the one a resize gives. The cleared image with its
// axes is the same from sample to sample, and the image keeps it.
void Tveltor::DrawGraph()
{
    GraphImage& canvas = *ui.im_graf;
    GraphImage::Batch batch(canvas);
    {
        GraphImage::Background background(canvas);
        canvas.FillRect(QRect(QPoint(0, 0), canvas.Bitmap().size()));
        ComputeScale();
        DrawAxes();
    }
    canvas.SetPenWidth(penWidth);
    canvas.SetPenColor(penColor);
    DrawTrace(*history, static_cast<int>(timeSpan));
}

void Tveltor::AddSample(float value)
{
    // A range text that is no number stops here, before the value is taken.
    ReadRangeLimits();
    history->Append(value);
    DrawGraph();
    ListBox1Enter();
}

void Tveltor::pa_grafResize()
{
    ui.im_graf->SetBitmapSize(ui.pa_graf->width(), ui.pa_graf->height());
    DrawGraph();
}
