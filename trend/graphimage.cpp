/*
 * Draws into an off-screen image and copies it to the widget when Qt asks for a repaint. One
 * painter serves nested batches, and while the image is null the drawing methods paint nothing.
 * The pen position carries over from one line or polyline to the next LineTo.
 */
#include "graphimage.h"

#include <QFont>
#include <QFontMetrics>
#include <QPaintEvent>
#include <cmath>

GraphImage::GraphImage(QWidget* parent) : QWidget(parent) {}

void GraphImage::SetBitmapSize(int width, int height)
{
    // The painter must let go of the image before it is replaced.
    if (painter.isActive())
        painter.end();
    bitmap = QImage(std::max(width, 0), std::max(height, 0), QImage::Format_RGB32);
    bitmap.fill(Qt::white);
    // A batch already open goes on drawing, now on the new image.
    if (batchDepth > 0 && !bitmap.isNull())
        painter.begin(&bitmap);
}

void GraphImage::BeginPaint()
{
    if (batchDepth++ == 0 && !bitmap.isNull())
        painter.begin(&bitmap);
}

void GraphImage::EndPaint()
{
    // Only the outermost end closes the painter and asks for a repaint; going from depth 2 to 1
    // does neither.
    if (--batchDepth == 0) {
        if (painter.isActive())
            painter.end();
        update();
    }
}

void GraphImage::UsePen()
{
    // A one-pixel pen paints both ends of a line; wider pens are round at ends and joints.
    QPen pen(penColor, std::max(penWidth, 1));
    if (penWidth > 1) {
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
    } else {
        pen.setCapStyle(Qt::SquareCap);
    }
    painter.setPen(pen);
}

void GraphImage::FillRect(const QRect& rect)
{
    Batch batch(*this);
    if (painter.isActive())
        painter.fillRect(rect, Qt::white);
}

void GraphImage::LineTo(QPoint to)
{
    Batch batch(*this);
    if (painter.isActive()) {
        UsePen();
        painter.drawLine(penPos, to);
    }
    // The position moves even when nothing could be drawn.
    penPos = to;
}

void GraphImage::Polyline(const std::vector<QPoint>& points)
{
    if (points.empty())
        return;
    Batch batch(*this);
    // A single point draws nothing but still sets the pen position below.
    if (painter.isActive() && points.size() > 1) {
        UsePen();
        painter.drawPolyline(points.data(), static_cast<int>(points.size()));
    }
    penPos = points.back();
}

void GraphImage::TextOut(QPoint topLeft, const QString& text)
{
    Batch batch(*this);
    if (!painter.isActive())
        return;
    QFont font = this->font();
    // Point sizes count at 96 dots per inch, whatever the screen.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(fontPoints * 96.0 / 72.0))));
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.setBackgroundMode(Qt::OpaqueMode);
    painter.setBackground(Qt::white);
    // drawText places the baseline, so the ascent is added to make topLeft the top of the text.
    painter.drawText(topLeft + QPoint(0, QFontMetrics(font).ascent()), text);
}

void GraphImage::paintEvent(QPaintEvent* event)
{
    QPainter onScreen(this);
    // The window colour shows wherever the image does not cover the widget.
    onScreen.fillRect(event->rect(), palette().window());
    onScreen.drawImage(0, 0, bitmap);
}
