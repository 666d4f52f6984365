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

bool WorkQueue::wakeIdleWaiter() {
    if (idleWaiters_ <= claimedWakes_) return false;
    ++claimedWakes_;
    wake_.notify_one();
    return true;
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
    // With every idle waiter already called, the watcher takes it.
    if (!wakeIdleWaiter()) watch_.notify_one();
}

TimerId WorkQueue::postAt(double deadline, Job job) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        return 0;
    }
    const TimerId id = timers_.add(deadline, std::move(job));
    if (watching_) {
        // The watcher sleeps towards a later deadline only when this timer is now the first.
        if (timers_.nextDeadline() == deadline) watch_.notify_one();
    } else {
        // An idle waiter becomes the watcher; with none, the next thread to finish its job does.
        wakeIdleWaiter();
    }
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
    // A waiter leaving with work while timers remain and nobody watches them calls another.
    const auto leaveWith = [this](Job job) {
        if (!watching_ && timers_.size() > 0) wakeIdleWaiter();
        return std::optional<Job>(std::move(job));
    };
    for (;;) {
        if (closed_ || stopWaiting()) return std::nullopt;
        if (!ready_.empty()) {
            Job job = std::move(ready_.front());
            ready_.pop_front();
            return leaveWith(std::move(job));
        }
        if (auto due = timers_.popDue(uptimeSeconds())) return leaveWith(std::move(*due));
        if (const auto deadline = timers_.nextDeadline(); deadline && !watching_) {
            watching_ = true;
            const std::chrono::duration<double> delay(*deadline - uptimeSeconds());
            watch_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
            watching_ = false;
            continue;
        }
        const std::uint64_t generation = wakeAllGeneration_;
        ++idleWaiters_;
        wake_.wait(lock, [&] { return claimedWakes_ > 0 || closed_ || generation != wakeAllGeneration_; });
        --idleWaiters_;
        if (claimedWakes_ > 0) --claimedWakes_;
    }
}

void WorkQueue::wakeAll() {
    std::lock_guard lock(mutex_);  // a waiter is either before its check or already waiting
    ++wakeAllGeneration_;
    wake_.notify_all();
    watch_.notify_all();
}

void WorkQueue::shutDown() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_.notify_all();
    watch_.notify_all();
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
