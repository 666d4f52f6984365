#pragma once

#include <cassert>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async/Awaitables.hpp"
#include "platform/async/Task.hpp"

namespace plovtern::async {

namespace detail {

// The outcome of a spawned task and the tasks waiting for it.
template <class T>
class CompletionState {
public:
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    using Outcome = std::variant<Stored, std::exception_ptr>;

    std::stop_source stopSource;

    // Opened once the task's frames are destroyed. It lives apart from the
    // state so that the thread that ran the task can drop its reference to the
    // state first: a thread woken by it then holds the last reference, and the
    // outcome it read (an exception object among them) is destroyed on that
    // thread, never behind its back on the runner's.
    class ReleaseGate {
    public:
        void open() {
            std::lock_guard lock(mutex_);
            open_ = true;
            opened_.notify_all();
        }
        void wait() {
            std::unique_lock lock(mutex_);
            opened_.wait(lock, [&] { return open_; });
        }

    private:
        std::mutex mutex_;
        std::condition_variable opened_;
        bool open_ = false;
    };
    const std::shared_ptr<ReleaseGate> releaseGate = std::make_shared<ReleaseGate>();

    void finish(Outcome outcome) {
        std::vector<Waiter> waiters;
        {
            std::lock_guard lock(mutex_);
            if (outcome_) return;
            outcome_.emplace(std::move(outcome));
            waiters.swap(waiters_);
        }
        for (auto& waiter : waiters) waiter.resumption->complete(std::move(waiter.keepAlive));
    }

    bool isDone() const {
        std::lock_guard lock(mutex_);
        return outcome_.has_value();
    }

    // Adds a waiter unless the outcome is already there.
    std::optional<std::uint64_t> addWaiter(std::shared_ptr<Resumption> resumption, const KeepAlive& keepAlive) {
        std::lock_guard lock(mutex_);
        if (outcome_) return std::nullopt;
        const auto id = nextWaiterId_++;
        waiters_.push_back(Waiter{id, std::move(resumption), keepAlive});
        return id;
    }

    void removeWaiter(std::uint64_t id) {
        Waiter removed;  // its keep-alive is released after the lock
        std::lock_guard lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->id == id) {
                removed = std::move(*it);
                waiters_.erase(it);
                return;
            }
        }
    }

    // Waits for the outcome and for the task's frames to be gone, so nothing
    // of the task runs after the caller moves on.
    // The outcome is set before the frames go, so an open gate means both.
    void waitBlocking() const { releaseGate->wait(); }

    // Copies the value out (several awaiters may read it), or moves it when the
    // type cannot be copied.
    T result() {
        std::unique_lock lock(mutex_);
        if (!outcome_) throw std::logic_error("the task has not finished yet");
        if (outcome_->index() == 1) std::rethrow_exception(std::get<1>(*outcome_));
        if constexpr (std::is_void_v<T>) {
            return;
        } else if constexpr (std::is_copy_constructible_v<T>) {
            return std::get<0>(*outcome_);
        } else {
            return std::move(std::get<0>(*outcome_));
        }
    }

private:
    struct Waiter {
        std::uint64_t id = 0;
        std::shared_ptr<Resumption> resumption;
        KeepAlive keepAlive;
    };

    mutable std::mutex mutex_;
    std::optional<Outcome> outcome_;
    std::vector<Waiter> waiters_;
    std::uint64_t nextWaiterId_ = 1;
};

template <class T>
class CompletionAwaiter : ResumptionAwaiter {
public:
    explicit CompletionAwaiter(std::shared_ptr<CompletionState<T>> state) : state_(std::move(state)) {}
    bool await_ready() const { return state_->isDone(); }
    template <RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        return suspendOn(handle, [state = state_](const std::shared_ptr<Resumption>& resumption,
                                                  KeepAlive keepAlive, Executor&) {
            auto id = state->addWaiter(resumption, keepAlive);
            if (!id) {
                // Finished between await_ready and now: wake ourselves.
                resumption->complete(std::move(keepAlive));
                return;
            }
            resumption->setCancelAction([weak = std::weak_ptr(state), id = *id] {
                if (auto s = weak.lock()) s->removeWaiter(id);
            });
        });
    }
    T await_resume() {
        finishWait();
        return state_->result();
    }

private:
    std::shared_ptr<CompletionState<T>> state_;
};

