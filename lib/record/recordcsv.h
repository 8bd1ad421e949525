#pragma once

// The record as CSV for a spreadsheet. A value line of the record carries its time but not its
// date, so beside each value line the record keeps one small sample: the local date and time, the
// clock's offset from UTC then, the value shown, both relays and whether the value was measured or
// came from demo mode.

#include <QByteArray>
#include <QDate>
#include <QLocale>
#include <QString>
#include <QTime>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>

struct RecordSample {
    std::uint32_t wallSeconds = 0; // the local date and time as shown, in seconds since 2000-01-01 00:00
    float value = 0;               // NaN when the display showed no number
    std::uint8_t relays = 0;       // kRelay* bits
    bool demo = false;
    std::int16_t offsetMinutes = kNoOffset; // the local clock's offset from UTC, east positive

    static constexpr std::int16_t kNoOffset = std::numeric_limits<std::int16_t>::min();

    static constexpr std::uint8_t kRelay1Known = 0x01, kRelay1On = 0x02, kRelay2Known = 0x04,
                                  kRelay2On = 0x08;
};
static_assert(sizeof(RecordSample) <= 12, "a day of samples is to stay small");

using RecordSamples = std::deque<RecordSample>;

// A relay state: nothing when the display shows none yet. The offset from UTC follows from the time
// zone's rules; in the hour the clock shows twice, the pass is the one not earlier than the sample
// before (previous, when there is one).
RecordSample MakeRecordSample(const QDate& date, const QTime& time, float value, std::optional<bool> relay1,
                              std::optional<bool> relay2, bool demo, const RecordSample* previous = nullptr);
// The local date and time in ISO 8601, "2026-12-13T10:15:05".
QString SampleTimeText(const RecordSample& sample);
// The offset from UTC in ISO 8601, "+01:00"; empty when the sample has none.
QString SampleOffsetText(const RecordSample& sample);

// The file's bytes: UTF-8 with a byte order mark, a header row, a row for each sample, CR LF after
// every row. Numbers carry the locale's decimal mark; the fields are separated by ';' where that
// mark is a comma (as spreadsheets of such locales expect), by ',' elsewhere. The local date and
// time stand alone in the first column, where a spreadsheet reads them as a date; the last column,
// "Posun od UTC", tells which real time they were (which pass of an hour the clock shows twice).
QByteArray RecordCsvBytes(const RecordSamples& samples, const QLocale& locale);

// Written whole or not at all, as a record file is.
void SaveRecordCsv(const QString& fileName, const RecordSamples& samples, const QLocale& locale);
