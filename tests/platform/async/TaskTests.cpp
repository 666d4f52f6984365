/*
 * Pins down how tasks, handles and shared tasks behave when they finish, fail, are cancelled or
 * lose their executor. The tests run coroutines on a ManualExecutor, where work and time move only
 * when the test pumps it, so the state between two steps can be checked without threads or real
 * waiting. Where two executors take part, the test pumps them in turn to show which one holds the
 * next step. LifeTracker arguments count the coroutine frames that are still alive.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/Async.hpp"
#include "support/AsyncTesting.hpp"

using namespace plovtern::async;
using plovtern::testing::LifeTracker;
using plovtern::testing::runToCompletion;

namespace {

Task<int> answer() { co_return 42; }

// Owns the inner task through its parameter and consumes it by awaiting it as an rvalue. Two
// layers around answer() give 42, 84, 168.
Task<int> doubled(Task<int> inner) { co_return 2 * co_await std::move(inner); }

Task<std::unique_ptr<std::string>> boxed(std::string text) { co_return std::make_unique<std::string>(text); }

// The unreachable co_return makes this function a coroutine. Without it the exception would leave
// the call itself instead of the awaited task.
Task<int> failing() {
    throw std::runtime_error("broken pipe");
    co_return 0;
}

// name is copied into the frame, while log and clock are references and must outlive the sleep.
Task<void> sleeper(std::vector<std::pair<std::string, double>>& log, std::string name, double seconds,
                   Executor& clock) {
    co_await sleepFor(seconds);
    log.emplace_back(name, clock.now());
}

}  // namespace

TEST(Task, ValuesFlowThroughAwaitChains) {
    ManualExecutor executor;
    EXPECT_EQ(runToCompletion(executor, doubled(doubled(answer()))), 168);
    auto text = runToCompletion(executor, boxed("move-only"));
    EXPECT_EQ(*text, "move-only");
}

TEST(Task, IsLazyAndADroppedTaskNeverRuns) {
    std::atomic<int> alive{0};
    bool ran = false;
    {
        // Tracker and flag are passed as parameters because the lambda object is gone after this
        // statement. The temporary tracker is gone too, so the count of 1 below belongs to the
        // frame alone.
        auto task = [](LifeTracker, bool& flag) -> Task<void> {
            flag = true;
            co_return;
        }(LifeTracker(alive), ran);
        EXPECT_EQ(alive.load(), 1);  // the frame holds its argument
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(alive.load(), 0);
}

TEST(Task, ExceptionsReachTheAwaiterAndTheHandle) {
    ManualExecutor executor;
    auto catcher = []() -> Task<std::string> {
        try {
            // The exception crosses two tasks: doubled() does not handle it, so it passes from
            // failing() through it to this await.
            co_await doubled(failing());
        } catch (const std::runtime_error& error) {
            co_return std::string("caught: ") + error.what();
        }
        co_return "not thrown";
    };
    EXPECT_EQ(runToCompletion(executor, catcher()), "caught: broken pipe");

    // With no awaiter, the exception is kept in the handle and comes out when result() is called,
    // not while the executor runs.
    auto handle = spawn(executor, failing());
    executor.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.result(), std::runtime_error);
}

TEST(Task, InterleavingOnVirtualTimeIsDeterministic) {
    ManualExecutor executor;
    std::vector<std::pair<std::string, double>> log;
    // The returned handles are dropped at once, and the tasks still run to their end: dropping a
    // handle does not cancel.
    spawn(executor, sleeper(log, "slow", 2.0, executor));
    spawn(executor, sleeper(log, "fast", 0.5, executor));
    spawn(executor, sleeper(log, "zero", 0, executor));
    executor.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::pair<std::string, double>>{{"zero", 0}}));
    // The first advance passes 0.5 and ends at 1, yet the log must show 0.5: during a wake-up the
    // clock stands at the deadline, not at the end of the advance.
    executor.advanceBy(1);
    executor.advanceBy(1);
    EXPECT_EQ(log, (std::vector<std::pair<std::string, double>>{{"zero", 0}, {"fast", 0.5}, {"slow", 2.0}}));
}

TEST(Task, CancellationReachesASleepingGrandchild) {
    ManualExecutor executor;
    std::vector<std::string> events;
    // These lambdas capture by reference, and their coroutines reach the captures through the
    // lambda object. They are therefore named locals that live until the task has ended.
    auto grandchild = [&]() -> Task<void> {
        try {
            co_await sleepFor(3600);
            events.push_back("woke");
        } catch (const TaskCancelled&) {
            events.push_back("grandchild cancelled at " + std::to_string(executor.now()));
            // Throwing again ends the child as well, which is why "child went on" must not appear
            // in the events.
            throw;
        }
    };
    auto child = [&]() -> Task<void> {
        co_await grandchild();
        events.push_back("child went on");
    };
    auto parent = [&]() -> Task<int> {
        co_await child();
        co_return 1;
    };
    auto handle = spawn(executor, parent());
    // Starts the chain and leaves it suspended in the sleep, so that the cancel hits a pending
    // timer at time 1.
    executor.advanceBy(1);
    EXPECT_EQ(executor.timerCount(), 1u);
    handle.cancel();
    executor.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.result(), TaskCancelled);
    EXPECT_EQ(events, (std::vector<std::string>{"grandchild cancelled at 1.000000"}));
    EXPECT_EQ(executor.timerCount(), 0u) << "the sleep's timer is dropped, not left to fire";
}

TEST(Task, EveryCancellationPointThrowsOnceCancelled) {
    ManualExecutor executor;
    ManualExecutor other;
    auto probe = [&](int which) -> Task<std::string> {
        try {
            switch (which) {
                case 0: co_await checkCancellation(); break;
                case 1: co_await sleepFor(0); break;
                case 2: co_await switchTo(other); break;
            }
        } catch (const TaskCancelled&) {
            co_return "cancelled";
        }
        co_return "went on";
    };
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        auto handle = spawn(executor, probe(which));
        handle.cancel();  // before the task even started
        // The switch can carry the task to the other executor and back, so both are pumped, and
        // the first one again for the end.
        executor.runUntilIdle();
        other.runUntilIdle();
        executor.runUntilIdle();
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(handle.result(), "cancelled");
    }
    // Without cancellation the same points pass.
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        auto handle = spawn(executor, probe(which));
        // Moves no time, so the sleep of 0 has to pass at the current moment.
        executor.advanceBy(0);
        other.runUntilIdle();
        executor.runUntilIdle();
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(handle.result(), "went on");
    }
}

TEST(Task, CancellationIsNotAFailureUntilSomeoneAsks) {
    // A task may catch the cancellation and finish with a value of its own.
    ManualExecutor executor;
    auto handle = spawn(executor, []() -> Task<std::string> {
        try {
            co_await sleepFor(10);
        } catch (const TaskCancelled&) {
            co_return "cleaned up";
        }
        co_return "slept";
    }());
    // Brings the task into its sleep first, so that the cancel arrives inside the try block.
    executor.runUntilIdle();
    handle.cancel();
    executor.runUntilIdle();
    EXPECT_EQ(handle.result(), "cleaned up");
}

TEST(Task, DestroyingTheExecutorFreesSuspendedChains) {
    std::atomic<int> alive{0};
    // Declared outside the block so that the handles outlive the executor and can be asked
    // afterwards.
    std::vector<TaskHandle<int>> handles;
    {
        ManualExecutor executor;
        auto leaf = [](LifeTracker) -> Task<int> {
            co_await sleepFor(1e9);
            co_return 1;
        };
        auto middle = [&](LifeTracker tracker) -> Task<int> { co_return co_await leaf(tracker); };
        handles.push_back(spawn(executor, middle(LifeTracker(alive))));
        // A task waiting on another pending task: the wait must not keep either alive.
        auto waiter = [](LifeTracker, TaskHandle<int> other) -> Task<int> { co_return co_await other; };
        handles.push_back(spawn(executor, waiter(LifeTracker(alive), handles[0])));
        // A task that never got to run at all.
        handles.push_back(spawn(executor, leaf(LifeTracker(alive))));
        // Two single steps start middle and waiter and leave the third task queued, so suspended
        // and unstarted frames are both present when the executor goes.
        executor.runOne();
        executor.runOne();
        // Frames of middle, leaf (plus the argument middle passed it), waiter and the unstarted leaf.
        EXPECT_EQ(alive.load(), 5);
    }
    EXPECT_EQ(alive.load(), 0);
    for (auto& handle : handles) {
        ASSERT_TRUE(handle.isDone());
        EXPECT_THROW(handle.result(), TaskCancelled);
    }
}

TEST(Task, AwaitingAHandleGivesItsValueAndTheWaitCanBeCancelledAlone) {
    ManualExecutor executor;
    auto producer = spawn(executor, []() -> Task<int> {
        co_await sleepFor(5);
        co_return 7;
    }());
    auto waiting = [](TaskHandle<int> h) -> Task<int> { co_return co_await h; };
    auto first = spawn(executor, waiting(producer));
    auto second = spawn(executor, waiting(producer));
    // Both waiters are now suspended on the producer, which sleeps until 5. Cancelling the second
    // must leave the producer and the first waiter untouched.
    executor.advanceBy(1);
    second.cancel();
    executor.runUntilIdle();
    ASSERT_TRUE(second.isDone());
    EXPECT_THROW(second.result(), TaskCancelled);
    EXPECT_FALSE(producer.isDone()) << "the awaited task is not cancelled by its awaiter";
    executor.advanceBy(5);
    EXPECT_EQ(first.result(), 7);
    EXPECT_EQ(producer.result(), 7);
    // A finished handle is awaited without suspending.
    EXPECT_EQ(runToCompletion(executor, waiting(producer)), 7);
}

TEST(SharedTask, SeveralAwaitersShareOneRun) {
    ManualExecutor executor;
    int runs = 0;
    // The counter is a parameter and not a capture, since the coroutine outlives this temporary
    // lambda.
    SharedTask<std::string> shared(executor, [](int& count) -> Task<std::string> {
        ++count;
        co_await sleepFor(1);
        co_return "atlas";
    }(runs));
    auto reader = [](SharedTask<std::string> s) -> Task<std::string> { co_return co_await s; };
    std::vector<TaskHandle<std::string>> readers;
    // Each reader holds its own copy of the shared task, and the copies refer to the same run.
    for (int i = 0; i < 3; ++i) readers.push_back(spawn(executor, reader(shared)));
    executor.advanceBy(1);
    for (auto& r : readers) EXPECT_EQ(r.result(), "atlas");
    EXPECT_EQ(runs, 1);
}

TEST(SharedTask, AFailureReachesEveryAwaiter) {
    ManualExecutor executor;
    SharedTask<int> shared(executor, failing());
    auto reader = [](SharedTask<int> s) -> Task<int> { co_return co_await s; };
    auto a = spawn(executor, reader(shared));
    auto b = spawn(executor, reader(shared));
    executor.runUntilIdle();
    EXPECT_THROW(a.result(), std::runtime_error);
    EXPECT_THROW(b.result(), std::runtime_error);
}

TEST(Task, ChildThatSwitchesExecutorHandsBackToTheParentsExecutor) {
    ManualExecutor main;
    ManualExecutor background;
    std::vector<std::string> where;
    auto child = [&]() -> Task<int> {
        co_await switchTo(background);
        where.push_back("child on background");
        co_return 5;
    };
    auto parent = [&]() -> Task<int> {
        int value = co_await child();
        where.push_back("parent resumed");
        co_return value + 1;
    };
    auto handle = spawn(main, parent());
    // Takes the child as far as its switch. Nothing is logged yet, because the rest of it waits on
    // the background executor.
    main.runUntilIdle();
    EXPECT_TRUE(where.empty());
    // Runs the child to its end. The parent's continuation is then queued on main and not run
    // here, as the checks below show.
    background.runUntilIdle();
    EXPECT_EQ(where, (std::vector<std::string>{"child on background"}));
    EXPECT_FALSE(handle.isDone()) << "the parent must continue on its own executor";
    main.runUntilIdle();
    EXPECT_EQ(handle.result(), 6);
}

TEST(Task, RunBlockingRunsOnThePoolAndResumesWhereItCameFrom) {
    ManualExecutor main;
    ManualExecutor pool;
    bool ranOnPool = false;
    auto task = [&]() -> Task<int> {
        int value = co_await runBlocking(pool, [&] {
            ranOnPool = true;
            return 21;
        });
        // A callable without a result can be awaited too; it takes one of the three hops counted
        // below.
        co_await runBlocking(pool, [] {});
        try {
            co_await runBlocking(pool, []() -> int { throw std::invalid_argument("bad frame"); });
        } catch (const std::invalid_argument&) {
            value *= 2;
        }
        co_return value;
    };
    auto handle = spawn(main, task());
    main.runUntilIdle();
    EXPECT_FALSE(ranOnPool);
    // Each of the three blocking calls needs one pump of the pool to run and one of main to
    // resume. After the third pool pump the task is still not done, since its end waits on main.
    // The value goes from 21 to 42 in the catch block.
    for (int hop = 0; hop < 3; ++hop) {
        pool.runUntilIdle();
        EXPECT_FALSE(handle.isDone());
        main.runUntilIdle();
    }
    EXPECT_TRUE(ranOnPool);
    EXPECT_EQ(handle.result(), 42);
}

TEST(Task, RunBlockingHandsTheStopTokenToTheFunction) {
    ManualExecutor main;
    ManualExecutor pool;
    auto probe = [&]() -> Task<bool> {
        co_return co_await runBlocking(pool, [](std::stop_token token) { return token.stop_requested(); });
    };
    auto handle = spawn(main, probe());
    main.runUntilIdle();
    // The function is queued on the pool but has not run. It must still run, see the stop request
    // through its token and have its result delivered, instead of the await throwing
    // TaskCancelled.
    handle.cancel();
    pool.runUntilIdle();
    main.runUntilIdle();
    EXPECT_TRUE(handle.result());
}
