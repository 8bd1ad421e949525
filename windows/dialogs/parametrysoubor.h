#pragma once

// Parameter files, the three commands of the "Parametry" menu: the instrument's parameters saved
// to a file; a file compared with the instrument, parameter by parameter; and a file written back
// into the instrument after the same comparison and a confirmation, then read back and checked.

#include <QDialog>
#include <QString>
#include <vector>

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

private:
    void ShowComparison();
    void ShowOnlyDiffering();
    QString AddressNote() const;
    std::vector<int> ReadBack(); // the tables that could not be read

    bool addressLeftOut = false; // the last write left the address out

    Mode mode;
    QString fileName;
    ParamFile::Contents file;
    ParamFile::Contents instrument;
    ParamFile::Naming naming;
    QList<ParamFile::Row> rows;
};

// Reads the instrument's type, version and parameter tables; false at the first exchange that fails.
bool ReadInstrumentParameters(ParamFile::Contents& contents);

// The menu commands. Each reads the instrument, and says so in a message when it cannot.
void SaveParametersToFile();
void CompareParametersWithFile();
void RestoreParametersFromFile();
