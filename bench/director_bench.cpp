// Cost of sampling a motion timeline, done once per displayed frame while one runs: the largest
// timeline a document may hold (50 tracks of 500 keyframes, every curve in turn) sampled at one
// elapsed time between keyframes, early, halfway and near the end. Allocations are counted by the
// operator new below and reported per sample: the sample array should be the only one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "director/DirectorMotionTimelines.hpp"

namespace {
std::atomic<std::uint64_t> allocationCount{0};
}

// Kept out of line, as in the other benchmarks: inlined into the containers, GCC would take the
// malloc/free pair for a mismatch with new/delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

using namespace plovtern;

namespace {

constexpr int trackCount = 50;
constexpr int keyframeCount = 500;
constexpr std::int64_t keyframeStepMs = 1200;  // 499 steps: 598800 ms, inside the 600000 ms limit

DirectorMotionTimeline largestTimeline() {
    DirectorMotionTimeline timeline{.timelineId = "largest", .durationMs = 600000, .tracks = {}};
    for (int t = 0; t < trackCount; ++t) {
        DirectorMotionTrack track{.target = t % 2 ? DirectorMotionTarget::sprite : DirectorMotionTarget::window,
                                  .property = static_cast<DirectorMotionProperty>(t % 5),
                                  .keyframes = {}};
        for (int k = 0; k < keyframeCount; ++k) {
            track.keyframes.push_back({.atMs = k * keyframeStepMs,
                                       .value = static_cast<double>((k * 37 + t) % 200 - 100),
                                       .easing = allDirectorMotionEasings[static_cast<std::size_t>(k + t) % 5]});
        }
        timeline.tracks.push_back(std::move(track));
    }
    return timeline;
}

void BM_SampleLargestTimeline(benchmark::State& state) {
    const auto timeline = largestTimeline();
    const std::int64_t elapsedMs = state.range(0);
    const auto before = allocationCount.load(std::memory_order_relaxed);
    for (auto _ : state) {
        auto samples = DirectorMotionSampler::sample(timeline, elapsedMs);
        benchmark::DoNotOptimize(samples.data());
        benchmark::ClobberMemory();
    }
    const auto allocations = allocationCount.load(std::memory_order_relaxed) - before;
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    state.counters["keyframes"] = trackCount * keyframeCount;
}
// Between keyframes, so no sample is an exact keyframe hit.
BENCHMARK(BM_SampleLargestTimeline)->ArgName("elapsedMs")->Arg(1800)->Arg(300600)->Arg(598200);

}  // namespace

BENCHMARK_MAIN();
