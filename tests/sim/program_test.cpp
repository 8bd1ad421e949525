// The real veltor-sim program on a real pseudo-terminal, opened with plain POSIX calls.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "hex.h"
#include "sim/bus.h"

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPatience = 10s; // generous: sanitizer builds on a busy machine

// Time left as a timeout for poll. It rounds up, so 0.4 ms becomes 1 and not a zero timeout that
// gives up too early, and stops at 0, because poll takes a negative timeout as waiting for ever.
int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

// One veltor-sim with its standard streams on pipes, stopped by its process id.
class SimProcess
{
public:
    // Makes three pipes and forks. The child puts its ends on descriptors 0 to 2 and becomes the
    // program; the parent keeps the opposite ends, to write its input and read its output and
    // errors.
    explicit SimProcess(const std::vector<std::string>& args)
    {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
            throw std::runtime_error("pipe");
        pid = fork();
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            // The copies on 0 to 2 stay open. The originals must go: a child that held in[1]
            // itself would never see the end of its own standard input.
            for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
                close(fd);
            std::vector<char*> argv{const_cast<char*>(VELTOR_SIM)};
            for (const auto& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            // execv finds the end of the arguments by this null pointer. The other pointers borrow
            // from args, which lives until the program replaces this process image.
            argv.push_back(nullptr);
            execv(VELTOR_SIM, argv.data());
            // Reached only when execv failed. _exit skips the exit handlers and stream buffers
            // inherited from the test process, and Wait then reports 127.
            _exit(127);
        }
        // The parent gives up the child's ends. With out[1] still open here, output would never
        // reach its end and RestOfOutput would block after the program has gone.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        input = in[1];
        output = out[0];
        errors = err[0];
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    ~SimProcess()
    {
        // A set exitStatus means that Wait has already reaped the process, so its id may belong to
        // another one by now and must not be signalled. Otherwise the kill is followed by waitpid,
        // which leaves no zombie.
        if (pid > 0 && !exitStatus) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (const int fd : {input, output, errors})
            close(fd);
    }

    // The next line on standard output, or nothing by the deadline or at its end.
    std::optional<std::string> OutputLine() { return Line(output, outputText); }

    // Waits for a line on standard error that contains the text.
    bool ErrorLineWith(const std::string& text)
    {
        // Lines that do not match are used up, so a test has to wait for messages in the order
        // they are printed. The deadline starts anew for each line.
        while (auto line = Line(errors, errorText))
            if (line->find(text) != std::string::npos)
                return true;
        return false;
    }

    void Command(const std::string& line)
    {
        const std::string text = line + "\n";
        ASSERT_EQ(write(input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    void Signal(int signal) { kill(pid, signal); }

    // Exit status once the program has ended, or nothing by the deadline->
    std::optional<int> Wait()
    {
        const auto deadline = Clock::now() + kPatience;
        // Asks without blocking about every 10 ms, so that a program that hangs costs kPatience
        // and not the whole test run. The status is kept because a process can be reaped only
        // once; a second call returns it at once.
        while (!exitStatus && Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else
                poll(nullptr, 0, 10);
        }
        return exitStatus;
    }

    // Reads until the end of the stream without a deadline, so call it after Wait has seen the
    // program end. It begins with what Line had read beyond the last line it returned.
    std::string RestOfOutput()
    {
        std::string rest = outputText;
        char chunk[256];
        ssize_t n;
        while ((n = read(output, chunk, sizeof chunk)) > 0)
            rest.append(chunk, static_cast<std::size_t>(n));
        return rest;
    }

private:
    // Returns one line without its newline. A read can bring several lines or part of one, so the
    // surplus stays in pending for the next call; each stream therefore needs a pending string of
    // its own.
    static std::optional<std::string> Line(int fd, std::string& pending)
    {
        const auto deadline = Clock::now() + kPatience;
        while (true) {
            // Looked at before poll: a line that came along with an earlier one is already here,
            // and the descriptor may have nothing more to announce.
            if (const auto end = pending.find('\n'); end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0)
                return std::nullopt;
            char chunk[256];
            const ssize_t n = read(fd, chunk, sizeof chunk);
            // End of stream or an error. Text without a closing newline is not returned as a line
            // but stays in pending.
            if (n <= 0)
                return std::nullopt;
            pending.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid = -1;
    // The parent's ends of the pipes: input is written to, output and errors are read.
    int input = -1, output = -1, errors = -1;
    std::string outputText, errorText;
    // Empty until Wait has reaped the process; the destructor relies on this.
    std::optional<int> exitStatus;
};

// The program's side of the line: the slave device, raw.
class Terminal
{
public:
    // O_NOCTTY keeps the device from becoming the controlling terminal of the test process.
    explicit Terminal(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_NOCTTY))
    {
        if (fd < 0)
            throw std::runtime_error("cannot open " + path);
        termios tio{};
        tcgetattr(fd, &tio);
        // In the default mode the terminal would hold replies back until a newline, echo them to
        // the program and take a byte such as 03 as the interrupt key.
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    ~Terminal() { close(fd); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void Send(const sim::Bytes& bytes)
    {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Up to count bytes, as many as arrive by the deadline->
    sim::Bytes Read(std::size_t count)
    {
        const auto deadline = Clock::now() + kPatience;
        sim::Bytes bytes;
        while (bytes.size() < count) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, MillisecondsLeft(deadline)) <= 0)
                break;
            std::uint8_t chunk[256];
            // Never takes more than is still wanted, so bytes beyond count stay in the device for
            // the next Read.
            const ssize_t n = read(fd, chunk, std::min(sizeof chunk, count - bytes.size()));
            if (n <= 0)
                break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

private:
    int fd;
};

// Start fills the members in order: the program, the path it prints, the open device. They are
// destroyed in reverse, so the device closes before the program is killed. A failed assertion in
// Start leaves only Start, which is why each test checks HasFatalFailure before it uses line.
class VeltorSim : public testing::Test
{
protected:
    // Starts the program and opens the device of its ready line->
    void Start(const std::vector<std::string>& args)
    {
        sim.emplace(args);
        path = sim->OutputLine();
        ASSERT_TRUE(path.has_value()) << "no ready line";
        line.emplace(*path);
    }

    std::optional<SimProcess> sim;
    std::optional<std::string> path;
    std::optional<Terminal> line;
};

// The length 04 stands twice and counts the bytes 05 00 6C 03; their sum 74 is the checksum before
// the closing 16. The first of them is the address, so 23 in kStatus35 is instrument 35.
const sim::Bytes kMeasure5 = Hex("68 04 04 68 05 00 6C 03 74 16");
const sim::Bytes kStatus5 = Hex("10 05 00 69 6E 16");
const sim::Bytes kStatus35 = Hex("10 23 00 69 8C 16");

TEST_F(VeltorSim, AnswersOnTheDeviceOfItsReadyLine)
{
    Start({"--address", "5"});
    if (HasFatalFailure())
        return;

    line->Send(kMeasure5);
    const sim::Bytes reply = line->Read(14);
    ASSERT_EQ(reply.size(), 14u) << ToHex(reply);
    EXPECT_EQ(ToHex(sim::Bytes(reply.begin(), reply.begin() + 7)), "68 08 08 68 00 05 08");
    // The checksum covers the eight counted bytes, 4 to 11, and not the four bytes of the header.
    EXPECT_EQ(reply[12], sim::CheckSum(std::span(reply).subspan(4, 8)));
    EXPECT_EQ(reply[13], 0x16);
    // The value takes bytes 7 to 10, right behind 00 05 08; byte 11 follows it and may have only
    // its two lowest bits set.
    std::size_t at = 7;
    const float value = sim::GetFloat(reply, at);
    EXPECT_GE(value, 0.0f);
    EXPECT_LE(value, 200.0f);
    EXPECT_LE(reply[11], 0x03);

    line->Send(kStatus5);
    EXPECT_EQ(ToHex(line->Read(6)), "10 00 05 00 05 16");
}

TEST_F(VeltorSim, SettingOnStandardInputAppliesToTheNextRequest)
{
    Start({"--address", "5", "--address", "35"});
    if (HasFatalFailure())
        return;

    // The setting goes through a pipe and the request through the terminal, so the test also
    // demands that a setting written first takes effect first.
    sim->Command("5:silent");
    // Had 5 answered, its reply would come before that of 35.
    line->Send(Hex(ToHex(kStatus5) + ToHex(kStatus35)));
    EXPECT_EQ(ToHex(line->Read(6)), "10 00 23 00 23 16");

    sim->Command("5:silent=off 35:short");
    line->Send(kStatus35);
    line->Send(kStatus5);
    // With short, 35 sends only the first four of its six bytes, 10 00 23 00. The whole reply of 5
    // follows directly, which makes ten.
    EXPECT_EQ(ToHex(line->Read(10)), "10 00 23 00 10 00 05 00 05 16");
}

TEST_F(VeltorSim, SignalMutesAndUnmutesTheBus)
{
    Start({"--address", "5", "--address", "35", "--verbose"});
    if (HasFatalFailure())
        return;

    sim->Signal(SIGUSR1);
    // The signal is handled at some later moment, so the message is awaited before anything is
    // sent; otherwise the request could still meet an unmuted bus.
    ASSERT_TRUE(sim->ErrorLineWith("bus muted"));
    line->Send(kStatus5);
    // Makes sure the request was taken in while the bus was muted. If it were still waiting at the
    // second signal, it could be answered after all.
    ASSERT_TRUE(sim->ErrorLineWith("<- 10 05 00 69 6E 16"));
    sim->Signal(SIGUSR1);
    ASSERT_TRUE(sim->ErrorLineWith("bus unmuted"));
    line->Send(kStatus35);
    // Also shows that the muted request got no late reply: that of 5 would have come first, as 10
    // 00 05.
    EXPECT_EQ(ToHex(line->Read(6)), "10 00 23 00 23 16");
}

TEST_F(VeltorSim, SpreadsReplyBytesInTime)
{
    Start({"--address", "5", "--set", "5:gap=20"});
    if (HasFatalFailure())
        return;

    const auto sent = Clock::now();
    line->Send(kStatus5);
    EXPECT_EQ(ToHex(line->Read(6)), "10 00 05 00 05 16");
    // Six bytes have five gaps between them, so at least 100 ms pass. The clock starts before the
    // request is sent, so a slow machine can only lengthen the time.
    EXPECT_GE(Clock::now() - sent, 5 * 20ms);
}

// At a line's pace an exchange takes the wire time of its request and of its reply: at 9600 bit/s
// 10 + 14 characters of 11 bits, 27.5 ms, never less.
TEST_F(VeltorSim, WireTimeCountsTheRequestAndTheReply)
{
    Start({"--address", "5", "--wire-time", "9600"});
    if (HasFatalFailure())
        return;

    for (int i = 0; i < 3; ++i) {
        const auto sent = Clock::now();
        line->Send(kMeasure5);
        ASSERT_EQ(line->Read(14).size(), 14u);
        EXPECT_GE(Clock::now() - sent, (kMeasure5.size() + 14) * sim::CharTime(9600));
    }
}

// The program repeats its request while the reply is delayed: a late instrument sends the reply to
// the first request (value 10) and then that to the second (value 20).
TEST_F(VeltorSim, LateInstrumentAnswersARepeatedRequestTwice)
{
    Start({"--address", "5", "--set", "5:delay=1000", "--set", "late", "--verbose"});
    if (HasFatalFailure())
        return;

    sim->Command("5:value=10");
    line->Send(kMeasure5);
    // The value may change only once the first request has been received, or both replies could
    // carry 20.
    ASSERT_TRUE(sim->ErrorLineWith("<- 68 04 04 68 05 00 6C 03 74 16"));
    sim->Command("5:value=20");
    line->Send(kMeasure5);
    // 41 20 00 00 is 10 as a float and 41 A0 00 00 is 20; the checksums 6E and EE differ by the
    // same 80.
    EXPECT_EQ(ToHex(line->Read(28)), "68 08 08 68 00 05 08 41 20 00 00 00 6E 16 "
                                     "68 08 08 68 00 05 08 41 A0 00 00 00 EE 16");
}

TEST_F(VeltorSim, ServesAgainAfterTheDeviceWasClosed)
{
    Start({});
    if (HasFatalFailure())
        return;
    const sim::Bytes status0 = Hex("10 00 00 69 69 16");
    for (int session = 0; session < 2; ++session) {
        // In the first round this closes the device that Start opened before it opens it again, so
        // both sessions begin with nobody else holding it here.
        line.emplace(*path);
        line->Send(status0);
        EXPECT_EQ(ToHex(line->Read(6)), "10 00 00 00 00 16") << "session " << session;
        line.reset();
    }
}

TEST_F(VeltorSim, LinksTheDeviceAndRemovesTheLinkOnStop)
{
    // The process id keeps test processes that run at the same time from using the same link.
    const std::string link = testing::TempDir() + "veltor-sim-link-" + std::to_string(getpid());
    Start({"--link", link});
    if (HasFatalFailure())
        return;
    // readlink writes no terminating null. The zeroed buffer and the one byte held back supply it.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), *path);

    sim->Signal(SIGTERM);
    // Status 0 means the program handled the signal and ended by itself; dying of it would give
    // 143.
    EXPECT_EQ(sim->Wait(), 0);
    EXPECT_NE(access(link.c_str(), F_OK), 0);
    // The ready line, which Start has read, was all the program printed on standard output.
    EXPECT_EQ(sim->RestOfOutput(), "");
}

TEST(CommandLine, HelpExplainsAndEnds)
{
    SimProcess sim({"--help"});
    EXPECT_EQ(sim.OutputLine(), "Usage: veltor-sim [OPTION]...");
    EXPECT_EQ(sim.Wait(), 0);
}

// The parameter holds the arguments that follow the program name.
class WrongCommandLine : public testing::TestWithParam<std::vector<std::string>>
{
};

TEST_P(WrongCommandLine, EndsWithStatus2AndPrintsNoDevice)
{
    SimProcess sim(GetParam());
    // Waiting comes first, so that reading the rest of the output meets its end. The error text
    // stays in its pipe after the program has ended and can still be read.
    EXPECT_EQ(sim.Wait(), 2);
    EXPECT_EQ(sim.RestOfOutput(), "");
    EXPECT_TRUE(sim.ErrorLineWith("veltor-sim: "));
}

// Besides malformed values, the cases cover an address given twice and a setting for instrument 6,
// which no argument has added.
INSTANTIATE_TEST_SUITE_P(Arguments, WrongCommandLine,
                         testing::Values(std::vector<std::string>{"--address", "127"},
                                         std::vector<std::string>{"--address", "-1"},
                                         std::vector<std::string>{"--address", "5", "--address", "5"},
                                         std::vector<std::string>{"--bogus"},
                                         std::vector<std::string>{"--set", "5:loud", "--address", "5"},
                                         std::vector<std::string>{"--set", "6:silent"},
                                         std::vector<std::string>{"--wire-time", "fast"},
                                         std::vector<std::string>{"extra"}));

} // namespace
