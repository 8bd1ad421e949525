/*
 * Starts and ends the processes that the logger's tests run against, and turns what they leave
 * behind (printed messages, log text, frame dumps, a database file) into values a test can
 * compare. Waiting for output goes through WaitFor, which keeps Qt's event loop running between
 * checks. A broker must be up before a subscriber starts, because the subscriber proves its
 * subscription with a probe sent through that broker. Reading from a QProcess drains it, so
 * partial lines, messages and log text are gathered in members. Broker, subscriber and logger are
 * ended by their destructors.
 */
#include "loggerrig.h"

#include "simulator.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// A limit rather than a delay: the waits using it return as soon as the process starts or ends, or
// the lock is released.
constexpr int kPatienceMs = 10000;
}

// The condition is tested before the clock, so one that already holds returns at once, and even a
// timeout of 0 gets one test. The condition's own running time counts too, so a slow one can
// overrun the limit.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // A local loop that quits after 20 ms delivers pending signals even though the
        // application's own loop may not be running.
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

int FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0, which asks the kernel to choose an unused port; getsockname then
    // tells which one it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Stays 0 when bind or getsockname fails. Otherwise the socket is closed before returning, so
    // that another process can bind the port.
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// ---- broker ----

Broker::Broker(const QString& folder, int port, const QString& settings) : folder(folder), port(port)
{
    // The local QFile is flushed and closed when the constructor returns, so the configuration is
    // complete before Start hands it to mosquitto.
    QFile config(folder + "/mosquitto.conf");
    config.open(QIODevice::WriteOnly);
    // Sessions and their queued messages are saved at every change, so that a broker killed and
    // started again still holds the subscriber's session.
    // As the test's own user: started by root, the broker would otherwise become the user mosquitto,
    // which may neither write its saved sessions into the test's folder nor read a password file there.
    const passwd* user = getpwuid(getuid());
    // The first arg fills %1; the second fills %2, %3 and %4 in a single pass, so a percent sign
    // inside settings is not expanded. The settings come last, so a "listener" line in them opens
    // a further listener after the plain one.
    config.write(QStringLiteral("user %4\nlistener %1 127.0.0.1\npersistence true\n"
                                "persistence_location %2/\nautosave_on_changes true\nautosave_interval 1\n"
                                "log_dest stderr\n%3")
                     .arg(port)
                     .arg(folder, settings, QString::fromLocal8Bit(user ? user->pw_name : "root"))
                     .toUtf8());
    // The broker logs to standard error; merging the channels lets readAll in Start see that log.
    process.setProcessChannelMode(QProcess::MergedChannels);
}

Broker::~Broker()
{
    // A process held by SIGSTOP does not act on SIGTERM until it is continued, so a broker left
    // hanging is resumed first.
    Continue();
    EndProcess(process);
}

bool Broker::Start()
{
    process.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), folder + "/mosquitto.conf"});
    if (!process.waitForStarted(kPatienceMs))
        return false;
    // Gathered over all the polls, because the awaited word may arrive split between two reads.
    QByteArray output;
    return WaitFor(
        [&] {
            output += process.readAll();
            return output.contains(" running");
        },
        kPatienceMs);
}

void Broker::Stop()
{
    ::kill(pid_t(process.processId()), SIGSTOP);
}

void Broker::Continue()
{
    // processId() is 0 when nothing runs, and kill with pid 0 would signal the test's whole
    // process group.
    if (process.state() != QProcess::NotRunning)
        ::kill(pid_t(process.processId()), SIGCONT);
}

void Broker::Kill()
{
    ::kill(pid_t(process.processId()), SIGKILL);
    // Waiting also collects the ended process, after which Start can run the broker again with the
    // same port and folder.
    process.waitForFinished(kPatienceMs);
}

// ---- subscriber ----

std::vector<Measurement> WithoutCopies(const std::vector<Measurement>& measurements)
{
    std::vector<Measurement> first;
    // Keeps the first of each set of equals in its place: A, B, A, C becomes A, B, C. The search
    // is linear because Measurement has equality but no ordering.
    for (const Measurement& measurement : measurements)
        if (std::find(first.begin(), first.end(), measurement) == first.end())
            first.push_back(measurement);
    return first;
}

