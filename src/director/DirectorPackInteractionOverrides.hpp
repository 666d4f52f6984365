#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace plovtern {

// The action a director pack plays in place of the pet's own reaction to a drag or a drop.
struct DirectorPackInteractionOverridePayload {
    std::string actionId;
    std::optional<std::string> playbackMode;
    std::optional<std::string> fallbackActionId;
    std::optional<std::int64_t> priority;
    std::optional<bool> interruptible;
    std::optional<bool> holdLastFrame;
    bool operator==(const DirectorPackInteractionOverridePayload&) const = default;
};

struct DirectorPackInteractionOverridesPayload {
    std::optional<DirectorPackInteractionOverridePayload> drag;
    std::optional<DirectorPackInteractionOverridePayload> drop;
    bool operator==(const DirectorPackInteractionOverridesPayload&) const = default;
};

// What the application reads of a pack installed on a pet. The pack's documents, images and action index join
// it when packs are loaded.
struct DirectorPackInstalledManifest {
    std::optional<DirectorPackInteractionOverridesPayload> interactionOverrides;
};

struct DirectorPackInstalledRuntime {
    DirectorPackInstalledManifest manifest;
};

}  // namespace plovtern
