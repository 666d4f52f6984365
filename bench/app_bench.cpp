// Starting the built PlovternMac on the in-memory desktop, as a user would: the wall time from spawning the
// process to its "pets shown" log line, on an empty data folder (the built-in pets are seeded first) and on
// one seeded by an earlier start; and what the process holds in memory after one and ten minutes with both pets.
// Those are benchmarks of their own: leave them out with --benchmark_filter='Start'. On a private X server with a
// compositing manager, what every process of the running application and the X server cost while the control
// panel sits open and idle, and after it is closed (--benchmark_filter=Idle).
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/ProcessStats.hpp"
#include "XvfbSession.hpp"
#include "app/AppProcess.hpp"
#include "platform/gtk/X11Properties.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern::testing;

namespace {

constexpr double startSeconds = 30;
const std::string shownLine = "Plovtern pets shown: ";

AppProcess startHeadless(const AppFolders& folders) {
    return AppProcess(builtExecutable(PLOVTERN_BENCH_BUILD_DIR), folders, {{"PLOVTERN_DESKTOP_BACKEND", "headless"}});
}

// The "(0.15 s after launch)" the application measures itself.
double reportedSeconds(const std::string& line) {
    const auto open = line.rfind('(');
    return open == std::string::npos ? 0 : std::strtod(line.c_str() + open + 1, nullptr);
}

struct StartResult {
    double secondsToShown = 0;
    double reportedSeconds = 0;
    bool cleanExit = false;
};

// One start up to the pets being shown, then a SIGTERM quit.
StartResult startAndQuit(const AppFolders& folders) {
    AppProcess app = startHeadless(folders);
    const auto shown = app.waitForLine(shownLine, startSeconds);
    if (!shown) throw std::runtime_error("PlovternMac showed no pets; its log:\n" + app.log());
    StartResult result;
    result.secondsToShown = std::chrono::duration<double>(shown->readAt - app.started).count();
    result.reportedSeconds = reportedSeconds(shown->text);
    app.signal(SIGTERM);
    const auto status = app.waitForExit(startSeconds);
    result.cleanExit = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    return result;
}

void runStarts(benchmark::State& state, bool cold) {
    std::optional<TempDirectory> home;
    if (!cold) {
        home.emplace();
        startAndQuit(AppFolders{home->path()});  // seeds the pets
    }
    double reported = 0;
    double uncleanExits = 0;
    for (auto _ : state) {
        if (cold) home.emplace();  // a fresh, empty data folder
        const auto result = startAndQuit(AppFolders{home->path()});
        state.SetIterationTime(result.secondsToShown);
        reported += result.reportedSeconds;
        if (!result.cleanExit) uncleanExits += 1;
    }
    state.counters["app_reported_s"] = benchmark::Counter(reported, benchmark::Counter::kAvgIterations);
    state.counters["unclean_exits"] = uncleanExits;
}

void BM_ColdStartToPetsShown(benchmark::State& state) { runStarts(state, true); }
void BM_WarmStartToPetsShown(benchmark::State& state) { runStarts(state, false); }

// What the process holds after one minute and after ten (memory that grows with time shows in the second).
void BM_ResidentMemoryAfterMinutes(benchmark::State& state) {
    const double minutes = static_cast<double>(state.range(0));
    for (auto _ : state) {
        plovtern::testing::TempDirectory home;
        AppProcess app = startHeadless(AppFolders{home.path()});
        if (!app.waitForLine(shownLine, startSeconds)) {
            state.SkipWithError("PlovternMac showed no pets");
            break;
        }
        const auto from = AppProcess::Clock::now();
        if (!app.keepReadingFor(60 * minutes)) {
            state.SkipWithError("PlovternMac ended by itself");
            break;
        }
        state.counters["rss_mib"] = plovtern::testing::processStatusNumber(app.pid(), "VmRSS") / 1024;
        state.counters["hwm_mib"] = plovtern::testing::processStatusNumber(app.pid(), "VmHWM") / 1024;
        state.counters["threads"] = plovtern::testing::processStatusNumber(app.pid(), "Threads");
        state.SetIterationTime(std::chrono::duration<double>(AppProcess::Clock::now() - from).count());
        app.signal(SIGTERM);
        app.waitForExit(startSeconds);
    }
}

// Closes a top-level window as a window manager's close button does: WM_DELETE_WINDOW.
bool closeWindowTitled(const XvfbSession& session, int pid, const std::string& title) {
    Display* display = XOpenDisplay(session.displayName().c_str());
    if (!display) return false;
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    bool closed = false;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !closed; ++i) {
            if (plovtern::gtk::windowProcessId(display, children[i]) != pid ||
                plovtern::gtk::windowTitle(display, children[i]) != title)
                continue;
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = children[i];
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(deleteWindow);
            event.xclient.data.l[1] = CurrentTime;
            closed = XSendEvent(display, children[i], False, NoEventMask, &event) != 0;
        }
        if (children) XFree(children);
    }
    XCloseDisplay(display);
    return closed;
}

