#include "publisher.h"

#include <mosquitto.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace Logger
{

using namespace std::chrono;
using namespace std::chrono_literals;

namespace
{
constexpr seconds kLongestBackOff{30};
constexpr seconds kConnectPatience{10}; // an attempt that brings no answer in this time is given up

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};
} // namespace

std::vector<std::string> ResolveHost(const std::string& host, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (result != 0) {
        error = gai_strerror(result);
        return {};
    }
    std::vector<std::string> addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        char numeric[NI_MAXHOST];
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                        NI_NUMERICHOST) == 0 &&
            std::find(addresses.begin(), addresses.end(), numeric) == addresses.end())
            addresses.emplace_back(numeric);
    }
    freeaddrinfo(found);
    if (addresses.empty())
        error = "žádná adresa";
    return addresses;
}

// Shared by the publisher and the thread that looks the name up: whichever lets go last ends it.
struct Publisher::Lookup {
    std::mutex mutex;
    bool done = false;
    std::vector<std::string> addresses;
    std::string error;
};

Publisher::Publisher(const MqttConfig& config, std::string clientId, std::string statusTopic, Log log,
                     Resolve resolve)
    : config(config), clientId(std::move(clientId)), statusTopic(std::move(statusTopic)), log(std::move(log)),
      resolve(std::move(resolve))
{
    static LibraryInit init;
    nextAttempt = steady_clock::now();
}

// However the logger ends (an error included), a connection that is up says "offline" before it
// goes: a clean disconnect throws the will away, and the status would stay "online".
Publisher::~Publisher()
{
    Close(300ms);
}

// The library's thread hands each event over under the lock and wakes the logger's thread.
template <typename Change> void Publisher::Hand(void* self, Change change)
{
    auto* publisher = static_cast<Publisher*>(self);
    {
        std::lock_guard lock(publisher->mutex);
        change(*publisher);
    }
    publisher->changed.notify_all();
}

void Publisher::OnConnect(mosquitto*, void* self, int result)
{
    Hand(self, [result](Publisher& p) {
        p.connectEvent = true;
        p.connectResult = result;
    });
}

void Publisher::OnDisconnect(mosquitto*, void* self, int result)
{
    Hand(self, [result](Publisher& p) {
        p.lostEvent = true;
        p.lostReason = result;
    });
}

void Publisher::OnPublish(mosquitto*, void* self, int mid)
{
    Hand(self, [mid](Publisher& p) { p.acknowledged.push_back(mid); });
}

// Ends the client and its thread; publications not acknowledged are forgotten here (the database
// still holds them as undelivered).
void Publisher::Drop()
{
    if (!client)
        return;
    // Asked to stop, the library's thread ends by itself; cancelling it could cut it off inside a
    // name lookup and leave that lookup's memory behind.
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    client = nullptr;
    connected = false;
    std::lock_guard lock(mutex);
    acknowledged.clear();
    connectEvent = lostEvent = false;
}

// The next of the broker's addresses to try; false while the lookup for them is under way, or when
// it found none (reported, and tried again after the back-off).
bool Publisher::TakeAddress(std::string& address)
{
    if (nextAddress < addresses.size()) {
        address = addresses[nextAddress++];
        return true;
    }
    if (!lookup) {
        // Every address tried (or none known yet): the name is looked up anew, as the broker may
        // have moved.
        addresses.clear();
        nextAddress = 0;
        lookup = std::make_shared<Lookup>();
        std::thread([state = lookup, host = config.host, resolve = resolve] {
            std::string error;
            std::vector<std::string> found = resolve(host, error);
            std::lock_guard lock(state->mutex);
            state->addresses = std::move(found);
            state->error = std::move(error);
            state->done = true;
        }).detach();
        return false;
    }
    std::string error;
    {
        std::lock_guard lock(lookup->mutex);
        if (!lookup->done)
            return false;
        addresses = std::move(lookup->addresses);
        error = std::move(lookup->error);
    }
    lookup.reset();
    if (addresses.empty()) {
        if (!outageReported)
            log("MQTT: jméno brokeru " + config.host + " nelze přeložit (" + error + "), zkouším znovu");
        outageReported = true;
        nextAttempt = steady_clock::now() + backOff;
        backOff = std::min(backOff * 2, kLongestBackOff);
        return false;
    }
    address = addresses[nextAddress++];
    return true;
}

