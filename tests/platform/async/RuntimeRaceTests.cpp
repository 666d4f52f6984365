// Races of the runtime forced into one order each: a completion landing inside a
// cancel, executors destroyed under suspended or running work, long chains of
// children that finish without suspending.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/async/Async.hpp"
#include "support/AsyncTesting.hpp"

using namespace plovtern::async;
using plovtern::testing::LifeTracker;

namespace {

Task<int> sleepThenAnswer(double seconds) {
    try {
        co_await sleepFor(seconds);
        co_return 1;
    } catch (const TaskCancelled&) {
        co_return -1;  // the catch block must run: the task was resumed, not dropped
    }
}

ManualExecutor* timerOwner = nullptr;
void fireTheTimer() { timerOwner->advanceBy(1); }

struct HookGuard {
    explicit HookGuard(void (*hook)()) { detail::afterCancelMarkedHook = hook; }
    ~HookGuard() { detail::afterCancelMarkedHook = nullptr; }
};

}  // namespace

// The timer fires between cancel() marking the wait cancelled and resuming the
// task; the timer's reference to the chain must not be the last one then.
TEST(RuntimeRace, ATimerFiringInsideCancelLeavesTheTaskToBeResumed) {
    ManualExecutor executor;
    auto handle = spawn(executor, sleepThenAnswer(1));
    executor.runUntilIdle();
    timerOwner = &executor;
    {
        HookGuard hook(&fireTheTimer);
        handle.cancel();
    }
    executor.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result(), -1);
}

namespace {

Task<void> awaitForever(TaskHandle<void> other, std::atomic<int>& alive) {
    LifeTracker frame(alive);
    co_await other;
}

Task<void> sleepLong(std::atomic<int>& alive) {
    LifeTracker frame(alive);
    co_await sleepFor(1000);
}

}  // namespace

// A task suspended on an executor that is then destroyed is released, at the
// latest when it is cancelled, and nothing touches the destroyed executor.
TEST(RuntimeRace, TasksSuspendedOnADestroyedExecutorAreReleasedWithoutTouchingIt) {
    enum class Where { ManualExecutor, Strand };
    enum class Wait { OnAHandle, Sleeping };
    struct Case {
        Where where;
        Wait wait;
        bool releasedByTheDestruction;  // else by the cancel that follows
    };
    const Case cases[] = {
        {Where::ManualExecutor, Wait::OnAHandle, false},
        {Where::ManualExecutor, Wait::Sleeping, true},
        {Where::Strand, Wait::OnAHandle, false},
        {Where::Strand, Wait::Sleeping, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "strand " << (c.where == Where::Strand) << ", sleeping "
                                        << (c.wait == Wait::Sleeping));
        std::atomic<int> alive{0};
        ManualExecutor other;
        auto forever = spawn(other, []() -> Task<void> { co_await sleepFor(1e6); }());
        ManualExecutor target;
        auto manual = std::make_unique<ManualExecutor>();
        std::unique_ptr<SerialExecutor> strand;
        Executor* executor = manual.get();
        if (c.where == Where::Strand) {
            strand = std::make_unique<SerialExecutor>(target);
            executor = strand.get();
        }
        auto handle = c.wait == Wait::OnAHandle ? spawn(*executor, awaitForever(forever, alive))
                                                : spawn(*executor, sleepLong(alive));
        other.runUntilIdle();
        manual->runUntilIdle();
        target.runUntilIdle();
        ASSERT_EQ(alive.load(), 1);

        strand.reset();
        manual.reset();
        EXPECT_EQ(target.timerCount(), 0u);
        EXPECT_EQ(handle.isDone(), c.releasedByTheDestruction);
        handle.cancel();
        target.runUntilIdle();
        ASSERT_TRUE(handle.isDone());
        EXPECT_THROW(handle.result(), TaskCancelled);
        EXPECT_EQ(alive.load(), 0);
        forever.cancel();
        other.runUntilIdle();
    }
}

