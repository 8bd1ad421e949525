/*
 * Turns an instrument's raw tables into a text file and back, and compares two sets of tables.
 * Values are located through kFields, which places each parameter in the bytes of a table. Format
 * writes a table's bytes in hex and then the same values in words. Parse hands the lines one by
 * one to a FileReader, which keeps the bytes as the data and uses the words only as a check on
 * them. The first failure ends the reading, so contents come out only once Complete has found
 * every part present.
 */
#include "paramfile.h"

#include <QFile>
#include <QLocale>
#include <QStringDecoder>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include "numberformat.h"
#include "parameterlimits.h"
#include "wholefile.h"

namespace ParamFile
{

namespace
{

// Format writes these texts and FileReader compares them exactly, so a change to one makes files
// saved earlier unreadable.
const QString kMagic = QStringLiteral("[RK-35e parametry přístroje]");
const QString kFormatKey = QStringLiteral("verze formátu");
const QString kTypeKey = QStringLiteral("typ přístroje");
const QString kVersionKey = QStringLiteral("verze software");
const QString kDataKey = QStringLiteral("data");
const QString kTableSection = QStringLiteral("[tabulka %1]");

// Indexed by Parameter, so the rows must keep the order of the enum. A row gives the table, the
// offset in it, the kind and, for a flag, its mask: both faults share byte 14 of table 10. Offset
// plus width must stay within TableLength: Hysteresis2 starts at 15, takes 4 bytes and so ends
// table 10 at 19.
constexpr std::array<Field, kParameterCount> kFields = {{
    {10, 0, Kind::Float},       // Alarm1
    {10, 8, Kind::Float},       // Hysteresis1
    {10, 12, Kind::Code},       // Out1Mode
    {10, 4, Kind::Float},       // Alarm2
    {10, 15, Kind::Float},      // Hysteresis2
    {10, 13, Kind::Code},       // Out2Mode
    {10, 14, Kind::Flag, 0x01}, // Fault1
    {10, 14, Kind::Flag, 0x10}, // Fault2
    {2, 0, Kind::Float},        // RangeStart
    {2, 4, Kind::Float},        // RangeEnd
    {2, 8, Kind::Float},        // Offset
    {3, 4, Kind::Signed16},     // Password
    {3, 0, Kind::Code},         // SensorType
    {3, 1, Kind::Code},         // Compensation
    {3, 2, Kind::Code},         // DecimalPoint
    {3, 3, Kind::Code},         // Filter
    {4, 0, Kind::Signed8},      // Address
}};

// Kinds without a case of their own (codes, flags, signed bytes) take one byte.
int Width(Kind kind)
{
    switch (kind) {
    case Kind::Float:
        return 4;
    case Kind::Signed16:
        return 2;
    default:
        return 1;
    }
}

// Where char is signed, a byte such as 0x80 would widen to a negative number and its sign bits
// would spoil the shifts and ORs of the callers. The position must lie inside the table; it is not
// checked here.
std::uint8_t Byte(const QByteArray& table, int at)
{
    return static_cast<std::uint8_t>(table.at(at));
}

// Floats and words travel most significant byte first.
float FloatAt(const QByteArray& table, int at)
{
    // Each byte that is shifted is widened to 32 unsigned bits first, so the top one can reach bit
    // 31 without overflowing an int. The bytes 42 7A 00 00 give 0x427A0000, which is 62.5.
    const std::uint32_t bits = std::uint32_t(Byte(table, at)) << 24 |
                               std::uint32_t(Byte(table, at + 1)) << 16 |
                               std::uint32_t(Byte(table, at + 2)) << 8 | Byte(table, at + 3);
    float value;
    // Copies the bit pattern; a conversion would turn the integer's value into a float instead.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Texts of the header are written on one line: a line end or other control character in an
// instrument's text is written as \xNN, a backslash as \\.
QString Escaped(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        // Without the doubling, a text that literally holds \x41 would read back as the letter A.
        if (c == u'\\')
            out += QStringLiteral("\\\\");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// The inverse of Escaped; answers nothing when a backslash starts neither of the two forms. It
// takes any byte value after \x, also of characters that Escaped writes plainly.
std::optional<QString> Unescaped(const QString& text)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\\') {
            out += text[i];
            continue;
        }
        // Past the end mid gives an empty text, so a lone backslash at the end of the line matches
        // neither form and is refused without an index check.
        if (text.mid(i + 1, 1) == QLatin1String("\\")) {
            out += u'\\';
            ++i;
            continue;
        }
        // "\x" and exactly two hex digits: no sign, no space ("\x-1" is no byte).
        const QString digits = text.mid(i + 2, 2);
        const auto isHex = [](QChar c) {
            return (c >= u'0' && c <= u'9') || (c.toLower() >= u'a' && c.toLower() <= u'f');
        };
        if (text.mid(i + 1, 1) != QLatin1String("x") || digits.size() != 2 || !isHex(digits[0]) ||
            !isHex(digits[1]))
            return std::nullopt;
        out += QChar(digits.toInt(nullptr, 16));
        // Skips the x and the two digits; the loop's own step passes the backslash.
        i += 3;
    }
    return out;
}

// The same shown value under either decimal separator: a file saved under one locale is read
// under another.
QString Normalised(const QString& text)
{
    // Both sides of the comparison go through this, so a comma inside a list text does no harm: it
    // becomes a point on either side.
    QString out = text.trimmed();
    out.replace(u',', u'.');
    return out;
}

// Any number of spaces may part the pairs. An empty text gives an empty array and no failure; the
// length check in TableData deals with it.
std::optional<QByteArray> HexBytes(const QString& text)
{
    QByteArray bytes;
    for (const QString& pair : text.split(u' ', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int value = pair.toInt(&ok, 16);
        if (pair.size() != 2 || !ok)
            return std::nullopt;
        bytes.append(static_cast<char>(value));
    }
    return bytes;
}

Loaded Failure(int line, const QString& key, const QString& reason)
{
    return Loaded{std::nullopt, Error{line, key, reason}};
}

} // namespace

// Answers 0 for a table it does not know. TableData holds the file's bytes to these lengths, so
// they must cover the fields that kFields puts in the table.
int TableLength(int table)
{
    // The lengths of the telegram layer's table catalogue.
    switch (table) {
    case 2:
        return 12;
    case 3:
        return 6;
    case 4:
        return 1;
    case 10:
        return 19;
    default:
        return 0;
    }
}

const Field& FieldOf(Parameter parameter)
{
    return kFields[parameter];
}

// The table must have its full length, as the bytes are read without a check. A flag takes entry 0
// or 1 of its list, or an empty text where the list is too short. A code beyond its list is shown
// as the number in brackets: 7 with five entries gives (7).
QString ValueText(Parameter parameter, const QByteArray& table, const Naming& naming)
{
    const Field& field = kFields[parameter];
    const QStringList& items = naming.items[parameter];
    switch (field.kind) {
    case Kind::Float:
        return FormatValue(FloatAt(table, field.offset));
    case Kind::Signed16:
        // The bytes are joined first and narrowed afterwards, so that FF FE reads as -2 and not as
        // 65534.
        return QString::number(
            static_cast<std::int16_t>(Byte(table, field.offset) << 8 | Byte(table, field.offset + 1)));
    case Kind::Signed8:
        return QString::number(static_cast<std::int8_t>(Byte(table, field.offset)));
    case Kind::Flag:
        return items.value((Byte(table, field.offset) & field.mask) != 0 ? 1 : 0);
    case Kind::Code:
        break;
    }
    const int code = Byte(table, field.offset);
    return code < items.size() ? items[code] : QStringLiteral("(%1)").arg(code);
}

// Reads the same bytes as ValueText, but as a number that Outside can test: a code is its list
// position, a flag 0 or 1.
double NumberOf(Parameter parameter, const QByteArray& table)
{
    const Field& field = kFields[parameter];
    switch (field.kind) {
    case Kind::Float:
        return FloatAt(table, field.offset);
    case Kind::Signed16:
        return static_cast<std::int16_t>(Byte(table, field.offset) << 8 | Byte(table, field.offset + 1));
    case Kind::Signed8:
        return static_cast<std::int8_t>(Byte(table, field.offset));
    case Kind::Flag:
        return (Byte(table, field.offset) & field.mask) != 0 ? 1 : 0;
    case Kind::Code:
        break;
    }
    return Byte(table, field.offset);
}

// Compares the stored bytes, not the numbers, so 0 and -0 differ. A flag counts only its own bit:
// 0x01 and 0x11 agree on Fault1 and differ on Fault2.
bool SameValue(Parameter parameter, const QByteArray& a, const QByteArray& b)
{
    const Field& field = kFields[parameter];
    if (field.kind == Kind::Flag)
        return ((Byte(a, field.offset) ^ Byte(b, field.offset)) & field.mask) == 0;
    const int width = Width(field.kind);
    return a.mid(field.offset, width) == b.mid(field.offset, width);
}

// The contents must hold every table of kTables, since at() throws for one that is not there. The
// data line has to precede the values, because ParameterValue refuses a value whose table has no
// bytes yet.
QByteArray Format(const Contents& contents, const Naming& naming)
{
    QString text = kMagic + u'\n';
    text += kFormatKey + u'=' + QString::number(kFormatVersion) + u'\n';
    text += kTypeKey + u'=' + Escaped(contents.deviceType) + u'\n';
    text += kVersionKey + u'=' + Escaped(contents.deviceVersion) + u'\n';
    for (const int table : kTables) {
        const QByteArray& bytes = contents.tables.at(table);
        text += u'\n' + kTableSection.arg(table) + u'\n';
        text += kDataKey + u'=' + QString::fromLatin1(bytes.toHex(' ').toUpper()) + u'\n';
        for (int p = 0; p < kParameterCount; ++p) {
            const auto parameter = static_cast<Parameter>(p);
            if (kFields[p].table == table)
                text += naming.names[p] + u'=' + ValueText(parameter, bytes, naming) + u'\n';
        }
    }
    return text.toUtf8();
}

bool Save(const QString& fileName, const Contents& contents, const Naming& naming, QString& error)
{
    return WriteWhole(fileName, Format(contents, naming), error);
}

bool WriteWhole(const QString& fileName, const QByteArray& bytes, QString& error)
{
    // A short write counts as a failure, so the callback compares the count written with the size.
    // The error text is left untouched on success.
    const std::optional<WriteFault> fault =
        WriteWholeFile(fileName, [&bytes](QIODevice& file) { return file.write(bytes) == bytes.size(); });
    if (fault)
        error = WriteFailureReason(fault->error, fileName, fault->systemText);
    return !fault;
}

namespace
{

// A parameter file read line by line. Each step answers the failure that stops the file, or
// nothing to go on.
class FileReader
{
public:
    explicit FileReader(const Naming& naming) : naming(naming) {}

