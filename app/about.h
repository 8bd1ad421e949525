#pragma once

// The about box: product, maker, version and system requirements.

#include <QDialog>

#include "ui_about.h"

class TAboutBox : public QDialog
{
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);

    Ui::TAboutBox ui;
};

extern TAboutBox* AboutBox;
