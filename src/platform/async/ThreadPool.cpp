#include "platform/async/ThreadPool.hpp"

#include <pthread.h>

#include <algorithm>

namespace plovtern::async {

ThreadPool::ThreadPool(std::string name, std::size_t width) : name_(std::move(name)) {
    const std::size_t count = width == 0 ? 1 : width;
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([this] {
            while (auto job = queue_.waitAndTake([] { return false; })) detail::runGuarded(*job, name_.c_str());
            std::lock_guard lock(endedMutex_);
            ++endedThreads_;
            threadEnded_.notify_all();
        });
        // Linux limits thread names to 15 bytes.
        pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
    }
}

ThreadPool::~ThreadPool() {
    shutDown();
    queue_.close();
}

void ThreadPool::shutDown() {
    closeGate();
    queue_.shutDown();
    for (auto& thread : threads_) {
        if (!thread.joinable()) continue;
        // The last owner may let go on one of these threads; joining it there would wait for itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

bool ThreadPool::shutDownBy(std::chrono::steady_clock::time_point deadline) {
    closeGate();
    queue_.shutDown();
    // One of the pool's own threads asking cannot wait for itself.
    const bool onPoolThread = std::any_of(threads_.begin(), threads_.end(), [](const std::thread& thread) {
        return thread.get_id() == std::this_thread::get_id();
    });
    const std::size_t awaited = threads_.size() - (onPoolThread ? 1 : 0);
    {
        std::unique_lock lock(endedMutex_);
        if (!threadEnded_.wait_until(lock, deadline, [&] { return endedThreads_ >= awaited; })) return false;
    }
    shutDown();  // every thread has left its loop: the joins return at once
    return true;
}

}  // namespace plovtern::async
