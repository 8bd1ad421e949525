#pragma once

// Readers for the three kinds of record the viewer opens. Each raises RecordReadError with a Czech
// message naming the file and the line, and leaves nothing half-read behind.

#include <QByteArray>
#include <QDate>
#include <QLocale>
#include <QString>
#include <array>
#include <optional>
#include <vector>

#include "recordseries.h"

enum class RecordKind { Csv, Text, Database };

// What the file is, from its first bytes: the database's own header, the CSV's heading row, or
// else a text record. Raises RecordReadError when the file cannot be opened.
RecordKind DetectRecordKind(const QString& fileName);

// The CSV export: a heading row, then "time;value;relay 1;relay 2;source;offset from UTC" (',' between
// fields where the decimal mark is a point; exports before the offset came have five columns, and
// their times are read by the time zone's rules as a text record's are). An empty value is a sample
// without a value (no reply).
ViewSeries ReadRecordCsv(const QString& fileName, const ReadProgress& progress = {});
ViewSeries ParseRecordCsv(const QByteArray& bytes, const QString& fileName,
                          const ReadProgress& progress = {});

// A text record file (Windows-1250): an optional header line with the start date and time, then
// "value ; time" lines. Value lines carry no date: it comes from the header, and a time earlier than
// the one before is the second pass of the hour the clock shows twice where the time zone's rules
// say so, the clock set back when it steps back by less than half a day, and else the next day.
// Without a header the last line is taken to be of the day the file was last written (fileDate),
// counted back over the midnights between. Dates and times in the locale's formats, as the program
// wrote them. A line that cannot be read is skipped and listed in the notes.
ViewSeries ReadRecordText(const QString& fileName, const QLocale& locale, const ReadProgress& progress = {});
ViewSeries ParseRecordText(const QByteArray& bytes, const QString& fileName, const QLocale& locale,
                           const QDate& fileDate, const ReadProgress& progress = {});

// The logger's database, opened read-only: a running logger is not disturbed. Files of the
// logger's present layout (an instruments table, readings keyed by instrument and time, per-minute
// summaries) and of its previous one (one table of samples) are both read.
struct DatabaseInstrument {
    QString bus;
    int address = 0;
    QString name, type, version;                // as the logger knew them; empty where not known
    std::int64_t samples = -1;                  // counted only in a file of the previous layout
    std::int64_t firstUtcMs = 0, lastUtcMs = 0; // of the samples and the summaries
    // The span of the samples themselves (none: only summaries are left).
    std::optional<std::int64_t> firstSampleUtcMs, lastSampleUtcMs;
};
// Read from the file's table of instruments without going through its samples.
std::vector<DatabaseInstrument> ListDatabaseInstruments(const QString& fileName);
// The samples of one instrument taken from fromUtcMs to toUtcMs (both included), in time order.
ViewSeries ReadDatabaseSeries(const QString& fileName, const QString& bus, int address,
                              std::int64_t fromUtcMs, std::int64_t toUtcMs,
                              const ReadProgress& progress = {});

// The summaries of the minutes that start from fromUtcMs to toUtcMs, in time order; none in a file
// of the previous layout.
std::vector<MinuteRow> ReadDatabaseMinutes(const QString& fileName, const QString& bus, int address,
                                           std::int64_t fromUtcMs, std::int64_t toUtcMs,
                                           const ReadProgress& progress = {});

// What a span of one instrument needs: its samples where the file still holds them all and the
// span is short (up to kRawSpanMs) or a time above a limit is asked for (exactAboveLimits), else
// the minute summaries (ViewSeries::minutes). The series carries the instrument's type and version.
constexpr std::int64_t kRawSpanMs = 2 * 24 * 3600 * 1000LL;
ViewSeries ReadDatabaseSpan(const QString& fileName, const QString& bus, int address, std::int64_t fromUtcMs,
                            std::int64_t toUtcMs, bool exactAboveLimits, const ReadProgress& progress = {});
// The summaries as a series: each minute's minimum and maximum at their times.
ViewSeries SeriesFromMinutes(std::vector<MinuteRow> minutes);

// The samples from fromMs to toMs (real times), both included.
void KeepSpan(ViewSeries& series, std::int64_t fromMs, std::int64_t toMs);
