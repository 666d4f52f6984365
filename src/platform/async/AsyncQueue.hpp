#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/Awaitables.hpp"

namespace plovtern::async {

// An unbounded queue from any number of producers (any thread) to one consumer task. The consumer awaits
// next(): the next value, nothing once the queue is finished and drained, or the failure it was finished with
// (after every value pushed before it). Copies share one queue. A consumer whose task is cancelled while it
// waits gets TaskCancelled; values already queued are handed over without a cancellation check.
template <class T>
class AsyncQueue {
private:
    struct Waiter {
        std::shared_ptr<detail::Resumption> resumption;
        detail::KeepAlive keepAlive;
        void wake() {
            if (resumption) std::exchange(resumption, nullptr)->complete(std::move(keepAlive));
        }
    };

    struct State {
        mutable std::mutex mutex;
        std::deque<T> values;
        bool finished = false;
        std::exception_ptr error;
        Waiter waiter;

        // Callers hold the mutex.
        bool ready() const { return !values.empty() || finished; }
        bool readyLocked() const {
            std::lock_guard lock(mutex);
            return ready();
        }
        std::optional<T> take() {
            std::lock_guard lock(mutex);
            if (!values.empty()) {
                std::optional<T> value(std::move(values.front()));
                values.pop_front();
                return value;
            }
            if (error) std::rethrow_exception(error);
            return std::nullopt;
        }
    };

public:
    AsyncQueue() : state_(std::make_shared<State>()) {}

    // Ignored once the queue is finished.
    void push(T value) {
        Waiter waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return;
            state_->values.push_back(std::move(value));
            waiter = std::move(state_->waiter);
        }
        waiter.wake();
    }

    // Ends the queue after the values already in it; later calls are ignored.
    void finish() { close(nullptr); }
    void fail(std::exception_ptr error) { close(std::move(error)); }

    bool isFinished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    class NextAwaiter : detail::ResumptionAwaiter {
    public:
        explicit NextAwaiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
        bool await_ready() const { return state_->readyLocked(); }
        template <detail::RuntimePromise P>
        bool await_suspend(std::coroutine_handle<P> handle) {
            return suspendOn(handle, [state = state_](const std::shared_ptr<detail::Resumption>& resumption,
                                                      detail::KeepAlive keepAlive, Executor&) {
                {
                    std::lock_guard lock(state->mutex);
                    if (!state->ready()) {
                        state->waiter = Waiter{resumption, std::move(keepAlive)};
                        keepAlive = nullptr;
                    }
                }
                // Something arrived between await_ready and now: wake ourselves.
                if (keepAlive) {
                    resumption->complete(std::move(keepAlive));
                    return;
                }
                resumption->setCancelAction([weak = std::weak_ptr(state)] {
                    if (auto s = weak.lock()) {
                        Waiter dropped;  // its keep-alive is released after the lock
                        std::lock_guard lock(s->mutex);
                        dropped = std::move(s->waiter);
                    }
                });
            });
        }
        std::optional<T> await_resume() {
            finishWait();
            return state_->take();
        }

    private:
        std::shared_ptr<State> state_;
    };

    // Only one task may wait at a time.
    NextAwaiter next() const { return NextAwaiter(state_); }

private:
    void close(std::exception_ptr error) {
        Waiter waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return;
            state_->finished = true;
            state_->error = std::move(error);
            waiter = std::move(state_->waiter);
        }
        waiter.wake();
    }

    std::shared_ptr<State> state_;
};

}  // namespace plovtern::async
