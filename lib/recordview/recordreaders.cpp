#include "recordreaders.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <sqlite3.h>

#include "recordcsv.h"
#include "recordlines.h"
#include "windows1250.h"

namespace
{

constexpr float kNoValue = std::numeric_limits<float>::quiet_NaN();
// How many lines are read between two reports of the progress.
constexpr int kProgressLines = 32768;

QString Native(const QString& fileName)
{
    return QDir::toNativeSeparators(fileName);
}

[[noreturn]] void FailAtLine(const QString& fileName, qsizetype line, const QString& reason)
{
    throw RecordReadError(
        QStringLiteral("Soubor %1, řádek %2: %3").arg(Native(fileName)).arg(line).arg(reason).toStdString());
}

[[noreturn]] void FailFile(const QString& fileName, const QString& reason)
{
    throw RecordReadError(QStringLiteral("Soubor %1: %2").arg(Native(fileName), reason).toStdString());
}

[[noreturn]] void FailToOpen(const QString& fileName, const QFile& file)
{
    const QFileInfo info(fileName);
    if (!info.exists())
        FailFile(fileName, QStringLiteral("neexistuje"));
    if (info.isDir())
        FailFile(fileName, QStringLiteral("je složka, ne soubor"));
    if (!info.isReadable())
        FailFile(fileName, QStringLiteral("chybí oprávnění ke čtení"));
    FailFile(fileName, QStringLiteral("nelze otevřít (%1)").arg(file.errorString()));
}

QByteArray ReadWhole(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        FailToOpen(fileName, file);
    return file.readAll();
}

void Report(const ReadProgress& progress, qsizetype at, qsizetype size)
{
    if (progress && !progress(size > 0 ? static_cast<int>(at * 1000 / size) : 1000))
        throw RecordReadCancelled();
}

// A field's digits as a number; false unless all of it is digits.
bool Digits(const char* from, int count, int& number)
{
    number = 0;
    for (int i = 0; i < count; ++i) {
        if (from[i] < '0' || from[i] > '9')
            return false;
        number = number * 10 + (from[i] - '0');
    }
    return true;
}

// "2026-12-13T10:15:05", as the export writes it.
bool IsoWallMs(std::string_view text, std::int64_t& wallMs)
{
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':')
        return false;
    int y, mo, d, h, mi, s;
    const char* t = text.data();
    if (!Digits(t, 4, y) || !Digits(t + 5, 2, mo) || !Digits(t + 8, 2, d) || !Digits(t + 11, 2, h) ||
        !Digits(t + 14, 2, mi) || !Digits(t + 17, 2, s))
        return false;
    if (!QDate::isValid(y, mo, d) || h > 23 || mi > 59 || s > 59)
        return false;
    wallMs = WallMs(y, mo, d, h, mi, s);
    return true;
}

bool Number(std::string_view text, char decimalMark, float& value)
{
    char buffer[64];
    if (text.empty() || text.size() >= sizeof buffer)
        return false;
    std::copy(text.begin(), text.end(), buffer);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (buffer[i] == decimalMark)
            buffer[i] = '.';
        else if (buffer[i] == '.')
            return false; // a point where the mark is a comma is not this file's number
    }
    const auto [end, error] = std::from_chars(buffer, buffer + text.size(), value);
    return error == std::errc() && end == buffer + text.size() && std::isfinite(value);
}

bool Relay(std::string_view field, std::uint8_t known, std::uint8_t on, std::uint8_t& relays)
{
    if (field.empty())
        return true;
    if (field == "1")
        relays |= known | on;
    else if (field == "0")
        relays |= known;
    else
        return false;
    return true;
}

const QByteArray kCsvHeading = QStringLiteral("Datum a čas").toUtf8();
const QByteArray kMeasured = QStringLiteral("měřeno").toUtf8();
const QByteArray kHeaderWords = QStringLiteral("Začátek měření").toUtf8();

bool IsSorted(const std::vector<ViewSample>& samples)
{
    return std::is_sorted(samples.begin(), samples.end(),
                          [](const ViewSample& a, const ViewSample& b) { return a.timeMs < b.timeMs; });
}

} // namespace

RecordKind DetectRecordKind(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        FailToOpen(fileName, file);
    QByteArray start = file.read(64);
    if (start.startsWith("SQLite format 3"))
        return RecordKind::Database;
    if (start.startsWith("\xEF\xBB\xBF"))
        start.remove(0, 3);
    if (start.startsWith(kCsvHeading))
        return RecordKind::Csv;
    return RecordKind::Text;
}

