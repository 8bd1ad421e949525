#pragma once

// The sixteen-colour picker of the palette strip: one row of cells, one of them chosen.

#include <QColor>
#include <QWidget>
#include <array>

// The colour of each cell, by cell index.
inline const std::array<QColor, 16> ColourTable = {
    QColor(0, 0, 0),       QColor(128, 0, 0),   QColor(0, 128, 0),   QColor(128, 128, 0),
    QColor(0, 0, 128),     QColor(128, 0, 128), QColor(0, 128, 128), QColor(192, 192, 192),
    QColor(128, 128, 128), QColor(255, 0, 0),   QColor(0, 255, 0),   QColor(255, 255, 0),
    QColor(0, 0, 255),     QColor(255, 0, 255), QColor(0, 255, 255), QColor(255, 255, 255),
};

class ColorGrid : public QWidget
{
    Q_OBJECT
public:
    explicit ColorGrid(QWidget* parent = nullptr);

    int ForegroundIndex() const { return foregroundIndex; }
    void SetForegroundIndex(int index);
    QColor ForegroundColor() const { return ColourTable[foregroundIndex]; }

signals:
    void changed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QRect CellRect(int index) const;
    int foregroundIndex = 0;
};
