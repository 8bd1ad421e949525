/*
 * Turns the text of the INI file into a checked Config, or throws a ConfigError at the first
 * mistake it meets. ParseConfig works in two passes: it first splits the lines into sections of
 * raw keys and values, then gives each section a Reader that fetches the keys, checks them and
 * notes which were asked for, so that the rest can be refused as unknown. Rules that span sections
 * come last, once all buses are known. ReadConfig only loads the file for it; WireTimePerCycle and
 * Describe work on a finished Config.
 */
#include "loggerconfig.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <tuple>

#include "serialport.h"

namespace Logger
{

namespace
{

// Strips blanks, tabs and the carriage return that a CRLF file leaves at the end of each line;
// inner blanks stay. For " a b\r" first is 1 and last is 3, so three characters from position 1
// are kept: "a b". Text of blanks alone gives an empty string.
std::string Trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// A name that may stand as one level of a topic: no separators, no wildcards.
bool IsTopicName(const std::string& text)
{
    // The lambda takes unsigned char because std::isalnum is undefined for negative values, which
    // the bytes of an accented UTF-8 letter would be as plain char.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-';
    });
}

// One ADDRESS:TEXT item of a list; false unless both parts are there and the address is a number.
bool SplitItem(const std::string& item, int& address, std::string& text)
{
    // The first colon splits, so a name may hold further colons: "5:Kotel:A" gives address 5 and
    // text "Kotel:A".
    const auto colon = item.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string number = Trim(item.substr(0, colon));
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), address);
    text = Trim(item.substr(colon + 1));
    // The end check refuses a number with something after it, such as "5x", which from_chars alone
    // would accept as 5. The address may be written even when the result is false, so callers must
    // go by the result.
    return !number.empty() && error == std::errc() && end == number.data() + number.size() && !text.empty();
}

struct Entry {
    std::string value;
    int line = 0;
};

// One section as written, before any key has a meaning. Reader::Find adds each key that is asked
// for to `used`, present or not, and RefuseUnknownKeys compares the entries with that set.
struct Section {
    std::string name;
    std::map<std::string, Entry> entries;
    std::set<std::string> used;
};

// Typed access to one section. Each getter returns the fallback when the key is absent and throws
// when its value is not allowed. It keeps a reference to the section, which must outlive it.
class Reader
{
public:
    Reader(std::string fileName, Section& section) : fileName(std::move(fileName)), section(section) {}

    // Never returns, so the getters can carry on after a failed check as if the value were good.
    // Being public, it also serves ParseConfig for rules that concern a single key.
    [[noreturn]] void Fail(const std::string& key, const std::string& value, const std::string& allowed) const
    {
        throw ConfigError(fileName + ": oddíl [" + section.name + "], klíč " + key + ", hodnota \"" + value +
                          "\": " + allowed);
    }

    const Entry* Find(const std::string& key)
    {
        // Marked before the lookup, so asking for a key is what makes it known; a key that is read
        // only under some condition would otherwise be refused as unknown when the condition
        // fails.
        section.used.insert(key);
        const auto found = section.entries.find(key);
        return found == section.entries.end() ? nullptr : &found->second;
    }

    // A key that is present with nothing after the equals sign is an error, not a way to ask for
    // the default. An empty result therefore means that the key is absent and its fallback empty,
    // which ParseConfig relies on for the optional keys.
    std::string Text(const std::string& key, const std::string& fallback, bool required = false)
    {
        const Entry* entry = Find(key);
        if (!entry) {
            if (required)
                throw ConfigError(fileName + ": oddíl [" + section.name + "], klíč " + key +
                                  " chybí: je povinný");
            return fallback;
        }
        if (entry->value.empty())
            Fail(key, entry->value, "povolen je neprázdný text");
        return entry->value;
    }

