#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/Async.hpp"
#include "support/Patience.hpp"

using namespace plovtern::async;

TEST(MainLoop, PostsFromManyThreadsAllRunOnTheLoopThread) {
    MainLoop loop;
    constexpr int threads = 8;
    constexpr int perThread = 500;
    int count = 0;  // only touched on the loop thread
    bool offLoopThread = false;
    const auto loopThread = std::this_thread::get_id();
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                loop.post([&] {
                    if (std::this_thread::get_id() != loopThread) offLoopThread = true;
                    ++count;
                });
            }
        });
    }
    loop.runUntil([&] { return count == threads * perThread; });
    for (auto& poster : posters) poster.join();
    EXPECT_EQ(count, threads * perThread);
    EXPECT_FALSE(offLoopThread);
}

TEST(MainLoop, TimersFireInDeadlineOrderAndQuitStopsRun) {
    MainLoop loop;
    std::vector<int> fired;
    loop.postAfter(0.02, [&] {
        fired.push_back(2);
        loop.quit();
    });
    loop.postAfter(0.001, [&] { fired.push_back(1); });
    auto cancelled = loop.postAfter(0.005, [&] { fired.push_back(99); });
    loop.cancelTimer(cancelled);
    loop.post([] { throw std::runtime_error("a failing job must not stop the loop"); });
    loop.run();
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(MainLoop, RunBlockingHopsThroughAPoolAndBack) {
    MainLoop loop;
    ThreadPool pool("test-pool", 2);
    const auto loopThread = std::this_thread::get_id();
    std::thread::id blockingThread;
    bool resumedOnLoop = false;
    auto hops = [&]() -> Task<int> {
        int total = 0;
        for (int i = 0; i < 50; ++i) {
            total += co_await runBlocking(pool, [&] {
                blockingThread = std::this_thread::get_id();
                return 1;
            });
        }
        resumedOnLoop = std::this_thread::get_id() == loopThread;
        co_return total;
    };
    auto handle = spawn(loop, hops());
    loop.runUntil([&] { return handle.isDone(); });
    EXPECT_EQ(handle.result(), 50);
    EXPECT_NE(blockingThread, loopThread);
    EXPECT_TRUE(resumedOnLoop);
}

TEST(ThreadPool, RunsEveryJobAndTimerAcrossItsThreads) {
    std::atomic<int> count{0};
    std::atomic<bool> cancelledFired{false};
    {
        ThreadPool pool("counter", 4);
        EXPECT_EQ(pool.width(), 4u);
        for (int i = 0; i < 1000; ++i) pool.post([&] { ++count; });
        auto id = pool.postAfter(60, [&] { cancelledFired = true; });
        pool.cancelTimer(id);
        auto nap = [&]() -> Task<void> {
            co_await sleepFor(0.001);
            ++count;
        };
        auto waiter = spawn(pool, nap());
        waiter.wait();
        while (count.load() < 1001) std::this_thread::yield();
    }
    EXPECT_EQ(count.load(), 1001);
    EXPECT_FALSE(cancelledFired.load());
}

namespace {

// Times the pool's threads (named `name`) went to sleep and were woken, from the kernel's count.
long sleepsOfThreadsNamed(const std::string& name) {
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName != name) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
        }
    }
    return total;
}

}  // namespace

