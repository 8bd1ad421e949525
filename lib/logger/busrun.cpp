#include "busrun.h"

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "buspoller.h"
#include "publisher.h"
#include "samplestore.h"

extern char** environ;

namespace Logger
{

using namespace std::chrono;
using namespace std::chrono_literals;

namespace
{

volatile std::sig_atomic_t stopRequested = 0;

void OnStopSignal(int)
{
    stopRequested = 1;
}

void InstallStopSignals()
{
    struct sigaction action {
    };
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT})
        sigaction(signal, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

constexpr milliseconds kIdleStep{50};    // how often an idle logger looks at the signals
constexpr milliseconds kFlushAtEnd{700}; // acknowledgements awaited when ending, within 2 s
constexpr minutes kRetentionEvery{60};

std::int64_t NowMs()
{
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const char* StatusText(SampleState state)
{
    return state == SampleState::Measured ? "online" : StateText(state);
}

// Sends the bus's undelivered samples oldest first, live ones included, at most `rate` a second,
// and marks them delivered when the broker acknowledges them.
class Sender
{
public:
    Sender(SampleStore& store, Publisher& publisher, const Config& config, const BusConfig& bus, Log log)
        : store(store), publisher(publisher), bus(bus), prefix(config.mqtt.prefix + "/" + bus.name + "/"),
          rate(config.mqtt.backlogRate), burst(std::max(1.0, rate / 5.0)), tokens(burst), log(std::move(log))
    {
    }

    // A new connection: everything the broker has not acknowledged goes again, from the oldest.
    void Restart()
    {
        inFlight.clear();
        sentUpTo = 0;
        const std::int64_t waiting = store.CountUndelivered(bus.name);
        // More than one round of live samples waiting is a backlog worth a line in the log.
        backlog = waiting > static_cast<std::int64_t>(bus.instruments.size());
        if (backlog)
            log("MQTT: posílám " + std::to_string(waiting) + " nedoručených vzorků, nejstarší první");
    }

    void Pump()
    {
        if (!publisher.Connected()) {
            inFlight.clear();
            return;
        }
        const auto now = steady_clock::now();
        tokens = std::min(burst, tokens + duration<double>(now - refilled).count() * rate);
        refilled = now;
        const int room = std::min(static_cast<int>(tokens), kMaxInFlight - static_cast<int>(inFlight.size()));
        if (room <= 0)
            return;
        const std::vector<Sample> samples = store.Undelivered(bus.name, sentUpTo, room);
        for (const Sample& sample : samples) {
            const int mid = publisher.Publish(prefix + std::to_string(sample.address) + "/measurement",
                                              SampleJson(sample), false);
            if (mid == 0)
                break;
            inFlight[mid] = sample.id;
            sentUpTo = sample.id;
            tokens -= 1;
        }
        if (backlog && samples.empty() && inFlight.empty()) {
            backlog = false;
            log("MQTT: nedoručené vzorky odeslány");
        }
    }

    void Acknowledged(const std::vector<int>& mids)
    {
        std::vector<std::int64_t> ids;
        for (const int mid : mids)
            if (const auto found = inFlight.find(mid); found != inFlight.end()) {
                ids.push_back(found->second);
                inFlight.erase(found);
            }
        store.MarkDelivered(ids);
    }

    bool Idle() const { return inFlight.empty(); }

private:
    SampleStore& store;
    Publisher& publisher;
    const BusConfig& bus;
    std::string prefix;
    double rate;
    double burst;
    double tokens;
    steady_clock::time_point refilled = steady_clock::now();
    std::map<int, std::int64_t> inFlight; // message id -> sample id
    std::int64_t sentUpTo = 0;
    bool backlog = false;
    Log log;
};

struct InstrumentState {
    std::optional<SampleState> state;
    std::optional<Identity> identity;
    bool identityWanted = true;
};

class BusLogger
{
public:
    BusLogger(const Config& config, const BusConfig& bus, Log log)
        : config(config), bus(bus), log(log), store(config.database.path, config.database.flushEachSample),
          publisher(config.mqtt, config.mqtt.clientId + "-" + bus.name, TopicOf("status"), log),
          sender(store, publisher, config, bus, log), poller(bus, log)
    {
        for (const Instrument& instrument : bus.instruments)
            instruments[instrument.address];
    }

    int Run();

private:
    std::string TopicOf(const std::string& rest) const
    {
        return config.mqtt.prefix + "/" + bus.name + "/" + rest;
    }
    std::string InstrumentTopic(int address, const char* leaf) const
    {
        return TopicOf(std::to_string(address) + "/" + leaf);
    }
    void Cycle();
    void Note(const Instrument& instrument, const Sample& sample);
    void PublishIdentity(int address, const Identity& identity);
    void Serve(milliseconds wait);
    void KeepRetention();

    const Config& config;
    const BusConfig& bus;
    Log log;
    SampleStore store;
    Publisher publisher;
    Sender sender;
    BusPoller poller;
    std::map<int, InstrumentState> instruments;
    steady_clock::time_point nextRetention = steady_clock::now();
};

void BusLogger::PublishIdentity(int address, const Identity& identity)
{
    publisher.Publish(InstrumentTopic(address, "identity"),
                      "{\"type\":" + JsonString(identity.type) +
                          ",\"version\":" + JsonString(identity.version) + "}",
                      true);
}

// What one sample changes: the instrument's status topic and log line when its state changed, and
// its type and version texts when it answers again.
void BusLogger::Note(const Instrument& instrument, const Sample& sample)
{
    InstrumentState& known = instruments[instrument.address];
    const bool changed = known.state != sample.state;
    if (sample.state != SampleState::Measured)
        known.identityWanted = true;
    else if (known.identityWanted) {
        if (auto identity = poller.ReadIdentity(instrument)) {
            known.identity = std::move(identity);
            known.identityWanted = false;
            PublishIdentity(instrument.address, *known.identity);
        }
    }
    if (!changed)
        return;
    known.state = sample.state;
    std::string line = "přístroj " + std::to_string(instrument.address) + " (" + instrument.name + ") ";
    switch (sample.state) {
    case SampleState::Measured:
        line += "odpovídá";
        if (known.identity)
            line += ": " + known.identity->type + ", verze " + known.identity->version;
        break;
    case SampleState::NoReply:
        line += "neodpovídá";
        break;
    case SampleState::BadReply:
        line += "odpovídá chybně (vadné odpovědi)";
        break;
    }
    log(line);
    publisher.Publish(InstrumentTopic(instrument.address, "status"), StatusText(sample.state), true);
}

void BusLogger::Serve(milliseconds wait)
{
    publisher.Service(wait);
    if (publisher.TakeNewConnection()) {
        publisher.Publish(TopicOf("status"), "online", true);
        for (const auto& [address, known] : instruments) {
            if (known.identity)
                PublishIdentity(address, *known.identity);
            if (known.state)
                publisher.Publish(InstrumentTopic(address, "status"), StatusText(*known.state), true);
        }
        sender.Restart();
    }
    sender.Acknowledged(publisher.TakeAcknowledged());
    sender.Pump();
}

void BusLogger::KeepRetention()
{
    if (steady_clock::now() < nextRetention)
        return;
    nextRetention = steady_clock::now() + kRetentionEvery;
    const auto removed =
        store.DeleteOlderThan(NowMs() - std::int64_t(config.database.retentionDays) * 24 * 3600 * 1000);
    if (removed.undelivered > 0)
        log("databáze: smazáno " + std::to_string(removed.samples) + " vzorků starších než " +
            std::to_string(config.database.retentionDays) + " dní, z toho " +
            std::to_string(removed.undelivered) + " nikdy nedoručených brokeru");
}

void BusLogger::Cycle()
{
    poller.EnsureOpen();
    for (const Instrument& instrument : bus.instruments) {
        if (stopRequested)
            return;
        Sample sample = poller.Read(instrument);
        store.Insert(sample); // committed before anything else happens to it
        Note(instrument, sample);
        Serve(0ms);
    }
}

int BusLogger::Run()
{
    const auto wire = WireTimePerCycle(bus);
    if (wire > bus.period)
        log("čas na lince za cyklus " + std::to_string(duration_cast<milliseconds>(wire).count()) +
            " ms přesahuje periodu " + std::to_string(bus.period.count()) +
            " ms: přístroje se čtou dokola tak rychle, jak linka dovolí");
    auto nextCycle = steady_clock::now();
    while (!stopRequested) {
        KeepRetention();
        if (steady_clock::now() >= nextCycle) {
            Cycle();
            nextCycle += bus.period;
            // Behind time (a slow or silent bus): the next round starts at once, never a burst.
            nextCycle = std::max(nextCycle, steady_clock::now());
        }
        Serve(std::clamp(duration_cast<milliseconds>(nextCycle - steady_clock::now()), 0ms, kIdleStep));
    }
    // Everything is committed already; wait a little for the acknowledgements still missing.
    const auto deadline = steady_clock::now() + kFlushAtEnd;
    while (publisher.Connected() && !sender.Idle() && steady_clock::now() < deadline) {
        publisher.Service(10ms);
        sender.Acknowledged(publisher.TakeAcknowledged());
    }
    publisher.Close(300ms);
    log("konec");
    return 0;
}

} // namespace

int RunBus(const Config& config, const BusConfig& bus)
{
    InstallStopSignals();
    const Log log = [name = bus.name](const std::string& line) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), line.c_str());
        std::fflush(stderr);
    };
    int argc = 1;
    char name[] = "rk35e-logger";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv); // the serial driver's objects want one
    try {
        BusLogger logger(config, bus, log);
        return logger.Run();
    } catch (const StoreError& error) {
        log(error.what());
        return 1;
    }
}

