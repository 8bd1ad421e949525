#include "busrun.h"

#include <QCoreApplication>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "buspoller.h"
#include "publisher.h"
#include "samplestore.h"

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
    // A file size limit reached is a failed write (EFBIG) the database reports, not the end.
    std::signal(SIGXFSZ, SIG_IGN);
}

constexpr milliseconds kIdleStep{50};    // how often an idle logger looks at the signals
constexpr milliseconds kFlushAtEnd{700}; // acknowledgements awaited when ending, within 2 s
constexpr minutes kRetentionEvery{60};
constexpr int kRetentionBatch = 1000; // rows a retention commit deletes at first: a few milliseconds
// A retention batch is sized to hold the other writers this long; after it, the lock is left free
// for several times as long, so that three bus processes deleting at once leave most of the time
// to the commits of the samples.
constexpr microseconds kRetentionHold{15000};
constexpr int kRetentionPauseTimes = 4;
constexpr milliseconds kRetentionMinPause{5};
constexpr seconds kStoreRetry{5};  // a database that cannot be written is tried again this often
constexpr seconds kSpaceCheck{10}; // how often the free space and the database's size are looked at
// How often the database's part of sending runs (acknowledged samples marked, the backlog's next
// samples read): never after each reading, so that a round, whose first sample waits for the
// round's commit, is not drawn out by it.
constexpr milliseconds kSendStep{200};
// The longest a sample waits for its round's commit: a round is committed in one transaction (one
// flush of the disk with sync=full), in parts when it takes longer.
constexpr milliseconds kCommitWithin{250};
// Samples kept in memory while the database cannot be written: about 8 MB, 55 minutes of 30
// instruments at 1 s; beyond it the oldest go.
constexpr std::size_t kMaxPending = 100000;
constexpr seconds kQuickEnd{30}; // a bus process ending with 1 sooner than this could not start
constexpr int kMaxStartFailures = 5;

