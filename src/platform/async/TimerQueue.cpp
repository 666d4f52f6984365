/*
 * Keeps each pending timer in two maps that must change together: one sorted by deadline and id
 * holds the jobs, the other finds a deadline by id, so cancelling needs no scan.
 */
#include "platform/async/TimerQueue.hpp"


namespace plovtern::async {

namespace detail {

TimerId TimerQueue::add(double deadline, Job job) {
    // Ids rise, so equal deadlines pop in the order added: ids 1 and 2 at 5.0 give 1 first.
    const TimerId id = nextId_++;
    byDeadline_.emplace(std::make_pair(deadline, id), std::move(job));
    deadlines_.emplace(id, deadline);
    return id;
}

Job TimerQueue::cancel(TimerId id) {
    auto it = deadlines_.find(id);
    // A timer already popped or cancelled yields an empty job.
    if (it == deadlines_.end()) return {};
    auto node = byDeadline_.extract({it->second, id});
    deadlines_.erase(it);
    return std::move(node.mapped());
}

std::optional<double> TimerQueue::nextDeadline() const {
    if (byDeadline_.empty()) return std::nullopt;
    return byDeadline_.begin()->first.first;
}

std::optional<std::pair<double, Job>> TimerQueue::popDue(double time) {
    if (byDeadline_.empty()) return std::nullopt;
    auto it = byDeadline_.begin();
    if (it->first.first > time) return std::nullopt;
    std::pair<double, Job> result{it->first.first, std::move(it->second)};
    // Must precede the next erase, which invalidates `it`.
    deadlines_.erase(it->first.second);
    byDeadline_.erase(it);
    return result;
}

std::vector<Job> TimerQueue::takeAll() {
    std::vector<Job> jobs;
    jobs.reserve(byDeadline_.size());
    for (auto& [key, job] : byDeadline_) jobs.push_back(std::move(job));
    byDeadline_.clear();
    deadlines_.clear();
    return jobs;
}

}  // namespace detail
}  // namespace plovtern::async
