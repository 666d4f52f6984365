// Costs of the pet window on the hot paths: hit testing a frame under the pointer, a pointer move
// through the desktop, and the render tick of one and of twenty pets. Frames are generated
// 328 x 328 WebP with alpha (a 164-point window at scale 2). Allocations are counted by the
// operator new below and reported per operation.
#include <benchmark/benchmark.h>

#include "BenchFrames.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "animation/ActionFramePlayer.hpp"
#include "animation/ActionFrameSequenceLoader.hpp"
#include "animation/ActionFrameTrackCache.hpp"
#include "petwindow/PetNonActivatingPanel.hpp"
#include "petwindow/PetStageView.hpp"
#include "platform/async/Async.hpp"
#include "platform/headless/HeadlessDesktop.hpp"
#include "support/LocalCacheTesting.hpp"

namespace {
std::atomic<std::uint64_t> allocationCount{0};
}

// Kept out of line: inlined into the standard containers, GCC would take the malloc/free pair
// for a mismatch with new/delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

using namespace plovtern;
namespace fs = std::filesystem;

namespace {

constexpr int framePixels = 328;
constexpr double windowPoints = 164;
constexpr int framesPerLoop = 24;
constexpr double tickSeconds = 1.0 / 24;

void reportAllocations(benchmark::State& state, std::uint64_t before, const char* name = "allocs/op") {
    const auto allocations = allocationCount.load(std::memory_order_relaxed) - before;
    state.counters[name] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

DesktopPolicyProvider unitSpeedPolicy() {
    auto provider = DesktopPolicyProvider::fallback();
    provider.policy.playback.speedScale = 1.0;
    return provider;
}

// One looping action of 24 frames on disk for the whole run.
class Frames {
public:
    static Frames& shared() {
        static Frames frames;
        return frames;
    }
    const ActionFrameSequence& sequence() const { return sequence_; }
    ~Frames() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

private:
    Frames() {
        char pattern[] = "/tmp/plovtern-petwindow-bench-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("cannot create a temporary folder");
        root_ = pattern;
        const auto directory = root_ / "pet_bench" / "actions" / "idle" / "v1";
        auto manifest = plovtern::testing::versionManifest("idle", "v1", framesPerLoop);
        manifest["frameSize"] = {framePixels, framePixels};
        manifest["fps"] = 24;
        plovtern::testing::writeFile(directory / "manifest.json", manifest.dump());
        for (int frame = 1; frame <= framesPerLoop; ++frame) {
            char name[32];
            std::snprintf(name, sizeof name, "frames/frame_%04d.webp", frame);
            plovtern::testing::writeFile(directory / name, plovtern::bench::driftingDiscWebP(framePixels, frame));
        }
        ActionVersionInstallResult install;
        install.petId = "pet_bench";
        install.actionId = "idle";
        install.actionVersionId = "v1";
        install.actionVersionDirectory = directory;
        sequence_ = ActionFrameSequenceLoader{DesktopPolicyProvider::fallback()}.load(install);
    }

    fs::path root_;
    ActionFrameSequence sequence_;
};

// N pets on one headless desktop: a panel, a stage and a player each, sharing one track cache
// whose queues run on this thread. Every pet plays the loop with its track and geometry prepared.
struct Pets {
    std::shared_ptr<async::ManualExecutor> main = std::make_shared<async::ManualExecutor>(100);
    std::shared_ptr<async::ManualExecutor> firstFrameQueue = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<async::ManualExecutor> trackQueue = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<async::ManualExecutor> geometryQueue = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<HeadlessDesktop> desktop = HeadlessDesktop::make(main);
    std::shared_ptr<ActionFrameTrackCache> cache;
    std::vector<std::unique_ptr<Panel>> panels;
    std::vector<std::shared_ptr<PetStageView>> stages;
    std::vector<std::shared_ptr<ActionFramePlayer>> players;

    explicit Pets(int count) {
        ActionFrameTrackCache::overrideFrameDiagnosticsForTesting(false);
        cache = ActionFrameTrackCache::make(unitSpeedPolicy(), std::nullopt, std::nullopt,
                                            ActionFrameTrackQueues{firstFrameQueue, trackQueue, geometryQueue});
        desktop->addScreen({{0, 0}, {3840, 2160}}, {{0, 25}, {3840, 2135}});
        const Desktop bundle = desktop->bundle();
        for (int pet = 0; pet < count; ++pet) {
            const Rect frame{{20.0 + (pet % 10) * 180.0, 100.0 + (pet / 10) * 200.0}, {windowPoints, windowPoints}};
            panels.push_back(makePetNonActivatingPanel(*desktop, frame));
            stages.push_back(PetStageView::make({{0, 0}, frame.size},
                                                {bundle.mouse, bundle.cursors, bundle.screens, main, false}));
            stages.back()->attachToPanel(panels.back().get());
            panels.back()->orderFront();
            players.push_back(ActionFramePlayer::make(stages.back(), cache, unitSpeedPolicy(), main, {}, false));
            players.back()->play(Frames::shared().sequence(), ActionFramePlaybackChannel::base, {}, true);
        }
        // Decode, build the geometry and deliver everything before anything is measured.
        for (int round = 0; round < 50; ++round) {
            firstFrameQueue->runUntilIdle();
            trackQueue->runUntilIdle();
            geometryQueue->runUntilIdle();
            main->runUntilIdle();
        }
        main->advanceBy(1.0);
    }

    ~Pets() {
        players.clear();
        stages.clear();
        panels.clear();
        ActionFrameTrackCache::overrideFrameDiagnosticsForTesting(std::nullopt);
    }
};

// Argument 0: plain; 1: mirrored; 2: rotated 30 degrees and scaled 0.8 by the director.
void BM_HitTest(benchmark::State& state) {
    Pets pets(1);
    auto& stage = *pets.stages.front();
    const PanelContent content = pets.desktop->panels().front().content;
    if (!content.image || content.image->width != framePixels) {
        state.SkipWithError("the frame is not on the stage");
        return;
    }
    // The mask the player handed over; shown again under the variant's transform.
    if (state.range(0) == 1) stage.display(content.image, {windowPoints, windowPoints}, "mirror_horizontal", false, {});
    if (state.range(0) == 2) stage.applyDirectorVisualTransform(0.8, 30.0);
    std::vector<Point> points;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) points.push_back({x * windowPoints / 16 + 3.1, y * windowPoints / 16 + 2.7});
    }
    std::size_t next = 0;
    std::int64_t hits = 0;
    const auto before = allocationCount.load();
    for (auto _ : state) {
        hits += stage.hitTest(points[next]) ? 1 : 0;
        next = (next + 1) % points.size();
    }
    reportAllocations(state, before);
    benchmark::DoNotOptimize(hits);
    state.SetLabel(state.range(0) == 0 ? "plain" : state.range(0) == 1 ? "mirrored" : "rotated+scaled");
}
BENCHMARK(BM_HitTest)->Arg(0)->Arg(1)->Arg(2);

