#include "recordfile.h"

#include <QIODevice>
#include <QTextCodec>
#include <QTextEncoder>
#include <memory>

#include "wholefile.h"
#include "windows1250.h"

namespace
{

// Large records are encoded a piece at a time, so that a week's record never needs a second copy
// of itself in memory.
constexpr qsizetype kPiece = 64 * 1024;

} // namespace

QByteArray RecordFileBytes(QStringView text)
{
    return Windows1250().fromUnicode(text);
}

void SaveRecordFile(const QString& fileName, QStringView text)
{
    const std::unique_ptr<QTextEncoder> encoder(Windows1250().makeEncoder());
    SaveWholeFile(fileName, [&encoder, text](QIODevice& file) {
        for (qsizetype at = 0; at < text.size(); at += kPiece) {
            const QByteArray bytes = encoder->fromUnicode(text.mid(at, kPiece));
            if (file.write(bytes) != bytes.size())
                return false;
        }
        return true;
    });
}
