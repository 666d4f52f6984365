#include "platform/async/ManualExecutor.hpp"

#include <vector>

namespace plovtern::async {

ManualExecutor::ManualExecutor(double startTime) : now_(startTime) {}

ManualExecutor::~ManualExecutor() {
    // Dropping jobs can release suspended tasks, whose teardown may post again;
    // keep draining until nothing is left. Jobs are destroyed outside the lock.
    for (;;) {
        std::deque<Job> ready;
        std::vector<Job> timers;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            ready.swap(ready_);
            timers = timers_.takeAll();
        }
        if (ready.empty() && timers.empty()) break;
    }
}

void ManualExecutor::post(Job job) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        return;  // `job` is destroyed here, outside the lock
    }
    ready_.push_back(std::move(job));
}

TimerId ManualExecutor::postAfter(double seconds, Job job) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        return 0;
    }
    return timers_.add(now_ + sanitizedDelay(seconds), std::move(job));
}

void ManualExecutor::cancelTimer(TimerId id) {
    Job dropped;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    dropped = timers_.cancel(id);
}

double ManualExecutor::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool ManualExecutor::runOne() {
    Job job;
    {
        std::lock_guard lock(mutex_);
        if (ready_.empty()) return false;
        job = std::move(ready_.front());
        ready_.pop_front();
    }
    job();
    return true;
}

std::size_t ManualExecutor::runUntilIdle() {
    std::size_t count = 0;
    for (;;) {
        if (runOne()) {
            ++count;
            continue;
        }
        std::optional<std::pair<double, Job>> due;
        {
            std::lock_guard lock(mutex_);
            due = timers_.popDue(now_);
        }
        if (!due) return count;
        due->second();
        ++count;
    }
}

void ManualExecutor::advanceBy(double seconds) { advanceTo(now() + sanitizedDelay(seconds)); }

void ManualExecutor::advanceTo(double time) {
    runUntilIdle();
    for (;;) {
        std::optional<std::pair<double, Job>> due;
        {
            std::lock_guard lock(mutex_);
            due = timers_.popDue(time);
            if (due && due->first > now_) now_ = due->first;
        }
        if (!due) break;
        due->second();
        runUntilIdle();
    }
    {
        std::lock_guard lock(mutex_);
        if (time > now_) now_ = time;
    }
    runUntilIdle();
}

std::size_t ManualExecutor::readyCount() const {
    std::lock_guard lock(mutex_);
    return ready_.size();
}

std::size_t ManualExecutor::timerCount() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::optional<double> ManualExecutor::nextTimerDeadline() const {
    std::lock_guard lock(mutex_);
    return timers_.nextDeadline();
}

}  // namespace plovtern::async
