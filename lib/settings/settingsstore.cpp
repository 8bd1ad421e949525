#include "settingsstore.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QLoggingCategory>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <stdexcept>

#include "numberformat.h"
#include "settingskeys.h"

Q_LOGGING_CATEGORY(lcStore, "rk35e.app.store", QtWarningMsg)

namespace
{

QString DefaultIniPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QString::fromLatin1(SettingsKeys::kStoreName));
}

QString& UserStoreFile()
{
    static QString file;
    return file;
}

// A writer makes its lock file and writes its record into it at once: one that is still without a
// record after this long was left so by a program that ended in between.
constexpr int kUnfinishedLockMs = 1000;
// How long a write waits for a lock that a running program holds. Writers hold it for
// milliseconds; one that keeps it this long is stuck, and the write is refused.
constexpr int kHeldLockPatienceMs = 2000;
constexpr int kLockPollMs = 100;

bool IsUnfinished(const QLockFile& lock)
{
    qint64 pid = 0;
    QString host, application;
    if (lock.getLockInfo(&pid, &host, &application))
        return false;
    const QDateTime made = QFileInfo(lock.fileName()).lastModified();
    return made.isValid() && qAbs(made.msecsTo(QDateTime::currentDateTime())) >= kUnfinishedLockMs;
}

// Removes a lock file left without a record. Two copies of the program may find it at once; the
// one that removes it must not remove the lock that the other has made meanwhile.
void RemoveUnfinished(QLockFile& lock)
{
    QLockFile removal(lock.fileName() + QStringLiteral(".rmlock"));
    removal.setStaleLockTime(kUnfinishedLockMs);
    if (removal.tryLock(0) && IsUnfinished(lock)) {
        qCWarning(lcStore) << "removing the lock file" << lock.fileName() << "left without a record";
        lock.removeStaleLockFile();
    }
}

// A pipe, a device or a folder under the store's name: reading a pipe would wait for a writer
// without end, and a write would put a file in its place.
bool NotARegularFile(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && !info.isFile();
}

QString FindIgnoringCase(const QStringList& stored, const QString& wanted)
{
    for (const QString& name : stored) {
        if (name.compare(wanted, Qt::CaseInsensitive) == 0)
            return name;
    }
    return {};
}

} // namespace

SettingsStore::SettingsStore()
{
    iniPath = UserStoreFile();
#ifndef Q_OS_WIN
    if (iniPath.isEmpty())
        iniPath = DefaultIniPath();
#endif
    settings = Open();
}

void SettingsStore::SetUserStoreFile(const QString& path)
{
    UserStoreFile() = path;
}

SettingsStore::SettingsStore(const QString& path) : iniPath(path), settings(Open()) {}

SettingsStore::~SettingsStore() = default;

std::unique_ptr<QSettings> SettingsStore::Open() const
{
    if (iniPath.isEmpty()) {
        return std::make_unique<QSettings>(QStringLiteral("HKEY_CURRENT_USER\\") +
                                               QString::fromLatin1(SettingsKeys::kStoreName),
                                           QSettings::NativeFormat);
    }
    if (NotARegularFile(iniPath)) {
        qCWarning(lcStore) << iniPath << "is not a regular file: the defaults hold, writes are refused";
        return nullptr;
    }
    // QSettings replaces the file through a temporary one and a rename (QSaveFile), so an
    // interrupted write leaves the old file whole. That temporary file is Qt's, named as a user's
    // copy could be named ("OrvVeltor02.INI.AbCdEf"): the store never removes such a file.
    auto opened = std::make_unique<QSettings>(iniPath, QSettings::IniFormat);
    opened->setAtomicSyncRequired(true);
    return opened;
}

// QSettings takes the lock file "<file>.lock" around every write and waits for it without end: it
// takes a lock over when the record in it names a process that has ended, but an empty one, left by
// a program killed while making it, only when it is 30 s old, and it takes over a lock that a
// running program holds at that age too. So the store sees to the lock first: it removes a lock
// left by an ended program at once and one left without a record within a second, and waits a
// bounded time for one that a running program holds. False: the lock is still held.
bool SettingsStore::LockIsFree() const
{
    QLockFile lock(settings->fileName() + QStringLiteral(".lock"));
    lock.setStaleLockTime(0); // its age alone says nothing: a running program keeps it
    const QDeadlineTimer patience(kHeldLockPatienceMs);
    while (!lock.tryLock(kLockPollMs)) {
        if (lock.error() != QLockFile::LockFailedError)
            return true; // no lock can be made there: the write meets the same refusal and reports it
        if (IsUnfinished(lock))
            RemoveUnfinished(lock);
        else if (patience.hasExpired())
            return false;
    }
    return true; // taken, and given up again as the lock goes: QSettings takes it for the write
}