int RunAllBuses(const Config& config, const std::string& program)
{
    InstallStopSignals();
    std::map<pid_t, std::string> children;
    std::map<std::string, steady_clock::time_point> restartAt;
    const auto start = [&](const std::string& bus) {
        std::vector<std::string> args = {program, "--config", config.file, "--bus", bus};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0)
            children[pid] = bus;
        else
            restartAt[bus] = steady_clock::now() + 5s;
    };
    for (const BusConfig& bus : config.buses)
        start(bus.name);

    bool stopping = false;
    while (!children.empty() || (!stopping && !restartAt.empty())) {
        if (stopRequested && !stopping) {
            stopping = true;
            for (const auto& [pid, bus] : children)
                kill(pid, SIGTERM);
        }
        int status = 0;
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended > 0) {
            const std::string bus = children[ended];
            children.erase(ended);
            if (!stopping) {
                std::fprintf(stderr, "%s: proces sběrnice skončil (stav %d), spouštím znovu za 5 s\n",
                             bus.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                restartAt[bus] = steady_clock::now() + 5s;
            }
            continue;
        }
        for (auto it = restartAt.begin(); it != restartAt.end();) {
            if (!stopping && steady_clock::now() >= it->second) {
                const std::string bus = it->first;
                it = restartAt.erase(it);
                start(bus);
            } else {
                ++it;
            }
        }
        if (stopping)
            restartAt.clear();
        std::this_thread::sleep_for(kIdleStep);
    }
    return 0;
}

} // namespace Logger
