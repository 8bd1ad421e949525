/*
 * Makes the names of temporary save files and clears away old ones. Both functions build on the
 * same mark, letter count and ending, so that a name made by the first matches the pattern of the
 * second; a change to the letters drawn must be made in both.
 */
#include "leftovers.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcFiles, "rk35e.files", QtWarningMsg)

namespace
{
constexpr qint64 kLeftAfterSecs = 60;
constexpr int kRandomLetters = 6;
const QString kTemporaryMark = QStringLiteral(".rk35e-");
const QString kTemporaryEnd = QStringLiteral(".tmp");
} // namespace

QString TemporarySaveName(const QString& fileName)
{
    QString letters;
    for (int i = 0; i < kRandomLetters; ++i) {
        // 0 to 25 give A to Z and 26 to 51 give a to z.
        const auto pick = static_cast<char16_t>(QRandomGenerator::global()->bounded(52));
        letters += QChar(pick < 26 ? u'A' + pick : u'a' + (pick - 26));
    }
    return fileName + kTemporaryMark + letters + kTemporaryEnd;
}

void RemoveLeftoverSaves(const QString& fileName)
{
    const QFileInfo target(fileName);
    // The name is escaped so that its dots match only dots, and the pattern must cover the whole
    // entry name.
    const QRegularExpression temporary(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(target.fileName() + kTemporaryMark) +
        QStringLiteral("[A-Za-z]{%1}").arg(kRandomLetters) + QRegularExpression::escape(kTemporaryEnd)));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Hidden entries are needed because the temporary file of ".zaznam" starts with a dot as well.
    QDirIterator entries(target.absolutePath(), QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    while (entries.hasNext()) {
        const QFileInfo entry = entries.nextFileInfo();
        if (!temporary.match(entry.fileName()).hasMatch())
            continue;
#ifdef Q_OS_UNIX
        if (entry.ownerId() != ::geteuid())
            continue;
#endif
        // Exactly 60 seconds still counts as fresh, and so does a time in the future, whose age is
        // negative.
        if (entry.lastModified().toUTC().secsTo(now) <= kLeftAfterSecs)
            continue;
        qCDebug(lcFiles) << "removing" << entry.filePath() << "left by a save cut short";
        QFile::remove(entry.filePath());
    }
}
