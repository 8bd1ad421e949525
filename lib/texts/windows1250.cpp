/*
 * Looks the codec up at the first call and keeps the result for later ones.
 */
#include "windows1250.h"

#include <QTextCodec>
#include <stdexcept>

QTextCodec& Windows1250()
{
    static QTextCodec* const codec = QTextCodec::codecForName("Windows-1250");
    if (codec == nullptr)
        throw std::runtime_error("Kódování Windows-1250 není k dispozici");
    return *codec;
}
