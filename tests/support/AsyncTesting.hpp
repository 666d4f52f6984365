#pragma once

#include <atomic>
#include <stdexcept>

#include "platform/async/Async.hpp"

namespace plovtern::testing {

// Spawns `task` on a manual executor, runs ready work (time does not move) and
// returns its outcome. Throws std::logic_error when the task is still waiting.
template <class T>
T runToCompletion(async::ManualExecutor& executor, async::Task<T> task) {
    auto handle = async::spawn(executor, std::move(task));
    executor.runUntilIdle();
    if (!handle.isDone()) throw std::logic_error("task is still suspended");
    return handle.result();
}

// Counts live instances, so a test can see that a coroutine frame was freed.
class LifeTracker {
public:
    explicit LifeTracker(std::atomic<int>& alive) : alive_(&alive) { ++*alive_; }
    LifeTracker(const LifeTracker& other) : alive_(other.alive_) { ++*alive_; }
    LifeTracker& operator=(const LifeTracker&) = delete;
    ~LifeTracker() { --*alive_; }

private:
    std::atomic<int>* alive_;
};

}  // namespace plovtern::testing
