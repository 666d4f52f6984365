#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/Executor.hpp"
#include "platform/async/WorkQueue.hpp"

namespace plovtern::async {

// Background work on `width` threads named after the pool. Width 1 is a serial
// queue. Jobs still queued when the pool shuts down (or is destroyed) are dropped,
// not run.
class ThreadPool final : public detail::QueueExecutor {
public:
    ThreadPool(std::string name, std::size_t width);
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    double now() const override { return uptimeSeconds(); }

    // Takes no more jobs, drops the queued ones and waits for the running ones: a
    // program calls it before it returns from main, so that no job runs while the
    // process tears down its statics. Idempotent; called from one of the pool's own
    // threads it leaves that thread to finish by itself.
    void shutDown();
    // As shutDown(), but waits for the running jobs only until `deadline`: true when every thread ended by
    // then. False leaves the threads whose jobs still run (a blocked read, say) going; they are joined by a
    // later shutDown() or the destructor, so a program that cannot wait ends without destroying the pool.
    bool shutDownBy(std::chrono::steady_clock::time_point deadline);

    const std::string& name() const { return name_; }
    std::size_t width() const { return threads_.size(); }

private:
    std::string name_;
    std::vector<std::thread> threads_;
    std::mutex endedMutex_;
    std::condition_variable threadEnded_;
    std::size_t endedThreads_ = 0;
};

}  // namespace plovtern::async
