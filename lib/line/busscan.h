#pragma once

// The scan of the bus for the addresses that answer, as the port dialog and the bus overview run
// it: one address a tick of the dialog's timer, each probe a job on the line. A tick that comes while
// a probe is on the line is kept and runs the moment its answer is in, as a timer held up by a long
// tick fires once at its end, so that the probes follow each other on the wire as closely as before.
// Between probes the line serves the other windows; the address its telegrams go to is the same
// after each probe as before it.

#include <QObject>
#include <array>
#include <cstdint>
#include <functional>

#include "busline.h"

class BusScan
{
public:
    static constexpr int kLastAddress = 127; // the broadcast address is probed too

    // What one address told. With identification, an address that answers is asked its type,
    // version and measured value too, each of which may fail on its own.
    struct Probe {
        int address = 0;
        bool answers = false;
        bool typeRead = false;
        bool versionRead = false;
        bool measured = false;
        std::array<char, 250> typeText{};
        std::array<char, 250> versionText{};
        float value = 0;
        std::uint8_t status = 0;
    };

    // The answers go to the receiver's thread (the window thread) while the receiver lives.
    BusScan(BusLine& line, QObject* receiver, bool identify);

    std::function<void(int address)> probing;         // the address whose probe goes out now
    std::function<void(const Probe& probe)> answered; // its answer
    std::function<void()> ended;                      // after the answer of the last address

    void Start(); // from address 0; a probe still on the line is forgotten
    void Tick();  // probes the next address unless a probe is on the line
    void Stop();  // no further probe; the one on the line still answers for its address
    int NextAddress() const { return next; }
    bool Probing() const { return onLine; }

private:
    void Answer(unsigned generation, const Probe& probe);

    BusLine& line;
    QObject* receiver;
    bool identify;
    int next = 0;
    bool onLine = false;
    bool tickKept = false;
    unsigned generation = 0; // a new start makes the answers of the old scan stale
};
