#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "localcache/ActionVersionManifestPayload.hpp"

namespace plovtern {

// One installed action version ready to decode or play: its manifest and the location of every
// frame file, in frame order. Every frame existed when the value was loaded.
struct ActionFrameSequence {
    std::string actionId;
    std::string actionVersionId;
    std::optional<std::string> sourceActionId;  // set when derived from another action
    std::optional<std::string> sourceActionVersionId;
    std::optional<std::string> renderTransform;
    std::optional<std::string> playbackLoopType;  // the requested one; the manifest keeps its own
    ActionVersionManifestPayload manifest;
    std::filesystem::path actionVersionDirectory;  // as the install result gave it
    std::string actionVersionDirectoryPath;         // standardised; the version's folder identity
    std::vector<std::filesystem::path> frameURLs;   // element i is frame number i + 1

    bool operator==(const ActionFrameSequence&) const = default;
};

}  // namespace plovtern
