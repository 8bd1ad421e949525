#pragma once

// Resident memory of this process in KiB, from the kernel's own account (/proc/self/status); -1
// when it cannot be read.

#include <QByteArray>
#include <QFile>

// A figure of /proc/self/status in KiB by its name ("VmRSS", "VmHWM").
inline long StatusKiB(const QByteArray& name)
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

inline long ResidentKiB()
{
    return StatusKiB("VmRSS");
}
