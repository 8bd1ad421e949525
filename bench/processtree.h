#pragma once

// What a program and every process it started use, read from /proc: the logger runs a parent and
// one bus process (and the Modbus server) of its own.

#include <QDir>
#include <QFile>
#include <QString>
#include <map>
#include <unistd.h>
#include <vector>

// utime + stime of a process and of every process below it in seconds (with what its ended
// children used), and the resident sets of them all, now and at their peaks, in KiB.
struct ProcessUse {
    double cpuSeconds = 0;
    long rssKiB = 0;
    long peakKiB = 0;
    int processes = 0;
};
inline ProcessUse TreeUse(qint64 root)
{
    struct Entry {
        qint64 parent = 0;
        double ownSeconds = 0, endedChildrenSeconds = 0;
    };
    std::map<qint64, Entry> all;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = name.toLongLong(&number);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(name));
        if (!number || !stat.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromLatin1(stat.readAll());
        const QStringList fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        all[pid] = {fields.value(1).toLongLong(),
                    (fields.value(11).toDouble() + fields.value(12).toDouble()) / tick,
                    (fields.value(13).toDouble() + fields.value(14).toDouble()) / tick};
    }
    ProcessUse use;
    std::vector<qint64> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, entry] : all)
            if (entry.parent == tree[i])
                tree.push_back(pid);
    for (const qint64 pid : tree) {
        const auto found = all.find(pid);
        if (found == all.end())
            continue;
        ++use.processes;
        use.cpuSeconds += found->second.ownSeconds + found->second.endedChildrenSeconds;
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (status.open(QIODevice::ReadOnly))
            for (const QByteArray& line : status.readAll().split('\n')) {
                const auto kib = [&] { return line.simplified().split(' ').value(1).toLong(); };
                if (line.startsWith("VmRSS:"))
                    use.rssKiB += kib();
                else if (line.startsWith("VmHWM:"))
                    use.peakKiB += kib();
            }
    }
    return use;
}
