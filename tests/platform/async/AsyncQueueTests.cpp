/*
 * Pushes numbers into an AsyncQueue from the test body or a second thread and reads them back
 * through next() in a spawned task. The consumer gets the queue by value, yet its copy sees what
 * is later pushed through the test's own object. On a ManualExecutor the consumer moves only
 * inside runUntilIdle(), which lets a push be placed before or during a wait.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/Async.hpp"
#include "platform/async/AsyncQueue.hpp"

using namespace plovtern::async;

namespace {

// Drains the queue into a list; the failure that ends it, if any, goes to `failure`.
Task<std::vector<int>> drain(AsyncQueue<int> queue, std::string* failure) {
    // Declared outside the try block so that values received before a failure are still returned.
    std::vector<int> seen;
    try {
        while (auto value = co_await queue.next()) seen.push_back(*value);
    } catch (const std::runtime_error& error) {
        *failure = error.what();
    }
    co_return seen;
}

}  // namespace

TEST(AsyncQueue, HandsOverValuesInOrderThenTheEnd) {
    struct Case {
        const char* name;
        bool fail;
        std::vector<int> expected;
        std::string failure;
    };
    for (const Case& c : {Case{"finished", false, {1, 2, 3}, ""}, Case{"failed", true, {1, 2, 3}, "reset by peer"}}) {
        SCOPED_TRACE(c.name);
        ManualExecutor executor;
        AsyncQueue<int> queue;
        std::string failure;
        queue.push(1);  // before anyone waits
        auto handle = spawn(executor, drain(queue, &failure));
        executor.runUntilIdle();
        // The consumer has taken 1 and is suspended in its second next().
        EXPECT_FALSE(handle.isDone());
        queue.push(2);  // while the consumer waits
        executor.runUntilIdle();
        // The queue ends before the consumer runs again, so the expected 1, 2, 3 proves that
        // neither kind of end overtakes a value already pushed.
        queue.push(3);
        if (c.fail) {
            queue.fail(std::make_exception_ptr(std::runtime_error("reset by peer")));
        } else {
            queue.finish();
        }
        queue.push(4);  // too late: the queue has ended
        executor.runUntilIdle();
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(handle.result(), c.expected);
        EXPECT_EQ(failure, c.failure);
    }
}

TEST(AsyncQueue, ACancelledWaitThrowsAndLeavesLaterValuesForTheNextWait) {
    ManualExecutor executor;
    AsyncQueue<int> queue;
    // The queue is a parameter, not a capture: parameters are kept in the coroutine frame, while
    // the temporary lambda is gone after this statement.
    auto waiting = spawn(executor, [](AsyncQueue<int> q) -> Task<std::optional<int>> { co_return co_await q.next(); }(queue));
    executor.runUntilIdle();
    waiting.cancel();
    executor.runUntilIdle();
    ASSERT_TRUE(waiting.isDone());
    EXPECT_THROW(waiting.result(), TaskCancelled);

    // The cancelled wait must not swallow this value.
    queue.push(7);
    auto next = spawn(executor, [](AsyncQueue<int> q) -> Task<std::optional<int>> { co_return co_await q.next(); }(queue));
    executor.runUntilIdle();
    ASSERT_TRUE(next.isDone());
    EXPECT_EQ(next.result(), 7);
}

TEST(AsyncQueue, AProducerOnAnotherThreadWakesTheConsumerOnItsOwnExecutor) {
    ThreadPool consumerThread("queue-consumer", 1);
    AsyncQueue<int> queue;
    std::string failure;
    auto handle = spawn(consumerThread, drain(queue, &failure));
    std::thread producer([queue]() mutable {
        for (int i = 0; i < 1000; ++i) queue.push(i);
        queue.finish();
    });
    const auto seen = handle.wait();
    // Joined before the assertions, because a failed ASSERT returns at once and destroying a
    // joinable std::thread terminates the program.
    producer.join();
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(failure, "");
}