// The strand's destructor must not return while one of its jobs still runs on
// another thread: that job may still use the strand.
TEST(RuntimeRace, DestroyingAStrandWaitsForItsRunningJob) {
    ThreadPool pool("strand-target", 1);
    auto strand = std::make_unique<SerialExecutor>(pool);
    std::promise<void> started;
    std::promise<void> go;
    std::atomic<bool> finished{false};
    auto goSignal = go.get_future().share();
    SerialExecutor* self = strand.get();
    strand->post([&, self, goSignal] {
        started.set_value();
        goSignal.wait();
        self->post([] {});  // refused once the strand is closing, but the strand is still there
        finished = true;
    });
    started.get_future().wait();
    go.set_value();
    strand.reset();
    EXPECT_TRUE(finished.load());
}

// Children that finish without suspending hand control back through the
// trampoline: neither a long loop of awaits nor a deep nesting grows the stack
// (sanitizer builds do not make symmetric transfer a tail call).
namespace {

Task<int> one() { co_return 1; }

Task<long> manyInlineChildren(long count) {
    long total = 0;
    for (long i = 0; i < count; ++i) total += co_await one();
    co_return total;
}

Task<long> nested(long depth) {
    if (depth == 0) co_return 0;
    co_return 1 + co_await nested(depth - 1);
}

}  // namespace

TEST(RuntimeRace, LongChainsOfInlineCompletionsDoNotGrowTheStack) {
    ManualExecutor executor;
    EXPECT_EQ(plovtern::testing::runToCompletion(executor, manyInlineChildren(1'000'000)), 1'000'000);
    EXPECT_EQ(plovtern::testing::runToCompletion(executor, nested(200'000)), 200'000);
}

// quit() that comes before run() starts is kept for it.
TEST(RuntimeRace, QuitBeforeRunMakesRunReturnAtOnce) {
    MainLoop loop;
    bool ran = false;
    loop.quit();
    loop.post([&] {
        ran = true;
        loop.quit();  // so that a lost quit fails the test instead of hanging it
    });
    loop.run();
    EXPECT_FALSE(ran);
    loop.run();
    EXPECT_TRUE(ran);
}

// wait() returns only once the task's frames, by-value parameters included,
// are destroyed.
namespace {

struct SlowToDestroy {
    std::atomic<bool>* waitReturned;
    std::atomic<bool>* sawWaitReturned;
    SlowToDestroy(std::atomic<bool>& returned, std::atomic<bool>& saw) : waitReturned(&returned), sawWaitReturned(&saw) {}
    SlowToDestroy(SlowToDestroy&& other) noexcept
        : waitReturned(std::exchange(other.waitReturned, nullptr)), sawWaitReturned(other.sawWaitReturned) {}
    SlowToDestroy& operator=(SlowToDestroy&&) = delete;
    ~SlowToDestroy() {
        if (!waitReturned) return;
        // Gives a wait() that returned too early every chance to be seen.
        for (int i = 0; i < 1000 && !waitReturned->load(); ++i) std::this_thread::yield();
        if (waitReturned->load()) *sawWaitReturned = true;
    }
};

Task<int> holding(SlowToDestroy held) {
    (void)held;
    co_return 7;
}

}  // namespace

TEST(RuntimeRace, WaitReturnsAfterTheFrameAndItsParametersAreGone) {
    ThreadPool pool("waited", 1);
    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> waitReturned{false};
        std::atomic<bool> sawWaitReturned{false};
        EXPECT_EQ(spawn(pool, holding(SlowToDestroy(waitReturned, sawWaitReturned))).wait(), 7);
        waitReturned = true;
        EXPECT_FALSE(sawWaitReturned.load());
    }
}

// A SharedTask hands each awaiter a copy of the one outcome, so it refuses
// results that cannot be copied.
namespace {
template <class T>
concept Shareable = requires { typename SharedTask<T>; };
}  // namespace
static_assert(Shareable<void> && Shareable<int> && Shareable<std::string>);
static_assert(!Shareable<std::unique_ptr<int>>);
