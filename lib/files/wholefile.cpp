/*
 * Replaces a file by writing a temporary one beside it and renaming that over the target, so a
 * failure on the way leaves the old contents standing. Where the folder does not allow this, the
 * file is overwritten in place instead. SaveFileBytes goes through SaveWholeFile to
 * WriteWholeFile; a fault comes back as an error code with the system's text, which
 * WriteFailureReason puts into words and SaveWholeFile throws.
 */
#include "wholefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <stdexcept>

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

// By default this signal ends the process when a write passes the file size limit. Ignored, the
// write fails with EFBIG instead and can be reported. The setting holds for the whole process and
// is made once.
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

// A temporary file and a rename need write permission on the folder, writing in place only on the
// file. A file that does not exist yet gives false and takes the usual way.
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
    // flush hands Qt's own buffer to the system and fsync sends the system's to the disk, so the
    // order matters.
    if (!file.flush())
        return false;
#ifdef Q_OS_UNIX
    return ::fsync(file.handle()) == 0;
#else
    return true;
#endif
}

// Both names lie in the same folder, so this is a rename within one file system and not a copy.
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

// Opening already empties the file, so a later failure here leaves it cut short.
std::optional<WriteFault> WriteInPlace(const QString& target, const std::function<bool(QIODevice&)>& write)
{
    QFile file(target);
    // Cleared so that a failure that sets no errno is not reported with the code of some earlier
    // one; 0 makes WriteFailureReason look at the path itself.
    errno = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return FaultOf(file, errno);
    errno = 0;
    if (!write(file) || !SyncToDisk(file))
        return FaultOf(file, errno);
    return std::nullopt;
}

} // namespace

// An empty result means success.
std::optional<WriteFault> WriteWholeFile(const QString& fileName,
                                         const std::function<bool(QIODevice&)>& write)
{
    IgnoreFileSizeSignal();
    const QString target = FinalName(fileName);
    if (OnlyWritableInPlace(target))
        return WriteInPlace(target, write);
    // Given the resolved target, since the temporary files lie beside the real file and not beside
    // a link to it.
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
        // Only a taken name is worth another try; other errors would come again. Attempts run from
        // 0 to 15.
        if (errno != EEXIST || attempt + 1 == kNameTries)
            return FaultOf(file, errno);
    }
    // The fault is recorded first, because closing and removing the file can change its error
    // text.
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
    // Closed before the rename, as Windows does not normally let an open file be renamed; an error
    // that shows only on closing still stops the replacement.
    file.close();
    if (file.error() != QFileDevice::NoError)
        return abandon(errno);
    errno = 0;
    if (!RenameOver(file.fileName(), target)) {
        // Kept aside because remove may set errno anew.
        const int error = errno;
        file.remove();
        return WriteFault{error, qt_error_string(error)};
    }
    return std::nullopt;
}

// The error code decides first. If it is none of those listed, the state of the path is examined,
// and the system's own text is the last resort.
QString WriteFailureReason(int error, const QString& fileName, const QString& systemText)
{
    switch (error) {
    case ENOENT:
        return QStringLiteral("složka %1 neexistuje")
            .arg(QDir::toNativeSeparators(QFileInfo(fileName).path()));
    case ENOTDIR:
        return QStringLiteral("část cesty není složka");
    case EACCES:
    case EPERM:
        return QStringLiteral("chybí oprávnění k zápisu do složky nebo souboru");
    case EROFS:
        return QStringLiteral("disk je jen pro čtení");
    case ENOSPC:
#ifdef EDQUOT
    // Guarded because not every platform defines this code.
    case EDQUOT:
#endif
        return QStringLiteral("na disku není dost místa");
    case EFBIG:
        return QStringLiteral("soubor by překročil největší dovolenou velikost");
    case EISDIR:
        return QStringLiteral("pod tímto jménem je složka");
    case ENAMETOOLONG:
        return QStringLiteral("jméno souboru je příliš dlouhé");
    case EIO:
        return QStringLiteral("chyba zařízení při zápisu");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("je otevřeno příliš mnoho souborů");
    default:
        break;
    }
    const QFileInfo info(fileName);
    if (info.isDir())
        return QStringLiteral("pod tímto jménem je složka");
    if (info.exists() && !info.isWritable())
        return QStringLiteral("soubor je jen pro čtení");
    if (!info.dir().exists())
        return QStringLiteral("složka %1 neexistuje").arg(QDir::toNativeSeparators(info.path()));
    return systemText;
}

// Returns normally only when the save succeeded; any fault becomes a runtime_error whose message
// is UTF-8.
void SaveWholeFile(const QString& fileName, const std::function<bool(QIODevice&)>& write)
{
    if (fileName.isEmpty())
        throw std::runtime_error("Záznam nelze uložit: není zadáno jméno souboru");
    const std::optional<WriteFault> fault = WriteWholeFile(fileName, write);
    if (!fault)
        return;
    const QString message = QStringLiteral("Záznam nelze uložit do souboru %1: %2")
                                .arg(QDir::toNativeSeparators(fileName),
                                     WriteFailureReason(fault->error, fileName, fault->systemText));
    throw std::runtime_error(message.toStdString());
}

void SaveFileBytes(const QString& fileName, const QByteArray& bytes)
{
    // write returns the number of bytes taken, or -1 on an error, so a short write counts as a
    // failure too.
    SaveWholeFile(fileName, [&bytes](QIODevice& file) { return file.write(bytes) == bytes.size(); });
}
