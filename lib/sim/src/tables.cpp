/*
 * Translates between the parameters and the byte tables that requests read and write. Static
 * descriptions list the fields of each table in wire order, and one loop for reading and one for
 * writing walk them, so a new table needs a description and no new code. The service words are
 * handled apart, as a block of which a table covers the first part. A write works on a copy that
 * replaces the parameters only after the validity check.
 */
#include "sim/tables.h"

#include <algorithm>
#include <cmath>

namespace sim
{

namespace
{

// One field of a table. Kind tells which of the three member pointers is set; the others stay null
// and must not be used.
struct Field {
    enum class Kind { Float, Byte, Word };
    Kind kind;
    float Parameters::*asFloat = nullptr;
    std::uint8_t Parameters::*asByte = nullptr;
    std::uint16_t Parameters::*asWord = nullptr;
};

// F, B and W build a field of each kind. They fill the aggregate by position, so the order of the
// pointers in Field matters to them.
constexpr Field F(float Parameters::*member)
{
    return {Field::Kind::Float, member};
}
constexpr Field B(std::uint8_t Parameters::*member)
{
    return {Field::Kind::Byte, nullptr, member};
}
constexpr Field W(std::uint16_t Parameters::*member)
{
    return {Field::Kind::Word, nullptr, nullptr, member};
}

// Wire order of the fields; table 1 is the first six of table 10.
constexpr Field kAlarmFields[] = {
    F(&Parameters::alarm1),      F(&Parameters::alarm2),   F(&Parameters::hysteresis1),
    B(&Parameters::out1Mode),    B(&Parameters::out2Mode), B(&Parameters::faultOutputs),
    F(&Parameters::hysteresis2),
};
constexpr Field kRangeFields[] = {F(&Parameters::rangeStart), F(&Parameters::rangeEnd),
                                  F(&Parameters::offset)};
constexpr Field kSensorFields[] = {
    B(&Parameters::sensorType), B(&Parameters::compensation), B(&Parameters::decimalPoint),
    B(&Parameters::filter),     W(&Parameters::password),
};
constexpr Field kAddressFields[] = {B(&Parameters::address)};
constexpr Field kTable5Fields[] = {W(&Parameters::table5Word)};

// A table as a request names it, with its fields in wire order.
struct Table {
    std::uint8_t number;
    // Must equal the sum of the field sizes, with 4 for a float, 2 for a word and 1 for a byte.
    // WriteTable compares only this with the size of the data and then reads field by field. Table
    // 1 has three floats and three bytes, 15 in all; the second hysteresis makes it 19.
    std::uint8_t length;
    std::span<const Field> fields;
};

// Read and written under the same number and length.
constexpr Table kTables[] = {
    {1, 15, std::span(kAlarmFields, 6)},
    {1, 19, kAlarmFields},
    {2, 12, kRangeFields},
    {3, 6, kSensorFields},
    {4, 1, kAddressFields},
    {5, 2, kTable5Fields},
};

// The service block: the first length / 2 words of it.
struct ServiceTable {
    std::uint8_t number;
    // In bytes, two for each word: 10 covers the first five words. The longest entry, 16, needs
    // eight service words in Parameters.
    std::uint8_t length;
};

// Reads all come under number 6 and differ only in length, while the writes below have numbers of
// their own. Hence two lists.
constexpr ServiceTable kServiceReads[] = {
    {6, 10}, // table 7
    {6, 14}, // table 9
    {6, 16}, // table 6, and table 8 read whole
};

constexpr ServiceTable kServiceWrites[] = {
    {6, 16},
    {7, 10},
    {8, 12}, // the last two words of table 8 are read only
    {9, 14},
};

// Number and length must both match, as one number may stand in a list with several lengths.
// Returns null when there is no such table.
template <typename T> const T* Find(std::span<const T> tables, std::uint8_t number, std::size_t length)
{
    const auto it = std::ranges::find_if(
        tables, [&](const T& table) { return table.number == number && table.length == length; });
    return it == tables.end() ? nullptr : &*it;
}

// Gives all_of a plain function to call: std::isfinite is overloaded and cannot be passed by its
// name alone.
bool IsFinite(float value)
{
    return std::isfinite(value);
}

} // namespace

// The rules that a parameter set has to keep as a whole, for writes over the bus and for settings
// typed as text. The range must have a width above zero, as the sampling scales its noise by it.
// Alarm limits may lie outside the range, and the password, the fault outputs and the service
// words are not judged.
bool IsValid(const Parameters& p)
{
    const float floats[] = {p.alarm1,     p.alarm2,   p.hysteresis1, p.hysteresis2,
                            p.rangeStart, p.rangeEnd, p.offset};
    return std::ranges::all_of(floats, IsFinite) && p.hysteresis1 >= 0.0f && p.hysteresis2 >= 0.0f &&
           p.rangeStart < p.rangeEnd && p.out1Mode <= kMaxOutMode && p.out2Mode <= kMaxOutMode &&
           p.sensorType <= kMaxSensorType && p.compensation <= kMaxCompensation &&
           p.decimalPoint <= kMaxDecimalPoint && p.filter <= kMaxFilter && p.address <= kMaxAddress;
}

std::optional<Bytes> ReadTable(const Parameters& p, std::uint8_t number, std::uint8_t length)
{
    Bytes out;
    // The service numbers do not occur in kTables, so the order of the two lookups has no effect
    // on the result.
    if (Find<ServiceTable>(kServiceReads, number, length) != nullptr) {
        for (std::size_t i = 0; i < length / 2u; ++i)
            PutWord(out, p.serviceWords[i]);
        return out;
    }
    const Table* table = Find<Table>(kTables, number, length);
    // Respond answers this with "no service".
    if (table == nullptr)
        return std::nullopt;
    for (const Field& field : table->fields) {
        switch (field.kind) {
        case Field::Kind::Float:
            PutFloat(out, p.*field.asFloat);
            break;
        case Field::Kind::Byte:
            out.push_back(p.*field.asByte);
            break;
        case Field::Kind::Word:
            PutWord(out, p.*field.asWord);
            break;
        }
    }
    return out;
}

WriteResult WriteTable(Parameters& p, std::uint8_t number, std::span<const std::uint8_t> data)
{
    // All fields go into a copy first. A refused write therefore leaves no part of itself behind,
    // even when only its last field is wrong.
    Parameters next = p;
    std::size_t at = 0;
    if (Find<ServiceTable>(kServiceWrites, number, data.size()) != nullptr) {
        // Words beyond the length written keep their values: a write of table 7 with 10 bytes sets
        // the first five.
        for (std::size_t i = 0; i < data.size() / 2; ++i)
            next.serviceWords[i] = GetWord(data, at);
    } else if (const Table* table = Find<Table>(kTables, number, data.size())) {
        for (const Field& field : table->fields) {
            switch (field.kind) {
            case Field::Kind::Float:
                next.*field.asFloat = GetFloat(data, at);
                break;
            case Field::Kind::Byte:
                // Moves the position on by one; GetFloat and GetWord move it by their own sizes.
                next.*field.asByte = data[at++];
                break;
            case Field::Kind::Word:
                next.*field.asWord = GetWord(data, at);
                break;
            }
        }
    } else {
        return WriteResult::Unknown;
    }
    // Checks the whole set and not just the fields written, so a valid set can only be replaced by
    // another valid one.
    if (!IsValid(next))
        return WriteResult::Refused;
    p = next;
    return WriteResult::Accepted;
}

} // namespace sim