void Publisher::StartAttempt()
{
    std::string address;
    if (!TakeAddress(address))
        return;
    attemptStarted = steady_clock::now();
    nextAttempt = attemptStarted + backOff;
    backOff = std::min(backOff * 2, kLongestBackOff);

    client = mosquitto_new(clientId.c_str(), true, this);
    if (!client) {
        log("MQTT: klienta nelze vytvořit");
        return;
    }
    mosquitto_connect_callback_set(client, OnConnect);
    mosquitto_disconnect_callback_set(client, OnDisconnect);
    mosquitto_publish_callback_set(client, OnPublish);
    mosquitto_max_inflight_messages_set(client, kMaxInFlight);
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    // The library must never resume on its own: that would send its unacknowledged copies again
    // beside the ones the logger sends from the database.
    mosquitto_reconnect_delay_set(client, 3600, 3600, false);
    static const char offline[] = "offline";
    mosquitto_will_set(client, statusTopic.c_str(), sizeof offline - 1, offline, 1, true);
    if (!config.user.empty())
        mosquitto_username_pw_set(client, config.user.c_str(),
                                  config.password.empty() ? nullptr : config.password.c_str());
    int result = mosquitto_connect_async(client, address.c_str(), config.port, config.keepAlive);
    if (result == MOSQ_ERR_SUCCESS)
        result = mosquitto_loop_start(client);
    if (result != MOSQ_ERR_SUCCESS) {
        if (!outageReported)
            log("MQTT: broker " + config.host + ":" + std::to_string(config.port) + " nedostupný (" +
                mosquitto_strerror(result) + "), zkouším znovu");
        outageReported = true;
        Drop();
    }
}

void Publisher::Service(milliseconds wait)
{
    const auto now = steady_clock::now();
    if (!client && now >= nextAttempt)
        StartAttempt();

    std::unique_lock lock(mutex);
    changed.wait_for(lock, wait, [this] { return connectEvent || lostEvent || !acknowledged.empty(); });
    const bool connectSeen = std::exchange(connectEvent, false);
    const int result = connectResult;
    const bool lost = std::exchange(lostEvent, false);
    const int reason = lostReason;
    lock.unlock();

    if (connectSeen && result == 0) {
        connected = true;
        newConnection = true;
        outageReported = false;
        backOff = 1s;
        log("MQTT: připojen k " + config.host + ":" + std::to_string(config.port) + " jako " + clientId);
        return;
    }
    if (connectSeen || lost) {
        if (connected)
            log(std::string("MQTT: spojení s brokerem ztraceno (") + mosquitto_strerror(reason) +
                "), vzorky čekají v databázi");
        else if (connectSeen && !outageReported)
            log(std::string("MQTT: broker odmítl spojení (") + mosquitto_connack_string(result) + ")");
        else if (!outageReported)
            log("MQTT: broker " + config.host + ":" + std::to_string(config.port) +
                " nedostupný, zkouším znovu");
        outageReported = true;
        Drop();
        return;
    }
    if (client && !connected && steady_clock::now() - attemptStarted > kConnectPatience) {
        if (!outageReported)
            log("MQTT: broker " + config.host + ":" + std::to_string(config.port) +
                " neodpovídá, zkouším znovu");
        outageReported = true;
        Drop();
    }
}

bool Publisher::TakeNewConnection()
{
    return std::exchange(newConnection, false);
}

int Publisher::Publish(const std::string& topic, const std::string& payload, bool retain)
{
    if (!client || !connected)
        return 0;
    int mid = 0;
    if (mosquitto_publish(client, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          retain) != MOSQ_ERR_SUCCESS)
        return 0;
    return mid;
}

std::vector<int> Publisher::TakeAcknowledged()
{
    std::lock_guard lock(mutex);
    return std::exchange(acknowledged, {});
}

void Publisher::Close(milliseconds wait)
{
    if (client && connected) {
        int mid = 0;
        static const char offline[] = "offline";
        mosquitto_publish(client, &mid, statusTopic.c_str(), sizeof offline - 1, offline, 1, true);
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, wait, [&] {
                return lostEvent ||
                       std::find(acknowledged.begin(), acknowledged.end(), mid) != acknowledged.end();
            });
        }
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, false);
        mosquitto_destroy(client);
        client = nullptr;
        connected = false;
    }
    Drop();
}

} // namespace Logger
