#pragma once

#include <cstdint>
#include <memory>

#include "platform/async/Async.hpp"
#include "runtimehost/RuntimeHostServices.hpp"
#include "runtimehost/RuntimeUserInteractionRunner.hpp"

namespace plovtern {

// A pet's heartbeat: one ambient tick through the coordinator every interval. An actor on its own strand over
// `executor`; the loop holds it weakly.
class RuntimeAmbientTickScheduler : public std::enable_shared_from_this<RuntimeAmbientTickScheduler> {
public:
    // When the pet refuses a tick's action (onActionVersionInstalled answers false), the core is told that it is
    // over.
    static std::shared_ptr<RuntimeAmbientTickScheduler> make(std::shared_ptr<RuntimeActionCoordinating> coordinator,
                                                             std::uint64_t intervalNanoseconds,
                                                             RuntimeHostCallbacks callbacks,
                                                             std::shared_ptr<async::Executor> executor);
    ~RuntimeAmbientTickScheduler();  // cancels the loop

    async::Task<void> start(bool runImmediately);
    async::Task<void> stop();
    async::Task<void> updateIntervalNanoseconds(std::uint64_t value);
    async::Task<bool> runOnce();
    bool isRunning() const;

private:
    RuntimeAmbientTickScheduler(std::shared_ptr<RuntimeActionCoordinating> coordinator,
                                std::uint64_t intervalNanoseconds, RuntimeHostCallbacks callbacks,
                                std::shared_ptr<async::Executor> executor);
    static async::Task<void> loop(std::weak_ptr<RuntimeAmbientTickScheduler> scheduler, bool runImmediately);
    // On the actor: starts a loop unless one runs.
    void startLoop(bool runImmediately);
    async::Task<std::uint64_t> currentInterval();
    async::Task<bool> runTickSteps();

    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace plovtern
