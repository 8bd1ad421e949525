#pragma once

// The record viewer: opens the CSV export, a text record file or instruments of the logger's
// database, and shows them over real time with zoom, pan, markers, alarm bands and relay lanes.
// From it come a selection as CSV, the picture as PNG or PDF, and the measurement report.
// What it needs of the main window comes through ViewerContext, so that it stands below it.

#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <functional>
#include <optional>

#include "paramfile.h"
#include "recordplot.h"
#include "recordreaders.h"

class SettingsStore;

struct ViewerContext {
    SettingsStore* store = nullptr; // remembers the technician and the last folder; may be none
    // Reads the connected instrument's type, version and tables on the line; the answer gets them,
    // none when it does not answer, and the bus address they were read at.
    using InstrumentAnswer =
        std::function<void(const std::optional<ParamFile::Contents>& contents, const QString& address)>;
    std::function<void(InstrumentAnswer answer)> readInstrument;
    ParamFile::Naming naming;
};

class TProhlizec : public QMainWindow
{
    Q_OBJECT
public:
    explicit TProhlizec(ViewerContext context, QWidget* parent = nullptr);

    RecordPlot* plot = nullptr;
    QLabel* lb_kurzor = nullptr;
    QLabel* lb_znacky = nullptr;
    QListWidget* lst_vypadky = nullptr;

    // Opens the file; false when it was not read (the message shown, or the reading stopped).
    bool OpenFile(const QString& fileName);
    void SetSeries(std::vector<ViewSeries> series, const QString& source);

    // ---- event handlers ----
    void mn_otevritClick();
    void mn_celyClick();
    void mn_vyberCsvClick();
    void mn_obrazekClick();
    void mn_protokolClick();
    void mn_mezePristrojClick();
    void mn_mezeSouborClick();
    void mn_mezeZadatClick();

    // The part between the markers (the whole record without both) as the export writes it.
    QByteArray SelectionCsv() const;

private:
    // Reads on a thread of its own while a progress bar with "Přerušit" keeps the window alive.
    std::optional<ViewSeries> ReadWithProgress(const std::function<ViewSeries(const ReadProgress&)>& read);
    void ShowMarkers();
    void ShowOutages();
    void Message(const QString& text);

    void TakeInstrument(const std::optional<ParamFile::Contents>& contents, const QString& address);

    ViewerContext context;
    QString source;
    std::optional<ParamFile::Contents> parameters;
    QString parametersAddress;       // the bus address the parameters were read at, if read
    QAction* mezePristroj = nullptr; // "Meze z přístroje": greyed out while the instrument is read
    QString limitsFrom;              // where the limits shown came from, for the report
};
