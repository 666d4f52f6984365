#pragma once

#include <optional>

#include "director/DirectorPackManifest.hpp"

namespace plovtern {

// What the application reads of a pack installed on a pet. The pack's documents, images and action index join
// it when packs are loaded.
struct DirectorPackInstalledManifest {
    std::optional<DirectorPackInteractionOverridesPayload> interactionOverrides;
};

struct DirectorPackInstalledRuntime {
    DirectorPackInstalledManifest manifest;
};

}  // namespace plovtern
