#include "animation/DesktopRenderPerformanceProfile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/SystemInfo.hpp"

namespace plovtern {

namespace {

constexpr std::uint64_t gibibyte = 1024ull * 1024 * 1024;
constexpr std::int64_t mebibyte = 1024 * 1024;

}  // namespace

std::optional<std::int64_t> DesktopRenderFrameSizeLimit::thumbnailMaxPixelSize(std::int64_t sourceWidth,
                                                                               std::int64_t sourceHeight) const {
    if (sourceWidth <= 0 || sourceHeight <= 0) return std::nullopt;
    const auto shortEdge = static_cast<double>(std::min(sourceWidth, sourceHeight));
    const auto longEdge = static_cast<double>(std::max(sourceWidth, sourceHeight));
    const double scale =
        std::min(static_cast<double>(maxShortEdge) / shortEdge, static_cast<double>(maxLongEdge) / longEdge);
    // Within a thousandth of the bounds is close enough to decode at full size.
    if (!(scale < 0.999)) return std::nullopt;
    const double requested = std::ceil(scale * longEdge);
    // A limit of 0 or less gives a scale of 0 or less: the smallest image there is.
    if (!(requested >= 1)) return 1;
    return static_cast<std::int64_t>(requested);
}

std::int64_t DesktopRenderPerformanceProfile::maxConcurrentFrameDecodes(std::int64_t frameWidth,
                                                                        std::int64_t frameHeight) const {
    const std::int64_t processors = std::max<std::int64_t>(activeProcessorCount, 1);
    if (frameWidth <= 0 || frameHeight <= 0) return 1;
    // In doubles: a frame near the limits of 64 bits must not wrap into a small product.
    const double frameBytes = static_cast<double>(frameWidth) * static_cast<double>(frameHeight) * 4;
    const double fitting = std::floor(static_cast<double>(decodedTrackCostLimit) / frameBytes);
    if (!(fitting >= 1)) return 1;
    return fitting < static_cast<double>(processors) ? static_cast<std::int64_t>(fitting) : processors;
}

DesktopRenderPerformanceProfile DesktopRenderPerformanceProfile::forMachine(std::uint64_t physicalMemoryBytes,
                                                                            std::int64_t activeProcessorCount) {
    DesktopRenderPerformanceProfile profile{DesktopRenderFrameSizeLimit{256, 320}, 128 * mebibyte,
                                            activeProcessorCount};
    if (physicalMemoryBytes >= 16 * gibibyte && activeProcessorCount >= 8) {
        profile.frameDecodeSizeLimit = std::nullopt;
        profile.decodedTrackCostLimit = 512 * mebibyte;
    } else if (physicalMemoryBytes >= 8 * gibibyte && activeProcessorCount >= 4) {
        profile.frameDecodeSizeLimit = DesktopRenderFrameSizeLimit{360, 480};
        profile.decodedTrackCostLimit = 256 * mebibyte;
    }
    return profile;
}

const DesktopRenderPerformanceProfile& DesktopRenderPerformanceProfile::detected() {
    // A function-local static: initialised once, safely, whichever thread asks first.
    static const DesktopRenderPerformanceProfile profile = [] {
        const auto machine = SystemInfo::current();
        return forMachine(machine.physicalMemoryBytes, static_cast<std::int64_t>(machine.activeProcessorCount));
    }();
    return profile;
}

}  // namespace plovtern
