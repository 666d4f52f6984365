#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "animation/PetFrameHitTestMask.hpp"
#include "localcache/ActionFrameSequence.hpp"
#include "platform/Geometry.hpp"
#include "platform/ImageDecoder.hpp"

namespace plovtern {

// One decoded frame, ready to draw without further decoding or conversion.
struct ActionFrame {
    std::shared_ptr<const BitmapImage> image;  // shared and never changed; bgra, as the screen draws it
    Size size;                                 // image's pixel width and height
    std::optional<PetFrameHitTestMask> hitTestMask;

    bool operator==(const ActionFrame&) const = default;
};

// Every frame of a sequence, decoded; frames[i] is frame number i + 1.
struct ActionFrameTrack {
    ActionFrameSequence sequence;
    std::vector<ActionFrame> frames;

    // 1-based; throws "frame_index_out_of_range" outside 1...frames.size().
    const ActionFrame& frame(std::int64_t frameIndex) const;

    bool operator==(const ActionFrameTrack&) const = default;
};

// The hit-test masks of a sequence's frames, keyed by 1-based frame index, and their union.
struct ActionFrameTrackGeometry {
    std::map<std::int64_t, PetFrameHitTestMask> frameMasksByFrameIndex;
    std::optional<PetFrameVisibleMask> visibleMask;

    // visibleMask is computed from the masks in ascending frame order.
    explicit ActionFrameTrackGeometry(std::map<std::int64_t, PetFrameHitTestMask> masks = {});

    bool operator==(const ActionFrameTrackGeometry&) const = default;
};

}  // namespace plovtern
