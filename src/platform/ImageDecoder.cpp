#include "platform/ImageDecoder.hpp"

#include <fcntl.h>
// jpeglib.h needs the size_t and FILE that it does not include itself.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "platform/FileSystem.hpp"

namespace plovtern {
namespace {

using Reason = ImageDecodeError::Reason;

constexpr unsigned char pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Enough for the size of every PNG and of nearly every WebP; readFileHeader() reads the whole
// file only when the header runs past it (a WebP with a large ICC profile, say).
constexpr std::size_t headerPrefixLength = 4096;

const unsigned char* byteData(std::string_view bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

std::string sizeText(ImagePixelSize size) {
    return std::to_string(size.width) + " x " + std::to_string(size.height) + " pixels";
}

[[noreturn]] void throwTooLarge(ImagePixelSize size, const std::string& limit) {
    throw ImageDecodeError(Reason::tooLarge, "image too large: " + sizeText(size) + ", " + limit);
}

// Checked before anything is allocated: the multiplication must not wrap, and the vector must
// be able to hold the result.
std::size_t bitmapByteCount(ImagePixelSize size) {
    constexpr std::size_t maximum = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    const std::size_t bytesPerRow = static_cast<std::size_t>(size.width) * 4;
    if (bytesPerRow / 4 != size.width || (size.height != 0 && bytesPerRow > maximum / size.height)) {
        throwTooLarge(size, "more than memory can address");
    }
    return bytesPerRow * size.height;
}

BitmapImage allocateBitmap(ImagePixelSize size) {
    const std::size_t byteCount = bitmapByteCount(size);
    BitmapImage image;
    image.width = size.width;
    image.height = size.height;
    image.bytesPerRow = static_cast<std::size_t>(size.width) * 4;
    image.pixels.resize(byteCount);
    return image;
}

void checkSourceLimits(ImagePixelSize size, const ImageDecodeLimits& limits) {
    const std::uint32_t longer = std::max(size.width, size.height);
    if (longer > limits.maxSourceEdge) {
        throwTooLarge(size, "the limit is " + std::to_string(limits.maxSourceEdge) + " pixels on the longer side");
    }
    const std::uint64_t pixelCount = static_cast<std::uint64_t>(size.width) * size.height;
    if (pixelCount > limits.maxSourcePixelCount) {
        throwTooLarge(size, "the limit is " + std::to_string(limits.maxSourcePixelCount) + " pixels");
    }
}

// Straight to premultiplied alpha, rounding to nearest, the same for every format. (libwebp's
// own premultiplying output rounds differently, so WebP is decoded straight and comes here too.)
void premultiply(std::uint8_t* pixels, std::size_t pixelCount) {
    for (std::uint8_t* pixel = pixels; pixel != pixels + pixelCount * 4; pixel += 4) {
        const unsigned alpha = pixel[3];
        if (alpha == 255) {
            continue;
        }
        for (int channel = 0; channel < 3; ++channel) {
            // 255 is odd, so the quotient is never exactly halfway and +127 rounds to nearest.
            pixel[channel] = static_cast<std::uint8_t>((pixel[channel] * alpha + 127) / 255);
        }
    }
}

void premultiply(BitmapImage& image) {
    premultiply(image.pixels.data(), static_cast<std::size_t>(image.width) * image.height);
}

// Downscales premultiplied RGBA by area averaging, fed one source row at a time (top first), so
// it holds the result and two rows of sums but never the whole source.
//
// Along an axis of source length S and target length T, measure in units where a source pixel is
// T long and a target pixel S long: both cover S x T, every overlap is a whole number, and a
// target pixel is the exact weighted mean of what it covers. As T <= S, a source pixel overlaps
// at most two target pixels.
class AreaDownscaler {
public:
    AreaDownscaler(ImagePixelSize source, ImagePixelSize target)
        : source_(source),
          target_(target),
          area_(static_cast<std::uint64_t>(source.width) * source.height),
          result_(allocateBitmap(target)),
          rowSums_(static_cast<std::size_t>(target.width) * 4),
          current_(rowSums_.size()),
          next_(rowSums_.size()) {
        // Sums reach 255 x area; callers only ever shrink.
        if (area_ > std::numeric_limits<std::uint64_t>::max() / 255) {
            throwTooLarge(source, "more than the scaler can sum");
        }
        if (target.width == 0 || target.height == 0 || target.width > source.width ||
            target.height > source.height) {
            throw std::logic_error("AreaDownscaler only shrinks to a non-empty size");
        }
    }

    void addRow(const std::uint8_t* row) {
        sumRow(row);
        const std::uint64_t height = source_.height;
        const std::uint64_t start = static_cast<std::uint64_t>(sourceRow_) * target_.height;
        const std::uint64_t end = start + target_.height;
        const std::uint64_t boundary = (static_cast<std::uint64_t>(targetRow_) + 1) * height;
        if (end <= boundary) {
            accumulate(current_, target_.height);
            if (end == boundary) {
                emitCurrent();
            }
        } else {
            accumulate(current_, boundary - start);
            accumulate(next_, end - boundary);
            emitCurrent();
        }
        ++sourceRow_;
    }

    BitmapImage finish() {
        if (sourceRow_ != source_.height || targetRow_ != target_.height) {
            throw std::logic_error("AreaDownscaler finished before every source row was added");
        }
        return std::move(result_);
    }

private:
    void sumRow(const std::uint8_t* row) {
        std::fill(rowSums_.begin(), rowSums_.end(), 0);
        const std::uint64_t width = source_.width;
        const std::uint64_t share = target_.width;
        std::size_t column = 0;
        std::uint64_t boundary = width;
        for (std::uint32_t x = 0; x < source_.width; ++x) {
            const std::uint8_t* pixel = row + static_cast<std::size_t>(x) * 4;
            const std::uint64_t start = x * share;
            const std::uint64_t end = start + share;
            if (end <= boundary) {
                add(column, pixel, share);
            } else {
                add(column, pixel, boundary - start);
                add(column + 1, pixel, end - boundary);
            }
            if (end >= boundary) {
                ++column;
                boundary += width;
            }
        }
    }

    void add(std::size_t column, const std::uint8_t* pixel, std::uint64_t weight) {
        std::uint64_t* sums = rowSums_.data() + column * 4;
        for (int channel = 0; channel < 4; ++channel) {
            sums[channel] += weight * pixel[channel];
        }
    }

    void accumulate(std::vector<std::uint64_t>& into, std::uint64_t weight) {
        for (std::size_t index = 0; index < rowSums_.size(); ++index) {
            into[index] += weight * rowSums_[index];
        }
    }

    void emitCurrent() {
        std::uint8_t* out = result_.pixels.data() + static_cast<std::size_t>(targetRow_) * result_.bytesPerRow;
        for (std::size_t index = 0; index < current_.size(); ++index) {
            out[index] = static_cast<std::uint8_t>((current_[index] + area_ / 2) / area_);
        }
        std::swap(current_, next_);
        std::fill(next_.begin(), next_.end(), 0);
        ++targetRow_;
    }

    ImagePixelSize source_;
    ImagePixelSize target_;
    std::uint64_t area_;
    BitmapImage result_;
    std::vector<std::uint64_t> rowSums_;
    std::vector<std::uint64_t> current_;
    std::vector<std::uint64_t> next_;
    std::uint32_t sourceRow_ = 0;
    std::uint32_t targetRow_ = 0;
};

// A premultiplied full-size bitmap, shrunk to target when it differs.
BitmapImage shrink(BitmapImage image, ImagePixelSize target) {
    if (target == ImagePixelSize{image.width, image.height}) {
        return image;
    }
    AreaDownscaler scaler({image.width, image.height}, target);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        scaler.addRow(image.pixels.data() + static_cast<std::size_t>(y) * image.bytesPerRow);
    }
    return scaler.finish();
}

// MARK: PNG

ImagePixelSize readPNGSize(std::string_view bytes) {
    // Signature, then the IHDR chunk: length 13, type, width, height (big-endian).
    if (bytes.size() < 24) {
        throw ImageDecodeError(Reason::truncated, "truncated PNG image: the header is incomplete");
    }
    const unsigned char* data = byteData(bytes);
    const auto bigEndian = [](const unsigned char* at) {
        return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
    };
    if (bigEndian(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0) {
        throw ImageDecodeError(Reason::malformed, "malformed PNG image: the first chunk is not IHDR");
    }
    const ImagePixelSize size{bigEndian(data + 16), bigEndian(data + 20)};
    constexpr std::uint32_t largest = 0x7fffffff;  // the format's bound
    if (size.width == 0 || size.height == 0 || size.width > largest || size.height > largest) {
        throw ImageDecodeError(Reason::malformed, "malformed PNG image: invalid size " + sizeText(size));
    }
    return size;
}

// libpng reports errors by longjmp. Everything it may jump across is plain data, and each
// function below that calls setjmp holds no object with a destructor, so a jump skips nothing.
struct PNGInput {
    const unsigned char* data;
    std::size_t size;
    std::size_t offset;
    png_uint_32 height;          // once the layout is known
    std::size_t readAfterImage;  // bytes asked for once every row was delivered
};

struct PNGFailure {
    char message[200];
    bool truncated;
    bool imageComplete;  // stopped reading on purpose: every row is in
};

// After the last row libpng inflates whatever is left of the compressed data, and a few bytes of
// it may inflate to a gigabyte. The end of the stream, its checksum and the chunk's CRC are well
// within this; past it, reading stops and the rows already delivered are the image.
constexpr std::size_t pngReadAfterImageAllowance = 64 * 1024;

void readPNGInput(png_structp png, png_bytep out, std::size_t length) {
    auto* input = static_cast<PNGInput*>(png_get_io_ptr(png));
    // The row counter reaches the height (or the pass counter 7) only once every row is done.
    const bool afterImage = png_get_current_pass_number(png) >= 7 || png_get_current_row_number(png) >= input->height;
    if (afterImage) {
        input->readAfterImage += length;
        if (input->readAfterImage > pngReadAfterImageAllowance) {
            static_cast<PNGFailure*>(png_get_error_ptr(png))->imageComplete = true;
            png_error(png, "compressed data runs on past the image");
        }
    }
    if (length > input->size - input->offset) {
        static_cast<PNGFailure*>(png_get_error_ptr(png))->truncated = true;
        png_error(png, "the data ends early");
    }
    std::memcpy(out, input->data + input->offset, length);
    input->offset += length;
}

void onPNGError(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PNGFailure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message != nullptr ? message : "unknown error");
    png_longjmp(png, 1);
}

void onPNGWarning(png_structp, png_const_charp) {}

struct PNGLayout {
    png_uint_32 width;
    png_uint_32 height;
    int passes;
    std::size_t rowBytes;
};

class PNGReader {
public:
    explicit PNGReader(std::string_view bytes)
        : input_{byteData(bytes), bytes.size(), 0, std::numeric_limits<png_uint_32>::max(), 0}, failure_{} {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure_, onPNGError, onPNGWarning);
        if (png_ == nullptr) {
            throw std::bad_alloc();
        }
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr) {
            png_destroy_read_struct(&png_, nullptr, nullptr);
            throw std::bad_alloc();
        }
        png_set_read_fn(png_, &input_, readPNGInput);
        // Only IHDR, PLTE, tRNS, IDAT and IEND matter here. Every other chunk is skipped unread:
        // libpng would otherwise inflate and keep each text or profile chunk (up to 8 MB apiece, a
        // thousand of them), whatever size the header declares.
        png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    }

