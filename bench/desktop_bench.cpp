// What pet windows cost on a real X server: ten pets playing their idle loops, and ten resting on a
// still frame, on a private Xvfb with a compositing manager. The figure is this process's CPU
// time (all threads, decoding included) per second of wall time, as a percentage of one core;
// the X server's and the compositor's own time is not in it. Also reported: how often the window
// server rebuilt an input shape while measured, how many it built in all (one per distinct frame
// shown, the rest come from its cache) and what one rebuild cost, and what this process holds in memory then: its
// resident memory and its private anonymous memory (heap and anonymous mappings), in MiB.
// Run it by hand: build/bench/desktop_bench.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/ProcessStats.hpp"
#include "XvfbSession.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "localcache/DesktopPetInstallManifest.hpp"
#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "petwindow/PetWindowController.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/async/ThreadPool.hpp"
#include "platform/gtk/DesktopBackends.hpp"
#include "platform/gtk/GtkWindowServer.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
namespace fs = std::filesystem;

namespace {

constexpr int petCount = 10;
constexpr double measuredSeconds = 5;

fs::path buildResourceRoot() {
    return fs::path(PLOVTERN_BENCH_BUILD_DIR) /
           "PlovternMac.app/Contents/Resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources";
}

double processCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A pool that knows how much posted work it has not finished, so that the measurement starts once
// the pets' tracks are decoded rather than while they still are.
class WatchedPool final : public async::Executor {
public:
    WatchedPool(std::string name, std::size_t width) : pool_(std::move(name), width) {}
    ~WatchedPool() override { closeGate(); }

    void post(async::Job job) override {
        ++outstanding_;
        pool_.post([this, job = std::move(job)]() mutable {
            const struct Finished {
                std::atomic<int>& outstanding;
                ~Finished() { --outstanding; }
            } finished{outstanding_};
            job();
        });
    }
    async::TimerId postAfter(double seconds, async::Job job) override { return pool_.postAfter(seconds, std::move(job)); }
    void cancelTimer(async::TimerId id) override { pool_.cancelTimer(id); }
    double now() const override { return pool_.now(); }

    bool idle() const { return outstanding_.load() == 0; }

private:
    std::atomic<int> outstanding_{0};
    async::ThreadPool pool_;  // last: joined before the count goes
};

// Ten pet windows on the gtk backend, the built-in pets taking turns, laid out in two rows so
// that none covers another.
class PetsOnXvfb {
public:
    PetsOnXvfb() : backend_(makeDesktopBackend(Environment::process())) {
        if (backend_.kind != DesktopBackendKind::gtk) return;
        const auto& policy = DesktopPolicyProvider::fallback();
        const LocalActionVersionCache cache{ActionVersionCachePaths{folder_ / "DesktopCache", policy}, &jsonCache_,
                                            policy};
        BundledOfficialPetProvider provider(buildResourceRoot(), cache, policy, DesktopPersistenceScope::production);
        provider.seedIfNeeded();
        const auto petIds = provider.visiblePetIds();
        if (petIds.empty()) return;
        const InstalledPetRuntimeIndexBuilder builder{cache.paths, policy};

        PetWindowServices services;
        services.desktop = backend_.desktop;
        services.mainExecutor = backend_.mainExecutor;
        services.trackQueues = ActionFrameTrackQueues{firstFrameQueue_, trackQueue_, geometryQueue_};
        services.interactionDiagnostics = false;
        services.frameDiagnostics = false;
        for (int index = 0; index < petCount; ++index) {
            const auto& petId = petIds[std::size_t(index) % petIds.size()];
            // Each window keeps its own defaults, so the same pet can stand in two places.
            auto defaults = std::make_shared<UserDefaults>(folder_ / ("defaults-" + std::to_string(index) + ".json"));
            const Rect frame{{100.0 + 250.0 * (index % 5), 150.0 + 300.0 * (index / 5)}, {164, 164}};
            defaults->set(policy.petWindowFrameStorageKey(petId), rectToString(frame));
            const auto manifest = DesktopPetInstallManifest::fromJSON(cache.readInstallManifest(petId), policy);
            auto controller = PetWindowController::make(petId, defaults, [] { return 0.5; }, policy, services);
            controller->loadInstalledRuntimeIndex(builder.build(petId, manifest), true, false);
            controllers_.push_back(std::move(controller));
        }
    }

