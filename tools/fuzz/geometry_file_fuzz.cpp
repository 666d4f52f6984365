// Any bytes as an action version's "frame-geometry.v1.bin". The version it is read against is
// made to match the file's own ids and frame count, and the manifest digest in the input is
// replaced by the real one, so the frame records are reached; what the reader accepts must
// write back and read back to the same geometry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "FuzzSupport.hpp"
#include "animation/ActionFrameGeometryCache.hpp"
#include "platform/SHA256.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace {

using namespace plovtern;

// The header fields the version must agree with, read as the file lays them out (little-endian,
// strings with a 16-bit length); nullopt when the input is too short to hold them.
struct Header {
    std::string petId;
    std::string actionId;
    std::string actionVersionId;
    std::size_t digestOffset = 0;
    std::uint32_t frameCount = 0;
    std::size_t recordsOffset = 0;
};

std::optional<Header> peekHeader(const std::string& bytes, std::size_t magicSize, std::size_t digestSize) {
    std::size_t at = magicSize + 3;
    const auto take = [&](std::size_t count) -> std::optional<std::string> {
        if (bytes.size() - std::min(at, bytes.size()) < count) return std::nullopt;
        auto taken = bytes.substr(at, count);
        at += count;
        return taken;
    };
    const auto takeString = [&]() -> std::optional<std::string> {
        const auto length = take(2);
        if (!length) return std::nullopt;
        const auto count = static_cast<unsigned char>((*length)[0]) | static_cast<unsigned char>((*length)[1]) << 8;
        return take(static_cast<std::size_t>(count));
    };
    Header header;
    const auto petId = takeString();
    const auto actionId = takeString();
    const auto actionVersionId = takeString();
    if (!petId || !actionId || !actionVersionId) return std::nullopt;
    header.petId = *petId;
    header.actionId = *actionId;
    header.actionVersionId = *actionVersionId;
    header.digestOffset = at;
    if (!take(digestSize)) return std::nullopt;
    const auto count = take(4);
    if (!count) return std::nullopt;
    for (int i = 3; i >= 0; --i) header.frameCount = header.frameCount << 8 | static_cast<unsigned char>((*count)[i]);
    header.recordsOffset = at + 8;
    return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& policyProvider = DesktopPolicyProvider::fallback();
    const auto& format = policyProvider.policy.frameGeometry;
    std::string bytes(fuzz::bytesOf(data, size));

    const auto versionDirectory = fuzz::scratchDirectory() / "pet" / "actions" / "action" / "version";
    static const auto manifestDigest = [&] {
        const auto manifest = fuzz::writeScratchFile(
            "pet/actions/action/version/" + policyProvider.policy.cache.actionVersionManifestFileName, "{}");
        return sha256OfFile(manifest);
    }();

    ActionFrameSequence sequence;
    sequence.actionVersionDirectory = versionDirectory;
    std::optional<std::string> petId;
    if (const auto header = peekHeader(bytes, format.magic.size(), manifestDigest.size())) {
        sequence.actionId = header->actionId;
        sequence.actionVersionId = header->actionVersionId;
        petId = header->petId;
        bytes.replace(header->digestOffset, manifestDigest.size(),
                      std::string(manifestDigest.begin(), manifestDigest.end()));
        // Each frame record takes at least 20 bytes; a count the input cannot hold fails as truncated.
        const std::size_t holdable = (bytes.size() - std::min(bytes.size(), header->recordsOffset)) / 20 + 1;
        sequence.frameURLs.resize(std::min<std::size_t>(header->frameCount, holdable), versionDirectory / "frame.png");
    }
    const auto file = fuzz::writeScratchFile("pet/actions/action/version/frame-geometry.v1.bin", bytes);

    std::optional<ActionFrameTrackGeometry> geometry;
    try {
        geometry = ActionFrameGeometryCache::read(sequence, file, petId, policyProvider);
    } catch (const DesktopBridgeFailure&) {
        return 0;
    }

    // Accepted: the same masks, written and read again.
    ActionFrameGeometryCachePayload payload;
    payload.petId = petId;
    payload.actionId = sequence.actionId;
    payload.actionVersionId = sequence.actionVersionId;
    payload.manifestSHA256 = manifestDigest;
    payload.frameCount = static_cast<std::int64_t>(geometry->frameMasksByFrameIndex.size());
    const auto& first = geometry->frameMasksByFrameIndex.begin()->second;
    payload.frameWidth = first.width;
    payload.frameHeight = first.height;
    for (const auto& [index, mask] : geometry->frameMasksByFrameIndex) payload.frameMasks.push_back(mask);
    const auto copy = fuzz::scratchDirectory() / "copy" / "frame-geometry.v1.bin";
    ActionFrameGeometryCache::write(payload, copy, policyProvider);
    if (ActionFrameGeometryCache::read(sequence, copy, petId, policyProvider) != *geometry) fuzz::contractBroken();
    return 0;
}
