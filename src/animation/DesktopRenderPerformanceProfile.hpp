#pragma once

#include <cstdint>
#include <optional>


namespace plovtern {

// The largest frame this machine decodes at full size; larger frames are decoded downscaled.
struct DesktopRenderFrameSizeLimit {
    std::int64_t maxShortEdge = 0;
    std::int64_t maxLongEdge = 0;

    // The longer side to request for a downscaled decode, or nullopt when the source fits.
    std::optional<std::int64_t> thumbnailMaxPixelSize(std::int64_t sourceWidth, std::int64_t sourceHeight) const;

    bool operator==(const DesktopRenderFrameSizeLimit&) const = default;
};

// How much decoding this machine can afford, by its memory and processor count.
struct DesktopRenderPerformanceProfile {
    std::optional<DesktopRenderFrameSizeLimit> frameDecodeSizeLimit;  // nullopt: full size
    std::int64_t decodedTrackCostLimit = 0;                           // bytes of decoded tracks
    // The processors the profile was made for; it sizes parallel work, it does not pick the class.
    std::int64_t activeProcessorCount = 1;

    // How many frames of this size to decode at full size at once: one per processor, and no more
    // than decodedTrackCostLimit holds at 4 bytes a pixel; always at least one.
    std::int64_t maxConcurrentFrameDecodes(std::int64_t frameWidth, std::int64_t frameHeight) const;

    // The class of a machine with this memory and processor count.
    static DesktopRenderPerformanceProfile forMachine(std::uint64_t physicalMemoryBytes, std::int64_t activeProcessorCount);
    // This machine's, computed once on first use.
    static const DesktopRenderPerformanceProfile& detected();

    // Alike when they decide alike: machines of one class compare equal whatever their processor count.
    bool operator==(const DesktopRenderPerformanceProfile& other) const {
        return frameDecodeSizeLimit == other.frameDecodeSizeLimit &&
               decodedTrackCostLimit == other.decodedTrackCostLimit;
    }
};

}  // namespace plovtern
