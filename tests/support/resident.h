#pragma once

// Resident memory of this process in KiB, from the kernel's own account (/proc/self/status); -1
// when it cannot be read.

#include <QByteArray>
#include <QFile>

inline long ResidentKiB()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}
