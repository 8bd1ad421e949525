// rk35e-logger: polls the instruments of a bus, keeps every sample in a local database and
// publishes it to an MQTT broker. Without --bus it runs every bus of the file, one process each.

#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <iostream>
#include <string>
#include <unistd.h>

#include "busrun.h"
#include "loggerconfig.h"
#include "modbusserver.h"
#include "publisher.h"
#include "version.h"

namespace
{

// Printed as it stands by --help. The exit statuses are a promise to whatever starts the program,
// so they must follow any change in the returns below.
constexpr const char* kUsage = R"(Usage: rk35e-logger [OPTION]...
Reads the measured values of Veltor 02 instruments on serial buses, keeps every sample in a local
SQLite database and publishes it to an MQTT broker.

Options:
  --config FILE  the configuration (default /etc/rk35e/logger.ini)
  --bus NAME     serve only the bus of the section [bus.NAME]; without it every bus of the
                 file runs in a process of its own
  --modbus       serve only the Modbus TCP server of the section [modbus]; without --bus
                 and --modbus it runs in a process of its own beside the buses
  --check        check the file and print what would be polled, with each bus's wire time
                 per cycle against its period, then end
  --version      show the version and end
  --help         show this text and end

Exit status: 0 after SIGTERM or SIGINT, or after --check of a sound file; 1 for a mistake in the
configuration, a database that cannot be used or a Modbus address that cannot be opened; 2 for a
wrong command line; 3 when samples held in memory could not be stored (the log says how many).
)";

// For mistakes on the command line only, which end with status 2. Mistakes in the configuration
// return 1 from main.
[[noreturn]] void UsageError(const std::string& message)
{
    std::cerr << "rk35e-logger: " << message << "\nTry 'rk35e-logger --help'.\n";
    std::exit(2);
}

} // namespace

int main(int argc, char* argv[])
{
    // The values start above any character code, so they cannot be confused with the '?' that
    // getopt_long returns for a mistake.
    enum { kConfig = 1000, kBus, kModbus, kCheck, kVersion, kHelp };
    static const option longOptions[] = {
        {"config", required_argument, nullptr, kConfig},
        {"bus", required_argument, nullptr, kBus},
        {"modbus", no_argument, nullptr, kModbus},
        {"check", no_argument, nullptr, kCheck},
        {"version", no_argument, nullptr, kVersion},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    std::string configPath = Logger::kDefaultConfigPath;
    std::string busName;
    bool check = false;
    bool modbus = false;
    // Silences getopt's own message, since UsageError prints one.
    opterr = 0;
    int option;
    // The empty string means that there are no short options. When an option is repeated, the last
    // value stands.
    while ((option = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        switch (option) {
        case kConfig:
            configPath = optarg;
            break;
        case kBus:
            busName = optarg;
            break;
        case kModbus:
            modbus = true;
            break;
        case kCheck:
            check = true;
            break;
        case kVersion:
            // Version and help return from within the loop, so they work without a readable
            // configuration; options after them are not looked at.
            std::printf("rk35e-logger %s\n", RK35E_VERSION);
            return 0;
        case kHelp:
            std::fputs(kUsage, stdout);
            return 0;
        default:
            UsageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // getopt_long moves arguments that are not options to the end, so whatever is left from optind
    // on is unexpected.
    if (optind < argc)
        UsageError(std::string("unexpected argument \"") + argv[optind] + "\"");

    Logger::Config config;
    try {
        config = Logger::ReadConfig(configPath);
    } catch (const Logger::ConfigError& error) {
        std::cerr << "rk35e-logger: " << error.what() << '\n';
        return 1;
    }
    // The broker's TLS files as a connection loads them: a mistake there ends the check and the
    // start, before any bus process opens its database.
    if (!modbus) {
        // Left out with --modbus, so a mistake in the broker's files does not keep the Modbus
        // server from starting.
        try {
            Logger::CheckTls(config.mqtt);
        } catch (const Logger::ConfigError& error) {
            std::cerr << "rk35e-logger: " << configPath << ": " << error.what() << '\n';
            return 1;
        }
    }
    // Points into config, which therefore has to stay unchanged and alive while the bus runs. It
    // stays null without --bus, and the later branches take that as "every bus".
    const Logger::BusConfig* bus = nullptr;
    // A name missing from the file ends the program here, so --check with --bus also tests that
    // the section exists.
    if (!busName.empty() && !(bus = config.FindBus(busName))) {
        std::cerr << "rk35e-logger: " << configPath << ": sběrnice " << busName
                  << " v souboru není (oddíl [bus." << busName << "] chybí)\n";
        return 1;
    }
    if (check) {
        // The Modbus port is opened and closed again as the server would open it.
        Logger::ListenProbe modbusListen;
        // Without a Modbus section nothing is opened, and the probe keeps its default state.
        if (config.modbus.enabled)
            modbusListen = Logger::ProbeModbusListen(config.modbus);
        if (!modbusListen.error.empty()) {
            std::cerr << "rk35e-logger: " << configPath
                      << ": oddíl [modbus], klíč listen: " << modbusListen.error << '\n';
            return 1;
        }
        // Describes the whole file, also when --bus names a single bus.
        std::fputs(Logger::Describe(config).c_str(), stdout);
        if (config.modbus.enabled)
            std::printf("\nModbus TCP: %s:%s\n", config.modbus.host.c_str(), config.modbus.port.c_str());
        // A warning is printed with the description and leaves the status at 0, unlike an error.
        if (!modbusListen.warning.empty())
            std::printf("  %s\n", modbusListen.warning.c_str());
        return 0;
    }
    // Tested after the check has returned, so --check accepts both options together.
    if (modbus && bus)
        UsageError("--modbus and --bus exclude each other");
    if (modbus) {
        // A server asked for by name must be configured.
        if (!config.modbus.enabled) {
            std::cerr << "rk35e-logger: " << configPath
                      << ": oddíl [modbus] s klíčem listen v souboru není\n";
            return 1;
        }
        // The result becomes the exit status of the process, as with the two calls below.
        return Logger::RunModbusServer(config);
    }
    if (bus)
        return Logger::RunBus(config, *bus);
    // Absolute, so that the child processes are this very program whatever the working folder.
    char self[4096];
    // readlink writes no terminating zero, so the string is built from the length returned. If the
    // link cannot be read the length is -1, and the name from the command line is used instead.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    return Logger::RunAllBuses(config,
                               length > 0 ? std::string(self, std::size_t(length)) : std::string(argv[0]));
}
