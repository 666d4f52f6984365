// Any bytes to the image decoder under small limits, at full size, downscaled and turned upright: it
// either gives a whole premultiplied bitmap within the limits or throws its error; the orientation
// reader never throws.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>

#include "FuzzSupport.hpp"
#include "platform/ImageDecoder.hpp"

namespace {

using namespace plovtern;

constexpr std::uint32_t maxEdge = 512;
constexpr std::uint64_t maxPixels = 256 * 256;

void decodeChecked(std::string_view bytes, std::optional<std::uint32_t> maxPixelSize, bool upright = false) {
    BitmapImage image;
    try {
        const ImageDecodeLimits limits(maxEdge, maxPixels);
        image = upright ? ImageDecoder::decodeThumbnail(bytes, limits, maxPixelSize.value_or(maxEdge))
                        : ImageDecoder::decode(bytes, limits, maxPixelSize);
    } catch (const ImageDecodeError&) {
        return;
    }
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    if (image.width == 0 || image.height == 0 || image.bytesPerRow != std::size_t{image.width} * 4 ||
        image.pixels.size() != pixels * 4) {
        fuzz::contractBroken();
    }
    if (image.width > maxEdge || image.height > maxEdge || pixels > maxPixels) fuzz::contractBroken();
    if (maxPixelSize && std::max(image.width, image.height) > *maxPixelSize) fuzz::contractBroken();
    // Premultiplied: no colour component above its alpha.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        const auto alpha = image.pixels[i + 3];
        if (image.pixels[i] > alpha || image.pixels[i + 1] > alpha || image.pixels[i + 2] > alpha) {
            fuzz::contractBroken();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::bytesOf(data, size);
    (void)ImageDecoder::detectFormat(bytes);
    try {
        (void)ImageDecoder::readHeader(bytes);
    } catch (const ImageDecodeError&) {
    }
    const auto orientation = static_cast<int>(ImageDecoder::readOrientation(bytes));
    if (orientation < 1 || orientation > 8) fuzz::contractBroken();
    (void)ImageDecoder::exifOrientation(bytes);
    decodeChecked(bytes, std::nullopt);
    decodeChecked(bytes, 24);
    decodeChecked(bytes, 24, true);
    return 0;
}
