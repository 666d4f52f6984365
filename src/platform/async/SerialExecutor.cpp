#include "platform/async/SerialExecutor.hpp"

#include <deque>
#include <mutex>

namespace plovtern::async {

struct SerialExecutor::State : std::enable_shared_from_this<State> {
    explicit State(Executor& t) : target(t) {}

    void post(Job job) {
        std::unique_lock lock(mutex);
        if (closed) {
            lock.unlock();
            return;
        }
        queue.push_back(std::move(job));
        if (scheduled) return;
        scheduled = true;
        lock.unlock();
        target.post([self = shared_from_this()] { self->drain(); });
    }

    // Runs a bounded batch so the strand does not starve the target's other work.
    void drain() {
        constexpr int batch = 64;
        for (int i = 0; i < batch; ++i) {
            Job job;
            {
                std::lock_guard lock(mutex);
                if (closed || queue.empty()) {
                    scheduled = false;
                    return;
                }
                job = std::move(queue.front());
                queue.pop_front();
            }
            detail::runGuarded(job, "serial executor");
        }
        target.post([self = shared_from_this()] { self->drain(); });
    }

    std::deque<Job> close() {
        std::lock_guard lock(mutex);
        closed = true;
        std::deque<Job> pending;
        pending.swap(queue);
        return pending;
    }

    Executor& target;
    std::mutex mutex;
    std::deque<Job> queue;
    bool scheduled = false;
    bool closed = false;
};

SerialExecutor::SerialExecutor(Executor& target) : state_(std::make_shared<State>(target)) {}

SerialExecutor::~SerialExecutor() {
    while (!state_->close().empty()) {
    }
}

void SerialExecutor::post(Job job) { state_->post(std::move(job)); }

TimerId SerialExecutor::postAfter(double seconds, Job job) {
    return state_->target.postAfter(seconds, [state = state_, job = std::move(job)]() mutable {
        state->post(std::move(job));
    });
}

void SerialExecutor::cancelTimer(TimerId id) { state_->target.cancelTimer(id); }

double SerialExecutor::now() const { return state_->target.now(); }

}  // namespace plovtern::async
