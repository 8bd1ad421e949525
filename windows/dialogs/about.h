#pragma once

// The about box: product, maker, version and system requirements.

#include <QDialog>
#include <QPixmap>

#include "ui_about.h"

class TAboutBox : public QDialog
{
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);

    Ui::TAboutBox ui;

    void FormCreate();
};

extern TAboutBox* AboutBox;

// The program's picture, drawn at this size.
QPixmap ProgramPicture(const QSize& size);
