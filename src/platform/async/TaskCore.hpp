#pragma once

// Shared machinery of the coroutine runtime: the promise every task carries,
// the root that owns a spawned chain of frames, and one-shot resumptions.
//
// Ownership: a spawned task's frames belong to its root. Whoever will resume a
// suspended chain (a queued job, a timer, a waiter entry) holds a strong
// reference to that root; the frames themselves only hold weak ones. When the
// last resumer goes away without resuming (its executor was destroyed, say),
// the root destroys the whole chain, so nothing leaks.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "platform/async/Executor.hpp"

namespace plovtern::async {

// Thrown at a cancellation point once cancellation of the task was requested.
struct TaskCancelled : std::exception {
    const char* what() const noexcept override { return "task cancelled"; }
};

namespace detail {

class RootState {
public:
    explicit RootState(std::coroutine_handle<> root) : root_(root) {}
    ~RootState() {
        if (root_) root_.destroy();
    }
    RootState(const RootState&) = delete;
    RootState& operator=(const RootState&) = delete;

private:
    std::coroutine_handle<> root_;
};

using KeepAlive = std::shared_ptr<RootState>;

// What every promise in this runtime carries; inherited by a child from the
// task that awaits it.
struct PromiseBase {
    Executor* executor = nullptr;
    std::stop_token stopToken;
    std::weak_ptr<RootState> root;
    std::coroutine_handle<> continuation;
    Executor* continuationExecutor = nullptr;

    KeepAlive keepAlive() const { return root.lock(); }
};

template <class P>
concept RuntimePromise = std::derived_from<P, PromiseBase>;

// Posts `handle.resume()` to `executor`, keeping the chain alive until it ran.
inline void resumeOn(Executor& executor, std::coroutine_handle<> handle, KeepAlive keepAlive) {
    executor.post([handle, keepAlive = std::move(keepAlive)] { handle.resume(); });
}

// A one-shot wake-up for a suspended task: either the awaited thing completes
// it or cancellation does, never both. Created, then armed by the awaiter once
// its stop callback is installed; only then may others fire it.
class Resumption {
public:
    Resumption(Executor& executor, std::coroutine_handle<> handle, std::weak_ptr<RootState> root)
        : executor_(executor), handle_(handle), root_(std::move(root)) {}

    // False when cancellation came first; the awaiter then must not suspend.
    bool arm();
    // Normal completion; `keepAlive` is the completer's strong reference.
    bool complete(KeepAlive keepAlive);
    // Cancellation: resumes the task with `cancelled()` set and runs the
    // cancel action (which releases whatever holds the task).
    bool cancel();
    // Runs now if cancellation already happened, else on cancellation.
    void setCancelAction(std::function<void()> action);
    bool cancelled() const;

private:
    enum class State { Pending, Armed, Completed, Cancelled };
    mutable std::mutex mutex_;
    State state_ = State::Pending;
    std::function<void()> cancelAction_;
    Executor& executor_;
    std::coroutine_handle<> handle_;
    std::weak_ptr<RootState> root_;
};

// The stop callback of an awaiter: holds the resumption weakly.
struct CancelResumption {
    std::weak_ptr<Resumption> resumption;
    void operator()() const {
        if (auto r = resumption.lock()) r->cancel();
    }
};

}  // namespace detail
}  // namespace plovtern::async