    ~PNGReader() { png_destroy_read_struct(&png_, &info_, nullptr); }

    PNGReader(const PNGReader&) = delete;
    PNGReader& operator=(const PNGReader&) = delete;

    // Every colour type and depth becomes 8-bit RGBA with straight alpha.
    bool readLayout(PNGLayout* layout) {
        if (setjmp(png_jmpbuf(png_))) {
            return false;
        }
        png_read_info(png_, info_);
        const png_byte depth = png_get_bit_depth(png_, info_);
        const png_byte colorType = png_get_color_type(png_, info_);
        const bool hasTransparency = png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;
        if (depth == 16) {
            png_set_scale_16(png_);  // rounds, where strip_16 truncates
        }
        if (colorType == PNG_COLOR_TYPE_PALETTE) {
            png_set_palette_to_rgb(png_);
        }
        if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) {
            png_set_expand_gray_1_2_4_to_8(png_);
        }
        if (hasTransparency) {
            png_set_tRNS_to_alpha(png_);
        }
        if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
            png_set_gray_to_rgb(png_);
        }
        if ((colorType & PNG_COLOR_MASK_ALPHA) == 0 && !hasTransparency) {
            png_set_add_alpha(png_, 0xff, PNG_FILLER_AFTER);
        }
        layout->passes = png_set_interlace_handling(png_);
        png_read_update_info(png_, info_);
        layout->width = png_get_image_width(png_, info_);
        layout->height = png_get_image_height(png_, info_);
        layout->rowBytes = png_get_rowbytes(png_, info_);
        input_.height = layout->height;
        return true;
    }

    // Non-interlaced images only: the next row, in order.
    bool readRow(png_bytep row) {
        if (setjmp(png_jmpbuf(png_))) {
            return failure_.imageComplete;
        }
        png_read_row(png_, row, nullptr);
        return true;
    }

    // Every pass of an interlaced image into the full-size rows.
    bool readImage(png_bytepp rows) {
        if (setjmp(png_jmpbuf(png_))) {
            return failure_.imageComplete;
        }
        png_read_image(png_, rows);
        return true;
    }

    [[noreturn]] void fail() const {
        if (failure_.truncated) {
            throw ImageDecodeError(Reason::truncated, "truncated PNG image: the data ends early");
        }
        throw ImageDecodeError(Reason::malformed, std::string("malformed PNG image: ") + failure_.message);
    }

