#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "animation/ActionFrame.hpp"
#include "animation/DesktopRenderPerformanceProfile.hpp"
#include "localcache/ActionFrameSequence.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// Turns one frame file into a frame the player can show at once, its pixels in the order the screen draws them
// (bgra). Stateless; safe on any thread.
struct ActionFrameDecoder {
    // Decodes downscaled when sizeLimit asks for it. Throws "frame_decode_failed" with details
    // {"frameIndex": frameIndex} for anything that cannot be decoded, and for a file whose header
    // declares more than maxSourceSize (width, height; the manifest's frameSize) or more than the
    // policy's frame limits. A mask that cannot be built is left out without failing.
    static ActionFrame decodeFrame(const std::filesystem::path& frameURL, std::int64_t frameIndex,
                                   bool includesHitTestMask, const DesktopPolicyProvider& policyProvider,
                                   const std::optional<DesktopRenderFrameSizeLimit>& playbackSizeLimit,
                                   const std::optional<std::array<std::int64_t, 2>>& maxSourceSize = std::nullopt);

    // The same for a frame file already read.
    static ActionFrame decodeFrameBytes(std::string_view bytes, std::int64_t frameIndex, bool includesHitTestMask,
                                        const DesktopPolicyProvider& policyProvider,
                                        const std::optional<DesktopRenderFrameSizeLimit>& playbackSizeLimit,
                                        const std::optional<std::array<std::int64_t, 2>>& maxSourceSize = std::nullopt);

    // Frame frameIndex (1-based) of the sequence, bounded by its manifest's frameSize. An index
    // outside the sequence fails like an undecodable frame.
    static ActionFrame decodeFrame(const ActionFrameSequence& sequence, std::int64_t frameIndex,
                                   bool includesHitTestMask, const DesktopPolicyProvider& policyProvider,
                                   const std::optional<DesktopRenderFrameSizeLimit>& playbackSizeLimit);
};

}  // namespace plovtern
