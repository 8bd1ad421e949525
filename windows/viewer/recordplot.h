#pragma once

// The picture of a record: a trend over a real time axis, with its gaps and demo stretches, the
// alarm limits as lines with each hysteresis as a band, a lane for each relay under the trend, and
// two markers. One painter draws it into the viewer's window, into a saved picture and into the
// measurement report, so that all three show the same.

#include <QColor>
#include <QPainter>
#include <QPoint>
#include <QRect>
#include <QWidget>
#include <array>
#include <optional>
#include <vector>

#include "recordseries.h"
#include "recordstats.h"

// The alarm limits and hystereses: the relay switches at the limit and back at the limit less the
// hysteresis, so the band lies under the line.
struct AlarmLimits {
    std::array<std::optional<float>, 2> alarm;
    std::array<std::optional<float>, 2> hysteresis;
};

// What part of the record is shown: the time span and the value range.
struct PlotView {
    std::int64_t fromMs = 0, toMs = 1000;
    double low = 0, high = 1;
};

struct PlotContent {
    const std::vector<ViewSeries>* series = nullptr;
    std::vector<std::int64_t> stepMs; // each series' nominal step
    // Each series' outages over the whole record, worked out once; none here: worked out at drawing.
    std::vector<std::vector<Outage>> outages;
    AlarmLimits limits;
    std::array<std::optional<std::int64_t>, 2> markers;
};

// Where the parts of the picture stand in an area.
struct PlotLayout {
    QRect trend;              // the plotting area of the trend
    std::vector<QRect> lanes; // the relay lanes, two for each series
};

QColor SeriesColor(int index);

// Draws the picture and keeps the buffers it needs from one drawing to the next.
class PlotPainter
{
public:
    static PlotLayout Layout(QRect area, int seriesCount, const QFontMetrics& metrics);
    void Paint(QPainter& painter, QRect area, const PlotContent& content, const PlotView& view);

    // The trace of samples [first, last) as the points a polyline through every value would pass,
    // kept by column: the same pixels at pen 1. Segments end at gaps. Exposed for the tests.
    void TracePoints(const std::vector<ViewSample>& samples, std::int64_t stepMs, const QRect& trend,
                     const PlotView& view, std::vector<std::vector<QPoint>>& segments, bool reduce = true);

private:
    std::vector<std::vector<QPoint>> segments;
    std::vector<float> column;
};

// The whole record, with a little room above and below the values and the limits.
PlotView FullView(const std::vector<ViewSeries>& series, const AlarmLimits& limits);

class RecordPlot : public QWidget
{
    Q_OBJECT
public:
    explicit RecordPlot(QWidget* parent = nullptr);

    void SetSeries(std::vector<ViewSeries> series);
    const std::vector<ViewSeries>& Series() const { return series; }
    void SetLimits(const AlarmLimits& limits);
    const AlarmLimits& Limits() const { return content.limits; }
    void ShowAll(); // "Celý záznam"
    void SetView(const PlotView& view);
    const PlotView& View() const { return view; }
    void SetMarker(int index, std::optional<std::int64_t> timeMs);
    const std::array<std::optional<std::int64_t>, 2>& Markers() const { return content.markers; }
    const PlotContent& Content() const { return content; }
    // The time of the first instrument's sample nearest a time (the time itself without samples).
    std::int64_t NearestSample(std::int64_t timeMs) const;

    // Paints the present picture at the given size (a saved picture, the report).
    void PaintTo(QPainter& painter, QRect area);

signals:
    void cursorMoved(const QString& readout);
    void markersChanged();
    void viewChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    PlotLayout CurrentLayout() const;
    std::int64_t TimeAt(int x) const;
    double ValueAt(int y) const;
    QString Readout(QPoint at) const;

    std::vector<ViewSeries> series;
    PlotContent content;
    PlotView view;
    PlotPainter painter;
    QPoint pressAt, lastAt;
    Qt::MouseButton pressed = Qt::NoButton;
    bool dragged = false;
};
