#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/Awaitables.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Task.hpp"

namespace plovtern::async {

namespace detail {

template <class A>
decltype(auto) awaiterOf(A&& awaitable) {
    if constexpr (requires { std::forward<A>(awaitable).operator co_await(); }) {
        return std::forward<A>(awaitable).operator co_await();
    } else {
        return std::forward<A>(awaitable);
    }
}

template <class T>
inline constexpr bool isTask = false;
template <class T>
inline constexpr bool isTask<Task<T>> = true;
template <class T>
inline constexpr bool isTask<TaskHandle<T>> = true;
template <class T>
inline constexpr bool isTask<SharedTask<T>> = true;

}  // namespace detail

// A task, a spawned task's handle or a shared task: these move into the frame that awaits them. Other
// awaitables (a sleep, a switch of executor) cannot move and are awaited where they are made.
template <class A>
concept MovableAwaitable = !std::is_reference_v<A> && detail::isTask<std::remove_cv_t<A>>;

// Any awaitable but a switch of executor: a switch moves only the frame that awaits it, so awaited inside a
// helper's frame it would move that frame and leave the caller where it was. Await a switch directly.
template <class A>
concept FrameBoundAwaitable = !std::is_same_v<std::remove_cvref_t<A>, detail::SwitchAwaiter>;

// What awaiting an `A` yields.
template <class A>
using AwaitResult = decltype(detail::awaiterOf(std::declval<A>()).await_resume());

// A task's hold on the object it works for, which must not be kept alive by work that waits: the task holds
// the owner only between its suspensions. `take()` holds it (false once it is gone); `across` lets it go for the
// time an awaitable takes and holds it again after, so `*this` is false there when the owner went meanwhile.
template <class Owner>
class WeakOwner {
public:
    explicit WeakOwner(std::weak_ptr<Owner> owner) : weak_(std::move(owner)) {}

    // Holds the owner until the next `across` or `release`; false once it is gone.
    bool take() {
        held_ = weak_.lock();
        return held_ != nullptr;
    }
    void release() { held_.reset(); }

    explicit operator bool() const { return held_ != nullptr; }
    Owner* operator->() const { return held_.get(); }
    Owner& operator*() const { return *held_; }
    const std::shared_ptr<Owner>& held() const { return held_; }
    const std::weak_ptr<Owner>& weak() const { return weak_; }

    // Awaits `awaitable` without holding the owner, then holds it again if it still lives (also when the
    // awaitable ends in an exception, which passes on). An awaitable that cannot move (a sleep) is taken by
    // reference: await the answer in the expression that made it.
    template <class Awaitable>
        requires MovableAwaitable<Awaitable>
    Task<AwaitResult<Awaitable>> across(Awaitable awaitable) {
        TakeAgain takeAgain(*this);
        co_return co_await std::move(awaitable);
    }
    template <class Awaitable>
        requires(!detail::isTask<std::remove_cvref_t<Awaitable>> && FrameBoundAwaitable<Awaitable>)
    Task<AwaitResult<Awaitable&&>> across(Awaitable&& awaitable) {
        TakeAgain takeAgain(*this);
        co_return co_await awaitable;  // as an lvalue: the compiler would try to move an xvalue into the frame
    }

private:
    // Lets the owner go now and holds it again when the wait ends, however it ends.
    struct TakeAgain {
        explicit TakeAgain(WeakOwner& owner) : owner(owner) { owner.held_.reset(); }
        ~TakeAgain() { owner.held_ = owner.weak_.lock(); }
        WeakOwner& owner;
    };

    std::weak_ptr<Owner> weak_;
    std::shared_ptr<Owner> held_;
};

// Starts `body(WeakOwner<Owner>(owner), arguments...)` on `executor`: a task that works for `owner` without
// keeping it alive. The body takes the owner when it starts and after each wait.
template <class Owner, class Body, class... Arguments>
auto spawnBound(Executor& executor, std::weak_ptr<Owner> owner, Body&& body, Arguments&&... arguments) {
    return spawn(executor, std::forward<Body>(body)(WeakOwner<Owner>(std::move(owner)),
                                                    std::forward<Arguments>(arguments)...));
}

namespace detail {

template <class Result>
using UntilCancelledResult = std::conditional_t<std::is_void_v<Result>, bool, std::optional<std::remove_cvref_t<Result>>>;

template <class Result, class Awaitable>
Task<UntilCancelledResult<Result>> untilCancelled(Awaitable&& awaitable) {
    try {
        // A task is awaited as an rvalue, anything else as an lvalue: the compiler would try to move an xvalue
        // into the frame.
        constexpr bool task = isTask<std::remove_cvref_t<Awaitable>>;
        if constexpr (std::is_void_v<Result> && task) {
            co_await std::move(awaitable);
            co_return true;
        } else if constexpr (std::is_void_v<Result>) {
            co_await awaitable;
            co_return true;
        } else if constexpr (task) {
            co_return co_await std::move(awaitable);
        } else {
            co_return co_await awaitable;
        }
    } catch (const TaskCancelled&) {
    }
    if constexpr (std::is_void_v<Result>) {
        co_return false;
    } else {
        co_return std::nullopt;
    }
}

}  // namespace detail

// Awaits `awaitable`; none (false for one without a value) when the awaiting task is cancelled instead. Any
// other failure passes on. An awaitable that cannot move (a sleep) is taken by reference: await the answer in the
// expression that made it.
template <class Awaitable>
    requires MovableAwaitable<Awaitable>
Task<detail::UntilCancelledResult<AwaitResult<Awaitable>>> untilCancelled(Awaitable awaitable) {
    co_return co_await detail::untilCancelled<AwaitResult<Awaitable>>(std::move(awaitable));
}
template <class Awaitable>
    requires(!detail::isTask<std::remove_cvref_t<Awaitable>> && FrameBoundAwaitable<Awaitable>)
Task<detail::UntilCancelledResult<AwaitResult<Awaitable&&>>> untilCancelled(Awaitable&& awaitable) {
    return detail::untilCancelled<AwaitResult<Awaitable&&>>(std::forward<Awaitable>(awaitable));
}

// The outcome of an awaitable that may fail: its value, or the failure it ended in. Cancellation is no outcome:
// it passes on.
template <class T>
struct Attempt {
    std::optional<T> value;
    std::exception_ptr failure;
    explicit operator bool() const { return !failure; }
};
template <>
struct Attempt<void> {
    std::exception_ptr failure;
    explicit operator bool() const { return !failure; }
};

// Awaits `awaitable` and answers its value or its failure, so the caller can await again where it handles the
// failure (a catch handler cannot). The task's cancellation passes on.
template <class Awaitable>
    requires MovableAwaitable<Awaitable>
Task<Attempt<std::remove_cvref_t<AwaitResult<Awaitable>>>> attempt(Awaitable awaitable) {
    using Result = std::remove_cvref_t<AwaitResult<Awaitable>>;
    Attempt<Result> outcome;
    try {
        if constexpr (std::is_void_v<Result>) {
            co_await std::move(awaitable);
        } else {
            outcome.value.emplace(co_await std::move(awaitable));
        }
    } catch (const TaskCancelled&) {
        throw;
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

}  // namespace plovtern::async