ViewSeries ReadRecordCsv(const QString& fileName, const ReadProgress& progress)
{
    return ParseRecordCsv(ReadWhole(fileName), fileName, progress);
}

ViewSeries ParseRecordCsv(const QByteArray& bytes, const QString& fileName, const ReadProgress& progress)
{
    ViewSeries series;
    series.name = QFileInfo(fileName).fileName();
    const std::string_view all(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    std::size_t at = all.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    qsizetype line = 0;
    char separator = 0;
    char decimalMark = 0;
    series.samples.reserve(static_cast<std::size_t>(bytes.size() / 28));
    while (at < all.size()) {
        std::size_t end = all.find('\n', at);
        if (end == std::string_view::npos)
            end = all.size();
        std::string_view text = all.substr(at, end - at);
        at = end + 1;
        ++line;
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (line == 1) {
            const std::string_view heading(kCsvHeading.constData(),
                                           static_cast<std::size_t>(kCsvHeading.size()));
            if (text.substr(0, heading.size()) != heading || text.size() <= heading.size())
                FailAtLine(fileName, line,
                           QStringLiteral("chybí záhlaví exportu CSV (\"Datum a čas\"); soubor není export "
                                          "záznamu"));
            separator = text[heading.size()];
            if (separator != ';' && separator != ',')
                FailAtLine(fileName, line, QStringLiteral("neznámý oddělovač polí"));
            decimalMark = separator == ';' ? ',' : '.';
            continue;
        }
        if (text.empty())
            continue;
        if (line % kProgressLines == 0)
            Report(progress, static_cast<qsizetype>(at), bytes.size());
        std::string_view fields[5];
        int count = 0;
        for (std::size_t from = 0;;) {
            const std::size_t next = text.find(separator, from);
            if (count == 5)
                FailAtLine(fileName, line, QStringLiteral("více než pět polí"));
            fields[count++] = text.substr(from, next == std::string_view::npos ? next : next - from);
            if (next == std::string_view::npos)
                break;
            from = next + 1;
        }
        if (count != 5)
            FailAtLine(fileName, line, QStringLiteral("očekáváno pět polí, nalezeno %1").arg(count));
        ViewSample sample;
        if (!IsoWallMs(fields[0], sample.timeMs))
            FailAtLine(
                fileName, line,
                QStringLiteral("neplatné datum a čas \"%1\"")
                    .arg(QString::fromUtf8(fields[0].data(), static_cast<qsizetype>(fields[0].size()))));
        if (fields[1].empty())
            sample.value = kNoValue;
        else if (!Number(fields[1], decimalMark, sample.value))
            FailAtLine(
                fileName, line,
                QStringLiteral("neplatná hodnota \"%1\"")
                    .arg(QString::fromUtf8(fields[1].data(), static_cast<qsizetype>(fields[1].size()))));
        if (!Relay(fields[2], RecordSample::kRelay1Known, RecordSample::kRelay1On, sample.relays) ||
            !Relay(fields[3], RecordSample::kRelay2Known, RecordSample::kRelay2On, sample.relays))
            FailAtLine(fileName, line, QStringLiteral("stav relé má být 1, 0 nebo prázdný"));
        const std::string_view source = fields[4];
        if (source == "demo")
            sample.source = ViewSample::Demo;
        else if (source ==
                 std::string_view(kMeasured.constData(), static_cast<std::size_t>(kMeasured.size())))
            sample.source = sample.HasValue() ? ViewSample::Measured : ViewSample::NoReply;
        else
            FailAtLine(fileName, line,
                       QStringLiteral("neznámý zdroj hodnoty \"%1\"")
                           .arg(QString::fromUtf8(source.data(), static_cast<qsizetype>(source.size()))));
        if (!series.samples.empty() && sample.timeMs < series.samples.back().timeMs)
            FailAtLine(fileName, line, QStringLiteral("čas je dřívější než na předchozím řádku"));
        series.samples.push_back(sample);
    }
    if (line == 0)
        FailFile(fileName, QStringLiteral("soubor je prázdný"));
    Report(progress, bytes.size(), bytes.size());
    return series;
}

ViewSeries ReadRecordText(const QString& fileName, const QLocale& locale, const ReadProgress& progress)
{
    const QByteArray bytes = ReadWhole(fileName);
    return ParseRecordText(bytes, fileName, locale, QFileInfo(fileName).lastModified().date(), progress);
}

ViewSeries ParseRecordText(const QByteArray& bytes, const QString& fileName, const QLocale& locale,
                           const QDate& fileDate, const ReadProgress& progress)
{
    ViewSeries series;
    series.name = QFileInfo(fileName).fileName();
    const QString text = Windows1250().toUnicode(bytes);
    const QString timeFormat = LongTimeFormat(locale);
    const QString dateFormat = ShortDateFormat(locale);
    const QString header = QStringLiteral("Začátek měření");
    const auto parseTime = [&](const QString& field) {
        QTime time = QTime::fromString(field, timeFormat);
        if (!time.isValid())
            time = QTime::fromString(field, QStringLiteral("H:mm:ss"));
        return time;
    };
    const auto parseDate = [&](const QString& field) {
        QDate date = locale.toDate(field, dateFormat);
        if (!date.isValid())
            date = QDate::fromString(field, QStringLiteral("d.M.yyyy"));
        if (!date.isValid())
            date = QDate::fromString(field, Qt::ISODate);
        return date;
    };

    QDate startDate;
    int startSeconds = -1;
    std::vector<int> secondsOfDay;
    std::vector<float> values;
    qsizetype line = 0;
    const qsizetype size = text.size();
    for (qsizetype at = 0; at < size;) {
        qsizetype end = text.indexOf(u'\n', at);
        if (end < 0)
            end = size;
        QStringView row = QStringView(text).mid(at, end - at);
        at = end + 1;
        ++line;
        if (row.endsWith(u'\r'))
            row.chop(1);
        if (line % kProgressLines == 0)
            Report(progress, at, size);
        if (row.trimmed().isEmpty())
            continue;
        if (row.startsWith(header)) {
            if (!secondsOfDay.empty() || startDate.isValid())
                FailAtLine(fileName, line,
                           QStringLiteral("záhlaví \"Začátek měření\" smí být jen na začátku"));
            const QStringList parts = row.mid(header.size()).toString().split(u' ', Qt::SkipEmptyParts);
            if (parts.size() < 2)
                FailAtLine(fileName, line, QStringLiteral("v záhlaví chybí datum nebo čas"));
            startDate = parseDate(parts[0]);
            const QTime time = parseTime(parts.mid(1).join(u' '));
            if (!startDate.isValid())
                FailAtLine(fileName, line, QStringLiteral("neplatné datum \"%1\" v záhlaví").arg(parts[0]));
            if (!time.isValid())
                FailAtLine(fileName, line, QStringLiteral("neplatný čas v záhlaví"));
            startSeconds = time.msecsSinceStartOfDay() / 1000;
            continue;
        }
        const qsizetype split = row.indexOf(QStringLiteral(" ; "));
        if (split < 0)
            FailAtLine(fileName, line,
                       QStringLiteral("řádek záznamu má tvar \"hodnota ; čas\", zde je \"%1\"")
                           .arg(row.left(40).toString()));
        const QString valueText = row.left(split).trimmed().toString();
        const QTime time = parseTime(row.mid(split + 3).trimmed().toString());
        if (!time.isValid())
            FailAtLine(fileName, line,
                       QStringLiteral("neplatný čas \"%1\"").arg(row.mid(split + 3).toString()));
        bool ok = false;
        float value = locale.toFloat(valueText, &ok);
        if (!ok)
            value = QLocale::c().toFloat(valueText, &ok);
        if (!ok)
            FailAtLine(fileName, line, QStringLiteral("neplatná hodnota \"%1\"").arg(valueText));
        secondsOfDay.push_back(time.msecsSinceStartOfDay() / 1000);
        values.push_back(value);
    }
    if (secondsOfDay.empty() && !startDate.isValid())
        FailFile(fileName, QStringLiteral("neobsahuje žádný řádek záznamu"));

    // Each time earlier than the one before it is past a midnight.
    std::vector<int> dayOf(secondsOfDay.size());
    int day = 0;
    int previous = startSeconds;
    for (std::size_t i = 0; i < secondsOfDay.size(); ++i) {
        if (previous >= 0 && secondsOfDay[i] < previous)
            ++day;
        dayOf[i] = day;
        previous = secondsOfDay[i];
    }
    QDate first = startDate;
    if (!first.isValid()) {
        first = fileDate.addDays(-day);
        series.notes << QStringLiteral(
                            "Záznam nemá záhlaví s datem: datum je odvozeno od data změny souboru (%1).")
                            .arg(fileDate.toString(QStringLiteral("d.M.yyyy")));
    }
    const std::int64_t base = WallMs(first.year(), first.month(), first.day(), 0, 0, 0);
    series.samples.resize(secondsOfDay.size());
    for (std::size_t i = 0; i < secondsOfDay.size(); ++i) {
        ViewSample& sample = series.samples[i];
        sample.timeMs = base + (static_cast<std::int64_t>(dayOf[i]) * 86400 + secondsOfDay[i]) * 1000;
        sample.value = values[i];
    }
    Report(progress, size, size);
    return series;
}

namespace
{

class Database
{
public:
    explicit Database(const QString& fileName) : fileName(fileName)
    {
        if (!QFileInfo::exists(fileName))
            FailFile(fileName, QStringLiteral("neexistuje"));
        // Read-only and without creating anything: a running logger keeps its file to itself. One
        // thread uses the connection, which so needs no lock around each call.
        const QByteArray path = QFile::encodeName(fileName);
        if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK)
            Fail(QStringLiteral("nelze otevřít databázi"));
        sqlite3_busy_timeout(db, 2000);
    }
    ~Database() { sqlite3_close(db); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3_stmt* Prepare(const char* sql)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
            Fail(QStringLiteral("není databází záznamníku"));
        return statement;
    }
    [[noreturn]] void Fail(const QString& what)
    {
        FailFile(fileName, QStringLiteral("%1 (%2)").arg(what, QString::fromUtf8(sqlite3_errmsg(db))));
    }

    QString fileName;
    sqlite3* db = nullptr;
};

struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// The local wall clock of a UTC time, with the zone's offset looked up once an hour of samples.
class LocalClock
{
public:
    std::int64_t Wall(std::int64_t utcMs)
    {
        const std::int64_t hour = utcMs / 3600000;
        if (hour != lastHour) {
            lastHour = hour;
            offsetMs = QDateTime::fromMSecsSinceEpoch(utcMs, Qt::LocalTime).offsetFromUtc() * 1000LL;
        }
        return utcMs + offsetMs;
    }

private:
    std::int64_t lastHour = std::numeric_limits<std::int64_t>::min();
    std::int64_t offsetMs = 0;
};

} // namespace

