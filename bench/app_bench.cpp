// Starting the built PlovternMac on the in-memory desktop, as a user would: the wall time from spawning the
// process to its "pets shown" log line, on an empty data folder (the built-in pets are seeded first) and on
// one seeded by an earlier start; on a private X server, when the server maps the first pet window and the control
// panel's (--benchmark_filter=WindowsMapped); and what the process holds in memory after one and ten minutes with
// both pets, and on a private X server after one and fifteen minutes with the control panel closed, by kind of
// mapping. Those are benchmarks of their own: leave them out with --benchmark_filter='Start'. On a private X server,
// with and without a compositing manager, what every process of the running application and the X server cost
// while the control panel sits open and idle, and after it is closed (--benchmark_filter=Idle).
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// The top-level window of `pid` with `title` that is on screen; 0 when there is none.
::Window shownWindowTitled(Display* display, int pid, const std::string& title) {
    ::Window root = 0, parent = 0, found = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        if (plovtern::gtk::windowProcessId(display, children[i]) == pid &&
            plovtern::gtk::windowTitle(display, children[i]) == title &&
            XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
            found = children[i];
    }
    if (children) XFree(children);
    return found;
}

// Closes a shown top-level window as a window manager's close button does: WM_DELETE_WINDOW. False when none is
// on screen (yet).
bool closeWindowTitled(const XvfbSession& session, int pid, const std::string& title) {
    Display* display = XOpenDisplay(session.displayName().c_str());
    if (!display) return false;
    bool closed = false;
    if (const ::Window window = shownWindowTitled(display, pid, title)) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        closed = XSendEvent(display, window, False, NoEventMask, &event) != 0;
    }
    XCloseDisplay(display);
    return closed;
}

bool windowTitledIsShown(const XvfbSession& session, int pid, const std::string& title) {
    Display* display = XOpenDisplay(session.displayName().c_str());
    if (!display) return false;
    const bool shown = shownWindowTitled(display, pid, title) != 0;
    XCloseDisplay(display);
    return shown;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// How soon a start shows its pets on a private X server (with its compositing manager, no window manager): seconds
// from spawning PlovternMac to the X server mapping its first pet window, its last, and its control panel's window
// (their MapNotify, as another client sees them), and to reading its "pets shown" line (shown_line_s; app_reported_s
// is what the line says, counted from the process's start). On an empty data folder (cold: the built-in pets are
// seeded first) and on one seeded by an earlier start (warm). Medians of the iterations; pets_before_panel is the
// share of starts whose pet windows were all mapped before the control panel's.
// A window the application maps may be gone by the time it is looked at (GTK's short-lived ones): no failure.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

void runMapTimes(benchmark::State& state, bool cold) {
    XvfbSession* session = XvfbSession::shared();
    if (!session) {
        state.SkipWithError(("no X server: " + XvfbSession::whyNot()).c_str());
        return;
    }
    const auto previousHandler = XSetErrorHandler(ignoreXError);
    struct HandlerBack {
        int (*handler)(Display*, XErrorEvent*);
        ~HandlerBack() { XSetErrorHandler(handler); }
    } handlerBack{previousHandler};
    const std::string panelTitle = "Plovtern控制台";
    std::map<std::string, std::string> variables{{"DISPLAY", session->displayName()}};
    if (geteuid() == 0) variables["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
    std::optional<TempDirectory> home;
    if (!cold) {
        home.emplace();
        startAndQuit(AppFolders{home->path()});  // seeds the pets
    }
    std::vector<double> firstPet, lastPet, panel, shownLineSeconds, reported;
    double ordered = 0, starts = 0;
    for (auto _ : state) {
        if (cold) home.emplace();
        Display* display = XOpenDisplay(session->displayName().c_str());
        if (!display) {
            state.SkipWithError("no X connection");
            break;
        }
        XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
        XSync(display, False);
        AppProcess app(builtExecutable(PLOVTERN_BENCH_BUILD_DIR), AppFolders{home->path()}, variables);
        std::vector<std::pair<::Window, double>> maps;
        std::optional<AppProcess::Line> shown;
        std::optional<double> panelAt;
        const auto since = [&](AppProcess::Clock::time_point at) {
            return std::chrono::duration<double>(at - app.started).count();
        };
        while (since(AppProcess::Clock::now()) < startSeconds && !(shown && panelAt)) {
            app.keepReadingFor(0.002);
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type != MapNotify) continue;
                maps.emplace_back(event.xmap.window, since(AppProcess::Clock::now()));
                if (plovtern::gtk::windowProcessId(display, event.xmap.window) == app.pid() &&
                    plovtern::gtk::windowTitle(display, event.xmap.window) == panelTitle)
                    panelAt = maps.back().second;
            }
            if (!shown) shown = app.waitForLine(shownLine, 0);
        }
        std::vector<double> pets;
        for (const auto& [window, at] : maps)
            if (plovtern::gtk::windowProcessId(display, window) == app.pid() &&
                plovtern::gtk::windowTitle(display, window) != panelTitle)
                pets.push_back(at);
        XCloseDisplay(display);
        app.signal(SIGTERM);
        app.waitForExit(startSeconds);
        if (!shown || !panelAt || pets.empty()) {
            state.SkipWithError(("no pets or no control panel on the screen; the log:\n" + app.log()).c_str());
            break;
        }
        state.SetIterationTime(pets.front());
        firstPet.push_back(pets.front());
        lastPet.push_back(pets.back());
        panel.push_back(*panelAt);
        shownLineSeconds.push_back(since(shown->readAt));
        reported.push_back(reportedSeconds(shown->text));
        ordered += pets.back() < *panelAt ? 1 : 0;
        starts += 1;
    }
    state.counters["first_pet_mapped_s"] = median(firstPet);
    state.counters["last_pet_mapped_s"] = median(lastPet);
    state.counters["panel_mapped_s"] = median(panel);
    state.counters["shown_line_s"] = median(shownLineSeconds);
    state.counters["app_reported_s"] = median(reported);
    state.counters["pets_before_panel"] = starts > 0 ? ordered / starts : 0;
}

