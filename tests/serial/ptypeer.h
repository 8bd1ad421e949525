#pragma once

// The far end of a real pseudo-terminal: the test holds the master, the port under test opens the
// slave. Stands where the instrument would be.

#include <QString>
#include <chrono>
#include <string>
#include <string_view>

class PtyPeer
{
public:
    PtyPeer(); // throws std::runtime_error when no pseudo-terminal can be had
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    QString SlavePath() const { return slavePath; }
    void Write(std::string_view bytes);
    // Waits for n bytes from the port, at most timeout; returns what came.
    std::string Read(std::size_t n, std::chrono::milliseconds timeout);
    // The output rate the port's side has set, as the kernel holds it.
    long SlaveSpeed() const;
    // The instrument goes away: the device node goes with the master. Its number stays taken until
    // the peer is destroyed, so that no other program on the machine (a test running beside this
    // one) is given the same device while this test still opens it as gone.
    void Close();

private:
    int master = -1;
    int reserved = -1; // the far side, held open after Close() to keep the number
    QString slavePath;
};
