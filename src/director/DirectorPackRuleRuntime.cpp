#include "director/DirectorPackRuleRuntime.hpp"

// Placeholder bodies until the rule runtime lands.

namespace plovtern {

std::string_view toString(DirectorPackRuleExecutionStatus status) {
    switch (status) {
        case DirectorPackRuleExecutionStatus::skipped: return "skipped";
        case DirectorPackRuleExecutionStatus::completed: return "completed";
        case DirectorPackRuleExecutionStatus::blocked: return "blocked";
        case DirectorPackRuleExecutionStatus::timedOut: return "timedOut";
    }
    return "skipped";
}

bool DirectorPackRuleExecutionResult::didRun() const {
    return status == DirectorPackRuleExecutionStatus::completed || status == DirectorPackRuleExecutionStatus::timedOut;
}
bool DirectorPackRuleExecutionResult::requiresHostRecovery() const {
    return status == DirectorPackRuleExecutionStatus::timedOut;
}

DirectorPackRuntimeClosureClock::DirectorPackRuntimeClosureClock(NowProvider nowProvider, SleepProvider sleepProvider)
    : nowProvider_(std::move(nowProvider)), sleepProvider_(std::move(sleepProvider)) {}
DirectorPackRuntimeDate DirectorPackRuntimeClosureClock::now() const { return std::chrono::steady_clock::now(); }
async::Task<void> DirectorPackRuntimeClosureClock::sleep(std::int64_t) const { co_return; }

DirectorPackRuntimeDate directorDatePlusMilliseconds(DirectorPackRuntimeDate date, double) { return date; }
std::int64_t directorMillisecondsBetween(DirectorPackRuntimeDate, DirectorPackRuntimeDate) { return 0; }

bool DirectorPackRuntimeState::isCoolingDown(const std::string&, DirectorPackRuntimeDate) { return false; }
DirectorPackRuntimeDate DirectorPackRuntimeState::setCooldown(const std::string&, std::int64_t,
                                                              DirectorPackRuntimeDate now) {
    return now;
}
std::optional<DirectorPackRuntimeDate> DirectorPackRuntimeState::cooldownUntil(const std::string&) const { return {}; }
std::map<std::string, DirectorPackRuntimeDate> DirectorPackRuntimeState::snapshotCooldowns() const { return {}; }
DirectorPackRuntimeState::SequenceLockResult DirectorPackRuntimeState::beginSequence(const std::string&,
                                                                                     const std::string&,
                                                                                     DirectorPackRuntimeDate) {
    return {};
}
void DirectorPackRuntimeState::finishSequence(const std::string&) {}
std::optional<DirectorPackActiveSequence> DirectorPackRuntimeState::activeSequenceSnapshot() const { return {}; }

DirectorPackMainActorActionPlaybackHost::DirectorPackMainActorActionPlaybackHost(
    std::shared_ptr<async::Executor> mainExecutor, Prepare prepare, Release release, Play play)
    : mainExecutor_(std::move(mainExecutor)), prepare_(std::move(prepare)), release_(std::move(release)),
      play_(std::move(play)) {}
async::Task<void> DirectorPackMainActorActionPlaybackHost::prepare(std::vector<ActionVersionInstallResult>) {
    co_return;
}
async::Task<void> DirectorPackMainActorActionPlaybackHost::release(std::vector<ActionVersionInstallResult>) {
    co_return;
}
async::Task<bool> DirectorPackMainActorActionPlaybackHost::play(ActionVersionInstallResult,
                                                                DirectorPackPlayActionRequest) {
    co_return false;
}

std::int64_t DirectorPackSequenceExecutionContext::rawRemainingDurationMs(DirectorPackRuntimeDate) const { return 0; }
std::int64_t DirectorPackSequenceExecutionContext::remainingDurationMs(DirectorPackRuntimeDate) const { return 0; }
std::int64_t directorRulePlaybackDurationMs(const ActionVersionInstallResult&) { return 250; }

DirectorPackRuleRuntime::RandomSampleProvider DirectorPackRuleRuntime::defaultRandomSampleProvider() {
    return [] { return 0.0; };
}
async::Task<DirectorPackRuleExecutionResult> DirectorPackRuleRuntime::run(
    std::vector<DirectorPackRuntimeTrigger> triggers) const {
    return runCopy(*this, std::move(triggers));
}
async::Task<DirectorPackRuleExecutionResult> DirectorPackRuleRuntime::runCopy(DirectorPackRuleRuntime,
                                                                              std::vector<DirectorPackRuntimeTrigger>) {
    co_return DirectorPackRuleExecutionResult{};
}
std::optional<DirectorRuleEntrypoint> DirectorPackRuleRuntime::selectEntrypoint(
    const std::vector<DirectorPackRuntimeTrigger>&) const {
    return std::nullopt;
}
bool DirectorPackRuleRuntime::matches(const DirectorRuleEntrypoint&, const DirectorPackRuntimeTrigger&) { return false; }
std::size_t DirectorPackRuleRuntime::selectRandomBranch(const std::vector<DirectorRuleRandomBranch>&,
                                                        const RandomSampleProvider&) {
    return 0;
}
double DirectorPackRuleRuntime::clampSample(double sample) { return sample; }
async::Task<void> DirectorPackRuleRuntime::execute(const std::vector<DirectorRuleStep>&, const DirectorRuleEntrypoint&,
                                                   const DirectorRuleSequence&,
                                                   const DirectorPackSequenceExecutionContext&,
                                                   DirectorPackRuleExecutionResult&) const {
    co_return;
}
async::Task<void> DirectorPackRuleRuntime::executeWait(std::int64_t, const DirectorPackSequenceExecutionContext&,
                                                       DirectorPackRuleExecutionResult&) const {
    co_return;
}

}  // namespace plovtern
