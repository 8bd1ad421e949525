#pragma once

// Collects the points of a trace and keeps, of each run of consecutive points in one pixel column,
// only the points that shape its pixels: the first two and the last two (where the line enters
// and leaves the column, and the caps at its ends), the lowest and the highest, and the first turn
// at each of these two with its neighbours. Within one column the line passes every row between
// its lowest and highest point anyway, so a one-pixel pen paints the same pixels for the short
// polyline as for the full one. In the hour unit about sixty values share a column.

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
        if (count == 0 || p.x() != kept[kFirst].point.x()) {
            Flush();
            kept.fill({p, 0});
            for (std::size_t k = kTopTurnBefore; k <= kBottomTurnAfter; ++k)
                kept[k].index = -1;
            count = 1;
            previous = {p, 0};
            beforeDistinct = {p, -1};
            return;
        }
        const Entry entry{p, count};
        if (count == 1)
            kept[kSecond] = entry;
        if (p.y() != previous.point.y()) {
            NoteTurn(entry);
            beforeDistinct = previous;
        }
        if (p.y() < kept[kTop].point.y())
            kept[kTop] = entry;
        if (p.y() > kept[kBottom].point.y())
            kept[kBottom] = entry;
        kept[kBeforeLast] = kept[kLast];
        kept[kLast] = entry;
        previous = entry;
        ++count;
    }

    // The same as Add for each of one column's values in turn, given the value to row mapping,
    // which is monotone: it falls by `scale` rows a unit of value. Most values stand more than a
    // row from the column's lowest and highest, and those are never mapped to a row.
    template <class ToRow> void AddColumn(int x, const std::vector<float>& values, ToRow toRow, double scale)
    {
        const int n = static_cast<int>(values.size());
        if (n == 0)
            return;
        float low = values[0], high = values[0];
        bool numbers = true;
        for (const float v : values) {
            numbers = numbers && v == v;
            low = std::min(low, v);
            high = std::max(high, v);
        }
        const auto at = [&](int i) { return QPoint(x, toRow(values[i])); };
        const int lowRow = toRow(low), highRow = toRow(high);
        // Rows truncate toward zero: only on rows 1 and below does a row's distance follow the
        // value's. Past the mapping's limits, a NaN or a scale that is no fall: value by value.
        constexpr int kFarRow = 1 << 19;
        if (!numbers || !(scale > 0) || !std::isfinite(scale) || highRow < 1 || lowRow > kFarRow) {
            for (int i = 0; i < n; ++i)
                Add(at(i));
            return;
        }
        constexpr double kMoreThanARow = 1.001;
        const auto onBottom = [&](int i) {
            const float v = values[i];
            return v == low ||
                   ((v - static_cast<double>(low)) * scale <= kMoreThanARow && toRow(v) == lowRow);
        };
        const auto onTop = [&](int i) {
            const float v = values[i];
            return v == high ||
                   ((static_cast<double>(high) - v) * scale <= kMoreThanARow && toRow(v) == highRow);
        };

        Flush();
        kept.fill({{x, 0}, -1});
        const auto entry = [&](int i) { return Entry{at(i), i}; };
        kept[kFirst] = entry(0);
        kept[kSecond] = entry(std::min(1, n - 1));
        kept[kBeforeLast] = entry(std::max(n - 2, 0));
        kept[kLast] = entry(n - 1);
        // The first value on each extreme row, and the first run on it inside the column: the line
        // turns back there, between the values on either side of the run.
        const auto keep = [&](const auto& onRow, std::size_t extreme, std::size_t turn) {
            int i = 0;
            while (!onRow(i))
                ++i;
            kept[extreme] = entry(i);
            while (i < n - 1) {
                if (!onRow(i)) {
                    ++i;
                    continue;
                }
                int last = i;
                while (last + 1 < n && onRow(last + 1))
                    ++last;
                if (i > 0 && last < n - 1) {
                    kept[turn - 1] = entry(i - 1);
                    kept[turn] = entry(last);
                    kept[turn + 1] = entry(last + 1);
                    return;
                }
                i = last + 1;
            }
        };
        keep(onBottom, kBottom, kBottomTurn);
        keep(onTop, kTop, kTopTurn);
        count = n;
        Flush();
    }

    void Finish() { Flush(); }

private:
    struct Entry {
        QPoint point;
        int index = -1;
    };
    enum : std::size_t {
        kFirst,
        kSecond,
        kTop,
        kBottom,
        kTopTurnBefore,
        kTopTurn,
        kTopTurnAfter,
        kBottomTurnBefore,
        kBottomTurn,
        kBottomTurnAfter,
        kBeforeLast,
        kLast,
        kKept
    };

    // The painter caps a line where it turns back, which paints the end row of a column's extreme
    // when the line reaches it going one way and leaves it going the other. Of each extreme the
    // first such turn is kept with the points on either side.
    void NoteTurn(const Entry& next)
    {
        const int row = previous.point.y();
        const bool fromAbove = beforeDistinct.index >= 0 && beforeDistinct.point.y() < row;
        const bool fromBelow = beforeDistinct.index >= 0 && beforeDistinct.point.y() > row;
        // The bottom row so far, reached from above and left upwards.
        if (fromAbove && next.point.y() < row && row >= kept[kBottom].point.y() &&
            (kept[kBottomTurn].index < 0 || row > kept[kBottomTurn].point.y())) {
            kept[kBottomTurnBefore] = beforeDistinct;
            kept[kBottomTurn] = previous;
            kept[kBottomTurnAfter] = next;
        }
        if (fromBelow && next.point.y() > row && row <= kept[kTop].point.y() &&
            (kept[kTopTurn].index < 0 || row < kept[kTopTurn].point.y())) {
            kept[kTopTurnBefore] = beforeDistinct;
            kept[kTopTurn] = previous;
            kept[kTopTurnAfter] = next;
        }
    }

    void Flush()
    {
        if (count == 0)
            return;
        std::array<Entry, kKept> order = kept;
        // A turn short of the column's extreme paints nothing of its own.
        for (const auto& [turn, extreme] : {std::pair{kTopTurn, kTop}, std::pair{kBottomTurn, kBottom}}) {
            if (order[turn].index >= 0 && order[turn].point.y() != order[extreme].point.y()) {
                for (std::size_t k = turn - 1; k <= turn + 1; ++k)
                    order[k].index = -1;
            }
        }
        std::sort(order.begin(), order.end(),
                  [](const Entry& a, const Entry& b) { return a.index < b.index; });
        int last = -1;
        for (const Entry& entry : order) {
            if (entry.index > last)
                Push(entry.point);
            last = std::max(last, entry.index);
        }
        count = 0;
    }

    // A point on the way between its two neighbours on one column adds no pixel: the line passes
    // it anyway. A repeated point stays: a first step of no length has no cap.
    void Push(QPoint p)
    {
        const std::size_t n = out.size();
        if (n >= 2 && out[n - 1].x() == p.x() && out[n - 2].x() == p.x()) {
            const int before = out[n - 2].y(), middle = out[n - 1].y();
            if ((before < middle && middle < p.y()) || (before > middle && middle > p.y())) {
                out[n - 1] = p;
                return;
            }
        }
        out.push_back(p);
    }

    std::vector<QPoint>& out;
    std::array<Entry, kKept> kept;
    Entry previous, beforeDistinct;
    int count = 0;
};
