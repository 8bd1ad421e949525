#include "recordcsv.h"

#include <charconv>
#include <cmath>

#include "wholefile.h"

namespace
{

const QDate kEpoch(2000, 1, 1);

QByteArray Number(float value, const QLocale& locale)
{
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
    if ((sample.relays & known) == 0)
        return {};
    return (sample.relays & on) != 0 ? "1" : "0";
}

} // namespace

RecordSample MakeRecordSample(const QDate& date, const QTime& time, float value, std::optional<bool> relay1,
                              std::optional<bool> relay2, bool demo)
{
    RecordSample sample;
    const qint64 days = std::max<qint64>(0, kEpoch.daysTo(date));
    sample.wallSeconds = static_cast<std::uint32_t>(days * 86400 + time.msecsSinceStartOfDay() / 1000);
    sample.value = value;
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

QByteArray RecordCsvBytes(const RecordSamples& samples, const QLocale& locale)
{
    const char separator = locale.decimalPoint() == QStringLiteral(",") ? ';' : ',';
    QByteArray csv("\xEF\xBB\xBF");
    csv.reserve(static_cast<qsizetype>(samples.size()) * 40 + 64);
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
         QStringLiteral("Relé 2").toUtf8(), "Zdroj"});
    for (const RecordSample& sample : samples) {
        row({SampleTimeText(sample).toLatin1(), Number(sample.value, locale),
             Relay(sample, RecordSample::kRelay1Known, RecordSample::kRelay1On),
             Relay(sample, RecordSample::kRelay2Known, RecordSample::kRelay2On),
             sample.demo ? QByteArray("demo") : QStringLiteral("měřeno").toUtf8()});
    }
    return csv;
}

void SaveRecordCsv(const QString& fileName, const RecordSamples& samples, const QLocale& locale)
{
    SaveFileBytes(fileName, RecordCsvBytes(samples, locale));
}
