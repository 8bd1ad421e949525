#include "publisher.h"

#include <mosquitto.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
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

std::string OpenSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "?";
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool IsAddress(const std::string& host)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const bool numeric = getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0;
    if (found)
        freeaddrinfo(found);
    return numeric;
}

// A context of the logger's own: the connection goes to an address found by the lookup, while
// the certificate must name the host written in the file. Raises ConfigError for files that
// cannot be used.
SSL_CTX* NewTlsContext(const MqttConfig& config)
{
    SSL_CTX* tls = nullptr;
    const auto fail = [&tls](const std::string& key, const std::string& value, const std::string& what) {
        const std::string why = what + " (" + OpenSslError() + ")";
        SSL_CTX_free(tls);
        throw ConfigError("oddíl [mqtt], klíč " + key + ", hodnota \"" + value + "\": " + why);
    };
    tls = SSL_CTX_new(TLS_client_method());
    if (!tls)
        fail("tls", "yes", "TLS nelze připravit");
    SSL_CTX_set_min_proto_version(tls, config.tlsVersion == "tlsv1.3" ? TLS1_3_VERSION : TLS1_2_VERSION);
    SSL_CTX_set_options(tls, SSL_OP_NO_COMPRESSION);
    if (config.caFile.empty() ? SSL_CTX_set_default_verify_paths(tls) != 1
                              : SSL_CTX_load_verify_locations(tls, config.caFile.c_str(), nullptr) != 1)
        fail("cafile", config.caFile, "certifikáty certifikační autority nelze načíst");
    X509_VERIFY_PARAM* check = SSL_CTX_get0_param(tls);
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if ((IsAddress(config.host) ? X509_VERIFY_PARAM_set1_ip_asc(check, config.host.c_str())
                                : X509_VERIFY_PARAM_set1_host(check, config.host.c_str(), 0)) != 1)
        fail("host", config.host, "jméno nelze použít ke kontrole certifikátu");
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
    if (!config.certFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(tls, config.certFile.c_str()) != 1)
            fail("certfile", config.certFile, "certifikát klienta nelze načíst");
        // Loading the key already compares it with the certificate.
        if (SSL_CTX_use_PrivateKey_file(tls, config.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            fail("keyfile", config.keyFile,
                 ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH
                     ? "klíč nepatří k certifikátu z certfile"
                     : "klíč klienta nelze načíst");
        if (SSL_CTX_check_private_key(tls) != 1)
            fail("keyfile", config.keyFile, "klíč nepatří k certifikátu z certfile");
    }
    return tls;
}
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
    if (!config.tls)
        return;
    tls = NewTlsContext(config);
    SSL_CTX_set_app_data(tls, this);
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, OnVerify);
    SSL_CTX_set_info_callback(tls, OnTlsInfo);
    SSL_CTX_set_client_cert_cb(tls, OnCertificateAsked);
}

void CheckTls(const MqttConfig& config)
{
    if (config.tls)
        SSL_CTX_free(NewTlsContext(config));
}

// However the logger ends (an error included), a connection that is up says "offline" before it
// goes: a clean disconnect throws the will away, and the status would stay "online".
Publisher::~Publisher()
{
    Close(300ms);
    SSL_CTX_free(tls);
}

// The callbacks run inside the library's calls made by Drive, on the logger's thread.
void Publisher::OnConnect(mosquitto*, void* self, int result)
{
    auto& p = *static_cast<Publisher*>(self);
    p.connectEvent = true;
    p.connectResult = result;
}

void Publisher::OnDisconnect(mosquitto*, void* self, int result)
{
    auto& p = *static_cast<Publisher*>(self);
    p.lostEvent = true;
    p.lostReason = result;
}

void Publisher::OnPublish(mosquitto*, void* self, int mid)
{
    static_cast<Publisher*>(self)->acknowledged.push_back(mid);
}

// The broker's certificate refused: the first reason of the attempt is kept for the log.
int Publisher::OnVerify(int ok, X509_STORE_CTX* store)
{
    if (ok)
        return ok;
    const auto* ssl =
        static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = static_cast<Publisher*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    const int error = X509_STORE_CTX_get_error(store);
    std::string why;
    switch (error) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        why = "certifikát brokeru nepatří jménu " + self->config.host;
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        why = "certifikátu brokeru vypršela platnost";
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        why = "certifikát brokeru ještě neplatí";
        break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        why = "certifikát brokeru nevydala důvěryhodná certifikační autorita (" +
              (self->config.caFile.empty() ? std::string("systémové úložiště")
                                           : "cafile " + self->config.caFile) +
              ")";
        break;
    default:
        why = "certifikát brokeru neprošel kontrolou";
    }
    why += std::string(": ") + X509_verify_cert_error_string(error);
    if (self->tlsRefusal.empty())
        self->tlsRefusal = why;
    return ok;
}

