#pragma once

// The bus overview: probes the bus addresses one a tick, as the port dialog's scan does, and
// lists every instrument that answers with its type, software version, measured value and relay
// states. A double click on a row makes that instrument the one the program measures.

#include <QDialog>
#include <QTimer>

#include "ui_prehledsbernice.h"

class TPrehledSbernice : public QDialog
{
    Q_OBJECT
public:
    explicit TPrehledSbernice(QWidget* parent = nullptr);

    Ui::TPrehledSbernice ui;
    QTimer Timer1;                 // paces the scan, one address a tick
    int scanAddress = 0;           // the address probed next, 0..128
    bool instrumentChosen = false; // a double click has made an instrument the measured one

    // ---- event handlers ----
    void tl_najitClick(); // starts the scan over; also when the window is shown
    void Timer1Timer();
    void tl_prerusitClick();
    void str_pristrojeDblClick(int row);

    bool Scanning() const { return Timer1.isActive(); }

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void SetScanning(bool scanning);
    void AddInstrument(int address);
};
