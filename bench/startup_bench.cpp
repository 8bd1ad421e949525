// Start-up to the first frame: the real rk35e (a throw-away settings file, COM1 a pseudo-terminal
// nobody answers on) against a bare Qt window with one label, on a real X server (Xvfb with twm).
// Each iteration starts both, in turns that swap their order, so that a change in the machine's
// load falls on both alike. The time runs from starting the process to the first picture it draws
// into a window it owns (its _NET_WM_PID): the X server's first damage report of that window after
// its Expose, watched from outside over a connection of our own; then the process is killed. The
// Expose alone (the window mapped, nothing drawn yet) is counted beside it. Counters: median and
// p90 of each, in milliseconds, and the ratio of the medians (ratio: to the first drawn frame;
// mapped_ratio: to the Expose). With the argument 1, another process holds 10,000 open files meanwhile, as
// on a busy machine: the program looks for holders of its serial device among the processes.
//
//   build/default/bench/startup_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "settingsstore.h"
#include "xsession.h"

namespace
{

using Clock = std::chrono::steady_clock;

double Quantile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    // Nearest rank: the smallest value that at least this fraction of the runs do not exceed.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

xcb_atom_t Atom(xcb_connection_t* connection, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

// Watches the X server for the first Expose of a top-level window of one process.
class FrameWatch
{
public:
    explicit FrameWatch(const QString& display)
    {
        connection = xcb_connect(display.toLatin1().constData(), nullptr);
        if (xcb_connection_has_error(connection) != 0)
            return;
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        pidAtom = Atom(connection, "_NET_WM_PID");
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(connection, &xcb_damage_id);
        if (damage != nullptr && damage->present != 0) {
            free(xcb_damage_query_version_reply(
                connection,
                xcb_damage_query_version(connection, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
                nullptr));
            damageNotify = damage->first_event + XCB_DAMAGE_NOTIFY;
        }
        xcb_flush(connection);
    }
    ~FrameWatch() { xcb_disconnect(connection); }
    bool Ok() const
    {
        return xcb_connection_has_error(connection) == 0 && pidAtom != XCB_ATOM_NONE && damageNotify != 0;
    }

    // The moments process `pid` had a window mapped and drew its first frame into it, or false when
    // it did not within the time limit.
    bool WaitForFrame(qint64 pid, Clock::time_point* mapped, Clock::time_point* drawn)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
        for (const auto& [window, damage] : created)
            xcb_damage_destroy(connection, damage);
        created.clear();
        exposed = 0;
        pollfd descriptor{xcb_get_file_descriptor(connection), POLLIN, 0};
        while (Clock::now() < deadline) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
                const Seen seen = Handle(event, pid);
                free(event);
                if (seen == Seen::Mapped)
                    *mapped = Clock::now();
                if (seen == Seen::Drawn) {
                    *drawn = Clock::now();
                    return true;
                }
            }
            if (xcb_connection_has_error(connection) != 0)
                return false;
            poll(&descriptor, 1, 100);
        }
        return false;
    }

private:
    enum class Seen { Nothing, Mapped, Drawn };

    Seen Handle(const xcb_generic_event_t* event, qint64 pid)
    {
        const int type = event->response_type & 0x7f;
        if (type == damageNotify) {
            // Drawn into after its Expose: what the program painted. (The server fills the window
            // with its background as it maps it, before the Expose.)
            const auto* damage = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
            return exposed != 0 && damage->drawable == exposed ? Seen::Drawn : Seen::Nothing;
        }
        switch (type) {
        case XCB_CREATE_NOTIFY: {
            // A program maps its window long after creating it, so asking for its Expose and its
            // damage here mostly comes in time; on a busy machine the window may already be shown,
            // and then this moment is taken (a little late).
            const xcb_window_t window = reinterpret_cast<const xcb_create_notify_event_t*>(event)->window;
            const std::uint32_t mask = XCB_EVENT_MASK_EXPOSURE;
            xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
            const xcb_damage_damage_t damage = xcb_generate_id(connection);
            xcb_damage_create(connection, damage, window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
            created[window] = damage;
            xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                connection, xcb_get_window_attributes(connection, window), nullptr);
            const bool shown = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attributes);
            if (shown && exposed == 0 && Owner(window) == pid) {
                exposed = window;
                return Seen::Mapped;
            }
            return Seen::Nothing;
        }
        case XCB_DESTROY_NOTIFY: {
            const xcb_window_t window = reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window;
            created.erase(window); // its damage object went with it
            return Seen::Nothing;
        }
        case XCB_EXPOSE: {
            // Only windows made during this start: a killed program's window id comes back with
            // the next program, and its late Expose must not count for it.
            const xcb_window_t window = reinterpret_cast<const xcb_expose_event_t*>(event)->window;
            if (exposed == 0 && created.contains(window) && Owner(window) == pid) {
                exposed = window;
                return Seen::Mapped;
            }
            return Seen::Nothing;
        }
        default:
            return Seen::Nothing;
        }
    }

    qint64 Owner(xcb_window_t window)
    {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        qint64 pid = -1;
        if (reply != nullptr && xcb_get_property_value_length(reply) == 4)
            pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        free(reply);
        return pid;
    }

    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t pidAtom = XCB_ATOM_NONE;
    int damageNotify = 0;                                // the damage extension's event type
    std::map<xcb_window_t, xcb_damage_damage_t> created; // windows made during this start
    xcb_window_t exposed = 0;                            // the program's window, once exposed
};

