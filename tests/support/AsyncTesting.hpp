#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/async/Async.hpp"

namespace plovtern::testing {

// An executor over a manual one whose jobs are marked, so that a test can tell where a call ran.
class MarkedExecutor final : public async::Executor {
public:
    explicit MarkedExecutor(std::shared_ptr<async::ManualExecutor> target) : target_(std::move(target)) {}
    ~MarkedExecutor() override { closeGate(); }

    void post(async::Job job) override { target_->post(marked(std::move(job))); }
    async::TimerId postAfter(double seconds, async::Job job) override {
        return target_->postAfter(seconds, marked(std::move(job)));
    }
    void cancelTimer(async::TimerId id) override { target_->cancelTimer(id); }
    double now() const override { return target_->now(); }

    // True inside a job posted here.
    static bool isRunningHere() { return depth() > 0; }

private:
    static int& depth() {
        thread_local int value = 0;
        return value;
    }
    static async::Job marked(async::Job job) {
        return async::Job([job = std::move(job)]() mutable {
            struct Mark {
                Mark() { ++depth(); }
                ~Mark() { --depth(); }
            } mark;
            job();
        });
    }

    std::shared_ptr<async::ManualExecutor> target_;
};

// Spawns `task` on a manual executor, runs ready work (time does not move) and
// returns its outcome. Throws std::logic_error when the task is still waiting.
template <class T>
T runToCompletion(async::ManualExecutor& executor, async::Task<T> task) {
    auto handle = async::spawn(executor, std::move(task));
    executor.runUntilIdle();
    if (!handle.isDone()) throw std::logic_error("task is still suspended");
    return handle.result();
}

// Counts live instances, so a test can see that a coroutine frame was freed.
class LifeTracker {
public:
    explicit LifeTracker(std::atomic<int>& alive) : alive_(&alive) { ++*alive_; }
    LifeTracker(const LifeTracker& other) : alive_(other.alive_) { ++*alive_; }
    LifeTracker& operator=(const LifeTracker&) = delete;
    ~LifeTracker() { --*alive_; }

private:
    std::atomic<int>* alive_;
};

// Holds the tasks that await it until opened; then resumes each on the executor it waited on. Cancellation
// does not wake a waiter, like a call that does not look at it.
class Gate {
public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() { abandon(); }

    bool isOpen() const { return open_; }
    std::size_t waiting() const { return waiters_.size(); }

    void open() {
        open_ = true;
        auto waiters = std::exchange(waiters_, {});
        for (auto& waiter : waiters) async::detail::resumeOn(*waiter.executor, waiter.handle, std::move(waiter.keepAlive));
    }
    // Lets go of the waiting tasks without resuming them: their frames are freed.
    void abandon() { waiters_.clear(); }

    struct Awaiter {
        Gate* gate;
        bool await_ready() const noexcept { return gate->open_; }
        template <async::detail::RuntimePromise P>
        void await_suspend(std::coroutine_handle<P> handle) {
            auto& promise = handle.promise();
            gate->waiters_.push_back(Waiter{promise.executor, handle, promise.keepAlive()});
        }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() { return Awaiter{this}; }

private:
    struct Waiter {
        async::Executor* executor = nullptr;
        std::coroutine_handle<> handle;
        async::detail::KeepAlive keepAlive;
    };
    bool open_ = false;
    std::vector<Waiter> waiters_;
};

}  // namespace plovtern::testing