// The application as a user starts it on a desktop: its pets and its control panel open, nothing touched (or, with
// the argument 1, the control panel closed as soon as the pets are shown). After the page has settled, ten seconds
// of CPU (percent of one core), wake-ups per second (context switches of all threads) and the resident memory of
// the application, its (first) web page process, its network process, the X server and the compositing manager;
// and what the application costs as a whole: the CPU of the application, every web engine process it runs (page
// and network, however many, including one started during the measurement) and the X server, which draws for it
// (total_cpu_percent).
void BM_ControlPanelIdleOnXServer(benchmark::State& state) {
    const bool panelClosed = state.range(0) == 1;
    XvfbSession* session = XvfbSession::shared();
    if (!session) {
        state.SkipWithError(("no X server: " + XvfbSession::whyNot()).c_str());
        return;
    }
    constexpr double settleSeconds = 8, measuredSeconds = 10;
    for (auto _ : state) {
        TempDirectory home;
        std::map<std::string, std::string> variables{{"DISPLAY", session->displayName()}};
        // Only what a root user in a container needs anyway; the web engine otherwise runs as it would for a user.
        if (geteuid() == 0) variables["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
        AppProcess app(builtExecutable(PLOVTERN_BENCH_BUILD_DIR), AppFolders{home.path()}, variables);
        if (!app.waitForLine(shownLine, startSeconds) || !app.keepReadingFor(settleSeconds)) {
            state.SkipWithError("PlovternMac showed no pets or ended by itself");
            break;
        }
        if (panelClosed && (!closeWindowTitled(*session, app.pid(), "Plovtern控制台") || !app.keepReadingFor(3))) {
            state.SkipWithError("the control panel could not be closed");
            break;
        }
        const auto web = plovtern::testing::childProcesses(app.pid(), "WebKitWebProcess");
        const auto network = plovtern::testing::childProcesses(app.pid(), "WebKitNetworkProcess");
        struct Measured {
            std::string name;
            int pid;
            double start = 0;
            std::map<int, double> switches = {};
        };
        std::vector<Measured> processes{{"app", app.pid()},
                                        {"web", web.empty() ? -1 : web.front()},
                                        {"network", network.empty() ? -1 : network.front()},
                                        {"x_server", session->serverProcessId()},
                                        {"compositor", session->compositorProcessId()}};
        for (auto& process : processes) {
            process.start = plovtern::testing::processCPUSecondsOf(process.pid);
            process.switches = plovtern::testing::threadContextSwitches(process.pid);
        }
        const auto engineProcesses = [&] {
            auto found = plovtern::testing::childProcesses(app.pid(), "WebKitWebProcess");
            for (const int pid : plovtern::testing::childProcesses(app.pid(), "WebKitNetworkProcess")) found.push_back(pid);
            return found;
        };
        std::map<int, double> engineStart;
        for (const int pid : engineProcesses()) engineStart[pid] = plovtern::testing::processCPUSecondsOf(pid);
        const double appStart = plovtern::testing::processCPUSecondsOf(app.pid());
        const double serverStart = plovtern::testing::processCPUSecondsOf(session->serverProcessId());
        const auto from = AppProcess::Clock::now();
        app.keepReadingFor(measuredSeconds);
        const double wall = std::chrono::duration<double>(AppProcess::Clock::now() - from).count();
        // One that ended in between took its time along (it reads 0 now): it counts nothing rather than less.
        const auto usedSince = [](int pid, double start) {
            return std::max(0.0, plovtern::testing::processCPUSecondsOf(pid) - start);
        };
        double total = usedSince(app.pid(), appStart) + usedSince(session->serverProcessId(), serverStart);
        const auto engineNow = engineProcesses();
        for (const int pid : engineNow) {
            const auto before = engineStart.find(pid);
            total += usedSince(pid, before == engineStart.end() ? 0 : before->second);
        }
        state.counters["total_cpu_percent"] = 100 * total / wall;
        state.counters["engine_processes"] = static_cast<double>(engineNow.size());
        for (const auto& process : processes) {
            if (process.pid <= 0) continue;
            const double used = plovtern::testing::processCPUSecondsOf(process.pid) - process.start;
            state.counters[process.name + "_cpu_percent"] = 100 * used / wall;
            state.counters[process.name + "_wakeups_per_s"] =
                plovtern::testing::contextSwitchesBetween(process.switches,
                                                          plovtern::testing::threadContextSwitches(process.pid)) /
                wall;
            if (process.name != "x_server" && process.name != "compositor")
                state.counters[process.name + "_rss_mib"] = plovtern::testing::processStatusNumber(process.pid, "VmRSS") / 1024;
        }
        state.SetIterationTime(wall);
        app.signal(SIGTERM);
        app.waitForExit(startSeconds);
    }
}

}  // namespace

BENCHMARK(BM_ColdStartToPetsShown)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmStartToPetsShown)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentMemoryAfterMinutes)
    ->ArgName("minutes")
    ->Arg(1)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ControlPanelIdleOnXServer)
    ->ArgName("panel_closed")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
