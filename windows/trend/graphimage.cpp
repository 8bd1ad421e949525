#include "graphimage.h"

#include <QFont>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QRegion>
#include <cmath>

GraphImage::GraphImage(QWidget* parent) : QWidget(parent) {}

void GraphImage::SetBitmapSize(int width, int height)
{
    if (painter.isActive())
        painter.end();
    bitmap = QImage(std::max(width, 0), std::max(height, 0), QImage::Format_RGB32);
    bitmap.fill(Qt::white);
    otherOverBackground = true;
    if (batchDepth > 0 && !bitmap.isNull()) {
        painter.begin(&bitmap);
        appliedPenValid = false;
    }
}

void GraphImage::BeginPaint()
{
    if (batchDepth++ == 0 && !bitmap.isNull()) {
        painter.begin(&bitmap);
        appliedPenValid = false;
    }
}

void GraphImage::EndPaint()
{
    if (--batchDepth == 0) {
        if (painter.isActive())
            painter.end();
        update();
    }
}

void GraphImage::UsePen(const QColor& color, int width)
{
    // The grid draws some three hundred lines a sample with a handful of pens: a pen is set only
    // when it changes.
    if (appliedPenValid && appliedPenColor == color && appliedPenWidth == width)
        return;
    appliedPenValid = true;
    appliedPenColor = color;
    appliedPenWidth = width;
    // A one-pixel pen paints both ends of a line; wider pens are round at ends and joints.
    QPen pen(color, std::max(width, 1));
    if (width > 1) {
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
    } else {
        pen.setCapStyle(Qt::SquareCap);
    }
    painter.setPen(pen);
}

void GraphImage::BeginBackground()
{
    BeginPaint();
    recording = true;
    steps.clear();
}

void GraphImage::EndBackground()
{
    if (recording) {
        recording = false;
        if (painter.isActive() && !background.isNull() && steps == backgroundSteps &&
            background.size() == bitmap.size() && font() == backgroundFont) {
            // Runs are restored a pixel at a time down a column: past an eighth of the image, the
            // whole background copied row by row is quicker.
            qsizetype underRuns = 0;
            for (const ColumnRun& run : runsOverBackground)
                underRuns += run.bottom - run.top + 1;
            if (otherOverBackground || underRuns > qsizetype{bitmap.width()} * bitmap.height() / 8) {
                painter.setCompositionMode(QPainter::CompositionMode_Source);
                painter.drawImage(QPoint(0, 0), background);
                painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
            } else {
                RestoreUnderRuns();
            }
        } else {
            DrawRecorded();
            if (painter.isActive()) {
                background = bitmap.copy();
                backgroundSteps.swap(steps);
                backgroundFont = font();
            }
        }
        runsOverBackground.clear();
        otherOverBackground = false;
    }
    EndPaint();
}

// The background's pixels under the runs drawn over it: a small part of the image.
void GraphImage::RestoreUnderRuns()
{
    painter.end();
    const uchar* const from = background.constBits();
    uchar* const to = bitmap.bits();
    const qsizetype stride = bitmap.bytesPerLine();
    for (const ColumnRun& run : runsOverBackground) {
        const qsizetype column = run.x * qsizetype{sizeof(QRgb)};
        for (qsizetype offset = run.top * stride + column; offset <= run.bottom * stride + column;
             offset += stride)
            *reinterpret_cast<QRgb*>(to + offset) = *reinterpret_cast<const QRgb*>(from + offset);
    }
    painter.begin(&bitmap);
    appliedPenValid = false;
}

// Draws what the background recorded so far and keeps no background: used when drawing other
// than the background's own comes in between.
void GraphImage::DrawRecorded()
{
    recording = false;
    background = QImage();
    backgroundSteps.clear();
    for (const Step& step : steps) {
        switch (step.kind) {
        case Step::Fill:
            PaintFill(step.rect);
            break;
        case Step::Line:
            PaintLine(step.from, step.to, step.color, step.width);
            break;
        case Step::Text:
            PaintText(step.from, step.text, step.fontPoints);
            break;
        }
    }
}

void GraphImage::FillRect(const QRect& rect)
{
    if (recording) {
        Step& step = steps.emplace_back();
        step.rect = rect;
    } else {
        otherOverBackground = true;
        PaintFill(rect);
    }
}

void GraphImage::PaintFill(const QRect& rect)
{
    Batch batch(*this);
    if (painter.isActive())
        painter.fillRect(rect, Qt::white);
}

