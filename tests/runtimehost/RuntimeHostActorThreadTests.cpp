#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RunnerFakes.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "localcache/ZipArchiveExtractor.hpp"
#include "localcache_install/ActionVersionInstallCoordinator.hpp"
#include "localcache_install/InstallFixtures.hpp"
#include "platform/async/Async.hpp"
#include "runtimehost/DesktopLocalEffectiveRuntimeStateProvider.hpp"
#include "runtimehost/LocalRuntimeCapabilityReportProvider.hpp"
#include "runtimehost/LocalRuntimeHostAPIClient.hpp"
#include "runtimehost/RuntimeActionCoordinator.hpp"
#include "runtimehost/RuntimeAmbientTickScheduler.hpp"
#include "runtimehost/RuntimeCoreBinding.hpp"
#include "runtimehost/RuntimeMemoryStore.hpp"
#include "runtimehost/RuntimeUserInteractionRunner.hpp"
#include "support/BuiltOfficialPets.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"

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
    const auto deadline = std::chrono::steady_clock::now() + testing::patientDuration(10);
    while (!schedulerAlive.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(schedulerAlive.expired());
}

// ---- One pet's stroll and ambient tick at the same moment ----

// An executor over a pool that, once armed, holds the next job it is given at a meeting with the executors
// armed beside it: the jobs start together, each on a thread of the pool, with nothing ordering one before the
// other. It counts the jobs it was given and has not finished, so a test can wait until none is left.
class MeetingExecutor final : public async::Executor {
public:
    template <class Completion>
    MeetingExecutor(async::Executor& pool, std::barrier<Completion>& meeting)
        : pool_(pool), meet_([&meeting] { meeting.arrive_and_wait(); }) {}
    ~MeetingExecutor() override { closeGate(); }

    void arm() { armed_ = true; }

    void post(async::Job job) override {
        {
            std::lock_guard lock(mutex_);
            ++unfinished_;
        }
        const bool meets = armed_.exchange(false);
        pool_.post([this, meets, job = std::move(job)]() mutable {
            if (meets) meet_();
            job();
            job = async::Job();  // what it held goes while it still counts
            std::lock_guard lock(mutex_);
            // Notified under the lock: the test may let this executor go as soon as it sees none left.
            if (--unfinished_ == 0) idle_.notify_all();
        });
    }
    async::TimerId postAfter(double seconds, async::Job job) override {
        return pool_.postAfter(seconds, std::move(job));
    }
    void cancelTimer(async::TimerId id) override { pool_.cancelTimer(id); }
    double now() const override { return pool_.now(); }

    // False when jobs were still left after a generous wait.
    bool waitUntilIdle() {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, testing::patientDuration(60), [&] { return unfinished_ == 0; });
    }

private:
    async::Executor& pool_;
    std::function<void()> meet_;
    std::atomic<bool> armed_{false};
    std::mutex mutex_;
    std::condition_variable idle_;
    int unfinished_ = 0;
};

// Counts the events of each kind that reach the pet's coordinator, and hands them on.
class CountingCoordinator final : public RuntimeActionCoordinating {
public:
    explicit CountingCoordinator(std::shared_ptr<RuntimeActionCoordinating> coordinator)
        : coordinator_(std::move(coordinator)) {}

    std::atomic<int> strolls{0};
    std::atomic<int> ticks{0};

    async::Task<std::optional<ActionVersionInstallResult>> runEvent(RuntimeEventKind kind, JSONObject payload,
                                                                    JSONObject signalOverrides,
                                                                    bool resolvePlayback) override {
        if (kind == RuntimeEventKind::locomotionStroll) ++strolls;
        if (kind == RuntimeEventKind::ambientTick) ++ticks;
        co_return co_await coordinator_->runEvent(kind, std::move(payload), std::move(signalOverrides),
                                                  resolvePlayback);
    }

private:
    std::shared_ptr<RuntimeActionCoordinating> coordinator_;
};

