/*
 * Tests that install requests for one pet and version share a single pipeline run, that other
 * requests run beside it, and that a run depends neither on the caller who started it nor on the
 * coordinator's lifetime. The scripted pipeline puts its run number into its result or failure,
 * which tells the tests whose outcome a caller received. All but the last test drive manual
 * executors: they spawn callers, drain the queued work and then move virtual time. The last
 * repeats the sharing on a real thread pool.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "director_install/DirectorPackInstallCoordinator.hpp"
#include "director_install/BorrowedExecutor.hpp"
#include "platform/async/Async.hpp"
#include "support/FailureTesting.hpp"

using namespace plovtern;
using namespace plovtern::testing;

namespace {

// A scripted install pipeline: counts its runs, takes `seconds` of virtual time, then answers or fails.
struct FakePipeline {
    // Shared by pointer between the test, the operations and the running coroutines, so the counts
    // stay valid whichever of them ends first.
    struct Counters {
        int started = 0;
        int running = 0;
        // The highest overlap seen, which tells runs side by side from runs one after another.
        int maxRunning = 0;
    };
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    double seconds = 1;
    std::string failureCode;  // "" for a result

    // Copies the settings as they are now, so later changes to the pipeline do not affect an
    // operation already made. Nothing is counted until the returned function is called and its
    // task runs.
    DirectorPackInstallCoordinator::Operation operation(std::string petId, std::string versionId) const {
        return [counters = counters, seconds = seconds, failureCode = failureCode, petId, versionId]() {
            return run(counters, seconds, failureCode, petId, versionId);
        };
    }

    // A static function with parameters by value: the coroutine frame owns its copies, whereas a
    // coroutine lambda would read its captures from a closure that may already be destroyed.
    static async::Task<DirectorPackInstallResult> run(std::shared_ptr<Counters> counters, double seconds,
                                                      std::string failureCode, std::string petId,
                                                      std::string versionId) {
        ++counters->started;
        // Taken before the first suspension, so the number follows the order of starting even when
        // runs overlap.
        const int run = counters->started;
        // The increment happens inside the comparison: with two runs active, a third raises
        // running to 3 and maxRunning to at least 3.
        counters->maxRunning = std::max(counters->maxRunning, ++counters->running);
        try {
            co_await async::sleepFor(seconds);
        } catch (...) {
            // A wait that ends in an exception, such as a cancellation, must lower the count too
            // before the exception travels on.
            --counters->running;
            throw;
        }
        // Lowered ahead of the scripted failure, so a failed run is counted as ended as well.
        --counters->running;
        if (!failureCode.empty()) throw DesktopBridgeFailure(failureCode, "run " + std::to_string(run) + " failed");
        DirectorPackInstallResult result;
        result.petId = petId;
        result.binding.versionId = versionId;
        result.packDirectory = "/packs/" + petId + "/" + versionId + "/run-" + std::to_string(run);
        co_return result;
    }
};

class DirectorPackInstallCoordinatorTest : public ::testing::Test {
protected:
    async::ManualExecutor executor;
    // Borrows the executor, which is declared first and therefore destroyed after the coordinator.
    DirectorPackInstallCoordinator coordinator{borrowed(executor)};
    FakePipeline pipeline;

    async::TaskHandle<DirectorPackInstallResult> request(const std::string& petId, const std::string& versionId,
                                                         async::Executor* on = nullptr) {
        return async::spawn(on ? *on : executor,
                            coordinator.install(petId, versionId, pipeline.operation(petId, versionId)));
    }
};

TEST_F(DirectorPackInstallCoordinatorTest, CallersOfOnePetAndVersionShareOneRunAndItsOutcome) {
    struct Case {
        std::string name;
        std::string failureCode;
    };
    for (const auto& c : std::vector<Case>{{"result", ""}, {"failure", "download_failed"}}) {
        SCOPED_TRACE(c.name);
        // Brings new counters for each outcome, while the coordinator is kept and must have no
        // entry left from the previous round.
        pipeline = FakePipeline{};
        pipeline.failureCode = c.failureCode;

        // The run starts at time 0 and lasts one second. The second caller joins at once, the
        // third after half a second, and the next half second completes all three together.
        auto first = request("pet-1", "version-1");
        executor.runUntilIdle();
        const auto firstRun = coordinator.inFlightRun("pet-1", "version-1");
        ASSERT_TRUE(firstRun);
        // Joins while the first is running; its own operation is never started.
        auto second = request("pet-1", "version-1");
        executor.advanceBy(0.5);
        auto third = request("pet-1", "version-1");
        executor.advanceBy(0.5);

        ASSERT_TRUE(first.isDone() && second.isDone() && third.isDone());
        EXPECT_EQ(pipeline.counters->started, 1);
        EXPECT_EQ(coordinator.inFlightCount(), 0u);
        if (c.failureCode.empty()) {
            EXPECT_EQ(first.result().packDirectory, "/packs/pet-1/version-1/run-1");
            EXPECT_EQ(second.result().packDirectory, first.result().packDirectory);
            EXPECT_EQ(third.result().packDirectory, first.result().packDirectory);
        } else {
            for (const auto* handle : {&first, &second, &third}) {
                const auto failure = failureOf([&] { handle->result(); });
                EXPECT_EQ(failure.code, c.failureCode);
                // The number 1 in each message shows that the callers received the same run's
                // failure, not failures of their own.
                EXPECT_EQ(failure.message, "run 1 failed");
            }
        }

        // Ended is gone: the next request starts a run of its own, under a new identity.
        auto later = request("pet-1", "version-1");
        executor.runUntilIdle();
        const auto laterRun = coordinator.inFlightRun("pet-1", "version-1");
        ASSERT_TRUE(laterRun);
        // Distinct identities let a caller of an ended run tell its own entry from a later one for
        // the same pet and version.
        EXPECT_NE(*laterRun, *firstRun);
        executor.advanceBy(1);
        ASSERT_TRUE(later.isDone());
        EXPECT_EQ(pipeline.counters->started, 2);
        if (c.failureCode.empty()) {
            EXPECT_EQ(later.result().packDirectory, "/packs/pet-1/version-1/run-2");
        }
    }
}

// Each request shares at most the pet or the version with another, so a key made of only one of
// them would merge two runs.
TEST_F(DirectorPackInstallCoordinatorTest, OtherVersionsAndOtherPetsRunSideBySide) {
    auto a = request("pet-1", "version-1");
    auto b = request("pet-1", "version-2");
    auto c = request("pet-2", "version-1");
    executor.runUntilIdle();
    EXPECT_EQ(pipeline.counters->started, 3);
    // Three at once, not merely three in total: none waited for another to finish.
    EXPECT_EQ(pipeline.counters->maxRunning, 3);
    EXPECT_EQ(coordinator.inFlightCount(), 3u);

    executor.advanceBy(1);
    ASSERT_TRUE(a.isDone() && b.isDone() && c.isDone());
    EXPECT_EQ(a.result().binding.versionId, "version-1");
    EXPECT_EQ(b.result().binding.versionId, "version-2");
    EXPECT_EQ(c.result().petId, "pet-2");
}

TEST_F(DirectorPackInstallCoordinatorTest, ACancelledCallerStopsWaitingWhileTheRunGoesOnForOthers) {
    auto leaving = request("pet-1", "version-1");
    executor.runUntilIdle();
    leaving.cancel();
    // Cancelling is only a request; the caller has to be resumed before it ends.
    executor.runUntilIdle();
    ASSERT_TRUE(leaving.isDone());
    EXPECT_THROW(leaving.result(), async::TaskCancelled);
    // The run stays registered without any caller waiting for it, which is what lets the next
    // request join.
    EXPECT_EQ(coordinator.inFlightCount(), 1u);

    auto staying = request("pet-1", "version-1");
    executor.advanceBy(1);
    ASSERT_TRUE(staying.isDone());
    EXPECT_EQ(staying.result().packDirectory, "/packs/pet-1/version-1/run-1");
    EXPECT_EQ(pipeline.counters->started, 1);
    EXPECT_EQ(coordinator.inFlightCount(), 0u);
}

TEST_F(DirectorPackInstallCoordinatorTest, ALateCallerOfAnEndedRunLeavesTheNewerRunInPlace) {
    // Runs on their own executor, callers on two others, so each side can be held back.
    async::ManualExecutor installs;
    async::ManualExecutor oldCallers;
    async::ManualExecutor newCallers;
    DirectorPackInstallCoordinator shared(borrowed(installs));
    // With no waiting time the run can finish by draining its executor, without moving the clock.
    pipeline.seconds = 0;

    auto old = async::spawn(oldCallers, shared.install("pet-1", "version-1", pipeline.operation("pet-1", "version-1")));
    // Registers the run and leaves the caller waiting; the run itself is queued on the other
    // executor.
    oldCallers.runUntilIdle();
    installs.runUntilIdle();  // the run ends and leaves; its caller has not woken yet
    // The entry is removed on the run's side, so it is gone even while its caller is held back.
    EXPECT_EQ(shared.inFlightCount(), 0u);
    EXPECT_FALSE(old.isDone());

    auto newer =
        async::spawn(newCallers, shared.install("pet-1", "version-1", pipeline.operation("pet-1", "version-1")));
    newCallers.runUntilIdle();
    const auto newerRun = shared.inFlightRun("pet-1", "version-1");
    ASSERT_TRUE(newerRun);

    oldCallers.runUntilIdle();  // the old caller finishes its own run's entry, which is no longer there
    ASSERT_TRUE(old.isDone());
    EXPECT_EQ(old.result().packDirectory, "/packs/pet-1/version-1/run-1");
    // Removing the entry by pet and version alone would have dropped the newer run here, and a
    // further request would then have started a duplicate.
    EXPECT_EQ(shared.inFlightRun("pet-1", "version-1"), newerRun);

    // The order matters: the run has to finish before draining its caller's executor can complete
    // the caller.
    installs.runUntilIdle();
    newCallers.runUntilIdle();
    ASSERT_TRUE(newer.isDone());
    EXPECT_EQ(newer.result().packDirectory, "/packs/pet-1/version-1/run-2");
    EXPECT_EQ(shared.inFlightCount(), 0u);
}

TEST_F(DirectorPackInstallCoordinatorTest, ARunOutlivesItsCoordinator) {
    auto owned = std::make_unique<DirectorPackInstallCoordinator>(borrowed(executor));
    auto waiting = async::spawn(executor, owned->install("pet-1", "version-1", pipeline.operation("pet-1", "version-1")));
    executor.runUntilIdle();
    // Destroyed in the middle of the run, so both the run and its waiting caller must hold what
    // they need themselves.
    owned.reset();
    executor.advanceBy(1);
    ASSERT_TRUE(waiting.isDone());
    EXPECT_EQ(waiting.result().petId, "pet-1");
}

TEST(DirectorPackInstallCoordinatorThreads, CallersOnManyThreadsEachGetTheirVersionsOutcome) {
    async::ThreadPool pool("DirectorPackInstallCoordinatorTests", 4);
    DirectorPackInstallCoordinator coordinator(borrowed(pool));
    auto started = std::make_shared<std::atomic<int>>(0);
    auto release = std::make_shared<std::atomic<bool>>(false);
    const std::vector<std::string> versions{"version-1", "version-2", "version-3"};

    // Each run holds on until every caller has been started, so callers mostly join a running one.
    auto operationFor = [&](const std::string& versionId) -> DirectorPackInstallCoordinator::Operation {
        return [started, release, versionId]() {
            // The inner lambda captures nothing and receives everything by value, so the coroutine
            // does not depend on the outer closure staying alive.
            return [](std::shared_ptr<std::atomic<int>> started, std::shared_ptr<std::atomic<bool>> release,
                      std::string versionId) -> async::Task<DirectorPackInstallResult> {
                ++*started;
                while (!release->load()) co_await async::sleepFor(0.001);
                DirectorPackInstallResult result;
                result.binding.versionId = versionId;
                co_return result;
            }(started, release, versionId);
        };
    };

    std::vector<async::TaskHandle<DirectorPackInstallResult>> callers;
    // Eight rounds over three versions make 24 callers on four threads, in the repeating order
    // version-1, version-2, version-3.
    for (int round = 0; round < 8; ++round) {
        for (const auto& version : versions) {
            callers.push_back(async::spawn(pool, coordinator.install("pet-1", version, operationFor(version))));
        }
    }
    // Has to come before the waits below, since no run ends until this is set.
    release->store(true);
    for (std::size_t i = 0; i < callers.size(); ++i) {
        // The remainder recovers the version from the spawning order: index 4 gives 4 % 3 = 1,
        // which is "version-2".
        EXPECT_EQ(callers[i].wait().binding.versionId, versions[i % versions.size()]);
    }
    // A lower bound only: a caller that reaches the coordinator after its version's run has ended
    // starts another one.
    EXPECT_GE(started->load(), static_cast<int>(versions.size()));
    EXPECT_EQ(coordinator.inFlightCount(), 0u);
}

}  // namespace
