/*
 * Turns a measurement record, be it a CSV export, a text record or the logger's SQLite database,
 * into a ViewSeries of samples in UTC milliseconds. CSV and text go line by line from Lines
 * through the field parsers; RecordClock turns wall times into real ones in file order, and
 * BadLines lists the skipped lines or refuses the file. The database holds UTC, so its rows are
 * put in time order and then get the zone's clock changes. ReadDatabaseSpan chooses between raw
 * samples and minute summaries. Errors leave as RecordReadError, a cancelled reading as
 * RecordReadCancelled.
 */
#include "recordreaders.h"

#include <QBuffer>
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
#include "zoneclock.h"

namespace
{

// NaN is not equal even to itself, so a test for a missing value has to go through std::isnan or
// the like and not through ==.
constexpr float kNoValue = std::numeric_limits<float>::quiet_NaN();
// How many rows of the database are read between two reports of the progress.
constexpr int kProgressLines = 32768;
// The file is read in pieces of this size: "Přerušit" acts between two of them, and a file of any
// size needs no more than its samples and a piece in memory.
constexpr qint64 kPiece = 1 << 20;
// A line longer than this is no line of a record: it is skipped without being held whole.
constexpr qsizetype kLongestLine = 4096;
// Lines that cannot be read are skipped and listed; a file that is mostly such lines is no record.
constexpr int kListedBadLines = 10;
// With no good line yet, the hundredth bad one refuses the file, so that a large foreign file is
// given up early.
constexpr qsizetype kBadWithoutGood = 100;
// With good lines present, the file is refused from this many bad ones on, provided they outnumber
// the good: 1000 bad against 999 good is refused, 1000 against 1000 reads on.
constexpr qsizetype kBadBeyondGood = 1000;
// A step back of the wall time by less than this, that no change of the clock explains, is the
// clock set back; a longer one is past a midnight (a text record's lines carry no date).
constexpr int kSetBackUnderS = 12 * 3600;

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

// Asks the file system why the open failed, beginning with the most basic reason, since a missing
// file would also count as unreadable. What none of the checks explains is told by QFile's own
// error text, so the object that failed must be passed in.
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

// Gives the progress in thousandths: 512 KiB of 2 MiB is 250. A size of 0 counts as done, which
// avoids a division by zero, and a position beyond the size, as when the file grows meanwhile, is
// held at 1000. A callback that returns false cancels: the exception goes from here through the
// reader.
void Report(const ReadProgress& progress, qint64 at, qint64 size)
{
    if (progress && !progress(size > 0 ? static_cast<int>(std::min<qint64>(at, size) * 1000 / size) : 1000))
        throw RecordReadCancelled();
}

// The lines of a file, read a piece at a time, without their ends (LF or CR LF).
class Lines
{
public:
    // Keeps a reference to the device, which must be open and outlive this object. The size is
    // taken once, here, as the base of the progress.
    Lines(QIODevice& device, ReadProgress progress) : device(device), progress(std::move(progress))
    {
        size = device.size();
    }

    // False at the end of the file. A line too long to be a record's comes back cut (tooLong).
    bool Next(std::string_view& line)
    {
        for (;;) {
            const qsizetype end = buffer.indexOf('\n', at);
            if (end >= 0 || eof || buffer.size() - at > kLongestLine) {
                // After a last line without a line end, at stands one past the buffer, hence >=
                // and not ==. A file that ends with LF gives no extra empty line.
                if (at >= buffer.size() && eof)
                    return false;
                const qsizetype stop = end >= 0 ? end : std::min(buffer.size(), at + kLongestLine);
                // The view points into buffer, which the next Refill() changes: a caller has to
                // use or copy the line before it calls Next() again.
                line = std::string_view(buffer.constData() + at, static_cast<std::size_t>(stop - at));
                tooLong = end < 0 && !eof;
                at = stop + 1;
                ++number;
                if (tooLong)
                    skipping = true; // the rest of it up to its end goes unread
                if (!line.empty() && line.back() == '\r')
                    line.remove_suffix(1);
                return true;
            }
            Refill();
        }
    }
    // The line Next() gave last, counted from 1; 0 means that nothing was read, by which CsvFrom
    // knows an empty file.
    qsizetype Number() const { return number; }
    bool TooLong() const { return tooLong; }
    void Done() { Report(progress, size, size); }

private:
    void Refill()
    {
        // Drops what was given out and moves the unread rest to the front, so that a line cut by
        // the end of a piece is joined with its continuation before Next() searches again.
        buffer.remove(0, std::min(at, buffer.size()));
        at = 0;
        const qsizetype had = buffer.size();
        buffer.resize(had + kPiece);
        const qint64 got = device.read(buffer.data() + had, kPiece);
        // read() may give less than a piece; without this cut the unfilled tail would be taken for
        // text.
        buffer.resize(had + std::max<qint64>(0, got));
        eof = got <= 0;
        if (skipping) {
            // The rest of a line too long: up to its end.
            const qsizetype end = buffer.indexOf('\n');
            if (end < 0 && !eof) {
                buffer.clear();
            } else {
                buffer.remove(0, end < 0 ? buffer.size() : end + 1);
                skipping = false;
            }
        }
        // This throws when the reading is cancelled, so the exception comes right out of Next().
        Report(progress, device.pos(), size);
    }

    QIODevice& device;
    ReadProgress progress;
    qint64 size = 0;
    QByteArray buffer;
    qsizetype at = 0;
    qsizetype number = 0;
    bool eof = false, tooLong = false, skipping = false;
};

// The lines that could not be read: skipped and listed in the series' notes, or the file refused
// when hardly anything else is in it.
class BadLines
{
public:
    explicit BadLines(const QString& fileName) : fileName(fileName) {}

