#pragma once

#include <optional>
#include <string>
#include <vector>

#include "localcache/ActionFrameSequence.hpp"
#include "localcache/InstalledPetRuntimeIndex.hpp"

namespace plovtern {

// The frame sequence of an installed action; playbackLoopType replaces the manifest's loop type.
ActionFrameSequence actionSequence(const InstalledPetRuntimeAction& action,
                                   std::optional<std::string> playbackLoopType);
// First occurrences only, in order.
std::vector<std::string> orderedUniqueActionIds(const std::vector<std::string>& actionIds);
// The sequences of those of the ids the index knows, each once, with the manifest's loop type.
std::vector<ActionFrameSequence> actionSequences(const std::vector<std::string>& actionIds,
                                                 const InstalledPetRuntimeIndex& index);

}  // namespace plovtern
