#pragma once

// What the exchange benchmarks share: the bytes of an exchange as the protocol sent and received
// them, and the floor of an exchange, the same bytes over the pseudo-terminal with nothing between
// them and the kernel.

#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "lineport.h"

// The bytes that the protocol wrote and read through the line, passed on to the real port.
class RecordingLine : public LinePort
{
public:
    explicit RecordingLine(LinePort& line) : line(line) {}

    bool WritePort(const std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesWritten) override
    {
        request.insert(request.end(), buffer, buffer + count);
        return line.WritePort(buffer, count, bytesWritten);
    }
    bool ReadPort(std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesRead) override
    {
        const bool answered = line.ReadPort(buffer, count, bytesRead);
        reply.insert(reply.end(), buffer, buffer + bytesRead);
        return answered;
    }

    std::vector<std::uint8_t> request, reply;

private:
    LinePort& line;
};

// The floor of an exchange: the pseudo-terminal opened raw at 9600 bit/s beside the program's
// port, the request written whole and the reply read until all its bytes are in, with nothing
// between the bytes and the kernel.
class RawLine
{
public:
    explicit RawLine(const std::string& device) : fd(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
        if (fd < 0)
            throw std::runtime_error("the raw line did not open");
        termios settings{};
        tcgetattr(fd, &settings);
        cfmakeraw(&settings);
        cfsetispeed(&settings, B9600);
        cfsetospeed(&settings, B9600);
        settings.c_cflag |= PARENB | CLOCAL | CREAD;
        tcsetattr(fd, TCSANOW, &settings);
    }
    ~RawLine() { close(fd); }
    RawLine(const RawLine&) = delete;
    RawLine& operator=(const RawLine&) = delete;

    // True when the whole reply came within a second.
    bool RoundTrip(const std::vector<std::uint8_t>& request, std::size_t replyBytes)
    {
        tcflush(fd, TCIOFLUSH);
        for (std::size_t done = 0; done < request.size();) {
            const ssize_t n = write(fd, request.data() + done, request.size() - done);
            if (n < 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        std::uint8_t buffer[256];
        std::size_t got = 0;
        while (got < replyBytes) {
            pollfd wait{fd, POLLIN, 0};
            if (poll(&wait, 1, 1000) <= 0)
                return false;
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0)
                got += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd;
};
