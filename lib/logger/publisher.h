#pragma once

// The connection to the MQTT broker (libmosquitto), driven by the logger's own thread between two
// readings: the socket is non-blocking, each Service looks at it for at most the time it is given,
// and nothing the broker does (down, refusing, silent in the TLS handshake, half open) can hold
// the polling of the bus or its end. The library runs no thread of its own, so that there is none
// to join. Only the lookup of the broker's name runs on a thread of its own: a name server that
// keeps silent must not hold the polling either. A lost connection is never resumed with the old
// session: a new client connects after a back-off and the logger sends again what the broker did
// not acknowledge, from the database, in order.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "loggerconfig.h"
#include "logline.h"

struct mosquitto;
struct ssl_ctx_st;
struct ssl_st;
struct x509_st;
struct evp_pkey_st;
struct x509_store_ctx_st;

namespace Logger
{

// Messages handed to the broker and not yet acknowledged: the client library's limit, and the most
// the bus run hands over before acknowledgements come back.
inline constexpr int kMaxInFlight = 100;

// The numeric addresses of a host name, or none and the reason in `error`. It may take as long as
// the name servers keep silent.
using Resolve = std::function<std::vector<std::string>(const std::string& host, std::string& error)>;
std::vector<std::string> ResolveHost(const std::string& host, std::string& error);

// Loads the TLS files of the configuration as a connection would: a ConfigError names the key and
// what is wrong (a file that is no certificate, a key that does not belong to the certificate).
void CheckTls(const MqttConfig& config);

class Publisher
{
public:
    // The will: statusTopic retained "offline" when the connection ends without a goodbye. The
    // broker's name is looked up with `resolve` on a thread of its own. With TLS the connection goes
    // to the address found, and the certificate is checked against the name; certificates that
    // cannot be loaded are a ConfigError.
    Publisher(const MqttConfig& config, std::string clientId, std::string statusTopic, Log log,
              Resolve resolve = ResolveHost);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Connects again when the back-off has passed; sends and receives what the socket allows,
    // waiting up to `wait` for it (and no longer, whatever the broker does).
    void Service(std::chrono::milliseconds wait);
    bool Connected() const { return connected; }
    // True once after each new connection: the caller sends its retained topics and the backlog.
    bool TakeNewConnection();
    // Message id of a QoS 1 publication handed to the client, 0 when it could not be handed over.
    int Publish(const std::string& topic, const std::string& payload, bool retain);
    // Ids of publications that the broker has acknowledged since the last call.
    std::vector<int> TakeAcknowledged();
    // Says "offline" on the status topic and leaves the broker cleanly, waiting at most `wait`
    // for its acknowledgement.
    void Close(std::chrono::milliseconds wait);

private:
    struct Lookup;
    void StartAttempt();
    bool TakeAddress(std::string& address);
    void Drop();
    // One look at the socket, at most `wait` long, and what it allows read and written.
    void Drive(std::chrono::milliseconds wait);
    // The TLS handshake of this attempt is still under way.
    bool Handshaking() const;
    static void OnConnect(mosquitto*, void* self, int result);
    static void OnDisconnect(mosquitto*, void* self, int result);
    static void OnPublish(mosquitto*, void* self, int mid);
    static void OnTlsInfo(const ssl_st* ssl, int where, int alert);
    static int OnVerify(int ok, x509_store_ctx_st* store);
    static int OnCertificateAsked(ssl_st* ssl, x509_st** certificate, evp_pkey_st** key);
    // Why this attempt's TLS handshake failed, or nothing when it did not.
    std::string TakeTlsRefusal();
    void LogTlsRefusal(const std::string& refusal);

    MqttConfig config;
    std::string clientId;
    std::string statusTopic;
    Log log;
    Resolve resolve;
    std::shared_ptr<Lookup> lookup;     // the lookup under way; its thread holds it too
    std::vector<std::string> addresses; // of the broker, from the last lookup; each attempt takes the next
    std::size_t nextAddress = 0;

    mosquitto* client = nullptr;
    ssl_ctx_st* tls = nullptr; // with tls=yes; each client takes a reference
    bool connected = false;
    bool newConnection = false;
    bool outageReported = false;
    std::chrono::steady_clock::time_point attemptStarted;
    std::chrono::steady_clock::time_point nextAttempt;
    std::chrono::seconds backOff{1};

    // Filled by the library's callbacks, which run inside the calls of Drive.
    std::vector<int> acknowledged;
    bool connectEvent = false;
    int connectResult = 0;
    bool lostEvent = false;
    int lostReason = 0;
    std::string tlsRefusal; // why this attempt's TLS handshake failed, in the log's words
    bool certificateAsked = false;
    bool handshakeDone = false; // this attempt's TLS handshake ended well on the logger's side
};

} // namespace Logger