    // Counts a skipped line and keeps the texts of the first ten, so that the note stays short for
    // a file with many bad lines. good is the number of lines accepted so far, which the two
    // limits weigh against the count.
    void Add(qsizetype line, const QString& reason, qsizetype good)
    {
        // Kept apart for the refusals here and in Finish(), which both quote the first bad line.
        if (count == 0) {
            firstLine = line;
            firstReason = reason;
        }
        ++count;
        if (listed.size() < kListedBadLines)
            listed << QStringLiteral("řádek %1: %2").arg(line).arg(reason);
        if ((good == 0 && count >= kBadWithoutGood) || (count >= kBadBeyondGood && count > good))
            FailFile(fileName, QStringLiteral("není záznamem měření (%1 z prvních %2 řádků nelze přečíst; "
                                              "řádek %3: %4)")
                                   .arg(count)
                                   .arg(line)
                                   .arg(firstLine)
                                   .arg(firstReason));
    }
    // Refuses a file without a good line; notes what was skipped.
    qsizetype Count() const { return count; }
    // To be called after the last line. Bad lines without a good one refuse the file with the
    // first reason; otherwise they go into the notes, the list ending in "..." when more than ten
    // were met. Without bad lines nothing happens, so a file with neither kind passes.
    void Finish(qsizetype good, ViewSeries& series) const
    {
        if (count == 0)
            return;
        if (good == 0)
            FailAtLine(fileName, firstLine, firstReason);
        series.notes << QStringLiteral("Přeskočeno řádků, které nelze přečíst: %1 (%2%3)")
                            .arg(count)
                            .arg(listed.join(QStringLiteral("; ")))
                            .arg(count > listed.size() ? QStringLiteral("; ...") : QString());
    }

private:
    QString fileName;
    qsizetype count = 0;
    qsizetype firstLine = 0;
    QString firstReason;
    QStringList listed;
};

// A line's bytes as text for a message: short, Windows-1250 or UTF-8 as the file has it.
QString Shown(std::string_view text, bool windows1250)
{
    // Forty bytes are enough for a message. In UTF-8 the cut may fall inside a character, which
    // fromUtf8 replaces instead of failing.
    const auto part = QByteArray(text.data(), static_cast<qsizetype>(std::min<std::size_t>(text.size(), 40)));
    QString shown = windows1250 ? Windows1250().toUnicode(part) : QString::fromUtf8(part);
    for (QChar& c : shown)
        if (!c.isPrint())
            c = u'?';
    return shown;
}

// A field's digits as a number; false unless all of it is digits.
bool Digits(const char* from, int count, int& number)
{
    // number is changed even when the answer is false. Nine digits fit an int, and the callers ask
    // for four at most; they also have to make sure that count characters can be read.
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
    // The length is tested first, which makes the fixed positions below readable. Fractions of a
    // second or a zone suffix make the text longer and so are refused.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':')
        return false;
    int y, mo, d, h, mi, s;
    const char* t = text.data();
    if (!Digits(t, 4, y) || !Digits(t + 5, 2, mo) || !Digits(t + 8, 2, d) || !Digits(t + 11, 2, h) ||
        !Digits(t + 14, 2, mi) || !Digits(t + 17, 2, s))
        return false;
    // QDate knows the month lengths and leap years, so 2026-02-29 is refused; so are 24:00:00 and
    // a leap second such as 23:59:60.
    if (!QDate::isValid(y, mo, d) || h > 23 || mi > 59 || s > 59)
        return false;
    wallMs = WallMs(y, mo, d, h, mi, s);
    return true;
}

// "+01:00", "-05:30", "Z": the offset from UTC in seconds.
bool IsoOffset(std::string_view text, int& seconds)
{
    if (text == "Z") {
        seconds = 0;
        return true;
    }
    int h, m;
    if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':' ||
        !Digits(text.data() + 1, 2, h) || !Digits(text.data() + 4, 2, m) || h > 18 || m > 59)
        return false;
    // The sign covers the minutes too: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    seconds = (text[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
    return true;
}

// "10:15:05" or "9:05:00": the seconds of the day.
bool PlainTime(std::string_view text, int& seconds)
{
    int h, m, s;
    // The length tells the digits of the hour: 8 characters mean two, 7 mean one, and with 0 the
    // test below stops before it indexes the text. "9:05:00" gives (9 * 60 + 5) * 60 = 32700.
    const std::size_t hours = text.size() == 8 ? 2 : (text.size() == 7 ? 1 : 0);
    if (hours == 0 || text[hours] != ':' || text[hours + 3] != ':' ||
        !Digits(text.data(), static_cast<int>(hours), h) || !Digits(text.data() + hours + 1, 2, m) ||
        !Digits(text.data() + hours + 4, 2, s) || h > 23 || m > 59 || s > 59)
        return false;
    seconds = (h * 60 + m) * 60 + s;
    return true;
}

// Reads a number with the given decimal mark, whatever the system's locale: the mark becomes a
// point in a copy, which std::from_chars then reads. With a comma as the mark "12,5" is 12.5 and
// "1.234,5" is refused. Spaces, a leading plus, inf and nan are refused as well. value may be
// changed even when the answer is false.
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
    // from_chars stops at the first character it cannot use and still reports success, so end has
    // to be compared too, or "12x" would pass as 12.
    const auto [end, error] = std::from_chars(buffer, buffer + text.size(), value);
    return error == std::errc() && end == buffer + text.size() && std::isfinite(value);
}

