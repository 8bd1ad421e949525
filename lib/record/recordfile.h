#pragma once

// Record files: the record's text written whole in Windows-1250, in place of the file of that
// name or not at all. A save that fails or is cut short (full disk, no permission, the program
// killed) leaves the file as it was before.

#include <QString>
#include <QStringView>

// Raises std::runtime_error with a Czech message that names the file and the reason.
void SaveRecordFile(const QString& fileName, QStringView text);

// Any other file written from the record's data (the CSV export, the monitor's text), in the same
// way and with the same messages.
void SaveFileBytes(const QString& fileName, const QByteArray& bytes);

// Why a write to fileName failed, in words a user can act on (errno's value and the file's own
// error text); the system's text where there is no better one.
QString WriteFailureReason(int error, const QString& fileName, const QString& systemText);

// The bytes of a record file for this text.
QByteArray RecordFileBytes(QStringView text);
