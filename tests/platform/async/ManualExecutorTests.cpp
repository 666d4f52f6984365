/*
 * Drives a ManualExecutor by hand and checks which jobs and timers run, in what order and at what
 * reading of its clock. Posted jobs wait for runUntilIdle() or advanceBy(). The clock is virtual
 * and moves with advanceBy(), so delays cost no real time and instants can be compared exactly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/async/ManualExecutor.hpp"

using plovtern::async::ManualExecutor;

TEST(ManualExecutor, RunsPostedJobsInOrderIncludingJobsPostedByJobs) {
    ManualExecutor executor;
    std::vector<std::string> order;
    executor.post([&] {
        order.push_back("a");
        // Posted while "a" runs, so it queues behind "b"; the same runUntilIdle() call still picks
        // it up, which makes the count 3.
        executor.post([&] { order.push_back("c"); });
    });
    executor.post([&] { order.push_back("b"); });
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(executor.runUntilIdle(), 3u);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(executor.now(), 0.0);
}

TEST(ManualExecutor, AdvanceFiresEachTimerAtItsOwnInstant) {
    // The clock starts at 100, so the recorded instants are absolute: a delay of 3 fires at 103.
    ManualExecutor executor(100);
    std::vector<std::pair<std::string, double>> fired;
    auto record = [&](std::string name) { fired.emplace_back(std::move(name), executor.now()); };
    executor.postAfter(3, [&] { record("three"); });
    executor.postAfter(1, [&] {
        record("one");
        // Set from inside a timer: due at 1 + 0.5, within the jump.
        executor.postAfter(0.5, [&] { record("one-and-a-half"); });
        executor.post([&] { record("posted-at-one"); });
    });
    executor.postAfter(1, [&] { record("one-again"); });  // same instant: set order
    executor.postAfter(10, [&] { record("ten"); });

    // Jumps from 100 to 105 but stops at each deadline on the way; "ten", due at 110, stays
    // pending.
    executor.advanceBy(5);

    // Work a timer posts runs before the next timer, even one due at the same instant.
    const std::vector<std::pair<std::string, double>> expected{
        {"one", 101}, {"posted-at-one", 101}, {"one-again", 101}, {"one-and-a-half", 101.5}, {"three", 103}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(executor.now(), 105);
    EXPECT_EQ(executor.timerCount(), 1u);
    EXPECT_EQ(executor.nextTimerDeadline(), 110);
}

TEST(ManualExecutor, CancelledTimerNeverFiresAndOddDelaysAreClamped) {
    ManualExecutor executor;
    int fired = 0;
    auto id = executor.postAfter(1, [&] { ++fired; });
    // A negative or NaN delay counts as zero, so advanceBy(0) fires both. The distinct increments
    // show which ran: 10 + 100 = 110, with no 1 from the cancelled timer.
    executor.postAfter(-5, [&] { fired += 10; });
    executor.postAfter(std::numeric_limits<double>::quiet_NaN(), [&] { fired += 100; });
    executor.cancelTimer(id);
    executor.cancelTimer(id);      // twice is harmless
    executor.cancelTimer(424242);  // unknown is harmless
    executor.advanceBy(0);
    EXPECT_EQ(fired, 110);
    // Passes instant 1, where the cancelled timer was due.
    executor.advanceBy(2);
    EXPECT_EQ(fired, 110);
}

TEST(ManualExecutor, ExceptionFromAJobReachesTheRunner) {
    ManualExecutor executor;
    executor.post([] { throw std::runtime_error("boom"); });
    int after = 0;
    executor.post([&] { ++after; });
    // The exception leaves through runUntilIdle() itself; the job queued behind the throwing one
    // must survive it and run exactly once.
    EXPECT_THROW(executor.runUntilIdle(), std::runtime_error);
    executor.runUntilIdle();
    EXPECT_EQ(after, 1);
}