std::int64_t NowMs()
{
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const char* StatusText(SampleState state)
{
    return state == SampleState::Measured ? "online" : StateText(state);
}

// Live samples go to PREFIX/BUS/ADDRESS/measurement as they are committed, unthrottled, so that a
// dashboard showing the last message there always shows the newest value. What waited for the
// broker (committed before this connection and not acknowledged) drains beside them, oldest first,
// at most `rate` a second, to .../measurement/backlog: readers of the live topic never take an old
// value for the current one; a historian takes both with .../measurement/#.
class Sender
{
public:
    Sender(SampleStore& store, Publisher& publisher, const Config& config, const BusConfig& bus, Log log)
        : store(store), publisher(publisher), bus(bus), prefix(config.mqtt.prefix + "/" + bus.name + "/"),
          rate(config.mqtt.backlogRate), burst(std::max(1.0, rate * 2 * duration<double>(kSendStep).count())),
          tokens(burst), log(std::move(log))
    {
    }

    // A new connection: everything the broker has not acknowledged so far is the backlog.
    void Restart()
    {
        Flush(); // what the last connection's broker acknowledged is not sent again
        inFlight.clear();
        backlogInFlight = 0;
        backlogSentUpTo = 0;
        backlogEnd = store.LastUndelivered(bus.name);
        backlog = backlogEnd > 0;
        const std::int64_t waiting = backlog ? store.CountUndelivered(bus.name) : 0;
        // More than one round of samples waiting is a backlog worth a line in the log.
        reported = waiting > static_cast<std::int64_t>(bus.instruments.size());
        if (reported)
            log("MQTT: posílám " + std::to_string(waiting) +
                " nedoručených vzorků, nejstarší první, vedle živých hodnot");
    }

    // A sample just committed, on the live topic; one that cannot be handed over now waits in the
    // database for the next connection's backlog.
    void Live(const Sample& sample)
    {
        if (!publisher.Connected())
            return;
        const int mid = publisher.Publish(prefix + std::to_string(sample.address) + "/measurement",
                                          SampleJson(sample), false);
        if (mid != 0)
            inFlight[mid] = {sample.id, false};
    }

    // A sample the database could not take: live all the same, marked so; nobody waits for its
    // acknowledgement, as it goes again from the database (on the backlog topic) once stored.
    void LiveNotStored(const Sample& sample)
    {
        if (publisher.Connected())
            publisher.Publish(prefix + std::to_string(sample.address) + "/measurement",
                              SampleJson(sample, false), false);
    }

    // Samples stored late (kept in memory meanwhile), up to the id: into this connection's backlog.
    void AddToBacklog(std::int64_t lastId)
    {
        if (!publisher.Connected())
            return; // the next connection's backlog takes them
        backlogEnd = std::max(backlogEnd, lastId);
        backlog = true;
    }

    void Pump()
    {
        if (!publisher.Connected()) {
            inFlight.clear();
            backlogInFlight = 0;
            return;
        }
        if (!backlog)
            return;
        const auto now = steady_clock::now();
        tokens = std::min(burst, tokens + duration<double>(now - refilled).count() * rate);
        refilled = now;
        // Half the client's window at most, so that live samples never queue behind the backlog.
        const int room = std::min(static_cast<int>(tokens), kMaxBacklogInFlight - backlogInFlight);
        if (room <= 0)
            return;
        std::vector<Sample> samples = store.Undelivered(bus.name, backlogSentUpTo, room);
        std::erase_if(samples, [this](const Sample& sample) { return sample.id > backlogEnd; });
        for (const Sample& sample : samples) {
            const int mid = publisher.Publish(
                prefix + std::to_string(sample.address) + "/measurement/backlog", SampleJson(sample), false);
            if (mid == 0)
                break;
            inFlight[mid] = {sample.id, true};
            ++backlogInFlight;
            backlogSentUpTo = sample.id;
            tokens -= 1;
        }
        if (samples.empty() && backlogInFlight == 0) {
            backlog = false;
            if (reported)
                log("MQTT: nedoručené vzorky odeslány");
        }
    }

    // Acknowledgements leave the window at once; the database learns of them at the next Flush.
    void Acknowledged(const std::vector<int>& mids)
    {
        for (const int mid : mids)
            if (const auto found = inFlight.find(mid); found != inFlight.end()) {
                delivered.push_back(found->second.id);
                backlogInFlight -= found->second.backlog;
                inFlight.erase(found);
            }
    }

    // The acknowledged samples marked delivered, in one commit; kept for the next try when the
    // database refuses.
    void Flush()
    {
        if (delivered.empty())
            return;
        store.MarkDelivered(delivered);
        delivered.clear();
    }

    bool Idle() const { return inFlight.empty(); }

private:
    static constexpr int kMaxBacklogInFlight = kMaxInFlight / 2;
    struct InFlight {
        std::int64_t id;
        bool backlog;
    };

    SampleStore& store;
    Publisher& publisher;
    const BusConfig& bus;
    std::string prefix;
    double rate;
    double burst;
    double tokens;
    steady_clock::time_point refilled = steady_clock::now();
    std::map<int, InFlight> inFlight;    // message id -> sample
    std::vector<std::int64_t> delivered; // acknowledged, not yet marked in the database
    int backlogInFlight = 0;
    std::int64_t backlogSentUpTo = 0;
    std::int64_t backlogEnd = 0; // the newest sample of the backlog
    bool backlog = false;
    bool reported = false;
    Log log;
};

struct InstrumentState {
    std::string name; // as configured, published with the identity
    std::optional<SampleState> state;
    std::optional<Identity> identity;
    bool identityWanted = true;
};

// What a round has read, and how much of it is committed.
struct Round {
    std::vector<Sample> samples;
    std::vector<const Instrument*> read;
    std::size_t stored = 0; // samples before it are committed
};

class BusLogger
{
public:
    BusLogger(const Config& config, const BusConfig& bus, Log log)
        : config(config), bus(bus), log(log), store(config.database.path, config.database.flushEachSample),
          publisher(config.mqtt, config.mqtt.clientId + "-" + bus.name, TopicOf("status"), log),
          sender(store, publisher, config, bus, log), poller(bus, log)
    {
        for (const Instrument& instrument : bus.instruments) {
            instruments[instrument.address].name = instrument.name;
            store.Describe(bus.name, instrument.address, instrument.name);
        }
        FindRemoved();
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
    void StoreWaiting(Round& round);
    void Finish(Round& round);
    void Cycle(steady_clock::time_point nextDue);
    void Note(const Instrument& instrument, const Sample& sample);
    void PublishIdentity(int address, const Identity& identity);
    void PublishDiscovery(const Instrument& instrument);
    // Home Assistant's topics of the instrument: its value, relay 1, relay 2.
    std::array<std::string, 3> DiscoveryTopics(int address) const;
    void FindRemoved();
    void ClearRemoved();
    std::string BusStatus() const;
    void UpdateBusStatus();
    void Serve(milliseconds wait);
    void Send();
    void Store(std::vector<Sample>& samples);
    void RetryStore();
    int StoreHeldAtEnd();
    void CheckSpace();
    // A run of deletions, a short commit at a time, each taken only while no other bus process
    // commits and followed by a pause that leaves the write lock to them.
    struct DeletionRun {
        bool active = false;
        std::map<std::string, SampleStore::Removed> removed; // by bus
        milliseconds longestCommit{0};                       // how long a batch held the other writers
        std::int64_t summaries = 0;                          // minute summaries deleted
        int batch = kRetentionBatch;
        steady_clock::time_point next;

        static DeletionRun Begun()
        {
            DeletionRun run;
            run.active = true;
            run.next = steady_clock::now();
            return run;
        }
    };
    enum class Deleted { Some, None, LockBusy };
    Deleted DeleteBatch(DeletionRun& run, std::int64_t beforeMs,
                        std::int64_t summariesBeforeMs = std::numeric_limits<std::int64_t>::min());
    // A batch of the size bound's run when one is due; the time of its next batch, or time_point::max().
    steady_clock::time_point KeepSizeBound();
    std::int64_t SizeBoundBytes() const { return std::int64_t(config.database.maxSizeMb) * 1024 * 1024; }
    // A batch of a retention run when one is due; the time of its next batch, or time_point::max().
    steady_clock::time_point KeepRetention();
    static std::string RemovedText(const DeletionRun& run, const std::string& what);

    const Config& config;
    const BusConfig& bus;
    Log log;
    SampleStore store;
    Publisher publisher;
    Sender sender;
    BusPoller poller;
    std::map<int, InstrumentState> instruments;
    // Instruments of the bus that an earlier run published and the file no longer has.
    std::vector<int> removed;
    std::string busStatus = "online"; // as last published on the bus's own status topic
    steady_clock::time_point nextRetention = steady_clock::now();
    bool restartSender = false; // a new connection whose backlog is not yet looked up
    steady_clock::time_point nextSend = steady_clock::now();
    std::string sendError; // the database's last refusal while sending, said once
    DeletionRun retention;
    DeletionRun sizeBound; // down to nine tenths of max_size_mb

    // While the database cannot be written, the samples wait here, oldest first.
    std::deque<Sample> pending;
    // A round read to its end whose last samples the next round commits while its first instrument
    // answers.
    Round finishing;
    std::int64_t dropped = 0;
    steady_clock::time_point nextStoreTry;
    bool lowSpace = false;
    steady_clock::time_point nextSpaceCheck = steady_clock::now();
};

void BusLogger::PublishIdentity(int address, const Identity& identity)
{
    publisher.Publish(InstrumentTopic(address, "identity"),
                      "{\"name\":" + JsonString(instruments[address].name) + ",\"type\":" +
                          JsonString(identity.type) + ",\"version\":" + JsonString(identity.version) + "}",
                      true);
}

// Home Assistant's discovery: the instrument as one device with a sensor for its value and a
// binary sensor for each relay, all read from the live measurement topic (never the backlog), and
// available while both the bus process and the instrument say so. Retained, so that Home
// Assistant started later still finds them; sent again when the identity is read.
void BusLogger::PublishDiscovery(const Instrument& instrument)
{
    if (!config.homeAssistant.discovery)
        return;
    const int address = instrument.address;
    const std::string id = config.mqtt.prefix + "_" + bus.name + "_" + std::to_string(address);
    const std::optional<Identity>& identity = instruments[address].identity;
    std::string device = "{\"identifiers\":[" + JsonString(id) + "],\"name\":" + JsonString(instrument.name);
    if (identity)
        device +=
            ",\"model\":" + JsonString(identity->type) + ",\"sw_version\":" + JsonString(identity->version);
    device += "}";
    // The bus process is there while it says "online" or "not stored" (the samples still go live);
    // the instrument while it answers: its "no reply" and "bad reply" make the entities unavailable.
    const std::string availability =
        "\"availability\":[{\"topic\":" + JsonString(TopicOf("status")) +
        ",\"value_template\":\"{{ 'online' if value in ('online', 'not stored') else 'offline' }}\"},"
        "{\"topic\":" +
        JsonString(InstrumentTopic(address, "status")) +
        ",\"value_template\":\"{{ 'online' if value == 'online' else 'offline' }}\"}],"
        "\"availability_mode\":\"all\"";
    const std::string common = ",\"state_topic\":" + JsonString(InstrumentTopic(address, "measurement")) +
                               "," + availability + ",\"device\":" + device + "}";
    const auto topics = DiscoveryTopics(address);
    std::string value = "{\"name\":null,\"unique_id\":" + JsonString(id + "_value") +
                        ",\"state_class\":\"measurement\",\"value_template\":\"{{ value_json.value }}\"";
    if (!instrument.unit.empty())
        value += ",\"unit_of_measurement\":" + JsonString(instrument.unit);
    publisher.Publish(topics[0], value + common, true);
    for (const char* relay : {"relay1", "relay2"}) {
        const std::string field = std::string("value_json.") + relay;
        // A gap saw no relay: "None", which Home Assistant shows as unknown.
        const std::string state = "{\"name\":" + JsonString(std::string("Relé ") + relay[5]) +
                                  ",\"unique_id\":" + JsonString(id + "_" + relay) +
                                  ",\"value_template\":\"{{ 'None' if " + field + " is none else ('ON' if " +
                                  field + " else 'OFF') }}\"";
        publisher.Publish(topics[relay[5] == '1' ? 1 : 2], state + common, true);
    }
}

std::array<std::string, 3> BusLogger::DiscoveryTopics(int address) const
{
    const std::string id = config.mqtt.prefix + "_" + bus.name + "_" + std::to_string(address);
    const std::string base = config.homeAssistant.prefix + "/";
    return {base + "sensor/" + id + "/value/config", base + "binary_sensor/" + id + "/relay1/config",
            base + "binary_sensor/" + id + "/relay2/config"};
}

// An instrument taken out of the file would stay "online" with its identity on the broker, and a
// device in Home Assistant, for ever: the instruments that have samples of this bus in the database
// and are no longer configured are cleared from the broker at each connection (an empty retained
// message deletes the retained one, and Home Assistant deletes the entity of an empty config).
void BusLogger::FindRemoved()
{
    try {
        for (const int address : store.Addresses(bus.name))
            if (!instruments.contains(address))
                removed.push_back(address);
    } catch (const StoreError& error) {
        log(error.what());
    }
    for (const int address : removed)
        log("přístroj " + std::to_string(address) +
            " už v souboru není: jeho stav, identitu a zařízení Home Assistantu mažu z brokeru");
}

void BusLogger::ClearRemoved()
{
    for (const int address : removed) {
        for (const char* leaf : {"status", "identity"})
            publisher.Publish(InstrumentTopic(address, leaf), "", true);
        for (const std::string& topic : DiscoveryTopics(address))
            publisher.Publish(topic, "", true);
    }
}

// The bus's own status: "online", or what keeps it from logging; "offline" is the will's.
std::string BusLogger::BusStatus() const
{
    if (!poller.LineUp())
        return "line lost";
    return pending.empty() ? "online" : "not stored";
}

// Commits a round's samples (or a part of a long round) in one transaction (one flush of the disk
// with sync=full) and sends them live; while the database cannot take them, they wait in memory and
// go live marked as not stored.
void BusLogger::Store(std::vector<Sample>& samples)
{
    if (samples.empty())
        return;
    if (pending.empty() && !lowSpace) {
        try {
            store.Insert(samples); // committed before anything else happens to them
            for (const Sample& sample : samples)
                sender.Live(sample);
            return;
        } catch (const StoreError& error) {
            log(std::string(error.what()) + "; vzorky držím v paměti (nejvýš " + std::to_string(kMaxPending) +
                "), dál je posílám jako neuložené a zápis zkouším znovu každých " +
                std::to_string(kStoreRetry.count()) + " s");
            nextStoreTry = steady_clock::now() + kStoreRetry;
        }
    }
    for (const Sample& sample : samples) {
        if (pending.size() >= kMaxPending) {
            if (dropped++ == 0)
                log("databáze: paměť pro neuložené vzorky je plná (" + std::to_string(kMaxPending) +
                    "), zahazuji nejstarší");
            pending.pop_front();
        }
        pending.push_back(sample);
        sender.LiveNotStored(sample);
    }
}

void BusLogger::RetryStore()
{
    if (pending.empty() || lowSpace || steady_clock::now() < nextStoreTry)
        return;
    nextStoreTry = steady_clock::now() + kStoreRetry;
    std::vector<Sample> samples(pending.begin(), pending.end());
    try {
        store.Insert(samples);
    } catch (const StoreError&) {
        return; // said when it began; tried again later
    }
    log("databáze: zápis znovu funguje, uloženo " + std::to_string(samples.size()) + " vzorků z paměti" +
        (dropped ? ", " + std::to_string(dropped) + " nejstarších zahozeno" : std::string()));
    pending.clear();
    dropped = 0;
    sender.AddToBacklog(samples.back().id);
}

// At the end, what waits in memory is stored if the database takes it, below min_free_mb too: that
// reserve is kept for this (a few hundred bytes a sample). What it refuses, and what was dropped
// from memory before, is lost: the log says how much, the exit status that it happened.
int BusLogger::StoreHeldAtEnd()
{
    std::int64_t lost = dropped;
    if (!pending.empty()) {
        std::vector<Sample> samples(pending.begin(), pending.end());
        try {
            store.Insert(samples);
            log("databáze: při ukončení uloženo " + std::to_string(samples.size()) + " vzorků z paměti" +
                (lowSpace ? " (do rezervy min_free_mb)" : ""));
        } catch (const StoreError& error) {
            log("databáze: " + std::to_string(samples.size()) + " vzorků z paměti nelze uložit (" +
                error.what() + "), končím bez nich");
            lost += std::int64_t(samples.size());
        }
        pending.clear();
    }
    if (lost == 0)
        return 0;
    log("databáze: ztraceno " + std::to_string(lost) + " vzorků, které se do databáze nedostaly" +
        (dropped ? " (z toho " + std::to_string(dropped) + " zahozeno pro nedostatek paměti)"
                 : std::string()));
    return kExitSamplesLost;
}

// The logger's own data never fills the disk: below min_free_mb it stores nothing, and above
// max_size_mb the database loses its oldest samples.
void BusLogger::CheckSpace()
{
    if (steady_clock::now() < nextSpaceCheck)
        return;
    nextSpaceCheck = steady_clock::now() + kSpaceCheck;
    const std::string folder = std::filesystem::path(config.database.path).parent_path().string();
    struct statvfs disk {
    };
    if (statvfs(folder.empty() ? "." : folder.c_str(), &disk) == 0) {
        const std::int64_t freeMb = std::int64_t(disk.f_bavail) * std::int64_t(disk.f_frsize) / (1024 * 1024);
        const bool low = freeMb < config.database.minFreeMb;
        if (low && !lowSpace)
            log("databáze: na disku zbývá " + std::to_string(freeMb) + " MB, méně než min_free_mb (" +
                std::to_string(config.database.minFreeMb) +
                "); vzorky držím v paměti a posílám jako neuložené");
        else if (!low && lowSpace)
            log("databáze: na disku je zase " + std::to_string(freeMb) + " MB volných");
        lowSpace = low;
    }
    if (config.database.maxSizeMb <= 0 || sizeBound.active)
        return;
    try {
        if (store.UsedBytes() > SizeBoundBytes() * 9 / 10)
            sizeBound = DeletionRun::Begun();
    } catch (const StoreError& error) {
        log(error.what());
    }
}

// Down to nine tenths of the bound, so that it is not reached again with the next sample.
steady_clock::time_point BusLogger::KeepSizeBound()
{
    if (!sizeBound.active)
        return steady_clock::time_point::max();
    if (steady_clock::now() < sizeBound.next)
        return sizeBound.next;
    Deleted deleted = Deleted::None;
    try {
        if (store.UsedBytes() > SizeBoundBytes() * 9 / 10)
            deleted = DeleteBatch(sizeBound, std::numeric_limits<std::int64_t>::max());
    } catch (const StoreError& error) {
        log(error.what()); // tried again at the next check
    }
    if (deleted != Deleted::None)
        return sizeBound.next;
    sizeBound.active = false;
    if (!sizeBound.removed.empty())
        log("databáze: dosáhla max_size_mb (" + std::to_string(config.database.maxSizeMb) + "), smazáno " +
            RemovedText(sizeBound, " nejstarších vzorků"));
    return steady_clock::time_point::max();
}

void BusLogger::UpdateBusStatus()
{
    std::string now = BusStatus();
    if (now == busStatus)
        return;
    busStatus = std::move(now);
    publisher.Publish(TopicOf("status"), busStatus, true);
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
            try {
                store.Describe(bus.name, instrument.address, instrument.name, known.identity->type,
                               known.identity->version);
            } catch (const StoreError& error) {
                log(error.what()); // written again when the instrument answers after a silence
            }
            PublishIdentity(instrument.address, *known.identity);
            PublishDiscovery(instrument);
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
        publisher.Publish(TopicOf("status"), busStatus, true);
        ClearRemoved();
        for (const Instrument& instrument : bus.instruments)
            PublishDiscovery(instrument);
        for (const auto& [address, known] : instruments) {
            if (known.identity)
                PublishIdentity(address, *known.identity);
            if (known.state)
                publisher.Publish(InstrumentTopic(address, "status"), StatusText(*known.state), true);
        }
        restartSender = true;
    }
    sender.Acknowledged(publisher.TakeAcknowledged());
}

// The database's part of sending, every kSendStep: a new connection's backlog looked up,
// the acknowledged samples marked, the backlog's next samples sent. The database may refuse these
// too (a full disk): the samples then stay undelivered and go again later; the polling goes on.
void BusLogger::Send()
{
    if (steady_clock::now() < nextSend)
        return;
    nextSend = steady_clock::now() + kSendStep;
    try {
        if (restartSender)
            sender.Restart();
        restartSender = false;
        sender.Flush();
        sender.Pump();
        sendError.clear();
    } catch (const StoreError& error) {
        if (sendError != error.what())
            log(error.what());
        sendError = error.what();
    }
}

// One batch of the run, sized to hold the other writers about kRetentionHold as judged by the
// last one; the next is due after a pause several times as long. Throws StoreError.
BusLogger::Deleted BusLogger::DeleteBatch(DeletionRun& run, std::int64_t beforeMs,
                                          std::int64_t summariesBeforeMs)
{
    const auto deletion = store.DeleteOldestIfFree(beforeMs, run.batch, summariesBeforeMs);
    if (deletion.lockBusy) {
        run.next = steady_clock::now() + kRetentionMinPause;
        return Deleted::LockBusy;
    }
    run.longestCommit = std::max(run.longestCommit, duration_cast<milliseconds>(deletion.held));
    std::int64_t batch = 0;
    for (const auto& [busName, counts] : deletion.byBus) {
        run.removed[busName].samples += counts.samples;
        run.removed[busName].undelivered += counts.undelivered;
        batch += counts.samples;
    }
    if (batch == run.batch && deletion.held < kRetentionHold / 2)
        run.batch = std::min(run.batch * 2, 64 * kRetentionBatch);
    else if (deletion.held > kRetentionHold)
        run.batch = std::max(run.batch / 2, kRetentionBatch / 16);
    run.next = steady_clock::now() +
               std::max<steady_clock::duration>(kRetentionPauseTimes * deletion.held, kRetentionMinPause);
    run.summaries += deletion.summaries;
    return batch > 0 || deletion.summaries > 0 ? Deleted::Some : Deleted::None;
}

// Once an hour, the samples older than the retention go, a short commit at a time between the
// readings; at the end the counts by bus, and the write-ahead log is emptied.
steady_clock::time_point BusLogger::KeepRetention()
{
    const auto now = steady_clock::now();
    if (!retention.active) {
        if (now < nextRetention)
            return steady_clock::time_point::max();
        nextRetention = now + kRetentionEvery;
        retention = DeletionRun::Begun();
    }
    if (now < retention.next)
        return retention.next;
    Deleted deleted = Deleted::None;
    try {
        constexpr std::int64_t kDayMs = 24 * 3600 * 1000;
        deleted = DeleteBatch(retention, NowMs() - std::int64_t(config.database.retentionDays) * kDayMs,
                              NowMs() - std::int64_t(config.database.summaryDays) * kDayMs);
    } catch (const StoreError& error) {
        log(error.what()); // tried again at the next run
    }
    if (deleted != Deleted::None)
        return retention.next;
    retention.active = false;
    store.Checkpoint();
    if (retention.summaries > 0)
        log("databáze: smazáno " + std::to_string(retention.summaries) + " souhrnů minut starších než " +
            std::to_string(config.database.summaryDays) + " dní");
    if (!retention.removed.empty())
        log("databáze: smazáno " +
            RemovedText(retention,
                        " vzorků starších než " + std::to_string(config.database.retentionDays) + " dní"));
    return steady_clock::time_point::max();
}

// "N <what>, z toho M nikdy nedoručených brokeru (po sběrnicích: ...), nejdelší zápis T ms".
std::string BusLogger::RemovedText(const DeletionRun& run, const std::string& what)
{
    std::int64_t samples = 0;
    std::int64_t undelivered = 0;
    std::string byBus;
    for (const auto& [busName, counts] : run.removed) {
        samples += counts.samples;
        undelivered += counts.undelivered;
        byBus += (byBus.empty() ? "" : ", ") + busName + " " + std::to_string(counts.samples);
    }
    return std::to_string(samples) + what + ", z toho " + std::to_string(undelivered) +
           " nikdy nedoručených brokeru (po sběrnicích: " + byBus + "), nejdelší zápis " +
           std::to_string(run.longestCommit.count()) + " ms";
}

void BusLogger::StoreWaiting(Round& round)
{
    std::vector<Sample> part(round.samples.begin() + long(round.stored), round.samples.end());
    Store(part);
    round.stored = round.samples.size();
}

// The round's last samples committed and sent, then each instrument's state noted, in reading order.
void BusLogger::Finish(Round& round)
{
    StoreWaiting(round);
    for (std::size_t i = 0; i < round.samples.size(); ++i)
        Note(*round.read[i], round.samples[i]);
    UpdateBusStatus();
    round = {};
}

// One round over the bus's instruments. The round's samples are committed together when it ends
// (or is cut short by a stop), then sent, then each instrument's state is noted, in reading order.
// A round longer than kCommitWithin is committed in parts, each while the next instrument answers:
// no sample waits longer than that (and one reading) before it is stored and goes live. When the next
// round is due by the end (a bus read as fast as the line allows), the last part is committed while
// that round's first instrument answers, and the states are noted after it.
void BusLogger::Cycle(steady_clock::time_point nextDue)
{
    poller.EnsureOpen();
    Round round;
    round.samples.reserve(bus.instruments.size());
    round.read.reserve(bus.instruments.size());
    steady_clock::time_point firstWaiting;
    bool storeNext = false; // the waiting samples to be stored while the next instrument answers
    const std::function<void()> none;
    const std::function<void()> storeRound = [&] { StoreWaiting(round); };
    const std::function<void()> storeLast = [&] { StoreWaiting(finishing); };
    for (const Instrument& instrument : bus.instruments) {
        if (stopRequested)
            break;
        const auto started = steady_clock::now();
        round.samples.push_back(poller.Read(instrument, storeNext                 ? storeRound
                                                        : !finishing.read.empty() ? storeLast
                                                                                  : none));
        round.read.push_back(&instrument);
        storeNext = false;
        if (!finishing.read.empty())
            Finish(finishing);
        const auto now = steady_clock::now();
        if (round.stored + 1 == round.samples.size())
            firstWaiting = now;
        // Stored at the next request if the next reading, as long as this one, would keep the first
        // waiting too long: the commit then takes none of the line's time.
        storeNext = now - firstWaiting + (now - started) > kCommitWithin;
        Serve(0ms);
        Send();
    }
    if (!finishing.read.empty())
        Finish(finishing);
    if (!stopRequested && steady_clock::now() >= nextDue)
        finishing = std::move(round);
    else
        Finish(round);
}

int BusLogger::Run()
{
    const auto wire = WireTimePerCycle(bus);
    if (wire > bus.period)
        log("čas na lince za cyklus " + std::to_string(duration_cast<milliseconds>(wire).count()) +
            " ms přesahuje periodu " + std::to_string(bus.period.count()) +
            " ms: přístroje se čtou dokola tak rychle, jak linka dovolí");
    // The line is tried before anything is said of it: the bus's status says "line lost" only of a
    // line that could not be opened or was lost.
    poller.EnsureOpen();
    auto nextCycle = steady_clock::now();
    while (!stopRequested) {
        CheckSpace();
        const auto nextDeletion = std::min(KeepRetention(), KeepSizeBound());
        RetryStore();
        UpdateBusStatus();
        if (steady_clock::now() >= nextCycle) {
            Cycle(nextCycle + bus.period);
            nextCycle += bus.period;
            // Behind time (a slow or silent bus): the next round starts at once, never a burst.
            nextCycle = std::max(nextCycle, steady_clock::now());
        }
        Serve(std::clamp(
            duration_cast<milliseconds>(std::min({nextCycle, nextSend, nextDeletion}) - steady_clock::now()),
            0ms, kIdleStep));
        Send();
    }
    if (!finishing.read.empty())
        Finish(finishing);
    const int status = StoreHeldAtEnd();
    // Everything is committed already; wait a little for the acknowledgements still missing.
    const auto deadline = steady_clock::now() + kFlushAtEnd;
    while (publisher.Connected() && !sender.Idle() && steady_clock::now() < deadline)
        Serve(10ms);
    try {
        sender.Flush();
    } catch (const StoreError& error) {
        log(error.what());
    }
    publisher.Close(300ms);
    log("konec");
    return status;
}

} // namespace

