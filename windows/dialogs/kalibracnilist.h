#pragma once

// The calibration certificate ("Kalibrační list"): one or two A4 pages in Czech painted from the
// results of a check, for a PDF or a printer, and the results file kept beside the PDF.

#include <QString>
#include <QStringList>

#include "resultsfile.h"

class QPagedPaintDevice;

// Paints the certificate on the device (a PDF writer or a printer).
void PaintCertificate(QPagedPaintDevice& device, const calibration::Results& results);

// The results file that belongs to a certificate's PDF: the same name with ".kalibrace" for ".pdf".
QString ResultsFileFor(const QString& pdfFileName);

// Write the PDF, or the results file, whole or not at all; a failure raises std::runtime_error with
// a Czech message naming the file.
void WriteCertificatePdf(const QString& fileName, const calibration::Results& results);
void WriteResultsFile(const QString& fileName, const calibration::Results& results);
// Reads a results file; a file that cannot be read or is refused raises std::runtime_error naming
// the file and the reason.
calibration::Results ReadResultsFile(const QString& fileName);
