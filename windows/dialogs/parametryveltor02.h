#pragma once

// The parameter dialog: reads the instrument's parameter tables into the controls of the page on
// show, and writes them back page by page. Reading and writing act on the page shown; one message
// at the end reports any exchange that failed.

#include <QDialog>
#include <QString>
#include <array>
#include <chrono>
#include <exception>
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

    // A page is being read or written on the line.
    bool Busy() const { return busy; }

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // What a page's read brought, as plain values: each exchange's outcome in the page's order,
    // and the cache and texts as the job left them.
    struct PageRead {
        int page = -1;
        bool withHyst2 = false;
        std::array<bool, 3> ok{};
        TableCache cache;
        std::array<char, 250> typeText{};
        std::array<char, 250> versionText{};
    };
    struct PageWritten {
        bool ok = false;
        int newAddress = -1; // the address the instrument took, after a write of the address page
    };
    using PageWrite = std::function<PageWritten(JobSteps&)>;
    static PageRead ReadPage(JobSteps& steps, int page, bool withHyst2);
    void ShowPage(const PageRead& read);
    PageWrite AlarmPageWrite();
    PageWrite SensorPageWrite();
    PageWrite AddressPageWrite();
    void SetBusy(bool busy);
    void JobEnded();

    bool busy = false;        // a page is on the line: "Čtení" and "Zápis" are greyed out
    bool readPending = false; // a read asked for meanwhile (shown again, another page): runs next
    JobStop stop;             // stopped by closing: the job sends no further exchange
};

extern TFormParametry* FormParametry;