// A relay has two bits, known and on. "0" sets known alone, "1" both and an empty field neither,
// which keeps an unknown state apart from off. Bits are added to what relays holds, so two calls
// can fill one byte.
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

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The view borrows the array's bytes, so the array has to outlive it unchanged.
std::string_view View(const QByteArray& bytes)
{
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

// Equal times count as sorted, so samples of the same moment cause no sorting.
bool IsSorted(const std::vector<ViewSample>& samples)
{
    return std::is_sorted(samples.begin(), samples.end(),
                          [](const ViewSample& a, const ViewSample& b) { return a.timeMs < b.timeMs; });
}

// Held as UTF-8 bytes, so that a file's bytes are compared without decoding them first.
const QByteArray kCsvHeading = QStringLiteral("Datum a čas").toUtf8();
const QByteArray kMeasured = QStringLiteral("měřeno").toUtf8();

// Opens the file or throws from the constructor, so whoever holds an OpenFile has a readable
// device. QFile closes it at the end of the scope, also when the reading throws.
class OpenFile
{
public:
    explicit OpenFile(const QString& fileName) : file(fileName)
    {
        if (!file.open(QIODevice::ReadOnly))
            FailToOpen(fileName, file);
    }
    QFile file;
};

// A device over bytes in memory, which lets CsvFrom and TextFrom serve both sources. The bytes are
// not copied and must outlive the object. QBuffer takes a pointer to non-const, hence the cast;
// the read-only mode keeps the bytes unchanged.
class OpenBytes
{
public:
    explicit OpenBytes(const QByteArray& bytes) : buffer(const_cast<QByteArray*>(&bytes))
    {
        buffer.open(QIODevice::ReadOnly);
    }
    QBuffer buffer;
};

// The first line settles the separator, decimal mark and number of columns for the rest of the
// file. A data row has to pass its checks before it reaches the clock or the samples, so a skipped
// row leaves no trace but its entry in bad.
ViewSeries CsvFrom(QIODevice& device, const QString& fileName, const ReadProgress& progress)
{
    ViewSeries series;
    series.name = QFileInfo(fileName).fileName();
    Lines lines(device, progress);
    BadLines bad(fileName);
    ZoneClock zone;
    RecordClock clock(zone);
    std::string_view text;
    char separator = 0;
    char decimalMark = 0;
    int columns = 0;
    // Room for rows of about 40 bytes, to spare the vector repeated growing; a wrong guess costs
    // memory or time, not correctness.
    series.samples.reserve(static_cast<std::size_t>(std::max<qint64>(0, device.size() / 40)));
    while (lines.Next(text)) {
        const qsizetype line = lines.Number();
        if (line == 1) {
            // A UTF-8 byte order mark would stand before the heading and make the comparison below
            // fail.
            if (text.substr(0, 3) == "\xEF\xBB\xBF")
                text.remove_prefix(3);
            const std::string_view heading = View(kCsvHeading);
            if (text.substr(0, heading.size()) != heading || text.size() <= heading.size())
                FailAtLine(fileName, line,
                           QStringLiteral("chybí záhlaví exportu CSV (\"Datum a čas\"); soubor není export "
                                          "záznamu"));
            separator = text[heading.size()];
            if (separator != ';' && separator != ',')
                FailAtLine(fileName, line, QStringLiteral("neznámý oddělovač polí"));
            // A comma cannot be both separator and decimal mark: files with ';' hold 12,5 and
            // files with ',' hold 12.5.
            decimalMark = separator == ';' ? ',' : '.';
            // Five columns in the exports before the offset from UTC came, six since.
            columns = static_cast<int>(std::count(text.begin(), text.end(), separator)) + 1;
            if (columns != 5 && columns != 6)
                FailAtLine(fileName, line, QStringLiteral("záhlaví má mít pět nebo šest polí"));
            continue;
        }
        if (text.empty())
            continue;
        const qsizetype good = static_cast<qsizetype>(series.samples.size());
        if (lines.TooLong()) {
            bad.Add(line, QStringLiteral("příliš dlouhý řádek"), good);
            continue;
        }
        std::string_view fields[6];
        int count = 0;
        for (std::size_t from = 0;;) {
            const std::size_t next = text.find(separator, from);
            // One field more than the heading has is enough to know that the row is bad; stopping
            // here also keeps count within fields.
            if (count == columns) {
                count = columns + 1;
                break;
            }
            fields[count++] = text.substr(from, next == std::string_view::npos ? next : next - from);
            if (next == std::string_view::npos)
                break;
            from = next + 1;
        }
        if (count != columns) {
            bad.Add(line,
                    QStringLiteral("očekáváno %1 polí")
                        .arg(columns == 5 ? QStringLiteral("pět") : QStringLiteral("šest")),
                    good);
            continue;
        }
        ViewSample sample;
        std::int64_t wallMs = 0;
        std::optional<int> offset;
        int offsetS = 0;
        QString reason;
        // The first test that fails gives the reason. An empty value, relay or offset is allowed,
        // and the sixth field is looked at just when the heading has six.
        if (!IsoWallMs(fields[0], wallMs))
            reason = QStringLiteral("neplatné datum a čas \"%1\"").arg(Shown(fields[0], false));
        else if (columns == 6 && !fields[5].empty() && !IsoOffset(fields[5], offsetS))
            reason = QStringLiteral("neplatný posun od UTC \"%1\"").arg(Shown(fields[5], false));
        else if (!fields[1].empty() && !Number(fields[1], decimalMark, sample.value))
            reason = QStringLiteral("neplatná hodnota \"%1\"").arg(Shown(fields[1], false));
        else if (!Relay(fields[2], RecordSample::kRelay1Known, RecordSample::kRelay1On, sample.relays) ||
                 !Relay(fields[3], RecordSample::kRelay2Known, RecordSample::kRelay2On, sample.relays))
            reason = QStringLiteral("stav relé má být 1, 0 nebo prázdný");
        else if (fields[4] != "demo" && fields[4] != View(kMeasured))
            reason = QStringLiteral("neznámý zdroj hodnoty \"%1\"").arg(Shown(fields[4], false));
        if (!reason.isEmpty()) {
            bad.Add(line, reason, good);
            continue;
        }
        // The value is settled before the source, because a measured row without a value counts as
        // no reply and HasValue() is asked for that below. A demo row stays demo with or without a
        // value.
        if (fields[1].empty())
            sample.value = kNoValue;
        if (fields[4] == "demo")
            sample.source = ViewSample::Demo;
        else
            sample.source = sample.HasValue() ? ViewSample::Measured : ViewSample::NoReply;
        // An offset of 0 is valid (UTC), so a missing one is told by the empty optional and not by
        // 0.
        if (columns == 6 && !fields[5].empty())
            offset = offsetS;
        // The pass of a repeated hour follows from the time before it, so the rows have to reach
        // the clock in file order.
        sample.timeMs = clock.Real(wallMs, offset);
        series.samples.push_back(sample);
    }
    // No line at all. A file with just the heading is not refused here and gives no samples.
    if (lines.Number() == 0)
        FailFile(fileName, QStringLiteral("soubor je prázdný"));
    bad.Finish(static_cast<qsizetype>(series.samples.size()), series);
    clock.Finish(series);
    lines.Done();
    return series;
}

// A text record's line, read.
struct TextLine {
    // Tells which fields count: Header fills date and seconds, Value fills seconds and value, Bad
    // the reason. Empty, the default, is a line to pass over without counting it as bad.
    enum Kind { Empty, Header, Value, Bad } kind = Empty;
    QString reason;
    QDate date;
    int seconds = 0;
    float value = 0;
};

// Reads one line without regard to the others; what depends on their order, the dates and
// midnights, is left to TextFrom. Reading changes nothing in the object, so one reader serves
// several passes.
class TextLineReader
{
public:
    explicit TextLineReader(const QLocale& locale)
        : locale(locale), timeFormat(LongTimeFormat(locale)), dateFormat(ShortDateFormat(locale)),
          header(Windows1250().fromUnicode(QStringLiteral("Začátek měření"))),
          decimalMark(locale.decimalPoint() == QStringLiteral(",") ? ',' : '.')
    {
    }

    TextLine Read(std::string_view row) const
    {
        TextLine result;
        if (Trimmed(row).empty())
            return result;
        // The row is not decoded yet, so the header is compared as the Windows-1250 bytes the
        // constructor prepared.
        if (row.substr(0, static_cast<std::size_t>(header.size())) == View(header)) {
            result.kind = TextLine::Header;
            // The first word is the date; the others are joined again into the time, so that a
            // time format with a space in it, as before AM or PM, can be read.
            const QStringList parts =
                Windows1250()
                    .toUnicode(row.data() + header.size(),
                               static_cast<int>(row.size()) - static_cast<int>(header.size()))
                    .split(u' ', Qt::SkipEmptyParts);
            if (parts.size() < 2)
                return Fail(QStringLiteral("v záhlaví chybí datum nebo čas"));
            result.date = ParseDate(parts[0]);
            const QTime time = ParseTime(parts.mid(1).join(u' '));
            if (!result.date.isValid())
                return Fail(QStringLiteral("neplatné datum \"%1\" v záhlaví").arg(parts[0]));
            if (!time.isValid())
                return Fail(QStringLiteral("neplatný čas v záhlaví"));
            result.seconds = time.msecsSinceStartOfDay() / 1000;
            return result;
        }
        // "21,5 ; 10:15:05" is split at the semicolon with its spaces into value and time.
        const std::size_t split = row.find(" ; ");
        if (split == std::string_view::npos)
            return Fail(QStringLiteral("řádek záznamu má tvar \"hodnota ; čas\", zde je \"%1\"")
                            .arg(Shown(row, true)));
        const std::string_view valueText = Trimmed(row.substr(0, split));
        const std::string_view timeText = Trimmed(row.substr(split + 3));
        // The plain form is tried on the bytes first, which spares such a row the decoding and
        // QTime's parsing; other forms go by the locale.
        if (!PlainTime(timeText, result.seconds)) {
            const QTime time =
                ParseTime(Windows1250().toUnicode(timeText.data(), static_cast<int>(timeText.size())));
            if (!time.isValid())
                return Fail(QStringLiteral("neplatný čas \"%1\"").arg(Shown(row.substr(split + 3), true)));
            result.seconds = time.msecsSinceStartOfDay() / 1000;
        }
        // From strict to lenient: the locale's mark, then a point, which lets "21.5" through in a
        // comma locale, then QLocale, which also knows group separators, and last the C locale.
        if (!Number(valueText, decimalMark, result.value) && !Number(valueText, '.', result.value)) {
            const QString text =
                Windows1250().toUnicode(valueText.data(), static_cast<int>(valueText.size()));
            bool ok = false;
            result.value = locale.toFloat(text, &ok);
            if (!ok)
                result.value = QLocale::c().toFloat(text, &ok);
            if (!ok)
                return Fail(QStringLiteral("neplatná hodnota \"%1\"").arg(Shown(valueText, true)));
        }
        result.kind = TextLine::Value;
        return result;
    }

private:
    // Starts from a new TextLine, so that what was read before the fault does not travel with the
    // bad line.
    static TextLine Fail(const QString& reason)
    {
        TextLine line;
        line.kind = TextLine::Bad;
        line.reason = reason;
        return line;
    }
    QTime ParseTime(const QString& field) const
    {
        QTime time = QTime::fromString(field, timeFormat);
        if (!time.isValid())
            time = QTime::fromString(field, QStringLiteral("H:mm:ss"));
        return time;
    }
    QDate ParseDate(const QString& field) const
    {
        // The locale's own order of day and month goes first; the two fixed forms let a record
        // written under other regional settings be read.
        QDate date = locale.toDate(field, dateFormat);
        if (!date.isValid())
            date = QDate::fromString(field, QStringLiteral("d.M.yyyy"));
        if (!date.isValid())
            date = QDate::fromString(field, Qt::ISODate);
        return date;
    }

    QLocale locale;
    QString timeFormat, dateFormat;
    QByteArray header;
    char decimalMark;
};

// Whether a step of the wall time from previous to seconds (of the day) is past a midnight when the
// clock cannot tell otherwise.
bool PastMidnight(int previous, int seconds)
{
    // 23:59:58 to 0:00:01 is a step back of 86398 - 1 = 86397 s and so past a midnight; 10:00:00
    // to 9:50:00 is 600 s and is not. A step forward gives a negative difference and so false.
    return previous - seconds >= kSetBackUnderS;
}

// Goes over the device up to three times: to see whether the first line with content is a header,
// without one to count the midnights, and then to read the samples. The device therefore has to be
// able to seek.
ViewSeries TextFrom(QIODevice& device, const QString& fileName, const QLocale& locale, const QDate& fileDate,
                    const ReadProgress& progress)
{
    ViewSeries series;
    series.name = QFileInfo(fileName).fileName();
    const TextLineReader reader(locale);
    std::string_view row;

    // Without a header, the last line is of the day the file was written: the midnights are
    // counted first.
    QDate date;
    // -1 stands for no time yet, as 0 is a valid time, midnight.
    int previous = -1;
    bool headerFirst = false;
    {
        Lines lines(device, {});
        while (lines.Next(row)) {
            const TextLine line = reader.Read(row);
            if (line.kind == TextLine::Empty)
                continue;
            headerFirst = line.kind == TextLine::Header;
            break;
        }
    }
    // Lines reads whole pieces ahead, so the device stands beyond the lines given out and has to
    // go back to the start.
    device.seek(0);
    if (!headerFirst) {
        int days = 0;
        Lines lines(device, progress);
        BadLines bad(fileName);
        qsizetype good = 0;
        while (lines.Next(row)) {
            TextLine line;
            if (lines.TooLong()) {
                line.kind = TextLine::Bad;
                line.reason = QStringLiteral("příliš dlouhý řádek");
            } else {
                line = reader.Read(row);
            }
            if (line.kind == TextLine::Bad)
                bad.Add(lines.Number(), line.reason, good);
            if (line.kind != TextLine::Value)
                continue;
            ++good;
            if (previous >= 0 && PastMidnight(previous, line.seconds))
                ++days;
            previous = line.seconds;
        }
        device.seek(0);
        previous = -1;
        // With a fileDate of 15.12. and two midnights counted, the first line is of 13.12.; the
        // reading below adds the days again as it passes the midnights, which brings the last line
        // to 15.12.
        date = fileDate.addDays(-days);
        series.notes << QStringLiteral(
                            "Záznam nemá záhlaví s datem: datum je odvozeno od data změny souboru (%1).")
                            .arg(fileDate.toString(QStringLiteral("d.M.yyyy")));
    }

    Lines lines(device, progress);
    BadLines bad(fileName);
    ZoneClock zone;
    RecordClock clock(zone);
    series.samples.reserve(static_cast<std::size_t>(std::max<qint64>(0, device.size() / 20)));
    bool anyLine = false;
    while (lines.Next(row)) {
        const qsizetype good = static_cast<qsizetype>(series.samples.size());
        if (lines.TooLong()) {
            bad.Add(lines.Number(), QStringLiteral("příliš dlouhý řádek"), good);
            continue;
        }
        const TextLine line = reader.Read(row);
        if (line.kind == TextLine::Empty)
            continue;
        if (line.kind == TextLine::Bad) {
            bad.Add(lines.Number(), line.reason, good);
            continue;
        }
        if (line.kind == TextLine::Header) {
            if (anyLine) {
                bad.Add(lines.Number(), QStringLiteral("záhlaví \"Začátek měření\" smí být jen na začátku"),
                        good);
                continue;
            }
            date = line.date;
            // The start counts as the time before the first sample, so a midnight between them is
            // seen: a start at 23:59:58 and a first sample at 0:00:01 move the date on.
            previous = line.seconds;
            anyLine = true;
            // The start: the pass of the first sample follows from it.
            clock.Real(WallMs(date.year(), date.month(), date.day(), 0, 0, 0) + line.seconds * 1000LL);
            continue;
        }
        anyLine = true;
        std::int64_t wallMs = WallMs(date.year(), date.month(), date.day(), 0, 0, 0) + line.seconds * 1000LL;
        // A wall time earlier than the one before: the hour the clock shows twice, a midnight, or the
        // clock set back.
        if (previous >= 0 && line.seconds < previous && !clock.ShowsAgain(wallMs) &&
            PastMidnight(previous, line.seconds)) {
            // Both have to move: date for the lines that follow, and wallMs because it was already
            // worked out for this one.
            date = date.addDays(1);
            wallMs += 86400 * 1000LL;
        }
        // Set for an accepted line whether or not the date moved, so that the next step is
        // measured from its neighbour; skipped lines do not take part.
        previous = line.seconds;
        ViewSample sample;
        sample.value = line.value;
        sample.timeMs = clock.Real(wallMs);
        series.samples.push_back(sample);
    }
    // Nothing but blank lines. With bad lines present Finish() gives the better message, and a
    // header alone is not refused.
    if (!anyLine && bad.Count() == 0)
        FailFile(fileName, QStringLiteral("neobsahuje žádný řádek záznamu"));
    bad.Finish(static_cast<qsizetype>(series.samples.size()), series);
    clock.Finish(series);
    lines.Done();
    return series;
}

} // namespace

