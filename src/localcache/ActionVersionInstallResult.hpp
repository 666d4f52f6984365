#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "localcache/ActionFrameSequence.hpp"
#include "localcache/RuntimeDecisionValues.hpp"

namespace plovtern {

// One installed, playable action version as the local pet cache hands it over, plus how it is to
// be played once a behavior decision or a preview has said so. It lives beside the frame sequence
// because it may carry one already loaded.
struct ActionVersionInstallResult {
    std::string petId;
    std::string actionId;  // for a derived action, the derived id
    std::string actionVersionId;
    std::filesystem::path actionVersionDirectory;  // holds the manifest and the frame files
    std::filesystem::path manifestURL;
    std::optional<std::string> sourceActionId;  // for a derived action, whose frames are played
    std::optional<std::string> sourceActionVersionId;
    std::optional<std::string> renderTransform;
    std::optional<std::string> playbackLoopType;  // instead of the manifest's loop type
    std::optional<std::string> playbackChannel;   // "base" or "reaction"
    std::optional<std::int64_t> playbackPriority;
    std::optional<bool> playbackInterruptible;
    std::optional<std::string> playbackState;
    std::optional<std::string> playbackReturnPolicy;
    std::optional<std::string> playbackResumeCheckpoint;
    std::optional<double> playbackResumeDeadlineSeconds;
    std::optional<double> playbackMinimumDurationSeconds;
    std::optional<double> playbackDurationSeconds;
    std::vector<RuntimeEffect> runtimeEffects;
    std::optional<ActionFrameSequence> preparedFrameSequence;  // lets the player skip loading

    // Copies with one aspect replaced; every other field kept.
    ActionVersionInstallResult withPlaybackLoopType(std::optional<std::string> loopType) const {
        auto copy = *this;
        copy.playbackLoopType = std::move(loopType);
        return copy;
    }
    ActionVersionInstallResult withPreparedFrameSequence(ActionFrameSequence sequence) const {
        auto copy = *this;
        copy.preparedFrameSequence = std::move(sequence);
        return copy;
    }
    // Every playback field from the request (absent there clears it here) and the decision's
    // effects; ids, locations, derivation and prepared frames stay.
    ActionVersionInstallResult withRuntimePlayback(const RuntimePlayRequest& request,
                                                   std::vector<RuntimeEffect> effects) const {
        auto copy = *this;
        copy.playbackLoopType = request.playbackMode;
        copy.playbackChannel = request.channel;
        copy.playbackPriority = request.priority;
        copy.playbackInterruptible = request.interruptible;
        copy.playbackState = request.state;
        copy.playbackReturnPolicy = request.returnPolicy;
        copy.playbackResumeCheckpoint = request.resumeCheckpoint;
        copy.playbackResumeDeadlineSeconds = request.resumeDeadlineSeconds;
        copy.playbackMinimumDurationSeconds = request.minimumDurationSeconds;
        copy.playbackDurationSeconds = request.durationSeconds;
        copy.runtimeEffects = std::move(effects);
        return copy;
    }

    bool operator==(const ActionVersionInstallResult&) const = default;
};

// One report of an install in progress: "downloading" while the version is fetched, "preparing"
// once its files are in place and its frame geometry is being built.
struct ActionVersionInstallProgress {
    std::string petId;
    std::string actionId;
    std::string actionVersionId;
    std::string state;

    bool operator==(const ActionVersionInstallProgress&) const = default;
};

}  // namespace plovtern
