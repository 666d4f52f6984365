#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/async/Job.hpp"

namespace plovtern::async {

// Monotonic time in seconds. Executors are clocks; services that only need the
// time take a Clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;
};

using TimerId = std::uint64_t;

class Executor;

namespace detail {

// How work reaches an executor from outside it: a resumption or a cancel that
// may race the executor's destruction goes through its gate. The executor
// closes the gate first thing in its destructor; closing waits for calls in
// flight, and afterwards every call is refused.
class ExecutorGate {
public:
    explicit ExecutorGate(Executor& executor) : executor_(&executor) {}
    ExecutorGate(const ExecutorGate&) = delete;
    ExecutorGate& operator=(const ExecutorGate&) = delete;

    // False when the executor is gone; `job` is then left to the caller to drop.
    bool post(Job& job);
    void cancelTimer(TimerId id);
    void close();

private:
    Executor* enter();
    void leave();
    // Leaves the gate when the call is over, even by an exception.
    struct Passage {
        ExecutorGate* gate;
        ~Passage() { gate->leave(); }
    };

    std::mutex mutex_;
    std::condition_variable idle_;
    Executor* executor_;
    int inFlight_ = 0;
};

}  // namespace detail

// Where work runs. Executors must outlive every task and job that refers to
// them, except that resumptions and cancels of tasks suspended on an executor
// may arrive after it is gone: those are refused and the tasks released.
class Executor : public Clock {
public:
    Executor() : gate_(std::make_shared<detail::ExecutorGate>(*this)) {}
    ~Executor() override { gate_->close(); }
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Runs the job soon, in posting order relative to other posts.
    virtual void post(Job job) = 0;
    // Runs the job once `seconds` have passed (negative or NaN means now).
    virtual TimerId postAfter(double seconds, Job job) = 0;
    // Drops a timer that has not fired yet; unknown or fired ids are ignored.
    virtual void cancelTimer(TimerId id) = 0;

    const std::shared_ptr<detail::ExecutorGate>& gate() const { return gate_; }

protected:
    // Subclasses call it first in their destructor, while they still work.
    void closeGate() { gate_->close(); }

private:
    std::shared_ptr<detail::ExecutorGate> gate_;
};

// Seconds since an arbitrary fixed point (system uptime on Linux).
double uptimeSeconds();

// Clamps a delay to something a timer can hold: NaN and negatives become 0,
// anything beyond ten years is capped.
double sanitizedDelay(double seconds);

namespace detail {
// Runs a job for an executor that must survive it: a throwing job is logged.
void runGuarded(Job& job, const char* executorName) noexcept;
}  // namespace detail

}  // namespace plovtern::async
