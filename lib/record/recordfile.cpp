#include "recordfile.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextCodec>
#include <QTextEncoder>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include "leftovers.h"

#ifdef Q_OS_UNIX
#include <csignal>
#endif

namespace
{

// Large records are encoded a piece at a time, so that a week's record never needs a second copy
// of itself in memory.
constexpr qsizetype kPiece = 64 * 1024;

QTextCodec& Windows1250()
{
    static QTextCodec* const codec = QTextCodec::codecForName("Windows-1250");
    if (codec == nullptr)
        throw std::runtime_error("Kódování Windows-1250 není k dispozici");
    return *codec;
}

[[noreturn]] void Fail(const QString& fileName, int error, const QString& systemText)
{
    const QString message =
        QStringLiteral("Záznam nelze uložit do souboru %1: %2")
            .arg(QDir::toNativeSeparators(fileName), WriteFailureReason(error, fileName, systemText));
    throw std::runtime_error(message.toStdString());
}

// The temporary file goes; the file of that name stays as it was.
[[noreturn]] void Abandon(QSaveFile& file, const QString& fileName)
{
    const int error = errno;
    const QString systemText = file.errorString();
    file.cancelWriting();
    Fail(fileName, error, systemText);
}

void IgnoreFileSizeSignal()
{
#ifdef Q_OS_UNIX
    // Beyond a file size limit the system would end the program; the save is to fail instead.
    static const bool ignored = [] {
        std::signal(SIGXFSZ, SIG_IGN);
        return true;
    }();
    (void)ignored;
#endif
}

bool OnlyWritableInPlace(const QString& fileName)
{
    const QFileInfo file(fileName);
    const QFileInfo folder(file.absolutePath());
    return file.isFile() && file.isWritable() && !folder.isWritable();
}

} // namespace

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

QByteArray RecordFileBytes(QStringView text)
{
    return Windows1250().fromUnicode(text);
}

void SaveRecordFile(const QString& fileName, QStringView text)
{
    if (fileName.isEmpty())
        throw std::runtime_error("Záznam nelze uložit: není zadáno jméno souboru");
    IgnoreFileSizeSignal();
    RemoveLeftoverSaves(fileName);
    const std::unique_ptr<QTextEncoder> encoder(Windows1250().makeEncoder());

    QSaveFile file(fileName);
    // A file that may be written in a folder that may not: it is written over in place, since no
    // new file can be made beside it.
    file.setDirectWriteFallback(OnlyWritableInPlace(fileName));
    errno = 0;
    if (!file.open(QIODevice::WriteOnly))
        Fail(fileName, errno, file.errorString());
    for (qsizetype at = 0; at < text.size(); at += kPiece) {
        const QByteArray bytes = encoder->fromUnicode(text.mid(at, kPiece));
        errno = 0;
        if (file.write(bytes) != bytes.size())
            Abandon(file, fileName);
    }
    // The last bytes are written out here, not in commit(): commit() would not see a failure of
    // this last write, and would put a cut-short file in place of the old one.
    errno = 0;
    if (!file.flush())
        Abandon(file, fileName);
    errno = 0;
    if (!file.commit())
        Fail(fileName, errno, file.errorString());
}

void SaveFileBytes(const QString& fileName, const QByteArray& bytes)
{
    if (fileName.isEmpty())
        throw std::runtime_error("Záznam nelze uložit: není zadáno jméno souboru");
    IgnoreFileSizeSignal();
    QSaveFile file(fileName);
    errno = 0;
    if (!file.open(QIODevice::WriteOnly))
        Fail(fileName, errno, file.errorString());
    errno = 0;
    if (file.write(bytes) != bytes.size() || !file.flush())
        Abandon(file, fileName);
    errno = 0;
    if (!file.commit())
        Fail(fileName, errno, file.errorString());
}
