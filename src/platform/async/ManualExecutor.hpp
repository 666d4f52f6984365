#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "platform/async/Executor.hpp"
#include "platform/async/TimerQueue.hpp"

namespace plovtern::async {

// Virtual time for tests: nothing runs until the test says so, and time only
// moves when the test moves it. Posting is thread-safe; running is done by
// the thread that owns the executor. An exception thrown by a job reaches the
// caller of the run function.
class ManualExecutor final : public Executor {
public:
    explicit ManualExecutor(double startTime = 0);
    ~ManualExecutor() override;
    ManualExecutor(const ManualExecutor&) = delete;
    ManualExecutor& operator=(const ManualExecutor&) = delete;

    void post(Job job) override;
    TimerId postAfter(double seconds, Job job) override;
    void cancelTimer(TimerId id) override;
    double now() const override;

    // Runs one ready job; false when none is ready.
    bool runOne();
    // Runs ready jobs, including those they post, and timers already due,
    // until none is left. Does not move time.
    std::size_t runUntilIdle();
    // Moves time forward by `seconds`, firing each due timer at its own instant
    // and running ready work after each one.
    void advanceBy(double seconds);
    void advanceTo(double time);

    std::size_t readyCount() const;
    std::size_t timerCount() const;
    std::optional<double> nextTimerDeadline() const;

private:
    mutable std::mutex mutex_;
    double now_;
    std::deque<Job> ready_;
    detail::TimerQueue timers_;
    bool closed_ = false;
};

}  // namespace plovtern::async