// The pointer moving over the pet: the desktop routes it, the stage sets the cursor and
// re-evaluates click-through. Context for the hit test's share.
void BM_PointerMove(benchmark::State& state) {
    Pets pets(1);
    const Point origin = pets.panels.front()->frame().origin;
    const Point a{origin.x + 80, origin.y + 80};
    const Point b{origin.x + 84, origin.y + 78};
    bool flip = false;
    const auto before = allocationCount.load();
    for (auto _ : state) {
        pets.desktop->movePointer(flip ? a : b);
        flip = !flip;
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_PointerMove);

// One render tick of N pets: every player advances its loop by one frame and shows it.
void BM_RenderTick(benchmark::State& state) {
    Pets pets(static_cast<int>(state.range(0)));
    const auto updatesBefore = pets.desktop->panels().front().contentUpdates;
    const auto before = allocationCount.load();
    for (auto _ : state) pets.main->advanceBy(tickSeconds);
    reportAllocations(state, before, "allocs/tick");
    const auto updates = pets.desktop->panels().front().contentUpdates - updatesBefore;
    state.counters["frames/tick/pet"] =
        benchmark::Counter(static_cast<double>(updates), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RenderTick)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);

// The runtime's own share of a tick: N timers re-armed on the manual executor, nothing else.
void BM_ExecutorTimersOnly(benchmark::State& state) {
    async::ManualExecutor main(100);
    const int count = static_cast<int>(state.range(0));
    std::vector<std::function<void()>> timers(static_cast<std::size_t>(count));
    for (auto& timer : timers) {
        timer = [&main, &timer] { main.postAfter(tickSeconds, [&timer] { timer(); }); };
        timer();
    }
    const auto before = allocationCount.load();
    for (auto _ : state) main.advanceBy(tickSeconds);
    reportAllocations(state, before, "allocs/tick");
}
BENCHMARK(BM_ExecutorTimersOnly)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
