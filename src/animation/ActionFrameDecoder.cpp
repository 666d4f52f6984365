#include "animation/ActionFrameDecoder.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "platform/ImageDecoder.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

[[noreturn]] void failDecode(std::int64_t frameIndex) {
    throw DesktopBridgeFailure(
        "frame_decode_failed", "Action frame image cannot be decoded",
        JSONValue(JSONValue::Object{{"frameIndex", JSONValue(static_cast<double>(frameIndex))}}));
}

// The largest width and height a frame file may declare: the policy's frame limits, narrowed by
// the manifest's frame size when the caller knows it. Non-positive bounds do not narrow.
struct SourceBounds {
    std::uint64_t width = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t height = std::numeric_limits<std::uint32_t>::max();

    void narrow(std::int64_t maxWidth, std::int64_t maxHeight) {
        if (maxWidth > 0) width = std::min(width, static_cast<std::uint64_t>(maxWidth));
        if (maxHeight > 0) height = std::min(height, static_cast<std::uint64_t>(maxHeight));
    }

    bool admits(ImagePixelSize size) const { return size.width <= width && size.height <= height; }

    // The same bounds in the decoder's terms, so it refuses a file that grew after its header was read.
    ImageDecodeLimits decodeLimits() const {
        return ImageDecodeLimits(static_cast<std::uint32_t>(std::max(width, height)), width * height);
    }
};

SourceBounds sourceBounds(const DesktopPolicyProvider& policyProvider,
                          const std::optional<std::array<std::int64_t, 2>>& maxSourceSize) {
    SourceBounds bounds;
    const auto& limits = policyProvider.policy.manifestCompatibility.actionVersion.limits;
    bounds.narrow(limits.maxFrameWidthPx, limits.maxFrameHeightPx);
    if (maxSourceSize) bounds.narrow((*maxSourceSize)[0], (*maxSourceSize)[1]);
    return bounds;
}

}  // namespace

namespace {

// The frame from its file's header and its decode, whichever way the two read the file.
template <class ReadHeader, class Decode>
ActionFrame decodeFrameWith(ReadHeader readHeader, Decode decode, std::int64_t frameIndex, bool includesHitTestMask,
                            const DesktopPolicyProvider& policyProvider,
                            const std::optional<DesktopRenderFrameSizeLimit>& playbackSizeLimit,
                            const std::optional<std::array<std::int64_t, 2>>& maxSourceSize) {
    BitmapImage image;
    try {
        // The header alone says how large the frame is, before a single pixel is decoded.
        const ImageHeader header = readHeader();
        const SourceBounds bounds = sourceBounds(policyProvider, maxSourceSize);
        if (!bounds.admits(header.size)) failDecode(frameIndex);

        std::optional<std::uint32_t> maxPixelSize;
        if (playbackSizeLimit) {
            const auto size = playbackSizeLimit->thumbnailMaxPixelSize(header.size.width, header.size.height);
            if (size) {
                maxPixelSize = static_cast<std::uint32_t>(
                    std::min<std::int64_t>(*size, std::numeric_limits<std::uint32_t>::max()));
            }
        }
        // Decoded and premultiplied right here, off the main thread: the result owns its pixels and
        // draws without further work.
        image = decode(bounds.decodeLimits(), maxPixelSize);
    } catch (const DesktopBridgeFailure&) {
        throw;
    } catch (const std::exception&) {
        failDecode(frameIndex);
    }
    if (image.width < 1 || image.height < 1) failDecode(frameIndex);
    // Held in the order the screen draws: showing the frame then converts nothing.
    image = BitmapImage::inByteOrder(std::move(image), PixelByteOrder::bgra);

    ActionFrame frame;
    frame.size = Size{static_cast<double>(image.width), static_cast<double>(image.height)};
    if (includesHitTestMask) frame.hitTestMask = PetFrameHitTestMask::fromImage(image, policyProvider);
    frame.image = std::make_shared<const BitmapImage>(std::move(image));
    return frame;
}

}  // namespace

ActionFrame ActionFrameDecoder::decodeFrame(const std::filesystem::path& frameURL, std::int64_t frameIndex,
                                            bool includesHitTestMask, const DesktopPolicyProvider& policyProvider,
                                            const std::optional<DesktopRenderFrameSizeLimit>& playbackSizeLimit,
                                            const std::optional<std::array<std::int64_t, 2>>& maxSourceSize) {
    return decodeFrameWith([&] { return ImageDecoder::readFileHeader(frameURL); },
                           [&](const ImageDecodeLimits& limits, std::optional<std::uint32_t> maxPixelSize) {
                               return ImageDecoder::decodeFile(frameURL, limits, maxPixelSize);
                           },
                           frameIndex, includesHitTestMask, policyProvider, playbackSizeLimit, maxSourceSize);
}

ActionFrame ActionFrameDecoder::decodeFrameBytes(std::string_view bytes, std::int64_t frameIndex,
                                                 bool includesHitTestMask, const DesktopPolicyProvider& policyProvider,
                                                 const std::optional<DesktopRenderFrameSizeLimit>& playbackSizeLimit,
                                                 const std::optional<std::array<std::int64_t, 2>>& maxSourceSize) {
    return decodeFrameWith([&] { return ImageDecoder::readHeader(bytes); },
                           [&](const ImageDecodeLimits& limits, std::optional<std::uint32_t> maxPixelSize) {
                               return ImageDecoder::decode(bytes, limits, maxPixelSize);
                           },
                           frameIndex, includesHitTestMask, policyProvider, playbackSizeLimit, maxSourceSize);
}

ActionFrame ActionFrameDecoder::decodeFrame(const ActionFrameSequence& sequence, std::int64_t frameIndex,
                                            bool includesHitTestMask, const DesktopPolicyProvider& policyProvider,
                                            const std::optional<DesktopRenderFrameSizeLimit>& playbackSizeLimit) {
    if (frameIndex < 1 || frameIndex > static_cast<std::int64_t>(sequence.frameURLs.size())) failDecode(frameIndex);
    return decodeFrame(sequence.frameURLs[static_cast<std::size_t>(frameIndex - 1)], frameIndex, includesHitTestMask,
                       policyProvider, playbackSizeLimit, sequence.manifest.frameSize);
}

}  // namespace plovtern
