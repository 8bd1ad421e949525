#pragma once

// The measurement report: a few A4 pages in Czech with the instrument, the span, the place and the
// technician, the trend with its alarm lines and relay lanes, the statistics, every parameter as
// the parameter dialog names and shows it, and a line for the signature. Written as PDF (text that
// can be selected, fonts embedded) or sent to a printer; also from the command line.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

#include "paramfile.h"
#include "recordplot.h"
#include "recordseries.h"

class QPagedPaintDevice;

struct ReportData {
    const ViewSeries* series = nullptr;
    std::int64_t stepMs = 1000;
    std::int64_t fromMs = 0, toMs = 0; // the span, real times
    QString source;                    // the file the record came from
    QString instrumentType, instrumentVersion, address;
    QString place, technician;
    std::optional<ParamFile::Contents> parameters;
    ParamFile::Naming naming;
    AlarmLimits limits;
    QString limitsFrom; // where the limits came from ("z přístroje", "ze souboru pristroj.txt", "zadané")
    QDateTime madeAt;   // when the report was made; invalid: now
};

// The alarm limits and hystereses held in a parameter file's tables.
AlarmLimits LimitsFromParameters(const ParamFile::Contents& contents);

// Paints the report's pages on the device (a PDF writer or a printer).
void PaintReport(QPagedPaintDevice& device, const ReportData& data);
// Raises std::runtime_error with a Czech message when the file cannot be written.
void WriteReportPdf(const QString& fileName, const ReportData& data);

// rk35e --report FILE --out REPORT.pdf [--instrument BUS:ADDRESS] [--from TIME] [--to TIME]
//       [--parameters FILE] [--alarm1 V --hysteresis1 V --alarm2 V --hysteresis2 V]
//       [--place TEXT] [--technician TEXT]
// Runs under an application object; the result is the program's exit status.
int RunReportCommand(const QStringList& arguments);
// Whether the arguments ask for a report (the program then opens no window).
bool AsksForReport(int argc, char** argv);