void GraphImage::FillRuns(const std::vector<ColumnRun>& runs, const QColor& color)
{
    Batch batch(*this);
    if (recording)
        DrawRecorded();
    if (!painter.isActive())
        return;
    // Only what lies on the bitmap, and that is also what the next background restores.
    const std::size_t first = runsOverBackground.size();
    for (ColumnRun run : runs) {
        run.top = std::max(run.top, 0);
        run.bottom = std::min(run.bottom, bitmap.height() - 1);
        if (run.x >= 0 && run.x < bitmap.width() && run.top <= run.bottom)
            runsOverBackground.push_back(run);
    }
    const auto drawn = runsOverBackground.begin() + static_cast<std::ptrdiff_t>(first);
    if (color.alpha() != 255 || bitmap.format() != QImage::Format_RGB32) {
        for (auto run = drawn; run != runsOverBackground.end(); ++run)
            painter.fillRect(QRect(QPoint(run->x, run->top), QPoint(run->x, run->bottom)), color);
        return;
    }
    // Thousands of runs, some of them hundreds of rows tall: a store a pixel. The painter lets go
    // of the bitmap meanwhile, so that the bitmap is written where the painter would write it.
    painter.end();
    const QRgb value = color.rgba();
    uchar* const bits = bitmap.bits();
    const qsizetype stride = bitmap.bytesPerLine();
    for (auto run = drawn; run != runsOverBackground.end(); ++run) {
        uchar* line = bits + run->top * stride;
        for (int y = run->top; y <= run->bottom; ++y, line += stride)
            reinterpret_cast<QRgb*>(line)[run->x] = value;
    }
    painter.begin(&bitmap);
    appliedPenValid = false;
}

void GraphImage::LineTo(QPoint to)
{
    if (recording) {
        Step& step = steps.emplace_back();
        step.kind = Step::Line;
        step.from = penPos;
        step.to = to;
        step.color = penColor;
        step.width = penWidth;
    } else {
        otherOverBackground = true;
        PaintLine(penPos, to, penColor, penWidth);
    }
    penPos = to;
}

void GraphImage::PaintLine(QPoint from, QPoint to, const QColor& color, int width)
{
    Batch batch(*this);
    if (painter.isActive()) {
        UsePen(color, width);
        painter.drawLine(from, to);
    }
}

void GraphImage::Polyline(const std::vector<QPoint>& points)
{
    Batch batch(*this);
    if (recording)
        DrawRecorded();
    if (points.empty())
        return;
    otherOverBackground = true;
    if (painter.isActive()) {
        UsePen(penColor, penWidth);
        painter.drawPolyline(points.data(), static_cast<int>(points.size()));
    }
    penPos = points.back();
}

void GraphImage::TextOut(QPoint topLeft, const QString& text)
{
    if (recording) {
        Step& step = steps.emplace_back();
        step.kind = Step::Text;
        step.from = topLeft;
        step.fontPoints = fontPoints;
        step.text = text;
    } else {
        otherOverBackground = true;
        PaintText(topLeft, text, fontPoints);
    }
}

void GraphImage::PaintText(QPoint topLeft, const QString& text, int points)
{
    Batch batch(*this);
    if (!painter.isActive())
        return;
    // The label font is worked out once for each size: a graph draws some fifty labels a second.
    if (labelFontPoints != points || labelFont.family() != font().family()) {
        labelFont = font();
        // Point sizes count at 96 dots per inch, whatever the screen.
        labelFont.setPixelSize(std::max(1, static_cast<int>(std::lround(points * 96.0 / 72.0))));
        labelAscent = QFontMetrics(labelFont).ascent();
        labelFontPoints = points;
    }
    painter.setFont(labelFont);
    painter.setPen(Qt::black);
    appliedPenValid = false;
    painter.setBackgroundMode(Qt::OpaqueMode);
    painter.setBackground(Qt::white);
    painter.drawText(topLeft + QPoint(0, labelAscent), text);
}

void GraphImage::paintEvent(QPaintEvent* event)
{
    // The bitmap covers what it can; only the rest is filled with the window's colour.
    QPainter onScreen(this);
    const QRegion uncovered = QRegion(event->rect()).subtracted(QRect(QPoint(0, 0), bitmap.size()));
    for (const QRect& rect : uncovered)
        onScreen.fillRect(rect, palette().window());
    onScreen.drawImage(event->rect().topLeft(), bitmap, event->rect());
}
