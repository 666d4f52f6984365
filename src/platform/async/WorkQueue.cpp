#include "platform/async/WorkQueue.hpp"

#include <chrono>

namespace plovtern::async::detail {

TimerId TimerQueue::add(double deadline, Job job) {
    const TimerId id = nextId_++;
    byDeadline_.emplace(std::make_pair(deadline, id), std::move(job));
    deadlines_.emplace(id, deadline);
    return id;
}

Job TimerQueue::cancel(TimerId id) {
    auto it = deadlines_.find(id);
    if (it == deadlines_.end()) return {};
    auto node = byDeadline_.extract({it->second, id});
    deadlines_.erase(it);
    return std::move(node.mapped());
}

std::optional<double> TimerQueue::nextDeadline() const {
    if (byDeadline_.empty()) return std::nullopt;
    return byDeadline_.begin()->first.first;
}

std::optional<Job> TimerQueue::popDue(double time) {
    if (byDeadline_.empty()) return std::nullopt;
    auto it = byDeadline_.begin();
    if (it->first.first > time) return std::nullopt;
    Job job = std::move(it->second);
    deadlines_.erase(it->first.second);
    byDeadline_.erase(it);
    return job;
}

std::vector<Job> TimerQueue::takeAll() {
    std::vector<Job> jobs;
    jobs.reserve(byDeadline_.size());
    for (auto& [key, job] : byDeadline_) jobs.push_back(std::move(job));
    byDeadline_.clear();
    deadlines_.clear();
    return jobs;
}

void WorkQueue::post(Job job) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        return;  // `job` is destroyed here, outside the lock
    }
    ready_.push_back(std::move(job));
    // Notified under the lock: once it is released, the owner may see the work
    // done and destroy the queue, and a notify after that would touch freed memory.
    wake_.notify_one();
}

TimerId WorkQueue::postAt(double deadline, Job job) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        return 0;
    }
    const TimerId id = timers_.add(deadline, std::move(job));
    // Every waiter may be asleep until a later deadline; let them all look again.
    wake_.notify_all();
    return id;
}

void WorkQueue::cancelTimer(TimerId id) {
    Job dropped;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    dropped = timers_.cancel(id);
}

std::optional<Job> WorkQueue::tryTake(double now) {
    std::lock_guard lock(mutex_);
    if (!ready_.empty()) {
        Job job = std::move(ready_.front());
        ready_.pop_front();
        return job;
    }
    return timers_.popDue(now);
}

std::optional<Job> WorkQueue::waitAndTake(const std::function<bool()>& stopWaiting) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (closed_ || stopWaiting()) return std::nullopt;
        if (!ready_.empty()) {
            Job job = std::move(ready_.front());
            ready_.pop_front();
            return job;
        }
        if (auto due = timers_.popDue(uptimeSeconds())) return due;
        if (auto deadline = timers_.nextDeadline()) {
            const std::chrono::duration<double> delay(*deadline - uptimeSeconds());
            wake_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
        } else {
            wake_.wait(lock);
        }
    }
}

void WorkQueue::wakeAll() {
    std::lock_guard lock(mutex_);  // a waiter is either before its check or already waiting
    wake_.notify_all();
}

void WorkQueue::shutDown() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_.notify_all();
}

void WorkQueue::close() {
    shutDown();
    for (;;) {
        std::deque<Job> ready;
        std::vector<Job> timers;
        {
            std::lock_guard lock(mutex_);
            ready.swap(ready_);
            timers = timers_.takeAll();
        }
        if (ready.empty() && timers.empty()) break;
    }
}

std::size_t WorkQueue::readyCount() const {
    std::lock_guard lock(mutex_);
    return ready_.size();
}

std::size_t WorkQueue::timerCount() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::optional<double> WorkQueue::nextDeadline() const {
    std::lock_guard lock(mutex_);
    return timers_.nextDeadline();
}

}  // namespace plovtern::async::detail
