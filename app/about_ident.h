#pragma once

// The identification window: the connected instrument's type and software version.

#include <QDialog>

#include "ui_about_ident.h"

class Tabout_ident : public QDialog
{
    Q_OBJECT
public:
    explicit Tabout_ident(QWidget* parent = nullptr);

    Ui::Tabout_ident ui;
};

extern Tabout_ident* about_ident;
