#pragma once

// The one store of everything the program remembers between runs: sections of keys with text
// values. An INI file in the user's configuration folder, the registry under the current user on
// Windows. Every write reaches the disk at once; a refused write raises std::runtime_error. A write
// waits a bounded time for another program that is writing the file, never for a lock file that a
// program which has ended left behind. A path that names no regular file (a pipe, a device, a
// folder) is never opened: reads give the defaults, writes are refused.

#include <QString>
#include <functional>
#include <memory>

class QSettings;

class SettingsStore
{
public:
    SettingsStore();                                // the user's own store (or the file set below)
    explicit SettingsStore(const QString& iniPath); // an INI file at this path
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // The default when the key is missing, not text, or (for integers) not a decimal integer.
    int ReadInteger(const QString& section, const QString& key, int defaultValue) const;
    QString ReadString(const QString& section, const QString& key, const QString& defaultValue) const;

    void WriteInteger(const QString& section, const QString& key, int value);
    void WriteString(const QString& section, const QString& key, const QString& value);

    QString Location() const;

    // An INI file that stands in for the user's own store in every store opened later by this
    // process (the command line's --settings); an empty path gives the user's store back.
    static void SetUserStoreFile(const QString& iniPath);

    // Sees every write in the order it is made (diagnostics and tests).
    using WriteObserver =
        std::function<void(const QString& section, const QString& key, const QString& value)>;
    void SetWriteObserver(WriteObserver observer) { writeObserver = std::move(observer); }

private:
    std::unique_ptr<QSettings> Open() const;
    bool LockIsFree() const;
    [[noreturn]] static void Refuse(const QString& where);
    QString StoredSection(const QString& section) const;
    QString StoredKey(const QString& storedSection, const QString& key) const;

    QString iniPath; // empty: the platform's own store
    std::unique_ptr<QSettings> settings;
    WriteObserver writeObserver;
};