QString SettingsStore::Location() const
{
    return settings ? settings->fileName() : iniPath;
}

// The stored spelling of a section, so that "desktop" finds [DESKTOP] and a write keeps it.
QString SettingsStore::StoredSection(const QString& section) const
{
    return FindIgnoringCase(settings->childGroups(), section);
}

QString SettingsStore::StoredKey(const QString& storedSection, const QString& key) const
{
    settings->beginGroup(storedSection);
    const QString stored = FindIgnoringCase(settings->childKeys(), key);
    settings->endGroup();
    return stored;
}

QString SettingsStore::ReadString(const QString& section, const QString& key,
                                  const QString& defaultValue) const
{
    if (!settings)
        return defaultValue;
    const QString storedSection = StoredSection(section);
    if (storedSection.isEmpty())
        return defaultValue;
    const QString storedKey = StoredKey(storedSection, key);
    if (storedKey.isEmpty())
        return defaultValue;
    const QVariant value = settings->value(storedSection + QLatin1Char('/') + storedKey);
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QStringList:
        // An unquoted comma makes the INI reader split the text; it was one text.
        return value.toStringList().join(QLatin1Char(','));
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toString(); // a number value in the registry
    default:
        // Binary data and other typed values are no text: taken as missing.
        qCWarning(lcStore) << "value of type" << value.typeName() << "under" << storedSection << storedKey
                           << "taken as missing";
        return defaultValue;
    }
}

int SettingsStore::ReadInteger(const QString& section, const QString& key, int defaultValue) const
{
    const QString text = ReadString(section, key, QString());
    if (const std::optional<int> number = ParseInteger(text))
        return *number;
    return defaultValue;
}

void SettingsStore::WriteString(const QString& section, const QString& key, const QString& value)
{
    if (!iniPath.isEmpty()) {
        if (NotARegularFile(iniPath)) {
            if (writeObserver)
                writeObserver(section, key, value);
            settings.reset();
            Refuse(iniPath);
        }
        if (!settings && !(settings = Open()))
            Refuse(iniPath);
    }
    QString storedSection = StoredSection(section);
    if (storedSection.isEmpty())
        storedSection = section;
    QString storedKey = StoredKey(storedSection, key);
    if (storedKey.isEmpty())
        storedKey = key;

    if (writeObserver)
        writeObserver(section, key, value);
    qCDebug(lcStore) << "write" << storedSection << storedKey << value;

    // Checked before the value is set: a value left pending would be written, waiting for the
    // lock without end, when the store goes.
    if (!iniPath.isEmpty() && !LockIsFree()) {
        qCWarning(lcStore) << "the lock file of" << settings->fileName() << "is held by a running program";
        Refuse(settings->fileName());
    }
    settings->setValue(storedSection + QLatin1Char('/') + storedKey, value);
    settings->sync();
    if (const QSettings::Status status = settings->status(); status != QSettings::NoError) {
        const QString where = settings->fileName();
        // QSettings keeps its first error for good: a new object takes over, so that a later
        // write can succeed. It reads the file anew and tries again what is still pending.
        settings.reset();
        settings = Open();
        // A damaged line in the file as it was read sticks to the old object as a format error
        // even when the write replaced the file; the new object tells whether it got through.
        if (status == QSettings::FormatError && settings && settings->status() == QSettings::NoError &&
            ReadString(section, key, QString()) == value)
            return;
        Refuse(where);
    }
}

void SettingsStore::Refuse(const QString& where)
{
#ifdef Q_OS_WIN
    throw std::runtime_error(
        QStringLiteral("Nastavení nelze zapsat do registru %1").arg(where).toStdString());
#else
    throw std::runtime_error(QStringLiteral("Nastavení nelze zapsat do souboru %1").arg(where).toStdString());
#endif
}

void SettingsStore::WriteInteger(const QString& section, const QString& key, int value)
{
    WriteString(section, key, QString::number(value));
}
