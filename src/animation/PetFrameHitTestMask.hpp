#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/ImageDecoder.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// Which pixels of one frame are visible: one bit per pixel, row-major from the top row, least
// significant bit first; a pixel is visible when its alpha is above the policy's threshold.
// occupiedRect is the bounding box of the visible pixels in pixel units, origin at the frame's
// bottom-left corner; nullopt when nothing is visible.
struct PetFrameHitTestMask {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> visibilityBitsetStorage;  // (width x height + 7) / 8 bytes
    std::optional<Rect> occupiedRect;

    // nullopt for an image without pixels.
    static std::optional<PetFrameHitTestMask> fromImage(const BitmapImage& image,
                                                        const DesktopPolicyProvider& policyProvider);
    // nullopt when the bitset's length does not fit the dimensions. occupiedRect is computed.
    static std::optional<PetFrameHitTestMask> fromBitset(std::int64_t width, std::int64_t height,
                                                         std::vector<std::uint8_t> bitset);
    // Bounding box of the set bits, or nullopt.
    static std::optional<Rect> makeOccupiedRect(const std::vector<std::uint8_t>& bitset, std::int64_t width,
                                                std::int64_t height);

    // The point as fractions of width (from the left) and height (from the bottom); points
    // outside the frame read the nearest edge pixel.
    bool isVisible(double normalizedX, double normalizedY) const;

    bool operator==(const PetFrameHitTestMask&) const = default;
};

// The union of a track's occupied rectangles.
struct PetFrameVisibleMask {
    std::int64_t width = 0;
    std::int64_t height = 0;
    Rect occupiedRect;

    // Masks sized like the first one and with an occupied rectangle take part; nullopt when none does.
    static std::optional<PetFrameVisibleMask> fromFrameMasks(const std::vector<PetFrameHitTestMask>& frameMasks);
    // The same over masks kept elsewhere, so a track's masks need not be copied.
    static std::optional<PetFrameVisibleMask> fromFrameMaskPointers(
        const std::vector<const PetFrameHitTestMask*>& frameMasks);

    bool operator==(const PetFrameVisibleMask&) const = default;
};

}  // namespace plovtern
