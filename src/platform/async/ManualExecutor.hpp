#pragma once

#include <atomic>
#include <optional>

#include "platform/async/Executor.hpp"
#include "platform/async/WorkQueue.hpp"

namespace plovtern::async {

// Virtual time for tests: nothing runs until the test says so, and time only
// moves when the test moves it. Posting is thread-safe; running is done by
// the thread that owns the executor. An exception thrown by a job reaches the
// caller of the run function.
class ManualExecutor final : public detail::QueueExecutor {
public:
    explicit ManualExecutor(double startTime = 0) : now_(startTime) {}
    ~ManualExecutor() override {
        closeGate();
        queue_.close();
    }
    ManualExecutor(const ManualExecutor&) = delete;
    ManualExecutor& operator=(const ManualExecutor&) = delete;

    double now() const override { return now_.load(); }

    // Runs one ready job, or else one timer already due; false when there is none.
    bool runOne();
    // Runs ready jobs, including those they post, and timers already due,
    // until none is left. Does not move time.
    std::size_t runUntilIdle();
    // Moves time forward by `seconds`, firing each due timer at its own instant
    // and running ready work after each one.
    void advanceBy(double seconds);
    void advanceTo(double time);

    std::size_t readyCount() const { return queue_.readyCount(); }
    std::size_t timerCount() const { return queue_.timerCount(); }
    std::optional<double> nextTimerDeadline() const { return queue_.nextDeadline(); }

private:
    std::atomic<double> now_;
};

}  // namespace plovtern::async
