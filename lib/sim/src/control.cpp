/*
 * Turns a line of text settings into changes on the instruments of a bus. Each blank-separated
 * word is parsed into a target, a change to carry out later and, for instrument parameters, a test
 * of whether the instrument takes it. The changes are collected first and run only when every word
 * has passed, so a line with a mistake changes nothing. Text that arrives in pieces is cut into
 * lines by the collector.
 */
#include "sim/control.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

namespace sim
{

// The names and limits here repeat what ParseParameter and ParseChange accept, so a change to one
// belongs in the other as well.
const std::string_view kSettingsHelp = R"(  silent[=on|off]    no reply at all; requests are not carried out
  short[=on|off]     replies lose their last two bytes
  checksum[=on|off]  replies carry a checksum one too high
  stray[=on|off]     two bytes of line noise (00 FF) come before each reply
  sensor[=on|off]    sensor failure: the value reads the end of the range and the
                     relays take their fault states (table 1, fault outputs)
  delay=MS           wait MS milliseconds before a reply (0..60000)
  late[=on|off]      a delayed reply still goes out when the master sends a new request
                     before it (a repeat of its request, say), as from a real instrument
                     that answers late; without it a new request drops the reply on its way
  gap=MS             pause MS milliseconds between the bytes of a reply (0..60000)
  times=N            silent, short, checksum and stray last for the next N requests
                     to the instrument, then clear by themselves; 0 = until changed
  refuse=N|off       writes of table number N (as the request names it: 1 for tables 1
                     and 10) are refused as a value out of range would be, and change
                     nothing; off refuses none
  offset=V           a parameter set as a write of its table sets it: offset, alarm1,
                     alarm2, hyst1, hyst2 (limits and hystereses), start, end (the
                     range), and filter=N (0..10); a value that the instrument would
                     refuse changes nothing and is reported
  value=V|off        measure exactly V (no noise, filter, offset or rounding);
                     off returns to the sensor model
  input=V|off        a signal of V at the sensor input, in the instrument's units (what a
                     faultless instrument would show), as from a calibrator: the value is
                     V through the zero and gain errors, plus the offset, through the
                     filter and rounded to the decimal point, with a little noise;
                     off returns to the sensor model
  zero_error=V       the sensor input's zero error, in the instrument's units (default 0)
  gain_error=P       the sensor input's gain error, per cent of the signal (default 0)
  clear              every fault off, no signal and no input errors, the value back to
                     the sensor model
)";

