#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async/Executor.hpp"

namespace plovtern::async::detail {

// Timers ordered by deadline, then by the order they were set. Not thread-safe.
class TimerQueue {
public:
    TimerId add(double deadline, Job job);
    // Removes a pending timer and hands back its job, so the caller can drop it outside its lock.
    Job cancel(TimerId id);
    std::optional<double> nextDeadline() const;
    // Removes and returns the earliest timer whose deadline is at or before `time`.
    std::optional<Job> popDue(double time);
    std::vector<Job> takeAll();
    std::size_t size() const { return byDeadline_.size(); }

private:
    std::map<std::pair<double, TimerId>, Job> byDeadline_;
    std::unordered_map<TimerId, double> deadlines_;
    TimerId nextId_ = 1;
};

// The thread-safe queue behind the executors: ready jobs first, then timers in
// deadline order. Jobs are always destroyed outside the lock, because dropping
// one may release a suspended task whose teardown posts again.
class WorkQueue {
public:
    ~WorkQueue() { close(); }

    // Both drop the job once the queue is closed.
    void post(Job job);
    TimerId postAt(double deadline, Job job);
    void cancelTimer(TimerId id);

    // The next ready job, else a timer due at `now`.
    std::optional<Job> tryTake(double now);
    // Like tryTake on the uptime clock, but waits for work; gives up when the
    // queue is closed or `stopWaiting` (checked under the lock) answers true.
    std::optional<Job> waitAndTake(const std::function<bool()>& stopWaiting);
    // Wakes every waiter so it checks its stop condition again.
    void wakeAll();

    // Refuses further work and wakes the waiters; pending jobs stay until close().
    void shutDown();
    // Shuts down and drops every pending job, including those posted while dropping.
    void close();

    std::size_t readyCount() const;
    std::size_t timerCount() const;
    std::optional<double> nextDeadline() const;

private:
    // Under the lock: wakes one waiter no earlier post has claimed; false when there is none.
    bool wakeIdleWaiter();

    // One waiter at most sleeps towards the earliest deadline (the watcher); the others sleep until work
    // is handed to them, so a timer wakes one thread, not all of them.
    mutable std::mutex mutex_;
    std::condition_variable wake_;   // idle waiters
    std::condition_variable watch_;  // the watcher
    std::size_t idleWaiters_ = 0;
    std::size_t claimedWakes_ = 0;   // idle waiters notified and not yet awake; never above idleWaiters_
    bool watching_ = false;
    std::uint64_t wakeAllGeneration_ = 0;
    std::deque<Job> ready_;
    TimerQueue timers_;
    bool closed_ = false;
};

// An executor whose work sits in a WorkQueue; subclasses say what time it is
// and how the queue is run. They close the queue in their own destructor, while
// now() still answers.
class QueueExecutor : public Executor {
public:
    void post(Job job) override { queue_.post(std::move(job)); }
    TimerId postAfter(double seconds, Job job) override {
        return queue_.postAt(now() + sanitizedDelay(seconds), std::move(job));
    }
    void cancelTimer(TimerId id) override { queue_.cancelTimer(id); }

protected:
    WorkQueue queue_;
};

}  // namespace plovtern::async::detail
