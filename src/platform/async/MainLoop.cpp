#include "platform/async/MainLoop.hpp"

#include <chrono>
#include <vector>

namespace plovtern::async {

MainLoop::MainLoop() = default;

MainLoop::~MainLoop() {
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

void MainLoop::post(Job job) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        return;
    }
    ready_.push_back(std::move(job));
    lock.unlock();
    wake_.notify_one();
}

TimerId MainLoop::postAfter(double seconds, Job job) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        return 0;
    }
    const TimerId id = timers_.add(uptimeSeconds() + sanitizedDelay(seconds), std::move(job));
    lock.unlock();
    wake_.notify_one();
    return id;
}

void MainLoop::cancelTimer(TimerId id) {
    Job dropped;
    std::lock_guard lock(mutex_);
    dropped = timers_.cancel(id);
}

double MainLoop::now() const { return uptimeSeconds(); }

bool MainLoop::runNext(bool wait) {
    Job job;
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (quitRequested_ && wait) return false;
            if (!ready_.empty()) {
                job = std::move(ready_.front());
                ready_.pop_front();
                break;
            }
            if (auto due = timers_.popDue(uptimeSeconds())) {
                job = std::move(due->second);
                break;
            }
            if (!wait) return false;
            if (auto deadline = timers_.nextDeadline()) {
                const auto delay = std::chrono::duration<double>(*deadline - uptimeSeconds());
                wake_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
            } else {
                wake_.wait(lock);
            }
        }
    }
    detail::runGuarded(job, "main loop");
    return true;
}

void MainLoop::run() {
    runUntil([] { return false; });
}

void MainLoop::runUntil(const std::function<bool()>& done) {
    {
        std::lock_guard lock(mutex_);
        quitRequested_ = false;
    }
    while (!done() && runNext(true)) {
    }
}

std::size_t MainLoop::runPending() {
    std::size_t count = 0;
    while (runNext(false)) ++count;
    return count;
}

void MainLoop::quit() {
    {
        std::lock_guard lock(mutex_);
        quitRequested_ = true;
    }
    wake_.notify_all();
}

}  // namespace plovtern::async
