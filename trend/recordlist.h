#pragma once

// The record list of the main window: the record's lines, shown in a list box. A week of values
// is some 120 000 lines, so the lines are kept as one text with a table of where each ends
// instead of one object a line; the text is the file's text too (every line followed by CR LF),
// so that a save needs no pass over the lines.

#include <QAbstractListModel>
#include <QListView>
#include <QString>
#include <cstdint>
#include <deque>

class RecordLines : public QAbstractListModel
{
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    int Count() const { return static_cast<int>(lineEnds.size()); }
    QString Line(int row) const;
    void Add(const QString& line);
    void Clear();
    // Every line followed by CR LF; empty for an empty list.
    const QString& Text() const { return text; }

private:
    qsizetype Start(int row) const { return row == 0 ? 0 : lineEnds[static_cast<std::size_t>(row) - 1]; }

    QString text;
    std::deque<qsizetype> lineEnds; // the index in text just past each line's CR LF
};

class RecordList : public QListView
{
    Q_OBJECT
public:
    explicit RecordList(QWidget* parent = nullptr);

    int Count() const { return lines.Count(); }
    QString Item(int row) const { return lines.Line(row); }
    void Add(const QString& line) { lines.Add(line); }
    void Clear();
    const QString& Text() const { return lines.Text(); }

    // The selected line, -1 for none. Setting it selects the line and scrolls it into view; an
    // index outside the list selects nothing.
    int ItemIndex() const;
    void SetItemIndex(int row);

signals:
    // The list got the input focus from the user (a click, the Tab key): not when its window
    // merely becomes active again.
    void entered();

protected:
    void focusInEvent(QFocusEvent* event) override;

private:
    RecordLines lines;
};
