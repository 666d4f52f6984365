// Costs of the coroutine runtime's basic moves.
#include <benchmark/benchmark.h>

#include "platform/async/Async.hpp"

using namespace plovtern::async;

namespace {

Task<void> yieldOnce(MainLoop& loop) { co_await switchTo(loop); }

// One post to the main loop and one coroutine resume from it.
void BM_MainLoopPostAndResume(benchmark::State& state) {
    MainLoop loop;
    auto body = [&]() -> Task<void> {
        for (auto _ : state) co_await yieldOnce(loop);
    };
    auto handle = spawn(loop, body());
    loop.runUntil([&] { return handle.isDone(); });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MainLoopPostAndResume);

// A blocking call sent to a pool thread and the resume back on the main loop.
void BM_RunBlockingHopThroughThreadPool(benchmark::State& state) {
    MainLoop loop;
    ThreadPool pool("bench-pool", 2);
    auto body = [&]() -> Task<void> {
        for (auto _ : state) benchmark::DoNotOptimize(co_await runBlocking(pool, [] { return 1; }));
    };
    auto handle = spawn(loop, body());
    loop.runUntil([&] { return handle.isDone(); });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunBlockingHopThroughThreadPool)->UseRealTime();

Task<int> leaf(int value) { co_return value + 1; }

Task<int> chain(int depth) {
    if (depth == 0) co_return co_await leaf(0);
    co_return 1 + co_await chain(depth - 1);
}

// Awaiting a chain of `depth` nested tasks that finish without suspending.
void BM_TaskAwaitChain(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    ManualExecutor executor;
    auto body = [&]() -> Task<void> {
        for (auto _ : state) benchmark::DoNotOptimize(co_await chain(depth));
    };
    auto handle = spawn(executor, body());
    executor.runUntilIdle();
    state.SetItemsProcessed(state.iterations() * (depth + 1));
}
BENCHMARK(BM_TaskAwaitChain)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
