#pragma once

// The graph-range dialog: value range, grid step and time unit of the trend graph. It edits texts
// only; the main window takes them on "OK".

#include <QDialog>

#include "ui_grafrozsah.h"

class QLineEdit;

class Trozsah : public QDialog
{
    Q_OBJECT
public:
    explicit Trozsah(QWidget* parent = nullptr);

    Ui::Trozsah ui;

    int TimeUnit() const; // the chosen item of radio_cas: 0 minutes, 1 hours
    void SetTimeUnit(int unit);

    void FormActivate();
    bool ed_maxExit(QLineEdit* field); // false when the text was refused
    void tl_okClick();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Refuse(const QString& text, QLineEdit* field);

    // The mouse press that left a refused field is not delivered to the button it was on: the
    // message came between, and the button would stay pressed without its release.
    bool pressTaken = false;
};

extern Trozsah* rozsah;
