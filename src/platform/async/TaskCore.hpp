#pragma once

// Shared machinery of the coroutine runtime: the promise every task carries,
// the root that owns a spawned chain of frames, and one-shot resumptions.
//
// Ownership: a spawned task's frames belong to its root. Whoever will resume a
// suspended chain (a queued job, a timer, a waiter entry) holds a strong
// reference to that root; the frames themselves only hold weak ones. When the
// last resumer goes away without resuming (its executor was destroyed, say),
// the root destroys the whole chain, so nothing leaks.

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "platform/async/Executor.hpp"

namespace plovtern::async {

// Thrown at a cancellation point once cancellation of the task was requested.
struct TaskCancelled : std::exception {
    const char* what() const noexcept override { return "task cancelled"; }
};

namespace detail {

class RootState {
public:
    // `released` runs once every frame of the chain is destroyed.
    RootState(std::coroutine_handle<> root, std::function<void()> released)
        : root_(root), released_(std::move(released)) {}
    ~RootState() {
        if (root_) root_.destroy();
        if (released_) released_();
    }
    RootState(const RootState&) = delete;
    RootState& operator=(const RootState&) = delete;

private:
    std::coroutine_handle<> root_;
    std::function<void()> released_;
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
    // Taken when the task first leaves its awaiter's executor, so that its
    // completion can be posted back even if that executor is gone meanwhile.
    std::shared_ptr<ExecutorGate> continuationGate;

    KeepAlive keepAlive() const { return root.lock(); }
};

template <class P>
concept RuntimePromise = std::derived_from<P, PromiseBase>;

// Control passes from task to task (a child starting, a finished child's
// parent going on) through the trampoline of the thread, not by nested
// resumes: symmetric transfer is not a tail call in every build (GCC's
// sanitizer builds), and long chains of children that finish without
// suspending would otherwise grow the stack with every await.
struct Trampoline {
    std::coroutine_handle<> next;
};
inline thread_local Trampoline* currentTrampoline = nullptr;

// Resumes `handle`, then every task control is handed to, until one suspends for real.
inline void resumeTrampolined(std::coroutine_handle<> handle) {
    Trampoline trampoline{handle};
    struct Restore {
        Trampoline* outer;
        ~Restore() { currentTrampoline = outer; }
    } restore{std::exchange(currentTrampoline, &trampoline)};
    while (trampoline.next) std::exchange(trampoline.next, {}).resume();
}

// What an await_suspend returns to hand control to `next`.
inline std::coroutine_handle<> transferTo(std::coroutine_handle<> next) noexcept {
    if (Trampoline* trampoline = currentTrampoline; trampoline && !trampoline->next) {
        trampoline->next = next;
        return std::noop_coroutine();
    }
    return next;
}

// Posts the resumption of `handle` through `gate`, keeping the chain alive
// until it ran. When the executor is gone the chain is released instead.
inline void resumeOn(ExecutorGate& gate, std::coroutine_handle<> handle, KeepAlive keepAlive) {
    Job job([handle, keepAlive = std::move(keepAlive)] { resumeTrampolined(handle); });
    gate.post(job);  // a refused job is dropped here, outside the gate
}

inline void resumeOn(Executor& executor, std::coroutine_handle<> handle, KeepAlive keepAlive) {
    const auto gate = executor.gate();  // the executor may be freed once the job is in
    resumeOn(*gate, handle, std::move(keepAlive));
}

// A one-shot wake-up for a suspended task: either the awaited thing completes
// it or cancellation does, never both. Created, then armed by the awaiter once
// its stop callback is installed; only then may others fire it.
class Resumption {
public:
    Resumption(Executor& executor, std::coroutine_handle<> handle, std::weak_ptr<RootState> root)
        : gate_(executor.gate()), handle_(handle), root_(std::move(root)) {}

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
    std::shared_ptr<ExecutorGate> gate_;
    std::coroutine_handle<> handle_;
    std::weak_ptr<RootState> root_;
};

// Called, when set, by Resumption::cancel() between marking the resumption
// cancelled and resuming the task, so a test can make a completion land there.
inline std::atomic<void (*)()> afterCancelMarkedHook{nullptr};
inline void afterCancelMarked() {
    if (auto hook = afterCancelMarkedHook.load(std::memory_order_relaxed)) hook();
}

// The stop callback of an awaiter: holds the resumption weakly.
struct CancelResumption {
    std::weak_ptr<Resumption> resumption;
    void operator()() const {
        if (auto r = resumption.lock()) r->cancel();
    }
};

}  // namespace detail
}  // namespace plovtern::async
