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
    // onActionVersionInstalled's answer is not used here.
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
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace plovtern
