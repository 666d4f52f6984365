/*
 * Lets calls reach an executor that another thread may be destroying. A gate call enters under the
 * mutex, runs the executor's method with the mutex released, then leaves through Passage, while
 * close() waits for the count of calls inside to reach zero. The remaining functions read the
 * clock, clamp delays and contain exceptions thrown by jobs.
 */
#include "platform/async/Executor.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <string>

#include "platform/Log.hpp"

namespace plovtern::async {

double uptimeSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double sanitizedDelay(double seconds) {
    constexpr double tenYears = 10.0 * 365.0 * 24.0 * 3600.0;
    // NaN fails every ordered comparison, so without its own test it would be returned unchanged.
    if (std::isnan(seconds) || seconds < 0) return 0;
    return seconds > tenYears ? tenYears : seconds;
}

namespace detail {

Executor* ExecutorGate::enter() {
    std::lock_guard lock(mutex_);
    if (executor_) ++inFlight_;
    return executor_;
}

void ExecutorGate::leave() {
    std::lock_guard lock(mutex_);
    // Notified under the lock: the closing thread may free the gate's executor right after.
    if (--inFlight_ == 0 && !executor_) idle_.notify_all();
}

bool ExecutorGate::post(Job& job) {
    Executor* executor = enter();
    // A refused call was never counted, so it must return before Passage exists.
    if (!executor) return false;
    const Passage passage{this};
    executor->post(std::move(job));
    return true;
}

void ExecutorGate::cancelTimer(TimerId id) {
    Executor* executor = enter();
    if (!executor) return;
    const Passage passage{this};
    executor->cancelTimer(id);
}

void ExecutorGate::close() {
    std::unique_lock lock(mutex_);
    // Cleared before waiting, so new calls are refused and inFlight_ can only fall.
    executor_ = nullptr;
    idle_.wait(lock, [&] { return inFlight_ == 0; });
}

void runGuarded(Job& job, const char* executorName) noexcept {
    try {
        job();
    } catch (const std::exception& error) {
        plovtern::log(std::string("Plovtern ") + executorName + " job failed: " + error.what());
    } catch (...) {
        plovtern::log(std::string("Plovtern ") + executorName + " job failed with an unknown exception");
    }
}

}  // namespace detail
}  // namespace plovtern::async
