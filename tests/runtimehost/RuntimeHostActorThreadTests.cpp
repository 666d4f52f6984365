#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RunnerFakes.hpp"
#include "platform/async/Async.hpp"
#include "runtimehost/RuntimeAmbientTickScheduler.hpp"
#include "runtimehost/RuntimeUserInteractionRunner.hpp"

// The runner and the scheduler as the application runs them: strands over a real pool, callbacks on a serial
// "main" queue, calls from many threads at once. Run under ThreadSanitizer, this is what shows a race.

namespace plovtern {
namespace {

using testing::installedAction;

// Answers every event at once, from whatever thread the event arrives on.
class InstantCoordinator final : public RuntimeActionCoordinating {
public:
    std::atomic<int> events{0};
    std::atomic<int> followUps{0};

    async::Task<std::optional<ActionVersionInstallResult>> runEvent(RuntimeEventKind kind, JSONObject, JSONObject,
                                                                    bool resolvePlayback) override {
        ++events;
        if (kind == RuntimeEventKind::playbackFinished && !resolvePlayback) ++followUps;
        co_await async::checkCancellation();
        co_return installedAction("act" + std::to_string(events.load() % 3), "v1");
    }
};

struct Counters {
    std::atomic<int> plays{0};
    std::atomic<int> refusals{0};
    std::atomic<int> changes{0};
    std::atomic<int> errors{0};
};

async::Task<bool> play(async::Executor& main, std::shared_ptr<Counters> counters) {
    co_await async::switchTo(main);
    // Every third action is refused, as a pet busy with something else would.
    const bool plays = ++counters->plays % 3 != 0;
    if (!plays) ++counters->refusals;
    co_return plays;
}
async::Task<void> changed(async::Executor& main, std::shared_ptr<Counters> counters) {
    co_await async::switchTo(main);
    ++counters->changes;
}
async::Task<void> failed(async::Executor& main, std::shared_ptr<Counters> counters) {
    co_await async::switchTo(main);
    ++counters->errors;
}

RuntimeHostCallbacks mainThreadCallbacks(async::Executor& main, std::shared_ptr<Counters> counters) {
    RuntimeHostCallbacks callbacks;
    callbacks.onActionVersionInstalled = [&main, counters](ActionVersionInstallResult) {
        return play(main, counters);
    };
    callbacks.onRuntimeChanged = [&main, counters] { return changed(main, counters); };
    callbacks.onError = [&main, counters](std::exception_ptr) { return failed(main, counters); };
    return callbacks;
}

struct Outcome {
    std::atomic<int> directEventsSelected{0};
};

// Arguments and answers are named locals: GCC 12 may destroy a temporary inside a co_await expression twice.
async::Task<void> exercise(std::shared_ptr<RuntimeUserInteractionRunner> runner,
                           std::shared_ptr<RuntimeAmbientTickScheduler> scheduler, std::shared_ptr<Outcome> outcome,
                           int round) {
    const bool tickSelected = co_await runner->handleAmbientTick();
    if (tickSelected) ++outcome->directEventsSelected;
    const auto surface = round % 2 ? PetLocomotionSurface::desktop : PetLocomotionSurface::windowTop;
    const bool walked = co_await runner->handleLocomotion(surface, PetLocomotionDirection::left, 40, 1,
                                                          RuntimeLocomotionSource::automatic);
    const auto swat = co_await runner->resolveToyWandSwat(PetLocomotionDirection::right, 10, 2, 0.5);
    const bool approached = co_await runner->handlePointerClose(PetLocomotionDirection::left, 5, 1, 0.25);
    (void)walked, (void)swat, (void)approached;
    if (round % 5 == 0) co_await runner->cancelActiveUserInteractions();
    std::optional<std::string> finishedAction = "act1";
    const bool finishedSelected = co_await runner->handlePlaybackFinished(std::move(finishedAction));
    if (finishedSelected) ++outcome->directEventsSelected;
    const bool ticked = co_await scheduler->runOnce();
    (void)ticked;
    if (round % 7 == 0) co_await scheduler->updateIntervalNanoseconds(3'600'000'000'000 + round);
    if (round % 3 == 0) {
        co_await scheduler->start(round % 2 == 0);
    } else {
        co_await scheduler->stop();
    }
}

TEST(RuntimeHostActorThreadTests, InteractionsTicksAndCancelsFromManyThreadsSettle) {
    // The pool goes first, so no strand reaches the main queue once it is gone.
    async::ThreadPool main("runtime-test-main", 1);
    async::ThreadPool background("runtime-test", 4);
    // Not owned: the pool must never be released on one of its own threads.
    const std::shared_ptr<async::Executor> executor(std::shared_ptr<void>(), &background);
    auto counters = std::make_shared<Counters>();
    auto outcome = std::make_shared<Outcome>();
    auto coordinator = std::make_shared<InstantCoordinator>();
    auto runner = RuntimeUserInteractionRunner::make(coordinator, mainThreadCallbacks(main, counters), executor);
    auto scheduler = RuntimeAmbientTickScheduler::make(coordinator, 3'600'000'000'000,
                                                       mainThreadCallbacks(main, counters), executor);

    constexpr int rounds = 40;
    std::vector<async::TaskHandle<void>> handles;
    for (int round = 0; round < rounds; ++round)
        handles.push_back(async::spawn(background, exercise(runner, scheduler, outcome, round)));
    for (auto& handle : handles) handle.wait();
    async::spawn(background, scheduler->stop()).wait();
    EXPECT_FALSE(scheduler->isRunning());

    // Direct events are never refused nor cancelled: each selected its action.
    EXPECT_EQ(outcome->directEventsSelected.load(), 2 * rounds);
    EXPECT_EQ(counters->errors.load(), 0);
    // Every refused action was followed up once, and nothing ran after it settled.
    const int followUps = coordinator->followUps.load();
    EXPECT_LE(followUps, counters->refusals.load());
    EXPECT_GE(coordinator->events.load(), 2 * rounds + rounds + followUps);
    EXPECT_LE(counters->changes.load(), coordinator->events.load() - followUps);

    // A cancelled tick may still be finishing on the pool. Its frames hold the scheduler, and a pool drops
    // what is still queued when it goes, so wait for the last of them before the pools go.
    const std::weak_ptr<RuntimeAmbientTickScheduler> schedulerAlive = scheduler;
    scheduler.reset();
    runner.reset();
    for (int waited = 0; waited < 1000 && !schedulerAlive.expired(); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(schedulerAlive.expired());
}

}  // namespace
}  // namespace plovtern
