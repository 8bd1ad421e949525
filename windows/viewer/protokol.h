#pragma once

// The measurement report: a few A4 pages in Czech with the instrument, the span, the place and the
// technician, the trend with its alarm lines and relay lanes, the statistics, every parameter as
// the parameter dialog names and shows it, and a line for the signature. Written as PDF (text that
// can be selected, fonts embedded) or sent to a printer; also without a window.

#include <QDateTime>
#include <QString>
#include <cstdint>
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

// A report asked for without a window (rk35e --report): what to read and where to write it.
struct ReportRequest {
    QString record; // a CSV export, a text record file or the logger's database
    QString out;    // the PDF
    struct Instrument {
        QString bus;
        int address = 0;
    };
    std::optional<Instrument> instrument;     // the database's; needed where it holds several
    std::optional<std::int64_t> fromMs, toMs; // the span, real times; the whole record without
    std::optional<QString> parameters;        // a parameter file
    AlarmLimits limits;                       // typed in: over those of the parameter file
    QString place, technician;
};

// Reads the record and the parameter file and writes the report. Raises std::runtime_error with a
// Czech message (naming the line of a damaged file).
void WriteReport(const ReportRequest& request);
