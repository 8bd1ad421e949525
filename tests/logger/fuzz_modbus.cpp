// Arbitrary bytes from a Modbus TCP client, served by the logger's server over a socket pair until
// they end, against a database of two instruments. No crash and no hang; what comes back is whole
// frames, each the answer to a request: protocol 0, the request's function or an exception of it
// with a code the protocol knows. Only the three read functions are ever answered: nothing can be
// written.

#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "modbusserver.h"
#include "samplestore.h"

namespace
{

void Require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

Logger::Config MakeConfig(const QString& folder)
{
    Logger::Config config;
    config.database.path = (folder + "/samples.db").toStdString();
    Logger::BusConfig bus;
    bus.name = "line";
    bus.device = "/dev/null";
    bus.instruments = {{1, "P1", ""}, {2, "P2", ""}};
    config.buses.push_back(bus);
    Logger::SampleStore store(config.database.path);
    for (int address : {1, 2}) {
        Logger::Sample sample;
        sample.timeMs = 1'700'000'000'000;
        sample.bus = "line";
        sample.address = address;
        sample.value = 21.5f * address;
        sample.relay1 = true;
        sample.state = Logger::SampleState::Measured;
        store.Insert(sample);
    }
    return config;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static QTemporaryDir folder;
    static const Logger::Config config = MakeConfig(folder.path());
    int ends[2];
    Require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    const int room = 1 << 20;
    for (const int end : ends) {
        setsockopt(end, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        setsockopt(end, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = write(ends[0], data + sent, size - sent);
        Require(n > 0);
        sent += static_cast<std::size_t>(n);
    }
    shutdown(ends[0], SHUT_WR);
    Logger::ServeConnection(config, ends[1]);

    std::vector<std::uint8_t> reply;
    std::uint8_t chunk[4096];
    ssize_t n;
    while ((n = read(ends[0], chunk, sizeof chunk)) > 0)
        reply.insert(reply.end(), chunk, chunk + n);
    close(ends[0]);

    std::size_t at = 0;
    while (at < reply.size()) {
        Require(at + 8 <= reply.size());
        const std::size_t length = (reply[at + 4] << 8) | reply[at + 5];
        Require(reply[at + 2] == 0 && reply[at + 3] == 0 && length >= 2 && at + 6 + length <= reply.size());
        const std::uint8_t function = reply[at + 7];
        if (function & 0x80) {
            Require(length == 3);
            const std::uint8_t code = reply[at + 8];
            Require(code == 1 || code == 2 || code == 3 || code == 4 || code == 0x0A || code == 0x0B);
        } else {
            Require(function == 2 || function == 3 || function == 4);
        }
        at += 6 + length;
    }
    return 0;
}