    std::optional<Loaded> Line(int number, const QString& line)
    {
        // Blank lines and comments may stand anywhere after the first line. As # and [ are tested
        // before the keys, no parameter name may begin with either.
        if (line.trimmed().isEmpty() || line.startsWith(u'#'))
            return std::nullopt;
        if (line.startsWith(u'['))
            return Section(number, line);
        // Splits at the first equals sign, so a value may contain more of them but a key may not.
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0)
            return Failure(number, line, QStringLiteral("řádek nemá tvar klíč=hodnota"));
        const QString key = line.left(equals);
        const QString value = line.mid(equals + 1);
        if (table == 0)
            return HeaderKey(number, key, value);
        // Tested before the parameter names, so a parameter called the same as this key could not
        // be read.
        if (key == kDataKey)
            return TableData(number, key, value);
        return ParameterValue(number, key, value);
    }

    // A file cut short lacks its last lines: everything must be there.
    Loaded Complete(int end)
    {
        if (!formatVersion)
            return Failure(end, kFormatKey, QStringLiteral("chybí verze formátu"));
        if (!haveType)
            return Failure(end, kTypeKey, QStringLiteral("chybí typ přístroje"));
        if (!haveVersion)
            return Failure(end, kVersionKey, QStringLiteral("chybí verze software"));
        for (const int t : kTables)
            if (contents.tables.count(t) == 0)
                return Failure(end, kTableSection.arg(t), QStringLiteral("chybí tabulka %1").arg(t));
        // The tables alone do not prove the file whole: one cut off inside its last section has
        // that table's bytes but lacks the values after the cut.
        for (int p = 0; p < kParameterCount; ++p)
            if (namesSeen.count(p) == 0)
                return Failure(end, naming.names[p], QStringLiteral("chybí parametr"));
        // Moves the contents out, so the reader is of no use after this call.
        return Loaded{std::move(contents), {}};
    }

private:
    std::optional<Loaded> Section(int number, const QString& line)
    {
        // Cleared first, so that a heading which matches no known table can be told by the 0 left
        // here.
        table = 0;
        for (const int known : kTables)
            if (line == kTableSection.arg(known))
                table = known;
        if (table == 0)
            return Failure(number, line, QStringLiteral("neznámý oddíl"));
        // Looks for bytes already stored, so a heading counts as a repeat once its first section
        // has had a data line.
        if (contents.tables.count(table) != 0)
            return Failure(number, line, QStringLiteral("tabulka je v souboru podruhé"));
        return std::nullopt;
    }

