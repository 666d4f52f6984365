#include "director/DirectorPackLocalRuntimeRunner.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/async/Async.hpp"

namespace plovtern {

namespace {

// The timer reading is capped at ten minutes.
constexpr std::int64_t longestTimerElapsedMs = 600000;

// When a timer entrypoint last ran (or the loop began), one per timer entrypoint of the graph, in graph order.
struct TimerOrigin {
    std::string entrypointId;
    DirectorPackRuntimeDate origin;
};

std::vector<TimerOrigin> timerOrigins(const DirectorRuleGraph* graph, DirectorPackRuntimeDate now) {
    std::vector<TimerOrigin> origins;
    if (!graph) return origins;
    for (const DirectorRuleEntrypoint& entrypoint : graph->entrypoints) {
        if (std::holds_alternative<DirectorRuleTrigger::Timer>(entrypoint.trigger.value))
            origins.push_back({entrypoint.entrypointId, now});
    }
    return origins;
}

}  // namespace

DirectorPackLocalRuntimeRunner::DirectorPackLocalRuntimeRunner(
    DirectorPackRuleRuntime runtime, DirectorPackLocalRuntimeRunnerOptions options,
    IdleDurationProvider idleDurationProvider, ResultHandler onResult, ErrorHandler onError,
    std::shared_ptr<const DirectorPackRuntimeClock> clock, std::shared_ptr<async::Executor> executor)
    : runtime_(std::move(runtime)), options_(std::move(options)), idleDurationProvider_(std::move(idleDurationProvider)),
      onResult_(std::move(onResult)), onError_(std::move(onError)), clock_(std::move(clock)),
      executor_(std::move(executor)) {}

DirectorPackLocalRuntimeRunner::~DirectorPackLocalRuntimeRunner() { stop(); }

void DirectorPackLocalRuntimeRunner::start() {
    stop();
    auto loop = runLoop(runtime_, options_, idleDurationProvider_, onResult_, onError_, clock_);
    auto handle = async::spawn(*executor_, std::move(loop));
    std::optional<async::TaskHandle<void>> displaced;
    {
        std::lock_guard lock(lock_);
        displaced = std::exchange(task_, std::move(handle));
    }
    // A start() on another thread may have stored its loop in between: only the newest one keeps running.
    if (displaced) displaced->cancel();
}

void DirectorPackLocalRuntimeRunner::stop() {
    std::optional<async::TaskHandle<void>> taken;
    {
        std::lock_guard lock(lock_);
        taken = std::exchange(task_, std::nullopt);
    }
    if (taken) taken->cancel();
}

std::int64_t DirectorPackLocalRuntimeRunner::timerElapsedMs(DirectorPackRuntimeDate origin, DirectorPackRuntimeDate now) {
    return std::clamp<std::int64_t>(directorMillisecondsBetween(origin, now), 0, longestTimerElapsedMs);
}

async::Task<void> DirectorPackLocalRuntimeRunner::runLoop(DirectorPackRuleRuntime runtime,
                                                          DirectorPackLocalRuntimeRunnerOptions options,
                                                          IdleDurationProvider idleDurationProvider,
                                                          ResultHandler onResult, ErrorHandler onError,
                                                          std::shared_ptr<const DirectorPackRuntimeClock> clock) {
    std::exception_ptr failure;
    try {
        // A loop replaced before it began runs nothing.
        co_await async::checkCancellation();
        if (options.runBootstrapEvent) {
            std::vector<DirectorPackRuntimeTrigger> triggers{
                DirectorPackRuntimeTrigger::desktopEvent(options.bootstrapEventName)};
            auto run = runtime.run(std::move(triggers));
            DirectorPackRuleExecutionResult result = co_await std::move(run);
            if (onResult) {
                auto handled = onResult(std::move(result));
                co_await std::move(handled);
            }
        }
        if (!options.runAmbientTriggers) co_return;

        std::vector<TimerOrigin> origins = timerOrigins(runtime.graph.get(), clock->now());
        // The default clock's sleep takes no negative time; a negative interval ticks without pause.
        const std::int64_t intervalMs = std::max<std::int64_t>(options.ambientTickIntervalMs, 0);
        while (true) {
            co_await async::checkCancellation();
            auto sleeping = clock->sleep(intervalMs);
            co_await std::move(sleeping);
            co_await async::checkCancellation();

            const DirectorPackRuntimeDate now = clock->now();
            std::vector<DirectorPackRuntimeTrigger> triggers;
            triggers.reserve(origins.size() + 1);
            for (const TimerOrigin& timer : origins)
                triggers.push_back(DirectorPackRuntimeTrigger::timer(timerElapsedMs(timer.origin, now), timer.entrypointId));
            std::int64_t idleMs = 0;
            if (idleDurationProvider) {
                auto reading = idleDurationProvider();
                idleMs = co_await std::move(reading);
            }
            triggers.push_back(DirectorPackRuntimeTrigger::idle(std::max<std::int64_t>(idleMs, 0)));

            auto run = runtime.run(std::move(triggers));
            DirectorPackRuleExecutionResult result = co_await std::move(run);
            const bool ran = result.didRun() && result.entrypointId.has_value();
            const std::optional<std::string> entrypointId = result.entrypointId;
            if (onResult) {
                auto handled = onResult(std::move(result));
                co_await std::move(handled);
            }
            // Only the timer entrypoint that ran starts counting again, from when its result was handled.
            if (ran) {
                for (TimerOrigin& timer : origins) {
                    if (timer.entrypointId == *entrypointId) timer.origin = clock->now();
                }
            }
        }
    } catch (const async::TaskCancelled&) {
        co_return;  // stopped: neither handler hears of it
    } catch (...) {
        failure = std::current_exception();
    }
    // The first real failure ends the loop; the runner makes no further runs until it is started again.
    if (onError) {
        auto handled = async::untilCancelled(onError(failure));
        (void)co_await std::move(handled);
    }
}

}  // namespace plovtern
