/*
 * Paints one row of colour cells and turns a left click into a new index through
 * SetForegroundIndex, which repaints and emits changed only for an index that is in range and new.
 */
#include "colorgrid.h"

#include <QMouseEvent>
#include <QPainter>

ColorGrid::ColorGrid(QWidget* parent) : QWidget(parent) {}

QRect ColorGrid::CellRect(int index) const
{
    const int cells = static_cast<int>(ColourTable.size());
    // Both edges come from the same integer division, so neighbours meet without a gap: at width
    // 100 cell 0 is 6 pixels wide and cell 15, from 93 to 100, is 7.
    const int left = width() * index / cells;
    const int right = width() * (index + 1) / cells;
    return QRect(left, 0, right - left, height());
}

void ColorGrid::SetForegroundIndex(int index)
{
    if (index < 0 || index >= static_cast<int>(ColourTable.size()) || index == foregroundIndex)
        return;
    foregroundIndex = index;
    update();
    emit changed();
}

void ColorGrid::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    for (int i = 0; i < static_cast<int>(ColourTable.size()); ++i) {
        const QRect cell = CellRect(i);
        painter.fillRect(cell, ColourTable[i]);
        painter.setPen(Qt::gray);
        // drawRect paints one pixel beyond the rectangle's width and height, hence the -1.
        painter.drawRect(cell.adjusted(0, 0, -1, -1));
    }
    // The chosen cell carries a frame in a colour that stands out on it.
    const QColor chosen = ColourTable[foregroundIndex];
    painter.setPen(QPen(chosen.lightness() > 128 ? Qt::black : Qt::white, 2));
    painter.drawRect(CellRect(foregroundIndex).adjusted(2, 2, -2, -2));
}

void ColorGrid::mousePressEvent(QMouseEvent* event)
{
    const int cells = static_cast<int>(ColourTable.size());
    if (width() > 0 && event->button() == Qt::LeftButton)
        SetForegroundIndex(std::clamp(event->position().toPoint().x() * cells / width(), 0, cells - 1));
}
