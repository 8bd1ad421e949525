#pragma once

// A record brought back for looking at: the samples of one instrument in time order, from the CSV
// export, a text record file or the logger's database. Sample times are real times (UTC, in
// milliseconds since 1970-01-01 00:00), so that order, lengths and outages hold across changes of
// the clock; beside them the series keeps what the clock showed (the program's or the logger's
// host's local time), so that a record made in summer shows the hours it was made in.

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

struct ViewSample {
    std::int64_t timeMs = 0;
    float value = 0;         // NaN where no value came
    std::uint8_t relays = 0; // the RecordSample::kRelay* bits
    enum Source : std::uint8_t { Measured, Demo, NoReply, BadReply } source = Measured;

    bool HasValue() const { return value == value; }
};

// One minute's summary of an instrument, as the logger keeps it beside the samples: the samples
// taken in the minute, their values' minimum, maximum and sum, and the times each stood for.
struct MinuteRow {
    std::int64_t utcMs = 0; // the minute's start
    int samples = 0, values = 0;
    float minimum = 0, maximum = 0;
    int minimumAtMs = 0, maximumAtMs = 0; // from the minute's start
    double sum = 0;
    std::int64_t valueMs = 0, noValueMs = 0, stepMs = 1000;
    std::array<std::int64_t, 2> relayOnMs{};
    std::array<int, 2> relayStarts{};
};

// From the real time fromMs on, the clock showed that time plus offsetS seconds: the zone's offset
// from UTC, and where the clock was set back (setBack), that step too.
struct ClockShift {
    std::int64_t fromMs = 0;
    std::int32_t offsetS = 0;
    bool setBack = false;
};

struct ViewSeries {
    QString name; // the file's name, or "bus:address" for an instrument of the database
    QString bus;  // empty outside the database
    int address = -1;
    QString instrumentType, instrumentVersion; // as the logger's database knows them
    std::vector<ViewSample> samples;
    // A long span of the database read from its minute summaries: then the samples are each
    // minute's minimum and maximum where and when they came (no relay states), and the figures
    // come from these rows.
    std::vector<MinuteRow> minutes;
    std::vector<ClockShift> clock; // in time order; none: the clock showed the real time (UTC)
    // The record tells a stop of the program from a silent instrument: it has a sample for every
    // reading while it ran (the logger's database), so that a time without samples is a stop.
    bool knowsStops = false;
    QStringList notes; // what the reader had to assume ("the date from the file's time", ...)
};

// The wall time the series' clock showed at a real time.
std::int64_t ShownMs(const ViewSeries& series, std::int64_t realMs);
// "13.12.2026 10:15:05", with the offset from UTC (" +02:00") where the clock showed that wall time
// twice (the hour at the end of summer time, a clock set back).
QString ShownText(const ViewSeries& series, std::int64_t realMs, bool withSeconds = true);

// A file that cannot be read: the Czech message names the file and, where there is one, the line.
class RecordReadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Called now and then with the share read so far (0..1000); false stops the reading, which then
// raises RecordReadCancelled.
using ReadProgress = std::function<bool(int permille)>;

class RecordReadCancelled : public std::runtime_error
{
public:
    RecordReadCancelled() : std::runtime_error("Načítání bylo přerušeno") {}
};

// The wall time of a date and time of day (milliseconds since 1970-01-01 00:00 of a clock's face),
// and back.
std::int64_t WallMs(int year, int month, int day, int hour, int minute, int second, int ms = 0);
QString WallText(std::int64_t wallMs, bool withSeconds = true); // "13.12.2026 10:15:05"

// The step at which the record was taken: the median of the steps between samples (1000 ms when
// there are too few to tell).
std::int64_t NominalStepMs(const std::vector<ViewSample>& samples);
// A step longer than this between two samples is a gap: something was missed.
inline std::int64_t GapThresholdMs(std::int64_t nominalStepMs)
{
    return nominalStepMs * 3 / 2;
}

class ZoneClock;

// Turns the wall times of a record, in the order it has them, into real times by the time zone's
// rules: the pass of the hour shown twice from the sample before, no hour where the clock skipped
// one. A step back that no rule explains is the clock set back: the record goes on one step later
// in real time, and the series notes it.
class RecordClock
{
public:
    explicit RecordClock(ZoneClock& zone) : zone(zone) {}

    // The real time of a sample shown at wallMs; offsetS: its offset from UTC where the record
    // gives it.
    std::int64_t Real(std::int64_t wallMs, std::optional<int> offsetS = std::nullopt);
    // Whether the clock shows wallMs again after the last sample (the hour shown twice).
    bool ShowsAgain(std::int64_t wallMs);
    // Hands the clock's shifts and the notes of clock set back to the series.
    void Finish(ViewSeries& series);

private:
    ZoneClock& zone;
    std::optional<std::int64_t> lastZoneMs, lastRealMs, lastWallMs;
    std::int64_t correctionMs = 0; // real less zone time, after clocks set back
    std::int64_t stepMs = 1000;    // the last regular step
    std::vector<ClockShift> shifts;
    QStringList notes;
};
