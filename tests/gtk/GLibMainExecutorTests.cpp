#include <gtest/gtest.h>

#include <glib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/async/Async.hpp"
#include "platform/gtk/GLibMainExecutor.hpp"
#include "support/CapturedLog.hpp"

// These run on the default GLib context alone; no X server is needed.
namespace plovtern::gtk {
namespace {

using async::Task;
using async::ThreadPool;

TEST(GLibMainExecutor, NowIsUptimeOnGLibsMonotonicClock) {
    GLibMainExecutor executor;
    const double before = async::uptimeSeconds();
    const gint64 glibMicroseconds = g_get_monotonic_time();
    const double after = executor.now();
    // GLib truncates to whole microseconds.
    EXPECT_LE(before * 1e6 - 1, double(glibMicroseconds));
    EXPECT_LE(double(glibMicroseconds), after * 1e6);
}

TEST(GLibMainExecutor, RunsPostsInPostingOrderBetweenGLibsOwnSources) {
    GLibMainExecutor executor;
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) executor.post([&order, i] { order.push_back(i); });
    // A plain GLib source on the same context runs under the same run() and may end it.
    bool glibSourceRan = false;
    struct Context {
        GLibMainExecutor* executor;
        bool* ran;
    } context{&executor, &glibSourceRan};
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Context*>(data);
            *c->ran = true;
            c->executor->quit();
            return G_SOURCE_REMOVE;
        },
        &context);
    executor.run();
    EXPECT_TRUE(glibSourceRan);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(order[i], i);
}

// Posting from a job on the loop costs no wake-up: the loop looks at its queue again before it sleeps.
TEST(GLibMainExecutor, PostsFromTheLoopsOwnThreadLeaveItsWakeUpUnsignalled) {
    GLibMainExecutor executor;
    GMainContext* context = g_main_context_default();
    executor.runPending();
    bool posted = false;
    executor.post([&] {
        executor.post([] {});
        executor.postAfter(3600, [] {});
        posted = true;
    });
    while (!posted) g_main_context_iteration(context, FALSE);

    ASSERT_TRUE(g_main_context_acquire(context));
    gint priority = 0, timeout = 0;
    g_main_context_prepare(context, &priority);
    GPollFD fds[32];
    const gint count = std::min(g_main_context_query(context, priority, &timeout, fds, 32), 32);
    std::vector<pollfd> polled;
    for (gint i = 0; i < count; ++i) polled.push_back({fds[i].fd, POLLIN, 0});
    EXPECT_EQ(poll(polled.data(), polled.size(), 0), 0) << "the loop was woken from its own thread";
    g_main_context_release(context);
    EXPECT_EQ(executor.runPending(), 1u);
}

TEST(GLibMainExecutor, TimersFireInDeadlineOrderAndNeverEarly) {
    GLibMainExecutor executor;
    struct Firing {
        int tag;
        double due;
        double firedAt;
    };
    std::vector<Firing> fired;
    // Set out of order, some a fraction of a millisecond apart.
    const std::vector<std::pair<int, double>> timers = {
        {5, 0.030}, {1, 0.0003}, {3, 0.0101}, {2, 0.0007}, {4, 0.0101}, {0, -1.0}};
    for (const auto& [tag, delay] : timers) {
        const double due = executor.now() + async::sanitizedDelay(delay);
        executor.postAfter(delay, [&, tag = tag, due] { fired.push_back({tag, due, executor.now()}); });
    }
    executor.runUntil([&] { return fired.size() == timers.size(); });
    ASSERT_EQ(fired.size(), timers.size());
    // By deadline, which is the posting time plus the delay: on a busy machine the last timer, posted with no
    // delay, may well be due after the one posted first with a fraction of a millisecond.
    for (std::size_t i = 0; i < fired.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(fired[i - 1].due, fired[i].due) << "timer " << fired[i].tag << " fired out of order";
        }
        EXPECT_GE(fired[i].firedAt, fired[i].due) << "timer " << fired[i].tag << " fired early";
    }
    EXPECT_EQ(fired.back().tag, 5);
}

TEST(GLibMainExecutor, CancelledTimersNeverFire) {
    GLibMainExecutor executor;
    std::vector<int> fired;
    const auto first = executor.postAfter(0.001, [&] { fired.push_back(1); });
    executor.postAfter(0.004, [&] { fired.push_back(2); });
    const auto third = executor.postAfter(0.002, [&] { fired.push_back(3); });
    executor.postAfter(0.010, [&] {
        fired.push_back(4);
        executor.quit();
    });
    executor.cancelTimer(first);
    executor.cancelTimer(third);
    executor.cancelTimer(third);  // twice, and an id never handed out: both ignored
    executor.cancelTimer(987654);
    executor.run();
    EXPECT_EQ(fired, (std::vector<int>{2, 4}));
}

