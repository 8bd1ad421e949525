#include "wholefile.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>

#include "leftovers.h"

#ifdef Q_OS_UNIX
#include <unistd.h>

#include <csignal>
#include <cstdio>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace
{

constexpr int kNameTries = 16; // new temporary names tried when one is taken

void IgnoreFileSizeSignal()
{
#ifdef Q_OS_UNIX
    static const bool ignored = [] {
        std::signal(SIGXFSZ, SIG_IGN);
        return true;
    }();
    (void)ignored;
#endif
}

// A link is followed, so that the file it points to is replaced and the link stays.
QString FinalName(const QString& fileName)
{
    const QFileInfo info(fileName);
    return info.isSymLink() ? info.symLinkTarget() : fileName;
}

bool OnlyWritableInPlace(const QString& fileName)
{
    const QFileInfo file(fileName);
    const QFileInfo folder(file.absolutePath());
    return file.isFile() && file.isWritable() && !folder.isWritable();
}

WriteFault FaultOf(const QFile& file, int error)
{
    return {error, file.errorString()};
}

// Everything written reaches the disk before the file takes the old one's name.
bool SyncToDisk(QFile& file)
{
    if (!file.flush())
        return false;
#ifdef Q_OS_UNIX
    return ::fsync(file.handle()) == 0;
#else
    return true;
#endif
}

bool RenameOver(const QString& from, const QString& to)
{
#ifdef Q_OS_WIN
    return ::MoveFileExW(reinterpret_cast<const wchar_t*>(from.utf16()),
                         reinterpret_cast<const wchar_t*>(to.utf16()),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#endif
}

std::optional<WriteFault> WriteInPlace(const QString& target, const std::function<bool(QIODevice&)>& write)
{
    QFile file(target);
    errno = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return FaultOf(file, errno);
    errno = 0;
    if (!write(file) || !SyncToDisk(file))
        return FaultOf(file, errno);
    return std::nullopt;
}

} // namespace

std::optional<WriteFault> WriteWholeFile(const QString& fileName,
                                         const std::function<bool(QIODevice&)>& write)
{
    IgnoreFileSizeSignal();
    const QString target = FinalName(fileName);
    if (OnlyWritableInPlace(target))
        return WriteInPlace(target, write);
    RemoveLeftoverSaves(target);

    const QFileInfo old(target);
    QFile file;
    for (int attempt = 0;; ++attempt) {
        file.setFileName(TemporarySaveName(target));
        errno = 0;
        // Until it takes the old file's permissions, nobody else may read what comes into it.
        const bool opened = old.exists() ? file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                                                     QFileDevice::ReadOwner | QFileDevice::WriteOwner)
                                         : file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
        if (opened)
            break;
        if (errno != EEXIST || attempt + 1 == kNameTries)
            return FaultOf(file, errno);
    }
    const auto abandon = [&file](int error) {
        const WriteFault fault = FaultOf(file, error);
        file.close();
        file.remove();
        return fault;
    };
    if (old.exists())
        file.setPermissions(old.permissions());
    errno = 0;
    if (!write(file) || !SyncToDisk(file))
        return abandon(errno);
    file.close();
    if (file.error() != QFileDevice::NoError)
        return abandon(errno);
    errno = 0;
    if (!RenameOver(file.fileName(), target)) {
        const int error = errno;
        file.remove();
        return WriteFault{error, qt_error_string(error)};
    }
    return std::nullopt;
}