void BM_ColdStartWindowsMappedOnXServer(benchmark::State& state) { runMapTimes(state, true); }
void BM_WarmStartWindowsMappedOnXServer(benchmark::State& state) { runMapTimes(state, false); }

// The application as a user starts it on a desktop: its pets and its control panel open, nothing touched (or, with
// panel_closed 1, the control panel closed as soon as it shows), with the compositing manager running or not
// (compositor 0: the pet windows carry a bounding shape of their pixels). After the page has settled, twenty seconds
// of CPU (percent of one core), wake-ups per second (context switches of all threads) and the resident memory of
// the application, its (first) web page process, its network process, the X server and the compositing manager;
// the CPU of the application's main thread, which draws the pets (app_main_thread_cpu_percent); and what the
// application costs as a whole: the CPU of the application, every web engine process it runs (page and network,
// however many, including one started during the measurement) and the X server, which draws for it
// (total_cpu_percent; the compositing manager's is beside it).
void BM_ControlPanelIdleOnXServer(benchmark::State& state) {
    const bool panelClosed = state.range(0) == 1;
    const bool compositing = state.range(1) == 1;
    XvfbSession* session = XvfbSession::shared();
    if (!session) {
        state.SkipWithError(("no X server: " + XvfbSession::whyNot()).c_str());
        return;
    }
    session->setCompositorRunning(compositing);
    struct CompositorBack {
        XvfbSession* session;
        ~CompositorBack() { session->setCompositorRunning(true); }
    } compositorBack{session};
    constexpr double settleSeconds = 8, measuredSeconds = 20;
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
        const double mainThreadStart = plovtern::testing::threadCPUSecondsOf(app.pid(), app.pid());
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
        state.counters["app_main_thread_cpu_percent"] =
            100 * (plovtern::testing::threadCPUSecondsOf(app.pid(), app.pid()) - mainThreadStart) / wall;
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

// The application as a person leaves it running: started on the X server with its compositing manager, the control
// panel closed as soon as it shows beside the pets (or after panel_open_s seconds of it), then the two pets left to
// themselves for the given minutes.
// Memory in MiB: the application's private anonymous memory (heap and anonymous mappings, see MappedMemory) at one
// minute and at the end, and how much it grew in between; at the end its resident memory as a whole and by
// mapping category (mappingCategories), and that of the application with every web engine process it still runs
// (all_processes_rss_mib; engine_processes says how many). CPU (percent of one core) and wake-ups per second of the
// application over the last minute, so that a change in memory can be checked against what it costs in time.
void BM_ResidentMemoryOnXServer(benchmark::State& state) {
    const double minutes = static_cast<double>(state.range(0));
    const double panelOpenSeconds = static_cast<double>(state.range(1));
    XvfbSession* session = XvfbSession::shared();
    if (!session) {
        state.SkipWithError(("no X server: " + XvfbSession::whyNot()).c_str());
        return;
    }
    const std::string panelTitle = "Plovtern控制台";
    for (auto _ : state) {
        TempDirectory home;
        std::map<std::string, std::string> variables{{"DISPLAY", session->displayName()}};
        // Only what a root user in a container needs anyway; the web engine otherwise runs as it would for a user.
        if (geteuid() == 0) variables["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
        AppProcess app(builtExecutable(PLOVTERN_BENCH_BUILD_DIR), AppFolders{home.path()}, variables);
        if (!app.waitForLine(shownLine, startSeconds)) {
            state.SkipWithError("PlovternMac showed no pets");
            break;
        }
        // The panel opens beside the pets, a moment after them.
        for (int attempt = 0; attempt < 100 && !windowTitledIsShown(*session, app.pid(), panelTitle); ++attempt)
            app.keepReadingFor(0.1);
        app.keepReadingFor(panelOpenSeconds);
        bool closed = false;
        for (int attempt = 0; attempt < 100 && !closed; ++attempt) {
            closed = closeWindowTitled(*session, app.pid(), panelTitle);
            if (!closed) app.keepReadingFor(0.1);
        }
        for (int attempt = 0; attempt < 100 && closed && windowTitledIsShown(*session, app.pid(), panelTitle);
             ++attempt)
            app.keepReadingFor(0.1);
        if (!closed || windowTitledIsShown(*session, app.pid(), panelTitle)) {
            state.SkipWithError("the control panel could not be closed");
            break;
        }

        const auto from = AppProcess::Clock::now();
        const auto liveUntil = [&](double second) {
            const double elapsed = std::chrono::duration<double>(AppProcess::Clock::now() - from).count();
            return app.keepReadingFor(std::max(0.0, second - elapsed));
        };
        const double end = 60 * minutes, lastMinute = end - 60;
        double cpuStart = 0;
        std::map<int, double> switchesStart;
        auto cpuFrom = from;
        const auto startCPU = [&] {
            cpuFrom = AppProcess::Clock::now();
            cpuStart = plovtern::testing::processCPUSecondsOf(app.pid());
            switchesStart = plovtern::testing::threadContextSwitches(app.pid());
        };
        double privateAtOneMinute = 0;
        const auto readOneMinute = [&] {
            privateAtOneMinute = plovtern::testing::mappedMemoryOf(app.pid()).privateAnonymous;
        };
        // In the order they come: in a one-minute run the last minute starts at once.
        std::vector<std::pair<double, std::function<void()>>> moments{{60, readOneMinute}, {lastMinute, startCPU}};
        std::stable_sort(moments.begin(), moments.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        bool alive = true;
        for (const auto& [second, take] : moments) {
            alive = alive && liveUntil(second);
            if (alive) take();
        }
        alive = alive && liveUntil(end);
        if (!alive) {
            state.SkipWithError(("PlovternMac ended by itself; its log:\n" + app.log()).c_str());
            break;
        }
        const double cpuWall = std::chrono::duration<double>(AppProcess::Clock::now() - cpuFrom).count();
        const double cpu = plovtern::testing::processCPUSecondsOf(app.pid()) - cpuStart;
        const double switches = plovtern::testing::contextSwitchesBetween(
            switchesStart, plovtern::testing::threadContextSwitches(app.pid()));
        const auto memory = plovtern::testing::mappedMemoryOf(app.pid());
        auto engines = plovtern::testing::childProcesses(app.pid(), "WebKitWebProcess");
        for (const int pid : plovtern::testing::childProcesses(app.pid(), "WebKitNetworkProcess"))
            engines.push_back(pid);
        double allResident = memory.resident;
        for (const int pid : engines) allResident += plovtern::testing::mappedMemoryOf(pid).resident;
        state.SetIterationTime(std::chrono::duration<double>(AppProcess::Clock::now() - from).count());

        state.counters["app_private_mib_1min"] = privateAtOneMinute / 1024;
        state.counters["app_private_mib"] = memory.privateAnonymous / 1024;
        state.counters["private_growth_mib"] = (memory.privateAnonymous - privateAtOneMinute) / 1024;
        state.counters["app_rss_mib"] = memory.resident / 1024;
        for (const auto& [category, kB] : memory.residentByCategory) state.counters[category + "_mib"] = kB / 1024;
        state.counters["all_processes_rss_mib"] = allResident / 1024;
        state.counters["engine_processes"] = static_cast<double>(engines.size());
        state.counters["app_cpu_percent"] = 100 * cpu / cpuWall;
        state.counters["app_wakeups_per_s"] = switches / cpuWall;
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
BENCHMARK(BM_ColdStartWindowsMappedOnXServer)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmStartWindowsMappedOnXServer)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControlPanelIdleOnXServer)
    ->ArgNames({"panel_closed", "compositor"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK(BM_ResidentMemoryOnXServer)
    ->ArgNames({"minutes", "panel_open_s"})
    ->Args({1, 0})
    ->Args({1, 10})
    ->Args({15, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
