// Carrying out one director sequence's steps within its time budget.

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "director/DirectorPackRuleRuntime.hpp"
#include "platform/FileSystem.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/async/Awaitables.hpp"

namespace plovtern {

// The result is not clamped: with a 5000 ms budget and 6200 ms gone it is -1200, and execute
// treats 0 or less as spent.
std::int64_t DirectorPackSequenceExecutionContext::rawRemainingDurationMs(DirectorPackRuntimeDate now) const {
    // A clock that reads earlier than the start leaves the whole budget.
    const std::int64_t elapsed = std::max<std::int64_t>(directorMillisecondsBetween(startedAt, now), 0);
    return maxDurationMs - elapsed;
}

std::int64_t DirectorPackSequenceExecutionContext::remainingDurationMs(DirectorPackRuntimeDate now) const {
    return std::max<std::int64_t>(rawRemainingDurationMs(now), 0);
}

// MARK: - Playback estimate

namespace {

constexpr std::int64_t minimumPlaybackDurationMs = 250;

std::optional<double> finiteNumber(const JSONValue* value) {
    if (!value) return std::nullopt;
    const double* number = value->number();
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return *number;
}

// A whole value such as 24.0 is accepted and 24.5 is not; a refused value makes the caller use its
// fallback. The upper bound is tested before the cast, which is undefined for a double past the
// 64-bit range.
std::optional<std::int64_t> positiveInt(const JSONValue* value) {
    const auto number = finiteNumber(value);
    // Above 2^63 the value has no Int; an installed manifest never gets near it.
    if (!number || *number <= 0 || *number != std::round(*number) || *number >= 0x1.0p63) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

std::optional<double> positiveDouble(const JSONValue* value) {
    const auto number = finiteNumber(value);
    if (!number || *number <= 0) return std::nullopt;
    return *number;
}

const JSONValue* member(const JSONValue::Object& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

std::int64_t playbackMs(double frameCount, double fps) {
    // Rounded up, then held to the floor below: 24 frames at 12 fps give 2000, while 1 frame gives
    // 84 and so 250. A zero rate makes the quotient infinite or NaN, and the test for that must
    // come before the cast.
    const double ms = std::ceil(frameCount / fps * 1000.0);
    // Counts too large for an Int stand at the largest one: any budget cuts such a wait short.
    if (!std::isfinite(ms) || ms >= 0x1.0p63) return std::numeric_limits<std::int64_t>::max();
    return std::max(static_cast<std::int64_t>(ms), minimumPlaybackDurationMs);
}

// A std::exception from reading or parsing, like a root that is not an object, becomes nullopt, so
// a bad manifest leads to the shortest wait instead of ending the sequence.
std::optional<JSONValue::Object> readManifestObject(const std::filesystem::path& path) {
    try {
        const auto text = readFile(path);
        auto value = readJSONText(text);
        if (!value.object()) return std::nullopt;
        return std::move(*value.object());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Prepared frames carry their manifest in memory, so no file is read for them; otherwise the
// manifest file is read on each call. Missing or unusable fields become 1 frame and 12 fps, which
// comes out at the 250 ms floor.
std::int64_t directorRulePlaybackDurationMs(const ActionVersionInstallResult& action) {
    if (action.preparedFrameSequence) {
        const auto& manifest = action.preparedFrameSequence->manifest;
        return playbackMs(static_cast<double>(manifest.frameCount), manifest.fps);
    }
    const auto object = readManifestObject(action.manifestURL);
    if (!object) return minimumPlaybackDurationMs;
    const auto frameCount = positiveInt(member(*object, "frameCount")).value_or(1);
    const auto fps = positiveDouble(member(*object, "fps")).value_or(12.0);
    return playbackMs(static_cast<double>(frameCount), fps);
}

// MARK: - Branch choice

std::size_t DirectorPackRuleRuntime::selectRandomBranch(const std::vector<DirectorRuleRandomBranch>& branches,
                                                        const RandomSampleProvider& randomSampleProvider) {
    if (branches.empty()) return 0;
    double sum = 0;
    for (const auto& branch : branches) sum += branch.weight;
    // A zero sum, and NaN as well, takes the first branch without drawing a sample.
    if (!(sum > 0)) return 0;
    // With weights 1 and 3 and a sample of 0.5 the target is 2; the running total goes 1, then 4,
    // so index 1 is chosen. Having no provider counts as a sample of 0.
    const double target = sum * clampSample(randomSampleProvider ? randomSampleProvider() : 0.0);
    double total = 0;
    for (std::size_t index = 0; index < branches.size(); ++index) {
        total += branches[index].weight;
        // Strictly greater, so a leading branch of weight 0 is not taken when the target is 0.
        if (total > target) return index;
    }
    // Catches a target that no running total exceeds, such as one equal to the sum.
    return branches.size() - 1;
}

// MARK: - Steps

namespace {

// Marks the result and logs the step that did not run or finish. Setting the status is what stops
// the sequence: execute tests it before each step, at each level of nested branches.
void timeOut(DirectorPackRuleExecutionResult& result, std::string type) {
    result.status = DirectorPackRuleExecutionStatus::timedOut;
    result.recovery = DirectorPackSequenceRecoveryResult{"sequenceTimedOut", true};
    result.skippedSteps.push_back({std::move(type), "sequenceTimedOut"});
}

// The budget a capability needs before it may start; 0 when it may start with any budget left.
std::int64_t budgetNeeded(const DirectorPackHostCapabilityPayload& payload, const DirectorMotionTimelines* timelines) {
    using P = DirectorPackHostCapabilityPayload;
    if (const auto* move = std::get_if<P::MoveBy>(&payload.value)) return move->durationMs;
    if (const auto* move = std::get_if<P::MoveTo>(&payload.value)) return move->durationMs;
    if (const auto* scale = std::get_if<P::ScaleTo>(&payload.value)) return scale->durationMs;
    if (const auto* rotate = std::get_if<P::RotateTo>(&payload.value)) return rotate->durationMs;
    if (const auto* opacity = std::get_if<P::SetOpacity>(&payload.value)) return opacity->durationMs;
    if (const auto* timeline = std::get_if<P::PlayTimeline>(&payload.value)) {
        // A timeline moves the window for its whole length, so it is held to the budget like a move. One the
        // pack lacks is left to the host, which refuses it.
        const auto* found = timelines ? timelines->timeline(timeline->timelineId) : nullptr;
        return found ? found->durationMs : 0;
    }
    if (const auto* effect = std::get_if<P::PlayScreenEffect>(&payload.value)) {
        return effect->waitForCompletion && effect->durationMs ? *effect->durationMs : 0;
    }
    return 0;
}

}  // namespace

// Random branches run through this same method with the same context and result, so nested steps
// share one budget and one log. The reference parameters are used after suspensions and must stay
// alive until the task ends.
async::Task<void> DirectorPackRuleRuntime::execute(const std::vector<DirectorRuleStep>& steps,
                                                   const DirectorRuleEntrypoint& entrypoint,
                                                   const DirectorRuleSequence& sequence,
                                                   const DirectorPackSequenceExecutionContext& context,
                                                   DirectorPackRuleExecutionResult& result) const {
    for (const auto& step : steps) {
        co_await async::checkCancellation();
        // A nested call or a wait returns nothing, so the status is how a timeout reaches this
        // loop. It is tested before the budget, otherwise the next step would be logged as a
        // second timeout.
        if (result.status == DirectorPackRuleExecutionStatus::timedOut ||
            result.status == DirectorPackRuleExecutionStatus::blocked)
            co_return;
        if (context.rawRemainingDurationMs(clock->now()) <= 0) {
            timeOut(result, std::string(step.type()));
            co_return;
        }

        if (const auto* play = std::get_if<DirectorRuleStep::PlayAction>(&step.value)) {
            const auto resolved = actionIndex ? actionIndex->resolve(play->actionId, std::nullopt) : std::nullopt;
            if (!resolved) {
                result.skippedSteps.push_back({"playAction", "actionMissing"});
                continue;
            }
            auto version = resolved->action.withPlaybackLoopType(
                play->playbackMode ? play->playbackMode : resolved->action.playbackLoopType);
            DirectorPackPlayActionRequest request{entrypoint.entrypointId, sequence.sequenceId, play->actionId,
                                                  play->playbackMode,      play->mirrorMode,    resolved->usedFallback};
            auto playing = host->play(version, std::move(request));
            const bool accepted = co_await std::move(playing);
            result.playedActions.push_back({play->actionId, version.actionId, version.actionVersionId,
                                            version.playbackLoopType, resolved->usedFallback, accepted});
            if (!accepted) {
                result.skippedSteps.push_back({"playAction", "playbackRejected"});
            } else if (play->waitForCompletion) {
                // The wait is an estimate from frame count and rate, not a signal from the host.
                // An action of 2000 ms with 1500 ms left sleeps 1500 and then times out.
                auto waiting = executeWait(directorRulePlaybackDurationMs(version), context, result);
                co_await std::move(waiting);
            }
        } else if (const auto* wait = std::get_if<DirectorRuleStep::Wait>(&step.value)) {
            auto waiting = executeWait(wait->durationMs, context, result);
            co_await std::move(waiting);
        } else if (const auto* random = std::get_if<DirectorRuleStep::Random>(&step.value)) {
            const auto index = selectRandomBranch(random->branches, randomSampleProvider);
            result.randomBranches.push_back({static_cast<std::int64_t>(index)});
            // Guards the index 0 that an empty branch list yields; the log has an entry even then.
            if (index < random->branches.size()) {
                auto branch = execute(random->branches[index].steps, entrypoint, sequence, context, result);
                co_await std::move(branch);
            }
        } else if (const auto* cooldown = std::get_if<DirectorRuleStep::SetCooldown>(&step.value)) {
            const auto now = clock->now();
            // Nothing here undoes the cooldown if a later step times out.
            const auto until = state->setCooldown(cooldown->key, cooldown->durationMs, now);
            result.cooldownsSet.push_back({cooldown->key, cooldown->durationMs, until});
        } else if (const auto* capability = std::get_if<DirectorRuleStep::HostCapability>(&step.value)) {
            // One fresh reading serves both the test and the budget passed to the host, so the two
            // agree.
            const auto now = clock->now();
            const auto raw = context.rawRemainingDurationMs(now);
            const auto budget = std::max<std::int64_t>(raw, 0);
            const std::string type(toString(capability->kind));
            // A move of 800 ms with 500 ms left is not started at all, unlike a wait, which is cut
            // short; exactly 800 left is enough. The continue leads back to the status test, which
            // ends the loop.
            if (raw <= 0 || budget < budgetNeeded(capability->payload, motionTimelines.get())) {
                timeOut(result, type);
                continue;
            }
            DirectorPackHostCapabilityRequest request{entrypoint.entrypointId, sequence.sequenceId,    capability->kind,
                                                      capability->payload,     capability->rawPayload, budget};
            auto performing = hostCapabilities->performDirectorHostCapability(std::move(request));
            const auto answer = co_await std::move(performing);
            result.hostCapabilities.push_back({capability->kind, answer.status, answer.reason, budget});
            // A refusal is logged as a skipped step but does not stop the sequence.
            if (answer.status == DirectorPackHostCapabilityResultStatus::rejected)
                result.skippedSteps.push_back({type, answer.reason.value_or("hostCapabilityRejected")});
        }
    }
}

// Sleeps for the smaller of the request and the remaining budget: 1000 ms asked with 400 left
// sleeps 400, logs 400 and times out.
async::Task<void> DirectorPackRuleRuntime::executeWait(std::int64_t durationMs,
                                                       const DirectorPackSequenceExecutionContext& context,
                                                       DirectorPackRuleExecutionResult& result) const {
    const auto budget = context.remainingDurationMs(clock->now());
    if (budget == 0) {
        timeOut(result, "wait");
        co_return;
    }
    const auto slept = std::min(durationMs, budget);
    auto sleeping = clock->sleep(slept);
    co_await std::move(sleeping);
    result.waits.push_back({slept});
    // Compares with the budget measured before the sleep, so a wait of exactly what was left
    // finishes normally.
    if (budget < durationMs) timeOut(result, "wait");
}

}  // namespace plovtern
