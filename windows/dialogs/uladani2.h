#pragma once

// The recording-rate dialog: how often a value line goes into the record, and automatic saving.

#include <QDialog>
#include <cstdint>
#include <functional>

#include "settingsstore.h"
#include "ui_uladani2.h"

class Tukladani : public QDialog
{
    Q_OBJECT
public:
    // The settings store keeps the rate and its unit; it outlives the dialog.
    explicit Tukladani(SettingsStore& store, QWidget* parent = nullptr);

    SettingsStore& settingsStore;
    Ui::Tukladani ui;
    // The main window's record commands that automatic saving starts with, and whether the record
    // has a file of its own afterwards; the main window sets them.
    std::function<void()> clearRecord;  // "Nový"
    std::function<void()> saveRecordAs; // "Uložit jako..."
    std::function<bool()> recordHasFile;

    std::int32_t GetRate() const { return rate; }
    std::int32_t GetUnit() const { return unit; }

    void FormCreate();
    void RadioHodinyClick();
    void RadioMinutyClick();
    void RadioVterinyClick();
    void Button1Click();
    void SaveRate();
    void CheckZapisClick();

private:
    std::int32_t rate = 0; // units between two value lines
    std::int32_t unit = 0; // 0 seconds, 1 minutes, 2 hours
};

extern Tukladani* ukladani;
