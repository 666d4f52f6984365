#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/async/Executor.hpp"
#include "platform/async/TimerQueue.hpp"

namespace plovtern::async {

// The main actor: one thread runs the loop, any thread may post to it.
// A job that throws is logged and the loop goes on.
class MainLoop final : public Executor {
public:
    MainLoop();
    ~MainLoop() override;
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    void post(Job job) override;
    TimerId postAfter(double seconds, Job job) override;
    void cancelTimer(TimerId id) override;
    double now() const override;

    // Runs jobs and timers until quit() is called.
    void run();
    // Runs until `done` answers true (checked after each job) or quit() is called.
    void runUntil(const std::function<bool()>& done);
    // Runs what is ready now, due timers included, without waiting.
    std::size_t runPending();
    // Makes run() return after the job in progress; thread-safe.
    void quit();

private:
    bool runNext(bool wait);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> ready_;
    detail::TimerQueue timers_;
    bool quitRequested_ = false;
    bool closed_ = false;
};

}  // namespace plovtern::async
