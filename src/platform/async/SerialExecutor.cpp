#include "platform/async/SerialExecutor.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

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
                runningOn = std::this_thread::get_id();
            }
            detail::runGuarded(job, "serial executor");
            job = Job();  // what it captured goes while the strand still counts it as running
            {
                std::lock_guard lock(mutex);
                runningOn = {};
                // Under the lock: the destructor may return, and free the strand, right after.
                if (closed) idle.notify_all();
            }
        }
        target.post([self = shared_from_this()] { self->drain(); });
    }

    // Called when a timer set through the strand fired (or was cancelled): its id is no longer the strand's.
    // The id is read under the lock: postAfter stores it before releasing it.
    void forgetTimer(const std::atomic<TimerId>& id) {
        std::lock_guard lock(mutex);
        timers.erase(id.load());
    }

    struct Leftovers {
        std::deque<Job> jobs;
        std::vector<TimerId> timers;
    };

    // Refuses further work, waits for a job running on another thread, and
    // hands back what is pending.
    Leftovers close() {
        std::unique_lock lock(mutex);
        closed = true;
        const auto self = std::this_thread::get_id();
        idle.wait(lock, [&] { return runningOn == std::thread::id() || runningOn == self; });
        Leftovers left;
        left.jobs.swap(queue);
        left.timers.assign(timers.begin(), timers.end());
        timers.clear();
        return left;
    }

    Executor& target;
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<Job> queue;
    std::unordered_set<TimerId> timers;
    std::thread::id runningOn;
    bool scheduled = false;
    bool closed = false;
};

SerialExecutor::SerialExecutor(Executor& target) : state_(std::make_shared<State>(target)) {}

SerialExecutor::~SerialExecutor() {
    closeGate();
    // Dropping pending work may release tasks whose teardown posts here again.
    for (;;) {
        auto left = state_->close();
        // Timers parked in the target would keep tasks sleeping on this strand
        // pending for the whole sleep; cancelling them releases those tasks now.
        for (TimerId id : left.timers) state_->target.cancelTimer(id);
        if (left.jobs.empty() && left.timers.empty()) break;
    }
}

void SerialExecutor::post(Job job) { state_->post(std::move(job)); }

TimerId SerialExecutor::postAfter(double seconds, Job job) {
    // The id is only known once the timer is set, so the job learns it through a shared slot.
    auto idSlot = std::make_shared<std::atomic<TimerId>>(0);
    std::unique_lock lock(state_->mutex);
    if (state_->closed) return 0;
    const TimerId id = state_->target.postAfter(
        seconds, [state = state_, idSlot, job = std::move(job)]() mutable {
            state->forgetTimer(*idSlot);
            state->post(std::move(job));
        });
    idSlot->store(id);
    state_->timers.insert(id);
    return id;
}

void SerialExecutor::cancelTimer(TimerId id) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->timers.erase(id) == 0) return;
    }
    state_->target.cancelTimer(id);
}

double SerialExecutor::now() const { return state_->target.now(); }

}  // namespace plovtern::async
