#include "runtimehost/RuntimeAmbientTickScheduler.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "runtimehost/RuntimeActionCoordinator.hpp"

namespace plovtern {

struct RuntimeAmbientTickScheduler::State {
    State(std::shared_ptr<RuntimeActionCoordinating> c, std::uint64_t interval, RuntimeHostCallbacks cb,
          std::shared_ptr<async::Executor> e)
        : coordinator(std::move(c)),
          intervalNanoseconds(std::max<std::uint64_t>(1, interval)),
          callbacks(std::move(cb)),
          executor(std::move(e)),
          strand(*executor) {}

    std::shared_ptr<RuntimeActionCoordinating> coordinator;
    std::uint64_t intervalNanoseconds;
    RuntimeHostCallbacks callbacks;
    std::shared_ptr<async::Executor> executor;
    async::SerialExecutor strand;
    async::TaskSlot<> loopTask;        // empty while stopped
    std::atomic<bool> running{false};  // mirrors loopTask for readers off the actor
};

RuntimeAmbientTickScheduler::RuntimeAmbientTickScheduler(std::shared_ptr<RuntimeActionCoordinating> coordinator,
                                                         std::uint64_t intervalNanoseconds,
                                                         RuntimeHostCallbacks callbacks,
                                                         std::shared_ptr<async::Executor> executor)
    : state_(std::make_shared<State>(std::move(coordinator), intervalNanoseconds, std::move(callbacks),
                                     std::move(executor))) {}

std::shared_ptr<RuntimeAmbientTickScheduler> RuntimeAmbientTickScheduler::make(
    std::shared_ptr<RuntimeActionCoordinating> coordinator, std::uint64_t intervalNanoseconds,
    RuntimeHostCallbacks callbacks, std::shared_ptr<async::Executor> executor) {
    return std::shared_ptr<RuntimeAmbientTickScheduler>(new RuntimeAmbientTickScheduler(
        std::move(coordinator), intervalNanoseconds, std::move(callbacks), std::move(executor)));
}

// Every operation on the actor holds the scheduler, so nothing else touches the state now.
RuntimeAmbientTickScheduler::~RuntimeAmbientTickScheduler() { state_->loopTask.cancel(); }

bool RuntimeAmbientTickScheduler::isRunning() const { return state_->running.load(); }

async::Task<void> RuntimeAmbientTickScheduler::start(bool runImmediately) {
    const auto self = shared_from_this();
    co_await async::switchTo(state_->strand);
    startLoop(runImmediately);
}

void RuntimeAmbientTickScheduler::startLoop(bool runImmediately) {
    // A second start neither doubles the loop nor ticks at once.
    if (!state_->loopTask.isEmpty()) return;
    state_->loopTask.replace(*state_->executor, loop(weak_from_this(), runImmediately));
    state_->running = true;
}

async::Task<void> RuntimeAmbientTickScheduler::stop() {
    const auto self = shared_from_this();
    co_await async::switchTo(state_->strand);
    state_->loopTask.cancel();
    state_->running = false;
}

async::Task<void> RuntimeAmbientTickScheduler::updateIntervalNanoseconds(std::uint64_t value) {
    const auto self = shared_from_this();
    co_await async::switchTo(state_->strand);
    const auto interval = std::max<std::uint64_t>(1, value);
    if (interval == state_->intervalNanoseconds) co_return;
    state_->intervalNanoseconds = interval;
    if (state_->loopTask.isEmpty()) co_return;
    // A new loop waits a whole new interval; the tick the old one waited for never comes.
    state_->loopTask.cancel();
    startLoop(false);
}

async::Task<std::uint64_t> RuntimeAmbientTickScheduler::currentInterval() {
    co_await async::switchTo(state_->strand);
    co_return state_->intervalNanoseconds;
}

// Holds the scheduler only while it reads the interval or ticks, so dropping it ends the loop.
async::Task<void> RuntimeAmbientTickScheduler::loop(std::weak_ptr<RuntimeAmbientTickScheduler> scheduler,
                                                    bool runImmediately) {
    try {
        if (runImmediately) {
            if (const auto self = scheduler.lock()) co_await self->runOnce();
        }
        for (;;) {
            co_await async::checkCancellation();
            std::uint64_t interval = 0;
            {
                const auto self = scheduler.lock();
                if (!self) co_return;
                interval = co_await self->currentInterval();
            }
            co_await async::sleepFor(static_cast<double>(interval) / 1e9);
            co_await async::checkCancellation();
            if (const auto self = scheduler.lock()) co_await self->runOnce();
        }
    } catch (const async::TaskCancelled&) {
        // Stopped, restarted or dropped.
    }
}

namespace {

// Continues off the actor, so the coordinator's own work never holds the strand.
async::Task<std::optional<ActionVersionInstallResult>> runEventOn(async::Executor& executor,
                                                                 std::shared_ptr<RuntimeActionCoordinating> coordinator,
                                                                 RuntimeEventKind kind, JSONObject payload,
                                                                 bool resolvePlayback) {
    co_await async::switchTo(executor);
    JSONObject noOverrides;  // named: a braced temporary inside co_await is destroyed twice by GCC 12
    co_return co_await coordinator->runEvent(kind, std::move(payload), std::move(noOverrides), resolvePlayback);
}

}  // namespace

async::Task<bool> RuntimeAmbientTickScheduler::runOnce() {
    const auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await async::switchTo(state_->strand);
        co_return co_await runTickSteps();
    } catch (...) {
        failure = std::current_exception();
    }
    const bool cancelled = async::isCancellation(failure) || co_await async::cancellationRequested();
    if (!cancelled) {
        try {
            co_await state_->callbacks.onError(failure);
        } catch (...) {
            // A tick never fails.
        }
    }
    co_return false;
}

async::Task<bool> RuntimeAmbientTickScheduler::runTickSteps() {
    co_await async::checkCancellation();
    JSONObject emptyPayload;
    auto result = co_await runEventOn(*state_->executor, state_->coordinator, RuntimeEventKind::ambientTick,
                                      std::move(emptyPayload), true);
    co_await async::checkCancellation();
    if (result) {
        const bool played = co_await state_->callbacks.onActionVersionInstalled(*result);
        if (!played) {
            // The core recorded the action as playing: tell it the refused action is over, or its record
            // would hold the playback gate. This follow-up only ends the record.
            auto finishedPayload = RuntimeActionCoordinator::completionPayload(result->actionId);
            try {
                co_await runEventOn(*state_->executor, state_->coordinator, RuntimeEventKind::playbackFinished,
                                    std::move(finishedPayload), false);
            } catch (...) {
                // Its failure does not undo the tick.
            }
        }
    }
    co_await async::checkCancellation();
    co_await state_->callbacks.onRuntimeChanged();
    co_return result.has_value();
}

}  // namespace plovtern