    std::optional<Loaded> HeaderKey(int number, const QString& key, const QString& value)
    {
        if (key == kFormatKey) {
            bool ok = false;
            // On a failed conversion this stores 0, which has no effect because the reading stops
            // at the failure below.
            formatVersion = value.toInt(&ok);
            if (!ok)
                return Failure(number, key, QStringLiteral("verze formátu není číslo"));
            if (*formatVersion != kFormatVersion)
                return Failure(number, key,
                               QStringLiteral("verze formátu %1 není známa (tento program čte verzi %2)")
                                   .arg(value)
                                   .arg(kFormatVersion));
            return std::nullopt;
        }
        if (key == kTypeKey || key == kVersionKey) {
            const std::optional<QString> unescaped = Unescaped(value);
            if (!unescaped)
                return Failure(number, key, QStringLiteral("chybný zápis znaku za \\"));
            (key == kTypeKey ? contents.deviceType : contents.deviceVersion) = *unescaped;
            (key == kTypeKey ? haveType : haveVersion) = true;
            return std::nullopt;
        }
        return Failure(number, key, QStringLiteral("neznámý klíč"));
    }

    std::optional<Loaded> TableData(int number, const QString& key, const QString& value)
    {
        const std::optional<QByteArray> bytes = HexBytes(value);
        if (!bytes)
            return Failure(number, key, QStringLiteral("data nejsou bajty v šestnáctkovém tvaru"));
        // Once past this check, a stored table is long enough for ValueText and NumberOf to read
        // at their fixed offsets. Table 3, for example, takes exactly 6 bytes.
        if (bytes->size() != TableLength(table))
            return Failure(number, key,
                           QStringLiteral("tabulka %1 má mít %2 bajtů, ne %3")
                               .arg(table)
                               .arg(TableLength(table))
                               .arg(bytes->size()));
        contents.tables[table] = *bytes;
        return std::nullopt;
    }