// A built-in pet's runtime as the application runs it: the runner and the scheduler on strands of their own over
// one pool, one real coordinator for both, with the pet's memory store, the behavior core library and the local
// cache behind it. Each round holds the first job of each strand until the other's arrives, so a stroll's and a
// tick's first steps on their actors run at the same moment on two threads; under ThreadSanitizer any state the
// two reach without an order between them is reported.
TEST(RuntimeHostActorThreadTests, OnePetsStrollAndAmbientTickRunAtTheSameMomentThroughItsCoordinatorAndMemory) {
    testing::TempDirectory applicationSupport;
    async::ThreadPool main("runtime-test-main", 1);
    async::ThreadPool background("runtime-test", 4);
    const std::shared_ptr<async::Executor> pool(std::shared_ptr<void>(), &background);
    std::atomic<int> meetings{0};
    const auto met = [&meetings]() noexcept { ++meetings; };
    std::barrier meeting(2, met);
    MeetingExecutor runnerExecutor(background, meeting);
    MeetingExecutor schedulerExecutor(background, meeting);

    const auto policy = DesktopPolicyProvider::fallback();
    const auto root =
        *ActionVersionCachePaths::cacheRoot(applicationSupport.path(), policy, DesktopPersistenceScope::production);
    const LocalActionVersionCache cache{ActionVersionCachePaths{root, policy}, &LocalJSONFileCache::shared(), policy};
    const auto bundled = std::make_shared<BundledOfficialPetProvider>(
        testing::builtBundleResourcesDirectory(),
        cache, policy, DesktopPersistenceScope::production);
    const auto petIds = bundled->visiblePetIds();
    ASSERT_FALSE(petIds.empty());
    const std::string petId = petIds.front();
    const auto api = std::make_shared<LocalRuntimeHostAPIClient>(bundled, cache);
    // Built-in pets are seeded installed: nothing is ever downloaded.
    const auto installer = std::make_shared<ActionVersionInstallCoordinator>(
        ActionVersionInstaller(std::make_shared<testing::FakeArtifactProvider>(), cache,
                               std::make_shared<ZipArchiveExtractor>(), pool),
        pool);
    const auto memory = std::make_shared<RuntimeMemoryStore>(root / "runtime-memory.v1.json", 0.0, pool);

    RuntimeActionCoordinator::Services services;
    services.petId = petId;
    services.stateProvider = std::make_shared<DesktopLocalEffectiveRuntimeStateProvider>(
        api, std::make_shared<InMemoryDesktopLocalDeviceStateStore>(
                 DesktopLocalDeviceStateSnapshot{petId, std::vector<std::string>{petId}, {}, {}, {}, {}, {}, {}, {}}));
    services.decisionProvider = std::make_shared<RuntimeCoreDecisionProvider>(
        RuntimeCoreDynamicLibrary::load(testing::buildTreeDirectory() /
                                        "PlovternMac.app/Contents/Frameworks/libplovtern_runtime_core.so"),
        pool);
    services.reportProvider = api;
    services.installer = installer;
    services.installManifestCache = installer;
    services.capabilityReportProvider = std::make_shared<LocalRuntimeCapabilityReportProvider>(
        std::make_shared<LocalActionVersionCache>(cache), InstalledPetRuntimeIndexBuilder{cache.paths, policy}, policy);
    services.memoryStore = memory;
    services.policyProvider = policy;
    const auto coordinator =
        std::make_shared<CountingCoordinator>(std::make_shared<RuntimeActionCoordinator>(std::move(services)));

    auto counters = std::make_shared<Counters>();
    // Not owned: they go with this scope, after the runner and the scheduler.
    const std::shared_ptr<async::Executor> runnerOn(std::shared_ptr<void>(), &runnerExecutor);
    const std::shared_ptr<async::Executor> schedulerOn(std::shared_ptr<void>(), &schedulerExecutor);
    auto runner = RuntimeUserInteractionRunner::make(coordinator, mainThreadCallbacks(main, counters), runnerOn);
    auto scheduler = RuntimeAmbientTickScheduler::make(coordinator, 3'600'000'000'000,
                                                       mainThreadCallbacks(main, counters), schedulerOn);

    constexpr int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        // Both strands are idle, so the first job each is given is the step after its switch onto it.
        runnerExecutor.arm();
        schedulerExecutor.arm();
        const auto direction = round % 2 ? PetLocomotionDirection::left : PetLocomotionDirection::right;
        auto stroll = async::spawn(background, runner->handleLocomotion(PetLocomotionSurface::desktop, direction,
                                                                        40, 1, RuntimeLocomotionSource::automatic));
        auto tick = async::spawn(background, scheduler->runOnce());
        stroll.wait();
        tick.wait();
        ASSERT_TRUE(runnerExecutor.waitUntilIdle());
        ASSERT_TRUE(schedulerExecutor.waitUntilIdle());
    }

    EXPECT_EQ(meetings.load(), rounds);
    // Neither actor lost its event to the other, and none failed.
    EXPECT_EQ(coordinator->strolls.load(), rounds);
    EXPECT_EQ(coordinator->ticks.load(), rounds);
    EXPECT_EQ(counters->errors.load(), 0);
    async::spawn(background, memory->flush()).wait();
    EXPECT_TRUE(std::filesystem::exists(root / "runtime-memory.v1.json"));

    const std::weak_ptr<RuntimeUserInteractionRunner> runnerAlive = runner;
    const std::weak_ptr<RuntimeAmbientTickScheduler> schedulerAlive = scheduler;
    runner.reset();
    scheduler.reset();
    const auto deadline = std::chrono::steady_clock::now() + testing::patientDuration(10);
    while (!(runnerAlive.expired() && schedulerAlive.expired()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(runnerAlive.expired() && schedulerAlive.expired());
}

}  // namespace
}  // namespace plovtern
