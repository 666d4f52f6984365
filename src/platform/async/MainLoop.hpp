#pragma once

#include <atomic>
#include <functional>

#include "platform/async/Executor.hpp"
#include "platform/async/WorkQueue.hpp"

namespace plovtern::async {

// The main actor: one thread runs the loop, any thread may post to it.
// A job that throws is logged and the loop goes on.
class MainLoop final : public detail::QueueExecutor {
public:
    MainLoop() = default;
    ~MainLoop() override {
        closeGate();
        queue_.close();
    }
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    double now() const override { return uptimeSeconds(); }

    // Runs jobs and timers until quit() is called.
    void run();
    // Runs until `done` answers true (checked after each job) or quit() is called.
    void runUntil(const std::function<bool()>& done);
    // Runs what is ready now, due timers included, without waiting.
    std::size_t runPending();
    // Makes run() return after the job in progress; thread-safe. A quit before
    // run() starts makes it return at once.
    void quit();

private:
    std::atomic<bool> quitRequested_{false};
};

}  // namespace plovtern::async