    // Both bounds are inclusive and apply to a written value only; the fallback is returned
    // unchecked, so the caller must pass one that fits.
    long long Integer(const std::string& key, long long fallback, long long min, long long max)
    {
        const Entry* entry = Find(key);
        if (!entry)
            return fallback;
        long long value = 0;
        const std::string& text = entry->value;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Refuses "10x" by the end pointer and a number too big for long long by the error code,
        // before the range is looked at.
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min ||
            value > max)
            Fail(key, text, "povoleno je celé číslo " + std::to_string(min) + " až " + std::to_string(max));
        return value;
    }

    // Seconds with a decimal point or comma, e.g. 1, 0.5 or 2,5.
    std::chrono::milliseconds Seconds(const std::string& key, std::chrono::milliseconds fallback)
    {
        const Entry* entry = Find(key);
        if (!entry)
            return fallback;
        std::string text = entry->value;
        // from_chars knows only the decimal point, whatever the locale. The change is made on a
        // copy, so that the error message still shows the value as the user wrote it.
        std::replace(text.begin(), text.end(), ',', '.');
        double seconds = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // from_chars also reads "nan", which would pass both range comparisons because every
        // comparison with it is false; isfinite stops it.
        if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
            !std::isfinite(seconds) || seconds < 0.1 || seconds > 3600)
            Fail(key, entry->value, "povolen je počet sekund 0,1 až 3600");
        // Rounded rather than cut off: 1.005 * 1000 comes out just below 1005 in binary floating
        // point, and truncation would make it 1004 ms.
        return std::chrono::milliseconds(std::llround(seconds * 1000));
    }

    // Builds the list in file order and leaves the units empty; Units fills them in afterwards.
    // The master's address is needed here because no instrument may share it.
    std::vector<Instrument> Instruments(const std::string& key, std::uint8_t master)
    {
        const Entry* entry = Find(key);
        if (!entry)
            throw ConfigError(fileName + ": oddíl [" + section.name + "], klíč " + key +
                              " chybí: je povinný (např. instruments=5:Kotel 1, 35:Kotel 2)");
        const std::string allowed = "povolen je seznam ADRESA:JMÉNO oddělený čárkami, adresa 0 až 126, "
                                    "každá jen jednou a jiná než master (" +
                                    std::to_string(master) + ")";
        // A comma at the end stands for an instrument left out, not for nothing.
        if (const std::string whole = Trim(entry->value); !whole.empty() && whole.back() == ',')
            Fail(key, entry->value, allowed);
        std::vector<Instrument> instruments;
        std::stringstream items(entry->value);
        std::string item;
        // getline yields no last item after a closing comma, hence the separate check above. An
        // empty item between two commas does arrive here, and SplitItem refuses it for having no
        // colon.
        while (std::getline(items, item, ',')) {
            const std::string trimmed = Trim(item);
            int address = -1;
            Instrument instrument;
            // The split is tested first, so the address is judged only when it is a whole number.
            // The search through the instruments accepted so far finds a repeated address.
            if (!SplitItem(trimmed, address, instrument.name) || address < 0 || address > 126 ||
                address == master ||
                std::any_of(instruments.begin(), instruments.end(),
                            [address](const Instrument& i) { return i.address == address; }))
                Fail(key, trimmed, allowed);
            // The cast loses nothing, as the address has been checked to be 0 to 126.
            instrument.address = static_cast<std::uint8_t>(address);
            instruments.push_back(instrument);
        }
        // An empty value has no items, so the loop never runs; a bus without instruments ends
        // here.
        if (instruments.empty())
            Fail(key, entry->value, allowed);
        return instruments;
    }

    // ADDRESS:UNIT pairs, each for an instrument of the bus, e.g. units=5:°C, 35:bar.
    void Units(const std::string& key, std::vector<Instrument>& instruments)
    {
        const Entry* entry = Find(key);
        if (!entry)
            return;
        const std::string allowed = "povolen je seznam ADRESA:JEDNOTKA oddělený čárkami, každá adresa "
                                    "jednou a jen z instruments";
        // Addresses that already have a unit. Instruments without a pair are allowed and keep
        // their empty unit.
        std::set<int> seen;
        std::stringstream items(entry->value);
        std::string item;
        while (std::getline(items, item, ',')) {
            const std::string trimmed = Trim(item);
            int address = -1;
            std::string unit;
            const bool split = SplitItem(trimmed, address, unit);
            const auto instrument =
                std::find_if(instruments.begin(), instruments.end(),
                             [address](const Instrument& i) { return i.address == address; });
            // The order matters: insert runs only for a well-formed item of a known instrument,
            // and its `second` is false when the address was there already. For "5:°C, 5:bar" the
            // second item fails.
            if (!split || instrument == instruments.end() || !seen.insert(address).second)
                Fail(key, trimmed, allowed);
            instrument->unit = unit;
        }
        if (seen.empty())
            Fail(key, entry->value, allowed);
    }

    // Call it after every key of the section has been asked for, or a valid key not yet read would
    // be refused. The map is sorted, so of several unknown keys the first by name is reported, not
    // the first in the file.
    void RefuseUnknownKeys(const std::string& allowed) const
    {
        for (const auto& [key, entry] : section.entries)
            if (!section.used.contains(key))
                throw ConfigError(fileName + ": oddíl [" + section.name + "], klíč " + key + ", hodnota \"" +
                                  entry.value + "\": neznámý klíč, povoleny jsou " + allowed);
    }

