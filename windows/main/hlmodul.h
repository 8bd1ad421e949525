#pragma once

// The main window "Veltor 02": value and relay display, the once-a-second measurement cycle, demo
// mode, the menu that reaches every other window, and the trend graph (its operations live in
// trend/graph.cpp). It owns the settings store and the history.

#include <QColor>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QTime>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "anchors.h"
#include "columnrun.h"
#include "recordcsv.h"
#include "settingsstore.h"
#include "udaj.h"
#include "ui_hlmodul.h"

class QDialog;
class Tmonitor;
class TProhlizec;
class TKalibrace;

class Tveltor : public QMainWindow
{
    Q_OBJECT
public:
    explicit Tveltor(QWidget* parent = nullptr);
    ~Tveltor() override;

    Ui::Tveltor ui;
    QTimer Timer1; // the measurement cycle: 200 ms, does work once a second

    std::unique_ptr<SettingsStore> settingsStore;
    std::unique_ptr<Tudaj> history;

    // Trace pen; the palette strip sets both.
    QColor penColor = Qt::black;
    int penWidth = 1;

    float gridStep = 10; // distance of the horizontal grid lines, in measured units
    float demoValue = 0;
    std::uint16_t lastSecond = 0; // seconds field of the local time at the last tick that did work
    int autoDemoArmed = 0;        // while set, the first failed read switches demo mode on; the
                                  // instrument's first answer clears it, so an outage never does
    // An instrument that stops answering is asked every second three times, then every 10 s (longer
    // where a try holds the window longer than 1.5 s).
    int failedReads = 0; // reads in a row without an answer
    QTime lastTry;       // the clock at the last of them
    int retryAfter = 0;  // s from there to the next try, once three have failed
    // The cycle waits while a hold lives (a dialog or a command that uses the bus).
    std::shared_ptr<void> HoldCycle();
    // The cycle's jobs on the line (a tick's read, a link check) not yet answered.
    int LineJobs() const { return lineJobs; }

    // Scale of the graph, set by ComputeScale from the image size, the time unit and the range.
    float timeSpan = 0; // samples across the time axis
    float valueMin = 0;
    float valueMax = 0;
    float plotWidth = 0;
    float plotHeight = 0;
    float valueScale = 0; // pixels per measured unit, as a 32-bit float

    // ---- cycle and menu ----
    void FormCreate();
    void Timer1Timer();
    void mn_demoClick();
    void Spustitcasovac1Click();
    void Zastavitasova1Click();
    void ComLinkaClick();
    void CetnostZapisu1Click();
    void mn_parametryClick();
    void mn_ulozitParametryClick();
    void mn_nahratParametryClick();
    void mn_porovnatClick();
    void mn_kalibraceClick();
    void mn_prehledClick();
    void mn_grafClick();
    void mn_aboutClick();
    void mn_identClick();
    void mn_monitorClick();
    void mn_otevritZaznamClick();
    void mn_protokolClick();
    TProhlizec* OpenViewer();
    void Exit1Click();
    void FormClose();
    void SaveSettings();
    // The program is ended by a signal: settings and record are saved without asking, then it ends.
    void EndBySignal();
    // After a start: names the record kept at the last end by a signal, if there is one.
    void TellKeptRecord();

    // ---- record (trend/record.cpp) ----
    std::int32_t recordCounter = 0;   // samples since the last value line
    std::int32_t autosaveCounter = 0; // samples since the last automatic save, while it is on
    QString recordFileName;           // the last name confirmed in the save dialog
    bool confirmOverwrite = false;    // the save dialog asks before replacing a file
    void ListBox1Enter();
    void mn_novyClick();
    void UlozitClick();
    void UlozitJakoClick();
    void WriteRecord(const QString& fileName);

    // ---- the record as CSV (trend/record.cpp) ----
    RecordSamples recordSamples; // one for each value line of the record, in order
    QString csvFileName;         // the last name confirmed for an export
    void mn_csvClick();
    void AddRecordSample(const QTime& time);

    // The check against a reference while its window is open.
    QPointer<TKalibrace> kalibrace;

    // The communication monitor, made when it is first asked for.
    std::unique_ptr<Tmonitor> monitor;

    // ---- palette strip (trend/graphsettings.cpp) ----
    void barvyChange();
    void posuvChange();

    // ---- trend graph (trend/graph.cpp) ----
    void AddSample(float value);
    void pa_grafResize();
    void DrawGraph();
    void ComputeScale();
    void DrawAxes();
    int ValueToY(float v) const;
    int TimeToX(float t) const;
    float ClampToRange(float v) const;
    void DrawTrace(const Tudaj& trace, int limit);

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A tick's read as the line answers it; heldMs is how long the line took over it.
    struct Reading {
        bool answered = false;
        float value = 0;
        std::uint8_t status = 0;
        qint64 heldMs = 0;
    };
    void ShowReading(const Reading& reading, const QTime& time);
    void CheckLinkThen(std::function<void(bool answers)> answered);
    int lineJobs = 0;

    struct RangeLimits {
        float lo, hi;
        float Clamp(float v) const { return v < lo ? lo : (v > hi ? hi : v); }
    };
    RangeLimits ReadRangeLimits() const;
    bool ScaleUsable() const;
    int EndOfColumn(int x, int from, int count) const;
    void ShowPaused(QDialog* dialog, std::function<void(int result)> finished = {});
    int cycleHolds = 0;              // dialogs and commands that have the bus meanwhile
    bool cycleRanBeforeHold = false; // the cycle ran when the first of them came
    bool SaveSettingsShowingErrors();
    void SetIndicator(const QColor& color, const QString& caption);
    bool ReadDue(const QTime& time) const;
    void ShowValuesCurrent(bool current);
    void ConnectRecord();
    void SaveRecordAtClosing();
    void KeepRecordCopy();
    QString WriteRecordCopy();
    void SaveRecordAtSignal();
    void ConnectPalette();

    void TakeOuterSize();

    Anchors anchors;
    std::optional<QRect> pendingOuterBounds; // stored outer bounds, until the frame's size is known
    QElapsedTimer frameWait;                 // since the window was first shown
    bool settingsRefusedAtExit = false;
    bool endedBySignal = false;
    std::vector<QPoint> tracePoints;  // reused by every pass of DrawTrace
    std::vector<float> columnValues;  // one pixel column of the trace, reused likewise
    std::vector<ColumnRun> traceRuns; // the trace's pixels, a run of rows a column, reused likewise
};

// The one main window; every other window reaches the store and the graph range through it.
extern Tveltor* veltor;
