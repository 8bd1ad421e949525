/*
 * Shows the record's lines as rows of equal height in a scroll area. The lines sit in one text
 * with a table of end positions, and the scroll bar's value is the number of the top row;
 * painting, clicks and visibility are worked out from that value and the row height. After a
 * change in the number of lines or in the viewport's height the scroll range has to be renewed
 * first, since the bar clamps a value outside its range.
 */
#include "recordlist.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

namespace
{
constexpr int kItemHeight = 13; // pixels, at least
constexpr int kTextIndent = 2;

// Focus that the user moves here from another control. Focus given back as a menu, a popup, a
// dialog or another window closes, or as this window comes to the front, is no entry.
bool FromAnotherControl(Qt::FocusReason reason)
{
    switch (reason) {
    case Qt::MouseFocusReason:
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
        return true;
    default:
        return false;
    }
}
} // namespace

QString RecordLines::Line(int row) const
{
    if (row < 0 || row >= Count())
        return {};
    const qsizetype start = Start(row);
    // The 2 taken off is the line's CR LF. After adding "ab" and "c" the text is "ab\r\nc\r\n" and
    // the ends are 4 and 7, so row 1 starts at 4 and has 7 - 4 - 2 = 1 character.
    return text.mid(start, lineEnds[static_cast<std::size_t>(row)] - start - 2);
}

void RecordLines::Add(const QString& line)
{
    text.append(line);
    text.append(QLatin1String("\r\n"));
    lineEnds.push_back(text.size());
}

void RecordLines::Clear()
{
    text = QString();
    lineEnds = {};
}

RecordList::RecordList(QWidget* parent) : QAbstractScrollArea(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setBackgroundRole(QPalette::Base);
    verticalScrollBar()->setSingleStep(1);
    UpdateScrollRange();
}

int RecordList::RowHeight() const
{
    return std::max(kItemHeight, fontMetrics().height());
}

int RecordList::RowsInSight() const
{
    return std::max(1, viewport()->height() / RowHeight());
}

int RecordList::TopRow() const
{
    return verticalScrollBar()->value();
}

void RecordList::UpdateScrollRange()
{
    verticalScrollBar()->setPageStep(RowsInSight());
    // The last value still fills the box: 50 lines with 20 in sight give 0 to 30, and at 30 the
    // rows 30 to 49 show. A list that fits gets the range 0 to 0.
    verticalScrollBar()->setRange(0, std::max(0, Count() - RowsInSight()));
}

void RecordList::Add(const QString& line)
{
    lines.Add(line);
    UpdateScrollRange();
    // The extra 1 stands for the row cut off at the lower edge, which paintEvent draws too. A line
    // added further down changes nothing in sight, so it costs no repaint.
    if (Count() - 1 < TopRow() + RowsInSight() + 1)
        viewport()->update();
}

void RecordList::Clear()
{
    lines.Clear();
    itemIndex = -1;
    UpdateScrollRange();
    viewport()->update();
}

void RecordList::SetItemIndex(int row)
{
    itemIndex = row >= 0 && row < Count() ? row : -1;
    // Scrolls no further than needed: a row above the top becomes the top row, a row below the
    // last whole one becomes the last. With 20 rows in sight and the top at 0, row 25 sets the bar
    // to 6.
    if (itemIndex >= 0) {
        if (itemIndex < TopRow())
            verticalScrollBar()->setValue(itemIndex);
        else if (itemIndex >= TopRow() + RowsInSight())
            verticalScrollBar()->setValue(itemIndex - RowsInSight() + 1);
    }
    viewport()->update();
}

bool RecordList::LineVisible(int row) const
{
    return row >= TopRow() && row < TopRow() + RowsInSight() && row < Count();
}

void RecordList::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
    // Tveltor::ListBox1Enter raises its counters at each signal, so focus that merely comes back
    // must not send one.
    if (FromAnotherControl(event->reason()))
        emit entered();
}

void RecordList::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    const int height = RowHeight();
    const int width = viewport()->width();
    const int last = std::min(Count(), TopRow() + RowsInSight() + 1);
    for (int row = TopRow(); row < last; ++row) {
        const QRect line(0, (row - TopRow()) * height, width, height);
        const bool selected = row == itemIndex;
        if (selected)
            painter.fillRect(line, palette().brush(QPalette::Highlight));
        painter.setPen(palette().color(selected ? QPalette::HighlightedText : QPalette::Text));
        painter.drawText(line.adjusted(kTextIndent, 0, 0, 0),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, Item(row));
    }
}

void RecordList::mousePressEvent(QMouseEvent* event)
{
    const int row = TopRow() + event->position().toPoint().y() / RowHeight();
    if (event->button() == Qt::LeftButton && row < Count())
        SetItemIndex(row);
    QAbstractScrollArea::mousePressEvent(event);
}

void RecordList::keyPressEvent(QKeyEvent* event)
{
    const int last = Count() - 1;
    // With nothing selected itemIndex is -1, and the limits below turn Up and Down into row 0. In
    // an empty list last is -1, and SetItemIndex turns whatever row comes out into no selection.
    int row = itemIndex;
    switch (event->key()) {
    case Qt::Key_Up:
        row = std::max(0, itemIndex - 1);
        break;
    case Qt::Key_Down:
        row = std::min(last, itemIndex + 1);
        break;
    case Qt::Key_PageUp:
        row = std::max(0, itemIndex - RowsInSight());
        break;
    case Qt::Key_PageDown:
        row = std::min(last, std::max(0, itemIndex) + RowsInSight());
        break;
    case Qt::Key_Home:
        row = 0;
        break;
    case Qt::Key_End:
        row = last;
        break;
    default:
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    SetItemIndex(row);
}

void RecordList::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    UpdateScrollRange();
}

void RecordList::scrollContentsBy(int, int)
{
    // No pixels need moving, because paintEvent works out the rows afresh from the bar's new
    // value.
    viewport()->update();
}