// Goes by the first 64 bytes, more than the starts tested here need, and not by the file's name.
// What is neither a database nor a CSV export counts as text, an empty file too; whether it is a
// record shows when it is read.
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
    OpenFile open(fileName);
    return CsvFrom(open.file, fileName, progress);
}

// The same reading as from a file; fileName serves for messages and the series' name and is not
// opened.
ViewSeries ParseRecordCsv(const QByteArray& bytes, const QString& fileName, const ReadProgress& progress)
{
    OpenBytes open(bytes);
    return CsvFrom(open.buffer, fileName, progress);
}

ViewSeries ReadRecordText(const QString& fileName, const QLocale& locale, const ReadProgress& progress)
{
    OpenFile open(fileName);
    // The day of the file's last change, in local time, dates a record without a header, so
    // editing the file can shift its dates.
    return TextFrom(open.file, fileName, locale, QFileInfo(fileName).lastModified().date(), progress);
}

ViewSeries ParseRecordText(const QByteArray& bytes, const QString& fileName, const QLocale& locale,
                           const QDate& fileDate, const ReadProgress& progress)
{
    OpenBytes open(bytes);
    return TextFrom(open.buffer, fileName, locale, fileDate, progress);
}
namespace
{

// One read-only connection. SQLite closes it just when its statements are finalized, so the
// functions below declare the Database first and their Statements after it: destructors run in
// reverse order.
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
        // A running logger may hold a lock for a moment; a call waits up to 2 s for it before it
        // fails.
        sqlite3_busy_timeout(db, 2000);
    }
    ~Database() { sqlite3_close(db); }
    // A copy would close the same connection twice.
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The caller owns the statement and has to finalize it, as by putting it into a Statement.
    // SQLite checks names while it prepares, so a file without the expected tables or columns is
    // found here.
    sqlite3_stmt* Prepare(const char* sql)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
            Fail(QStringLiteral("není databází záznamníku"));
        return statement;
    }

    // The logger's present layout (schema version 2 on), or its previous one table of samples.
    bool Keyed()
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) != SQLITE_OK)
            Fail(QStringLiteral("není databází záznamníku"));
        // SQLite opens a file without reading it, so one that is no database may show itself here
        // first.
        const int step = sqlite3_step(statement);
        const std::int64_t version = step == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
        sqlite3_finalize(statement);
        if (step != SQLITE_ROW)
            Fail(QStringLiteral("není databází záznamníku"));
        // A file that has not set its version gives 0; 0 and 1 go the way of the one-table layout,
        // and a version above 2 is refused rather than misread.
        if (version > 2)
            FailFile(fileName,
                     QStringLiteral("databázi zapsala novější verze záznamníku (schéma %1)").arg(version));
        return version == 2;
    }
    [[noreturn]] void Fail(const QString& what)
    {
        FailFile(fileName, QStringLiteral("%1 (%2)").arg(what, QString::fromUtf8(sqlite3_errmsg(db))));
    }

    QString fileName;
    sqlite3* db = nullptr;
};