    // A parameter's value must say what its table's bytes hold, and be one the instrument takes.
    std::optional<Loaded> ParameterValue(int number, const QString& key, const QString& value)
    {
        // Matches table and name together, so a parameter placed under another table's heading is
        // unknown there.
        int found = -1;
        for (int p = 0; p < kParameterCount; ++p)
            if (kFields[p].table == table && naming.names[p] == key)
                found = p;
        if (found < 0)
            return Failure(number, key, QStringLiteral("neznámý parametr tabulky %1").arg(table));
        // Must precede the lookup below, where operator[] would add an empty table for a missing
        // one.
        if (contents.tables.count(table) == 0)
            return Failure(number, key, QStringLiteral("hodnota stojí před daty tabulky"));
        if (!namesSeen.insert(found).second)
            return Failure(number, key, QStringLiteral("parametr je v souboru podruhé"));
        const auto parameter = static_cast<Parameter>(found);
        const QByteArray& bytes = contents.tables[table];
        // The text is made anew from the bytes, because the shown value may be rounded and cannot
        // replace them. Editing only the readable value therefore gives a failure, not a changed
        // parameter.
        const QString expected = ValueText(parameter, bytes, naming);
        if (Normalised(value) != Normalised(expected))
            return Failure(
                number, key,
                QStringLiteral("hodnota „%1“ neodpovídá datům tabulky („%2“)").arg(value, expected));
        // A value the instrument would refuse stops the file here, before any table is written.
        std::optional<QString> allowed = Outside(parameter, NumberOf(parameter, bytes), naming);
        // Both ends of the range lie in the same table, whose bytes are complete by now, so the
        // order of the two lines does not matter. The end's own limit is tested first and its
        // message wins. The casts back to float lose nothing, since the numbers came from floats.
        if (!allowed && parameter == RangeEnd)
            allowed = RangeOutside(static_cast<float>(NumberOf(RangeStart, bytes)),
                                   static_cast<float>(NumberOf(RangeEnd, bytes)));
        if (allowed)
            return Failure(
                number, key,
                QStringLiteral("hodnotu „%1“ přístroj nepřijme, musí být %2").arg(value, *allowed));
        return std::nullopt;
    }

    // Held by reference: the naming must outlive the reader.
    const Naming& naming;
    Contents contents;
    std::optional<int> formatVersion;
    bool haveType = false;
    bool haveVersion = false;
    int table = 0; // the section being read; 0 for the header
    // Holds parameter indexes, not the names themselves.
    std::set<int> namesSeen;
};

} // namespace

