#pragma once

// Collects the points of a trace and keeps, of each run of consecutive points in one pixel column,
// only the first, the lowest, the highest and the last. A path that stays inside one column covers
// exactly the rows from its lowest to its highest point, so a one-pixel pen paints the same pixels
// for the short polyline as for the full one. In the hour unit about sixty values share a column.
// (Clamped values keep the trace between the top and bottom edges of the image; where a painter
// clips a path at those edges it may cap the pieces differently by a pixel.)

#include <QPoint>
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

class ColumnPolyline
{
public:
    explicit ColumnPolyline(std::vector<QPoint>& out) : out(out) { out.clear(); }

    void Add(QPoint p)
    {
        if (open && p.x() == first.x()) {
            if (p.y() < low) {
                low = p.y();
                lowIndex = count;
            }
            if (p.y() > high) {
                high = p.y();
                highIndex = count;
            }
            last = p;
            ++count;
            return;
        }
        Flush();
        open = true;
        first = last = p;
        low = high = p.y();
        lowIndex = highIndex = count = 0;
        ++count;
    }

    void Finish() { Flush(); }

private:
    void Emit(QPoint p)
    {
        if (out.empty() || out.back() != p)
            out.push_back(p);
    }

    void Flush()
    {
        if (!open)
            return;
        open = false;
        Emit(first);
        const QPoint lowPoint(first.x(), low), highPoint(first.x(), high);
        if (lowIndex < highIndex) {
            Emit(lowPoint);
            Emit(highPoint);
        } else {
            Emit(highPoint);
            Emit(lowPoint);
        }
        Emit(last);
    }

    std::vector<QPoint>& out;
    bool open = false;
    QPoint first, last;
    int low = 0, high = 0;
    int lowIndex = 0, highIndex = 0, count = 0;
};

// The values that fall into one pixel column of the trace, of which only the first, the last and
// the extremes can reach a row of the column's first, last, lowest or highest point: a row falls
// as the value rises (or rises, for an upside-down range) and never the other way. A value that is
// no number has a row of its own and is kept too.
class ColumnValues
{
public:
    void Add(float v)
    {
        if (count == 0)
            first = {v, 0};
        last = {v, count};
        if (std::isnan(v)) {
            if (nan.index < 0)
                nan = {v, count};
        } else {
            if (low.index < 0 || v < low.value)
                low = {v, count};
            if (high.index < 0 || v > high.value)
                high = {v, count};
        }
        ++count;
    }

    // Hands the kept values on in the order they came, each once.
    template <class Sink> void ForEachKept(Sink&& sink) const
    {
        std::array<Entry, 5> kept = {first, low, high, nan, last};
        std::sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
        int previous = -1;
        for (const Entry& entry : kept) {
            if (entry.index > previous) {
                sink(entry.value);
                previous = entry.index;
            }
        }
    }

private:
    struct Entry {
        float value = 0;
        int index = -1;
    };
    Entry first, last, low, high, nan;
    int count = 0;
};