std::vector<DatabaseInstrument> ListDatabaseInstruments(const QString& fileName)
{
    Database db(fileName);
    const Statement list(db.Prepare(
        "SELECT bus, address, count(*), min(time_ms), max(time_ms) FROM samples GROUP BY bus, address "
        "ORDER BY bus, address"));
    std::vector<DatabaseInstrument> instruments;
    int step;
    while ((step = sqlite3_step(list.get())) == SQLITE_ROW) {
        DatabaseInstrument instrument;
        instrument.bus = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(list.get(), 0)));
        instrument.address = sqlite3_column_int(list.get(), 1);
        instrument.samples = sqlite3_column_int64(list.get(), 2);
        instrument.firstUtcMs = sqlite3_column_int64(list.get(), 3);
        instrument.lastUtcMs = sqlite3_column_int64(list.get(), 4);
        instruments.push_back(instrument);
    }
    if (step != SQLITE_DONE)
        db.Fail(QStringLiteral("chyba při čtení databáze"));
    return instruments;
}

ViewSeries ReadDatabaseSeries(const QString& fileName, const QString& bus, int address,
                              std::int64_t fromUtcMs, std::int64_t toUtcMs, const ReadProgress& progress)
{
    Database db(fileName);
    ViewSeries series;
    series.bus = bus;
    series.address = address;
    series.name = QStringLiteral("%1:%2").arg(bus).arg(address);
    const QByteArray busBytes = bus.toUtf8();

    // One pass over the rows, without counting them first (a count costs as much as the reading):
    // the progress goes by the time of the row read, over the part of the span the table holds,
    // which its time index gives at once.
    const Statement bounds(
        db.Prepare("SELECT (SELECT min(time_ms) FROM samples), (SELECT max(time_ms) FROM samples)"));
    if (sqlite3_step(bounds.get()) != SQLITE_ROW)
        db.Fail(QStringLiteral("chyba při čtení databáze"));
    const std::int64_t firstMs = std::max<std::int64_t>(fromUtcMs, sqlite3_column_int64(bounds.get(), 0));
    const std::int64_t lastMs = std::min<std::int64_t>(toUtcMs, sqlite3_column_int64(bounds.get(), 1));
    // Over most of the table's time the rows are read in the table's own order, which the logger
    // wrote in time order, and sorted afterwards where the clock went back; that is half as costly as
    // looking each row up from the time index, which only pays for a short part of a long table.
    const bool mostOfTable =
        lastMs - firstMs >=
        (sqlite3_column_int64(bounds.get(), 1) - sqlite3_column_int64(bounds.get(), 0)) / 2;
    const Statement rows(
        db.Prepare(mostOfTable ? "SELECT time_ms, value, relay1, relay2, state FROM samples NOT INDEXED "
                                 "WHERE bus = ?1 AND address = ?2 AND time_ms BETWEEN ?3 AND ?4 "
                                 "ORDER BY id"
                               : "SELECT time_ms, value, relay1, relay2, state FROM samples "
                                 "WHERE bus = ?1 AND address = ?2 AND time_ms BETWEEN ?3 AND ?4 "
                                 "ORDER BY time_ms, id"));
    sqlite3_bind_text(rows.get(), 1, busBytes.constData(), static_cast<int>(busBytes.size()), SQLITE_STATIC);
    sqlite3_bind_int(rows.get(), 2, address);
    sqlite3_bind_int64(rows.get(), 3, fromUtcMs);
    sqlite3_bind_int64(rows.get(), 4, toUtcMs);
    LocalClock clock;
    int step;
    std::int64_t read = 0;
    sqlite3_stmt* const row = rows.get();
    while ((step = sqlite3_step(row)) == SQLITE_ROW) {
        const std::int64_t utcMs = sqlite3_column_int64(row, 0);
        ViewSample sample;
        sample.timeMs = clock.Wall(utcMs);
        const bool hasValue = sqlite3_column_type(row, 1) != SQLITE_NULL;
        // The state's first letter tells 'measured', 'no reply' and 'bad reply' apart.
        const unsigned char* state = sqlite3_column_text(row, 4);
        const char kind = state != nullptr ? static_cast<char>(state[0]) : 0;
        if (kind == 'm' && hasValue) {
            sample.value = static_cast<float>(sqlite3_column_double(row, 1));
            sample.source = ViewSample::Measured;
            sample.relays = RecordSample::kRelay1Known | RecordSample::kRelay2Known |
                            (sqlite3_column_int(row, 2) != 0 ? RecordSample::kRelay1On : 0) |
                            (sqlite3_column_int(row, 3) != 0 ? RecordSample::kRelay2On : 0);
        } else {
            sample.value = kNoValue;
            sample.source = kind == 'b' ? ViewSample::BadReply : ViewSample::NoReply;
        }
        series.samples.push_back(sample);
        if (++read % kProgressLines == 0)
            Report(progress, static_cast<qsizetype>(std::max<std::int64_t>(0, utcMs - firstMs)),
                   static_cast<qsizetype>(std::max<std::int64_t>(1, lastMs - firstMs)));
    }
    if (step != SQLITE_DONE)
        db.Fail(QStringLiteral("chyba při čtení databáze"));
    // The vector grew by doubling: what was not filled goes back.
    if (series.samples.capacity() > series.samples.size() + series.samples.size() / 4)
        series.samples.shrink_to_fit();
    // A change of the clock back (the end of summer time) must not run the record backwards.
    if (!IsSorted(series.samples))
        std::stable_sort(series.samples.begin(), series.samples.end(),
                         [](const ViewSample& a, const ViewSample& b) { return a.timeMs < b.timeMs; });
    Report(progress, 1, 1);
    return series;
}

void KeepSpan(ViewSeries& series, std::int64_t fromWallMs, std::int64_t toWallMs)
{
    auto& s = series.samples;
    const auto first = std::lower_bound(s.begin(), s.end(), fromWallMs,
                                        [](const ViewSample& a, std::int64_t t) { return a.timeMs < t; });
    const auto last = std::upper_bound(first, s.end(), toWallMs,
                                       [](std::int64_t t, const ViewSample& a) { return t < a.timeMs; });
    s.erase(last, s.end());
    s.erase(s.begin(), first);
}
