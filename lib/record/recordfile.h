#pragma once

// Record files: the record's text written whole in Windows-1250, in place of the file of that
// name or not at all. A save that fails or is cut short (full disk, no permission, the program
// killed) leaves the file as it was before.

#include <QByteArray>
#include <QString>
#include <QStringView>

// Raises std::runtime_error with a Czech message that names the file and the reason.
void SaveRecordFile(const QString& fileName, QStringView text);

// The bytes of a record file for this text.
QByteArray RecordFileBytes(QStringView text);