private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PNGInput input_;
    PNGFailure failure_;
};

BitmapImage decodePNG(std::string_view bytes, ImagePixelSize source, ImagePixelSize target) {
    PNGReader reader(bytes);
    PNGLayout layout{};
    if (!reader.readLayout(&layout)) {
        reader.fail();
    }
    if (ImagePixelSize{layout.width, layout.height} != source ||
        layout.rowBytes != static_cast<std::size_t>(source.width) * 4) {
        throw ImageDecodeError(Reason::malformed, "malformed PNG image: unexpected layout after conversion");
    }

    if (layout.passes > 1) {
        BitmapImage image = allocateBitmap(source);
        std::vector<png_bytep> rows(source.height);
        for (std::uint32_t y = 0; y < source.height; ++y) {
            rows[y] = image.pixels.data() + static_cast<std::size_t>(y) * image.bytesPerRow;
        }
        if (!reader.readImage(rows.data())) {
            reader.fail();
        }
        premultiply(image);
        return shrink(std::move(image), target);
    }

    if (target == source) {
        BitmapImage image = allocateBitmap(source);
        for (std::uint32_t y = 0; y < source.height; ++y) {
            if (!reader.readRow(image.pixels.data() + static_cast<std::size_t>(y) * image.bytesPerRow)) {
                reader.fail();
            }
        }
        premultiply(image);
        return image;
    }

    AreaDownscaler scaler(source, target);
    std::vector<std::uint8_t> row(layout.rowBytes);
    for (std::uint32_t y = 0; y < source.height; ++y) {
        if (!reader.readRow(row.data())) {
            reader.fail();
        }
        premultiply(row.data(), source.width);
        scaler.addRow(row.data());
    }
    return scaler.finish();
}

// MARK: WebP

[[noreturn]] void throwWebPStatus(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY:
            throw std::bad_alloc();
        case VP8_STATUS_NOT_ENOUGH_DATA:
            throw ImageDecodeError(Reason::truncated, "truncated WebP image: the data ends early");
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            throw ImageDecodeError(Reason::malformed, "malformed WebP image: unsupported feature");
        case VP8_STATUS_INVALID_PARAM:
            throw ImageDecodeError(Reason::malformed, "malformed WebP image: invalid parameter");
        case VP8_STATUS_OK:
        case VP8_STATUS_BITSTREAM_ERROR:
        case VP8_STATUS_SUSPENDED:
        case VP8_STATUS_USER_ABORT:
            break;
    }
    throw ImageDecodeError(Reason::malformed, "malformed WebP image: bitstream error");
}

