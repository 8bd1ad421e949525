#pragma once

// The parameter dialog: reads the instrument's parameter tables into the controls of the page on
// show, and writes them back page by page. Reading and writing act on the page shown; one message
// at the end reports any exchange that failed.

#include <QDialog>
#include <QString>
#include <array>
#include <chrono>
#include <functional>
#include <vector>

#include "deviceprotocol.h"
#include "instrumenttext.h"
#include "lineexchange.h"
#include "paramfile.h"
#include "ui_parametryveltor02.h"

class TFormParametry : public QDialog
{
    Q_OBJECT
public:
    explicit TFormParametry(QWidget* parent = nullptr);

    Ui::TFormParametry ui;

    // The pages of TabNotebook.
    enum Page { AlarmPage = 0, SensorPage = 1, AddressPage = 2 };

    // ---- event handlers ----
    void ButtonCteniClick(); // on show, on a page change and from "Čtení parametrů"
    void ButtonZapisClick(); // raises at the first field that does not convert
    void ButtonCancelClick();
    void box_hyst2Click();

    // The names of the parameters as the labels give them, and the entries of the lists and
    // radio buttons that show their values: parameter files show the parameters as this dialog does.
    ParamFile::Naming Naming() const;

    // The waits between the exchanges of a page (the instrument's own pace); the line's thread
    // sleeps unless a test puts its own function here, which runs on that thread.
    PauseHook pause;

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    using PageStep = bool (TFormParametry::*)();
    bool OnCurrentPage(PageStep alarm, PageStep sensor, PageStep address);
    bool ReadAlarmPage();
    bool ReadSensorPage();
    bool ReadAddressPage();
    bool WriteAlarmPage();
    bool WriteSensorPage();
    bool WriteAddressPage();
    Exchanged Exchange(std::chrono::milliseconds pauseBefore,
                       const std::function<bool(DeviceProtocol&)>& exchange);
    Exchanged WriteTable(std::chrono::milliseconds pauseBefore, const DeviceProtocol& cache, int table);
    DeviceProtocol Cache();

    bool busy = false;    // a page is being read or written: a second click waits for nothing
    bool stopped = false; // closed while a page was being read or written: no further exchange
};

extern TFormParametry* FormParametry;