// An idle application's timers should not wake every thread of the pool they run on.
TEST(ThreadPool, ATimerWakesOneThreadNotTheWholePool) {
    ThreadPool pool("quietpool", 8);
    std::atomic<int> fired{0};
    constexpr int timers = 20;
    // Let the threads start and go to sleep.
    for (int i = 0; i < 50 && sleepsOfThreadsNamed("quietpool") < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long before = sleepsOfThreadsNamed("quietpool");
    for (int i = 0; i < timers; ++i) {
        pool.postAfter(0.005, [&] { ++fired; });
        while (fired.load() <= i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const long wakes = sleepsOfThreadsNamed("quietpool") - before;
    // Each timer wakes the thread that watches the clock and, when it hands the watch on, one more.
    EXPECT_LE(wakes, timers * 3) << "the whole pool woke for each timer";
}

TEST(ThreadPool, WorkAndEarlierTimersReachAPoolWhoseOnlyIdleThreadWatchesALaterTimer) {
    // Everything the jobs touch outlives the pool, whose destructor waits for its threads.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busy, job, timer, secondBusy, late;
    ThreadPool pool("watchers", 2);
    pool.post([&] {
        busy.set_value();
        released.wait();
    });
    busy.get_future().wait();
    pool.postAfter(3600, [] {});  // the idle thread sleeps towards this
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    pool.post([&] { job.set_value(); });
    EXPECT_EQ(job.get_future().wait_for(plovtern::testing::patientDuration(5)), std::future_status::ready);
    pool.postAfter(0.01, [&] { timer.set_value(); });
    EXPECT_EQ(timer.get_future().wait_for(plovtern::testing::patientDuration(5)), std::future_status::ready);

    // Every thread busy when a timer is set: the first to finish its job watches it.
    pool.post([&] {
        secondBusy.set_value();
        released.wait();
    });
    secondBusy.get_future().wait();
    pool.postAfter(0.01, [&] { late.set_value(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    release.set_value();
    EXPECT_EQ(late.get_future().wait_for(plovtern::testing::patientDuration(5)), std::future_status::ready);
}

// The watcher that leaves with a due timer's job must pass the watch on: otherwise the next timer waits for
// that job to end, however long it blocks, while another thread of the pool sits idle.
TEST(ThreadPool, ATimerDueWhileTheFirstTimersJobBlocksRunsOnTheIdleThread) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> firstStarted, secondRan;
    ThreadPool pool("handoff", 2);
    // A far timer makes one thread the watcher; the other goes to sleep as an idle waiter that nothing
    // but a hand-off calls.
    pool.postAfter(3600, [] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    pool.postAfter(0.01, [&firstStarted, released] {
        firstStarted.set_value();
        released.wait();
    });
    pool.postAfter(0.02, [&secondRan] { secondRan.set_value(); });

    firstStarted.get_future().wait();
    // Generous: without the hand-off it never runs before the release below.
    const bool ran =
        secondRan.get_future().wait_for(plovtern::testing::patientDuration(10)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(ran) << "the second timer waited for the first timer's job";
}

TEST(ThreadPool, SleepingTaskIsCancelledFromAnotherThread) {
    ThreadPool pool("sleepers", 2);
    auto handle = spawn(pool, []() -> Task<void> { co_await sleepFor(3600); }());
    handle.cancel();
    EXPECT_THROW(handle.wait(), TaskCancelled);
}

// Whoever blocks on a task is the one that destroys its outcome: the pool's thread has let go of it before the
// waiter wakes. Were the runner to hold the last reference, an exception or a value the waiter just read could
// be freed on the runner's thread while the waiter still looks at it.
TEST(ThreadPool, TheThreadThatWaitsForATaskDestroysItsOutcome) {
    struct Probe {
        explicit Probe(std::atomic<std::thread::id>* on) : destroyedOn(on) {}
        std::atomic<std::thread::id>* destroyedOn;
        ~Probe() { destroyedOn->store(std::this_thread::get_id()); }
    };
    // On one core, the woken waiter tends to run before the runner's thread has finished letting go.
    cpu_set_t everyCore;
    ASSERT_EQ(sched_getaffinity(0, sizeof everyCore, &everyCore), 0);
    cpu_set_t oneCore;
    CPU_ZERO(&oneCore);
    for (int core = 0; core < CPU_SETSIZE; ++core) {
        if (CPU_ISSET(core, &everyCore)) {
            CPU_SET(core, &oneCore);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof oneCore, &oneCore), 0);
    ThreadPool pool("outcomes", 2);  // its threads keep the one core
    int destroyedElsewhere = 0;
    for (int round = 0; round < 200; ++round) {
        std::atomic<std::thread::id> destroyedOn;
        {
            auto handle = spawn(pool, [](std::atomic<std::thread::id>* where) -> Task<std::shared_ptr<Probe>> {
                co_return std::make_shared<Probe>(where);
            }(&destroyedOn));
            EXPECT_NE(handle.wait(), nullptr);
        }
        if (destroyedOn.load() != std::this_thread::get_id()) ++destroyedElsewhere;
    }
    sched_setaffinity(0, sizeof everyCore, &everyCore);
    EXPECT_EQ(destroyedElsewhere, 0) << "of 200 outcomes, destroyed on the pool's thread";
}

// A quit must not wait without end for a job that never returns (a blocked read): the bounded shut-down gives
// up on it at its deadline, drops what was queued, and the job's thread is joined once it does end.
TEST(ThreadPool, ABoundedShutDownGivesUpOnAJobThatBlocks) {
    ThreadPool pool("blocked", 2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    std::atomic<int> queuedRan{0};
    pool.post([&started, released] {
        started.set_value();
        released.wait();
    });
    started.get_future().wait();
    // Queued behind work the other thread is busy with: dropped by the shut-down, never run.
    std::promise<void> secondStarted;
    pool.post([&secondStarted, released] {
        secondStarted.set_value();
        released.wait();
    });
    secondStarted.get_future().wait();
    pool.post([&queuedRan] { ++queuedRan; });

    auto shutDown = std::async(std::launch::async, [&pool] {
        return pool.shutDownBy(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    });
    // Generous: only a shut-down that waits for the blocked jobs misses it.
    const bool answered = shutDown.wait_for(plovtern::testing::patientDuration(20)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the shut-down waited for the blocked jobs";
    release.set_value();
    EXPECT_FALSE(shutDown.get());

    // Once the jobs end, the same pool shuts down for good; nothing queued ran.
    EXPECT_TRUE(pool.shutDownBy(std::chrono::steady_clock::now() + plovtern::testing::patientDuration(20)));
    EXPECT_EQ(queuedRan.load(), 0);
    EXPECT_TRUE(pool.shutDownBy(std::chrono::steady_clock::now())) << "a second call finds nothing left";
}

TEST(SerialExecutor, NeverRunsTwoJobsAtOnceAndKeepsOrder) {
    ThreadPool pool("strand-target", 4);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> order;  // guarded by the strand itself
    std::atomic<int> done{0};
    {
        SerialExecutor strand(pool);
        constexpr int jobs = 2000;
        std::vector<std::thread> posters;
        for (int t = 0; t < 2; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < jobs / 2; ++i) {
                    strand.post([&, t, i] {
                        if (running.fetch_add(1) != 0) overlapped = true;
                        if (t == 0) order.push_back(i);
                        running.fetch_sub(1);
                        ++done;
                    });
                }
            });
        }
        for (auto& poster : posters) poster.join();
        while (done.load() < jobs) std::this_thread::yield();
    }
    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);
}

TEST(SerialExecutor, TasksOnAStrandBehaveAsAnActor) {
    // Increments with a suspension in the middle: other work may run in between,
    // but never at the same time, so the counter is exact without a lock.
    ThreadPool pool("actor-target", 4);
    SerialExecutor actor(pool);
    int counter = 0;
    std::vector<TaskHandle<void>> handles;
    auto work = [&]() -> Task<void> {
        int seen = counter;
        counter = seen + 1;
        co_await switchTo(pool);
        co_await switchTo(actor);
        ++counter;
    };
    for (int i = 0; i < 200; ++i) handles.push_back(spawn(actor, work()));
    for (auto& handle : handles) handle.wait();
    EXPECT_EQ(counter, 400);
}