// The handshake's start and the broker's alerts.
void Publisher::OnTlsInfo(const SSL* ssl, int where, int alert)
{
    auto* self = static_cast<Publisher*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (where & SSL_CB_HANDSHAKE_START) {
        // The client library names the address it connects to (the one the lookup found) as the
        // server's name; a broker behind a proxy that routes by that name, or one serving several
        // names, must see the name in the file, and an address is never sent as a name (RFC 6066).
        // Set here, before the first message of the handshake is written.
        char* name = IsAddress(self->config.host) ? nullptr : self->config.host.data();
        SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), name);
        return;
    }
    if (where & SSL_CB_HANDSHAKE_DONE)
        self->handshakeDone = true;
    if ((where & SSL_CB_READ_ALERT) == 0 || (alert & 0xff) == SSL3_AD_CLOSE_NOTIFY)
        return;
    const int code = alert & 0xff;
    std::string why;
    if (code == TLS13_AD_CERTIFICATE_REQUIRED ||
        (self->config.certFile.empty() && code == SSL3_AD_HANDSHAKE_FAILURE))
        why = "broker žádá certifikát klienta, nastavte certfile a keyfile";
    else if (!self->config.certFile.empty() &&
             (code == SSL3_AD_BAD_CERTIFICATE || code == TLS1_AD_UNKNOWN_CA ||
              code == SSL3_AD_CERTIFICATE_EXPIRED || code == SSL3_AD_CERTIFICATE_REVOKED ||
              code == SSL3_AD_CERTIFICATE_UNKNOWN || code == SSL3_AD_UNSUPPORTED_CERTIFICATE ||
              code == TLS1_AD_ACCESS_DENIED))
        why = "broker odmítl certifikát klienta z certfile " + self->config.certFile + ": " +
              (code == TLS1_AD_UNKNOWN_CA                ? "nevydala ho autorita, které broker věří"
               : code == SSL3_AD_CERTIFICATE_EXPIRED     ? "vypršela mu platnost"
               : code == SSL3_AD_CERTIFICATE_REVOKED     ? "byl odvolán"
               : code == SSL3_AD_UNSUPPORTED_CERTIFICATE ? "broker tento druh certifikátu nepřijímá"
               : code == TLS1_AD_ACCESS_DENIED           ? "broker mu přístup nedovolí"
                                                         : "broker ho nepřijal");
    else
        why = "broker ukončil TLS";
    why += std::string(": ") + SSL_alert_desc_string_long(alert);
    if (self->tlsRefusal.empty())
        self->tlsRefusal = why;
}

// The broker asked for a certificate and the file names none: if it then drops the connection
// (with an alert lost in the reset, or none), this is why.
int Publisher::OnCertificateAsked(ssl_st* ssl, x509_st**, evp_pkey_st**)
{
    static_cast<Publisher*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))->certificateAsked = true;
    return 0;
}

void Publisher::LogTlsRefusal(const std::string& refusal)
{
    log("MQTT: TLS spojení s " + config.host + ":" + std::to_string(config.port) + " odmítnuto: " + refusal +
        "; zkouším znovu");
}

std::string Publisher::TakeTlsRefusal()
{
    if (tlsRefusal.empty() && std::exchange(certificateAsked, false))
        return "broker žádá certifikát klienta, nastavte certfile a keyfile";
    // With TLS 1.3 the broker looks at the client's certificate after the client's part of the
    // handshake; its alert with the reason is lost when the connection's end comes first (the
    // client's first write meets the reset). A connection ended then, with no other reason given,
    // is the certificate's refusal; whether it is out of date the logger sees for itself.
    if (tlsRefusal.empty() && std::exchange(handshakeDone, false) && !config.certFile.empty()) {
        const X509* own = SSL_CTX_get0_certificate(tls);
        std::string why = "nejspíš ho nevydala autorita, které broker věří (důvod broker nesdělil)";
        if (own && X509_cmp_current_time(X509_get0_notAfter(own)) < 0)
            why = "vypršela mu platnost";
        else if (own && X509_cmp_current_time(X509_get0_notBefore(own)) > 0)
            why = "ještě neplatí";
        return "broker odmítl certifikát klienta z certfile " + config.certFile + ": " + why;
    }
    return std::exchange(tlsRefusal, {});
}

