#pragma once

// The coroutine runtime in one include.
#include "platform/async/Awaitables.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/MainLoop.hpp"
#include "platform/async/ManualExecutor.hpp"
#include "platform/async/SerialExecutor.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/TaskSlot.hpp"
#include "platform/async/WeakOwner.hpp"
#include "platform/async/ThreadPool.hpp"

#include <exception>

namespace plovtern::async {

// Whether the failure is a task's cancellation.
inline bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TaskCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Whether the calling task's cancellation was requested, without throwing; a catch handler, which cannot
// await, asks it afterwards.
inline Task<bool> cancellationRequested() {
    try {
        co_await checkCancellation();
    } catch (const TaskCancelled&) {
        co_return true;
    }
    co_return false;
}

}  // namespace plovtern::async
