/*
 * Turns a Results into key=value text and back. WriteResults puts out the lines in a fixed order;
 * ReadResults walks the text once, demands the format and version lines first, and hands each
 * later key to its setter in one table, which checks the value and stores it in the Results being
 * built. A setter or parser that rejects a value throws a Refusal, and the single catch in
 * ReadResults turns it into an error text with the line number. Checks that need the whole file,
 * such as missing keys, run after the loop.
 */
#include "resultsfile.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <system_error>

namespace calibration
{

namespace
{

// Written on the first line and compared exactly on reading, so a changed text here makes the
// existing files unreadable.
constexpr std::string_view kFormat = "rk35e-kalibrace";
// Counted in bytes after a trailing carriage return is taken off: 4096 still passes, 4097 is
// refused.
constexpr int kLongestLine = 4096; // a text typed in the window is far shorter

// Without a format argument to_chars gives the shortest text that from_chars reads back to the
// same double, whatever the locale: 0.1 becomes "0.1", not a long tail of digits.
std::string Number(double value)
{
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : std::string("nan");
}

// A text on one line: line ends and other control characters become blanks.
std::string OneLine(std::string_view text)
{
    // Characters are swapped one for one, so the length stays. The cast matters where char is
    // signed: the bytes of a UTF-8 letter would be negative there, fall below 0x20 and be blanked.
    std::string line(text);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return line;
}

// The number has to fill the whole text: "1.5x", " 1" and "+1" are all refused, while "1e3" reads
// as 1000. from_chars also accepts "inf" and "nan", hence the test for a finite value.
std::optional<double> ParseNumber(std::string_view text)
{
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Like ParseNumber for an int: "5.0" is refused because reading stops at the point, and a number
// too large for an int comes back as an error. Leading zeros are fine, so "08" in a date gives 8.
std::optional<int> ParseWhole(std::string_view text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Thrown with the reason alone; ReadResults knows the line and puts its number in front.
struct Refusal {
    std::string why;
};

// The order of the five fields is the one ParsePoint expects, so the two must change together.
std::string PointLine(const Point& point)
{
    const Readings& r = point.readings;
    return Number(point.reference) + ' ' + Number(r.mean) + ' ' + Number(r.spread) + ' ' + Number(r.stddev) +
           ' ' + std::to_string(r.count);
}

} // namespace

// A key added here also needs an entry in Setters, or the file just written is refused for an
// unknown key.
std::string WriteResults(const Results& r)
{
    std::string out;
    // Each value goes through OneLine, so a line break inside a text cannot begin a line of its
    // own. An equals sign in a value needs no escape, since the reader splits at the first one.
    const auto put = [&out](std::string_view key, std::string_view value) {
        out.append(key).append("=").append(OneLine(value)).append("\n");
    };
    // These two lines have to lead: ReadResults refuses any other key that comes before them.
    put("format", kFormat);
    put("version", std::to_string(kResultsVersion));
    put("number", r.number);
    put("date", r.date);
    put("place", r.place);
    put("technician", r.technician);
    put("instrument.type", r.instrumentType);
    put("instrument.version", r.instrumentVersion);
    put("instrument.address", std::to_string(r.address));
    put("instrument.sensor", r.sensor);
    put("instrument.compensation", r.compensation);
    put("instrument.start", Number(r.conditions.scale.start));
    put("instrument.end", Number(r.conditions.scale.end));
    put("instrument.decimals", std::to_string(r.conditions.scale.decimals));
    put("offset.before", Number(r.offsetBefore));
    // Left out when there is none, so that reading gives an empty optional again; a written 0
    // would mean that an offset of zero had been set.
    if (r.offsetAfter)
        put("offset.after", Number(*r.offsetAfter));
    put("reference.name", r.referenceName);
    put("reference.serial", r.referenceSerial);
    put("reference.certificate", r.referenceCertificate);
    put("reference.uncertainty", Number(r.conditions.referenceExpanded));
    put("reference.k", Number(r.conditions.referenceCoverage));
    if (r.temperature)
        put("conditions.temperature", Number(*r.temperature));
    put("tolerance.percent", Number(r.conditions.tolerance.percentOfRange));
    put("tolerance.units", Number(r.conditions.tolerance.units));
    put("stability.band", Number(r.stability.band));
    put("stability.window", std::to_string(r.stability.window));
    put("stability.limit", std::to_string(r.stability.limit));
    // One line a point in the order of the vector; the reader appends them, so the order survives.
    for (const Point& point : r.asFound)
        put("found", PointLine(point));
    for (const Point& point : r.asLeft)
        put("left", PointLine(point));
    return out;
}

namespace
{

using Setter = std::function<void(Results&, std::string_view)>;

// Also stands for "no upper limit" in the message of Bounded, and limits the size of the four
// decimal numbers of a point.
constexpr double kLargest = 1e9; // far beyond any range the instrument takes

// The member pointer lets one function serve all the plain text fields. Any text is taken, an
// empty one too.
Setter Text(std::string Results::*member)
{
    return [member](Results& r, std::string_view value) { r.*member = std::string(value); };
}

// A number within [low, high], handed to set.
Setter Bounded(double low, double high, std::function<void(Results&, double)> set)
{
    // The limits and set are captured by copy because the setter lives on in the static table
    // after this call has returned.
    return [=](Results& r, std::string_view value) {
        const auto number = ParseNumber(value);
        if (!number)
            throw Refusal{"„" + std::string(value) + "“ není číslo"};
        // Both limits are themselves allowed. With 1 and 10 a value of 0.5 is answered with "1 až
        // 10"; with kLargest on top only the lower limit is named.
        if (*number < low || *number > high)
            throw Refusal{"hodnota " + std::string(value) + " je mimo rozsah " +
                          (high >= kLargest ? "od " + Number(low) : Number(low) + " až " + Number(high))};
        set(r, *number);
    };
}

// The counterpart of Bounded for whole numbers, limits included: with 0 and 3 it takes "3",
// refuses "4" as out of range and "2.0" as not whole.
Setter Whole(int low, int high, std::function<void(Results&, int)> set)
{
    return [=](Results& r, std::string_view value) {
        const auto number = ParseWhole(value);
        if (!number)
            throw Refusal{"„" + std::string(value) + "“ není celé číslo"};
        if (*number < low || *number > high)
            throw Refusal{"hodnota " + std::string(value) + " je mimo rozsah " + std::to_string(low) +
                          " až " + std::to_string(high)};
        set(r, *number);
    };
}

// Reads back what PointLine writes: "50 50.2 0.1 0.04 5" gives reference 50, mean 50.2, spread
// 0.1, standard deviation 0.04 and 5 readings.
Point ParsePoint(std::string_view value)
{
    std::vector<std::string_view> fields;
    // Empty pieces are dropped, so doubled, leading or trailing blanks do no harm. Only a blank
    // separates: a tab stays in its field and makes the number unreadable. When no blank is left,
    // the rest is the last field and the loop ends.
    while (!value.empty()) {
        const auto blank = value.find(' ');
        const std::string_view field = value.substr(0, blank);
        if (!field.empty())
            fields.push_back(field);
        value.remove_prefix(blank == std::string_view::npos ? value.size() : blank + 1);
    }
    // Has to come before the fields are indexed below, which relies on there being exactly five.
    if (fields.size() != 5)
        throw Refusal{"bod má mít 5 čísel (reference, průměr, rozptyl, směrodatná odchylka, počet), má " +
                      std::to_string(fields.size())};
    double numbers[4];
    for (int i = 0; i < 4; ++i) {
        const auto number = ParseNumber(fields[i]);
        if (!number || std::fabs(*number) > kLargest)
            throw Refusal{"„" + std::string(fields[i]) + "“ není číslo"};
        numbers[i] = *number;
    }
    // The count is read apart from the other four since it must be whole, from 1 to 100000.
    const auto count = ParseWhole(fields[4]);
    if (!count || *count < 1 || *count > 100000)
        throw Refusal{"počet čtení „" + std::string(fields[4]) + "“ není celé číslo od 1"};
    // Index 2 is the spread and 3 the standard deviation; the reference and the mean may well be
    // negative.
    if (numbers[2] < 0 || numbers[3] < 0)
        throw Refusal{"rozptyl ani směrodatná odchylka nemohou být záporné"};
    return Point{numbers[0], Readings{numbers[1], numbers[2], numbers[3], *count}};
}

// Holds the keys that may follow the version line; format and version are dealt with in
// ReadResults itself. The table is built on the first call and its keys are views of string
// literals, so they stay valid as long as the program runs.
const std::map<std::string_view, Setter>& Setters()
{
    using R = Results;
    static const std::map<std::string_view, Setter> setters = {
        {"number", Text(&R::number)},
        {"date",
         [](R& r, std::string_view value) {
             // The length is tested first so that the fixed positions exist. Each value_or default
             // lies outside the limit it is compared with, so a part that is not a number fails
             // like one out of range: "2026-13-01" and "2026-xx-01" are both refused.
             const bool iso = value.size() == 10 && value[4] == '-' && value[7] == '-' &&
                              ParseWhole(value.substr(0, 4)) &&
                              ParseWhole(value.substr(5, 2)).value_or(0) >= 1 &&
                              ParseWhole(value.substr(5, 2)).value_or(13) <= 12 &&
                              ParseWhole(value.substr(8, 2)).value_or(0) >= 1 &&
                              ParseWhole(value.substr(8, 2)).value_or(32) <= 31;
             if (!iso)
                 throw Refusal{"datum „" + std::string(value) + "“ nemá tvar RRRR-MM-DD"};
             r.date = std::string(value);
         }},
        {"place", Text(&R::place)},
        {"technician", Text(&R::technician)},
        {"instrument.type", Text(&R::instrumentType)},
        {"instrument.version", Text(&R::instrumentVersion)},
        {"instrument.address", Whole(0, 127, [](R& r, int v) { r.address = v; })},
        {"instrument.sensor", Text(&R::sensor)},
        {"instrument.compensation", Text(&R::compensation)},
        {"instrument.start",
         Bounded(-kLargest, kLargest, [](R& r, double v) { r.conditions.scale.start = v; })},
        {"instrument.end", Bounded(-kLargest, kLargest, [](R& r, double v) { r.conditions.scale.end = v; })},
        {"instrument.decimals", Whole(0, 3, [](R& r, int v) { r.conditions.scale.decimals = v; })},
        {"offset.before", Bounded(-kLargest, kLargest, [](R& r, double v) { r.offsetBefore = v; })},
        {"offset.after", Bounded(-kLargest, kLargest, [](R& r, double v) { r.offsetAfter = v; })},
        {"reference.name", Text(&R::referenceName)},
        {"reference.serial", Text(&R::referenceSerial)},
        {"reference.certificate", Text(&R::referenceCertificate)},
        {"reference.uncertainty",
         Bounded(0, kLargest, [](R& r, double v) { r.conditions.referenceExpanded = v; })},
        {"reference.k", Bounded(1, 10, [](R& r, double v) { r.conditions.referenceCoverage = v; })},
        {"conditions.temperature", Bounded(-100, 200, [](R& r, double v) { r.temperature = v; })},
        {"tolerance.percent",
         Bounded(0, 100, [](R& r, double v) { r.conditions.tolerance.percentOfRange = v; })},
        {"tolerance.units", Bounded(0, kLargest, [](R& r, double v) { r.conditions.tolerance.units = v; })},
        {"stability.band", Bounded(0, kLargest, [](R& r, double v) { r.stability.band = v; })},
        {"stability.window", Whole(2, 1000, [](R& r, int v) { r.stability.window = v; })},
        {"stability.limit", Whole(2, 100000, [](R& r, int v) { r.stability.limit = v; })},
        {"found", [](R& r, std::string_view value) { r.asFound.push_back(ParsePoint(value)); }},
        {"left", [](R& r, std::string_view value) { r.asLeft.push_back(ParsePoint(value)); }},
    };
    return setters;
}

} // namespace

// Gives either results or an error text. The reading stops at the first refusal, and nothing of a
// partly read file is handed out.
ReadOutcome ReadResults(std::string_view text)
{
    // An optional key missing from the file leaves the default here, for example address 0 or a
    // window of 5 readings.
    Results results;
    std::set<std::string_view> seen;
    // Blank and comment lines count too, so the number in an error matches the one an editor
    // shows.
    int lineNumber = 0;
    bool headed = false;
    std::optional<int> version;
    try {
        while (!text.empty()) {
            const auto end = text.find('\n');
            std::string_view line = text.substr(0, end);
            // A last line without a line end is taken whole; the text is then empty and the loop
            // ends.
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            ++lineNumber;
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.size() > kLongestLine)
                throw Refusal{"řádek je delší než " + std::to_string(kLongestLine) + " znaků"};
            // Skipped before the header is looked for, so comments may stand above the format
            // line.
            if (line.empty() || line.front() == '#')
                continue;
            for (const char c : line)
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                    throw Refusal{"řádek obsahuje řídicí znak"};
            // Split at the first equals sign: "place=a=b" gives the value "a=b". Nothing is
            // trimmed, so "number =7" has the unknown key "number ".
            const auto equals = line.find('=');
            if (equals == std::string_view::npos)
                throw Refusal{"řádek nemá tvar klíč=hodnota"};
            const std::string_view key = line.substr(0, equals);
            const std::string_view value = line.substr(equals + 1);
            // Later format lines do not come here again; having no setter, they are refused as an
            // unknown key.
            if (!headed) {
                if (key != "format" || value != kFormat)
                    throw Refusal{"soubor nezačíná řádkem format=" + std::string(kFormat) +
                                  " (není to soubor výsledků kalibrace)"};
                headed = true;
                seen.insert("format");
                continue;
            }
            // Because the version must precede the other keys, a file of a later version is
            // refused for its version and not for some key this program does not know.
            if (key == "version") {
                const auto number = ParseWhole(value);
                if (!number || *number < 1)
                    throw Refusal{"verze „" + std::string(value) + "“ není celé číslo od 1"};
                if (*number > kResultsVersion)
                    throw Refusal{"verze " + std::to_string(*number) +
                                  " je novější, než jakou program zná (" + std::to_string(kResultsVersion) +
                                  ")"};
                if (version)
                    throw Refusal{"klíč „version“ je uveden dvakrát"};
                version = *number;
                continue;
            }
            if (!version)
                throw Refusal{"chybí verze formátu (version=) hned za prvním řádkem"};
            const auto setter = Setters().find(key);
            if (setter == Setters().end())
                throw Refusal{"neznámý klíč „" + std::string(key) + "“"};
            // Only the two kinds of point lines may repeat. For other keys insert reports false
            // the second time, before the setter could overwrite the first value.
            if (key != "found" && key != "left" && !seen.insert(setter->first).second)
                throw Refusal{"klíč „" + std::string(key) + "“ je uveden dvakrát"};
            // May throw a Refusal, which then carries the number of this line.
            setter->second(results, value);
        }
    } catch (const Refusal& refusal) {
        return {std::nullopt, "řádek " + std::to_string(lineNumber) + ": " + refusal.why};
    }
    // Reached when the text had nothing but blank lines and comments, or nothing at all.
    if (!headed)
        return {std::nullopt, "soubor je prázdný"};
    if (!version)
        return {std::nullopt, "chybí verze formátu (version=)"};
    // No line can be blamed for a missing key, so these errors carry no line number.
    for (const std::string_view key :
         {"number", "date", "instrument.start", "instrument.end", "instrument.decimals",
          "reference.uncertainty", "tolerance.percent", "tolerance.units"})
        if (!seen.contains(key))
            return {std::nullopt, "chybí klíč „" + std::string(key) + "“"};
    // Checked only now because the start and the end are separate keys that may come in either
    // order. Equal ends are refused as well.
    if (results.conditions.scale.start >= results.conditions.scale.end)
        return {std::nullopt, "začátek rozsahu musí být menší než jeho konec"};
    // Points as left may be missing; at least one as found may not.
    if (results.asFound.empty())
        return {std::nullopt, "soubor neobsahuje žádný bod (found=)"};
    return {std::move(results), {}};
}

} // namespace calibration
