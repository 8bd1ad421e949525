#pragma once

// The pixels of an aliased one-pixel polyline through whole points, exactly as the raster painter
// strokes it with a one-pixel pen and square caps: the same 26.6 fixed-point steps, the same joints
// (a pixel the previous segment ended on is not drawn again, a pixel missing where the line turns
// is put in, a line that turns back is capped), the same clipping. The painter walks a segment
// pixel by pixel; here each stretch of a segment that stays in one pixel column is one run of rows,
// and consecutive runs in one column are merged. A trace of a few thousand segments, however tall,
// is then a few thousand runs, written straight into the image.

#include <QPoint>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "columnrun.h"

class HairlineStroke
{
public:
    // Pixels are kept inside width x height, as the painter's device clips them, and go to `runs`.
    HairlineStroke(int width, int height, std::vector<ColumnRun>& runs)
        : width(std::max(width, 0)), height(std::max(height, 0)), runs(runs)
    {
    }

    // The pixels of QPainter::drawPolyline through the points (fewer than two draw nothing).
    const std::vector<ColumnRun>& Polyline(const QPoint* points, int count)
    {
        runs.clear();
        pending = {};
        hasPending = false;
        lastDir = kNoDirection;
        lastAxisAligned = false;
        lastPixel = {INT_MIN, INT_MIN};
        if (count < 2)
            return runs;

        // A polyline that ends where it began is stroked as a closed contour: no caps, and the
        // joint at the start as the last segment leaves it.
        const bool closed = points[0] == points[count - 1];
        if (closed) {
            const QPoint before = count > 2 ? points[count - 2] : points[count - 1];
            LastPointOf(before.x(), before.y(), points[0].x(), points[0].y());
        }
        int caps = closed ? kNoCaps : kCapBegin;
        double px = points[0].x(), py = points[0].y();
        for (int i = 1; i < count; ++i) {
            if (!closed && i == count - 1)
                caps |= kCapEnd;
            const bool moveStart = Segment(px, py, points[i].x(), points[i].y(), caps);
            // A segment that drew nothing leaves the next one starting where it started.
            if (moveStart || i == 1 || i == count - 1) {
                px = points[i].x();
                py = points[i].y();
            }
            caps = kNoCaps;
        }
        Flush();
        return runs;
    }

private:
    enum : int { kNoCaps = 0, kCapBegin = 1, kCapEnd = 2 };
    enum : int {
        kNoDirection = 0,
        kTopToBottom = 1,
        kBottomToTop = 2,
        kLeftToRight = 4,
        kRightToLeft = 8,
        kVerticalMask = 3,
        kHorizontalMask = 12
    };
    struct Pixel {
        int x = 0;
        int y = 0;
    };

    static int ToFixed6(double v) { return static_cast<int>(v * 64.); }
    static std::int64_t Divide16(int a, int b) { return std::int64_t{a} * 65536 / b; }
    static int SwapCaps(int caps) { return ((caps & kCapBegin) << 1) | ((caps & kCapEnd) >> 1); }

