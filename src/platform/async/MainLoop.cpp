#include "platform/async/MainLoop.hpp"

namespace plovtern::async {

void MainLoop::run() {
    runUntil([] { return false; });
}

void MainLoop::runUntil(const std::function<bool()>& done) {
    while (!done()) {
        // A quit is used up by the run it stops, even one that came before the run started.
        auto job = queue_.waitAndTake([this] { return quitRequested_.exchange(false); });
        if (!job) return;
        detail::runGuarded(*job, "main loop");
    }
}

std::size_t MainLoop::runPending() {
    std::size_t count = 0;
    while (auto job = queue_.tryTake(now())) {
        detail::runGuarded(*job, "main loop");
        ++count;
    }
    return count;
}

void MainLoop::quit() {
    quitRequested_ = true;
    queue_.wakeAll();
}

}  // namespace plovtern::async
