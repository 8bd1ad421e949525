#pragma once

// The recording-rate dialog: how often a value line goes into the record, and automatic saving.

#include <QDialog>

#include "ui_uladani2.h"

class Tukladani : public QDialog
{
    Q_OBJECT
public:
    explicit Tukladani(QWidget* parent = nullptr);

    Ui::Tukladani ui;
};

extern Tukladani* ukladani;
