/*
 * Gives checked 1-based access to the frames of a decoded track, and builds a sequence's mask
 * geometry, whose union is computed once, at construction.
 */
#include "animation/ActionFrame.hpp"

#include <utility>

#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

const ActionFrame& ActionFrameTrack::frame(std::int64_t frameIndex) const {
    if (frameIndex < 1 || frameIndex > static_cast<std::int64_t>(frames.size())) {
        throw DesktopBridgeFailure("frame_index_out_of_range", "Frame index is outside sequence range");
    }
    return frames[static_cast<std::size_t>(frameIndex - 1)];
}

ActionFrameTrackGeometry::ActionFrameTrackGeometry(std::map<std::int64_t, PetFrameHitTestMask> masks)
    : frameMasksByFrameIndex(std::move(masks)) {
    // These pointers lead into the member map, not into the moved-from parameter, so no mask is
    // copied.
    std::vector<const PetFrameHitTestMask*> ordered;  // the map keeps ascending frame order
    ordered.reserve(frameMasksByFrameIndex.size());
    for (const auto& [index, mask] : frameMasksByFrameIndex) ordered.push_back(&mask);
    visibleMask = PetFrameVisibleMask::fromFrameMaskPointers(ordered);
}

}  // namespace plovtern
