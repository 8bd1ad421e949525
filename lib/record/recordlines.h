#pragma once

// The two kinds of line in a record, in the user's regional formats.

#include <QDate>
#include <QLocale>
#include <QString>
#include <QTime>

// The locale's long time format without the time zone: hours, minutes and seconds as the user
// writes them ("10:15:00", "10:15:00 AM").
QString LongTimeFormat(const QLocale& locale);

// The locale's short date format with a four-digit year, in the locale's order ("13.12.2026",
// "12/13/2026").
QString ShortDateFormat(const QLocale& locale);

// "Začátek měření", four spaces, the short date (four-digit year), five spaces, the long time.
QString HeaderLine(const QDate& date, const QTime& time);

// The value as the display shows it, " ; ", the long time.
QString ValueLine(const QString& shownValue, const QTime& time);
