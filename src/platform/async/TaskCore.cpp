#include "platform/async/TaskCore.hpp"

namespace plovtern::async::detail {

bool Resumption::arm() {
    std::lock_guard lock(mutex_);
    if (state_ != State::Pending) return false;
    state_ = State::Armed;
    return true;
}

bool Resumption::complete(KeepAlive keepAlive) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Armed) return false;
        state_ = State::Completed;
        cancelAction_ = nullptr;
    }
    resumeOn(*gate_, handle_, std::move(keepAlive));
    return true;
}

bool Resumption::cancel() {
    std::function<void()> action;
    KeepAlive keepAlive;
    bool resume = false;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Completed || state_ == State::Cancelled) return false;
        resume = state_ == State::Armed;
        // Whatever will resume the task holds it until it sees this state, so
        // the root is alive now; once the lock is released, the completer may
        // see "cancelled" and drop its reference.
        if (resume) keepAlive = root_.lock();
        state_ = State::Cancelled;
        action.swap(cancelAction_);
    }
    afterCancelMarked();
    if (keepAlive) resumeOn(*gate_, handle_, std::move(keepAlive));
    if (action) action();
    return true;
}

void Resumption::setCancelAction(std::function<void()> action) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Cancelled) {
            if (state_ != State::Completed) cancelAction_ = std::move(action);
            return;
        }
    }
    action();
}

bool Resumption::cancelled() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Cancelled;
}

}  // namespace plovtern::async::detail