// Finalizes a statement on the way out of a scope, thrown errors included, which the closing of
// the Database relies on.
struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

} // namespace

namespace
{

// NULL gives a null QString. The text belongs to SQLite and is good until the next step, hence the
// copy.
QString ColumnText(sqlite3_stmt* statement, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? QString::fromUtf8(text) : QString();
}

// A sample of the present layout: flags hold relay 1 (bit 0), relay 2 (bit 1) and the state
// (bits 2-3: 0 measured, 1 no reply, 2 bad reply).
ViewSample KeyedSample(sqlite3_stmt* row)
{
    ViewSample sample;
    sample.timeMs = sqlite3_column_int64(row, 0);
    const int flags = sqlite3_column_int(row, 2);
    // Flags of 3 mean measured with both relays on (3 >> 2 = 0, bits 0 and 1 set), 4 no reply, 8 a
    // bad reply. A measured row whose value is NULL counts as no reply, and the relay bits of such
    // rows are not looked at.
    if (flags >> 2 == 0 && sqlite3_column_type(row, 1) != SQLITE_NULL) {
        sample.value = static_cast<float>(sqlite3_column_double(row, 1));
        sample.source = ViewSample::Measured;
        sample.relays = RecordSample::kRelay1Known | RecordSample::kRelay2Known |
                        ((flags & 1) != 0 ? RecordSample::kRelay1On : 0) |
                        ((flags & 2) != 0 ? RecordSample::kRelay2On : 0);
    } else {
        sample.value = kNoValue;
        sample.source = flags >> 2 == 2 ? ViewSample::BadReply : ViewSample::NoReply;
    }
    return sample;
}

// The check costs one pass and spares the sort where the rows are in order. The sort is stable:
// rows of the same time keep the order they were read in.
void SortByTime(std::vector<ViewSample>& samples)
{
    // Rows written out of time order (the host's clock set back) go in time order.
    if (!IsSorted(samples))
        std::stable_sort(samples.begin(), samples.end(),
                         [](const ViewSample& a, const ViewSample& b) { return a.timeMs < b.timeMs; });
}

// The host's local clock over the series, by the zone's rules (the database holds UTC); every row
// tells a stop of the logger from a silent instrument.
void TakeZoneClock(ViewSeries& series)
{
    ZoneClock zone;
    series.clock.clear();
    for (const ViewSample& sample : series.samples) {
        // An entry is added where the offset differs from the last one, as from 3600 to 7200 when
        // Central European summer time starts. The samples must be in time order, or going back
        // and forth over a change would add needless entries. An entry begins at the first sample
        // under the new offset, not at the change itself.
        const auto offsetS = static_cast<std::int32_t>(zone.OffsetMsAt(sample.timeMs) / 1000);
        if (series.clock.empty() || series.clock.back().offsetS != offsetS)
            series.clock.push_back(ClockShift{sample.timeMs, offsetS, false});
    }
    series.knowsStops = true;
}

// The instrument's id in a file of the present layout; 0 when the file does not know it.
int InstrumentId(Database& db, const QString& bus, int address)
{
    const Statement find(db.Prepare("SELECT id FROM instruments WHERE bus = ? AND address = ?"));
    const QByteArray busBytes = bus.toUtf8();
    // SQLITE_STATIC makes SQLite use the bytes in place, so they need a variable that lives
    // through the step; a temporary would be gone by then.
    sqlite3_bind_text(find.get(), 1, busBytes.constData(), static_cast<int>(busBytes.size()), SQLITE_STATIC);
    sqlite3_bind_int(find.get(), 2, address);
    const int step = sqlite3_step(find.get());
    if (step != SQLITE_ROW && step != SQLITE_DONE)
        db.Fail(QStringLiteral("chyba při čtení databáze"));
    // The callers go on with 0 and query by it, which gives no rows as long as no instrument has
    // that id.
    return step == SQLITE_ROW ? sqlite3_column_int(find.get(), 0) : 0;
}

} // namespace

