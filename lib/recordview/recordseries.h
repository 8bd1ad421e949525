#pragma once

// A record brought back for looking at: the samples of one instrument in time order, from the CSV
// export, a text record file or the logger's database. Times are the local wall clock as the
// program or the logger's host showed it, in milliseconds since 1970-01-01 00:00 of that clock (no
// zone), so that a record made in summer shows the hours it was made in.

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>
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
    std::int64_t utcMs = 0;  // the minute's start
    std::int64_t wallMs = 0; // the same, on the local wall clock
    int samples = 0, values = 0;
    float minimum = 0, maximum = 0;
    int minimumAtMs = 0, maximumAtMs = 0; // from the minute's start
    double sum = 0;
    std::int64_t valueMs = 0, noValueMs = 0, stepMs = 1000;
    std::array<std::int64_t, 2> relayOnMs{};
    std::array<int, 2> relayStarts{};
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
    QStringList notes; // what the reader had to assume ("the date from the file's time", ...)
};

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

// The local wall time of a date and time of day, and back.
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
