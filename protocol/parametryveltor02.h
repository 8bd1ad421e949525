#pragma once

// The parameter dialog: reads, edits and writes the instrument's parameter tables.

#include <QDialog>

#include "ui_parametryveltor02.h"

class TFormParametry : public QDialog
{
    Q_OBJECT
public:
    explicit TFormParametry(QWidget* parent = nullptr);

    Ui::TFormParametry ui;
};

extern TFormParametry* FormParametry;