namespace
{

using Change = std::function<void(Instrument&)>;

constexpr double kLargestInput = 1e6; // a signal or error beyond any range the instrument takes

// What one word asks for. Its functions hold their values by copy, so they can run after the whole
// line has been parsed.
struct Setting {
    std::optional<std::uint8_t> target; // none: every instrument
    Change change;
    std::function<bool(const Instrument&)> allowed; // none: allowed for every instrument
};

// The whole text must be the number: "12x", an empty text and a leading blank or plus sign all
// fail. So does a value that T cannot hold, such as 300 for a byte. For floating types "nan" and
// "inf" do parse, so callers have to test for them.
template <typename T> std::optional<T> Number(std::string_view text)
{
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A bare name counts as on, so "silent" means the same as "silent=on". An empty value, as in
// "silent=", is a mistake and not a default.
std::optional<bool> Switch(std::optional<std::string_view> value)
{
    if (!value || *value == "on" || *value == "1")
        return true;
    if (*value == "off" || *value == "0")
        return false;
    return std::nullopt;
}

using Edit = std::function<void(Parameters&)>;

// A parameter by the name a technician knows it by.
std::optional<Edit> ParseParameter(std::string_view name, std::optional<std::string_view> value)
{
    const std::pair<std::string_view, float Parameters::*> floats[] = {
        {"alarm1", &Parameters::alarm1},     {"alarm2", &Parameters::alarm2},
        {"hyst1", &Parameters::hysteresis1}, {"hyst2", &Parameters::hysteresis2},
        {"start", &Parameters::rangeStart},  {"end", &Parameters::rangeEnd},
        {"offset", &Parameters::offset},
    };
    for (const auto& entry : floats) {
        if (name != entry.first)
            continue;
        // A parsed "nan" or "inf" passes here; IsValid turns it down when the test built in
        // ParseSetting runs.
        const auto v = value ? Number<float>(*value) : std::nullopt;
        if (!v)
            return std::nullopt;
        return [member = entry.second, v = *v](Parameters& p) { p.*member = v; };
    }
    if (name == "filter") {
        // 256 and above do not fit the byte and end as an unknown setting. A smaller number beyond
        // the filter's limit gets through and is then refused by IsValid, with the instrument's
        // address in the message.
        const auto n = value ? Number<std::uint8_t>(*value) : std::nullopt;
        if (!n)
            return std::nullopt;
        return [n = *n](Parameters& p) { p.filter = n; };
    }
    return std::nullopt;
}

// Gives the change for a fault, a pinned value or an input signal, or nothing when the name is
// unknown or its value does not fit. Nothing is touched here: the returned function does the work
// on each target.
std::optional<Change> ParseChange(std::string_view name, std::optional<std::string_view> value)
{
    using std::chrono::milliseconds;
    const std::pair<std::string_view, bool Faults::*> switches[] = {
        {"silent", &Faults::silent},    {"short", &Faults::shortReply},   {"checksum", &Faults::badChecksum},
        {"stray", &Faults::strayBytes}, {"sensor", &Faults::sensorBreak}, {"late", &Faults::late},
    };
    for (const auto& entry : switches) {
        if (name != entry.first)
            continue;
        const auto on = Switch(value);
        if (!on)
            return std::nullopt;
        return [member = entry.second, on = *on](Instrument& i) { i.faults.*member = on; };
    }
    if (name == "delay" || name == "gap") {
        const auto ms = value ? Number<int>(*value) : std::nullopt;
        if (!ms || *ms < 0 || *ms > 60000)
            return std::nullopt;
        auto member = name == "delay" ? &Faults::delay : &Faults::byteGap;
        return [member, ms = milliseconds(*ms)](Instrument& i) { i.faults.*member = ms; };
    }
    if (name == "times") {
        const auto n = value ? Number<unsigned>(*value) : std::nullopt;
        if (!n)
            return std::nullopt;
        // Answer counts this down with each request to the instrument. 0 switches the counting
        // off, so the faults stay until changed.
        return [n = *n](Instrument& i) { i.faults.times = n; };
    }
    if (name == "refuse") {
        if (!value)
            return std::nullopt;
        // "off" and 0 both give 0, which Answer takes as refusing no table. The limit of 255 is
        // checked on the wider type, before the cast to a byte could wrap 256 to 0.
        const auto table = *value == "off" ? std::optional<unsigned>(0) : Number<unsigned>(*value);
        if (!table || *table > 255)
            return std::nullopt;
        return [table = static_cast<std::uint8_t>(*table)](Instrument& i) { i.faults.refuseTable = table; };
    }
    // Has to come before the numeric branch below, where "off" would fail as a number.
    if (name == "value" && value == "off")
        return [](Instrument& i) { i.PinValue(std::nullopt); };
    if (name == "value") {
        const auto v = value ? Number<float>(*value) : std::nullopt;
        if (!v || !std::isfinite(*v))
            return std::nullopt;
        return [v = *v](Instrument& i) { i.PinValue(v); };
    }
    if (name == "input" && value == "off")
        return [](Instrument& i) { i.ApplyInput(std::nullopt); };
    if (name == "input" || name == "zero_error" || name == "gain_error") {
        const auto v = value ? Number<double>(*value) : std::nullopt;
        // The limit applies to both signs, and to the percentage of gain_error as well as to the
        // signals.
        if (!v || !std::isfinite(*v) || std::fabs(*v) > kLargestInput)
            return std::nullopt;
        if (name == "input")
            return [v = *v](Instrument& i) { i.ApplyInput(v); };
        // The other error is read when the change runs, not when it is parsed. So "zero_error=1
        // gain_error=2" on one line keeps both: the second change finds the 1 already set.
        if (name == "zero_error")
            return [v = *v](Instrument& i) { i.SetInputErrors(v, i.GainErrorPercent()); };
        return [v = *v](Instrument& i) { i.SetInputErrors(i.ZeroError(), v); };
    }
    if (name == "clear" && !value) {
        return [](Instrument& i) {
            // Fresh faults also end the count of times and the refused table. Parameters such as
            // offset or alarm1 are not faults and keep their values.
            i.faults = Faults{};
            i.PinValue(std::nullopt);
            i.ApplyInput(std::nullopt);
            i.SetInputErrors(0, 0);
        };
    }
    return std::nullopt;
}

// Splits a word at its first colon and then at the first equals sign: "12:delay=500" gives target
// 12, name "delay" and value "500". Without a colon, or with "all:", the target stays empty and
// means every instrument. Without an equals sign there is no value, which Switch and "clear" tell
// apart from an empty one.
std::optional<Setting> ParseSetting(std::string_view text)
{
    Setting setting;
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        const std::string_view target = text.substr(0, colon);
        if (target != "all") {
            const auto address = Number<unsigned>(target);
            // Compared while still unsigned, since the cast below would turn 257 into address 1.
            if (!address || *address > kMaxAddress)
                return std::nullopt;
            setting.target = static_cast<std::uint8_t>(*address);
        }
        text.remove_prefix(colon + 1);
    }
    std::optional<std::string_view> value;
    if (const auto equals = text.find('='); equals != std::string_view::npos) {
        value = text.substr(equals + 1);
        text = text.substr(0, equals);
    }
    // A parameter name with a bad value also gives nothing here. It then falls through to
    // ParseChange, which does not know the name, so the word is reported as an unknown setting.
    if (auto edit = ParseParameter(text, value)) {
        setting.change = [edit = *edit](Instrument& i) {
            // Starts from the parameters as they are when the change runs, so several parameter
            // words on one line add up and do not overwrite each other.
            Parameters next = i.Params();
            edit(next);
            i.SetParameters(next);
        };
        // The same edit on a copy, judged by the rules that WriteTable applies to a write over the
        // bus. The instrument itself stays as it is.
        setting.allowed = [edit = *edit](const Instrument& i) {
            Parameters next = i.Params();
            edit(next);
            return IsValid(next);
        };
        return setting;
    }
    auto change = ParseChange(text, value);
    if (!change)
        return std::nullopt;
    setting.change = std::move(*change);
    return setting;
}

} // namespace

