/*
 * Turns installed actions from the runtime index into frame sequences for playback. A list of ids
 * is first stripped of repeats, then looked up id by id, and each hit is converted by the
 * single-action function.
 */
#include "petwindow/PetActionSequences.hpp"

#include <set>
#include <utility>

#include "animation/ActionFrameSequenceLoader.hpp"

namespace plovtern {

ActionFrameSequence actionSequence(const InstalledPetRuntimeAction& action,
                                   std::optional<std::string> playbackLoopType) {
    // No file is read here: manifest and frame paths are copied from the index entry.
    return ActionFrameSequence{
        .actionId = action.actionId,
        .actionVersionId = action.actionVersionId,
        .sourceActionId = action.sourceActionId,
        .sourceActionVersionId = action.sourceActionVersionId,
        .renderTransform = action.renderTransform,
        .playbackLoopType = std::move(playbackLoopType),
        .manifest = action.manifest,
        .actionVersionDirectory = action.actionVersionDirectory,
        // The same identity the loader gives a sequence of this folder, so both share cache entries.
        .actionVersionDirectoryPath = standardizedDirectoryPath(action.actionVersionDirectory),
        .frameURLs = action.frameURLs,
    };
}

std::vector<std::string> orderedUniqueActionIds(const std::vector<std::string>& actionIds) {
    std::vector<std::string> unique;
    std::set<std::string> seen;
    // insert reports true only for an id not seen before, so "walk", "idle", "walk" gives "walk",
    // "idle".
    for (const auto& actionId : actionIds) {
        if (seen.insert(actionId).second) unique.push_back(actionId);
    }
    return unique;
}

std::vector<ActionFrameSequence> actionSequences(const std::vector<std::string>& actionIds,
                                                 const InstalledPetRuntimeIndex& index) {
    std::vector<ActionFrameSequence> sequences;
    for (const auto& actionId : orderedUniqueActionIds(actionIds)) {
        const auto found = index.actions.find(actionId);
        // Unknown ids are dropped silently, so the result can be shorter than the list and
        // positions need not match.
        if (found == index.actions.end()) continue;
        sequences.push_back(actionSequence(found->second, found->second.manifest.loopType));
    }
    return sequences;
}

}  // namespace plovtern
