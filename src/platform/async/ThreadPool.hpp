#pragma once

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

    const std::string& name() const { return name_; }
    std::size_t width() const { return threads_.size(); }

private:
    std::string name_;
    std::vector<std::thread> threads_;
};

}  // namespace plovtern::async