WebPBitstreamFeatures readWebPFeatures(std::string_view bytes) {
    WebPBitstreamFeatures features{};
    const VP8StatusCode status = WebPGetFeatures(byteData(bytes), bytes.size(), &features);
    if (status != VP8_STATUS_OK) {
        throwWebPStatus(status);
    }
    if (features.width < 1 || features.height < 1) {
        throw ImageDecodeError(Reason::malformed, "malformed WebP image: empty canvas");
    }
    return features;
}

struct AnimationDecoderDeleter {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

// The first frame as shown: the canvas after frame 0 was composited onto it.
BitmapImage decodeAnimatedWebP(std::string_view bytes, ImagePixelSize source, ImagePixelSize target) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) {
        throw std::runtime_error("libwebp animation decoder version mismatch");
    }
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data{byteData(bytes), bytes.size()};
    // The demuxer behind it needs the whole file; it cannot tell a short file from a bad one.
    const std::unique_ptr<WebPAnimDecoder, AnimationDecoderDeleter> decoder(WebPAnimDecoderNew(&data, &options));
    WebPAnimInfo info{};
    if (decoder == nullptr || !WebPAnimDecoderGetInfo(decoder.get(), &info)) {
        throw ImageDecodeError(Reason::malformed, "malformed WebP image: unreadable animation");
    }
    if (ImagePixelSize{info.canvas_width, info.canvas_height} != source) {
        throw ImageDecodeError(Reason::malformed, "malformed WebP image: inconsistent canvas size");
    }
    BitmapImage image = allocateBitmap(source);
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || canvas == nullptr) {
        throw ImageDecodeError(Reason::malformed, "malformed WebP image: unreadable first frame");
    }
    std::memcpy(image.pixels.data(), canvas, image.pixels.size());
    premultiply(image);
    return shrink(std::move(image), target);
}

BitmapImage decodeWebP(std::string_view bytes, ImagePixelSize source, ImagePixelSize target) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) {
        throw std::runtime_error("libwebp decoder version mismatch");
    }
    config.input = readWebPFeatures(bytes);
    if (config.input.has_animation) {
        return decodeAnimatedWebP(bytes, source, target);
    }
    BitmapImage image = allocateBitmap(target);
    // Straight alpha (see premultiply()); libwebp's scaler weights colour by alpha on its own.
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image.pixels.data();
    config.output.u.RGBA.stride = static_cast<int>(image.bytesPerRow);
    config.output.u.RGBA.size = image.pixels.size();
    if (target != source) {
        config.options.use_scaling = 1;
        config.options.scaled_width = static_cast<int>(target.width);
        config.options.scaled_height = static_cast<int>(target.height);
    }
    const VP8StatusCode status = WebPDecode(byteData(bytes), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) {
        throwWebPStatus(status);
    }
    premultiply(image);
    return image;
}

// MARK: JPEG

// A marker segment of a JPEG before its image data: the marker code and the segment's payload (after the
// two length bytes). Standalone markers have no payload.
struct JPEGSegment {
    unsigned char code;
    std::string_view payload;
};

// Walks the marker segments from the start of image up to the first start of scan, calling visit(segment)
// for each until it answers false. Every length is checked against the data; a short file is truncated,
// anything that is not a marker where one belongs is malformed.
template <typename Visit>
void walkJPEGSegments(std::string_view bytes, Visit&& visit) {
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
        static_cast<unsigned char>(bytes[1]) != 0xD8) {
        throw ImageDecodeError(Reason::malformed, "malformed JPEG image: no start of image");
    }
    const unsigned char* data = byteData(bytes);
    std::size_t offset = 2;
    for (;;) {
        if (offset + 2 > bytes.size()) {
            throw ImageDecodeError(Reason::truncated, "truncated JPEG image: the header is incomplete");
        }
        if (data[offset] != 0xFF) {
            throw ImageDecodeError(Reason::malformed, "malformed JPEG image: expected a marker");
        }
        const unsigned char code = data[offset + 1];
        if (code == 0xFF) {  // fill byte before a marker
            offset += 1;
            continue;
        }
        offset += 2;
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {  // no segment follows these
            if (!visit(JPEGSegment{code, {}})) {
                return;
            }
            continue;
        }
        if (code == 0xD8 || code == 0xD9) {
            throw ImageDecodeError(Reason::malformed, "malformed JPEG image: no image data");
        }
        if (offset + 2 > bytes.size()) {
            throw ImageDecodeError(Reason::truncated, "truncated JPEG image: the header is incomplete");
        }
        const std::size_t length = (std::size_t{data[offset]} << 8) | data[offset + 1];
        if (length < 2) {
            throw ImageDecodeError(Reason::malformed, "malformed JPEG image: invalid segment length");
        }
        if (offset + length > bytes.size()) {
            throw ImageDecodeError(Reason::truncated, "truncated JPEG image: the header is incomplete");
        }
        if (!visit(JPEGSegment{code, bytes.substr(offset + 2, length - 2)})) {
            return;
        }
        if (code == 0xDA) {
            throw ImageDecodeError(Reason::malformed, "malformed JPEG image: image data before the frame header");
        }
        offset += length;
    }
}

