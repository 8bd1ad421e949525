#pragma once

// Parameter files, the three commands of the "Parametry" menu: the instrument's parameters saved
// to a file; a file compared with the instrument, parameter by parameter; and a file written back
// into the instrument after the same comparison and a confirmation, then read back and checked.

#include <QDialog>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "lineexchange.h"

#include "paramfile.h"
#include "ui_parametrysoubor.h"

// The comparison of a file with the instrument; in restore mode it also writes the file.
class TParametrySoubor : public QDialog
{
    Q_OBJECT
public:
    enum class Mode { Compare, Restore };
    TParametrySoubor(Mode mode, const QString& fileName, const ParamFile::Contents& file,
                     const ParamFile::Contents& instrument, QWidget* parent = nullptr);

    Ui::TParametrySoubor ui;

    // ---- event handlers ----
    void tl_zapsatClick(); // asks, writes the file's tables, reads them back and reports
    void tl_ulozitClick(); // the comparison as a text file

    // The comparison as the text file holds it.
    QString ComparisonText() const;

    int instrumentAddress = 0; // the bus address the instrument was read at

    // Kept while the window lives (the measurement cycle waits for it, say).
    std::shared_ptr<void> hold;

    // A write is on the line.
    bool Busy() const { return busy; }

    void done(int result) override;

private:
    // What a write job did, as plain values.
    struct Written {
        std::vector<int> written;                         // the tables the instrument confirmed
        std::vector<int> pending;                         // those not written, in order
        int newAddress = -1;                              // the address the instrument took
        std::vector<std::pair<int, QByteArray>> readBack; // the tables read after the write
        std::vector<int> unread;                          // those that could not be read
        bool stopped = false;                             // stopped before it was done
    };
    void ShowComparison();
    void ShowOnlyDiffering();
    QString AddressNote() const;
    void AskAndWrite(bool withAddress);
    void WritePending(bool withAddress);
    void TakeWritten(const Written& done, bool withAddress);
    void SetBusy(bool on);
    bool JobEnded(); // true when the window was closed meanwhile

    bool addressLeftOut = false; // the last write left the address out
    bool busy = false;           // a write is on the line: "Zapsat do přístroje" is greyed out
    JobStop stop;                // stopped by closing: the write sends no further exchange
    bool deleteWhenDone = false; // closed during a write: deleted once its answer is in
    std::vector<int> pending;    // the tables still to write
    std::vector<int> written;    // those written since "Zapsat do přístroje"

    Mode mode;
    QString fileName;
    ParamFile::Contents file;
    ParamFile::Contents instrument;
    ParamFile::Naming naming;
    QList<ParamFile::Row> rows;
};

// Reads the instrument's type, version and parameter tables as one job on the line, stopping at the
// first exchange that fails; then(contents or none, the bus address read from) runs on the window
// thread while receiver lives.
using InstrumentRead = std::function<void(const std::optional<ParamFile::Contents>& contents, int address)>;
void ReadInstrumentParameters(QObject* receiver, InstrumentRead then);

// The menu commands. Each reads the instrument, and says so in a message when it cannot. hold is
// kept until the command is done (its window closed); receiver is what the line answers.
void SaveParametersToFile(QObject* receiver, std::shared_ptr<void> hold);
void CompareParametersWithFile(QObject* receiver, std::shared_ptr<void> hold);
void RestoreParametersFromFile(QObject* receiver, std::shared_ptr<void> hold);