private:
    std::string fileName;
    Section& section;
};

// A file the logger reads at start (a certificate, a key, the password): it must be there, be a
// file and be readable now, so that a mistake ends the check, not each bus process later.
void RequireReadable(const std::string& fileName, const std::string& key, const std::string& path,
                     const std::string& what)
{
    // Always throws, so each check below can take it that the one before has passed. The calls
    // read errno straight after the failed operation, before anything else can change it.
    const auto fail = [&](const std::string& why) {
        throw ConfigError(fileName + ": oddíl [mqtt], klíč " + key + ", hodnota \"" + path + "\": " + what +
                          " " + why);
    };
    struct stat status {
    };
    if (stat(path.c_str(), &status) != 0)
        fail(std::string("nelze číst (") + std::strerror(errno) + ")");
    // Tested on its own because opening a folder as an input stream can succeed on Linux, the
    // failure showing only at the first read.
    if (S_ISDIR(status.st_mode))
        fail("nelze číst: je to složka, povolen je soubor");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(std::string("nelze číst (") + std::strerror(errno) + ")");
}

// A secret (the password, the client's private key) that others may read is no secret: refused,
// as ssh refuses such a private key, with the command that puts it right.
void RequirePrivate(const std::string& fileName, const std::string& key, const std::string& path,
                    const std::string& what)
{
    RequireReadable(fileName, key, path, what);
    struct stat status {
    };
    stat(path.c_str(), &status);
    // 077 covers the read, write and execute bits of the group and of others. Mode 0640 leaves 040
    // and is refused; 0600 leaves 0 and passes. The message shows the mode in the octal form that
    // chmod takes.
    if ((status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        throw ConfigError(fileName + ": oddíl [mqtt], klíč " + key + ", hodnota \"" + path + "\": " + what +
                          " mají přístupný i skupina nebo ostatní (práva " + mode +
                          "), povolen je jen vlastníkovi; spusťte: chmod 600 " + path);
    }
}

// The password is the first line of the file, without its line end; further lines are ignored.
// Blanks are kept, unlike in the configuration's own values, since they may belong to the
// password.
std::string ReadPassword(const std::string& fileName, const std::string& path)
{
    RequirePrivate(fileName, "password_file", path, "soubor s heslem");
    std::ifstream in(path, std::ios::binary);
    std::string password;
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    // An empty password would sign in as the user without one: never what the file meant.
    if (password.empty())
        throw ConfigError(fileName + ": oddíl [mqtt], klíč password_file, hodnota \"" + path +
                          "\": soubor s heslem je prázdný, povoleno je heslo na prvním řádku");
    return password;
}

} // namespace

