#pragma once

// The graph-range dialog: value range, grid step and time unit of the trend graph.

#include <QDialog>

#include "ui_grafrozsah.h"

class Trozsah : public QDialog
{
    Q_OBJECT
public:
    explicit Trozsah(QWidget* parent = nullptr);

    Ui::Trozsah ui;
};

extern Trozsah* rozsah;
