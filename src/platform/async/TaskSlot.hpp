#pragma once

#include <utility>

#include "platform/async/Executor.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Task.hpp"

namespace plovtern::async {

// The one running task of a kind an owner keeps: starting another cancels the one it replaces, so a newer
// request always wins. The slot is not thread-safe; its owner uses it from one executor.
template <class T = void>
class TaskSlot {
public:
    TaskSlot() = default;
    TaskSlot(const TaskSlot&) = delete;
    TaskSlot& operator=(const TaskSlot&) = delete;
    TaskSlot(TaskSlot&&) noexcept = default;
    TaskSlot& operator=(TaskSlot&&) noexcept = default;

    // Starts `task` on `executor` in the slot and cancels the task it replaces (after the slot holds the new
    // one, so whatever the cancellation runs sees the new task in place).
    const TaskHandle<T>& replace(Executor& executor, Task<T> task) { return replace(spawn(executor, std::move(task))); }
    const TaskHandle<T>& replace(TaskHandle<T> handle) {
        std::exchange(handle_, std::move(handle)).cancel();
        return handle_;
    }
    // Cancels the task in the slot, if any, and empties it.
    void cancel() { std::exchange(handle_, {}).cancel(); }
    // Empties the slot without cancelling: the caller takes the task over.
    TaskHandle<T> take() { return std::exchange(handle_, {}); }
    // Empties the slot when it still holds `handle` (a finishing task clears only its own place); false when a
    // newer task took it.
    bool clearIfHolds(const TaskHandle<T>& handle) {
        if (!holds(handle)) return false;
        handle_ = {};
        return true;
    }

    const TaskHandle<T>& current() const { return handle_; }
    bool holds(const TaskHandle<T>& handle) const { return handle_.valid() && handle_ == handle; }
    bool isEmpty() const { return !handle_.valid(); }
    // A task is in the slot and has not finished.
    bool isRunning() const { return handle_.valid() && !handle_.isDone(); }

private:
    TaskHandle<T> handle_;
};

}  // namespace plovtern::async
