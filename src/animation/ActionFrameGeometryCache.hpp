#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "animation/ActionFrame.hpp"
#include "animation/ConcurrentFrameMaskDecoder.hpp"
#include "localcache/ActionFrameSequence.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// The content of one "frame-geometry.v1.bin" file: the masks of one action version, tied to it
// by its ids and the SHA-256 of its manifest file.
struct ActionFrameGeometryCachePayload {
    std::optional<std::string> petId;
    std::string actionId;
    std::string actionVersionId;
    std::vector<std::uint8_t> manifestSHA256;  // 32 bytes
    std::int64_t frameCount = 0;
    std::int64_t frameWidth = 0;
    std::int64_t frameHeight = 0;
    std::vector<PetFrameHitTestMask> frameMasks;

    // The masks keyed 1, 2, ... in frame order.
    ActionFrameTrackGeometry trackGeometry() const;

    bool operator==(const ActionFrameGeometryCachePayload&) const = default;
};

// Reads and writes the binary geometry file beside an action version's frames. Stateless.
struct ActionFrameGeometryCache {
    // Decodes every frame at full size when frames is nullopt. Throws "frame_geometry_invalid",
    // "frame_decode_failed", or the manifest's read error.
    static ActionFrameGeometryCachePayload makePayload(const std::optional<std::string>& petId,
                                                       const ActionFrameSequence& sequence,
                                                       const std::optional<std::vector<ActionFrame>>& frames,
                                                       const DesktopPolicyProvider& policyProvider);
    // Every frame decoded at full size by `decoder`, several at once: the same payload, and the same
    // failure (the first bad frame's), as decoding them one after another.
    static ActionFrameGeometryCachePayload makePayload(const std::optional<std::string>& petId,
                                                       const ActionFrameSequence& sequence,
                                                       const ConcurrentFrameMaskDecoder& decoder,
                                                       const DesktopPolicyProvider& policyProvider);
    // Encodes and writes atomically. Throws "frame_geometry_invalid" or file-system errors.
    static void write(const ActionFrameGeometryCachePayload& payload, const std::filesystem::path& fileURL,
                      const DesktopPolicyProvider& policyProvider);
    // Throws "frame_geometry_cache_invalid", "frame_geometry_cache_mismatch" or file-system errors.
    static ActionFrameTrackGeometry read(const ActionFrameSequence& sequence, const std::filesystem::path& fileURL,
                                         const std::optional<std::string>& expectedPetId,
                                         const DesktopPolicyProvider& policyProvider);
    // The pet id of a ".../<pet>/actions/<action>/<version>" directory, else nullopt.
    static std::optional<std::string> inferredPetId(const std::filesystem::path& actionVersionDirectory);
};

}  // namespace plovtern
