#pragma once

// Keeps chosen edges of child controls at their designed distance from the window's edges when the
// window is resized, as the forms were laid out.

#include <QRect>
#include <QSize>
#include <vector>

class QWidget;

enum Anchor { AnchorLeft = 1, AnchorTop = 2, AnchorRight = 4, AnchorBottom = 8 };

class Anchors
{
public:
    explicit Anchors(QSize designSize) : designSize(designSize) {}

    // Takes the control's current geometry as its design geometry.
    void Add(QWidget* control, int anchors);

    // The window size at which the controls stand where they were added.
    void SetDesignSize(QSize size) { designSize = size; }
    // Moves and sizes every control for the window size given.
    void Apply(QSize size) const;

private:
    struct Entry {
        QWidget* control;
        QRect design;
        int anchors;
    };
    QSize designSize;
    std::vector<Entry> entries;
};
