/*
 * Checks who keeps a task, its owner and its outcome when something is replaced, cancelled,
 * destroyed or fails. Tasks sleep on a ManualExecutor's virtual clock, so a test can cancel or
 * drop an owner while a task is suspended and then advance time to see what still happens. Results
 * are read from the handle after the executor has run, since nothing progresses in between.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/Async.hpp"
#include "platform/async/TaskSlot.hpp"
#include "platform/async/WeakOwner.hpp"

using namespace plovtern::async;

namespace {

// The log is held by reference and must outlive the task, while the name is moved into the frame.
// A cancelled sleep throws at the co_await, so the name is logged only when the sleep ran its full
// time.
Task<void> napThenRecord(double seconds, std::vector<std::string>& log, std::string name) {
    co_await sleepFor(seconds);
    log.push_back(std::move(name));
}

struct Walker {
    int steps = 0;
};

// Takes a step, then waits a second, for as long as the walker lives.
Task<void> walk(WeakOwner<Walker> walker, int* wakesAfterTheWalkerWent) {
    // Takes a strong hold on the walker. If it is already gone the task ends here, without
    // counting a wake.
    if (!walker.take()) co_return;
    for (;;) {
        ++walker->steps;
        // The hold is released for the length of the wait and taken again afterwards. The walker
        // may have died meanwhile, so it must be tested before the next use.
        co_await walker.across(sleepFor(1));
        if (!walker) {
            ++*wakesAfterTheWalkerWent;
            co_return;
        }
    }
}

}  // namespace

TEST(TaskSlot, ANewTaskCancelsTheOneItReplacesAndOnlyTheNewestFinishes) {
    ManualExecutor executor;
    std::vector<std::string> log;
    TaskSlot<> slot;
    EXPECT_TRUE(slot.isEmpty());
    const auto first = slot.replace(executor, napThenRecord(1, log, "first"));
    slot.replace(executor, napThenRecord(1, log, "second"));
    // Replacing cancels at once, before the executor has run anything.
    EXPECT_TRUE(first.isCancelled());
    EXPECT_FALSE(slot.holds(first));
    EXPECT_TRUE(slot.isRunning());
    executor.advanceBy(2);
    EXPECT_EQ(log, std::vector<std::string>{"second"});
    EXPECT_FALSE(slot.isRunning());
    // A finished task keeps its place until it is cleared, replaced or taken, so "not running"
    // does not mean "empty".
    EXPECT_FALSE(slot.isEmpty());

    // A finished task clears only its own place.
    const auto third = slot.replace(executor, napThenRecord(1, log, "third"));
    // The slot now holds the third task, so clearing on behalf of the first must leave it alone.
    EXPECT_FALSE(slot.clearIfHolds(first));
    EXPECT_TRUE(slot.clearIfHolds(third));
    EXPECT_TRUE(slot.isEmpty());
    // Clearing only lets go of the handle; unlike cancel(), it does not stop the task.
    EXPECT_FALSE(third.isCancelled());
}

TEST(TaskSlot, CancelEmptiesTheSlotAndTakeHandsTheTaskOverUncancelled) {
    ManualExecutor executor;
    std::vector<std::string> log;
    TaskSlot<> slot;
    const auto cancelled = slot.replace(executor, napThenRecord(1, log, "cancelled"));
    slot.cancel();
    EXPECT_TRUE(cancelled.isCancelled());
    EXPECT_TRUE(slot.isEmpty());
    slot.cancel();  // nothing left: harmless

    slot.replace(executor, napThenRecord(1, log, "taken"));
    // With the handle moved out, the next replace() finds nothing to cancel, so both tasks reach
    // their log line.
    const auto taken = slot.take();
    EXPECT_TRUE(slot.isEmpty());
    slot.replace(executor, napThenRecord(1, log, "next"));
    executor.advanceBy(2);
    EXPECT_FALSE(taken.isCancelled());
    EXPECT_EQ(log, (std::vector<std::string>{"taken", "next"}));
}

TEST(WeakOwner, ATaskHoldsItsOwnerOnlyBetweenWaitsAndStopsOnceItIsGone) {
    ManualExecutor executor;
    auto walker = std::make_shared<Walker>();
    int wakesAfterTheWalkerWent = 0;
    // Only a weak pointer goes in; the body receives it as a WeakOwner, followed by the remaining
    // arguments.
    const auto task = spawnBound(executor, std::weak_ptr<Walker>(walker), walk, &wakesAfterTheWalkerWent);
    executor.runUntilIdle();
    EXPECT_EQ(walker->steps, 1);
    EXPECT_EQ(walker.use_count(), 1);  // the waiting task holds nothing
    // The first step was taken at 0, and the wakes at 1 and 2 add two more, giving 3.
    executor.advanceBy(2);
    EXPECT_EQ(walker->steps, 3);
    // This drops the last strong reference, as the count of 1 above showed. The wake at 3 then
    // finds no walker, counts itself once and ends the task.
    walker.reset();
    executor.advanceBy(1);
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(wakesAfterTheWalkerWent, 1);
}

TEST(WeakOwner, AnOwnerGoneBeforeTheTaskStartsIsNeverTaken) {
    ManualExecutor executor;
    auto walker = std::make_shared<Walker>();
    int wakes = 0;
    const auto task = spawnBound(executor, std::weak_ptr<Walker>(walker), walk, &wakes);
    // The task is spawned but has not run yet, so its first take() fails and it returns before
    // reaching the loop.
    walker.reset();
    executor.runUntilIdle();
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(wakes, 0);
}

TEST(WeakOwner, AFailureAcrossAWaitPassesOnWithTheOwnerHeldAgain) {
    ManualExecutor executor;
    auto walker = std::make_shared<Walker>();
    auto failing = []() -> Task<int> {
        co_await sleepFor(1);
        throw std::runtime_error("lost");
    };
    auto body = [](WeakOwner<Walker> owner, auto makeFailure) -> Task<bool> {
        (void)owner.take();
        try {
            (void)co_await owner.across(makeFailure());
        } catch (const std::runtime_error&) {
        }
        // True only if across() took the owner again before letting the exception out, so a catch
        // block may go on using the owner.
        co_return static_cast<bool>(owner);
    };
    const auto task = spawnBound(executor, std::weak_ptr<Walker>(walker), body, failing);
    executor.advanceBy(2);
    ASSERT_TRUE(task.isDone());
    EXPECT_TRUE(task.result());
}

TEST(UntilCancelled, AnswersTheValueOrNoneWhenTheWaitingTaskIsCancelled) {
    ManualExecutor executor;
    auto value = []() -> Task<int> {
        co_await sleepFor(1);
        co_return 7;
    };
    // A task with a value yields an optional, empty on cancellation. A void wait has no value to
    // carry, so the nap below yields a bool instead: true when it ran to its end.
    auto waitForValue = [](auto make) -> Task<std::optional<int>> { co_return co_await untilCancelled(make()); };
    const auto finished = spawn(executor, waitForValue(value));
    const auto cancelled = spawn(executor, waitForValue(value));
    auto nap = []() -> Task<bool> { co_return co_await untilCancelled(sleepFor(1)); };
    const auto napCancelled = spawn(executor, nap());
    const auto napFinished = spawn(executor, nap());
    // Lets all four tasks reach their sleeps first, so that the cancels land in the middle of a
    // wait.
    executor.runUntilIdle();
    cancelled.cancel();
    napCancelled.cancel();
    executor.advanceBy(2);
    EXPECT_EQ(finished.result(), 7);
    EXPECT_EQ(cancelled.result(), std::nullopt);
    EXPECT_FALSE(napCancelled.result());
    EXPECT_TRUE(napFinished.result());

    // Only cancellation is turned into an empty answer; any other exception passes through. The
    // co_return after the throw is never reached but makes the inner lambda a coroutine, so the
    // exception is raised inside the task and not by the call that creates it.
    auto failing = []() -> Task<bool> {
        co_return co_await untilCancelled([]() -> Task<void> {
            throw std::runtime_error("not a cancellation");
            co_return;
        }());
    };
    const auto failed = spawn(executor, failing());
    executor.runUntilIdle();
    EXPECT_THROW(failed.result(), std::runtime_error);
}

// A switch of executor awaited in a helper's frame would move that frame, not the caller: the helpers refuse it.
template <class A>
concept UntilCancelledAccepts = requires(A&& awaitable) { untilCancelled(std::forward<A>(awaitable)); };
// A call that does not compile makes the concept false instead of breaking the build, so a refusal
// can be asserted.
template <class A>
concept AcrossAccepts = requires(WeakOwner<Walker>& owner, A&& awaitable) { owner.across(std::forward<A>(awaitable)); };

TEST(UntilCancelled, RefusesASwitchOfExecutorWhichWouldMoveOnlyTheHelpersFrame) {
    using Switch = decltype(switchTo(std::declval<Executor&>()));
    using Sleep = decltype(sleepFor(1));
    // These checks are settled at compile time. The accepted types below guard against a
    // constraint so strict that it refuses ordinary waits too.
    static_assert(!UntilCancelledAccepts<Switch>);
    static_assert(!AcrossAccepts<Switch>);
    static_assert(UntilCancelledAccepts<Sleep>);
    static_assert(AcrossAccepts<Sleep>);
    static_assert(UntilCancelledAccepts<Task<int>>);
    static_assert(AcrossAccepts<Task<int>>);
}

TEST(Attempt, HandsBackTheValueOrTheFailureAndLetsCancellationThrough) {
    ManualExecutor executor;
    auto attemptOf = [](bool fail) -> Task<std::string> {
        auto work = [](bool failing) -> Task<int> {
            co_await sleepFor(1);
            if (failing) throw std::runtime_error("refused");
            co_return 3;
        };
        // The outcome converts to false when the work failed, and then its failure holds the
        // exception; otherwise its value is set.
        auto outcome = co_await attempt(work(fail));
        if (!outcome) {
            try {
                // An exception_ptr cannot be read directly, so it is rethrown to reach the
                // message.
                std::rethrow_exception(outcome.failure);
            } catch (const std::exception& error) {
                co_return std::string("failed: ") + error.what();
            }
        }
        co_return "value " + std::to_string(*outcome.value);
    };
    const auto succeeded = spawn(executor, attemptOf(false));
    const auto failed = spawn(executor, attemptOf(true));
    const auto cancelled = spawn(executor, attemptOf(false));
    executor.runUntilIdle();
    // Cancelled while the work sleeps. attempt() must not store this as a failure, or the result
    // would be a "failed: " string instead of a throw.
    cancelled.cancel();
    executor.advanceBy(2);
    EXPECT_EQ(succeeded.result(), "value 3");
    EXPECT_EQ(failed.result(), "failed: refused");
    EXPECT_THROW(cancelled.result(), TaskCancelled);
}