TEST(GLibMainExecutor, PostsFromAPoolWakeTheLoopAndKeepEachPostersOrder) {
    GLibMainExecutor executor;
    ThreadPool pool("posters", 4);
    constexpr int posters = 4;
    constexpr int perPoster = 500;
    const auto loopThread = std::this_thread::get_id();
    std::vector<std::vector<int>> seen(posters);  // touched on the loop thread only
    int count = 0;
    bool offLoopThread = false;
    // The loop is already waiting when the posts arrive: each post has to wake it.
    executor.postAfter(0.005, [&] {
        for (int p = 0; p < posters; ++p) {
            pool.post([&, p] {
                for (int i = 0; i < perPoster; ++i) {
                    executor.post([&, p, i] {
                        if (std::this_thread::get_id() != loopThread) offLoopThread = true;
                        seen[p].push_back(i);
                        ++count;
                    });
                }
            });
        }
    });
    executor.runUntil([&] { return count == posters * perPoster; });
    EXPECT_FALSE(offLoopThread);
    for (int p = 0; p < posters; ++p) {
        ASSERT_EQ(seen[p].size(), std::size_t(perPoster));
        for (int i = 0; i < perPoster; ++i) ASSERT_EQ(seen[p][i], i);
    }
}

TEST(GLibMainExecutor, CarriesTasksThroughSleepsAndSwitches) {
    GLibMainExecutor executor;
    ThreadPool pool("task-pool", 2);
    const auto loopThread = std::this_thread::get_id();
    std::thread::id poolThread;
    bool backOnLoop = false;
    auto work = [&]() -> Task<double> {
        const double start = executor.now();
        co_await async::sleepFor(0.003);
        const double slept = executor.now() - start;
        co_await async::switchTo(pool);
        poolThread = std::this_thread::get_id();
        co_await async::switchTo(executor);
        backOnLoop = std::this_thread::get_id() == loopThread;
        co_return slept;
    };
    auto handle = async::spawn(executor, work());
    executor.runUntil([&] { return handle.isDone(); });
    EXPECT_GE(handle.result(), 0.003);
    EXPECT_NE(poolThread, loopThread);
    EXPECT_TRUE(backOnLoop);
}

TEST(GLibMainExecutor, QuitBeforeRunReturnsAtOnceAndIsUsedUp) {
    GLibMainExecutor executor;
    executor.quit();
    executor.run();  // returns without anything to run
    // The quit was used by that run; the next one runs until its condition holds.
    bool ran = false;
    executor.post([&] { ran = true; });
    executor.runUntil([&] { return ran; });
    EXPECT_TRUE(ran);
}

TEST(GLibMainExecutor, QuitFromAnotherThreadWakesAWaitingRun) {
    GLibMainExecutor executor;
    ThreadPool pool("quitter", 1);
    // Nothing is queued on the loop: run() waits in GLib's poll until the quit wakes it.
    executor.postAfter(0.002, [&] { pool.post([&] { executor.quit(); }); });
    executor.run();
    SUCCEED();
}

TEST(GLibMainExecutor, AThrowingJobIsLoggedAndTheLoopGoesOn) {
    testing::CapturedLog log;
    GLibMainExecutor executor;
    bool after = false;
    executor.post([] { throw std::runtime_error("the frame was not there"); });
    executor.post([&] { after = true; });
    executor.runUntil([&] { return after; });
    EXPECT_TRUE(after);
    EXPECT_TRUE(log.contains("Plovtern main loop job failed: the frame was not there"));
}

TEST(GLibMainExecutor, RunPendingRunsReadyJobsAndDueTimersOnly) {
    GLibMainExecutor executor;
    std::vector<int> ran;
    executor.post([&] {
        ran.push_back(1);
        executor.post([&] { ran.push_back(2); });  // posted while running: still pending now
    });
    executor.postAfter(0, [&] { ran.push_back(3); });
    executor.postAfter(3600, [&] { ran.push_back(99); });
    EXPECT_EQ(executor.runPending(), 3u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(executor.runPending(), 0u);
}

TEST(GLibMainExecutor, AJobThatKeepsPostingLeavesGLibSourcesTheirTurn) {
    GLibMainExecutor executor;
    std::function<void()> again = [&] { executor.post([&] { again(); }); };
    executor.post([&] { again(); });
    bool timeoutRan = false;
    g_timeout_add(
        1, [](gpointer ran) -> gboolean {
            *static_cast<bool*>(ran) = true;
            return G_SOURCE_REMOVE;
        },
        &timeoutRan);
    executor.runUntil([&] { return timeoutRan; });
    EXPECT_TRUE(timeoutRan);
}

TEST(GLibMainExecutor, DestructionDropsPendingWorkAndLeavesTheContextClean) {
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    bool fired = false;
    async::TaskHandle<void> sleeper;
    {
        GLibMainExecutor executor;
        bool asleep = false;
        sleeper = async::spawn(executor, [](bool& asleep) -> Task<void> {
            asleep = true;
            co_await async::sleepFor(3600);
        }(asleep));
        executor.runUntil([&] { return asleep; });
        executor.postAfter(0.001, [&fired, keep = std::move(sentinel)] { fired = true; });
        executor.post([&fired] { fired = true; });
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(fired);
    EXPECT_TRUE(sleeper.isDone());
    EXPECT_THROW(sleeper.result(), async::TaskCancelled);
    // The executor's source left the default context with it: iterating touches nothing freed.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    GLibMainExecutor next;
    EXPECT_EQ(next.runPending(), 0u);
}

}  // namespace
}  // namespace plovtern::gtk
