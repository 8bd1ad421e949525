/*
 * Builds one small sample per recorded value and turns the collected samples into CSV.
 * MakeRecordSample packs the wall clock reading, its offset from UTC and the relay states; the
 * text functions unpack them again, and RecordCsvBytes joins them into rows. Samples should be
 * made in time order, each given the one before it, because that decides which pass of a repeated
 * hour is meant.
 */
#include "recordcsv.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "wholefile.h"
#include "zoneclock.h"

namespace
{

// The same moment as kEpochMs; stored wallSeconds count from it, so the two must agree.
const QDate kEpoch(2000, 1, 1);
// 2000-01-01 00:00 in milliseconds since 1970-01-01 00:00.
constexpr std::int64_t kEpochMs = 946684800000LL;

QByteArray Number(float value, const QLocale& locale)
{
    // NaN and infinities become an empty field.
    if (!std::isfinite(value))
        return {};
    // The shortest text that reads back as the same float: 23.46, not 23.459999084472656.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    QByteArray number(text, end - text);
    return number.replace('.', locale.decimalPoint().toUtf8());
}

QByteArray Relay(const RecordSample& sample, std::uint8_t known, std::uint8_t on)
{
    // An unknown relay gives an empty field, distinct from "0" for one known to be off.
    if ((sample.relays & known) == 0)
        return {};
    return (sample.relays & on) != 0 ? "1" : "0";
}

} // namespace

RecordSample MakeRecordSample(const QDate& date, const QTime& time, float value, std::optional<bool> relay1,
                              std::optional<bool> relay2, bool demo, const RecordSample* previous)
{
    RecordSample sample;
    // Dates before 2000 count as day 0, since a negative number would wrap in the unsigned field.
    const qint64 days = std::max<qint64>(0, kEpoch.daysTo(date));
    sample.wallSeconds = static_cast<std::uint32_t>(days * 86400 + time.msecsSinceStartOfDay() / 1000);
    // ZoneClock remembers the last span of constant offset, so successive samples seldom need a
    // zone lookup; one per thread needs no lock.
    static thread_local ZoneClock clock;
    const std::int64_t wallMs = kEpochMs + sample.wallSeconds * 1000LL;
    std::optional<std::int64_t> realMs;
    // Wall time minus offset is the real time of the previous sample. After 02:59:59 at +02:00, a
    // reading of 02:00:00 would lie earlier under the same offset, so Forward moves on to +01:00.
    if (previous != nullptr && previous->offsetMinutes != RecordSample::kNoOffset)
        realMs = clock.Forward(wallMs,
                               kEpochMs + previous->wallSeconds * 1000LL - previous->offsetMinutes * 60000LL);
    // Reached with no usable previous sample, or when the wall time does not come again soon after
    // it.
    if (!realMs)
        realMs = clock.FirstPass(wallMs);
    sample.offsetMinutes = static_cast<std::int16_t>((wallMs - *realMs) / 60000);
    sample.value = value;
    // Relay 1 on and relay 2 unknown give 0x03.
    if (relay1)
        sample.relays |= RecordSample::kRelay1Known | (*relay1 ? RecordSample::kRelay1On : 0);
    if (relay2)
        sample.relays |= RecordSample::kRelay2Known | (*relay2 ? RecordSample::kRelay2On : 0);
    sample.demo = demo;
    return sample;
}

QString SampleTimeText(const RecordSample& sample)
{
    // The wall clock as it was read, without a zone: no day of a time change moves it.
    const QDate date = kEpoch.addDays(sample.wallSeconds / 86400);
    const QTime time = QTime(0, 0).addSecs(static_cast<int>(sample.wallSeconds % 86400));
    return date.toString(Qt::ISODate) + u'T' + time.toString(Qt::ISODate);
}

QString SampleOffsetText(const RecordSample& sample)
{
    if (sample.offsetMinutes == RecordSample::kNoOffset)
        return {};
    // The sign is written separately, because -30 minutes has zero hours and must still read
    // "-00:30".
    const int minutes = std::abs(sample.offsetMinutes);
    return QStringLiteral("%1%2:%3")
        .arg(QLatin1Char(sample.offsetMinutes < 0 ? '-' : '+'))
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QByteArray RecordCsvBytes(const RecordSamples& samples, const QLocale& locale)
{
    const char separator = locale.decimalPoint() == QStringLiteral(",") ? ';' : ',';
    QByteArray csv("\xEF\xBB\xBF");
    csv.reserve(static_cast<qsizetype>(samples.size()) * 40 + 64);
    // Fields are not quoted, so none may contain the separator; an empty one still gets its place,
    // which keeps the columns aligned.
    const auto row = [&csv, separator](std::initializer_list<QByteArray> fields) {
        bool first = true;
        for (const QByteArray& field : fields) {
            if (!first)
                csv += separator;
            csv += field;
            first = false;
        }
        csv += "\r\n";
    };
    row({QStringLiteral("Datum a čas").toUtf8(), "Hodnota", QStringLiteral("Relé 1").toUtf8(),
         QStringLiteral("Relé 2").toUtf8(), "Zdroj", "Posun od UTC"});
    for (const RecordSample& sample : samples) {
        // The order must match the header row above.
        row({SampleTimeText(sample).toLatin1(), Number(sample.value, locale),
             Relay(sample, RecordSample::kRelay1Known, RecordSample::kRelay1On),
             Relay(sample, RecordSample::kRelay2Known, RecordSample::kRelay2On),
             sample.demo ? QByteArray("demo") : QStringLiteral("měřeno").toUtf8(),
             SampleOffsetText(sample).toLatin1()});
    }
    return csv;
}

void SaveRecordCsv(const QString& fileName, const RecordSamples& samples, const QLocale& locale)
{
    SaveFileBytes(fileName, RecordCsvBytes(samples, locale));
}