bool isJPEGFrameHeader(unsigned char code) {
    // SOF0 to SOF15, except DHT (C4), JPG (C8) and DAC (CC) which share the range.
    return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

ImagePixelSize readJPEGSize(std::string_view bytes) {
    std::optional<ImagePixelSize> size;
    walkJPEGSegments(bytes, [&](const JPEGSegment& segment) {
        if (!isJPEGFrameHeader(segment.code)) {
            return true;
        }
        // Precision, height, width (big-endian), components.
        if (segment.payload.size() < 6) {
            throw ImageDecodeError(Reason::malformed, "malformed JPEG image: short frame header");
        }
        const auto* frame = byteData(segment.payload);
        size = ImagePixelSize{(std::uint32_t{frame[3]} << 8) | frame[4], (std::uint32_t{frame[1]} << 8) | frame[2]};
        return false;
    });
    if (!size || size->width == 0 || size->height == 0) {
        throw ImageDecodeError(Reason::malformed, "malformed JPEG image: invalid size");
    }
    return *size;
}

// libjpeg reports errors through error_exit, which must not return: it longjmps back here. As with
// libpng, each function that calls setjmp holds no object with a destructor.
struct JPEGFailure {
    jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool truncated;
    bool tooManyScans;
};

// A progressive file may hold any number of scans, each one a pass over the whole image; real
// encoders write about ten. Past this it is a decompression bomb, not a picture.
constexpr int jpegScanLimit = 500;

[[noreturn]] void onJPEGError(j_common_ptr info) {
    auto* failure = reinterpret_cast<JPEGFailure*>(info->err);
    (*info->err->format_message)(info, failure->message);
    std::longjmp(failure->jump, 1);
}

// Warnings are kept quiet, except the end of the data: libjpeg would fill the rest of the image with
// grey, and a cut-off file is refused as it is for the other formats.
void onJPEGMessage(j_common_ptr info, int level) {
    auto* failure = reinterpret_cast<JPEGFailure*>(info->err);
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) {
        failure->truncated = true;
        std::longjmp(failure->jump, 1);
    }
}

void onJPEGProgress(j_common_ptr info) {
    if (info->is_decompressor) {
        auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
        if (decompress->input_scan_number > jpegScanLimit) {
            reinterpret_cast<JPEGFailure*>(info->err)->tooManyScans = true;
            std::longjmp(reinterpret_cast<JPEGFailure*>(info->err)->jump, 1);
        }
    }
}

struct JPEGLayout {
    std::uint32_t sourceWidth;
    std::uint32_t sourceHeight;
    std::uint32_t width;  // after DCT scaling
    std::uint32_t height;
    bool cmyk;            // rows come as CMYK, else as RGBA
    bool invertedCMYK;    // Adobe's files store CMYK inverted
};

class JPEGReader {
public:
    explicit JPEGReader(std::string_view bytes) : bytes_(bytes), info_{}, failure_{}, progress_{} {
        info_.err = jpeg_std_error(&failure_.manager);
        failure_.manager.error_exit = onJPEGError;
        failure_.manager.emit_message = onJPEGMessage;
        progress_.progress_monitor = onJPEGProgress;
    }

    ~JPEGReader() { jpeg_destroy_decompress(&info_); }

    JPEGReader(const JPEGReader&) = delete;
    JPEGReader& operator=(const JPEGReader&) = delete;

    // Reads the header and starts decompressing at scaleNumerator / 8 of the full size, the
    // smallest such size not below target.
    bool start(ImagePixelSize target, JPEGLayout* layout) {
        if (setjmp(failure_.jump)) {
            return false;
        }
        jpeg_create_decompress(&info_);
        info_.progress = &progress_;
        jpeg_mem_src(&info_, byteData(bytes_), static_cast<unsigned long>(bytes_.size()));
        jpeg_read_header(&info_, TRUE);
        layout->sourceWidth = info_.image_width;
        layout->sourceHeight = info_.image_height;
        layout->cmyk = info_.jpeg_color_space == JCS_CMYK || info_.jpeg_color_space == JCS_YCCK;
        layout->invertedCMYK = info_.saw_Adobe_marker != 0;
        info_.out_color_space = layout->cmyk ? JCS_CMYK : JCS_EXT_RGBA;
        info_.scale_denom = 8;
        info_.scale_num = 8;
        for (unsigned numerator = 1; numerator < 8; ++numerator) {
            const auto scaled = [numerator](std::uint64_t length) { return (length * numerator + 7) / 8; };
            if (scaled(info_.image_width) >= target.width && scaled(info_.image_height) >= target.height) {
                info_.scale_num = numerator;
                break;
            }
        }
        // Quality over speed: the accurate integer transform and smooth chroma upsampling.
        info_.dct_method = JDCT_ISLOW;
        info_.do_fancy_upsampling = TRUE;
        jpeg_start_decompress(&info_);
        layout->width = info_.output_width;
        layout->height = info_.output_height;
        return true;
    }

    bool readRow(std::uint8_t* row) {
        if (setjmp(failure_.jump)) {
            return false;
        }
        JSAMPROW rows[1] = {row};
        return jpeg_read_scanlines(&info_, rows, 1) == 1;
    }

    [[noreturn]] void fail() const {
        if (failure_.truncated) {
            throw ImageDecodeError(Reason::truncated, "truncated JPEG image: the data ends early");
        }
        if (failure_.tooManyScans) {
            throw ImageDecodeError(Reason::malformed, "malformed JPEG image: more than " +
                                                          std::to_string(jpegScanLimit) + " scans");
        }
        if (failure_.manager.msg_code == JERR_OUT_OF_MEMORY) {
            throw std::bad_alloc();
        }
        throw ImageDecodeError(Reason::malformed, std::string("malformed JPEG image: ") + failure_.message);
    }

private:
    std::string_view bytes_;
    jpeg_decompress_struct info_;
    JPEGFailure failure_;
    jpeg_progress_mgr progress_;
};

