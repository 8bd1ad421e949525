#pragma once

// The one writer of whole files (the record, the CSV export, the monitor's text, parameter files,
// the failed-save copy): the new content goes to a temporary file beside the old one (see
// leftovers.h), is written out to the disk and then renamed over the old file. A write that fails
// or is cut short leaves the file of that name as it was.

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

class QIODevice;

struct WriteFault {
    int error = 0;      // errno at the failure, 0 where the system gave none
    QString systemText; // the system's own words for it
};

// `write` puts the whole content into the device and returns false when a write to it failed.
// A file that may be written in a folder that may not is written over in place, since no new file
// can be made beside it. Beyond a file size limit the write fails (the system would otherwise end
// the program). Returns the fault, or nothing when the file is written.
std::optional<WriteFault> WriteWholeFile(const QString& fileName,
                                         const std::function<bool(QIODevice&)>& write);

// Why a write to fileName failed, in words a user can act on (errno's value and the file's own
// error text); the system's text where there is no better one.
QString WriteFailureReason(int error, const QString& fileName, const QString& systemText);

// A save the user asked for (the record, the CSV export, the monitor's text): WriteWholeFile that
// raises std::runtime_error with a Czech message naming the file and the reason.
void SaveWholeFile(const QString& fileName, const std::function<bool(QIODevice&)>& write);
void SaveFileBytes(const QString& fileName, const QByteArray& bytes);