// Ends the client; publications not acknowledged are forgotten here (the database still holds them
// as undelivered). The goodbye goes only if the socket takes it at once.
void Publisher::Drop()
{
    if (!client)
        return;
    if (connected && mosquitto_disconnect(client) == MOSQ_ERR_SUCCESS && mosquitto_socket(client) >= 0)
        mosquitto_loop_write(client, 1);
    mosquitto_destroy(client);
    client = nullptr;
    connected = false;
    acknowledged.clear();
    connectEvent = lostEvent = false;
}

bool Publisher::Handshaking() const
{
    const auto* ssl = tls ? static_cast<const SSL*>(mosquitto_ssl_get(client)) : nullptr;
    return ssl && !SSL_is_init_finished(ssl);
}

void Publisher::Drive(milliseconds wait)
{
    const int socket = mosquitto_socket(client);
    if (socket < 0) {
        lostEvent = true;
        return;
    }
    // While the handshake runs, the library asks to write whether or not TLS needs it: a socket
    // that can always be written would make this a busy loop while the broker keeps silent.
    const bool handshaking = Handshaking();
    const bool wantWrite = handshaking ? SSL_want_write(static_cast<const SSL*>(mosquitto_ssl_get(client)))
                                       : mosquitto_want_write(client);
    pollfd look{socket, short(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    if (poll(&look, 1, int(wait.count())) <= 0)
        return; // nothing yet, or a signal: the caller looks at it
    int result = MOSQ_ERR_SUCCESS;
    // The handshake goes on by either call; the read one also takes an alert that came before the
    // end of the connection.
    if (look.revents & (POLLIN | POLLHUP | POLLERR))
        result = mosquitto_loop_read(client, 1);
    if (result == MOSQ_ERR_SUCCESS && (look.revents & POLLOUT) && mosquitto_socket(client) >= 0)
        result = handshaking ? mosquitto_loop_read(client, 1) : mosquitto_loop_write(client, 1);
    if (result == MOSQ_ERR_SUCCESS && mosquitto_socket(client) >= 0)
        result = mosquitto_loop_misc(client);
    // A connection refused or reset in the handshake is not an error to the library (it would try
    // the same dead socket again and again): the socket's own state says it.
    if (result != MOSQ_ERR_SUCCESS || mosquitto_socket(client) < 0 || (look.revents & (POLLHUP | POLLERR))) {
        if (!lostEvent)
            lostReason = result != MOSQ_ERR_SUCCESS ? result : MOSQ_ERR_CONN_LOST;
        lostEvent = true;
    }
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
    if (tls) {
        mosquitto_void_option(client, MOSQ_OPT_SSL_CTX, tls);
        mosquitto_int_option(client, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0); // as it is: checks included
        tlsRefusal.clear();                                              // what an earlier attempt left
        certificateAsked = false;
        handshakeDone = false;
    }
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
    // Non-blocking: the TCP connection and the handshake go on in Drive.
    const int result = mosquitto_connect_async(client, address.c_str(), config.port, config.keepAlive);
    if (result != MOSQ_ERR_SUCCESS) {
        // A broker near by may refuse the handshake within the call.
        const std::string refusal = TakeTlsRefusal();
        if (!outageReported && !refusal.empty())
            LogTlsRefusal(refusal);
        else if (!outageReported)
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

    if (client)
        Drive(wait);
    else if (wait > 0ms)
        poll(nullptr, 0, int(wait.count())); // the caller's pause between two looks
    const bool connectSeen = std::exchange(connectEvent, false);
    const int result = connectResult;
    const bool lost = std::exchange(lostEvent, false);
    const int reason = lostReason;
    const bool refused = !connected && !connectSeen && (lost || !tlsRefusal.empty());
    const std::string refusal = refused ? TakeTlsRefusal() : std::string();

    if (connectSeen && result == 0) {
        connected = true;
        newConnection = true;
        outageReported = false;
        backOff = 1s;
        log("MQTT: připojen k " + config.host + ":" + std::to_string(config.port) + " jako " + clientId);
        return;
    }
    if (!refusal.empty()) {
        if (!outageReported)
            LogTlsRefusal(refusal);
        outageReported = true;
        Drop();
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
    return std::exchange(acknowledged, {});
}

void Publisher::Close(milliseconds wait)
{
    if (client && connected) {
        int mid = 0;
        static const char offline[] = "offline";
        mosquitto_publish(client, &mid, statusTopic.c_str(), sizeof offline - 1, offline, 1, true);
        const auto deadline = steady_clock::now() + wait;
        while (client && !lostEvent &&
               std::find(acknowledged.begin(), acknowledged.end(), mid) == acknowledged.end()) {
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
            if (left <= 0ms)
                break;
            Drive(left);
        }
    }
    Drop();
}

} // namespace Logger
