// Costs of getting action frames on screen: decoding, first frames, whole tracks against the
// decoded-track budget, and the geometry file. Frames are generated 512 x 512 WebP with alpha.
#include <benchmark/benchmark.h>

#include "BenchFrames.hpp"
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "animation/ActionFrameDecoder.hpp"
#include "animation/ActionFrameGeometryCache.hpp"
#include "animation/ActionFrameSequenceLoader.hpp"
#include "animation/ActionFrameTrackCache.hpp"
#include "platform/async/ThreadPool.hpp"
#include "support/LocalCacheTesting.hpp"

using namespace plovtern;
namespace fs = std::filesystem;

namespace {

// At four bytes a pixel a frame is 512 x 512 x 4 = 1 MiB once decoded, so a track of 24 takes 24
// MiB and the twelve actions 288 MiB. Changing any of these three constants moves that total, and
// the budget benchmark needs it to stay above the budget.
constexpr int frameSize = 512;
constexpr int framesPerAction = 24;
constexpr int actionsForBudget = 12;  // 12 x 24 MiB of full-size tracks: more than the medium budget

std::string webpFrame(int frame) { return plovtern::bench::driftingDiscWebP(frameSize, frame); }

// The generated pet on disk for the whole run: `actionsForBudget` action versions of
// `framesPerAction` frames each, sharing the same frame images.
class Fixture {
public:
    // Built on the first call and kept until the program exits. The benchmarks call this before
    // their timing loops, so generating and writing the images is not measured, and repeated runs
    // of a benchmark reuse the same files.
    static Fixture& shared() {
        static Fixture fixture;
        return fixture;
    }

    const ActionFrameSequence& sequence(int action = 0) const {
        return sequences_.at(static_cast<std::size_t>(action));
    }
    const std::vector<ActionFrameSequence>& sequences() const { return sequences_; }

    // The error_code overload reports a failed removal instead of throwing, which a destructor
    // must not do. The geometry files the benchmarks write lie below the same root and go with it.
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

private:
    Fixture() {
        char pattern[] = "/tmp/plovtern-animation-bench-XXXXXX";
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array rather than
        // a pointer to a literal, and root_ can take the name only afterwards.
        if (!mkdtemp(pattern)) throw std::runtime_error("cannot create a temporary folder");
        root_ = pattern;
        std::vector<std::string> frames;
        // Each image is encoded once and its bytes are written for every action: 24 encodings
        // instead of 288.
        for (int frame = 1; frame <= framesPerAction; ++frame) frames.push_back(webpFrame(frame));
        for (int action = 0; action < actionsForBudget; ++action) {
            const auto actionId = "act_" + std::to_string(action);
            const auto directory = root_ / "pet_bench" / "actions" / actionId / "v1";
            auto manifest = plovtern::testing::versionManifest(actionId, "v1", framesPerAction);
            manifest["frameSize"] = {frameSize, frameSize};
            plovtern::testing::writeFile(directory / "manifest.json", manifest.dump());
            for (int frame = 1; frame <= framesPerAction; ++frame) {
                char name[32];
                // Frame 1 becomes frames/frame_0001.webp, 22 characters and the terminator, which
                // fits the 32 bytes. Names count from 1 and the vector from 0, hence the frame - 1
                // below.
                std::snprintf(name, sizeof name, "frames/frame_%04d.webp", frame);
                plovtern::testing::writeFile(directory / name, frames[static_cast<std::size_t>(frame - 1)]);
            }
            ActionVersionInstallResult install;
            install.petId = "pet_bench";
            install.actionId = actionId;
            install.actionVersionId = "v1";
            install.actionVersionDirectory = directory;
            // Loading comes last because the install result points at the directory whose manifest
            // and images have just been written.
            sequences_.push_back(ActionFrameSequenceLoader{DesktopPolicyProvider::fallback()}.load(install));
        }
    }

