#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plovtern {

enum class ImageFormat { png, webp, jpeg };

// "PNG", "WebP", "JPEG".
std::string_view toString(ImageFormat format);

// How the stored pixels are turned to be seen upright, with the values of the Exif orientation tag: where the
// stored first row and first column end up.
enum class ImageOrientation : std::uint8_t {
    up = 1,             // as stored
    upMirrored = 2,     // mirrored left to right
    down = 3,           // turned 180 degrees
    downMirrored = 4,   // mirrored top to bottom
    leftMirrored = 5,   // transposed: the stored rows become columns, left to right
    right = 6,          // turned 90 degrees clockwise
    rightMirrored = 7,  // transversed: the stored rows become columns, right to left, bottom up
    left = 8,           // turned 90 degrees counter-clockwise
};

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

// The order of a pixel's four bytes. Either way the colour is premultiplied by alpha and alpha comes last, so
// whatever reads only coverage reads both alike.
enum class PixelByteOrder : std::uint8_t {
    rgba,  // what the decoder makes
    bgra,  // cairo's native 32-bit ARGB words on this (little-endian) machine: drawn as they are, never converted
};

// A decoded bitmap ready to draw: 8 bits per component, four bytes per pixel in `byteOrder` with the
// colour premultiplied by alpha, rows top first, bytesPerRow = width x 4 with no padding.
struct BitmapImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t bytesPerRow = 0;
    std::vector<std::uint8_t> pixels;
    PixelByteOrder byteOrder = PixelByteOrder::rgba;

    bool operator==(const BitmapImage&) const = default;

    // Red, green, blue and alpha (premultiplied) of the pixel in `column` of `row` (from the top), whichever order
    // holds them. Both must be inside the image.
    std::array<std::uint8_t, 4> rgbaAt(std::uint32_t column, std::uint32_t row) const;
    // The same pixels with their bytes in `order`: red and blue trade places when it differs.
    static BitmapImage inByteOrder(BitmapImage image, PixelByteOrder order);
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
        unknownFormat,  // no PNG, WebP or JPEG signature
        truncated,      // the data ends before the image does
        malformed,      // corrupt or unsupported content
        tooLarge,       // over a caller's limit, or more pixels than memory can address
    };

    ImageDecodeError(Reason reason, const std::string& message);

    Reason reason() const noexcept { return reason_; }

private:
    Reason reason_;
};

// PNG (every colour type and bit depth, tRNS, interlaced), WebP (lossy, lossless, with alpha;
// the first frame of an animation) and JPEG (baseline and progressive; grey, YCbCr, RGB, CMYK)
// into premultiplied RGBA. Stateless and safe to call from any number of threads at once.
//
// Downscaled decodes average the covered area of the source (WebP through libwebp's own scaler,
// PNG row by row, so a large PNG never needs its full-size bitmap unless it is interlaced; JPEG
// is first reduced by libjpeg's DCT scaling, never below the target, then averaged row by row).
// Samples are taken as device RGB: gamma and colour profile chunks are not applied.
//
// decode() gives the pixels as stored; decodeThumbnail() also turns them upright by the image's
// Exif orientation (a JPEG's APP1 "Exif" segment, a PNG's eXIf chunk, a WebP's EXIF chunk).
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

    // decode() under maxPixelSize, then turned by readOrientation(): the image as it is meant to be seen.
    static BitmapImage decodeThumbnail(std::string_view bytes, const ImageDecodeLimits& limits,
                                       std::uint32_t maxPixelSize);
    static BitmapImage decodeFileThumbnail(const std::filesystem::path& path, const ImageDecodeLimits& limits,
                                           std::uint32_t maxPixelSize);

    // The orientation the image's Exif data gives; up when it has none, when the data does not read or the
    // value is outside 1 to 8. Never throws for any bytes.
    static ImageOrientation readOrientation(std::string_view bytes);
    // The orientation tag of a TIFF structure (the body of an Exif block, from its byte-order mark; a leading
    // "Exif\0\0" is skipped), read within its bounds; up when absent or unreadable.
    static ImageOrientation exifOrientation(std::string_view tiff);

    // The bitmap turned as the orientation says (width and height swap for the four that turn it sideways).
    static BitmapImage oriented(BitmapImage image, ImageOrientation orientation);

    // The size decode() produces for a source of this size under maxPixelSize.
    // Throws std::invalid_argument for a maxPixelSize of 0.
    static ImagePixelSize scaledSize(ImagePixelSize source, std::uint32_t maxPixelSize);
};

}  // namespace plovtern
