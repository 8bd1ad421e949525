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
#include "version.h"

namespace
{

constexpr const char* kUsage = R"(Použití: rk35e-logger [VOLBA]...
Čte naměřené hodnoty přístrojů Veltor 02 na sériových sběrnicích, ukládá každý vzorek do místní
databáze a posílá jej brokeru MQTT.

Volby:
  --config SOUBOR  soubor nastavení (výchozí /etc/rk35e/logger.ini)
  --bus JMÉNO      obsluhuje jen sběrnici [bus.JMÉNO]; bez volby každou sběrnici souboru
                   ve vlastním procesu
  --check          jen zkontroluje soubor a vypíše, co by se četlo, s časem na lince za cyklus
  --version        vypíše verzi a skončí
  --help           vypíše tento text a skončí

Návratový kód: 0 po signálu k ukončení (SIGTERM, SIGINT) nebo po --check bez chyby,
1 při chybě nastavení nebo databáze, 2 při chybné příkazové řádce.
)";

[[noreturn]] void UsageError(const std::string& message)
{
    std::cerr << "rk35e-logger: " << message << "\nViz 'rk35e-logger --help'.\n";
    std::exit(2);
}

} // namespace

int main(int argc, char* argv[])
{
    enum { kConfig = 1000, kBus, kCheck, kVersion, kHelp };
    static const option longOptions[] = {
        {"config", required_argument, nullptr, kConfig}, {"bus", required_argument, nullptr, kBus},
        {"check", no_argument, nullptr, kCheck},         {"version", no_argument, nullptr, kVersion},
        {"help", no_argument, nullptr, kHelp},           {nullptr, 0, nullptr, 0},
    };
    std::string configPath = Logger::kDefaultConfigPath;
    std::string busName;
    bool check = false;
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        switch (option) {
        case kConfig:
            configPath = optarg;
            break;
        case kBus:
            busName = optarg;
            break;
        case kCheck:
            check = true;
            break;
        case kVersion:
            std::printf("rk35e-logger %s\n", RK35E_VERSION);
            return 0;
        case kHelp:
            std::fputs(kUsage, stdout);
            return 0;
        default:
            UsageError(std::string("neznámá volba ") + argv[optind - 1]);
        }
    }
    if (optind < argc)
        UsageError(std::string("nečekaný argument \"") + argv[optind] + "\"");

    Logger::Config config;
    try {
        config = Logger::ReadConfig(configPath);
    } catch (const Logger::ConfigError& error) {
        std::cerr << "rk35e-logger: " << error.what() << '\n';
        return 1;
    }
    const Logger::BusConfig* bus = nullptr;
    if (!busName.empty() && !(bus = config.FindBus(busName))) {
        std::cerr << "rk35e-logger: " << configPath << ": sběrnice " << busName
                  << " v souboru není (oddíl [bus." << busName << "] chybí)\n";
        return 1;
    }
    if (check) {
        std::fputs(Logger::Describe(config).c_str(), stdout);
        return 0;
    }
    if (bus)
        return Logger::RunBus(config, *bus);
    // Absolute, so that the child processes are this very program whatever the working folder.
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    return Logger::RunAllBuses(config, length > 0 ? std::string(self, std::size_t(length)) : std::string(argv[0]));
}
