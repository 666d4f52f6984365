#pragma once

#include <cstdint>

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

// Where work runs. Executors must outlive every task and job that refers to them.
class Executor : public Clock {
public:
    // Runs the job soon, in posting order relative to other posts.
    virtual void post(Job job) = 0;
    // Runs the job once `seconds` have passed (negative or NaN means now).
    virtual TimerId postAfter(double seconds, Job job) = 0;
    // Drops a timer that has not fired yet; unknown or fired ids are ignored.
    virtual void cancelTimer(TimerId id) = 0;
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
