#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "director/DirectorPackRuleRuntime.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Task.hpp"

namespace plovtern {

struct DirectorPackLocalRuntimeRunnerOptions {
    std::string bootstrapEventName = "bootstrap";
    bool runBootstrapEvent = true;
    bool runAmbientTriggers = true;
    std::int64_t ambientTickIntervalMs = 5000;
    bool operator==(const DirectorPackLocalRuntimeRunnerOptions&) const = default;
};

// The clock of a running pack: one background task that runs the rules once for the start-up event, then
// every interval offers them the time since the last timer-triggered run and the user's idle time. Results
// go to `onResult`; the first error other than a cancellation goes to `onError` and ends the loop.
class DirectorPackLocalRuntimeRunner {
public:
    using IdleDurationProvider = std::function<async::Task<std::int64_t>()>;  // ms since the last input
    using ResultHandler = std::function<async::Task<void>(DirectorPackRuleExecutionResult)>;
    using ErrorHandler = std::function<async::Task<void>(std::exception_ptr)>;

    // Starts nothing. The loop runs on `executor` (a background pool in the application).
    DirectorPackLocalRuntimeRunner(DirectorPackRuleRuntime runtime, DirectorPackLocalRuntimeRunnerOptions options,
                                   IdleDurationProvider idleDurationProvider, ResultHandler onResult,
                                   ErrorHandler onError, std::shared_ptr<const DirectorPackRuntimeClock> clock,
                                   std::shared_ptr<async::Executor> executor);
    ~DirectorPackLocalRuntimeRunner();  // stops
    DirectorPackLocalRuntimeRunner(const DirectorPackLocalRuntimeRunner&) = delete;
    DirectorPackLocalRuntimeRunner& operator=(const DirectorPackLocalRuntimeRunner&) = delete;

    // Stops any running loop, then starts a new one with copies of everything (the loop does not keep the
    // runner alive). Any thread.
    void start();
    // Cancels the running loop, if any. Idempotent; any thread.
    void stop();

    const DirectorPackRuleRuntime& runtime() const { return runtime_; }
    const DirectorPackLocalRuntimeRunnerOptions& options() const { return options_; }

    // elapsedMs of a tick: (now - origin) rounded half away from zero, clamped to 0 ... 600000.
    static std::int64_t timerElapsedMs(DirectorPackRuntimeDate origin, DirectorPackRuntimeDate now);

private:
    static async::Task<void> runLoop(DirectorPackRuleRuntime runtime, DirectorPackLocalRuntimeRunnerOptions options,
                                     IdleDurationProvider idleDurationProvider, ResultHandler onResult,
                                     ErrorHandler onError, std::shared_ptr<const DirectorPackRuntimeClock> clock);

    const DirectorPackRuleRuntime runtime_;
    const DirectorPackLocalRuntimeRunnerOptions options_;
    const IdleDurationProvider idleDurationProvider_;
    const ResultHandler onResult_;
    const ErrorHandler onError_;
    const std::shared_ptr<const DirectorPackRuntimeClock> clock_;
    const std::shared_ptr<async::Executor> executor_;
    std::mutex lock_;
    std::optional<async::TaskHandle<void>> task_;
};

}  // namespace plovtern
