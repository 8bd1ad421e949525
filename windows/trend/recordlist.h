#pragma once

// The record list of the main window: the record's lines in a list box. A week of values is some
// 120 000 lines, so the lines are kept as one text with a table of where each ends, and the box
// draws only the lines in sight: no object, size or position is kept per line. The text is the
// file's text too (every line followed by CR LF), so that a save needs no pass over the lines.

#include <QAbstractScrollArea>
#include <QString>
#include <deque>

class RecordLines
{
public:
    int Count() const { return static_cast<int>(lineEnds.size()); }
    QString Line(int row) const; // empty outside the list
    void Add(const QString& line);
    void Clear();
    // Every line followed by CR LF; empty for an empty list.
    const QString& Text() const { return text; }

private:
    qsizetype Start(int row) const { return row == 0 ? 0 : lineEnds[static_cast<std::size_t>(row) - 1]; }

    QString text;
    std::deque<qsizetype> lineEnds; // the index in text just past each line's CR LF
};

class RecordList : public QAbstractScrollArea
{
    Q_OBJECT
public:
    explicit RecordList(QWidget* parent = nullptr);

    int Count() const { return lines.Count(); }
    QString Item(int row) const { return lines.Line(row); }
    void Add(const QString& line);
    void Clear();
    const QString& Text() const { return lines.Text(); }

    // The selected line, -1 for none. Setting it selects the line and scrolls it into view; an
    // index outside the list selects nothing.
    int ItemIndex() const { return itemIndex; }
    void SetItemIndex(int row);
    // Whether the whole line is in sight.
    bool LineVisible(int row) const;

signals:
    // The list got the input focus from another control (a click, Tab, Backtab, a shortcut): not
    // when it comes back from the menu bar, a popup menu, a dialog or another window.
    void entered();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    int RowHeight() const;
    int RowsInSight() const;
    int TopRow() const;
    void UpdateScrollRange();

    RecordLines lines;
    int itemIndex = -1;
};