    ~PetsOnXvfb() {
        controllers_.clear();
        if (backend_.runPending) backend_.runPending();  // the windows go before the display
    }

    const char* whyNot() const {
        if (backend_.kind != DesktopBackendKind::gtk) return "the gtk backend did not start";
        if (controllers_.size() != std::size_t(petCount)) return "no built-in pets in the build's bundle";
        return nullptr;
    }

    // Runs the loop for `seconds` of wall time.
    void runFor(double seconds) {
        const auto& main = backend_.mainExecutor;
        const double end = main->now() + seconds;
        main->postAfter(seconds, [] {});
        backend_.runUntil([&] { return main->now() >= end; });
    }

    // Runs until every pet shows a frame; false after ten seconds without.
    bool waitForFirstFrames() {
        const auto& main = backend_.mainExecutor;
        const double end = main->now() + 10;
        main->postAfter(10, [] {});
        const auto allShown = [&] {
            for (const auto& controller : controllers_)
                if (!controller->stageView().frameLayer().image) return false;
            return true;
        };
        backend_.runUntil([&] { return allShown() || main->now() >= end; });
        return allShown();
    }

    // Runs until the decoding queues have had nothing to do for a moment; false after two minutes.
    bool waitForDecodingToSettle() {
        const double end = backend_.mainExecutor->now() + 120;
        int quietRounds = 0;
        while (quietRounds < 3 && backend_.mainExecutor->now() < end) {
            runFor(0.2);
            const bool idle = firstFrameQueue_->idle() && trackQueue_->idle() && geometryQueue_->idle();
            quietRounds = idle ? quietRounds + 1 : 0;
        }
        return quietRounds >= 3;
    }

    // Every pet holds the first frame of its loop: a one-frame hold needs no render ticks.
    void rest() {
        for (const auto& controller : controllers_) {
            auto still = controller->returnLoopSequence();
            if (!still || still->frameURLs.empty()) continue;
            still->frameURLs.resize(1);
            still->playbackLoopType = "hold";
            controller->framePlayer().play(*still, ActionFramePlaybackChannel::base,
                                           ActionFramePlaybackPolicy{1000, false, std::nullopt, std::nullopt}, true);
        }
    }

    std::vector<const BitmapImage*> shownImages() const {
        std::vector<const BitmapImage*> images;
        for (const auto& controller : controllers_) images.push_back(controller->stageView().frameLayer().image.get());
        return images;
    }