    fs::path root_;
    std::vector<ActionFrameSequence> sequences_;
};

// Argument 0: full size; 1: scaled to the medium machine class's limit (360 x 480).
std::optional<DesktopRenderFrameSizeLimit> sizeLimit(std::int64_t argument) {
    // Every argument other than 0 selects the limit, the same split sizeLabel makes. The ULL
    // matters: 8 << 30 is 8 GiB and would overflow a plain int.
    if (argument == 0) return std::nullopt;
    return DesktopRenderPerformanceProfile::forMachine(8ULL << 30, 4).frameDecodeSizeLimit;
}

const char* sizeLabel(std::int64_t argument) { return argument == 0 ? "full 512x512" : "medium limit"; }

// Blocks until the completion has delivered its result. A failure is thrown out of the benchmark,
// so a failed preparation is never timed as if it had succeeded.
template <class T>
T awaitResult(std::future<ActionFramePreparationResult<T>> future) {
    auto result = future.get();
    if (const auto* failure = std::get_if<DesktopBridgeFailure>(&result)) throw *failure;
    return std::get<T>(std::move(result));
}

// The callback shares ownership of the promise, so the promise lives until the completion has run,
// and the callback stays copyable although a promise is not. It may run only once: a second
// set_value throws.
template <class T>
auto deliverTo(std::shared_ptr<std::promise<ActionFramePreparationResult<T>>> promise) {
    return [promise](ActionFramePreparationResult<T> result) { promise->set_value(std::move(result)); };
}

// Runs `work` on a pool thread, as the cache's queues do, and returns how long it took there.
// Where it runs matters: on the main thread glibc maps and unmaps every decoded bitmap afresh,
// which makes a 512 x 512 decode several times slower.
template <class Work>
double secondsOnPoolThread(Work&& work) {
    // A static inside a template exists once per instantiation, so each calling lambda has its own
    // pool. It is kept between iterations, and starting it is not part of the measured time.
    static async::ThreadPool pool("bench.work", 1);
    std::promise<double> seconds;
    // The task borrows the locals by reference, which holds because the caller waits for the value
    // before returning. The clock starts inside the task, so time spent waiting in the queue is
    // left out.
    pool.post([&] {
        const auto start = std::chrono::steady_clock::now();
        work();
        seconds.set_value(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    });
    return seconds.get_future().get();
}

void BM_DecodeFrame(benchmark::State& state) {
    const auto& sequence = Fixture::shared().sequence();
    const auto limit = sizeLimit(state.range(0));
    std::size_t index = 0;
    for (auto _ : state) {
        state.SetIterationTime(secondsOnPoolThread([&] {
            benchmark::DoNotOptimize(ActionFrameDecoder::decodeFrame(sequence.frameURLs[index],
                                                                     static_cast<std::int64_t>(index + 1), false,
                                                                     DesktopPolicyProvider::fallback(), limit));
        }));
        // Steps through the whole track and wraps from index 23 to 0, so the mean covers differing
        // images and not just one.
        index = (index + 1) % sequence.frameURLs.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(sizeLabel(state.range(0)));
}
// Manual time takes the seconds measured on the pool thread. The library's own CPU time would
// cover the calling thread, which only waits.
BENCHMARK(BM_DecodeFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// From prepareFirstFrame to its completion on the shared pools. Cold: a new cache every time.
void BM_PrepareFirstFrameCold(benchmark::State& state) {
    const auto& sequence = Fixture::shared().sequence();
    for (auto _ : state) {
        // Creating the cache and destroying it at the end of the iteration both count towards the
        // reported time.
        auto cache =
            ActionFrameTrackCache::make(DesktopPolicyProvider::fallback(), std::nullopt, sizeLimit(state.range(0)));
        auto promise = std::make_shared<std::promise<ActionFramePreparationResult<ActionFrame>>>();
        cache->prepareFirstFrame(sequence, ActionFrameTrackPreparePriority::interactive, deliverTo(promise));
        benchmark::DoNotOptimize(awaitResult(promise->get_future()));
    }
    state.SetLabel(sizeLabel(state.range(0)));
}
// Real time is needed because the calling thread sleeps while the work is done elsewhere; its CPU
// time would come out far too small.
BENCHMARK(BM_PrepareFirstFrameCold)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Warm: the frame is cached, so the answer comes before the call returns.
void BM_PrepareFirstFrameWarm(benchmark::State& state) {
    const auto& sequence = Fixture::shared().sequence();
    auto cache = ActionFrameTrackCache::make(DesktopPolicyProvider::fallback());
    auto promise = std::make_shared<std::promise<ActionFramePreparationResult<ActionFrame>>>();
    cache->prepareFirstFrame(sequence, ActionFrameTrackPreparePriority::interactive, deliverTo(promise));
    // The first request has to finish before the loop starts, otherwise the early iterations would
    // meet an empty cache.
    awaitResult(promise->get_future());
    for (auto _ : state) {
        bool answered = false;
        // The callback writes to a local by reference, so it relies on being run before the call
        // returns. Only the result's first alternative counts as an answer.
        cache->prepareFirstFrame(sequence, ActionFrameTrackPreparePriority::interactive,
                                 [&answered](const auto& result) { answered = result.index() == 0; });
        if (!answered) state.SkipWithError("the cached first frame was not answered at once");
    }
}
BENCHMARK(BM_PrepareFirstFrameWarm)->UseRealTime();

// One 24-frame track from nothing to its completion, in a new cache.
void BM_PrepareTrack(benchmark::State& state) {
    const auto& sequence = Fixture::shared().sequence();
    std::int64_t cost = 0;
    for (auto _ : state) {
        auto cache =
            ActionFrameTrackCache::make(DesktopPolicyProvider::fallback(), std::nullopt, sizeLimit(state.range(0)));
        auto promise = std::make_shared<std::promise<ActionFramePreparationResult<ActionFrameTrack>>>();
        cache->prepare(sequence, ActionFrameTrackPreparePriority::background, deliverTo(promise));
        benchmark::DoNotOptimize(awaitResult(promise->get_future()));
        // Read while this iteration's cache still exists; the counter therefore shows the last
        // iteration's value.
        cost = cache->totalDecodedTrackCost();
    }
    state.SetItemsProcessed(state.iterations() * framesPerAction);
    state.counters["totalDecodedTrackCost"] = static_cast<double>(cost);
    state.SetLabel(sizeLabel(state.range(0)));
}
BENCHMARK(BM_PrepareTrack)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Tracks of every action, one after another, into one cache with the medium class's budget: the
// total never goes over it, however much more was decoded.
void BM_PrepareTracksWithinBudget(benchmark::State& state) {
    const auto& sequences = Fixture::shared().sequences();
    // The same machine arguments as in sizeLimit, so the budget and the frame size limit belong to
    // one profile. Change them together.
    const auto profile = DesktopRenderPerformanceProfile::forMachine(8ULL << 30, 4);
    // The peak runs over all iterations, while decoded starts again at 0 in each and total is
    // overwritten: those two counters describe the last iteration only.
    std::int64_t peak = 0;
    std::int64_t decoded = 0;
    std::int64_t total = 0;
    for (auto _ : state) {
        auto cache = ActionFrameTrackCache::make(DesktopPolicyProvider::fallback(), profile.decodedTrackCostLimit,
                                                 sizeLimit(state.range(0)));
        decoded = 0;
        for (const auto& sequence : sequences) {
            auto promise = std::make_shared<std::promise<ActionFramePreparationResult<ActionFrameTrack>>>();
            cache->prepare(sequence, ActionFrameTrackPreparePriority::background, deliverTo(promise));
            // Adds up every delivered track, whether or not the cache keeps it. This sum can
            // therefore pass the budget while the cache's own total stays below.
            decoded += ActionFrameTrackCache::decodedTrackCost(awaitResult(promise->get_future()));
            // Sampled once after each delivery, twelve times an iteration; a higher value between
            // two samples would not show.
            peak = std::max(peak, cache->totalDecodedTrackCost());
        }
        total = cache->totalDecodedTrackCost();
    }
    // 24 x 12 = 288 frames an iteration, 576 over the two fixed iterations.
    state.SetItemsProcessed(state.iterations() * framesPerAction * actionsForBudget);
    state.counters["decodedBytes"] = static_cast<double>(decoded);
    state.counters["peakDecodedBytes"] = static_cast<double>(peak);
    state.counters["totalDecodedTrackCost"] = static_cast<double>(total);
    state.counters["budget"] = static_cast<double>(profile.decodedTrackCostLimit);
    state.SetLabel(sizeLabel(state.range(0)));
}
BENCHMARK(BM_PrepareTracksWithinBudget)->Arg(0)->Arg(1)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Used for preparation outside the timed loops. The track is returned by value and outlives the
// local cache that produced it.
ActionFrameTrack decodedTrack(const ActionFrameSequence& sequence) {
    auto cache = ActionFrameTrackCache::make(DesktopPolicyProvider::fallback());
    auto promise = std::make_shared<std::promise<ActionFramePreparationResult<ActionFrameTrack>>>();
    cache->prepare(sequence, ActionFrameTrackPreparePriority::background, deliverTo(promise));
    return awaitResult(promise->get_future());
}

// Masks from a decoded full-size track, encoded and written atomically; per frame.
void BM_GeometryBuildAndWrite(benchmark::State& state) {
    const auto& sequence = Fixture::shared().sequence();
    const auto track = decodedTrack(sequence);
    // Every iteration writes to this same path, so from the second one on an existing file is
    // replaced.
    const auto file = sequence.actionVersionDirectory / "frame-geometry.v1.bin";
    const auto& policy = DesktopPolicyProvider::fallback();
    for (auto _ : state) {
        state.SetIterationTime(secondsOnPoolThread([&] {
            const auto payload = ActionFrameGeometryCache::makePayload(std::nullopt, sequence, track.frames, policy);
            ActionFrameGeometryCache::write(payload, file, policy);
        }));
    }
    state.SetItemsProcessed(state.iterations() * framesPerAction);
    // Needs the loop to have written the file, since file_size throws when there is none.
    state.counters["fileBytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_GeometryBuildAndWrite)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reading and checking the file back, manifest digest included; per frame.
void BM_GeometryRead(benchmark::State& state) {
    const auto& sequence = Fixture::shared().sequence();
    const auto file = sequence.actionVersionDirectory / "frame-geometry.v1.bin";
    const auto& policy = DesktopPolicyProvider::fallback();
    // Writes its own file first, so this benchmark also works when a filter selects it alone. The
    // temporary track lives to the end of the statement, which keeps its frames valid during
    // makePayload.
    ActionFrameGeometryCache::write(
        ActionFrameGeometryCache::makePayload(std::nullopt, sequence, decodedTrack(sequence).frames, policy), file,
        policy);
    for (auto _ : state) {
        state.SetIterationTime(secondsOnPoolThread(
            [&] { benchmark::DoNotOptimize(ActionFrameGeometryCache::read(sequence, file, std::nullopt, policy)); }));
    }
    state.SetItemsProcessed(state.iterations() * framesPerAction);
}
BENCHMARK(BM_GeometryRead)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which must stand outside the unnamed namespace. The BENCHMARK lines above have
// registered their functions during static initialization, before it runs.
BENCHMARK_MAIN();
