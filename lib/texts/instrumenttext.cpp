/*
 * Decodes the instrument's fixed-size text; qstrnlen stops at the array's end if no zero comes.
 */
#include "instrumenttext.h"

#include <QByteArray>
#include <QTextCodec>

#include "windows1250.h"

QString InstrumentText(const std::array<char, 250>& text)
{
    const auto length = static_cast<qsizetype>(qstrnlen(text.data(), text.size()));
    return Windows1250().toUnicode(QByteArray(text.data(), length));
}
