#pragma once

// The pixels of the trend trace, worked out without a painter: a line one pixel wide through the
// points in their order, widened by the round tip of the pen, kept as one run of rows per pixel
// column. Consecutive points stand in the same or in neighbouring columns (a column holds a minute's
// or an hour's worth of samples), so the whole trace is a few thousand rectangles however many
// values it stands for, and a painter fills those far faster than it strokes a long polyline.

#include <QPoint>
#include <QRect>
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

class TraceSpans
{
public:
    // The trace is kept for the columns 0 .. width - 1 and a margin on both sides, from where a
    // wide pen still reaches into the image.
    explicit TraceSpans(int width)
        : width(std::max(width, 0)), top(this->width + 2 * kMargin, INT_MAX), bottom(this->width + 2 * kMargin, INT_MIN)
    {
    }

    void Add(QPoint p)
    {
        if (!started)
            Cover(p.x(), p.y(), p.y());
        else
            Join(last, p);
        started = true;
        last = p;
    }

    // One rectangle a column, for a round pen this wide (a width below 1 counts as 1), clipped to
    // the columns of the image.
    std::vector<QRect> Rects(int penWidth) const
    {
        const int w = std::clamp(penWidth, 1, 2 * kMargin);
        // The pen's tip: a disc of diameter w about the pixel's centre (odd widths) or about its
        // lower right corner (even widths), so that a pen w wide paints w pixels across.
        const double centre = w % 2 == 0 ? 0.5 : 0.0;
        const double radius2 = w * w / 4.0;
        struct Reach {
            int dx, up, down;
        };
        std::vector<Reach> tip;
        for (int dx = -w; dx <= w; ++dx) {
            const double rest = radius2 - (dx - centre) * (dx - centre);
            if (rest < 0)
                continue;
            const double s = std::sqrt(rest);
            const int up = static_cast<int>(std::ceil(centre - s - 1e-9));
            const int down = static_cast<int>(std::floor(centre + s + 1e-9));
            if (up <= down)
                tip.push_back({dx, up, down});
        }

        std::vector<int> wideTop(top.size(), INT_MAX), wideBottom(top.size(), INT_MIN);
        for (int i = 0; i < static_cast<int>(top.size()); ++i) {
            if (top[i] > bottom[i])
                continue;
            for (const Reach& r : tip) {
                const int j = i + r.dx;
                if (j < 0 || j >= static_cast<int>(top.size()))
                    continue;
                wideTop[j] = std::min(wideTop[j], Saturate(static_cast<long long>(top[i]) + r.up));
                wideBottom[j] = std::max(wideBottom[j], Saturate(static_cast<long long>(bottom[i]) + r.down));
            }
        }
        std::vector<QRect> rects;
        for (int x = 0; x < width; ++x) {
            const int i = x + kMargin;
            if (wideTop[i] <= wideBottom[i])
                rects.emplace_back(QPoint(x, wideTop[i]), QPoint(x, wideBottom[i]));
        }
        return rects;
    }

private:
    static constexpr int kMargin = 8; // columns beyond each side; pens up to 16 pixels are exact
    static constexpr int kRowLimit = 1 << 24;

    static int Saturate(long long row) { return static_cast<int>(std::clamp<long long>(row, -kRowLimit, kRowLimit)); }

    void Cover(int x, int y0, int y1)
    {
        const long long i = static_cast<long long>(x) + kMargin;
        if (i < 0 || i >= static_cast<long long>(top.size()))
            return;
        top[i] = std::min(top[i], std::min(y0, y1));
        bottom[i] = std::max(bottom[i], std::max(y0, y1));
    }

    // The rows of the line from a to b that fall into each column it crosses: within one column the
    // run between the two rows; across columns, each column takes the part of the line within half a
    // pixel of its centre, so that neighbouring columns meet.
    void Join(QPoint a, QPoint b)
    {
        if (a.x() == b.x()) {
            Cover(a.x(), a.y(), b.y());
            return;
        }
        if (a.x() > b.x())
            std::swap(a, b);
        const double x0 = a.x(), x1 = b.x(), y0 = a.y(), y1 = b.y();
        const auto rowAt = [&](double x) { return y0 + (y1 - y0) * (x - x0) / (x1 - x0); };
        const int first = std::max(a.x(), -kMargin);
        const int last = std::min(b.x(), width + kMargin - 1);
        for (int c = first; c <= last; ++c) {
            const double ya = rowAt(std::max(c - 0.5, x0));
            const double yb = rowAt(std::min(c + 0.5, x1));
            Cover(c, static_cast<int>(std::floor(std::min(ya, yb) + 0.5)), static_cast<int>(std::floor(std::max(ya, yb) + 0.5)));
        }
    }

    int width;
    std::vector<int> top, bottom; // per column, with the margin; top > bottom: nothing there
    bool started = false;
    QPoint last;
};
