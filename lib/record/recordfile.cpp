#include "recordfile.h"

#include <QDir>
#include <QFileInfo>
#include <QTextCodec>
#include <QTextEncoder>
#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>

#include "wholefile.h"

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
    const std::unique_ptr<QTextEncoder> encoder(Windows1250().makeEncoder());
    const std::optional<WriteFault> fault = WriteWholeFile(fileName, [&encoder, text](QIODevice& file) {
        for (qsizetype at = 0; at < text.size(); at += kPiece) {
            const QByteArray bytes = encoder->fromUnicode(text.mid(at, kPiece));
            if (file.write(bytes) != bytes.size())
                return false;
        }
        return true;
    });
    if (fault)
        Fail(fileName, fault->error, fault->systemText);
}

void SaveFileBytes(const QString& fileName, const QByteArray& bytes)
{
    if (fileName.isEmpty())
        throw std::runtime_error("Záznam nelze uložit: není zadáno jméno souboru");
    const std::optional<WriteFault> fault =
        WriteWholeFile(fileName, [&bytes](QIODevice& file) { return file.write(bytes) == bytes.size(); });
    if (fault)
        Fail(fileName, fault->error, fault->systemText);
}