std::optional<Measurement> ParseMeasurement(const QString& payload)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QString time = object.value("time").toString();
    // Qt's parser also takes other ISO 8601 forms, such as an offset of +01:00. The length below
    // (10 for the date, T, 12 for the time, Z: 24) and the final Z narrow it to one form. A
    // missing or non-string time is an empty string here and fails as invalid.
    const QDateTime parsed = QDateTime::fromString(time, Qt::ISODateWithMs);
    // UTC with milliseconds, e.g. 2026-12-15T14:16:33.508Z
    if (!parsed.isValid() || time.size() != 24 || !time.endsWith('Z') || parsed.timeSpec() != Qt::UTC)
        return std::nullopt;
    // true, false, or null; anything else (or nothing) is no measurement payload.
    bool wellFormed = object.value("state").isString();
    // Returns nothing both for null and for a malformed field; wellFormed carries the difference,
    // so both relays are read before it is tested.
    const auto relay = [&](const char* name) -> std::optional<bool> {
        const QJsonValue relay = object.value(name);
        wellFormed = wellFormed && (relay.isBool() || relay.isNull());
        if (relay.isBool())
            return relay.toBool();
        return std::nullopt;
    };
    const std::optional<bool> relay1 = relay("relay1");
    const std::optional<bool> relay2 = relay("relay2");
    if (!wellFormed)
        return std::nullopt;
    Measurement measurement;
    measurement.timeMs = parsed.toMSecsSinceEpoch();
    // A missing key gives an undefined value, which is neither a number nor null, so a payload
    // without "value" is rejected while an explicit null is accepted.
    const QJsonValue value = object.value("value");
    if (value.isDouble())
        measurement.value = value.toDouble();
    else if (!value.isNull())
        return std::nullopt;
    measurement.relay1 = relay1;
    measurement.relay2 = relay2;
    measurement.state = object.value("state").toString();
    return measurement;
}

Subscriber::Subscriber(int port, const QString& prefix, const QString& clientId)
    : port(port), prefix(prefix), clientId(clientId)
{
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { Read(); });
}

Subscriber::~Subscriber()
{
    EndProcess(process);
}

bool Subscriber::Start()
{
    // -c with a fixed client id resumes the session that an earlier subscriber with that id left
    // at the broker; -v prints the topic before each payload, which Read relies on.
    process.start(QStringLiteral("mosquitto_sub"), {"-h", "127.0.0.1", "-p", QString::number(port), "-t",
                                                    prefix + "/#", "-v", "-q", "1", "-c", "-i", clientId});
    if (!process.waitForStarted(kPatienceMs))
        return false;
    const QString probe = prefix + "/probe";
    return WaitFor(
        [&] {
            // Published anew on each round, since a probe sent before the subscription exists is
            // not delivered. Several probes may therefore end up among the messages.
            QProcess::execute(QStringLiteral("mosquitto_pub"),
                              {"-h", "127.0.0.1", "-p", QString::number(port), "-t", probe, "-m", "ready"});
            return WaitFor([&] { return LastOn(probe).has_value(); }, 300);
        },
        kPatienceMs);
}

