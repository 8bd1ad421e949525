#pragma once

// An image control that owns its bitmap and draws on it like a canvas: the pen (colour, width),
// the current position and the font size stay as set between calls.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QWidget>
#include <vector>

#include "columnrun.h"

class GraphImage : public QWidget
{
    Q_OBJECT
public:
    explicit GraphImage(QWidget* parent = nullptr);

    const QImage& Bitmap() const { return bitmap; }
    void SetBitmapSize(int width, int height); // a new bitmap, white

    QColor PenColor() const { return penColor; }
    void SetPenColor(const QColor& color) { penColor = color; }
    int PenWidth() const { return penWidth; }
    void SetPenWidth(int width) { penWidth = width; }
    void SetFontSize(int points) { fontPoints = points; }
    QPoint PenPos() const { return penPos; }

    void FillRect(const QRect& rect); // with the white brush
    // The runs in the colour, each pixel painted once; straight into the bitmap when the colour is
    // opaque, with the painter otherwise. Runs that follow a kept background put back unchanged
    // replace the runs drawn over it before: only the pixels in which the two differ are written,
    // and only the columns in which they differ are repainted.
    void FillRuns(const std::vector<ColumnRun>& runs, const QColor& color);
    void MoveTo(QPoint to) { penPos = to; }
    void LineTo(QPoint to);
    void Polyline(const std::vector<QPoint>& points);  // with the pen; ends at the last point
    void TextOut(QPoint topLeft, const QString& text); // black on an opaque white background

    // What is drawn while a Background lives is the picture's background (the white ground, the
    // grid and its labels), the same sample after sample. It is recorded, and when it is exactly
    // what the previous background drew, on a bitmap of the same size in the same font, that
    // background's pixels are copied instead of drawn again: only under the trace drawn since,
    // when nothing else was, and of that only what the next trace does not cover again.
    class Background
    {
    public:
        explicit Background(GraphImage& image) : image(image) { image.BeginBackground(); }
        ~Background() { image.EndBackground(); }
        Background(const Background&) = delete;
        Background& operator=(const Background&) = delete;

    private:
        GraphImage& image;
    };

    // Keeps one painter open over many calls; the control repaints what changed when the outermost
    // batch ends.
    class Batch
    {
    public:
        explicit Batch(GraphImage& image) : image(image) { image.BeginPaint(); }
        ~Batch() { image.EndPaint(); }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        GraphImage& image;
    };

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // One drawing call of a background.
    struct Step {
        enum Kind { Fill, Line, Text } kind = Fill;
        QRect rect;
        QPoint from, to;
        QColor color;
        int width = 0;
        int fontPoints = 0;
        QString text;
        bool operator==(const Step&) const = default;
    };

    void BeginPaint();
    void EndPaint();
    void BeginBackground();
    void EndBackground();
    void DrawRecorded();
    void RestoreUnderRuns();
    void SettleKeptRuns();
    void ReplaceRuns(std::vector<ColumnRun>& runs, QRgb value);
    void ChangedAll() { changedAll = true; }
    void Changed(int x, int top, int bottom);
    void UpdateChanged();
    void UsePen(const QColor& color, int width);
    void PaintFill(const QRect& rect);
    void PaintLine(QPoint from, QPoint to, const QColor& color, int width);
    void PaintText(QPoint topLeft, const QString& text, int points);

    QImage bitmap;
    QPainter painter;
    int batchDepth = 0;
    QColor penColor = Qt::black;
    int penWidth = 1;
    int fontPoints = 8;
    bool appliedPenValid = false; // the painter's pen is penColor and penWidth as recorded here
    QColor appliedPenColor;
    int appliedPenWidth = 0;
    QFont labelFont;
    int labelFontPoints = -1;
    int labelAscent = 0;
    QPoint penPos;
    bool recording = false;
    std::vector<Step> steps;           // of the background being drawn
    std::vector<Step> backgroundSteps; // of the background kept below
    QImage background;                 // null when none is kept
    QFont backgroundFont;
    // What was drawn over the background since it was put down: the trace's runs, or anything
    // else (then the whole background is put down again).
    std::vector<ColumnRun> runsOverBackground;
    bool otherOverBackground = true;
    // The background was put back everywhere but under runsOverBackground, in the colour
    // runsColor: the next runs are written as a change from those.
    bool keptRuns = false;
    QRgb runsColor = 0;
    std::vector<ColumnRun> newRuns; // reused by every FillRuns
    // What the batch changed on the bitmap, to be repainted: all of it, or spans of columns.
    bool changedAll = true;
    std::vector<ColumnRun> changedColumns;
};
