#pragma once

// The logger's configuration: one INI file with the broker, the database and one section per bus.
// Plain C++; a mistake in the file is a ConfigError whose text names the file, the section, the key,
// the bad value and what is allowed.

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "modbusmap.h"

namespace Logger
{

inline constexpr const char* kDefaultConfigPath = "/etc/rk35e/logger.ini";

struct Instrument {
    std::uint8_t address = 0;
    std::string name;
    std::string unit; // of the value, for dashboards; empty: none given
};

struct BusConfig {
    std::string name;   // the part after "bus." in the section name; a level of every topic
    std::string device; // opened by this path, and again by it when the device comes back
    std::int32_t rate = 9600;
    std::uint8_t master = 0; // SA of every request
    std::chrono::milliseconds period{1000};
    std::vector<Instrument> instruments;
};

struct MqttConfig {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string clientId = "rk35e-logger"; // the bus name is appended: one client per bus process
    std::string prefix = "rk35e";
    std::string user;
    std::string passwordFile;
    std::string password;  // read from passwordFile, never from the configuration itself
    int keepAlive = 30;    // seconds
    int backlogRate = 100; // samples a second at most of the backlog (never of the live samples)
    // TLS: the broker's certificate is checked against `host` and a CA (cafile, or the system's
    // store when empty); certFile and keyFile: the client's own certificate, if the broker asks.
    bool tls = false;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::string tlsVersion; // the oldest version allowed: "tlsv1.2" (empty: the same) or "tlsv1.3"
};

struct DatabaseConfig {
    std::string path = "/var/lib/rk35e/samples.db";
    int retentionDays = 7;
    // The per-minute summaries are kept this long (never shorter than the samples).
    int summaryDays = 1095;
    // Each sample's commit waits for the disk (a power cut loses none). Off by default: in WAL
    // mode a commit survives a killed logger without that flush, which costs a quarter of the bus
    // time on a busy line.
    bool flushEachSample = false;
    // The database never grows past this (the oldest samples go first); 0: no bound of its own.
    int maxSizeMb = 0;
    // Below this much free space on its file system the logger stores nothing (and keeps what it
    // polls in memory for a while), so that its data never fills the disk.
    int minFreeMb = 64;
};

// Home Assistant's MQTT discovery: each instrument announced, retained, as one device.
struct HomeAssistantConfig {
    bool discovery = false;
    std::string prefix = "homeassistant";
};

struct Config {
    std::string file;
    MqttConfig mqtt;
    DatabaseConfig database;
    ModbusConfig modbus;
    HomeAssistantConfig homeAssistant;
    std::vector<BusConfig> buses;

    const BusConfig* FindBus(const std::string& name) const;
};

class ConfigError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Reads and checks the whole file (and the password file it names); raises ConfigError.
Config ReadConfig(const std::string& path);
Config ParseConfig(const std::string& text, const std::string& fileName);

// Characters on the wire for one measured value: the 10-byte request and the 14-byte reply.
inline constexpr int kCharactersPerReading = 24;

// Wire time of one cycle over every instrument of the bus, without the instruments' answer delays.
std::chrono::microseconds WireTimePerCycle(const BusConfig& bus);

// What --check prints: every bus with its instruments, topics and wire time against the period.
std::string Describe(const Config& config);

} // namespace Logger