void Subscriber::Read()
{
    pending += process.readAllStandardOutput();
    qsizetype end;
    // Only whole lines are decoded; the rest waits in pending, so a UTF-8 character split between
    // two reads stays intact. "p/a 1\np/b" yields one message and keeps "p/b".
    while ((end = pending.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(pending.left(end));
        pending.remove(0, end + 1);
        const qsizetype space = line.indexOf(' ');
        // Splits at the first space, so later spaces stay in the payload. Without one, left(-1)
        // returns the whole line as the topic.
        messages.push_back({line.left(space), space < 0 ? QString() : line.mid(space + 1)});
    }
}

std::vector<Message> Subscriber::Messages()
{
    // Takes in output that has arrived but not yet been handled through the signal.
    Read();
    return messages;
}

std::vector<Measurement> Subscriber::Measurements(const QString& topic)
{
    std::vector<Measurement> result;
    for (const Message& message : Messages())
        if (message.topic == topic) {
            const auto measurement = ParseMeasurement(message.payload);
            // A payload that does not parse stands out as a sample with no time and no state.
            result.push_back(measurement.value_or(Measurement{}));
        }
    return result;
}

std::optional<QString> Subscriber::LastOn(const QString& topic)
{
    std::optional<QString> last;
    for (const Message& message : Messages())
        if (message.topic == topic)
            last = message.payload;
    return last;
}

// ---- simulator dump ----

std::vector<SimReply> MeasurementReplies(const QString& dump)
{
    std::vector<SimReply> replies;
    for (const QString& line : dump.split('\n')) {
        const QString marker = QStringLiteral("veltor-sim: -> ");
        if (!line.startsWith(marker))
            continue;
        std::vector<std::uint8_t> bytes;
        for (const QString& hex : line.mid(marker.size()).split(' ', Qt::SkipEmptyParts))
            bytes.push_back(static_cast<std::uint8_t>(hex.toUInt(nullptr, 16)));
        // 68 08 08 68 DA SA 08, value (4 bytes, most significant first), status, FCS, 16
        if (bytes.size() != 14 || bytes[0] != 0x68 || bytes[1] != 8 || bytes[6] != 0x08 || bytes[13] != 0x16)
            continue;
        // The check byte is the sum modulo 256 of the eight bytes that the length byte counts,
        // indexes 4 to 11, destination address through status. A sum of 0x1A5 leaves 0xA5.
        std::uint8_t sum = 0;
        for (int i = 4; i < 12; ++i)
            sum = static_cast<std::uint8_t>(sum + bytes[i]);
        if (sum != bytes[12])
            continue;
        // Shifts build the number independently of the host's byte order: 41 BC 00 00 becomes
        // 0x41BC0000, which as a float is 23.5.
        const std::uint32_t raw = std::uint32_t(bytes[7]) << 24 | std::uint32_t(bytes[8]) << 16 |
                                  std::uint32_t(bytes[9]) << 8 | bytes[10];
        SimReply reply;
        reply.address = bytes[5];
        // Copies the bit pattern; a cast would convert the integer's numeric value instead.
        std::memcpy(&reply.value, &raw, sizeof raw);
        reply.status = bytes[11];
        replies.push_back(reply);
    }
    return replies;
}

// ---- logger ----

LoggerProcess::LoggerProcess(const QStringList& arguments, const QString& program)
{
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::SeparateChannels);
}

LoggerProcess::~LoggerProcess()
{
    EndProcess(process);
}

bool LoggerProcess::Start()
{
    process.start();
    return process.waitForStarted(kPatienceMs);
}

