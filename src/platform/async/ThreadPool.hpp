#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/Executor.hpp"
#include "platform/async/TimerQueue.hpp"

namespace plovtern::async {

// Background work on `width` threads named after the pool. Width 1 is a serial
// queue. Jobs still queued when the pool is destroyed are dropped, not run.
class ThreadPool final : public Executor {
public:
    ThreadPool(std::string name, std::size_t width);
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(Job job) override;
    TimerId postAfter(double seconds, Job job) override;
    void cancelTimer(TimerId id) override;
    double now() const override;

    const std::string& name() const { return name_; }
    std::size_t width() const { return threads_.size(); }

private:
    void work();

    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> ready_;
    detail::TimerQueue timers_;
    bool closed_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace plovtern::async