// Null when no bus has that name. The pointer leads into `buses`, so it holds only as long as this
// Config lives and the vector is not changed.
const BusConfig* Config::FindBus(const std::string& name) const
{
    const auto found =
        std::find_if(buses.begin(), buses.end(), [&](const BusConfig& b) { return b.name == name; });
    return found == buses.end() ? nullptr : &*found;
}

// The first pass below knows only the syntax and refuses repeated sections and keys; which names
// and values are allowed is decided in the second. Syntax errors anywhere in the file are thus
// reported before a bad value near its top.
Config ParseConfig(const std::string& text, const std::string& fileName)
{
    std::vector<Section> sections;
    // Windows editors begin a UTF-8 file with a byte order mark: not a part of the first line.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    std::stringstream lines(text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text);
    std::string raw;
    int lineNumber = 0;
    while (std::getline(lines, raw)) {
        ++lineNumber;
        const std::string line = Trim(raw);
        // A comment needs a line of its own: a ; or # after a value stays part of the value.
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        // Throws every time, so the code after a call may rely on the condition it guards, such as
        // there being a section for sections.back().
        const auto syntax = [&](const std::string& why) {
            throw ConfigError(fileName + ": řádek " + std::to_string(lineNumber) + " \"" + line +
                              "\": " + why);
        };
        if (line.front() == '[') {
            // The length check turns away "[]", which has both brackets but no name.
            if (line.back() != ']' || line.size() < 3)
                syntax("povoleno je [oddíl], klíč=hodnota nebo komentář začínající ; nebo #");
            const std::string name = Trim(line.substr(1, line.size() - 2));
            if (std::any_of(sections.begin(), sections.end(),
                            [&](const Section& s) { return s.name == name; }))
                syntax("oddíl [" + name + "] je v souboru podruhé, povolen je jednou");
            sections.push_back({name, {}, {}});
            continue;
        }
        // Only the first equals sign divides the line, so a value may contain more of them.
        const auto equals = line.find('=');
        if (equals == std::string::npos || sections.empty())
            syntax(sections.empty() ? "povolen je nejdřív oddíl [mqtt], [database] nebo [bus.JMÉNO]"
                                    : "povoleno je [oddíl], klíč=hodnota nebo komentář začínající ; nebo #");
        const std::string key = Trim(line.substr(0, equals));
        // This reference is good for the current line only: the next push_back may move the
        // sections.
        Section& section = sections.back();
        if (key.empty() || section.entries.contains(key))
            syntax(key.empty()
                       ? "chybí jméno klíče"
                       : "klíč " + key + " je v oddílu [" + section.name + "] podruhé, povolen je jednou");
        // An empty value is stored as it is; the Reader's getters refuse it later with the section
        // and key in the message.
        section.entries[key] = {Trim(line.substr(equals + 1)), lineNumber};
    }

    Config config;
    config.file = fileName;
    for (Section& section : sections) {
        Reader reader(fileName, section);
        if (section.name == "mqtt") {
            MqttConfig& mqtt = config.mqtt;
            // The defaults stand in the structs of the header: each field is passed as its own
            // fallback, so an absent key, or a whole absent section, leaves it as it was.
            mqtt.host = reader.Text("host", mqtt.host);
            mqtt.port = static_cast<int>(reader.Integer("port", mqtt.port, 1, 65535));
            mqtt.clientId = reader.Text("client_id", mqtt.clientId);
            if (mqtt.clientId.find_first_of("/#+") != std::string::npos)
                reader.Fail("client_id", mqtt.clientId, "povolen je text bez znaků /, # a +");
            mqtt.prefix = reader.Text("prefix", mqtt.prefix);
            if (!IsTopicName(mqtt.prefix))
                reader.Fail("prefix", mqtt.prefix, "povolena jsou písmena bez diakritiky, číslice, _ a -");
            mqtt.user = reader.Text("user", "");
            mqtt.passwordFile = reader.Text("password_file", "");
            mqtt.keepAlive = static_cast<int>(reader.Integer("keepalive", mqtt.keepAlive, 5, 3600));
            mqtt.backlogRate = static_cast<int>(reader.Integer("backlog_rate", mqtt.backlogRate, 1, 10000));
            const std::string tls = reader.Text("tls", "no");
            if (tls != "yes" && tls != "no")
                reader.Fail("tls", tls, "povoleno je yes nebo no");
            mqtt.tls = tls == "yes";
            mqtt.caFile = reader.Text("cafile", "");
            mqtt.certFile = reader.Text("certfile", "");
            mqtt.keyFile = reader.Text("keyfile", "");
            mqtt.tlsVersion = reader.Text("tls_version", "");
            if (!mqtt.tlsVersion.empty() && mqtt.tlsVersion != "tlsv1.2" && mqtt.tlsVersion != "tlsv1.3")
                reader.Fail("tls_version", mqtt.tlsVersion, "povoleno je tlsv1.2 nebo tlsv1.3");
            // A TLS key without tls=yes is refused rather than ignored, or the user could believe
            // the connection encrypted while it is not.
            for (const auto& [key, value] : {std::pair{"cafile", mqtt.caFile},
                                             {"certfile", mqtt.certFile},
                                             {"keyfile", mqtt.keyFile},
                                             {"tls_version", mqtt.tlsVersion}})
                if (!mqtt.tls && !value.empty())
                    reader.Fail(key, value, "povolen je jen spolu s tls=yes");
            // True when exactly one of the two is given. The message then names the one that is
            // there, since that is the key the user can find in the file.
            if (mqtt.certFile.empty() != mqtt.keyFile.empty())
                reader.Fail(mqtt.certFile.empty() ? "keyfile" : "certfile",
                            mqtt.certFile.empty() ? mqtt.keyFile : mqtt.certFile,
                            "povoleny jsou jen certfile a keyfile spolu");
            // Comes before the files are opened, so a misspelt key is reported ahead of trouble
            // with a certificate or the password file.
            reader.RefuseUnknownKeys(
                "host, port, client_id, prefix, user, password_file, keepalive, backlog_rate, "
                "tls, cafile, certfile, keyfile, tls_version");
            if (!mqtt.passwordFile.empty())
                mqtt.password = ReadPassword(fileName, mqtt.passwordFile);
            if (!mqtt.caFile.empty())
                RequireReadable(fileName, "cafile", mqtt.caFile, "certifikáty certifikační autority");
            if (!mqtt.certFile.empty())
                RequireReadable(fileName, "certfile", mqtt.certFile, "certifikát klienta");
            if (!mqtt.keyFile.empty())
                RequirePrivate(fileName, "keyfile", mqtt.keyFile, "klíč klienta");
        } else if (section.name == "database") {
            config.database.path = reader.Text("path", config.database.path);
            config.database.retentionDays =
                static_cast<int>(reader.Integer("retention_days", config.database.retentionDays, 1, 3650));
            // The retention must be read first, as it is both the lower bound and part of the
            // default. With retention_days=2000 and no summary_days, max(1095, 2000) gives 2000,
            // so the summaries still last as long as the samples.
            config.database.summaryDays = static_cast<int>(reader.Integer(
                "summary_days", std::max(config.database.summaryDays, config.database.retentionDays),
                config.database.retentionDays, 36500));
            const std::string sync = reader.Text("sync", "normal");
            if (sync != "full" && sync != "normal")
                reader.Fail("sync", sync, "povoleno je full nebo normal");
            config.database.flushEachSample = sync == "full";
            config.database.maxSizeMb = static_cast<int>(reader.Integer("max_size_mb", 0, 0, 1000000));
            config.database.minFreeMb =
                static_cast<int>(reader.Integer("min_free_mb", config.database.minFreeMb, 0, 1000000));
            reader.RefuseUnknownKeys("path, retention_days, summary_days, sync, max_size_mb, min_free_mb");
        } else if (section.name == "modbus") {
            // The only key required here: the section's presence is what enables Modbus, and there
            // is no default address to listen on. The empty fallback is never returned.
            const std::string listen = reader.Text("listen", "", true);
            const auto address = SplitListenAddress(listen);
            if (!address)
                reader.Fail("listen", listen,
                            "povolena je ADRESA:PORT, např. 127.0.0.1:1502 nebo [::1]:1502");
            std::tie(config.modbus.host, config.modbus.port) = *address;
            config.modbus.enabled = true;
            const std::string order = reader.Text("word_order", "high_first");
            if (order != "high_first" && order != "low_first")
                reader.Fail("word_order", order, "povoleno je high_first nebo low_first");
            config.modbus.wordOrder = order == "low_first" ? WordOrder::LowFirst : WordOrder::HighFirst;
            reader.RefuseUnknownKeys("listen, word_order");
        } else if (section.name == "homeassistant") {
            const std::string discovery = reader.Text("discovery", "no");
            if (discovery != "yes" && discovery != "no")
                reader.Fail("discovery", discovery, "povoleno je yes nebo no");
            // The section alone announces nothing; discovery has to be switched on in it.
            config.homeAssistant.discovery = discovery == "yes";
            config.homeAssistant.prefix = reader.Text("prefix", config.homeAssistant.prefix);
            if (!IsTopicName(config.homeAssistant.prefix))
                reader.Fail("prefix", config.homeAssistant.prefix,
                            "povolena jsou písmena bez diakritiky, číslice, _ a -");
            reader.RefuseUnknownKeys("discovery, prefix");
        } else if (section.name.starts_with("bus.")) {
            BusConfig bus;
            // Drops the four characters of "bus.", so [bus.line1] is named line1 and [bus.] ends
            // up empty, which IsTopicName refuses.
            bus.name = section.name.substr(4);
            if (!IsTopicName(bus.name))
                throw ConfigError(fileName + ": oddíl [" + section.name +
                                  "]: jméno sběrnice smí mít jen písmena bez diakritiky, číslice, _ a -");
            bus.device = reader.Text("device", "", true);
            bus.rate = static_cast<std::int32_t>(reader.Integer("rate", bus.rate, 110, 256000));
            // Being within the range is not enough: the rate must also be one of the offered ones,
            // and the message lists them from the same table.
            if (!IsOfferedRate(bus.rate)) {
                std::string rates;
                for (const qint32 rate : kOfferedRates)
                    rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
                reader.Fail("rate", std::to_string(bus.rate), "povolena je jedna z rychlostí " + rates);
            }
            // Must be read before the instruments, which are checked against it, just as the units
            // need the finished instruments.
            bus.master = static_cast<std::uint8_t>(reader.Integer("master", bus.master, 0, 126));
            bus.period = reader.Seconds("period", bus.period);
            bus.instruments = reader.Instruments("instruments", bus.master);
            reader.Units("units", bus.instruments);
            reader.RefuseUnknownKeys("device, rate, master, period, instruments, units");
            config.buses.push_back(std::move(bus));
        } else {
            throw ConfigError(fileName + ": oddíl [" + section.name +
                              "]: neznámý oddíl, povoleny jsou [mqtt], [database], [modbus], [homeassistant] "
                              "a [bus.JMÉNO]");
        }
    }
    if (config.buses.empty())
        throw ConfigError(fileName + ": žádný oddíl [bus.JMÉNO]: povolen je aspoň jeden, např. [bus.line1]");
    // Two masters on one line would garble each other's telegrams. A link and the device it points
    // to are the same line.
    const auto sameLine = [](const std::string& a, const std::string& b) {
        // With an error code, equivalent returns false instead of throwing when a path cannot be
        // examined. Devices that are not plugged in are therefore compared by the text of their
        // paths alone.
        std::error_code error;
        return a == b || std::filesystem::equivalent(a, b, error);
    };
    // Compares each pair once, j staying below i, so the message blames the later section and
    // names the earlier one as the holder of the line.
    for (std::size_t i = 0; i < config.buses.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (sameLine(config.buses[i].device, config.buses[j].device))
                throw ConfigError(fileName + ": oddíl [bus." + config.buses[i].name +
                                  "], klíč device, hodnota \"" + config.buses[i].device +
                                  "\": stejnou linku už má oddíl [bus." + config.buses[j].name +
                                  "], povolena je jen jednomu");
    // Only the folder has to exist, not the database itself. A bare file name has an empty parent
    // path and skips the check. The default path is checked too, when the file has no [database]
    // section.
    const std::filesystem::path folder = std::filesystem::path(config.database.path).parent_path();
    std::error_code error;
    if (!folder.empty() && !std::filesystem::is_directory(folder, error))
        throw ConfigError(fileName + ": oddíl [database], klíč path, hodnota \"" + config.database.path +
                          "\": složka " + folder.string() +
                          " neexistuje, povolena je cesta do existující složky");
    return config;
}

Config ReadConfig(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ConfigError(path + ": soubor nastavení nelze číst (" + std::strerror(errno) + ")");
    std::stringstream text;
    // An empty file gives empty text, which ParseConfig refuses for having no bus.
    text << in.rdbuf();
    return ParseConfig(text.str(), path);
}

// The division rounds up to a whole microsecond, so the time is never understated: a single bit at
// 9600 bit/s takes 104.17 µs, and (1,000,000 + 9599) / 9600 gives 105. The rate must not be zero,
// which ParseConfig ensures.
std::chrono::microseconds WireTimePerCycle(const BusConfig& bus)
{
    const long long bits =
        static_cast<long long>(bus.instruments.size()) * kCharactersPerReading * kBitsPerCharacter;
    return std::chrono::microseconds((bits * 1'000'000 + bus.rate - 1) / bus.rate);
}

namespace
{
// One decimal with a decimal comma, as in the Czech text around it: 26041 µs becomes "26,0 ms".
std::string Milliseconds(std::chrono::microseconds time)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", time.count() / 1000.0);
    std::string result = text;
    std::replace(result.begin(), result.end(), '.', ',');
    return result + " ms";
}
} // namespace

