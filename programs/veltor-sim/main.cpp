// veltor-sim: simulated Veltor 02 instruments on a pseudo-terminal.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <iostream>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "pty.h"
#include "sim/bus.h"
#include "sim/control.h"

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kLineIdle = 50ms;    // quiet line after which a partial frame is given up
constexpr auto kHangupRetry = 20ms; // while no program has the device open, look again this often

// This text is a printf format whose single %s takes the list of settings. A literal percent sign
// added here would have to be doubled, which is why the text writes "per cent".
constexpr const char* kUsage = R"(Usage: veltor-sim [OPTION]...
Simulated Veltor 02 panel indicators on a pseudo-terminal. The first line on standard output is
the path of the terminal device to open as the serial port; nothing else is printed there.

Options:
  --address N       serve an instrument at bus address N (0..126); give it once for each
                    instrument on the bus. Without it: one instrument at address 0.
  --link PATH       make PATH a symbolic link to the device (an old link there is replaced);
                    it is removed when the program ends.
  --set SETTING     a fault or the measured value from the start (see SETTINGS); repeatable.
  --wire-time BAUD  take requests and send replies at the pace of a line at BAUD bit/s (11 bits
                    a character): a reply begins once the request would have come in whole.
  --seed N          seed of the sensor noise (default 1).
  --verbose         write every frame received and sent to standard error.
  --help            show this text and end.

SETTINGS have the form [TARGET:]NAME[=VALUE]; TARGET is an instrument's current bus address or
"all" (the default):
%s
At run time, standard input takes the same settings, blank-separated, one line at a time, e.g.
  35:silent        instrument 35 stops answering
  late delay=700   every instrument answers 700 ms late, and its reply still comes when
                   the program has repeated the request meanwhile (also --set late)
  all:clear        every instrument well again
A line applies before any request that reaches the device after it; a wrong line changes nothing
and is reported on standard error. SIGUSR1 mutes the whole bus (no instrument acts or answers)
and unmutes it again. SIGTERM, SIGINT and SIGHUP end the program.

Each instrument starts with alarm 1 at 50 and alarm 2 at 100, hystereses 1 and 2, both outputs
switching on above their limit, range 0 to 200 with no offset, sensor Pt100, one decimal and no
filter. Its value swings slowly between 15 and 85 per cent of the range, once in three minutes,
with a little noise; the relays follow it. It calls itself "Veltor 02", software version "1.07".

The instruments answer only requests to their own address; a broadcast (address 127) is ignored.
A new address written to table 4 applies at once (the acknowledgement still comes from the old
one). Refused values are answered with function code 0x01, requests that the instrument does not
know with 0x03. Tables 6 to 9 are one block of eight words: a read under number 6 with 10, 14 or
16 bytes gives its first 5, 7 or 8 words, and writes to tables 6, 7, 8 and 9 set its first 8, 5,
6 and 7 words.

Exit status: 0 after a signal to end, 1 when the terminal or the link cannot be made, 2 for a
wrong command line.
)";

// Written by the signal handler and read by the loop, hence volatile sig_atomic_t, a type that a
// handler may set. Everything else that a signal causes happens later in the loop.
volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t muted = 0;
int wakeWrite = -1; // the signal handler's end of the pipe that wakes the loop
int wakeRead = -1;

// Changes a flag and writes one byte to the pipe, so that a signal arriving just before ppoll
// still wakes it. A full pipe makes the write fail harmlessly, as the loop has a wake-up waiting
// already. errno is put back because the interrupted code may be about to read it. Two SIGUSR1
// handled before the loop looks cancel each other out.
void OnSignal(int signal)
{
    const int saved = errno;
    if (signal == SIGUSR1)
        muted = !muted;
    else
        stopRequested = 1;
    const char byte = 0;
    [[maybe_unused]] const auto written = write(wakeWrite, &byte, 1);
    errno = saved;
}