// Hands out one complete line without its newline. A last piece that has no newline yet stays in
// the buffer until the rest arrives, so call this until it returns nothing. An empty line comes
// back as an empty string.
std::optional<std::string> LineCollector::Next()
{
    const auto end = text.find('\n');
    if (end == std::string::npos)
        return std::nullopt;
    std::string line = text.substr(0, end);
    text.erase(0, end + 1);
    return line;
}

// Returns an empty string on success and otherwise the message for the first word that fails. A
// line of blanks alone succeeds and does nothing.
std::string ApplySettings(Bus& bus, std::string_view line)
{
    std::vector<std::pair<std::vector<Instrument*>, Change>> planned;
    constexpr std::string_view blanks = " \t\r\n";
    while (true) {
        const auto begin = line.find_first_not_of(blanks);
        if (begin == std::string_view::npos)
            break;
        line.remove_prefix(begin);
        // For the last word the search finds no blank and returns npos, and substr then takes the
        // rest of the line.
        const std::string_view word = line.substr(0, line.find_first_of(blanks));
        line.remove_prefix(word.size());

        auto setting = ParseSetting(word);
        if (!setting)
            return "unknown setting \"" + std::string(word) + "\"";
        std::vector<Instrument*> targets;
        if (setting->target) {
            Instrument* instrument = bus.Find(*setting->target);
            if (instrument == nullptr)
                return "no instrument at address " + std::to_string(*setting->target);
            targets.push_back(instrument);
        } else {
            for (const auto& instrument : bus.Instruments())
                targets.push_back(instrument.get());
        }
        // Each target is asked before anything is planned: with "all", one instrument that refuses
        // stops the whole line for the others too.
        for (const Instrument* instrument : targets)
            if (setting->allowed && !setting->allowed(*instrument))
                return "the instrument at address " + std::to_string(instrument->Address()) + " refuses \"" +
                       std::string(word) + "\"";
        planned.emplace_back(std::move(targets), std::move(setting->change));
    }
    // Past this point no word can fail the line any more. Changes run in the order written, so of
    // two settings for the same thing the later one stands.
    for (const auto& [targets, change] : planned)
        for (Instrument* instrument : targets)
            change(*instrument);
    return {};
}

} // namespace sim
