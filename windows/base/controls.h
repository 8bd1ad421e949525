#pragma once

// Small helpers that give Qt widgets the properties the forms rely on: a number tag on any control
// and the background colour of a panel.

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QVariant>
#include <QWidget>

inline int Tag(const QObject* control)
{
    return control->property("Tag").toInt();
}
inline void SetTag(QObject* control, int tag)
{
    control->setProperty("Tag", tag);
}

inline QColor PanelColor(const QWidget* panel)
{
    return panel->palette().color(QPalette::Window);
}
inline void SetPanelColor(QWidget* panel, const QColor& color)
{
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, color);
    panel->setPalette(palette);
    panel->setAutoFillBackground(true);
}
