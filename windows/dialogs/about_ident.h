#pragma once

// The identification window: the connected instrument's type and software version.

#include <QDialog>
#include <QString>
#include <array>

#include "ui_about_ident.h"

class Tabout_ident : public QDialog
{
    Q_OBJECT
public:
    explicit Tabout_ident(QWidget* parent = nullptr);

    Ui::Tabout_ident ui;

    void FormShow();

protected:
    void showEvent(QShowEvent* event) override;
};

extern Tabout_ident* about_ident;

// A text as the instrument sent it (Windows-1250, ended by a zero byte or the buffer's end), as
// the window shows it: control characters as their visible symbols, so that nothing in it acts.
QString DeviceText(const std::array<char, 250>& received);
