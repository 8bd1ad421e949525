// Records across the changes of the clock (TZ=Europe/Prague): the text record, the CSV export of
// before and of now, read back to the real times that Python's own zone tables give, and the
// program's export read by its own viewer.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <QProcess>
#include <QTextCodec>

#include "recordcsv.h"
#include "recordreaders.h"
#include "recordstats.h"

namespace
{

// A sample as the zone's own tables give it: the real time, the wall clock and its offset.
struct Reference {
    std::int64_t utcMs = 0;
    QDate date;
    QTime time;
    QString offset; // "+02:00"
};

// count samples stepS apart from the UTC time firstUtc, by Python's zoneinfo.
std::vector<Reference> ZoneReference(const QString& firstUtc, int count, int stepS)
{
    const QString script = QStringLiteral(
        "import sys, datetime, zoneinfo\n"
        "z = zoneinfo.ZoneInfo('Europe/Prague')\n"
        "t = datetime.datetime.fromisoformat(sys.argv[1]).replace(tzinfo=datetime.timezone.utc)\n"
        "for i in range(int(sys.argv[2])):\n"
        "    u = t + datetime.timedelta(seconds=i * int(sys.argv[3]))\n"
        "    l = u.astimezone(z)\n"
        "    print(int(u.timestamp()) * 1000, l.strftime('%Y-%m-%d %H:%M:%S'), l.isoformat()[-6:])\n");
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"), script, firstUtc, QString::number(count), QString::number(stepS)});
    EXPECT_TRUE(python.waitForFinished(60000));
    std::vector<Reference> out;
    for (const QString& line :
         QString::fromLatin1(python.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split(u' ');
        out.push_back({f[0].toLongLong(), QDate::fromString(f[1], Qt::ISODate),
                       QTime::fromString(f[2], Qt::ISODate), f[3]});
    }
    EXPECT_EQ(out.size(), static_cast<std::size_t>(count)) << python.readAllStandardError().toStdString();
    return out;
}

QString Iso(const Reference& r)
{
    return r.date.toString(Qt::ISODate) + u'T' + r.time.toString(Qt::ISODate);
}

float ValueOf(std::size_t i)
{
    return static_cast<float>(i % 100) / 4;
}

bool Relay1Of(std::size_t i)
{
    return (i / 30) % 2 == 1;
}

QByteArray TextRecord(const std::vector<Reference>& refs)
{
    QString text = QStringLiteral("Začátek měření    %1     %2\r\n")
                       .arg(refs.front().date.toString(QStringLiteral("dd.MM.yyyy")),
                            refs.front().time.toString(QStringLiteral("H:mm:ss")));
    for (std::size_t i = 0; i < refs.size(); ++i)
        text += QStringLiteral("%1 ; %2\r\n")
                    .arg(QLocale(QLocale::Czech).toString(ValueOf(i), 'f', 2),
                         refs[i].time.toString(QStringLiteral("H:mm:ss")));
    return QTextCodec::codecForName("Windows-1250")->fromUnicode(text);
}

QByteArray CsvRecord(const std::vector<Reference>& refs, bool withOffset)
{
    QString csv = QStringLiteral("\xFEFF") + QStringLiteral("Datum a čas;Hodnota;Relé 1;Relé 2;Zdroj") +
                  (withOffset ? QStringLiteral(";Posun od UTC") : QString()) + QStringLiteral("\r\n");
    for (std::size_t i = 0; i < refs.size(); ++i) {
        csv += QStringLiteral("%1;%2;%3;0;měřeno")
                   .arg(Iso(refs[i]), QString::number(ValueOf(i)).replace(u'.', u','),
                        Relay1Of(i) ? QStringLiteral("1") : QStringLiteral("0"));
        if (withOffset)
            csv += u';' + refs[i].offset;
        csv += QStringLiteral("\r\n");
    }
    return csv.toUtf8();
}

// "25.10.2026 02:30:00", with the offset where the reference shows that wall time twice.
QString ExpectedShown(const std::vector<Reference>& refs, std::size_t i)
{
    QString text =
        refs[i].date.toString(QStringLiteral("d.M.yyyy")) + u' ' + refs[i].time.toString(Qt::ISODate);
    const auto twice = std::count_if(refs.begin(), refs.end(), [&](const Reference& r) {
        return r.date == refs[i].date && r.time == refs[i].time;
    });
    return twice > 1 ? text + u' ' + refs[i].offset : text;
}

struct Change {
    const char* name;
    const char* firstUtc; // an hour and a half before the change
};
const Change kChanges[] = {{"end of summer time", "2026-10-24T23:30:00"},
                           {"start of summer time", "2026-03-28T23:30:00"}};
constexpr int kCount = 1080; // three hours, one sample in ten seconds
constexpr int kStepS = 10;

} // namespace

// Every format read across both changes: each sample at its real time, no outage, the length the
// real time, the relay's switches counted once, and the repeated hour shown with its offset.
TEST(ViewerClock, EveryFormatReadsBothChangesAtTheirRealTimes)
{
    for (const Change& change : kChanges) {
        const std::vector<Reference> refs =
            ZoneReference(QString::fromLatin1(change.firstUtc), kCount, kStepS);
        ASSERT_EQ(refs.size(), static_cast<std::size_t>(kCount));
        const struct {
            const char* format;
            ViewSeries series;
            bool relays;
        } reads[] = {
            {"text",
             ParseRecordText(TextRecord(refs), QStringLiteral("z.txt"), QLocale(QLocale::Czech), QDate()),
             false},
            {"csv before the offset", ParseRecordCsv(CsvRecord(refs, false), QStringLiteral("a.csv")), true},
            {"csv with the offset", ParseRecordCsv(CsvRecord(refs, true), QStringLiteral("b.csv")), true},
        };
        for (const auto& read : reads) {
            SCOPED_TRACE(std::string(change.name) + ", " + read.format);
            const auto& samples = read.series.samples;
            ASSERT_EQ(samples.size(), refs.size());
            EXPECT_TRUE(read.series.notes.isEmpty()) << read.series.notes.join(u'\n').toStdString();
            int wrong = 0;
            for (std::size_t i = 0; i < refs.size() && wrong < 5; ++i) {
                if (samples[i].timeMs != refs[i].utcMs ||
                    ShownText(read.series, samples[i].timeMs) != ExpectedShown(refs, i)) {
                    ++wrong;
                    ADD_FAILURE() << "sample " << i << " "
                                  << ShownText(read.series, samples[i].timeMs).toStdString() << " at "
                                  << samples[i].timeMs << ", expected "
                                  << ExpectedShown(refs, i).toStdString() << " at " << refs[i].utcMs;
                }
            }
            const RecordStatistics stats = ComputeStatistics(samples, 0, samples.size());
            EXPECT_EQ(stats.stepMs, kStepS * 1000);
            EXPECT_TRUE(stats.outages.empty())
                << ShownText(read.series, stats.outages.front().startMs).toStdString();
            EXPECT_EQ(stats.toMs - stats.fromMs, (kCount - 1) * kStepS * 1000LL);
            EXPECT_EQ(stats.valueMs, kCount * kStepS * 1000LL);
            if (read.relays) {
                int switches = 0;
                for (std::size_t i = 1; i < refs.size(); ++i)
                    switches += Relay1Of(i) && !Relay1Of(i - 1);
                EXPECT_EQ(stats.relays[0].switchedOn, switches);
            }
        }
    }
}

// The program's own export across 03:00 -> 02:00 writes each time's offset as the zone's tables
// give it, and the viewer reads it back to the same real times.
TEST(ViewerClock, TheProgramsExportCarriesTheOffsetAndReadsBack)
{
    for (const Change& change : kChanges) {
        SCOPED_TRACE(change.name);
        const std::vector<Reference> refs =
            ZoneReference(QString::fromLatin1(change.firstUtc), kCount, kStepS);
        ASSERT_EQ(refs.size(), static_cast<std::size_t>(kCount));
        RecordSamples samples;
        for (std::size_t i = 0; i < refs.size(); ++i)
            samples.push_back(MakeRecordSample(refs[i].date, refs[i].time, ValueOf(i), Relay1Of(i), false,
                                               false, samples.empty() ? nullptr : &samples.back()));
        const QByteArray csv = RecordCsvBytes(samples, QLocale(QLocale::Czech));
        const QList<QByteArray> rows = csv.split('\n');
        ASSERT_GE(rows.size(), kCount + 1);
        EXPECT_TRUE(rows[0].trimmed().endsWith(";Posun od UTC")) << rows[0].toStdString();
        for (std::size_t i = 0; i < refs.size(); ++i) {
            const QByteArray row = rows[static_cast<qsizetype>(i) + 1].trimmed();
            ASSERT_TRUE(row.startsWith(Iso(refs[i]).toLatin1() + ';')) << row.toStdString();
            ASSERT_TRUE(row.endsWith(';' + refs[i].offset.toLatin1())) << row.toStdString();
        }
        const ViewSeries read = ParseRecordCsv(csv, QStringLiteral("export.csv"));
        ASSERT_EQ(read.samples.size(), refs.size());
        for (std::size_t i = 0; i < refs.size(); ++i)
            ASSERT_EQ(read.samples[i].timeMs, refs[i].utcMs) << i;
    }
}

// A text record's step back of the wall time: past a midnight it is the next day, a step back that
// no change of the clock explains is the clock set back, shown as such and never as a day.
TEST(ViewerClock, TextRecordTellsAMidnightFromAClockSetBack)
{
    constexpr std::int64_t kCet = 3600 * 1000; // December: an hour ahead of UTC
    const std::int64_t day = QDateTime(QDate(2026, 12, 13), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    const auto at = [&](int dayOffset, int h, int m, int s) {
        return day + dayOffset * 86400000LL + ((h * 60 + m) * 60 + s) * 1000LL - kCet;
    };
    const struct {
        const char* name;
        QByteArray lines;
        std::vector<std::int64_t> real;
        bool setBack;
    } cases[] = {
        {"midnight",
         "23:59:50\r\n1,0 ; 23:59:55\r\n2,0 ; 0:00:05\r\n3,0 ; 0:00:15\r\n",
         {at(0, 23, 59, 55), at(1, 0, 0, 5), at(1, 0, 0, 15)},
         false},
        {"set back 40 min",
         "10:00:00\r\n1,0 ; 10:00:00\r\n2,0 ; 10:00:10\r\n3,0 ; 9:20:20\r\n4,0 ; 9:20:30\r\n",
         {at(0, 10, 0, 0), at(0, 10, 0, 10), at(0, 10, 0, 20), at(0, 10, 0, 30)},
         true},
        {"midnight after a stop",
         "20:00:00\r\n1,0 ; 20:00:00\r\n2,0 ; 20:00:10\r\n3,0 ; 7:00:00\r\n",
         {at(0, 20, 0, 0), at(0, 20, 0, 10), at(1, 7, 0, 0)},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = QByteArray("Za\xE8\xE1tek m\xEC\xF8"
                                            "en\xED    13.12.2026     ") +
                                 c.lines;
        const ViewSeries series =
            ParseRecordText(bytes, QStringLiteral("z.txt"), QLocale(QLocale::Czech), QDate());
        ASSERT_EQ(series.samples.size(), c.real.size());
        for (std::size_t i = 0; i < c.real.size(); ++i)
            EXPECT_EQ(series.samples[i].timeMs, c.real[i]) << i;
        const bool noted =
            series.notes.join(u' ').contains(QStringLiteral("Hodiny byly posunuty zpět o 0:39:50"));
        EXPECT_EQ(noted, c.setBack) << series.notes.join(u'\n').toStdString();
        EXPECT_EQ(std::count_if(series.clock.begin(), series.clock.end(),
                                [](const ClockShift& s) { return s.setBack; }),
                  c.setBack ? 1 : 0);
        if (c.setBack) {
            // What the clock showed after the step.
            EXPECT_TRUE(ShownText(series, series.samples[2].timeMs)
                            .startsWith(QStringLiteral("13.12.2026 09:20:20")));
            const RecordStatistics stats = ComputeStatistics(series.samples, 0, series.samples.size());
            EXPECT_TRUE(stats.outages.empty());
        }
    }
}