bool LoggerProcess::Terminate(int timeoutMs)
{
    ::kill(pid_t(process.processId()), SIGTERM);
    const bool ended = process.waitForFinished(timeoutMs);
    Log();
    // A process killed by the signal itself counts as a crash exit, so true means that the logger
    // handled SIGTERM and ended on its own.
    return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void LoggerProcess::Kill()
{
    ::kill(pid_t(process.processId()), SIGKILL);
    process.waitForFinished(kPatienceMs);
    Log();
}

int LoggerProcess::Wait(int timeoutMs)
{
    const bool ended = process.waitForFinished(timeoutMs);
    Log();
    // Exit codes run from 0 to 255, so -1 cannot be mistaken for one; it covers both a timeout and
    // death by a signal.
    return ended && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString LoggerProcess::Log()
{
    log += QString::fromUtf8(process.readAllStandardError());
    return log;
}

bool LoggerProcess::WaitForLog(const QString& text, int timeoutMs)
{
    // Searches everything logged since the start, so text that appeared before the call matches at
    // once.
    return WaitFor([&] { return Log().contains(text); }, timeoutMs);
}

// ---- database ----

std::vector<StoredSample> ReadDatabase(const QString& path)
{
    std::vector<StoredSample> samples;
    sqlite3* db = nullptr;
    // Read-only, so a missing file is an error and is not created. The caller gets an empty list
    // then, the same as for an empty table.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it must still be closed.
        sqlite3_close(db);
        return samples;
    }
    sqlite3_busy_timeout(db, kPatienceMs);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, time_ms, bus, address, value, state, delivered FROM samples ORDER BY "
                       "time_ms, bus, address",
                       -1, &query, nullptr);
    // query stays null when the statement cannot be prepared, for example because the table does
    // not exist.
    while (query && sqlite3_step(query) == SQLITE_ROW) {
        StoredSample sample;
        sample.id = sqlite3_column_int64(query, 0);
        sample.timeMs = sqlite3_column_int64(query, 1);
        sample.bus = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(query, 2)));
        sample.address = sqlite3_column_int(query, 3);
        // sqlite3_column_double gives 0.0 for NULL, so the type is checked to keep a missing value
        // apart from a measured zero.
        if (sqlite3_column_type(query, 4) != SQLITE_NULL)
            sample.value = sqlite3_column_double(query, 4);
        sample.state = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(query, 5)));
        sample.delivered = sqlite3_column_int(query, 6) != 0;
        samples.push_back(sample);
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    return samples;
}

// ---- certificates ----

namespace
{
bool Openssl(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    return process.waitForFinished(kPatienceMs) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}
} // namespace

bool TestPki::MakeCa(const QString& name)
{
    // -nodes leaves the key unencrypted, so no process has to ask for a passphrase.
    return Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", Key(name), "-out", Crt(name), "-days", "30", "-subj", "/CN=" + name});
}

bool TestPki::MakeCertificate(const QString& name, const QString& ca, const QString& host, int days)
{
    const QString request = folder + "/" + name + ".csr";
    const QString extensions = folder + "/" + name + ".ext";
    QFile file(extensions);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    unsigned char binary[sizeof(in6_addr)];
    const QByteArray text = host.toUtf8();
    const bool address = inet_pton(AF_INET, text.constData(), binary) == 1 ||
                         inet_pton(AF_INET6, text.constData(), binary) == 1;
    file.write(("subjectAltName=" + QString(address ? "IP:" : "DNS:") + host + "\n").toUtf8());
    file.close();
    // Makes a key and request, then signs it with the authority's pair, which MakeCa must already
    // have put in this folder. The alternative name is supplied at signing through the extension
    // file.
    return Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    Key(name), "-out", request, "-subj", "/CN=" + host}) &&
           Openssl({"x509", "-req", "-in", request, "-CA", Crt(ca), "-CAkey", Key(ca), "-CAcreateserial",
                    "-days", QString::number(days), "-extfile", extensions, "-out", Crt(name)}) &&
           QFile::setPermissions(Key(name), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void FillRows(const QString& database, const char* insertSql, std::int64_t rows,
              const std::function<void(sqlite3_stmt*, std::int64_t)>& bind)
{
    sqlite3* db = nullptr;
    sqlite3_open(database.toUtf8().constData(), &db);
    // One transaction spares a commit for every row, which would dominate the time for large
    // counts.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, insertSql, -1, &insert, nullptr);
    for (std::int64_t row = 0; row < rows; ++row) {
        bind(insert, row);
        sqlite3_step(insert);
        // Makes the statement ready to run again but keeps its bindings, so a parameter that bind
        // leaves unset repeats the previous row's value.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // Runs after COMMIT, because a checkpoint cannot be done inside the connection's own write
    // transaction.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

bool IsSubsequence(const std::vector<float>& part, const std::vector<float>& whole)
{
    auto next = whole.begin();
    for (const float value : part) {
        // Taking the earliest match leaves the most room for the rest, so no backtracking is
        // needed. Values are compared exactly.
        next = std::find(next, whole.end(), value);
        if (next == whole.end())
            return false;
        // Steps past the match, so repeated values need repeated partners: {2, 2} is not found in
        // {1, 2, 3}. An empty part always succeeds.
        ++next;
    }
    return true;
}
