#include "director/DirectorPackLocalRuntimeRunner.hpp"

// Placeholder bodies until the runner lands.

namespace plovtern {

DirectorPackLocalRuntimeRunner::DirectorPackLocalRuntimeRunner(
    DirectorPackRuleRuntime runtime, DirectorPackLocalRuntimeRunnerOptions options,
    IdleDurationProvider idleDurationProvider, ResultHandler onResult, ErrorHandler onError,
    std::shared_ptr<const DirectorPackRuntimeClock> clock, std::shared_ptr<async::Executor> executor)
    : runtime_(std::move(runtime)), options_(std::move(options)), idleDurationProvider_(std::move(idleDurationProvider)),
      onResult_(std::move(onResult)), onError_(std::move(onError)), clock_(std::move(clock)),
      executor_(std::move(executor)) {}
DirectorPackLocalRuntimeRunner::~DirectorPackLocalRuntimeRunner() { stop(); }
void DirectorPackLocalRuntimeRunner::start() {}
void DirectorPackLocalRuntimeRunner::stop() {}
std::int64_t DirectorPackLocalRuntimeRunner::timerElapsedMs(DirectorPackRuntimeDate, DirectorPackRuntimeDate) {
    return 0;
}
async::Task<void> DirectorPackLocalRuntimeRunner::runLoop(DirectorPackRuleRuntime, DirectorPackLocalRuntimeRunnerOptions,
                                                          IdleDurationProvider, ResultHandler, ErrorHandler,
                                                          std::shared_ptr<const DirectorPackRuntimeClock>) {
    co_return;
}

}  // namespace plovtern
