#pragma once

// The graph-range dialog: value range, grid step and time unit of the trend graph. It edits texts
// only; the main window takes them on "OK".

#include <QDialog>
#include <QString>
#include <functional>

#include "ui_grafrozsah.h"

class QLineEdit;

// The graph's settings as the main window shows them.
struct GraphRangeShown {
    QString top;      // the range's top, as its label shows it
    QString bottom;   // the range's bottom, as its label shows it
    int timeUnit = 0; // 0 minutes, 1 hours
    float gridStep = 10;
};

class Trozsah : public QDialog
{
    Q_OBJECT
public:
    explicit Trozsah(QWidget* parent = nullptr);

    Ui::Trozsah ui;
    // Where the dialog takes the settings it shows each time it comes up; the main window sets it.
    std::function<GraphRangeShown()> shownRange;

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