// Both queries give the same ten columns, so one loop reads either layout. The -1 in place of the
// count marks the present layout, where counting would need a pass over the readings;
// ReadDatabaseSpan goes by that sign.
std::vector<DatabaseInstrument> ListDatabaseInstruments(const QString& fileName)
{
    Database db(fileName);
    const bool keyed = db.Keyed();
    // The present layout: each instrument's first and last sample and minute are the ends of its
    // ranges of the tables' keys.
    const Statement list(db.Prepare(
        keyed ? "SELECT i.bus, i.address, -1, "
                "(SELECT min(time_ms) FROM readings WHERE instrument = i.id), "
                "(SELECT max(time_ms) FROM readings WHERE instrument = i.id), "
                "(SELECT min(minute) FROM minutes WHERE instrument = i.id), "
                "(SELECT max(minute) FROM minutes WHERE instrument = i.id), i.name, i.type, i.version "
                "FROM instruments i ORDER BY i.bus, i.address"
              : "SELECT bus, address, count(*), min(time_ms), max(time_ms), NULL, NULL, NULL, NULL, NULL "
                "FROM samples GROUP BY bus, address ORDER BY bus, address"));
    std::vector<DatabaseInstrument> instruments;
    int step;
    while ((step = sqlite3_step(list.get())) == SQLITE_ROW) {
        DatabaseInstrument instrument;
        instrument.bus = ColumnText(list.get(), 0);
        instrument.address = sqlite3_column_int(list.get(), 1);
        instrument.samples = sqlite3_column_int64(list.get(), 2);
        std::optional<std::int64_t> first, last;
        if (sqlite3_column_type(list.get(), 3) != SQLITE_NULL) {
            instrument.firstSampleUtcMs = first = sqlite3_column_int64(list.get(), 3);
            instrument.lastSampleUtcMs = last = sqlite3_column_int64(list.get(), 4);
        }
        if (sqlite3_column_type(list.get(), 5) != SQLITE_NULL) {
            const std::int64_t from = sqlite3_column_int64(list.get(), 5) * 60000;
            // A minute lasts to its last millisecond: minute 10 is 600000 to 659999.
            const std::int64_t to = sqlite3_column_int64(list.get(), 6) * 60000 + 59999;
            // Raw samples and minutes need not reach equally far, so the span runs from the
            // earlier start to the later end.
            first = first ? std::min(*first, from) : from;
            last = last ? std::max(*last, to) : to;
        }
        if (!first)
            continue; // configured, never written
        instrument.firstUtcMs = *first;
        instrument.lastUtcMs = *last;
        instrument.name = ColumnText(list.get(), 7);
        instrument.type = ColumnText(list.get(), 8);
        instrument.version = ColumnText(list.get(), 9);
        instruments.push_back(instrument);
    }
    // The loop also ends on an error, and a part of the list must not pass for the whole.
    if (step != SQLITE_DONE)
        db.Fail(QStringLiteral("chyba při čtení databáze"));
    return instruments;
}