    // Cuts the segment to a pixel beyond the device on every side; true when nothing is left.
    bool ClipLine(double& x1, double& y1, double& x2, double& y2)
    {
        if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2))
            return true;
        if (ClipAxis(x1, y1, x2, y2, -1, width + 1) || ClipAxis(y1, x1, y2, x2, -1, height + 1)) {
            lastPixel.x = INT_MIN;
            return true;
        }
        return false;
    }

    // Cuts the segment to lo..hi in one coordinate (a), moving the other (b) along the line. An end
    // cut off leaves the next segment no pixel to join.
    bool ClipAxis(double& a1, double& b1, double& a2, double& b2, double lo, double hi)
    {
        if (a1 < lo) {
            if (a2 <= lo)
                return true;
            b1 += (b2 - b1) / (a2 - a1) * (lo - a1);
            a1 = lo;
        } else if (a1 > hi) {
            if (a2 >= hi)
                return true;
            b1 += (b2 - b1) / (a2 - a1) * (hi - a1);
            a1 = hi;
        }
        if (a2 < lo || a2 > hi) {
            lastPixel.x = INT_MIN;
            const double edge = a2 < lo ? lo : hi;
            b2 += (b2 - b1) / (a2 - a1) * (edge - a2);
            a2 = edge;
        }
        return false;
    }

    // A segment in 26.6 fixed point, seen along its main axis (rows for a mostly vertical one, in
    // which the line moves by at most a pixel across a pixel along) and across it.
    struct Axes {
        bool vertical;
        int along1, along2, across1, across2;

        Axes(int x1, int y1, int x2, int y2)
            : vertical(std::abs(x2 - x1) < std::abs(y2 - y1)), along1(vertical ? y1 : x1),
              along2(vertical ? y2 : x2), across1(vertical ? x1 : y1), across2(vertical ? x2 : y2)
        {
        }
        Pixel At(int along, std::int64_t across) const
        {
            const int a = static_cast<int>(across >> 16);
            return vertical ? Pixel{a, along} : Pixel{along, a};
        }
        int& AcrossOf(Pixel& p) const { return vertical ? p.x : p.y; }
        int AlongOf(Pixel p) const { return vertical ? p.y : p.x; }
        int Forward() const { return vertical ? kTopToBottom : kLeftToRight; }
        int Backward() const { return vertical ? kBottomToTop : kRightToLeft; }
        int Mask() const { return vertical ? kVerticalMask : kHorizontalMask; }
    };

    // For a closed contour: the direction and last pixel of its last segment, as if drawn.
    void LastPointOf(double rx1, double ry1, double rx2, double ry2)
    {
        lastPixel = {INT_MIN, INT_MIN};
        if (ClipLine(rx1, ry1, rx2, ry2))
            return;
        Axes s(ToFixed6(rx1), ToFixed6(ry1), ToFixed6(rx2), ToFixed6(ry2));
        if (s.along1 == s.along2)
            return;
        const bool swapped = s.along1 > s.along2;
        if (swapped) {
            std::swap(s.along1, s.along2);
            std::swap(s.across1, s.across2);
        }
        const std::int64_t step = Divide16(s.across2 - s.across1, s.along2 - s.along1);
        std::int64_t across = std::int64_t{s.across1} * 1024;
        const int from = (s.along1 + 32) >> 6, to = (s.along2 + 32) >> 6;
        if (from == to)
            return;
        across += (from * 64 + (step > 0 ? 32 : 0) - s.along1) * step >> 6;
        lastPixel = swapped ? s.At(from, across) : s.At(to - 1, across + (to - from - 1) * step);
        lastDir = swapped ? s.Backward() : s.Forward();
        lastAxisAligned = std::abs(step) < (1 << 14);
    }

    // One segment; false when it drew nothing and was shorter than a pixel.
    bool Segment(double rx1, double ry1, double rx2, double ry2, int caps)
    {
        const bool longEnough = std::abs(rx2 - rx1) + std::abs(ry2 - ry1) >= 1.0;
        if (ClipLine(rx1, ry1, rx2, ry2))
            return true;
        Axes s(ToFixed6(rx1), ToFixed6(ry1), ToFixed6(rx2), ToFixed6(ry2));
        if (s.along1 == s.along2)
            return true; // a point: nothing
        int dir = s.Forward();
        const bool swapped = s.along1 > s.along2;
        if (swapped) {
            std::swap(s.along1, s.along2);
            std::swap(s.across1, s.across2);
            caps = SwapCaps(caps);
            dir = s.Backward();
        }
        const std::int64_t step = Divide16(s.across2 - s.across1, s.along2 - s.along1);
        std::int64_t across = std::int64_t{s.across1} * 1024;
        // A line that turns back on itself is capped where it turns.
        if ((lastDir ^ s.Mask()) == dir)
            caps |= swapped ? kCapEnd : kCapBegin;
        // Caps lengthen the line by half a pixel.
        if (caps & kCapBegin) {
            s.along1 -= 32;
            across -= step >> 1;
        }
        if (caps & kCapEnd)
            s.along2 += 32;
        int from = (s.along1 + 32) >> 6, to = (s.along2 + 32) >> 6;
        if ((caps & kCapBegin) && s.AlongOf(lastPixel) == from + 1)
            ++from;
        if (from == to)
            return longEnough;

        across += (from * 64 + (step > 0 ? 32 : 0) - s.along1) * step >> 6;
        Pixel first = s.At(from, across);
        Pixel last = s.At(to - 1, across + (to - from - 1) * step);
        if (swapped)
            std::swap(first, last);
        const bool axisAligned = std::abs(step) < (1 << 14);
        // The joint with the previous segment, in the device's x and y whichever the main axis.
        if (lastPixel.x != INT_MIN) {
            const int xGap = std::abs(lastPixel.x - first.x), yGap = std::abs(lastPixel.y - first.y);
            if (first.x == lastPixel.x && first.y == lastPixel.y) {
                // Drawn already: left out.
                if (swapped) {
                    --to;
                } else {
                    ++from;
                    across += step;
                }
            } else if (lastDir != dir && (((axisAligned && lastAxisAligned) && xGap != 0 && yGap != 0) ||
                                          xGap > 1 || yGap > 1)) {
                // A pixel missing at the turn: put in.
                if (swapped) {
                    ++to;
                } else {
                    --from;
                    across -= step;
                }
            } else if (lastDir == dir && xGap <= 1 && yGap > 1) {
                across += step >> 1;
                s.AcrossOf(last) =
                    static_cast<int>((swapped ? across : across + (to - from - 1) * step) >> 16);
            }
        }
        lastDir = dir;
        lastAxisAligned = axisAligned;
        lastPixel = last;
        // The painter draws at least the first pixel, whatever the joint took away.
        to = std::max(to, from + 1);
        if (s.vertical) {
            Vertical(across, step, from, to);
        } else {
            for (int x = from; x < to; ++x, across += step)
                Add(x, static_cast<int>(across >> 16), static_cast<int>(across >> 16));
        }
        return true;
    }

    // Rows from .. to - 1 of a mostly vertical segment, its column moving by `step` a row in
    // 16.16 fixed point: one run for each column it passes.
    void Vertical(std::int64_t x, std::int64_t step, int from, int to)
    {
        for (int row = from; row < to;) {
            const std::int64_t column = x >> 16;
            std::int64_t rows = to - row;
            if (step > 0)
                rows = std::min(rows, ((column + 1) * 65536 - 1 - x) / step + 1);
            else if (step < 0)
                rows = std::min(rows, (x - column * 65536) / -step + 1);
            Add(static_cast<int>(column), row, static_cast<int>(row + rows - 1));
            row += static_cast<int>(rows);
            x += rows * step;
        }
    }

    // Rows top..bottom of column x, clipped to the device, merged with the run before when they
    // touch it.
    void Add(int x, int top, int bottom)
    {
        if (x < 0 || x >= width)
            return;
        top = std::max(top, 0);
        bottom = std::min(bottom, height - 1);
        if (top > bottom)
            return;
        if (hasPending && pending.x == x && top <= pending.bottom + 1 && bottom >= pending.top - 1) {
            pending.top = std::min(pending.top, top);
            pending.bottom = std::max(pending.bottom, bottom);
            return;
        }
        Flush();
        pending = {x, top, bottom};
        hasPending = true;
    }

    void Flush()
    {
        if (hasPending)
            runs.push_back(pending);
        hasPending = false;
    }

    int width;
    int height;
    int lastDir = kNoDirection;
    bool lastAxisAligned = false;
    Pixel lastPixel{INT_MIN, INT_MIN};
    std::vector<ColumnRun>& runs;
    ColumnRun pending;
    bool hasPending = false;
};
