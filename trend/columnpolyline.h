#pragma once

// Collects the points of a trace and keeps, of each run of consecutive points in one pixel column,
// only the first, the lowest, the highest and the last. A path that stays inside one column covers
// exactly the rows from its lowest to its highest point, so a one-pixel pen paints the same pixels
// for the short polyline as for the full one. In the hour unit about sixty values share a column.
// (Clamped values keep the trace between the top and bottom edges of the image; where a painter
// clips a path at those edges it may cap the pieces differently by a pixel.)

#include <QPoint>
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
