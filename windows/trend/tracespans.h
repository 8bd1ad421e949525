#pragma once

// The pixels of a wide trace, worked out without a painter: the round-ended stroke of the polyline
// through the points, sampled at the centre of each pixel as an aliased painter samples its fill,
// and kept as one run of rows per pixel column. Consecutive points stand in the same or in
// neighbouring columns, so the whole trace is a few thousand runs however many values it stands
// for, written far faster than a painter strokes a long polyline with round joins.

#include <QPoint>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "columnrun.h"

class TraceSpans
{
public:
    // The trace is kept for the columns 0 .. width - 1.
    explicit TraceSpans(int width) : width(std::max(width, 0)) {}

    void Add(QPoint p) { points.push_back(p); }

    // One run of rows a column, for a round pen this wide (a width below 1 counts as 1), clipped
    // to the columns of the image.
    void Runs(int penWidth, std::vector<ColumnRun>& runs) const
    {
        const double radius = std::max(penWidth, 1) / 2.0;
        std::vector<double> top(width, kNone), bottom(width, -kNone);
        const auto cover = [&](QPoint a, QPoint b) {
            const int from = std::max(0, static_cast<int>(std::floor(std::min(a.x(), b.x()) - radius - 0.5)));
            const int to = std::min(width - 1, static_cast<int>(std::ceil(std::max(a.x(), b.x()) + radius)));
            for (int i = from; i <= to; ++i) {
                double low = kNone, high = -kNone;
                // A centre on the stroke's left edge is outside, on its right edge inside.
                if (Section(a, b, i + 0.5 - 1e-6, radius, low, high)) {
                    top[i] = std::min(top[i], low);
                    bottom[i] = std::max(bottom[i], high);
                }
            }
        };
        if (points.size() == 1)
            cover(points[0], points[0]);
        for (std::size_t k = 1; k < points.size(); ++k)
            cover(points[k - 1], points[k]);

        // A pixel belongs to the stroke when its centre lies inside, or on its lower or right edge:
        // an odd pen puts its spare row and column below and right of the line, as the painter does.
        runs.clear();
        for (int i = 0; i < width; ++i) {
            if (top[i] > bottom[i])
                continue;
            const double first = std::floor(top[i] - 0.5) + 1, last = std::floor(bottom[i] - 0.5);
            if (first <= last)
                runs.push_back({i, Row(first), Row(last)});
        }
    }

private:
    static constexpr double kNone = std::numeric_limits<double>::infinity();

    static int Row(double row)
    {
        return static_cast<int>(std::clamp(row, -double(1 << 24), double(1 << 24)));
    }

    // The rows within radius of the segment a-b on the vertical line at x: one interval, as the
    // stroke of a segment is convex. It is the union of the sections of the two end discs and of
    // the band along the segment.
    static bool Section(QPoint a, QPoint b, double x, double radius, double& low, double& high)
    {
        bool any = false;
        const auto take = [&](double lo, double hi) {
            if (lo > hi)
                return;
            low = std::min(low, lo);
            high = std::max(high, hi);
            any = true;
        };
        for (const QPoint end : {a, b}) {
            const double dx = x - end.x(), rest = radius * radius - dx * dx;
            if (rest >= 0)
                take(end.y() - std::sqrt(rest), end.y() + std::sqrt(rest));
        }
        const double ax = a.x(), ay = a.y(), dx = b.x() - ax, dy = b.y() - ay;
        const double length2 = dx * dx + dy * dy;
        if (length2 == 0)
            return any;
        double lo = -kNone, hi = kNone;
        // Within radius of the line: |dx (y - ay) - dy (x - ax)| <= radius * length.
        if (dx != 0) {
            const double centre = ay + dy * (x - ax) / dx, half = radius * std::sqrt(length2) / std::abs(dx);
            lo = centre - half;
            hi = centre + half;
        } else if (std::abs(x - ax) > radius) {
            return any;
        }
        // Between the perpendiculars at the two ends: 0 <= dx (x - ax) + dy (y - ay) <= length².
        const double along = dx * (x - ax);
        if (dy != 0) {
            double y0 = ay - along / dy, y1 = ay + (length2 - along) / dy;
            if (y0 > y1)
                std::swap(y0, y1);
            lo = std::max(lo, y0);
            hi = std::min(hi, y1);
        } else if (along < 0 || along > length2) {
            return any;
        }
        take(lo, hi);
        return any;
    }

    int width;
    std::vector<QPoint> points;
};
