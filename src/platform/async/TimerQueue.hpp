#pragma once

#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async/Executor.hpp"

namespace plovtern::async::detail {

// Timers ordered by deadline, then by the order they were set. Not thread-safe:
// executors guard it with their own lock.
class TimerQueue {
public:
    TimerId add(double deadline, Job job);
    // Removes a pending timer and hands back its job, so the caller can drop it outside its lock.
    Job cancel(TimerId id);
    std::optional<double> nextDeadline() const;
    // Removes and returns the earliest timer whose deadline is at or before `time`.
    std::optional<std::pair<double, Job>> popDue(double time);
    std::vector<Job> takeAll();
    std::size_t size() const { return byDeadline_.size(); }
    bool empty() const { return byDeadline_.empty(); }

private:
    std::map<std::pair<double, TimerId>, Job> byDeadline_;
    std::unordered_map<TimerId, double> deadlines_;
    TimerId nextId_ = 1;
};

}  // namespace plovtern::async::detail