namespace
{

// One process per bus, whoever started it: a lock of its own beside the database, holding the
// holder's process id. Released by the system however the holder ends; -1 when another holds it.
int LockBus(const Config& config, const BusConfig& bus, const Log& log)
{
    const std::string path = config.database.path + "." + bus.name + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        log("zámek sběrnice " + path + " nelze otevřít (" + std::strerror(errno) + ")");
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char holder[32] = {};
        const ssize_t length = pread(fd, holder, sizeof holder - 1, 0);
        std::string pid = length > 0 ? std::string(holder, std::size_t(length)) : "?";
        pid.erase(pid.find_last_not_of(" \n") + 1);
        log("sběrnici už obsluhuje proces " + pid + " (zámek " + path + "); končím");
        close(fd);
        return -1;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
        log("zámek sběrnice " + path + ": číslo procesu nelze zapsat (" + std::strerror(errno) + ")");
    return fd;
}

} // namespace

int RunBus(const Config& config, const BusConfig& bus)
{
    InstallStopSignals();
    // A reply is read by sleeping until its last character is due: the default 50 us of timer slack
    // would be added to every reading, idle time on the line.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const Log log = [name = bus.name](const std::string& line) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), line.c_str());
        std::fflush(stderr);
    };
    const int lock = LockBus(config, bus, log);
    if (lock < 0)
        return 1;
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
    } catch (const ConfigError& error) {
        log(config.file + ": " + error.what());
        return 1;
    }
}