// CMYK rows (inverted as Adobe writes them, or plain) to opaque RGBA in place: each ink darkens its
// colour in proportion, the black darkens all three.
void cmykToRGBA(std::uint8_t* row, std::uint32_t width, bool inverted) {
    for (std::uint8_t* pixel = row; pixel != row + static_cast<std::size_t>(width) * 4; pixel += 4) {
        unsigned ink[4] = {pixel[0], pixel[1], pixel[2], pixel[3]};
        if (!inverted) {
            for (unsigned& value : ink) {
                value = 255 - value;
            }
        }
        // ink now holds 255 - the amount of each ink.
        for (int channel = 0; channel < 3; ++channel) {
            pixel[channel] = static_cast<std::uint8_t>((ink[channel] * ink[3] + 127) / 255);
        }
        pixel[3] = 255;
    }
}

BitmapImage decodeJPEG(std::string_view bytes, ImagePixelSize source, ImagePixelSize target) {
    JPEGReader reader(bytes);
    JPEGLayout layout{};
    if (!reader.start(target, &layout)) {
        reader.fail();
    }
    if (ImagePixelSize{layout.sourceWidth, layout.sourceHeight} != source) {
        throw ImageDecodeError(Reason::malformed, "malformed JPEG image: inconsistent frame size");
    }
    const ImagePixelSize decoded{layout.width, layout.height};
    if (decoded.width < target.width || decoded.height < target.height || decoded.width > source.width ||
        decoded.height > source.height) {
        throw ImageDecodeError(Reason::malformed, "malformed JPEG image: unexpected scaled size");
    }
    const auto readRow = [&](std::uint8_t* row) {
        if (!reader.readRow(row)) {
            reader.fail();
        }
        if (layout.cmyk) {
            cmykToRGBA(row, decoded.width, layout.invertedCMYK);
        }
    };
    // Opaque: nothing to premultiply.
    if (decoded == target) {
        BitmapImage image = allocateBitmap(target);
        for (std::uint32_t y = 0; y < target.height; ++y) {
            readRow(image.pixels.data() + static_cast<std::size_t>(y) * image.bytesPerRow);
        }
        return image;
    }
    AreaDownscaler scaler(decoded, target);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(decoded.width) * 4);
    for (std::uint32_t y = 0; y < decoded.height; ++y) {
        readRow(row.data());
        scaler.addRow(row.data());
    }
    return scaler.finish();
}

// MARK: Orientation

std::uint32_t readUnsigned(const unsigned char* at, int length, bool bigEndian) {
    std::uint32_t value = 0;
    for (int index = 0; index < length; ++index) {
        const unsigned char byte = at[bigEndian ? index : length - 1 - index];
        value = (value << 8) | byte;
    }
    return value;
}

std::optional<ImageOrientation> orientationFromValue(std::uint32_t value) {
    if (value < 1 || value > 8) {
        return std::nullopt;
    }
    return static_cast<ImageOrientation>(value);
}

// The payload of the first APP1 segment that holds Exif data.
std::optional<std::string_view> jpegExif(std::string_view bytes) {
    std::optional<std::string_view> exif;
    walkJPEGSegments(bytes, [&](const JPEGSegment& segment) {
        if (segment.code == 0xDA || isJPEGFrameHeader(segment.code)) {
            return false;
        }
        if (segment.code == 0xE1 && segment.payload.starts_with(std::string_view("Exif\0\0", 6))) {
            exif = segment.payload;
            return false;
        }
        return true;
    });
    return exif;
}

std::optional<std::string_view> pngExif(std::string_view bytes) {
    const unsigned char* data = byteData(bytes);
    std::size_t offset = sizeof pngSignature;
    // Length, type, data, CRC: twelve bytes besides the data.
    while (offset + 8 <= bytes.size()) {
        const std::size_t length = readUnsigned(data + offset, 4, true);
        const std::string_view type = bytes.substr(offset + 4, 4);
        if (type == "IEND" || length > bytes.size() - offset - 8) {
            break;
        }
        if (type == "eXIf") {
            return bytes.substr(offset + 8, length);
        }
        if (bytes.size() - offset - 8 - length < 4) {
            break;
        }
        offset += 12 + length;
    }
    return std::nullopt;
}

std::optional<std::string_view> webpExif(std::string_view bytes) {
    const unsigned char* data = byteData(bytes);
    // RIFF, size, WEBP, then chunks: tag, little-endian size, data padded to an even length.
    std::size_t offset = 12;
    while (offset + 8 <= bytes.size()) {
        const std::string_view tag = bytes.substr(offset, 4);
        const std::size_t length = readUnsigned(data + offset + 4, 4, false);
        if (length > bytes.size() - offset - 8) {
            break;
        }
        if (tag == "EXIF") {
            return bytes.substr(offset + 8, length);
        }
        offset += 8 + length + (length & 1);
    }
    return std::nullopt;
}

// MARK: Turning