// Both ends of the span are included. An instrument that the file does not know gives an empty
// series, not an error.
ViewSeries ReadDatabaseSeries(const QString& fileName, const QString& bus, int address,
                              std::int64_t fromUtcMs, std::int64_t toUtcMs, const ReadProgress& progress)
{
    Database db(fileName);
    ViewSeries series;
    series.bus = bus;
    series.address = address;
    series.name = QStringLiteral("%1:%2").arg(bus).arg(address);
    const QByteArray busBytes = bus.toUtf8();
    if (db.Keyed()) {
        // One range of the table's key, in time order; the progress by the time of the row read.
        const int instrument = InstrumentId(db, bus, address);
        const Statement rows(
            db.Prepare("SELECT time_ms, value, flags FROM readings "
                       "WHERE instrument = ?1 AND time_ms BETWEEN ?2 AND ?3 ORDER BY time_ms"));
        sqlite3_bind_int(rows.get(), 1, instrument);
        sqlite3_bind_int64(rows.get(), 2, fromUtcMs);
        sqlite3_bind_int64(rows.get(), 3, toUtcMs);
        const Statement newest(db.Prepare("SELECT max(time_ms) FROM readings WHERE instrument = ?"));
        sqlite3_bind_int(newest.get(), 1, instrument);
        // The newest reading ends the progress when toUtcMs lies beyond it; otherwise a span open
        // far into the future would keep the progress near 0.
        const std::int64_t lastMs =
            sqlite3_step(newest.get()) == SQLITE_ROW
                ? std::min<std::int64_t>(toUtcMs, sqlite3_column_int64(newest.get(), 0))
                : toUtcMs;
        int step;
        std::int64_t read = 0;
        std::int64_t firstMs = 0;
        while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
            series.samples.push_back(KeyedSample(rows.get()));
            const std::int64_t utcMs = sqlite3_column_int64(rows.get(), 0);
            if (read == 0)
                firstMs = utcMs;
            // The report is also the chance to cancel, so the reading cannot be stopped between
            // two of them.
            if (++read % kProgressLines == 0)
                Report(progress, static_cast<qsizetype>(utcMs - firstMs),
                       static_cast<qsizetype>(std::max<std::int64_t>(1, lastMs - firstMs)));
        }
        if (step != SQLITE_DONE)
            db.Fail(QStringLiteral("chyba při čtení databáze"));
        SortByTime(series.samples);
        TakeZoneClock(series);
        Report(progress, 1, 1);
        return series;
    }

    // One pass over the rows, without counting them first (a count costs as much as the reading):
    // the progress goes by the time of the row read, over the part of the span the table holds,
    // which its time index gives at once.
    const Statement bounds(
        db.Prepare("SELECT (SELECT min(time_ms) FROM samples), (SELECT max(time_ms) FROM samples)"));
    if (sqlite3_step(bounds.get()) != SQLITE_ROW)
        db.Fail(QStringLiteral("chyba při čtení databáze"));
    // Held to what the table covers, so that a span open at either end distorts neither the
    // progress nor the choice of the query below.
    const std::int64_t firstMs = std::max<std::int64_t>(fromUtcMs, sqlite3_column_int64(bounds.get(), 0));
    const std::int64_t lastMs = std::min<std::int64_t>(toUtcMs, sqlite3_column_int64(bounds.get(), 1));
    // Over most of the table's time the rows are read in the table's own order, which the logger
    // wrote in time order, and sorted afterwards where the clock went back; that is half as costly as
    // looking each row up from the time index, which only pays for a short part of a long table.
    const bool mostOfTable =
        lastMs - firstMs >=
        (sqlite3_column_int64(bounds.get(), 1) - sqlite3_column_int64(bounds.get(), 0)) / 2;
    // A table of 100 days asked for 60 is read in its own order, asked for 30 by time. NOT INDEXED
    // keeps SQLite from taking the index by itself. Both queries give the same columns, and id
    // settles the order of equal times.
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
    int step;
    std::int64_t read = 0;
    sqlite3_stmt* const row = rows.get();
    while ((step = sqlite3_step(row)) == SQLITE_ROW) {
        const std::int64_t utcMs = sqlite3_column_int64(row, 0);
        ViewSample sample;
        sample.timeMs = utcMs;
        const bool hasValue = sqlite3_column_type(row, 1) != SQLITE_NULL;
        // The state's first letter tells 'measured', 'no reply' and 'bad reply' apart.
        const unsigned char* state = sqlite3_column_text(row, 4);
        // A NULL state gives 0 and so ends as no reply, like a text that starts with neither 'm'
        // nor 'b'.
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
    // Rows read by id may go back in time, and TakeZoneClock() relies on time order, so this comes
    // before it.
    SortByTime(series.samples);
    TakeZoneClock(series);
    Report(progress, 1, 1);
    return series;
}