int RunAllBuses(const Config& config, const std::string& program)
{
    InstallStopSignals();
    std::map<pid_t, std::string> children;
    std::map<std::string, steady_clock::time_point> restartAt;
    const pid_t parent = getpid();
    std::map<std::string, steady_clock::time_point> startedAt;
    std::map<std::string, int> failures;
    bool gaveUp = false;
    bool lost = false; // a bus process ended without some of its samples
    // The Modbus server runs as one more child, under a name that no bus can have.
    const std::string modbusChild = "[modbus]";
    const auto start = [&](const std::string& bus) {
        std::vector<std::string> args = {program, "--config", config.file, "--bus", bus};
        if (bus == modbusChild)
            args = {program, "--config", config.file, "--modbus"};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // A bus process ends with its parent, even one killed with SIGKILL: a parent started
            // again starts its own. The parent may have died before the request took effect.
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
                _exit(1);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        startedAt[bus] = steady_clock::now();
        if (pid > 0)
            children[pid] = bus;
        else
            restartAt[bus] = steady_clock::now() + 5s;
    };
    for (const BusConfig& bus : config.buses)
        start(bus.name);
    if (config.modbus.enabled)
        start(modbusChild);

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
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            lost = lost || code == kExitSamplesLost;
            // Status 1 soon after the start is a database or lock that cannot be had: tried a few
            // times, then given up, so that the service ends with 1 rather than loop.
            const bool refused = code == 1 && steady_clock::now() - startedAt[bus] < kQuickEnd;
            failures[bus] = refused ? failures[bus] + 1 : 0;
            // The Modbus server's own lines begin with "modbus:" too.
            const bool server = bus == modbusChild;
            const char* name = server ? "modbus" : bus.c_str();
            const char* what = server ? "server Modbus" : "proces sběrnice";
            if (!stopping && failures[bus] >= kMaxStartFailures) {
                std::fprintf(stderr, "%s: %s skončil se stavem 1 %d× po sobě, vzdávám to\n", name, what,
                             kMaxStartFailures);
                gaveUp = true;
            } else if (!stopping) {
                std::fprintf(stderr, "%s: %s skončil (stav %d), spouštím znovu za 5 s\n", name, what, code);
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
    // A bus or the Modbus server given up is a failure even when the rest ran on until a stop.
    return gaveUp ? 1 : lost ? kExitSamplesLost : 0;
}

} // namespace Logger