BitmapImage turned(const BitmapImage& image, ImageOrientation orientation) {
    const std::uint32_t width = image.width;
    const std::uint32_t height = image.height;
    const bool sideways = static_cast<int>(orientation) >= static_cast<int>(ImageOrientation::leftMirrored);
    BitmapImage result = allocateBitmap(sideways ? ImagePixelSize{height, width} : ImagePixelSize{width, height});
    result.byteOrder = image.byteOrder;
    // For each pixel of the result, the stored pixel it shows.
    for (std::uint32_t y = 0; y < result.height; ++y) {
        std::uint8_t* out = result.pixels.data() + static_cast<std::size_t>(y) * result.bytesPerRow;
        for (std::uint32_t x = 0; x < result.width; ++x, out += 4) {
            std::uint32_t column = x;
            std::uint32_t row = y;
            switch (orientation) {
                case ImageOrientation::up:
                    break;
                case ImageOrientation::upMirrored:
                    column = width - 1 - x;
                    break;
                case ImageOrientation::down:
                    column = width - 1 - x;
                    row = height - 1 - y;
                    break;
                case ImageOrientation::downMirrored:
                    row = height - 1 - y;
                    break;
                case ImageOrientation::leftMirrored:
                    column = y;
                    row = x;
                    break;
                case ImageOrientation::right:
                    column = y;
                    row = height - 1 - x;
                    break;
                case ImageOrientation::rightMirrored:
                    column = width - 1 - y;
                    row = height - 1 - x;
                    break;
                case ImageOrientation::left:
                    column = width - 1 - y;
                    row = x;
                    break;
            }
            std::memcpy(out, image.pixels.data() + static_cast<std::size_t>(row) * image.bytesPerRow + column * 4u, 4);
        }
    }
    return result;
}

// MARK: Files

// Up to length bytes from the start of the file; sets wholeFile when nothing follows them.
std::string readFilePrefix(const std::filesystem::path& path, std::size_t length, bool& wholeFile) {
    const auto failure = [&](const char* what) {
        return std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
    };
    struct Descriptor {
        int value;
        ~Descriptor() {
            if (value >= 0) {
                ::close(value);
            }
        }
    } file{-1};
    do {
        file.value = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (file.value < 0 && errno == EINTR);
    if (file.value < 0) {
        throw failure("cannot open file");
    }
    // One byte more than asked tells whether the file goes on.
    std::string bytes(length + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(file.value, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw failure("cannot read file");
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    wholeFile = filled <= length;
    bytes.resize(std::min(filled, length));
    return bytes;
}

template <typename Operation>
auto namingFile(const std::filesystem::path& path, Operation&& operation) {
    try {
        return operation();
    } catch (const ImageDecodeError& error) {
        throw ImageDecodeError(error.reason(), std::string(error.what()) + " (" + path.string() + ")");
    }
}

}  // namespace

std::string_view toString(ImageFormat format) {
    switch (format) {
        case ImageFormat::png:
            return "PNG";
        case ImageFormat::webp:
            return "WebP";
        case ImageFormat::jpeg:
            return "JPEG";
    }
    return "unknown";
}

ImageDecodeError::ImageDecodeError(Reason reason, const std::string& message)
    : std::runtime_error(message), reason_(reason) {}

std::optional<ImageFormat> ImageDecoder::detectFormat(std::string_view bytes) {
    if (bytes.size() >= sizeof pngSignature && std::memcmp(bytes.data(), pngSignature, sizeof pngSignature) == 0) {
        return ImageFormat::png;
    }
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
        return ImageFormat::webp;
    }
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") {
        return ImageFormat::jpeg;
    }
    return std::nullopt;
}

ImageHeader ImageDecoder::readHeader(std::string_view bytes) {
    const std::optional<ImageFormat> format = detectFormat(bytes);
    if (!format) {
        throw ImageDecodeError(Reason::unknownFormat, "unknown image format: neither PNG nor WebP nor JPEG");
    }
    if (*format == ImageFormat::png) {
        return {ImageFormat::png, readPNGSize(bytes)};
    }
    if (*format == ImageFormat::jpeg) {
        return {ImageFormat::jpeg, readJPEGSize(bytes)};
    }
    const WebPBitstreamFeatures features = readWebPFeatures(bytes);
    return {ImageFormat::webp,
            {static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)}};
}

ImageHeader ImageDecoder::readFileHeader(const std::filesystem::path& path) {
    bool wholeFile = false;
    const std::string prefix = readFilePrefix(path, headerPrefixLength, wholeFile);
    return namingFile(path, [&] {
        try {
            return readHeader(prefix);
        } catch (const ImageDecodeError& error) {
            if (error.reason() != Reason::truncated || wholeFile) {
                throw;
            }
        }
        return readHeader(plovtern::readFile(path));
    });
}

BitmapImage ImageDecoder::decode(std::string_view bytes, const ImageDecodeLimits& limits,
                                 std::optional<std::uint32_t> maxPixelSize) {
    if (maxPixelSize && *maxPixelSize == 0) {
        throw std::invalid_argument("maxPixelSize must be at least 1");
    }
    const ImageHeader header = readHeader(bytes);
    checkSourceLimits(header.size, limits);
    const ImagePixelSize target = maxPixelSize ? scaledSize(header.size, *maxPixelSize) : header.size;
    // The result is allocated whatever the path; fail on its size before any library runs.
    bitmapByteCount(target);
    switch (header.format) {
        case ImageFormat::png:
            return decodePNG(bytes, header.size, target);
        case ImageFormat::webp:
            return decodeWebP(bytes, header.size, target);
        case ImageFormat::jpeg:
            return decodeJPEG(bytes, header.size, target);
    }
    throw std::logic_error("unhandled image format");
}

