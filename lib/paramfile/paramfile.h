#pragma once

// Parameter files: an instrument's type and version texts and its parameter tables as UTF-8 text.
// Each table stands in its own section, its bytes in hex first (what a restore writes back), then
// every parameter of it under the name of its label in the parameter dialog with the value as the
// dialog shows it. A reader checks that each shown value still agrees with the bytes, so that a
// value edited by hand is refused instead of being silently ignored.
//
//   [RK-35e parametry přístroje]
//   verze formátu=1
//   typ přístroje=Veltor 02
//   ...
//   [tabulka 2]
//   data=00 00 00 00 43 48 00 00 00 00 00 00
//   Začátek rozsahu=0,00
//   ...

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <map>
#include <optional>

namespace ParamFile
{

inline constexpr int kFormatVersion = 1;

// The tables a file holds, in the order a restore writes them: the alarms with HYST 2 (table 10
// holds every field of table 1), range, sensor, and last the bus address.
inline constexpr std::array<int, 4> kTables = {10, 2, 3, 4};
inline constexpr int kAddressTable = 4;
int TableLength(int table); // bytes of the table's data

// Every parameter of the parameter dialog, in the order of its pages.
enum Parameter {
    Alarm1,
    Hysteresis1,
    Out1Mode,
    Alarm2,
    Hysteresis2,
    Out2Mode,
    Fault1, // relay 1 at sensor failure
    Fault2, // relay 2 at sensor failure
    RangeStart,
    RangeEnd,
    Offset,
    Password,
    SensorType,
    Compensation,
    DecimalPoint,
    Filter,
    Address,
    kParameterCount
};

enum class Kind {
    Float,    // 32-bit float, most significant byte first
    Code,     // a byte whose value is a list position
    Flag,     // bits of a byte (mask) shown as one of two states
    Signed16, // a word shown as a signed number
    Signed8,  // a byte shown as a signed number
};

struct Field {
    int table;
    int offset; // into the table's data
    Kind kind;
    std::uint8_t mask = 0; // Flag only
};
const Field& FieldOf(Parameter parameter);

// How the parameter dialog names and shows the parameters: the text of each label, and for a
// list its entries, for a flag its two states (off first). The windows take them from the form.
struct Naming {
    std::array<QString, kParameterCount> names;
    std::array<QStringList, kParameterCount> items;
};

// The value as the dialog shows it, from the bytes of the parameter's table. A code without an
// entry in its list, which the dialog shows as an empty list, is written as the code in brackets.
QString ValueText(Parameter parameter, const QByteArray& table, const Naming& naming);
// The value as a number: a float, a signed number, a list's code, a flag as 0 or 1.
double NumberOf(Parameter parameter, const QByteArray& table);
// Whether the parameter has the same bytes in both tables.
bool SameValue(Parameter parameter, const QByteArray& a, const QByteArray& b);

struct Contents {
    QString deviceType;
    QString deviceVersion;
    std::map<int, QByteArray> tables; // every table of kTables, by number
};

// The file's text.
QByteArray Format(const Contents& contents, const Naming& naming);
// Writes the file whole or not at all; false with the reason in `error`.
bool Save(const QString& fileName, const Contents& contents, const Naming& naming, QString& error);
// The same for any text: the file holds these bytes or stays as it was.
bool WriteWhole(const QString& fileName, const QByteArray& bytes, QString& error);

// Why a file cannot be read: the line (from 1; 0 for the file as a whole) and the key there.
struct Error {
    int line = 0;
    QString key;
    QString reason;
};
struct Loaded {
    std::optional<Contents> contents; // none on error
    Error error;
};
Loaded Parse(const QByteArray& text, const Naming& naming);
Loaded Load(const QString& fileName, const Naming& naming);

// One line of a comparison. A parameter whose table the instrument lacks (it could not be read)
// shows kUnread there and differs; one whose table the file lacks is left out. Floats that differ
// but would show the same text are shown with more decimals.
inline const QString kUnread = QStringLiteral("?");
struct Row {
    Parameter parameter;
    QString name;
    QString instrument;
    QString file;
    bool differs;
};
QList<Row> Compare(const Contents& instrument, const Contents& file, const Naming& naming);

} // namespace ParamFile