// Expects a Config that ParseConfig has accepted, as its first line tells the user that the file
// is in order. It prints the user's name but never the password.
std::string Describe(const Config& config)
{
    std::ostringstream out;
    out << "Soubor " << config.file << " je v pořádku.\n";
    out << "Broker: " << config.mqtt.host << ":" << config.mqtt.port << ", klient " << config.mqtt.clientId
        << "-SBĚRNICE" << (config.mqtt.user.empty() ? "" : ", uživatel " + config.mqtt.user) << "\n";
    out << "Databáze: " << config.database.path << ", vzorky se drží " << config.database.retentionDays
        << " dní, souhrny minut " << config.database.summaryDays << " dní, zápis "
        << (config.database.flushEachSample ? "full" : "normal") << "\n";
    for (const BusConfig& bus : config.buses) {
        const auto wire = WireTimePerCycle(bus);
        // Converts milliseconds to microseconds without loss, so that the period and the wire time
        // are compared in one unit.
        const std::chrono::microseconds period = bus.period;
        out << "\nSběrnice " << bus.name << ": " << bus.device << ", " << bus.rate << " bit/s, master "
            << int(bus.master) << ", perioda " << Milliseconds(period) << "\n";
        // The address is cast to int because a stream would print a uint8_t as a character.
        for (const Instrument& instrument : bus.instruments)
            out << "  " << int(instrument.address) << "  " << instrument.name << "  -> " << config.mqtt.prefix
                << "/" << bus.name << "/" << int(instrument.address) << "/measurement\n";
        out << "  Čas na lince za cyklus: " << Milliseconds(wire) << " z periody " << Milliseconds(period);
        // A cycle longer than the period is only pointed out here; ParseConfig does not refuse it.
        if (wire > period)
            out << ": PŘESAHUJE periodu, přístroje se budou číst dokola tak rychle, jak linka dovolí";
        out << "\n";
    }
    return out.str();
}

} // namespace Logger
