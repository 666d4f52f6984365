#include "platform/async/ManualExecutor.hpp"

namespace plovtern::async {

bool ManualExecutor::runOne() {
    auto job = queue_.tryTake(now());
    if (!job) return false;
    (*job)();
    return true;
}

std::size_t ManualExecutor::runUntilIdle() {
    std::size_t count = 0;
    while (runOne()) ++count;
    return count;
}

void ManualExecutor::advanceBy(double seconds) { advanceTo(now() + sanitizedDelay(seconds)); }

void ManualExecutor::advanceTo(double time) {
    runUntilIdle();
    // One instant at a time, so work set up by a timer fires at its own time.
    while (auto deadline = queue_.nextDeadline()) {
        if (*deadline > time) break;
        if (*deadline > now()) now_ = *deadline;
        runUntilIdle();
    }
    if (time > now()) now_ = time;
    runUntilIdle();
}

}  // namespace plovtern::async