Loaded Parse(const QByteArray& text, const Naming& naming)
{
    // Splitting before decoding is sound because in UTF-8 the byte 0x0A occurs only as a line end.
    // It also lets an encoding error be reported with its line.
    QList<QByteArray> lines = text.split('\n');
    // The line end that closes the file leaves an empty last piece: "a\nb\n" splits into three but
    // has two lines. An empty file is left with no lines, skips the loop and fails in Complete for
    // want of a format version.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    // A byte order mark in front would otherwise stand between the start of the line and the text
    // compared with kMagic.
    if (!lines.isEmpty() && lines.first().startsWith("\xEF\xBB\xBF"))
        lines.first().remove(0, 3);

    FileReader reader(naming);
    for (qsizetype index = 0; index < lines.size(); ++index) {
        const int number = static_cast<int>(index) + 1;
        QByteArray raw = lines[index];
        // Accepts files whose lines end in CR LF.
        if (raw.endsWith('\r'))
            raw.chop(1);
        // A stateless decoder reports a sequence cut off at the end of the line as an error
        // instead of holding it back for more input.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // The type must be QString, not auto: decode returns a lazy object, and only its
        // conversion does the decoding that hasError reports on.
        const QString line = decoder.decode(raw);
        if (decoder.hasError())
            return Failure(number, {}, QStringLiteral("řádek není text v kódování UTF-8"));
        if (index == 0) {
            if (line != kMagic)
                return Failure(number, {}, QStringLiteral("není to soubor parametrů přístroje"));
            continue;
        }
        if (std::optional<Loaded> failure = reader.Line(number, line))
            return std::move(*failure);
    }
    return reader.Complete(static_cast<int>(lines.size()));
}

Loaded Load(const QString& fileName, const Naming& naming)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return Failure(0, {}, file.errorString());
    // A parameter file is a few hundred bytes; anything far larger is no such file.
    constexpr qint64 kLargest = 64 * 1024;
    if (file.size() > kLargest)
        return Failure(0, {}, QStringLiteral("soubor je příliš velký"));
    // The read is bounded as well, so a file that grows after the size test still brings in no
    // more than 64 KiB.
    return Parse(file.read(kLargest), naming);
}

namespace
{

// Two floats that differ in their bytes but show the same text (62.503 and 62.5 both as 62,50) are
// shown with as many decimals as it takes to see the difference; their bytes where no number of
// decimals does (0 and -0).
void TellApart(Row& row, const QByteArray& instrument, const QByteArray& file)
{
    const int at = kFields[row.parameter].offset;
    const double a = FloatAt(instrument, at);
    const double b = FloatAt(file, at);
    // Below 100000 the digits count decimals; for larger numbers they count significant digits,
    // which keeps the text short.
    const bool fixed = std::fabs(a) < 1e5 && std::fabs(b) < 1e5;
    // Stops at the first precision that separates the two: 62.503 and 62.5 differ already at three
    // decimals, as 62,503 and 62,500 with a decimal comma.
    for (int digits = 3; digits <= 9 && row.instrument == row.file; ++digits) {
        row.instrument = QLocale().toString(a, fixed ? 'f' : 'g', digits);
        row.file = QLocale().toString(b, fixed ? 'f' : 'g', digits);
    }
    // Very small values can still look alike here: 1e-12 and 2e-12 are both zeros to nine
    // decimals. Their bytes do differ, as Compare calls this only for unequal values.
    if (row.instrument == row.file) {
        row.instrument += QStringLiteral(" (%1)").arg(QString::fromLatin1(instrument.mid(at, 4).toHex(' ')));
        row.file += QStringLiteral(" (%1)").arg(QString::fromLatin1(file.mid(at, 4).toHex(' ')));
    }
}

} // namespace

// Gives the rows in the order of Parameter. A table absent from the file yields no rows; one
// absent from the instrument's contents yields rows with kUnread, marked as differing because
// nothing shows that the values agree.
QList<Row> Compare(const Contents& instrument, const Contents& file, const Naming& naming)
{
    QList<Row> rows;
    for (int p = 0; p < kParameterCount; ++p) {
        const auto parameter = static_cast<Parameter>(p);
        const auto ours = instrument.tables.find(kFields[p].table);
        const auto theirs = file.tables.find(kFields[p].table);
        if (theirs == file.tables.end())
            continue;
        if (ours == instrument.tables.end()) {
            rows.append(
                Row{parameter, naming.names[p], kUnread, ValueText(parameter, theirs->second, naming), true});
            continue;
        }
        Row row{parameter, naming.names[p], ValueText(parameter, ours->second, naming),
                ValueText(parameter, theirs->second, naming),
                !SameValue(parameter, ours->second, theirs->second)};
        // Limited to floats, as TellApart reads four bytes at the field's offset.
        if (row.differs && row.instrument == row.file && kFields[p].kind == Kind::Float)
            TellApart(row, ours->second, theirs->second);
        rows.append(row);
    }
    return rows;
}

} // namespace ParamFile