// Milliseconds from starting the program to its window's Expose and to its first drawn frame;
// negative when none came.
struct Start {
    double mapped = -1;
    double drawn = -1;
};
Start StartToFirstFrame(FrameWatch& watch, const QProcessEnvironment& environment, const QString& program,
                        const QStringList& arguments)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    const Clock::time_point start = Clock::now();
    process.start(program, arguments);
    Clock::time_point mapped = start;
    Clock::time_point drawn;
    const bool shown =
        process.waitForStarted(30000) && watch.WaitForFrame(process.processId(), &mapped, &drawn);
    process.kill();
    process.waitForFinished(10000);
    if (!shown)
        return {};
    const auto since = [&](Clock::time_point moment) {
        return std::chrono::duration<double, std::milli>(moment - start).count();
    };
    return {since(mapped), since(drawn)};
}

void Measure(benchmark::State& state)
{
    const QString missing = XSession::Missing();
    if (!missing.isEmpty()) {
        state.SkipWithError(("needs " + missing.toStdString()).c_str());
        return;
    }
    XSession session;
    QString error;
    if (!session.Start(&error)) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    FrameWatch watch(session.Display());
    const int ptyMaster = posix_openpt(O_RDWR | O_NOCTTY);
    if (!watch.Ok() || ptyMaster < 0 || grantpt(ptyMaster) != 0 || unlockpt(ptyMaster) != 0) {
        state.SkipWithError("no X connection or pseudo-terminal");
        return;
    }
    QTemporaryDir folder;
    const QString settings = folder.filePath(QStringLiteral("rk35e.ini"));
    std::vector<double> program;
    std::vector<double> bare;
    std::vector<double> programMapped;
    std::vector<double> bareMapped;
    bool swap = false;
    for (auto _ : state) {
        // A fresh settings file each time: what the last run wrote on closing does not count.
        QFile::remove(settings);
        SettingsStore(settings).WriteString(QStringLiteral("DEVICES"), QStringLiteral("COM1"),
                                            QString::fromLatin1(ptsname(ptyMaster)));
        const auto runProgram = [&] {
            const Start start = StartToFirstFrame(watch, session.Environment(), QStringLiteral(RK35E),
                                                  {QStringLiteral("--settings"), settings});
            program.push_back(start.drawn);
            programMapped.push_back(start.mapped);
        };
        const auto runBare = [&] {
            const Start start =
                StartToFirstFrame(watch, session.Environment(), QStringLiteral(BARE_WINDOW), {});
            bare.push_back(start.drawn);
            bareMapped.push_back(start.mapped);
        };
        swap ? (runBare(), runProgram()) : (runProgram(), runBare());
        swap = !swap;
        state.SetIterationTime(program.back() / 1000);
        if (program.back() < 0 || bare.back() < 0) {
            state.SkipWithError("a window showed no frame within a minute");
            break;
        }
    }
    close(ptyMaster);
    if (program.empty() || program.back() < 0 || bare.back() < 0)
        return;
    for (std::size_t run = 0; run < program.size(); ++run)
        std::fprintf(stderr, "run %2zu: rk35e %7.1f ms (mapped %7.1f), bare %7.1f ms (mapped %7.1f)\n",
                     run + 1, program[run], programMapped[run], bare[run], bareMapped[run]);
    state.counters["rk35e_median_ms"] = Quantile(program, 0.5);
    state.counters["rk35e_p90_ms"] = Quantile(program, 0.9);
    state.counters["bare_median_ms"] = Quantile(bare, 0.5);
    state.counters["bare_p90_ms"] = Quantile(bare, 0.9);
    state.counters["ratio"] = Quantile(program, 0.5) / Quantile(bare, 0.5);
    state.counters["mapped_ratio"] = Quantile(programMapped, 0.5) / Quantile(bareMapped, 0.5);
}
// A child process that holds `count` open files until it is killed; -1 when none could be made.
pid_t HoldOpenFiles(int count)
{
    const pid_t child = fork();
    if (child != 0)
        return child;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(count) + 64);
    limit.rlim_max = std::max(limit.rlim_max, limit.rlim_cur);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        _exit(1);
    for (int opened = 0; opened < count; ++opened)
        if (open("/dev/null", O_RDONLY) < 0)
            _exit(1);
    for (;;)
        pause();
}

void BM_StartToFirstFrame(benchmark::State& state)
{
    pid_t holder = -1;
    if (state.range(0) != 0) {
        holder = HoldOpenFiles(10000);
        // Its files are all open once its descriptor 10,000 is there.
        for (int tries = 0; tries < 500 && holder > 0; ++tries) {
            if (QFile::exists(QStringLiteral("/proc/%1/fd/10000").arg(holder)))
                break;
            if (waitpid(holder, nullptr, WNOHANG) == holder)
                holder = -1;
            else
                usleep(10000);
        }
        if (holder <= 0 || !QFile::exists(QStringLiteral("/proc/%1/fd/10000").arg(holder))) {
            state.SkipWithError("no process could hold 10,000 open files");
            return;
        }
    }
    Measure(state);
    if (holder > 0) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
}
BENCHMARK(BM_StartToFirstFrame)
    ->ArgName("open_files_10000")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseManualTime();

} // namespace
