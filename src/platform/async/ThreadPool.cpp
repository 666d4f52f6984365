#include "platform/async/ThreadPool.hpp"

#include <pthread.h>

#include <chrono>

namespace plovtern::async {

ThreadPool::ThreadPool(std::string name, std::size_t width) : name_(std::move(name)) {
    if (width == 0) width = 1;
    threads_.reserve(width);
    for (std::size_t i = 0; i < width; ++i) {
        threads_.emplace_back([this] { work(); });
        // Linux limits thread names to 15 bytes.
        pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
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

void ThreadPool::post(Job job) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        return;
    }
    ready_.push_back(std::move(job));
    lock.unlock();
    wake_.notify_one();
}

TimerId ThreadPool::postAfter(double seconds, Job job) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        return 0;
    }
    const TimerId id = timers_.add(uptimeSeconds() + sanitizedDelay(seconds), std::move(job));
    lock.unlock();
    // Every worker may be asleep until a later deadline; let them all look again.
    wake_.notify_all();
    return id;
}

void ThreadPool::cancelTimer(TimerId id) {
    Job dropped;
    std::lock_guard lock(mutex_);
    dropped = timers_.cancel(id);
}

double ThreadPool::now() const { return uptimeSeconds(); }

void ThreadPool::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (closed_) return;
                if (!ready_.empty()) {
                    job = std::move(ready_.front());
                    ready_.pop_front();
                    break;
                }
                if (auto due = timers_.popDue(uptimeSeconds())) {
                    job = std::move(due->second);
                    break;
                }
                if (auto deadline = timers_.nextDeadline()) {
                    const auto delay = std::chrono::duration<double>(*deadline - uptimeSeconds());
                    wake_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
                } else {
                    wake_.wait(lock);
                }
            }
        }
        detail::runGuarded(job, name_.c_str());
    }
}

}  // namespace plovtern::async
