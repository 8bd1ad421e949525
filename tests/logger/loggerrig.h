#pragma once

// The real parts around the logger in its tests: a mosquitto broker on a free loopback port with a
// configuration of its own, mosquitto_sub as the subscriber, veltor-sim on pseudo-terminals under
// link paths, and rk35e-logger itself, each started as a process and ended by its process id.

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

struct sqlite3_stmt;

// Runs the event loop (so that the processes' output is read) until the condition holds.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs);

class Broker
{
public:
    // settings: more lines for its configuration (a password file, say).
    Broker(const QString& folder, int port, const QString& settings = "allow_anonymous true\n");
    ~Broker();
    bool Start(); // returns when the broker listens
    void Kill();  // SIGKILL: as a crashed or unplugged broker
    // SIGSTOP: the broker's machine hangs. Its kernel still accepts connections and takes bytes,
    // nothing answers them. Continue: SIGCONT.
    void Stop();
    void Continue();
    int Port() const { return port; }

private:
    QString folder;
    int port;
    QProcess process;
};

// One published message as mosquitto_sub printed it.
struct Message {
    QString topic;
    QString payload;
    bool operator==(const Message&) const = default;
};

// A measurement payload read with Qt's JSON parser.
struct Measurement {
    std::int64_t timeMs = 0;
    std::optional<double> value;
    std::optional<bool> relay1; // none where the payload has null
    std::optional<bool> relay2;
    QString state;
    bool operator==(const Measurement&) const = default;
};
std::optional<Measurement> ParseMeasurement(const QString& payload);

// QoS 1 is "at least once": a broker may deliver a message again after a reconnection, and a sample
// whose acknowledgement the broker's end cut off comes again on the backlog topic. The measurements
// without such copies, each identical to an earlier one; a different one with the same time stays,
// and shows in a comparison.
std::vector<Measurement> WithoutCopies(const std::vector<Measurement>& measurements);

class Subscriber
{
public:
    // A persistent session (QoS 1): what the broker keeps for it while it is away still comes.
    Subscriber(int port, const QString& prefix, const QString& clientId);
    ~Subscriber();
    bool Start();                    // returns when a probe published to the prefix has come back
    std::vector<Message> Messages(); // everything so far, in arrival order
    std::vector<Measurement> Measurements(const QString& topic);
    std::optional<QString> LastOn(const QString& topic);

private:
    void Read();
    int port;
    QString prefix;
    QString clientId;
    QProcess process;
    QByteArray pending;
    std::vector<Message> messages;
};

// A measurement reply that the simulator sent, read from its frame dump (--verbose).
struct SimReply {
    int address = 0;
    float value = 0;
    std::uint8_t status = 0;
};
// Every well-formed measurement reply in the dump, in the order sent.
std::vector<SimReply> MeasurementReplies(const QString& dump);

class LoggerProcess
{
public:
    // program: the logger itself, or a command that runs it (prlimit with its options, say).
    explicit LoggerProcess(const QStringList& arguments, const QString& program = RK35E_LOGGER);
    ~LoggerProcess();
    bool Start();
    bool Terminate(int timeoutMs); // SIGTERM; true when it ended in time with status 0
    void Kill();                   // SIGKILL
    int Wait(int timeoutMs);       // its exit status once it ended by itself, or -1
    QString Log();                 // its standard error so far
    bool WaitForLog(const QString& text, int timeoutMs);
    qint64 Pid() const { return process.processId(); }

private:
    QProcess process;
    QString log;
};

// Samples as the logger stored them, read with an SQLite connection of the test's own.
struct StoredSample {
    std::int64_t id = 0; // while it waits for the broker; 0 once delivered
    std::int64_t timeMs = 0;
    QString bus;
    int address = 0;
    std::optional<double> value;
    QString state;
    bool delivered = false;
};
// Every sample of the file in time order.
std::vector<StoredSample> ReadDatabase(const QString& path);

// Rows written into a database that has the logger's schema, in one transaction: `rows` runs of
// the insert, each bound by `bind` with its number; then the write-ahead log moved into the file.
void FillRows(const QString& database, const char* insertSql, std::int64_t rows,
              const std::function<void(sqlite3_stmt*, std::int64_t)>& bind);

int FreeLoopbackPort();

// Whether every element of part appears in whole, in the same order (others may lie between).
bool IsSubsequence(const std::vector<float>& part, const std::vector<float>& whole);

// A certificate authority of the test's own and certificates it signed, made with the openssl
// command in a folder: each name is a pair NAME.crt and NAME.key there.
class TestPki
{
public:
    explicit TestPki(const QString& folder) : folder(folder) {}
    bool MakeCa(const QString& name);
    // Signed by the authority `ca` for `host`, a DNS name or an IP address; days < 0: expired that
    // long ago.
    bool MakeCertificate(const QString& name, const QString& ca, const QString& host, int days = 30);
    QString Crt(const QString& name) const { return folder + "/" + name + ".crt"; }
    QString Key(const QString& name) const { return folder + "/" + name + ".key"; }

private:
    QString folder;
};
