#include "platform/async/ThreadPool.hpp"

#include <pthread.h>

namespace plovtern::async {

ThreadPool::ThreadPool(std::string name, std::size_t width) : name_(std::move(name)) {
    const std::size_t count = width == 0 ? 1 : width;
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([this] {
            while (auto job = queue_.waitAndTake([] { return false; })) detail::runGuarded(*job, name_.c_str());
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

}  // namespace plovtern::async
