// Any bytes as a frame file, decoded the way the frame player and the geometry preparation
// do it: under the policy's frame limits, with its hit-test mask. Either a whole frame or
// "frame_decode_failed".
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.hpp"
#include "animation/ActionFrameDecoder.hpp"
#include "policy/DesktopBridgeFailure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    const auto& policyProvider = DesktopPolicyProvider::fallback();
    const auto file = fuzz::writeScratchFile("frame", fuzz::bytesOf(data, size));
    ActionFrame frame;
    try {
        frame = ActionFrameDecoder::decodeFrame(file, 1, true, policyProvider, std::nullopt, std::nullopt);
    } catch (const DesktopBridgeFailure&) {
        return 0;
    }
    const auto& limits = policyProvider.policy.manifestCompatibility.actionVersion.limits;
    const auto& image = frame.image;
    if (!image || image->width == 0 || image->height == 0 || image->width > limits.maxFrameWidthPx ||
        image->height > limits.maxFrameHeightPx ||
        image->pixels.size() != std::size_t{image->width} * image->height * 4) {
        fuzz::contractBroken();
    }
    if (!frame.hitTestMask || frame.hitTestMask->width != image->width || frame.hitTestMask->height != image->height) {
        fuzz::contractBroken();
    }
    return 0;
}