// Reads the minute summaries of one instrument. The one-table layout gives an empty list and no
// error; ReadDatabaseSpan reads samples when it gets no minutes.
std::vector<MinuteRow> ReadDatabaseMinutes(const QString& fileName, const QString& bus, int address,
                                           std::int64_t fromUtcMs, std::int64_t toUtcMs,
                                           const ReadProgress& progress)
{
    Database db(fileName);
    std::vector<MinuteRow> minutes;
    if (!db.Keyed())
        return minutes;
    const int instrument = InstrumentId(db, bus, address);
    // Rounds down before 1970 too, where plain division goes towards zero: -1 ms gives (-1 -
    // 59999) / 60000 = -1, not 0.
    const auto minuteOf = [](std::int64_t ms) { return ms >= 0 ? ms / 60000 : (ms - 59999) / 60000; };
    // A minute begun before fromUtcMs is left out, while the one that holds toUtcMs is taken
    // whole: 90000 to 150000 gives minute 2 alone, which is 120000 to 179999.
    const std::int64_t first = minuteOf(fromUtcMs) + (fromUtcMs % 60000 != 0);
    const std::int64_t last = minuteOf(toUtcMs);
    // values is a keyword of SQL and needs its quotes. The reads below go by column number, so the
    // order here and there has to change together.
    const Statement rows(db.Prepare(
        "SELECT minute, samples, \"values\", minimum, maximum, minimum_at, maximum_at, sum, value_ms, "
        "no_value_ms, relay1_ms, relay2_ms, relay1_starts, relay2_starts, step_ms FROM minutes "
        "WHERE instrument = ?1 AND minute BETWEEN ?2 AND ?3 ORDER BY minute"));
    sqlite3_bind_int(rows.get(), 1, instrument);
    sqlite3_bind_int64(rows.get(), 2, first);
    sqlite3_bind_int64(rows.get(), 3, last);
    int step;
    sqlite3_stmt* const row = rows.get();
    while ((step = sqlite3_step(row)) == SQLITE_ROW) {
        MinuteRow m;
        const std::int64_t minute = sqlite3_column_int64(row, 0);
        m.utcMs = minute * 60000;
        m.samples = sqlite3_column_int(row, 1);
        m.values = sqlite3_column_int(row, 2);
        // A NULL would read as 0, so the extremes are to be used just where values is above 0, as
        // SeriesFromMinutes does.
        m.minimum = static_cast<float>(sqlite3_column_double(row, 3));
        m.maximum = static_cast<float>(sqlite3_column_double(row, 4));
        m.minimumAtMs = sqlite3_column_int(row, 5);
        m.maximumAtMs = sqlite3_column_int(row, 6);
        m.sum = sqlite3_column_double(row, 7);
        m.valueMs = sqlite3_column_int64(row, 8);
        m.noValueMs = sqlite3_column_int64(row, 9);
        m.relayOnMs = {sqlite3_column_int64(row, 10), sqlite3_column_int64(row, 11)};
        m.relayStarts = {sqlite3_column_int(row, 12), sqlite3_column_int(row, 13)};
        m.stepMs = sqlite3_column_int64(row, 14);
        minutes.push_back(m);
        if (minutes.size() % kProgressLines == 0)
            Report(progress, static_cast<qsizetype>(minute - first),
                   static_cast<qsizetype>(std::max<std::int64_t>(1, last - first)));
    }
    if (step != SQLITE_DONE)
        db.Fail(QStringLiteral("chyba při čtení databáze"));
    Report(progress, 1, 1);
    return minutes;
}

// Cuts the samples to the span, both ends included, by binary search, so they have to be in time
// order. The clock and minutes of the series stay as they are. A span that holds no sample leaves
// none.
void KeepSpan(ViewSeries& series, std::int64_t fromMs, std::int64_t toMs)
{
    auto& s = series.samples;
    const auto first = std::lower_bound(s.begin(), s.end(), fromMs,
                                        [](const ViewSample& a, std::int64_t t) { return a.timeMs < t; });
    const auto last = std::upper_bound(first, s.end(), toMs,
                                       [](std::int64_t t, const ViewSample& a) { return t < a.timeMs; });
    // The end goes first: removing the front would shift the samples and leave last pointing at
    // the wrong one.
    s.erase(last, s.end());
    s.erase(s.begin(), first);
}

// Makes up to two samples of a minute, its minimum and maximum at the moments they were reached,
// so that peaks survive. A minute without values gives no sample, though its row stays in
// series.minutes.
ViewSeries SeriesFromMinutes(std::vector<MinuteRow> minutes)
{
    ViewSeries series;
    series.samples.reserve(minutes.size() * 2);
    for (const MinuteRow& m : minutes) {
        if (m.values == 0)
            continue;
        ViewSample low, high;
        low.timeMs = m.utcMs + m.minimumAtMs;
        low.value = m.minimum;
        high.timeMs = m.utcMs + m.maximumAtMs;
        high.value = m.maximum;
        // Puts the two in time order: in the minute from 600000, a minimum at 40000 and a maximum
        // at 5000 give the maximum at 605000 and then the minimum at 640000.
        if (high.timeMs < low.timeMs)
            std::swap(low, high);
        series.samples.push_back(low);
        // When both extremes fall on the same moment, one sample is enough.
        if (high.timeMs != low.timeMs)
            series.samples.push_back(high);
    }
    SortByTime(series.samples);
    TakeZoneClock(series);
    // Moved last, since the loop above still reads the rows.
    series.minutes = std::move(minutes);
    return series;
}

// Uses the minutes when the raw samples begin too late for the span or the span is too long, and
// the raw samples otherwise.
ViewSeries ReadDatabaseSpan(const QString& fileName, const QString& bus, int address, std::int64_t fromUtcMs,
                            std::int64_t toUtcMs, bool exactAboveLimits, const ReadProgress& progress)
{
    std::optional<DatabaseInstrument> known;
    for (const DatabaseInstrument& instrument : ListDatabaseInstruments(fileName))
        if (instrument.bus == bus && instrument.address == address)
            known = instrument;
    ViewSeries series;
    if (known && known->samples < 0) {
        // Held to what the file covers, so that a wide request over a short record is not taken
        // for a long span.
        const std::int64_t from = std::max(fromUtcMs, known->firstUtcMs);
        const std::int64_t to = std::min(toUtcMs, known->lastUtcMs);
        // The samples hold the span when they began by its first minute.
        const bool samplesHoldIt =
            known->firstSampleUtcMs && *known->firstSampleUtcMs <= std::max(from, known->firstUtcMs) + 60000;
        // exactAboveLimits lifts the limit of length alone: where the samples begin too late, the
        // minutes are used in spite of it. The allowance of 60 s above is for a start that is a
        // minute's, such as 600000, with the first sample at 600500.
        if (!samplesHoldIt || (to - from > kRawSpanMs && !exactAboveLimits)) {
            series = SeriesFromMinutes(ReadDatabaseMinutes(fileName, bus, address, from, to, progress));
            series.notes << QStringLiteral(
                "Statistika a graf ze souhrnů minut (minimum a maximum každé minuty).");
        }
    }
    // Reached for the one-table layout, for spans the samples serve, and when no minutes were
    // found; the new series then also replaces the note about minutes.
    if (series.minutes.empty())
        series = ReadDatabaseSeries(fileName, bus, address, fromUtcMs, toUtcMs, progress);
    // SeriesFromMinutes() is not told the instrument, so it is filled in here for both ways.
    series.bus = bus;
    series.address = address;
    series.name = QStringLiteral("%1:%2").arg(bus).arg(address);
    if (known) {
        series.instrumentType = known->type;
        series.instrumentVersion = known->version;
    }
    return series;
}
