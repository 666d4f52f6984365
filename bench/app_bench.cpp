// Starting the built PlovternMac on the in-memory desktop, as a user would: the wall time from spawning the
// process to its "pets shown" log line, on an empty data folder (the built-in pets are seeded first) and on
// one seeded by an earlier start; and what the process holds in memory after a minute with both pets.
// The minute is its own benchmark: leave it out with --benchmark_filter='Start'.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/AppProcess.hpp"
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

// The number of a line of /proc/<pid>/status ("VmRSS:  1234 kB", "Threads:  9").
double statusNumber(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr);
    }
    return 0;
}

void BM_ResidentMemoryAfterOneMinute(benchmark::State& state) {
    for (auto _ : state) {
        plovtern::testing::TempDirectory home;
        AppProcess app = startHeadless(AppFolders{home.path()});
        if (!app.waitForLine(shownLine, startSeconds)) {
            state.SkipWithError("PlovternMac showed no pets");
            break;
        }
        const auto from = AppProcess::Clock::now();
        if (!app.keepReadingFor(60)) {
            state.SkipWithError("PlovternMac ended by itself");
            break;
        }
        state.counters["rss_mib"] = statusNumber(app.pid(), "VmRSS") / 1024;
        state.counters["hwm_mib"] = statusNumber(app.pid(), "VmHWM") / 1024;
        state.counters["threads"] = statusNumber(app.pid(), "Threads");
        state.SetIterationTime(std::chrono::duration<double>(AppProcess::Clock::now() - from).count());
        app.signal(SIGTERM);
        app.waitForExit(startSeconds);
    }
}

}  // namespace

BENCHMARK(BM_ColdStartToPetsShown)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmStartToPetsShown)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentMemoryAfterOneMinute)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
