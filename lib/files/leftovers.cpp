#include "leftovers.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcFiles, "rk35e.files", QtWarningMsg)

namespace
{
constexpr qint64 kLeftAfterSecs = 60;
} // namespace

void RemoveLeftoverSaves(const QString& fileName)
{
    const QFileInfo target(fileName);
    const QRegularExpression temporary(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(target.fileName()) + QStringLiteral("\\.[A-Za-z]{6}")));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QDirIterator entries(target.absolutePath(), QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    while (entries.hasNext()) {
        const QFileInfo entry = entries.nextFileInfo();
        if (!temporary.match(entry.fileName()).hasMatch())
            continue;
#ifdef Q_OS_UNIX
        if (entry.ownerId() != ::geteuid())
            continue;
#endif
        if (entry.lastModified().toUTC().secsTo(now) <= kLeftAfterSecs)
            continue;
        qCDebug(lcFiles) << "removing" << entry.filePath() << "left by a save cut short";
        QFile::remove(entry.filePath());
    }
}
