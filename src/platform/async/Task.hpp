/*
 * Defines a lazy coroutine whose frame is owned by a move-only object. Awaiting it copies the
 * parent's executor, stop token and root into the child's promise, records the parent as
 * continuation, then starts the child. When the child ends, its value or exception stays in the
 * promise, and the final suspend hands control back to the parent, which takes the outcome out.
 * The child's frame outlives that hand-over and goes when its owner is destroyed.
 */
#pragma once

#include <cassert>
#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/async/TaskCore.hpp"

namespace plovtern::async {

template <class T = void>
class Task;

namespace detail {

template <class T>
class TaskResult {
public:
    template <class U>
        requires std::convertible_to<U&&, T>
    void return_value(U&& value) {
        // Chosen by index, so a T that is itself an exception_ptr still counts as a value.
        result_.template emplace<1>(std::forward<U>(value));
    }
    void setException(std::exception_ptr error) { result_.template emplace<2>(std::move(error)); }
    T take() {
        if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
        assert(result_.index() == 1);
        // Moves the value out while the index stays 1, so a second call would return a moved-from
        // value.
        return std::move(std::get<1>(result_));
    }

private:
    std::variant<std::monostate, T, std::exception_ptr> result_;
};

template <>
class TaskResult<void> {
public:
    void return_void() noexcept {}
    void setException(std::exception_ptr error) { error_ = std::move(error); }
    void take() {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::exception_ptr error_;
};

// Resumes the awaiting task when a child finishes: directly when both run on
// the same executor, otherwise by posting back to the awaiter's executor, so a
// task always continues where it was.
struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <RuntimePromise P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
        PromiseBase& p = self.promise();
        if (!p.continuation) return std::noop_coroutine();
        // With parent and child both on A, control passes directly; if the child's executor is now
        // B, the parent is posted to A.
        if (p.executor == p.continuationExecutor) return transferTo(p.continuation);
        if (!p.continuationGate) p.continuationGate = p.continuationExecutor->gate();
        resumeOn(*p.continuationGate, p.continuation, p.keepAlive());
        // The parent may already be running on another thread and have destroyed this frame, so p
        // is not read after the post.
        return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

}  // namespace detail

// A lazy coroutine: nothing runs until it is awaited (or spawned). An awaited
// child runs on its parent's executor and shares its parent's stop token.
template <class T>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::PromiseBase, detail::TaskResult<T> {
        Task get_return_object() noexcept { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        detail::FinalAwaiter final_suspend() const noexcept { return {}; }
        void unhandled_exception() noexcept { this->setException(std::current_exception()); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    bool valid() const noexcept { return static_cast<bool>(handle_); }

    struct Awaiter {
        Handle child;
        bool await_ready() const noexcept { return false; }
        template <detail::RuntimePromise P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
            detail::PromiseBase& from = parent.promise();
            detail::PromiseBase& to = child.promise();
            to.executor = from.executor;
            to.stopToken = from.stopToken;
            // A weak reference: a strong one would let the chain keep its own root alive.
            to.root = from.root;
            to.continuation = parent;
            to.continuationExecutor = from.executor;
            return detail::transferTo(child);
        }
        T await_resume() { return child.promise().take(); }
    };

    // The awaiter borrows the handle, so the task must live until the await ends; a temporary
    // does, as it lasts for the full expression.
    Awaiter operator co_await() && noexcept {
        assert(handle_ && "awaiting an empty task");
        return Awaiter{handle_};
    }

private:
    explicit Task(Handle handle) : handle_(handle) {}
    void reset() {
        // The member is cleared before the frame goes. Destroying a suspended frame also destroys
        // its locals, including tasks it holds.
        if (handle_) std::exchange(handle_, {}).destroy();
    }

    Handle handle_;
};

}  // namespace plovtern::async
