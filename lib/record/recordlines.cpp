#include "recordlines.h"

QString LongTimeFormat(const QLocale& locale)
{
    // The zone letters stand outside quotes; quoted text is kept as it is.
    const QString format = locale.timeFormat(QLocale::LongFormat);
    QString result;
    bool quoted = false;
    for (const QChar c : format) {
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        if (quoted || c != QLatin1Char('t'))
            result += c;
    }
    return result.simplified();
}

QString HeaderLine(const QDate& date, const QTime& time)
{
    const QLocale locale;
    return QStringLiteral("Začátek měření    ") + locale.toString(date, QLocale::ShortFormat) +
           QStringLiteral("     ") + locale.toString(time, LongTimeFormat(locale));
}

QString ValueLine(const QString& shownValue, const QTime& time)
{
    const QLocale locale;
    return shownValue + QStringLiteral(" ; ") + locale.toString(time, LongTimeFormat(locale));
}