// The frame at the top of a spawned chain; owned by its RootState.
struct RootTask {
    struct promise_type : PromiseBase {
        RootTask get_return_object() noexcept {
            return RootTask{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_always final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

// Finishes the state with TaskCancelled if the chain is torn down before the
// task completed, so awaiters of an abandoned task are woken, not stranded.
// It is a parameter of the root, not a local, so that it also covers a root
// destroyed before it ever started.
template <class T>
struct AbandonGuard {
    std::shared_ptr<CompletionState<T>> state;
    explicit AbandonGuard(std::shared_ptr<CompletionState<T>> s) : state(std::move(s)) {}
    AbandonGuard(AbandonGuard&&) noexcept = default;
    AbandonGuard& operator=(AbandonGuard&&) = delete;
    ~AbandonGuard() {
        if (state && !state->isDone()) state->finish(std::make_exception_ptr(TaskCancelled{}));
    }
};

template <class T>
RootTask runRoot(Task<T> task, AbandonGuard<T> guard) {
    std::optional<typename CompletionState<T>::Outcome> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.emplace(std::in_place_index<0>);
        } else {
            outcome.emplace(std::in_place_index<0>, co_await std::move(task));
        }
    } catch (...) {
        outcome.emplace(std::in_place_index<1>, std::current_exception());
    }
    guard.state->finish(std::move(*outcome));
}

template <class T>
std::shared_ptr<CompletionState<T>> start(Executor& executor, Task<T> task) {
    auto state = std::make_shared<CompletionState<T>>();
    auto handle = runRoot(std::move(task), AbandonGuard<T>(state)).handle;
    auto& promise = handle.promise();
    promise.executor = &executor;
    promise.stopToken = state->stopSource.get_token();
    auto keepAlive = std::make_shared<RootState>(handle, [state, gate = state->releaseGate]() mutable {
        state.reset();
        gate->open();
    });
    promise.root = keepAlive;
    resumeOn(executor, handle, std::move(keepAlive));
    return state;
}

}  // namespace detail

// A started task. Copies refer to the same task; dropping every handle does
// not stop it. Awaiting a handle gives the task's value (a copy when the type
// is copyable) or rethrows its exception; a cancelled task gives TaskCancelled.
// The awaiting task's own cancellation stops the wait, not the awaited task.
template <class T = void>
class TaskHandle {
public:
    TaskHandle() = default;

    bool valid() const noexcept { return static_cast<bool>(state_); }
    bool isDone() const { return state_ && state_->isDone(); }
    void cancel() const {
        if (state_) state_->stopSource.request_stop();
    }
    bool isCancelled() const { return state_ && state_->stopSource.stop_requested(); }
    // The same spawned task.
    bool operator==(const TaskHandle& other) const noexcept { return state_ == other.state_; }

    // The outcome of a finished task; rethrows its exception. Throws
    // std::logic_error while the task is still running.
    T result() const { return state_->result(); }
    // Blocks the calling thread until the task finished and its frames (with
    // their by-value parameters) are destroyed. Never call it on the thread
    // that runs the task's executor.
    T wait() const {
        state_->waitBlocking();
        return state_->result();
    }

    detail::CompletionAwaiter<T> operator co_await() const { return detail::CompletionAwaiter<T>(state_); }

private:
    template <class U>
    friend TaskHandle<U> spawn(Executor&, Task<U>);
    explicit TaskHandle(std::shared_ptr<detail::CompletionState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::CompletionState<T>> state_;
};

// Starts `task` on `executor` with a stop source of its own.
template <class T>
TaskHandle<T> spawn(Executor& executor, Task<T> task) {
    return TaskHandle<T>(detail::start(executor, std::move(task)));
}

// Single flight: the operation starts once, on construction, and every
// awaiter shares its one outcome (a copy of it). An awaiter that is cancelled
// stops waiting; the operation itself goes on until cancel() is called. A
// result that cannot be copied cannot be shared.
template <class T = void>
    requires(std::is_void_v<T> || std::is_copy_constructible_v<T>)
class SharedTask {
public:
    SharedTask() = default;
    SharedTask(Executor& executor, Task<T> task) : handle_(spawn(executor, std::move(task))) {}

    bool valid() const noexcept { return handle_.valid(); }
    bool isDone() const { return handle_.isDone(); }
    void cancel() const { handle_.cancel(); }
    T result() const { return handle_.result(); }
    T wait() const { return handle_.wait(); }
    auto operator co_await() const { return handle_.operator co_await(); }

private:
    TaskHandle<T> handle_;
};

}  // namespace plovtern::async
