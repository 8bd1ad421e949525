#pragma once

#include <string>

// The instrument's end of a pseudo-terminal: the master side, raw at 9600 bit/s, non-blocking.
// The program under test opens the slave device like a serial port.
class Pty
{
public:
    Pty(); // throws std::system_error
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int Fd() const { return master; }
    const std::string& SlavePath() const { return slavePath; }

private:
    int master = -1;
    std::string slavePath;
};
