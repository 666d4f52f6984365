/*
 * Runs an ambient tick loop against a hand-driven clock and checks when ticks happen and what they
 * lead to. The scheduler sends each tick to a scripted coordinator, whose answer the test gives
 * later by call index, and hands results to a recording host. Coordinator and host write into one
 * shared journal, so a comparison with it also checks the order across both. Time moves only when
 * a test advances the executor; draining it runs ready work at the current time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RunnerFakes.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "runtimehost/RuntimeAmbientTickScheduler.hpp"

namespace plovtern {
namespace {

using testing::Gate;
using testing::installedAction;
using testing::Journal;
using testing::RecordingHost;
using testing::ScriptedCoordinator;
using Scheduler = RuntimeAmbientTickScheduler;

// Intervals are given in nanoseconds while the executor's clock counts seconds, so from the
// starting time of 100 this interval leads to a deadline of 110.
constexpr std::uint64_t tenSeconds = 10'000'000'000;

class RuntimeAmbientTickSchedulerTest : public ::testing::Test {
protected:
    // Unanswered coordinator calls and a play still held at the gate are given up first, because a
    // tick waiting on either keeps its scheduler alive. The final drain then lets the released
    // coroutines finish while the fixture's members still exist.
    void TearDown() override {
        coordinator->abandonPending();
        if (host.holdPlay) host.holdPlay->abandon();
        scheduler.reset();
        executor->runUntilIdle();
    }

    std::shared_ptr<Scheduler> makeScheduler(std::uint64_t intervalNanoseconds) {
        return Scheduler::make(coordinator, intervalNanoseconds, host.callbacks(), executor);
    }
    void start(bool runImmediately) { await(scheduler->start(runImmediately)); }
    void stop() { await(scheduler->stop()); }
    void updateInterval(std::uint64_t value) { await(scheduler->updateIntervalNanoseconds(value)); }
    // Drains without moving the clock, so a task that needs a timer or a coordinator answer fails
    // here. The assertion leaves only this helper; the test body goes on after it.
    void await(async::Task<void> task) {
        auto handle = async::spawn(*executor, std::move(task));
        executor->runUntilIdle();
        ASSERT_TRUE(handle.isDone());
    }
    void run() { executor->runUntilIdle(); }
    double now() const { return executor->now(); }
    // Follow-up events such as a finished playback land in the same call list, so the total number
    // of calls is not the number of ticks.
    std::size_t tickCount() {
        std::size_t ticks = 0;
        for (std::size_t i = 0; i < coordinator->callCount(); ++i)
            ticks += coordinator->call(i).kind == RuntimeEventKind::ambientTick;
        return ticks;
    }

    // Members are built in this order, and makeScheduler uses the coordinator, the host and the
    // executor, so the scheduler has to stay last.
    std::shared_ptr<async::ManualExecutor> executor = std::make_shared<async::ManualExecutor>(100);
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<ScriptedCoordinator> coordinator = std::make_shared<ScriptedCoordinator>(journal);
    RecordingHost host{journal};
    std::shared_ptr<Scheduler> scheduler = makeScheduler(tenSeconds);
};

// The tick due at 110 is answered at 113, which puts the next one at 113 + 10 = 123 rather than at
// 120.
TEST_F(RuntimeAmbientTickSchedulerTest, EachTickComesOneIntervalAfterThePreviousOneFinished) {
    start(false);
    EXPECT_TRUE(scheduler->isRunning());
    EXPECT_EQ(coordinator->callCount(), 0u);
    ASSERT_EQ(executor->nextTimerDeadline(), 110);

    executor->advanceTo(110);
    ASSERT_EQ(coordinator->callCount(), 1u);
    const auto& tick = coordinator->call(0);
    EXPECT_EQ(tick.kind, RuntimeEventKind::ambientTick);
    EXPECT_TRUE(tick.payload.empty());
    EXPECT_TRUE(tick.signalOverrides.empty());
    EXPECT_TRUE(tick.resolvePlayback);

    // Nothing waits while the tick is with the coordinator, and the time it takes is not subtracted.
    EXPECT_EQ(executor->timerCount(), 0u);
    executor->advanceTo(113);
    coordinator->answer(0, installedAction("sit", "v1"));
    run();
    EXPECT_EQ(*journal, (Journal{"event ambient.tick", "play sit/v1", "changed"}));
    EXPECT_EQ(executor->nextTimerDeadline(), 123);

    executor->advanceTo(123);
    EXPECT_EQ(tickCount(), 2u);
}

TEST_F(RuntimeAmbientTickSchedulerTest, StartingImmediatelyTicksAtOnceButOnlyForTheFirstStart) {
    start(true);
    ASSERT_EQ(coordinator->callCount(), 1u);
    // Answering without an action ends the first tick, and only then does the loop set its timer.
    // The clock still stands at 100, hence 110.
    coordinator->answer(0, std::nullopt);
    run();
    EXPECT_EQ(executor->nextTimerDeadline(), 110);

    start(true);
    EXPECT_EQ(coordinator->callCount(), 1u);
    EXPECT_EQ(executor->timerCount(), 1u) << "one loop";
}

TEST_F(RuntimeAmbientTickSchedulerTest, AnIntervalOfZeroIsOneNanosecond) {
    scheduler = makeScheduler(0);
    start(false);
    EXPECT_EQ(executor->nextTimerDeadline(), 100 + 1e-9);

    // Replacing the scheduler drops the first one while it sleeps, which ends its loop, so the
    // deadline read at the end belongs to the second. This half covers a zero that arrives through
    // an update instead of at construction.
    scheduler = makeScheduler(tenSeconds);
    start(false);
    updateInterval(0);
    EXPECT_EQ(executor->nextTimerDeadline(), 100 + 1e-9);
}

TEST_F(RuntimeAmbientTickSchedulerTest, ANewIntervalRestartsARunningLoopFromZeroWithoutATick) {
    start(false);
    executor->advanceTo(104);

    updateInterval(tenSeconds);  // the same: the wait goes on
    EXPECT_EQ(executor->nextTimerDeadline(), 110);
    EXPECT_EQ(executor->timerCount(), 1u);

    // The wait starts over at the time of the change: 104 + 20 = 124, not 100 + 20. Advancing to
    // 123 first passes the old deadline of 110 and shows that it no longer counts.
    updateInterval(20'000'000'000);
    EXPECT_EQ(coordinator->callCount(), 0u);
    EXPECT_EQ(executor->timerCount(), 1u);
    EXPECT_EQ(executor->nextTimerDeadline(), 124);
    executor->advanceTo(123);
    EXPECT_EQ(coordinator->callCount(), 0u) << "the tick the old loop waited for never comes";
    executor->advanceTo(124);
    EXPECT_EQ(tickCount(), 1u);
}

TEST_F(RuntimeAmbientTickSchedulerTest, AStoppedSchedulerOnlyKeepsANewInterval) {
    updateInterval(5'000'000'000);
    EXPECT_FALSE(scheduler->isRunning());
    EXPECT_EQ(executor->timerCount(), 0u);
    start(false);
    EXPECT_EQ(executor->nextTimerDeadline(), 105);
}

// Runs a single tick without starting the loop. The answer is false because there was no action to
// hand over, yet the host still hears of the change.
TEST_F(RuntimeAmbientTickSchedulerTest, ATickWithoutActionOnlyTellsTheRuntimeChanged) {
    auto tick = async::spawn(*executor, scheduler->runOnce());
    run();
    coordinator->answer(0, std::nullopt);
    run();
    EXPECT_FALSE(tick.result());
    EXPECT_EQ(*journal, (Journal{"event ambient.tick", "changed"}));
}

TEST_F(RuntimeAmbientTickSchedulerTest, StoppingWhileTheCoordinatorWorksDropsTheTicksResult) {
    start(true);
    stop();
    EXPECT_FALSE(scheduler->isRunning());
    coordinator->answer(0, installedAction("sit", "v1"));
    run();
    EXPECT_EQ(*journal, (Journal{"event ambient.tick"}));
    EXPECT_EQ(executor->timerCount(), 0u);

    // Nor is a failure then reported.
    start(true);
    stop();
    // Call indices run on across restarts, so the second start's tick is call 1. Stopping came
    // first, so neither an error nor a change reaches the journal.
    coordinator->fail(1, std::make_exception_ptr(DesktopBridgeFailure("runtime_core_failed", "gone")));
    run();
    EXPECT_EQ(*journal, (Journal{"event ambient.tick", "event ambient.tick"}));
}

TEST_F(RuntimeAmbientTickSchedulerTest, CancellationAfterTheActionWasHandedOverSkipsTheChangeAndAnswersFalse) {
    host.holdPlay = std::make_shared<Gate>();
    auto tick = async::spawn(*executor, scheduler->runOnce());
    run();
    coordinator->answer(0, installedAction("sit", "v1"));
    run();
    ASSERT_EQ(host.holdPlay->waiting(), 1u);
    // The host already has the action but has not returned from playing it. Cancelling cannot take
    // the play entry back; it suppresses what would follow, the change notice and the true result.
    tick.cancel();
    host.holdPlay->open();
    run();
    EXPECT_FALSE(tick.result());
    EXPECT_EQ(*journal, (Journal{"event ambient.tick", "play sit/v1"}));
}

// The failure arrives at 100 and replaces the change notice with one error entry. The loop then
// waits a full interval as after a successful tick, so the next one comes at 110.
TEST_F(RuntimeAmbientTickSchedulerTest, AFailedTickIsReportedOnceAndTheLoopGoesOn) {
    start(true);
    coordinator->fail(0, std::make_exception_ptr(DesktopBridgeFailure("runtime_request_unsupported", "no")));
    run();
    EXPECT_EQ(*journal, (Journal{"event ambient.tick", "error runtime_request_unsupported"}));
    EXPECT_EQ(executor->nextTimerDeadline(), 110);
    executor->advanceTo(110);
    EXPECT_EQ(tickCount(), 2u);
}

TEST_F(RuntimeAmbientTickSchedulerTest, ARefusedTickActionIsReportedFinishedWithoutResolvingPlaybackAgain) {
    host.playsActions = false;
    // The follow-up event is sent from within the same tick, so its answer is scripted beforehand.
    // It offers another action on purpose: if that were played, the journal would show a play of
    // other/v9.
    coordinator->answerAtOnce(RuntimeEventKind::playbackFinished, installedAction("other", "v9"));
    auto tick = async::spawn(*executor, scheduler->runOnce());
    run();
    coordinator->answer(0, installedAction("nap", "v2"));
    run();
    EXPECT_TRUE(tick.result());
    ASSERT_EQ(coordinator->callCount(), 2u);
    const auto& followUp = coordinator->call(1);
    EXPECT_EQ(followUp.kind, RuntimeEventKind::playbackFinished);
    EXPECT_EQ(followUp.payload, (JSONObject{{"actionId", "nap"}}));
    EXPECT_TRUE(followUp.signalOverrides.empty());
    EXPECT_FALSE(followUp.resolvePlayback);
    EXPECT_EQ(*journal, (Journal{"event ambient.tick", "play nap/v2", "event playback.finished", "changed"}));
}

TEST_F(RuntimeAmbientTickSchedulerTest, DroppingTheSchedulerBetweenTicksEndsTheLoopAtOnce) {
    start(false);
    ASSERT_EQ(executor->timerCount(), 1u);
    std::weak_ptr<Scheduler> weak = scheduler;
    scheduler.reset();
    // Checked before the executor runs again: the sleeping loop holds no owning reference even for
    // a moment. The 60 seconds later on would have covered six intervals.
    EXPECT_TRUE(weak.expired()) << "the loop holds it weakly while it sleeps";
    run();
    EXPECT_EQ(executor->timerCount(), 0u);
    executor->advanceBy(60);
    EXPECT_EQ(coordinator->callCount(), 0u);
}

// Here the reference is dropped while the coordinator still owes an answer. The tick completes in
// full, play and change included, then gives up the last reference, and no later tick follows.
TEST_F(RuntimeAmbientTickSchedulerTest, ARunningTickKeepsTheSchedulerUntilItEnds) {
    start(true);
    std::weak_ptr<Scheduler> weak = scheduler;
    scheduler.reset();
    ASSERT_FALSE(weak.expired());
    coordinator->answer(0, installedAction("sit", "v1"));
    run();
    EXPECT_EQ(*journal, (Journal{"event ambient.tick", "play sit/v1", "changed"}));
    EXPECT_TRUE(weak.expired());
    executor->advanceBy(60);
    EXPECT_EQ(coordinator->callCount(), 1u);
}

}  // namespace
}  // namespace plovtern
