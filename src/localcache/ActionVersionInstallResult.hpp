#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "localcache/ActionFrameSequence.hpp"

namespace plovtern {

// One installed, playable action version as the local pet cache hands it over. It lives beside
// the frame sequence because it may carry one already loaded.
struct ActionVersionInstallResult {
    std::string petId;
    std::string actionId;
    std::string actionVersionId;
    std::filesystem::path actionVersionDirectory;  // holds the manifest and the frame files
    std::filesystem::path manifestURL;
    std::optional<std::string> sourceActionId;
    std::optional<std::string> sourceActionVersionId;
    std::optional<std::string> renderTransform;
    std::optional<std::string> playbackLoopType;
    std::string playbackChannel;  // "reaction" selects the reaction channel
    std::optional<std::int64_t> playbackPriority;
    std::optional<bool> playbackInterruptible;
    std::optional<double> playbackMinimumDurationSeconds;
    std::optional<double> playbackDurationSeconds;
    std::optional<ActionFrameSequence> preparedFrameSequence;

    bool operator==(const ActionVersionInstallResult&) const = default;
};

}  // namespace plovtern
