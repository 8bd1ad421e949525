#pragma once

// The check of the instrument against a reference ("Parametry > Kalibrace..."): reads the instrument,
// takes the reference, the conditions and the test points, measures each point until the reading
// settles, proposes and writes the offset that centres the errors, measures again as left, and
// writes the certificate with its results file. Every exchange is a job on the program's line whose
// answer carries the work on; the window may be closed at any moment.

#include <QDialog>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "calibration.h"
#include "resultsfile.h"
#include "ui_kalibrace.h"

class SettingsStore;

class TKalibrace : public QDialog
{
    Q_OBJECT
public:
    explicit TKalibrace(SettingsStore& store, QWidget* parent = nullptr);

    Ui::TKalibrace ui;

    // What the window is doing, as its buttons show it.
    enum class Step {
        ReadingInstrument, // the instrument's data are on their way
        NoInstrument,      // the instrument did not answer: only "Načíst přístroj" goes on
        Ready,             // the data are in; the check can begin
        AwaitReference,    // the technician applies the reference value of the current point
        Measuring,         // readings come until they settle
        Proposed,          // as found is done; an offset may be written
        Writing,           // the new offset is on its way
        Done,              // as left is done (or none was needed): the certificate can be written
    };
    Step CurrentStep() const { return step; }
    int CurrentPoint() const { return current; }
    bool MeasuringAsLeft() const { return asLeft; }

    // The results as they stand (instrument, reference, conditions, the points measured).
    calibration::Results Results() const;

    // Between two readings of a point (a test may take a shorter pace).
    static constexpr int kReadPeriodMs = 500;
    int readPeriodMs = kReadPeriodMs;
    // A point whose readings do not settle within this many is given up.
    static constexpr int kReadingLimit = 60;
    // Readings in a row without an answer after which the instrument counts as silent.
    static constexpr int kSilentReads = 3;

    // ---- event handlers ----
    void tl_nacistClick();
    void tl_zacitClick();
    void tl_meritClick();
    void tl_opakovatClick();
    void tl_preskocitClick();
    void tl_zapsatClick();
    void tl_listClick();
    void tl_tiskClick();

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    struct Instrument {
        bool answered = false;
        QString type, version;
        int address = 0;
        float rangeStart = 0, rangeEnd = 0, offset = 0;
        std::uint8_t sensorType = 0, compensation = 0, decimalPoint = 0;
    };
    struct Reading {
        bool answered = false;
        float value = 0;
    };
    struct Written {
        bool read = false, written = false, readBack = false;
        float offset = 0; // as read back
    };

    void ShowInstrument(const Instrument& instrument);
    bool TakeSettings(); // the typed fields into the check's settings; says what is wrong
    void AskForPoint();
    void ReadNext();
    void TakeReading(const Reading& reading);
    void RecordPoint(const calibration::Readings& readings);
    void NextPoint();
    void RunEnded();
    void ShowRow(int row);
    void ShowPoints();
    void SetStep(Step next);
    void Say(const QString& text);
    void SaveTypedFields();
    QString Number(double value, int extraDecimals = 0) const;

    SettingsStore& store;
    Step step = Step::ReadingInstrument;
    std::optional<Instrument> instrument;
    std::uint64_t ticket = 0; // bumped by every action: the answers of an older one are dropped
    bool lineBusy = false;    // a job of this window is on the line

    calibration::Conditions conditions;
    calibration::StabilityRule stability;
    std::vector<double> points;
    bool asLeft = false; // the present run measures as left
    int current = 0;     // index of the present point
    std::vector<std::optional<calibration::Point>> found, left;
    std::optional<calibration::StabilityWatch> watch;
    int silentReads = 0;
    std::optional<calibration::Adjustment> adjustment;
    double offsetFound = 0; // as the check began
    std::optional<double> offsetAfter;
    QString number;      // the certificate's number, given at its first save
    QString checkedDate; // ISO date of the check
};
