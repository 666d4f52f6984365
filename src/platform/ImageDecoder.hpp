#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plovtern {

enum class ImageFormat { png, webp };

// "PNG", "WebP".
std::string_view toString(ImageFormat format);

struct ImagePixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const ImagePixelSize&) const = default;
};

// What an image file says about itself before any pixel is decoded.
struct ImageHeader {
    ImageFormat format = ImageFormat::png;
    ImagePixelSize size;

    bool operator==(const ImageHeader&) const = default;
};

// A decoded bitmap ready to draw: 8 bits per component, bytes R, G, B, A per pixel with the
// colour premultiplied by alpha, rows top first, bytesPerRow = width x 4 with no padding.
struct BitmapImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t bytesPerRow = 0;
    std::vector<std::uint8_t> pixels;

    bool operator==(const BitmapImage&) const = default;
};

// How large a source the caller accepts, checked from the header before any pixel is decoded or
// any bitmap allocated; decoding work and memory are then bounded by these. Every decode states
// them: there is no unlimited default.
struct ImageDecodeLimits {
    ImageDecodeLimits(std::uint32_t maxSourceEdge, std::uint64_t maxSourcePixelCount)
        : maxSourceEdge(maxSourceEdge), maxSourcePixelCount(maxSourcePixelCount) {}

    std::uint32_t maxSourceEdge;        // the longer side
    std::uint64_t maxSourcePixelCount;  // width x height

    bool operator==(const ImageDecodeLimits&) const = default;
};

class ImageDecodeError : public std::runtime_error {
public:
    enum class Reason {
        unknownFormat,  // neither a PNG nor a WebP signature
        truncated,      // the data ends before the image does
        malformed,      // corrupt or unsupported content
        tooLarge,       // over a caller's limit, or more pixels than memory can address
    };

    ImageDecodeError(Reason reason, const std::string& message);

    Reason reason() const noexcept { return reason_; }

private:
    Reason reason_;
};

// PNG (every colour type and bit depth, tRNS, interlaced) and WebP (lossy, lossless, with alpha;
// the first frame of an animation) into premultiplied RGBA. Stateless and safe to call from any
// number of threads at once.
//
// Downscaled decodes average the covered area of the source (WebP through libwebp's own scaler,
// PNG row by row, so a large PNG never needs its full-size bitmap unless it is interlaced).
// Samples are taken as device RGB: gamma and colour profile chunks are not applied.
//
// Decoding errors throw ImageDecodeError; the *File variants add the path to the message, and a
// file that cannot be read throws std::filesystem::filesystem_error. Both are std::runtime_error.
// Running out of memory throws std::bad_alloc.
class ImageDecoder {
public:
    // Told by the signature alone; nullopt for anything else.
    static std::optional<ImageFormat> detectFormat(std::string_view bytes);

    // Format and pixel size from the first bytes of the data; nothing is decoded.
    static ImageHeader readHeader(std::string_view bytes);
    // Reads only the beginning of the file.
    static ImageHeader readFileHeader(const std::filesystem::path& path);

    // maxPixelSize: the longer side of the result is at most this many pixels, the aspect ratio kept
    // (the shorter side rounded, at least 1); a smaller image is never enlarged. 0 is refused with
    // std::invalid_argument. A source over the limits is refused with Reason::tooLarge.
    static BitmapImage decode(std::string_view bytes, const ImageDecodeLimits& limits,
                              std::optional<std::uint32_t> maxPixelSize = std::nullopt);
    static BitmapImage decodeFile(const std::filesystem::path& path, const ImageDecodeLimits& limits,
                                  std::optional<std::uint32_t> maxPixelSize = std::nullopt);

    // The size decode() produces for a source of this size under maxPixelSize.
    // Throws std::invalid_argument for a maxPixelSize of 0.
    static ImagePixelSize scaledSize(ImagePixelSize source, std::uint32_t maxPixelSize);
};

}  // namespace plovtern
