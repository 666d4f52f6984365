#pragma once

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <variant>

#include "platform/async/Task.hpp"

namespace plovtern::async {

namespace detail {

using StopCallback = std::stop_callback<CancelResumption>;

// Common shape of an awaiter that waits on a Resumption: install the stop
// callback, arm, then register with whoever completes it (`registerWaiter`).
class ResumptionAwaiter {
protected:
    template <RuntimePromise P, class Register>
    bool suspendOn(std::coroutine_handle<P> handle, Register&& registerWaiter) {
        PromiseBase& promise = handle.promise();
        if (promise.stopToken.stop_requested()) {
            cancelledEarly_ = true;
            return false;
        }
        auto resumption = std::make_shared<Resumption>(*promise.executor, handle, promise.root);
        resumption_ = resumption;
        auto keepAlive = promise.keepAlive();
        Executor& executor = *promise.executor;
        stopCallback_.emplace(promise.stopToken, CancelResumption{resumption});
        if (!resumption->arm()) return false;
        // From here on the task may be resumed on another thread at any moment:
        // only locals may be touched.
        registerWaiter(resumption, std::move(keepAlive), executor);
        return true;
    }

    // Throws TaskCancelled when cancellation, not completion, woke the task.
    void finishWait() {
        stopCallback_.reset();
        if (cancelledEarly_ || (resumption_ && resumption_->cancelled())) throw TaskCancelled{};
    }

private:
    std::shared_ptr<Resumption> resumption_;
    std::optional<StopCallback> stopCallback_;
    bool cancelledEarly_ = false;
};

class SleepAwaiter : ResumptionAwaiter {
public:
    explicit SleepAwaiter(double seconds) : seconds_(seconds) {}
    bool await_ready() const noexcept { return false; }
    template <RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        const double seconds = seconds_;
        return suspendOn(handle, [seconds](const std::shared_ptr<Resumption>& resumption, KeepAlive keepAlive,
                                           Executor& executor) {
            const TimerId timer = executor.postAfter(
                seconds, [resumption, keepAlive]() mutable { resumption->complete(std::move(keepAlive)); });
            // The cancel may come from another thread after the executor is gone.
            resumption->setCancelAction([gate = executor.gate(), timer] { gate->cancelTimer(timer); });
        });
    }
    void await_resume() { finishWait(); }

private:
    double seconds_;
};

struct SwitchAwaiter {
    Executor& target;
    std::stop_token stopToken;
    bool await_ready() const noexcept { return false; }
    template <RuntimePromise P>
    void await_suspend(std::coroutine_handle<P> handle) {
        PromiseBase& promise = handle.promise();
        stopToken = promise.stopToken;
        // Still on the awaiter's executor the first time a child leaves it: take
        // its gate now, for posting the completion back.
        if (promise.continuation && !promise.continuationGate && promise.executor == promise.continuationExecutor)
            promise.continuationGate = promise.continuationExecutor->gate();
        promise.executor = &target;
        resumeOn(target, handle, promise.keepAlive());
    }
    void await_resume() const {
        if (stopToken.stop_requested()) throw TaskCancelled{};
    }
};

struct CancellationCheck {
    bool cancelled = false;
    bool await_ready() const noexcept { return false; }
    template <RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> handle) noexcept {
        cancelled = handle.promise().stopToken.stop_requested();
        return false;
    }
    void await_resume() const {
        if (cancelled) throw TaskCancelled{};
    }
};

template <class F>
using BlockingResult = typename std::conditional_t<std::invocable<F&, std::stop_token>,
                                          std::invoke_result<F&, std::stop_token>, std::invoke_result<F&>>::type;

template <class F>
class BlockingAwaiter {
public:
    using Result = BlockingResult<F>;

    BlockingAwaiter(Executor& pool, F fn) : pool_(pool), fn_(std::move(fn)) {}
    bool await_ready() const noexcept { return false; }
    template <RuntimePromise P>
    void await_suspend(std::coroutine_handle<P> handle) {
        PromiseBase& promise = handle.promise();
        // The origin may be gone by the time the function returns: go back through its gate.
        pool_.post([this, handle, origin = promise.executor->gate(), token = promise.stopToken,
                    keepAlive = promise.keepAlive()]() mutable {
            try {
                if constexpr (std::is_void_v<Result>) {
                    call(token);
                    result_.template emplace<1>();
                } else {
                    result_.template emplace<1>(call(token));
                }
            } catch (...) {
                result_.template emplace<2>(std::current_exception());
            }
            resumeOn(*origin, handle, std::move(keepAlive));
        });
    }
    Result await_resume() {
        if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
        if constexpr (!std::is_void_v<Result>) return std::move(std::get<1>(result_));
    }

private:
    decltype(auto) call(std::stop_token token) {
        if constexpr (std::invocable<F&, std::stop_token>)
            return std::invoke(fn_, std::move(token));
        else
            return std::invoke(fn_);
    }

    using Stored = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
    Executor& pool_;
    F fn_;
    std::variant<std::monostate, Stored, std::exception_ptr> result_;
};

}  // namespace detail

// Suspends the task for `seconds` on its executor's clock. Throws
// TaskCancelled as soon as cancellation is requested, even mid-sleep.
inline detail::SleepAwaiter sleepFor(double seconds) { return detail::SleepAwaiter(seconds); }

// Continues the task on `executor`. Throws TaskCancelled if cancellation was requested.
inline detail::SwitchAwaiter switchTo(Executor& executor) { return detail::SwitchAwaiter{executor, {}}; }

// Throws TaskCancelled if cancellation of the task was requested.
inline detail::CancellationCheck checkCancellation() { return {}; }

// Runs a blocking function on `pool` and resumes on the executor the task came
// from. A function that takes a std::stop_token receives the task's token and
// should check it while it works.
template <class F>
detail::BlockingAwaiter<std::decay_t<F>> runBlocking(Executor& pool, F&& fn) {
    return detail::BlockingAwaiter<std::decay_t<F>>(pool, std::forward<F>(fn));
}

}  // namespace plovtern::async