// The values used when an option is absent. A wireBaud of 0 stands for no --wire-time, and an
// empty link for no symbolic link; empty addresses are replaced at the end of ParseOptions.
struct Options {
    std::vector<std::uint8_t> addresses;
    std::string link;
    std::vector<std::string> settings;
    unsigned wireBaud = 0;
    std::uint32_t seed = 1;
    bool verbose = false;
};

// Leaves by exit(), which does not unwind the stack. It is therefore called just while the options
// and the first settings are read, before there is a terminal or a link to clean up.
[[noreturn]] void UsageError(const std::string& message)
{
    std::cerr << "veltor-sim: " << message << "\nTry 'veltor-sim --help'.\n";
    std::exit(2);
}

unsigned long Unsigned(const char* text, unsigned long max, const char* what)
{
    char* end = nullptr;
    // strtoul reports overflow through errno alone, so errno must be cleared first. The other
    // tests catch what it would let pass: empty text, a minus sign, which it would wrap to a huge
    // number, and trailing characters, as in "12x".
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0 || value > max)
        UsageError(std::string(what) + " \"" + text + "\" is not a number 0.." + std::to_string(max));
    return value;
}

Options ParseOptions(int argc, char** argv)
{
    // The codes start at 1000 to stay clear of the character codes that getopt_long returns
    // itself, such as '?' for an error. getopt's own messages are turned off with opterr, because
    // UsageError prints ours.
    enum { kAddress = 1000, kLink, kSet, kWireTime, kSeed, kVerbose, kHelp };
    static const option longOptions[] = {
        {"address", required_argument, nullptr, kAddress},
        {"link", required_argument, nullptr, kLink},
        {"set", required_argument, nullptr, kSet},
        {"wire-time", required_argument, nullptr, kWireTime},
        {"seed", required_argument, nullptr, kSeed},
        {"verbose", no_argument, nullptr, kVerbose},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        switch (option) {
        case kAddress: {
            // The range is checked before the cast, so no larger number can be cut down to a valid
            // address. A repeated address is refused, which gives each address one instrument at
            // the start.
            const auto address = static_cast<std::uint8_t>(Unsigned(optarg, sim::kMaxAddress, "address"));
            if (std::ranges::find(options.addresses, address) != options.addresses.end())
                UsageError("address " + std::to_string(address) + " given twice");
            options.addresses.push_back(address);
            break;
        }
        case kLink:
            options.link = optarg;
            break;
        case kSet:
            // Settings are just collected here. main applies them once the bus has its
            // instruments, so --set may stand before the --address it refers to.
            options.settings.emplace_back(optarg);
            break;
        case kWireTime:
            options.wireBaud = static_cast<unsigned>(Unsigned(optarg, 10'000'000, "rate"));
            break;
        case kSeed:
            // The upper limit is the largest 32-bit value, so the cast loses nothing.
            options.seed = static_cast<std::uint32_t>(Unsigned(optarg, 0xFFFFFFFFu, "seed"));
            break;
        case kVerbose:
            options.verbose = true;
            break;
        case kHelp:
            std::printf(kUsage, std::string(sim::kSettingsHelp).c_str());
            std::exit(0);
        default:
            UsageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // Whatever is left after the last option was not asked for, since the program takes no plain
    // arguments.
    if (optind < argc)
        UsageError(std::string("unexpected argument \"") + argv[optind] + "\"");
    if (options.addresses.empty())
        options.addresses.push_back(0);
    return options;
}

// The symbolic link to the device, removed again when the program ends.
class Link
{
public:
    // The parameter hides the member of the same name and has been moved from, so the body must
    // say this->path. lstat looks at the link itself, so an old link is replaced even when its
    // device is gone, while a regular file or a directory is refused. If the constructor throws,
    // the destructor does not run, and the refused file stays where it is.
    Link(std::string path, const std::string& target) : path(std::move(path))
    {
        if (this->path.empty())
            return;
        struct stat info {
        };
        if (lstat(this->path.c_str(), &info) == 0) {
            if (!S_ISLNK(info.st_mode))
                throw std::runtime_error(this->path + " exists and is not a symbolic link");
            unlink(this->path.c_str());
        }
        if (symlink(target.c_str(), this->path.c_str()) != 0)
            throw std::runtime_error(this->path + ": " + std::strerror(errno));
    }
    ~Link()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
    // A copy would remove the link when it is destroyed, while the original is still in use.
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

private:
    std::string path;
};

void Dump(const char* direction, std::span<const std::uint8_t> bytes)
{
    std::string line = "veltor-sim: ";
    line += direction;
    // Room for a blank, two hexadecimal digits and the closing zero.
    char hex[4];
    for (const std::uint8_t byte : bytes) {
        std::snprintf(hex, sizeof hex, " %02X", byte);
        line += hex;
    }
    std::cerr << line << '\n';
}

// Joins the terminal, standard input and the signals to the simulated bus in one thread. Bytes
// travel from ReadLine through bus.Receive to Answer, which queues the replies in the transmitter,
// and SendDue writes them when their time comes. The options, bus and terminal are held by
// reference and must outlive the server.
class Server
{
public:
    Server(const Options& options, sim::Bus& bus, Pty& pty)
        : options(options), bus(bus), pty(pty), transmitter(sim::CharTime(options.wireBaud))
    {
    }

    void Run();

private:
    // How long to wait for the line or a command: to the next byte due, exactly (a reply goes out
    // at the line's pace, never faster), or without end (nullopt).
    std::optional<Clock::duration> PollTimeout(Clock::time_point now) const;
    void FollowMute();
    void ReadCommands();
    void ReadLine(Clock::time_point now, short events);
    void Answer(const std::vector<sim::Exchange>& exchanges, Clock::time_point now);
    void SendDue();

    const Options& options;
    sim::Bus& bus;
    Pty& pty;
    sim::Transmitter transmitter;
    // Turns false at the end of standard input and stays so; the server then runs on without
    // commands.
    bool stdinOpen = true;
    sim::LineCollector commands;
    // When the latest bytes came in; together with kLineIdle it decides when a partial frame is
    // given up.
    Clock::time_point lastBytes = Clock::now();
    // While set, the device is left out of the polling; Run clears it once the time has passed.
    std::optional<Clock::time_point> hangupUntil;
    // The parser's count of dropped bytes at the last message, so that each message gives just the
    // new ones.
    std::size_t discardedSeen = 0;
};

// Takes the earliest of up to three moments: the next reply byte, the end of the idle time for a
// partial frame, and the next look at a closed device. With a partial frame 30 ms old the idle
// time leaves 20 ms; a reply due in 5 ms shortens the wait to 5 ms. A moment already past becomes
// zero, because ppoll refuses a negative time. The cap of 60 seconds costs no more than an extra
// pass.
std::optional<Clock::duration> Server::PollTimeout(Clock::time_point now) const
{
    std::optional<Clock::time_point> wake = transmitter.NextDue();
    const auto earliest = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
    if (bus.Parser().Pending() > 0)
        earliest(lastBytes + kLineIdle);
    if (hangupUntil)
        earliest(*hangupUntil);
    if (!wake)
        return std::nullopt;
    return std::clamp<Clock::duration>(*wake - now, Clock::duration::zero(), std::chrono::seconds(60));
}

void Server::Run()
{
    auto advanced = Clock::now();
    while (!stopRequested) {
        auto now = Clock::now();
        if (hangupUntil && now >= *hangupUntil)
            hangupUntil.reset();
        // A descriptor of -1 is ignored by ppoll. Without this, an ended standard input or a
        // device that nobody has open would report itself ready at once every time, and the loop
        // would spin.
        pollfd fds[] = {
            {wakeRead, POLLIN, 0},
            {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0},
            {hangupUntil ? -1 : pty.Fd(), POLLIN, 0},
        };
        // ppoll takes nanoseconds, where poll would round the wait to whole milliseconds, too
        // coarse for single characters at a fast line rate.
        const std::optional<Clock::duration> timeout = PollTimeout(now);
        timespec wait{};
        if (timeout) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout).count();
            wait = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        }
        // After an interruption revents are still the zeros set above, so the pass handles no
        // input; the handler's byte stays in the pipe and wakes the next ppoll.
        if (ppoll(fds, 3, timeout ? &wait : nullptr, nullptr) < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");
        if (fds[0].revents & POLLIN) {
            char drain[64];
            [[maybe_unused]] const auto n = read(wakeRead, drain, sizeof drain);
        }
        if (stopRequested)
            break;
        FollowMute();

        now = Clock::now();
        // The bus moves on in whole milliseconds, and `advanced` grows by just that much, so the
        // rest is carried over. After 2.7 ms the bus gets 2 and 0.7 stays; 0.5 ms later 1.2 have
        // gathered and it gets 1. Setting `advanced` to `now` would lose the fractions and make
        // the simulated time run slow.
        const auto elapsed = std::chrono::floor<std::chrono::milliseconds>(now - advanced);
        advanced += elapsed;
        bus.Advance(elapsed);

        const short lineEvents = fds[2].revents;
        // A hang-up counts as well as data, so that ReadCommands sees the end of input and stops
        // the polling of it. Commands come before the line, so a setting applies to a request seen
        // in the same pass.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
            ReadCommands();
        if (lineEvents != 0)
            ReadLine(now, lineEvents);
        // Bytes read in this very pass have set lastBytes to `now`, so a frame that is still
        // growing is not given up here.
        if (bus.Parser().Pending() > 0 && now - lastBytes >= kLineIdle)
            Answer(bus.LineIdle(), now);

        // Runs in every pass, whatever woke the loop, and takes the time afresh, so bytes that
        // fell due during the work above go out too.
        SendDue();
    }
}

void Server::SendDue()
{
    const sim::Bytes due = transmitter.TakeDue(Clock::now());
    if (due.empty())
        return;
    // No program on the device, or one that reads nothing: the reply is lost, as on a line.
    if (write(pty.Fd(), due.data(), due.size()) != static_cast<ssize_t>(due.size()) && options.verbose)
        std::cerr << "veltor-sim: reply not delivered\n";
}

// Carries the handler's flag over to the bus outside the signal handler. It does nothing when the
// two agree, so it can be called often and reports each change once.
void Server::FollowMute()
{
    if (bus.muted == (muted != 0))
        return;
    bus.muted = muted != 0;
    if (options.verbose)
        std::cerr << (bus.muted ? "veltor-sim: bus muted\n" : "veltor-sim: bus unmuted\n");
}

// Applies every setting line that standard input holds now.
void Server::ReadCommands()
{
    // Polling with a zero timeout keeps read() from waiting on a standard input that blocks, and
    // leaves that descriptor's mode unchanged. A read that was merely interrupted is tried again;
    // the end of input or another error closes the source for good.
    pollfd waiting{STDIN_FILENO, POLLIN, 0};
    while (stdinOpen && poll(&waiting, 1, 0) > 0) {
        char chunk[1024];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            if (n == 0 || (errno != EINTR && errno != EAGAIN))
                stdinOpen = false;
            continue;
        }
        commands.Feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    // The collector is a member, not a local, so that a line arriving in two pieces can be
    // completed by a later call. A wrong line is reported and the following ones are still
    // applied.
    while (const std::optional<std::string> line = commands.Next()) {
        const std::string error = sim::ApplySettings(bus, *line);
        if (!error.empty())
            std::cerr << "veltor-sim: " << error << '\n';
        else if (options.verbose)
            std::cerr << "veltor-sim: set " << *line << '\n';
    }
}

// Reads until the device has nothing more, so the descriptor must not block; otherwise the last
// read() would hold up the whole loop.
void Server::ReadLine(Clock::time_point now, short events)
{
    std::uint8_t chunk[512];
    while (true) {
        // A setting written before these bytes must apply to the request they carry, even when
        // the bytes were seen first.
        ReadCommands();
        const ssize_t n = read(pty.Fd(), chunk, sizeof chunk);
        if (n > 0) {
            // A signal sent before these bytes were written has been handled by now (on the way
            // back from read()), even when it came after this pass of the loop looked at it.
            FollowMute();
            lastBytes = now;
            Answer(bus.Receive(std::span(chunk, static_cast<std::size_t>(n))), now);
            // A reply due at once goes out before the next request is read, which would drop it.
            SendDue();
            continue;
        }
        // EIO or a hang-up: no program has the device open. Look again a little later, never in a
        // busy loop.
        if (n == 0 || errno == EIO || (events & (POLLHUP | POLLERR)))
            hangupUntil = now + kHangupRetry;
        // With the line open and merely empty, no retry time is set and the device is polled again
        // in the next pass.
        return;
    }
}

void Server::Answer(const std::vector<sim::Exchange>& exchanges, Clock::time_point now)
{
    if (options.verbose && bus.Parser().Discarded() != discardedSeen) {
        std::cerr << "veltor-sim: dropped " << bus.Parser().Discarded() - discardedSeen << " bytes\n";
        discardedSeen = bus.Parser().Discarded();
    }
    if (exchanges.empty())
        return;
    // Comes before the queueing below, which it would otherwise undo, and after the return for no
    // exchanges, so that dropped bytes or a partial frame leave a waiting reply alone.
    transmitter.Cancel();
    // A pseudo-terminal hands over a request at once; on the line its last character comes its
    // wire time after the first, and only then can an answer begin.
    const auto charTime = sim::CharTime(options.wireBaud);
    // Grows with every request in the batch, so a second request counts as heard after the length
    // of both. At 9600 bit/s a character of 11 bits takes about 1.15 ms, so a request of 8 bytes
    // is heard some 9.2 ms after `now`.
    Clock::time_point heard = now;
    for (const sim::Exchange& exchange : exchanges) {
        // The exchange carries the request as a decoded frame; encoding it again gives its length
        // on the line and the bytes to show.
        const sim::Bytes request = sim::Encode(exchange.request);
        heard += charTime * request.size();
        if (options.verbose)
            Dump("<-", request);
        for (const sim::Reply& reply : exchange.replies) {
            if (options.verbose)
                Dump("->", reply.bytes);
            transmitter.Queue(heard, reply);
        }
    }
}

// The pipe is complete before the first handler is installed, so OnSignal never writes to
// descriptor -1. Both ends are non-blocking: the handler must not hang on a full pipe, nor the
// loop on an empty one.
void InstallSignals()
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    for (const int fd : fds)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    wakeRead = fds[0];
    wakeWrite = fds[1];
    struct sigaction action {
    };
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        sigaction(signal, &action, nullptr);
    // Writing to a closed pipe then gives an error instead of ending the program before the link
    // is removed.
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = ParseOptions(argc, argv);
    sim::Bus bus;
    for (const std::uint8_t address : options.addresses)
        bus.Add(address, options.seed + address);
    // Needs the instruments added above, because a setting can name one by its address. A wrong
    // setting ends with status 2 like any other error of the command line.
    for (const std::string& setting : options.settings) {
        const std::string error = sim::ApplySettings(bus, setting);
        if (!error.empty())
            UsageError(error);
    }
    try {
        // The handlers come first, so that a signal during the setup ends the loop in order and
        // the link is removed. The link is made after the terminal and so is destroyed before it,
        // and never outlives its device on this path.
        InstallSignals();
        Pty pty;
        Link link(options.link, pty.SlavePath());
        // Printed once the link exists, so a program waiting for this line can use either path.
        // The flush matters when standard output is a pipe, where the line would otherwise stay in
        // the buffer while Run is working.
        std::printf("%s\n", pty.SlavePath().c_str());
        std::fflush(stdout);
        Server(options, bus, pty).Run();
    } catch (const std::exception& e) {
        std::cerr << "veltor-sim: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