BitmapImage ImageDecoder::decodeFile(const std::filesystem::path& path, const ImageDecodeLimits& limits,
                                     std::optional<std::uint32_t> maxPixelSize) {
    const std::string bytes = plovtern::readFile(path);
    return namingFile(path, [&] { return decode(bytes, limits, maxPixelSize); });
}

BitmapImage ImageDecoder::decodeThumbnail(std::string_view bytes, const ImageDecodeLimits& limits,
                                          std::uint32_t maxPixelSize) {
    // The longer side is the same either way round, so the turn comes after the cheaper decode.
    return oriented(decode(bytes, limits, maxPixelSize), readOrientation(bytes));
}

BitmapImage ImageDecoder::decodeFileThumbnail(const std::filesystem::path& path, const ImageDecodeLimits& limits,
                                              std::uint32_t maxPixelSize) {
    const std::string bytes = plovtern::readFile(path);
    return namingFile(path, [&] { return decodeThumbnail(bytes, limits, maxPixelSize); });
}

ImageOrientation ImageDecoder::readOrientation(std::string_view bytes) {
    try {
        const std::optional<ImageFormat> format = detectFormat(bytes);
        std::optional<std::string_view> exif;
        if (format == ImageFormat::png) {
            exif = pngExif(bytes);
        } else if (format == ImageFormat::webp) {
            exif = webpExif(bytes);
        } else if (format == ImageFormat::jpeg) {
            exif = jpegExif(bytes);
        }
        return exif ? exifOrientation(*exif) : ImageOrientation::up;
    } catch (const ImageDecodeError&) {
        // A header that does not read has no orientation to give; decoding says what is wrong with it.
        return ImageOrientation::up;
    }
}

ImageOrientation ImageDecoder::exifOrientation(std::string_view tiff) {
    if (tiff.starts_with(std::string_view("Exif\0\0", 6))) {
        tiff.remove_prefix(6);
    }
    // Byte order, 42, the offset of the first directory; each entry: tag, type, count, value.
    if (tiff.size() < 8) {
        return ImageOrientation::up;
    }
    const bool bigEndian = tiff.starts_with("MM");
    if (!bigEndian && !tiff.starts_with("II")) {
        return ImageOrientation::up;
    }
    const unsigned char* data = byteData(tiff);
    if (readUnsigned(data + 2, 2, bigEndian) != 42) {
        return ImageOrientation::up;
    }
    const std::size_t directory = readUnsigned(data + 4, 4, bigEndian);
    if (directory < 8 || directory > tiff.size() - 2) {
        return ImageOrientation::up;
    }
    const std::size_t entryCount = readUnsigned(data + directory, 2, bigEndian);
    constexpr std::uint32_t orientationTag = 0x0112;
    constexpr std::uint32_t shortType = 3;
    for (std::size_t index = 0; index < entryCount; ++index) {
        const std::size_t entry = directory + 2 + index * 12;
        if (entry + 12 > tiff.size()) {
            break;
        }
        if (readUnsigned(data + entry, 2, bigEndian) != orientationTag) {
            continue;
        }
        if (readUnsigned(data + entry + 2, 2, bigEndian) != shortType ||
            readUnsigned(data + entry + 4, 4, bigEndian) < 1) {
            return ImageOrientation::up;
        }
        // A single short sits at the start of the value field.
        return orientationFromValue(readUnsigned(data + entry + 8, 2, bigEndian)).value_or(ImageOrientation::up);
    }
    return ImageOrientation::up;
}

BitmapImage ImageDecoder::oriented(BitmapImage image, ImageOrientation orientation) {
    if (orientation == ImageOrientation::up) {
        return image;
    }
    return turned(image, orientation);
}

std::array<std::uint8_t, 4> BitmapImage::rgbaAt(std::uint32_t column, std::uint32_t row) const {
    const std::uint8_t* pixel = pixels.data() + std::size_t{row} * bytesPerRow + std::size_t{column} * 4;
    if (byteOrder == PixelByteOrder::bgra) return {pixel[2], pixel[1], pixel[0], pixel[3]};
    return {pixel[0], pixel[1], pixel[2], pixel[3]};
}

BitmapImage BitmapImage::inByteOrder(BitmapImage image, PixelByteOrder order) {
    if (image.byteOrder == order) return image;
    image.byteOrder = order;
    const std::size_t rowBytes = std::min<std::size_t>(image.bytesPerRow, std::size_t{image.width} * 4);
    for (std::size_t row = 0; image.bytesPerRow > 0 && row < image.pixels.size() / image.bytesPerRow; ++row) {
        std::uint8_t* pixel = image.pixels.data() + row * image.bytesPerRow;
        for (std::size_t column = 0; column + 4 <= rowBytes; column += 4) std::swap(pixel[column], pixel[column + 2]);
    }
    return image;
}

ImagePixelSize ImageDecoder::scaledSize(ImagePixelSize source, std::uint32_t maxPixelSize) {
    if (maxPixelSize == 0) {
        throw std::invalid_argument("maxPixelSize must be at least 1");
    }
    const bool wide = source.width >= source.height;
    const std::uint64_t longer = wide ? source.width : source.height;
    const std::uint64_t shorter = wide ? source.height : source.width;
    if (longer <= maxPixelSize) {
        return source;
    }
    // Rounded to nearest, never below one pixel.
    const auto scaledShorter =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (2 * shorter * maxPixelSize + longer) / (2 * longer)));
    return wide ? ImagePixelSize{maxPixelSize, scaledShorter} : ImagePixelSize{scaledShorter, maxPixelSize};
}

}  // namespace plovtern
