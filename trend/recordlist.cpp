/*
 * Stores the lines in one growing text and cuts a line out of it only when the view or a caller
 * asks for it. The list forwards additions and clearing to its model, whose begin and end calls
 * keep the view in step.
 */
#include "recordlist.h"

#include <QFocusEvent>

int RecordLines::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : Count();
}

QVariant RecordLines::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= Count())
        return {};
    return Line(index.row());
}

QString RecordLines::Line(int row) const
{
    if (row < 0 || row >= Count())
        return {};
    const qsizetype start = Start(row);
    // The 2 drops the CR LF. With lines "ab" and "c" the ends are 4 and 7, so row 1 starts at 4
    // and has length 7 - 4 - 2 = 1.
    return text.mid(start, lineEnds[static_cast<std::size_t>(row)] - start - 2);
}

void RecordLines::Add(const QString& line)
{
    const int row = Count();
    // Qt must be told of the new row before the count changes, so the text and table grow between
    // the begin and end calls.
    beginInsertRows(QModelIndex(), row, row);
    text.append(line);
    text.append(QLatin1String("\r\n"));
    lineEnds.push_back(text.size());
    endInsertRows();
}

void RecordLines::Clear()
{
    beginResetModel();
    text = QString();
    lineEnds = {};
    endResetModel();
}

RecordList::RecordList(QWidget* parent) : QListView(parent)
{
    // Every line is one text row: the view need not measure each of a week's lines.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setModel(&lines);
}

void RecordList::Clear()
{
    lines.Clear();
}

int RecordList::ItemIndex() const
{
    const QModelIndexList selected = selectionModel()->selectedRows();
    return selected.isEmpty() ? -1 : selected.constFirst().row();
}

void RecordList::SetItemIndex(int row)
{
    const QModelIndex index = lines.index(row, 0);
    if (!index.isValid()) {
        selectionModel()->clearSelection();
        return;
    }
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    scrollTo(index);
}

void RecordList::focusInEvent(QFocusEvent* event)
{
    QListView::focusInEvent(event);
    // Focus that returns when a popup menu closes is left out as well.
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason)
        emit entered();
}
