#include "instrumenttext.h"

#include <QByteArray>
#include <QTextCodec>

QString InstrumentText(const std::array<char, 250>& text)
{
    const auto length = static_cast<qsizetype>(qstrnlen(text.data(), text.size()));
    static QTextCodec* const codec = QTextCodec::codecForName("Windows-1250");
    const QByteArray bytes(text.data(), length);
    return codec != nullptr ? codec->toUnicode(bytes) : QString::fromLatin1(bytes);
}