    const gtk::GtkWindowServer* windowServer() const {
        return dynamic_cast<const gtk::GtkWindowServer*>(backend_.desktop.windowServer.get());
    }

private:
    // The track cache's three queues, as wide as the application's.
    std::shared_ptr<WatchedPool> firstFrameQueue_ = std::make_shared<WatchedPool>("bench.firstFrame", 2);
    std::shared_ptr<WatchedPool> trackQueue_ = std::make_shared<WatchedPool>("bench.track", 1);
    std::shared_ptr<WatchedPool> geometryQueue_ = std::make_shared<WatchedPool>("bench.geometry", 1);
    DesktopBackend backend_;
    testing::TempDirectory folder_;
    LocalJSONFileCache jsonCache_;
    std::vector<std::shared_ptr<PetWindowController>> controllers_;
};

void measurePets(benchmark::State& state, bool resting, bool compositing = true) {
    testing::XvfbSession* session = testing::XvfbSession::shared();
    if (!session) {
        state.SkipWithError(("no X server: " + testing::XvfbSession::whyNot()).c_str());
        return;
    }
    // Without a compositing manager each pet window carries a bounding shape of its frame's pixels.
    session->setCompositorRunning(compositing);
    struct CompositorBack {
        testing::XvfbSession* session;
        ~CompositorBack() { session->setCompositorRunning(true); }
    } compositorBack{session};
    std::unique_ptr<PetsOnXvfb> made;
    try {
        made = std::make_unique<PetsOnXvfb>();
    } catch (const std::exception& error) {
        // An exception through here would end the process before the X server is stopped.
        state.SkipWithError((std::string("the pets could not be set up: ") + error.what()).c_str());
        return;
    }
    PetsOnXvfb& pets = *made;
    if (const char* why = pets.whyNot()) {
        state.SkipWithError(why);
        return;
    }
    if (!pets.waitForFirstFrames()) {
        state.SkipWithError("the pets showed no frame within ten seconds");
        return;
    }
    // The pointer rests off the pets: over one's transparent pixels, the pet polls it (see below).
    if (std::system("xdotool mousemove 5 5") != 0) {
        state.SkipWithError("xdotool could not move the pointer");
        return;
    }
    if (resting) pets.rest();
    // Tracks decoded, shapes built: the steady state is what is measured.
    if (!pets.waitForDecodingToSettle()) {
        state.SkipWithError("the pets' tracks were still decoding after two minutes");
        return;
    }
    pets.runFor(1);

    const auto* server = pets.windowServer();
    const std::size_t rebuildsBefore = server->inputShapeRebuildCount();
    const auto imagesBefore = pets.shownImages();
    double cpu = 0, serverCPU = 0, compositorCPU = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpuStart = processCPUSeconds();
        const double serverStart = testing::processCPUSecondsOf(session->serverProcessId());
        const double compositorStart = testing::processCPUSecondsOf(session->compositorProcessId());
        const double wallStart = async::uptimeSeconds();
        pets.runFor(measuredSeconds);
        wall = async::uptimeSeconds() - wallStart;
        cpu = processCPUSeconds() - cpuStart;
        serverCPU = testing::processCPUSecondsOf(session->serverProcessId()) - serverStart;
        compositorCPU = testing::processCPUSecondsOf(session->compositorProcessId()) - compositorStart;
        state.SetIterationTime(wall);
    }
    const auto imagesAfter = pets.shownImages();
    int animating = 0;
    for (std::size_t i = 0; i < imagesAfter.size(); ++i) animating += imagesAfter[i] != imagesBefore[i];
    const auto rebuilds = server->inputShapeRebuildCount() - rebuildsBefore;
    const auto allRebuilds = server->inputShapeRebuildCount();

    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    state.counters["x_server_cpu_percent"] = 100.0 * serverCPU / wall;
    state.counters["compositor_cpu_percent"] = 100.0 * compositorCPU / wall;
    state.counters["pets_changing_frame"] = animating;
    state.counters["shape_rebuilds_per_s"] = double(rebuilds) / wall;
    state.counters["shape_rebuilds_total"] = double(allRebuilds);
    state.counters["us_per_shape_rebuild"] =
        allRebuilds ? 1e6 * server->inputShapeRebuildSeconds() / double(allRebuilds) : 0;
    // This whole process with its ten windows; the cases run one after another in it, so a later one also holds
    // what an earlier one left behind.
    const auto memory = testing::mappedMemoryOf(getpid());
    state.counters["rss_mib"] = memory.resident / 1024;
    state.counters["private_mib"] = memory.privateAnonymous / 1024;
}

void BM_TenPetsPlayingIdleLoops(benchmark::State& state) { measurePets(state, false); }
void BM_TenPetsResting(benchmark::State& state) { measurePets(state, true); }
void BM_TenPetsPlayingIdleLoopsWithoutCompositor(benchmark::State& state) { measurePets(state, false, false); }
void BM_TenPetsRestingWithoutCompositor(benchmark::State& state) { measurePets(state, true, false); }

BENCHMARK(BM_TenPetsPlayingIdleLoops)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TenPetsResting)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TenPetsPlayingIdleLoopsWithoutCompositor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TenPetsRestingWithoutCompositor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
