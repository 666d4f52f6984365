/*
 * Turns installed action versions into frame sequences and plays them on the pet's base and
 * reaction channels. A sequence is resolved from the loaded runtime, the remembered sources, the
 * install result or the loader, then passed to the frame player. Plays made through the common
 * helper advance a preview counter when they start, so the delayed end of an older preview can
 * tell it is out of date. When a base action finishes, a remembered loop brings the pet back to
 * its resting state. Loading and unloading a runtime, as well as entering director mode, reset
 * this state together with the window motion it depends on.
 */
#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "animation/ActionFrameSequenceLoader.hpp"
#include "petwindow/PetActionSequences.hpp"
#include "petwindow/PetWindowController.hpp"
#include "platform/Log.hpp"
#include "platform/async/Awaitables.hpp"

namespace plovtern {

namespace {

// Zero, negative and non-finite durations mean "none".
std::optional<double> positiveDuration(const std::optional<double>& seconds) {
    if (seconds && std::isfinite(*seconds) && *seconds > 0) return seconds;
    return std::nullopt;
}

// The tracks stay pinned for the director pack; a cancelled preparation leaves nothing pinned.
async::Task<void> prepareAndKeepPinned(std::shared_ptr<ActionFramePlayer> player,
                                       std::shared_ptr<ActionFrameTrackCache> cache,
                                       std::vector<ActionFrameSequence> sequences) {
    co_await player->prepareForPlayback(sequences);
    try {
        // A cancellation that arrived during preparation is raised here, while the sequences are
        // still at hand to unpin.
        co_await async::checkCancellation();
    } catch (const async::TaskCancelled&) {
        cache->unpinDecodedTracks(sequences);
        // Passed on after the cleanup, so the awaiting caller still learns that the preparation
        // was cancelled.
        throw;
    }
}

}  // namespace

// ---- Frame sequences ----

ActionFrameSequence PetWindowController::frameSequence(const ActionVersionInstallResult& result) {
    // Sources are tried from the cheapest to the dearest: loaded runtime, remembered sources, the
    // result's own prepared frames, then the loader, which may throw. The directory is
    // standardized first, so two spellings of one path don't miss each other.
    const auto directoryPath = standardizedDirectoryPath(result.actionVersionDirectory);
    // The directory is part of the key, so the same action version installed elsewhere doesn't
    // receive frames from this one.
    const InstalledFrameSourceKey key{result.actionId, result.actionVersionId, directoryPath};
    // Identity and playback come from the result whatever supplied the manifest and frames.
    const auto sequenceFrom = [&](const ActionVersionManifestPayload& manifest,
                                  const std::vector<std::filesystem::path>& frameURLs) {
        return ActionFrameSequence{
            .actionId = result.actionId,
            .actionVersionId = result.actionVersionId,
            .sourceActionId = result.sourceActionId,
            .sourceActionVersionId = result.sourceActionVersionId,
            .renderTransform = result.renderTransform,
            .playbackLoopType = result.playbackLoopType,
            .manifest = manifest,
            .actionVersionDirectory = result.actionVersionDirectory,
            .actionVersionDirectoryPath = directoryPath,
            .frameURLs = frameURLs,
        };
    };

    // The loaded runtime already holds what it installed; nothing to remember.
    if (runtimeIndex_) {
        const auto found = runtimeIndex_->actions.find(result.actionId);
        // The action id alone isn't enough: the runtime may hold another version of the action, or
        // the same version in a different directory.
        if (found != runtimeIndex_->actions.end() && found->second.actionVersionId == result.actionVersionId &&
            standardizedDirectoryPath(found->second.actionVersionDirectory) == directoryPath) {
            return sequenceFrom(found->second.manifest, found->second.frameURLs);
        }
    }
    if (const auto cached = preparedFrameSequenceSources_.find(key); cached != preparedFrameSequenceSources_.end()) {
        return sequenceFrom(cached->second.manifest, cached->second.frameURLs);
    }
    // The attached frames are used only if they name the same action, version and directory as the
    // result that carries them.
    if (const auto& prepared = result.preparedFrameSequence;
        prepared && prepared->actionId == result.actionId && prepared->actionVersionId == result.actionVersionId &&
        prepared->actionVersionDirectoryPath == directoryPath) {
        preparedFrameSequenceSources_.insert_or_assign(key, *prepared);
        return sequenceFrom(prepared->manifest, prepared->frameURLs);
    }
    auto loaded = ActionFrameSequenceLoader{policyProvider_}.load(result);
    // Stored only after a successful load. A load that throws leaves no entry, so the next call
    // tries again.
    preparedFrameSequenceSources_.insert_or_assign(key, loaded);
    return loaded;
}

// Swaps the whole set of remembered sources instead of merging. If two sequences share a key, the
// later one wins.
void PetWindowController::replacePreparedFrameSequences(const std::vector<ActionFrameSequence>& sequences) {
    preparedFrameSequenceSources_.clear();
    for (const auto& sequence : sequences) {
        preparedFrameSequenceSources_.insert_or_assign(
            InstalledFrameSourceKey{sequence.actionId, sequence.actionVersionId, sequence.actionVersionDirectoryPath},
            sequence);
    }
}

// ---- Playing ----

bool PetWindowController::playMovingPreviewToken(const ActionFrameSequence& sequence,
                                                 ActionFramePlaybackChannel channel,
                                                 const ActionFramePlaybackPolicy& policy, bool force) {
    // A refused play leaves the preview on screen, so its end must still come.
    const bool started = framePlayer_->play(sequence, channel, policy, force, false);
    // The bump makes the waiting end of an earlier preview stale, so that it can't stop the
    // sequence just started.
    if (started) ++previewActionGeneration_;
    return started;
}

// Returns false both when the frames can't be loaded and when the player refuses the sequence.
// After a failed load, neither the mirroring nor the running playback has been touched.
bool PetWindowController::playInstalledActionVersion(const ActionVersionInstallResult& result, bool force,
                                                     bool remembersReturnLoop,
                                                     const std::optional<std::string>& directorMirrorMode) {
    ActionFrameSequence sequence;
    try {
        sequence = frameSequence(result);
    } catch (const std::exception& error) {
        log(std::string("Plovtern failed to load action frames: ") + error.what());
        return false;
    }
    // Set on each call, so a missing mode or another value lifts a suppression left by an earlier
    // action.
    stageView_->applyDirectorRenderMirrorSuppression(directorMirrorMode == "disabled");
    const auto channel = result.playbackChannel == "reaction" ? ActionFramePlaybackChannel::reaction
                                                              : ActionFramePlaybackChannel::base;
    // Remembered before the play is attempted, so a loop the player refuses can still become the
    // one to return to.
    if (remembersReturnLoop && channel == ActionFramePlaybackChannel::base) rememberReturnLoopIfNeeded(sequence);
    framePlayer_->prepareInteractive({sequence}, false);
    ActionFramePlaybackPolicy policy;
    // Missing values become priority 0 and interruptible. Durations that aren't positive and
    // finite become none, so a zero in the result doesn't mean an instant end.
    policy.priority = result.playbackPriority.value_or(0);
    policy.interruptible = result.playbackInterruptible.value_or(true);
    policy.minimumDurationSeconds = positiveDuration(result.playbackMinimumDurationSeconds);
    policy.durationSeconds = positiveDuration(result.playbackDurationSeconds);
    return playMovingPreviewToken(sequence, channel, policy, force);
}

// Shows an action on the reaction channel for a limited time, over whatever the base channel
// holds. It is refused during do not disturb or while the window is busy.
bool PetWindowController::previewInstalledActionVersion(const ActionVersionInstallResult& result, double duration) {
    if (doNotDisturbEnabled_ || isWindowBusy()) return false;
    ActionFrameSequence sequence;
    try {
        sequence = frameSequence(result);
    } catch (const std::exception& error) {
        log(std::string("Plovtern failed to preview action frames: ") + error.what());
        return false;
    }
    framePlayer_->prepareInteractive({sequence}, false);
    if (!playMovingPreviewToken(sequence, ActionFramePlaybackChannel::reaction, ActionFramePlaybackPolicy{}, true)) {
        return false;
    }
    // The two policy limits bound the requested time: with 2 and 8 seconds, a request for 1 holds
    // for 2, a request for 5 stays, and one for 30 is cut to 8.
    const auto& windowMotion = policyProvider_.policy.motion.windowMotion;
    // The upper bound wins when the bounds cross; a NaN duration holds for the minimum.
    const double hold = std::min(std::max(windowMotion.previewMinimumDurationSeconds, duration),
                                 windowMotion.previewMaximumDurationSeconds);
    // The counter is read after the play has bumped it, so the task carries this preview's own
    // token.
    previewEndTask_ = async::spawn(*services_.mainExecutor,
                                   endPreviewAfterHold(weak_from_this(), previewActionGeneration_, hold));
    return true;
}

// Holds the controller weakly during the sleep, so a waiting preview doesn't keep it alive.
async::Task<void> PetWindowController::endPreviewAfterHold(std::weak_ptr<PetWindowController> owner,
                                                           std::int64_t token, double hold) {
    co_await async::sleepFor(hold);
    const auto controller = owner.lock();
    // A different token means another sequence has started or playback was reset since then, and
    // the reaction channel is no longer this preview's to stop.
    if (!controller || controller->previewActionGeneration_ != token) co_return;
    controller->framePlayer_->stopReaction();
}

void PetWindowController::rememberReturnLoopIfNeeded(const ActionFrameSequence& sequence) {
    // The playback type given for this sequence takes precedence over the one in its manifest.
    const auto& loopType = sequence.playbackLoopType ? *sequence.playbackLoopType : sequence.manifest.loopType;
    if (loopType != "loop") return;
    // The idle loop is the home the pet always returns to; another loop only fills the gap until it comes.
    if (sequence.actionId == policyProvider_.policy.nativeActionIds.idleLoop || !returnLoopSequence_) {
        returnLoopSequence_ = sequence;
    }
}

// Decides what follows a finished sequence. If the remembered loop is idle and a base action ends,
// idle plays next; if a reaction ends, the base channel is left alone.
void PetWindowController::handlePlaybackFinished(const ActionFrameSequence& sequence,
                                                 ActionFramePlaybackChannel channel) {
    // Told about both channels, and before any of the early returns below.
    if (onRuntimePlaybackFinished) onRuntimePlaybackFinished(sequence.actionId);
    // The last test keeps the remembered loop from restarting itself when it is the one that
    // finished.
    if (channel == ActionFramePlaybackChannel::reaction || !returnLoopSequence_ ||
        sequence.actionId == returnLoopSequence_->actionId) {
        return;
    }
    // An unset hook counts as consent; only a hook that returns false keeps the loop from coming
    // back.
    if (shouldRestoreReturnLoopAfterPlaybackFinished && !shouldRestoreReturnLoopAfterPlaybackFinished(sequence.actionId)) {
        return;
    }
    // Going home is not a new request: a running preview keeps its end.
    const auto returnLoop = *returnLoopSequence_;
    framePlayer_->play(returnLoop, ActionFramePlaybackChannel::base, ActionFramePlaybackPolicy{}, true, false);
}

// ---- Installed runtime ----

void PetWindowController::loadInstalledRuntimeIndex(InstalledPetRuntimeIndex index, bool playInitialAction,
                                                    bool allowInitialActionFallback) {
    // Temporary director effects belong to the previous state, so they are ended before the new
    // index takes over.
    cancelDirectorTemporaryVisualEffects();
    runtimeIndex_ = std::move(index);
    if (isPetWindowHidden()) {
        panel_->orderOut();
    } else {
        panel_->orderFront();
    }
    framePlayer_->resetFrameCacheKeepingSourceActions(*runtimeIndex_);
    // Comes after the cache reset, which could otherwise discard what is prepared here.
    prepareHotRuntimeActions(*runtimeIndex_);
    // Do not disturb picks its own playback, so the initial action is neither played nor
    // remembered as a return loop on this path.
    if (doNotDisturbEnabled_) {
        enterDoNotDisturbPlayback(true);
        return;
    }
    const auto initial = runtimeIndex_->initialAction(DesktopPolicyProvider::fallback());
    if (!initial) return;
    const auto sequence = actionSequence(*initial, initial->manifest.loopType);
    // Remembered even if the action isn't played below, so a base action already running can still
    // lead back to it.
    rememberReturnLoopIfNeeded(sequence);
    // The fallback only fills an empty base channel and never pushes aside what plays there.
    if (playInitialAction || (allowInitialActionFallback && !framePlayer_->hasBaseState())) {
        playMovingPreviewToken(sequence, ActionFramePlaybackChannel::base, ActionFramePlaybackPolicy{},
                               playInitialAction);
    }
}

// Splits the actions in two groups: those likely to be needed at once are prepared in full, while
// the background ones get only their first frame.
void PetWindowController::prepareHotRuntimeActions(const InstalledPetRuntimeIndex& index) {
    const auto& ids = policyProvider_.policy.nativeActionIds;
    std::vector<std::string> candidates;
    if (const auto initial = index.initialAction(policyProvider_)) candidates.push_back(initial->actionId);
    candidates.push_back(ids.idleLoop);
    candidates.push_back(ids.sleepLoop);
    candidates.insert(candidates.end(), ids.interactiveHotActions.begin(), ids.interactiveHotActions.end());
    // Duplicates are expected, for instance when the initial action is the idle loop itself; the
    // first mention sets the order.
    const auto hot = orderedUniqueActionIds(candidates);
    std::vector<std::string> background;
    for (const auto& actionId : orderedUniqueActionIds(ids.priorityBackgroundActions)) {
        // With idle and sleep already hot, a background list of idle and jump leaves only jump, so
        // no action is prepared twice.
        if (std::find(hot.begin(), hot.end(), actionId) == hot.end()) background.push_back(actionId);
    }
    framePlayer_->prepareInteractive(actionSequences(hot, index), true);
    // The others decode when they first play: a track takes milliseconds, and its first frame is ready
    // to show meanwhile. Decoding them all up front would hold every track of the pet at once.
    framePlayer_->prepareFirstFrames(actionSequences(background, index));
}

void PetWindowController::unloadInstalledRuntime() {
    // Worked out before the flags below are cleared. A director's temporary motion doesn't count,
    // because its position isn't the pet's own.
    const bool wasMovingOrDragging =
        isUserDraggingWindow_ || (isWindowMotionActive_ && !isDirectorTemporaryWindowMotionActive_);
    runtimeIndex_.reset();
    returnLoopSequence_.reset();
    cancelDirectorTemporaryVisualEffects();
    dropEdgePeekSession();
    cancelEdgeDragHoldTracking();
    pendingDropRecoveryGeneration_.reset();
    // Clearing the flags alone wouldn't be enough: if a new motion set them again, a step still
    // waiting from the old one would carry on. The new number stops it.
    ++activeMotionGeneration_;
    ++userDragGeneration_;
    isWindowMotionActive_ = false;
    isDirectorTemporaryWindowMotionActive_ = false;
    isUserDraggingWindow_ = false;
    if (wasMovingOrDragging) persistCurrentFrameIfAllowed(WindowFramePersistenceSource::persistentIfAllowed);
    // A preview end still waiting would otherwise stop a reaction belonging to the next runtime.
    ++previewActionGeneration_;
    framePlayer_->stop();
    panel_->orderOut();
}

// Clears the session as well as cancelling its task, because the start methods for walks test the
// session and would go on refusing if it stayed.
void PetWindowController::dropEdgePeekSession() {
    edgePeekSession_.reset();
    edgePeekSessionTask_.cancel();
}


// ---- Director actions ----

async::Task<void> PetWindowController::prepareDirectorActions(std::vector<ActionVersionInstallResult> results) {
    std::vector<ActionFrameSequence> sequences;
    sequences.reserve(results.size());
    // Sequences are resolved before any task exists, so a load failure is thrown straight at the
    // caller, not through the awaited result.
    for (const auto& result : results) sequences.push_back(frameSequence(result));
    // The awaiting part holds the player and the cache, never the controller.
    return prepareAndKeepPinned(framePlayer_, trackCache_, std::move(sequences));
}

// Counterpart of prepareDirectorActions: it resolves the same results to sequences again in order
// to unpin their tracks.
void PetWindowController::releaseDirectorActions(const std::vector<ActionVersionInstallResult>& results) {
    std::vector<ActionFrameSequence> sequences;
    for (const auto& result : results) {
        // Caught per result, so one that can't be resolved doesn't leave the tracks of the others
        // pinned.
        try {
            sequences.push_back(frameSequence(result));
        } catch (const std::exception&) {
            // What cannot be resolved was never pinned.
        }
    }
    trackCache_->unpinDecodedTracks(sequences);
}

// Clears the stage for the director but, unlike unloading, keeps the runtime index and leaves the
// window shown. Cancelling the motion comes first and saves the frame of a plain walk stopped
// halfway.
void PetWindowController::enterDirectorExclusiveRuntimeMode() {
    cancelActiveMotion();
    dropEdgePeekSession();
    cancelEdgeDragHoldTracking();
    ++previewActionGeneration_;
    framePlayer_->stop();
}

}  // namespace plovtern
