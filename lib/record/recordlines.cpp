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

QString ShortDateFormat(const QLocale& locale)
{
    // A year of two or three letters outside quotes becomes four; quoted text is kept as it is.
    const QString format = locale.dateFormat(QLocale::ShortFormat);
    QString result;
    bool quoted = false;
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format[i];
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        const bool year = !quoted && c == QLatin1Char('y');
        qsizetype run = 1;
        while (year && i + run < format.size() && format[i + run] == c)
            ++run;
        result += year && (run == 2 || run == 3) ? QStringLiteral("yyyy") : format.mid(i, run);
        i += run;
    }
    return result;
}

QString HeaderLine(const QDate& date, const QTime& time)
{
    const QLocale locale;
    return QStringLiteral("Začátek měření    ") + locale.toString(date, ShortDateFormat(locale)) +
           QStringLiteral("     ") + locale.toString(time, LongTimeFormat(locale));
}

QString ValueLine(const QString& shownValue, const QTime& time)
{
    const QLocale locale;
    return shownValue + QStringLiteral(" ; ") + locale.toString(time, LongTimeFormat(locale));
}
