/*
 * Builds PNG and WebP files in memory with libpng and libwebp, then checks what ImageDecoder makes
 * of them: format, header, premultiplied pixels, scaled size or reason for failure. Fixture
 * descriptions and straight RGBA pixels go through the encoders to become byte strings, and the
 * tests hand these to the decoder directly or write them to a temporary folder first. Decoded
 * bitmaps are turned back into pixel lists by pixelsOf, and expected errors are reduced to their
 * reason by decodeFailure. Some PNG and WebP files are also assembled byte by byte, because they
 * declare sizes or hold streams that an encoder would not readily produce. Expected colours are
 * premultiplied, so a straight source value is compared directly only where alpha is 0 or 255.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/FileSystem.hpp"
#include "platform/ImageDecoder.hpp"
#include "support/ImageFixtures.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using testing::roomy;
using testing::TempDirectory;
using Reason = ImageDecodeError::Reason;
using RGBA = std::array<std::uint8_t, 4>;

// MARK: Encoders for the fixtures

struct PNGFixture {
    // A fixture needs a non-zero height before it reaches encodePNG, which divides the sample
    // bytes by it to find the row length.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int colorType = PNG_COLOR_TYPE_RGBA;
    int bitDepth = 8;
    std::vector<std::uint8_t> rows;  // samples exactly as the file stores them, rows top first
    std::vector<png_color> palette;
    // One alpha per palette entry, from the first on. The list may be shorter than the palette,
    // and entries beyond its end are opaque, as the PNG format defines.
    std::vector<png_byte> paletteAlpha;
    // The colour-key form of transparency, for gray and RGB images. It ends up in the same tRNS
    // chunk as paletteAlpha, so a fixture sets one or the other.
    std::optional<png_color_16> transparentColor;
    bool interlaced = false;
};

// libpng's write callback. The io pointer is the output string that encodePNG registered with
// png_set_write_fn, so the file grows in memory in the order libpng emits it.
void appendPNGOutput(png_structp png, png_bytep data, std::size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// Only pointers live in this frame, so libpng's longjmp skips no destructor.
bool writePNG(png_structp png, png_infop info, const PNGFixture* fixture, png_bytepp rows) {
    // setjmp returns 0 on the first pass. If a libpng call below fails, control jumps back here
    // with a non-zero value and the function reports false, leaving the cleanup to encodePNG.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    // The header is set before the palette because libpng checks the palette's size against the
    // colour type and bit depth.
    png_set_IHDR(png, info, fixture->width, fixture->height, fixture->bitDepth, fixture->colorType,
                 fixture->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!fixture->palette.empty()) {
        png_set_PLTE(png, info, fixture->palette.data(), static_cast<int>(fixture->palette.size()));
    }
    if (!fixture->paletteAlpha.empty()) {
        png_set_tRNS(png, info, fixture->paletteAlpha.data(), static_cast<int>(fixture->paletteAlpha.size()), nullptr);
    }
    if (fixture->transparentColor) {
        png_set_tRNS(png, info, nullptr, 0, &*fixture->transparentColor);
    }
    // This writes the chunks that precede the image data, so palette and transparency must already
    // be set in info.
    png_write_info(png, info);
    // png_write_image runs the Adam7 passes itself, so an interlaced fixture supplies the same
    // full rows as a plain one.
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

// Turns a fixture into a complete PNG file. The libpng objects and the vectors live here while the
// calls that can jump are confined to writePNG, so a failed write comes back as a plain false and
// is thrown as an exception only after cleanup.
std::string encodePNG(const PNGFixture& fixture) {
    std::string output;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &output, appendPNGOutput, nullptr);
    // The row length is derived instead of being computed from depth and channels, so packed
    // formats work too: 24 bytes over 2 rows give 12 per row for a 3-pixel RGBA image, and 1 byte
    // over 1 row holds three 2-bit indices. The sample count must be a multiple of the height.
    const std::size_t rowBytes = fixture.rows.size() / fixture.height;
    std::vector<png_bytep> rows;
    for (std::uint32_t y = 0; y < fixture.height; ++y) {
        // libpng's row type is a non-const pointer, although writing leaves the samples unchanged.
        // The pointers refer into the fixture, which outlives the call.
        rows.push_back(const_cast<png_bytep>(fixture.rows.data() + y * rowBytes));
    }
    const bool written = writePNG(png, info, &fixture, rows.data());
    // Both structures are released before the result is checked, so the throw below leaks nothing.
    png_destroy_write_struct(&png, &info);
    if (!written) {
        throw std::runtime_error("the PNG fixture cannot be encoded");
    }
    return output;
}

// Lays the pixels out as R, G, B, A bytes without padding between rows, which is why the WebP
// encoders are given a stride of width * 4.
std::vector<std::uint8_t> flatten(const std::vector<RGBA>& pixels) {
    std::vector<std::uint8_t> bytes;
    for (const RGBA& pixel : pixels) {
        bytes.insert(bytes.end(), pixel.begin(), pixel.end());
    }
    return bytes;
}

// The rows must already be packed for the given depth and colour type, with 16-bit samples high
// byte first. Transparency and palette stay empty until withPalette or withTransparentColor adds
// them.
PNGFixture pngFixture(std::uint32_t width, std::uint32_t height, int colorType, int bitDepth, std::vector<std::uint8_t> rows) {
    PNGFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.colorType = colorType;
    fixture.bitDepth = bitDepth;
    fixture.rows = std::move(rows);
    return fixture;
}

// Takes and returns the fixture by value so that calls can be nested inside a test table. Without
// an alpha list writePNG emits no tRNS chunk, and the palette is fully opaque.
PNGFixture withPalette(PNGFixture fixture, std::vector<png_color> palette, std::vector<png_byte> alpha = {}) {
    fixture.palette = std::move(palette);
    fixture.paletteAlpha = std::move(alpha);
    return fixture;
}

// For a gray image the gray member of the colour is the key, for RGB the red, green and blue
// members are. Pixels equal to the key are transparent.
PNGFixture withTransparentColor(PNGFixture fixture, png_color_16 colour) {
    fixture.transparentColor = colour;
    return fixture;
}

std::string rgbaPNG(std::uint32_t width, std::uint32_t height, const std::vector<RGBA>& pixels,
                    bool interlaced = false) {
    PNGFixture fixture = pngFixture(width, height, PNG_COLOR_TYPE_RGBA, 8, flatten(pixels));
    fixture.interlaced = interlaced;
    return encodePNG(fixture);
}

// Takes over the buffer libwebp allocated, copies it into a string and releases it with WebPFree.
// A size of 0 is how the simple encoding functions report failure.
std::string takeWebP(std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        throw std::runtime_error("the WebP fixture cannot be encoded");
    }
    std::string bytes(reinterpret_cast<const char*>(data), size);
    WebPFree(data);
    return bytes;
}

// The simple lossless call may change the RGB of fully transparent pixels to compress better.
// Tests can still compare exactly, since such pixels premultiply to zero whatever colour they hid.
std::string losslessWebP(std::uint32_t width, std::uint32_t height, const std::vector<RGBA>& pixels) {
    const std::vector<std::uint8_t> bytes = flatten(pixels);
    std::uint8_t* output = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(bytes.data(), static_cast<int>(width), static_cast<int>(height),
                                                    static_cast<int>(width * 4), &output);
    return takeWebP(output, size);
}

std::string lossyWebP(std::uint32_t width, std::uint32_t height, const std::vector<RGBA>& pixels) {
    const std::vector<std::uint8_t> bytes = flatten(pixels);
    std::uint8_t* output = nullptr;
    const std::size_t size = WebPEncodeRGBA(bytes.data(), static_cast<int>(width), static_cast<int>(height),
                                            static_cast<int>(width * 4), 90.0f, &output);
    return takeWebP(output, size);
}

// Frames of width x height, each filled with one colour, a tenth of a second apart.
std::string animatedWebP(int width, int height, const std::vector<RGBA>& frameColours) {
    // The options must be initialised before use, as must the config, picture and data structures
    // below; libwebp's init calls also record the ABI version.
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    // Lossless frames let the animation test compare the decoded colour exactly.
    config.lossless = 1;
    int timestamp = 0;
    for (const RGBA& colour : frameColours) {
        const std::vector<std::uint8_t> bytes = flatten(std::vector<RGBA>(static_cast<std::size_t>(width * height), colour));
        WebPPicture picture;
        WebPPictureInit(&picture);
        // Must be set before the import, which otherwise converts the pixels to YUV and loses the
        // exact colour.
        picture.use_argb = 1;
        picture.width = width;
        picture.height = height;
        // The import allocates the picture's own pixel buffer, which is why WebPPictureFree
        // follows in each round of the loop.
        WebPPictureImportRGBA(&picture, bytes.data(), width * 4);
        WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
        WebPPictureFree(&picture);
        timestamp += 100;
    }
    // A null frame ends the sequence, and its timestamp gives the last frame its duration. With
    // two frames the calls carry 0, 100 and 200, so both last 100 ms.
    WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    // The outcome is kept and examined only after the encoder and the assembled data have been
    // released, so a failure can throw without leaking.
    const bool assembled = WebPAnimEncoderAssemble(encoder, &data) != 0;
    WebPAnimEncoderDelete(encoder);
    std::string bytes(reinterpret_cast<const char*>(data.bytes), data.size);
    WebPDataClear(&data);
    if (!assembled) {
        throw std::runtime_error("the animated WebP fixture cannot be encoded");
    }
    return bytes;
}

// A still WebP with an ICC profile of iccSize bytes ahead of the image data.
std::string webPWithProfile(const std::string& still, std::size_t iccSize) {
    const WebPData image{reinterpret_cast<const std::uint8_t*>(still.data()), still.size()};
    // The final 1 asks the mux to copy its input, so it does not depend on the caller's string
    // staying alive.
    WebPMux* mux = WebPMuxCreate(&image, 1);
    const std::string profile(iccSize, '\x5a');
    const WebPData chunk{reinterpret_cast<const std::uint8_t*>(profile.data()), profile.size()};
    // A colour profile forces the extended container, where the ICCP chunk comes before the image.
    // A profile of 20000 bytes therefore pushes the bitstream more than 20000 bytes into the file.
    WebPMuxSetChunk(mux, "ICCP", &chunk, 1);
    WebPData assembled;
    WebPDataInit(&assembled);
    const bool ok = WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
    WebPMuxDelete(mux);
    std::string bytes(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
    WebPDataClear(&assembled);
    if (!ok) {
        throw std::runtime_error("the WebP fixture with a profile cannot be assembled");
    }
    return bytes;
}

// PNG stores its lengths, dimensions and checksums with the most significant byte first: 13
// becomes 00 00 00 0d.
void appendBigEndian(std::string& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes += static_cast<char>((value >> shift) & 0xff);
    }
}

// The checksum PNG puts after a chunk. It covers the four type letters and the data but not the
// length field, so callers pass a string that begins with the type.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xffffffff;
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // 0u - 1u wraps to all ones and 0u - 0u stays zero, so the constant is mixed in just
            // when the bit being shifted out is 1, without a branch.
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Signature and a valid IHDR declaring the size, and nothing else: decoding it fails as truncated.
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
    std::string chunk = "IHDR";
    appendBigEndian(chunk, width);
    appendBigEndian(chunk, height);
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    chunk += std::string("\x08\x06\0\0\0", 5);  // 8-bit RGBA, not interlaced
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    // The length counts the data alone: 4 bytes of width, 4 of height and 5 of format fields, not
    // the type letters. The finished result is 8 + 4 + 17 + 4 = 33 bytes, an offset later tests
    // rely on.
    appendBigEndian(bytes, 13);
    bytes += chunk;
    appendBigEndian(bytes, crc32(chunk));
    return bytes;
}

// Reads the buffer as one run of pixels and ignores bytesPerRow, so it is right only for rows
// without padding. The loop condition drops an incomplete pixel at the end instead of reading past
// it.
std::vector<RGBA> pixelsOf(const BitmapImage& image) {
    std::vector<RGBA> pixels;
    for (std::size_t offset = 0; offset + 4 <= image.pixels.size(); offset += 4) {
        pixels.push_back({image.pixels[offset], image.pixels[offset + 1], image.pixels[offset + 2],
                          image.pixels[offset + 3]});
    }
    return pixels;
}

// Returns the reason for an expected failure, so tests can compare it in one line. Exceptions of
// another type are not caught here and fail the test through GoogleTest.
Reason decodeFailure(const std::string& bytes, const ImageDecodeLimits& limits = roomy,
                     std::optional<std::uint32_t> maxPixelSize = std::nullopt) {
    try {
        ImageDecoder::decode(bytes, limits, maxPixelSize);
    } catch (const ImageDecodeError& error) {
        EXPECT_NE(std::string(error.what()), "");
        return error.reason();
    }
    ADD_FAILURE() << "decoded without an error";
    // The value only satisfies the return type. A case that expects malformed still fails, because
    // ADD_FAILURE has already been recorded.
    return Reason::malformed;
}

// Straight colours chosen so that rounding matters: 3 x 128 / 255 = 1.506 must become 2.
const std::vector<RGBA> partialAlphaPixels = {
    {200, 100, 50, 128}, {3, 130, 250, 128}, {255, 255, 255, 1},
    {10, 20, 30, 0},     {255, 0, 128, 200}, {1, 2, 3, 255},
};
// Each channel is value x alpha / 255, rounded to nearest: 130 x 128 / 255 = 65.25 gives 65, and
// 128 x 200 / 255 = 100.39 gives 100. Alpha 0 clears the colour, and alpha 255 leaves it alone.
const std::vector<RGBA> partialAlphaPremultiplied = {
    {100, 50, 25, 128}, {2, 65, 125, 128}, {1, 1, 1, 1}, {0, 0, 0, 0}, {200, 0, 100, 200}, {1, 2, 3, 255},
};

// MARK: Tests

TEST(ImageDecoderTest, DetectsTheFormatBySignatureAlone) {
    // Strings with embedded zeros carry an explicit length, or they would stop at the first zero.
    // The WAVE case shows that RIFF alone is not enough, and the short ones that a partial
    // signature is no match.
    const struct {
        std::string bytes;
        std::optional<ImageFormat> format;
    } cases[] = {
        {std::string("\x89PNG\r\n\x1a\n", 8), ImageFormat::png},
        {std::string("RIFF\0\0\0\0WEBP", 12), ImageFormat::webp},
        {std::string("RIFF\0\0\0\0WAVE", 12), std::nullopt},
        {std::string("\xff\xd8\xff\xe0", 4), ImageFormat::jpeg},
        {std::string("\xff\xd8\xff", 3), ImageFormat::jpeg},
        {std::string("\xff\xd8", 2), std::nullopt},
        {std::string("\x89PNG\r\n", 6), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ImageDecoder::detectFormat(testCase.bytes), testCase.format) << testCase.bytes.size() << " bytes";
    }
    EXPECT_EQ(toString(ImageFormat::png), "PNG");
    EXPECT_EQ(toString(ImageFormat::webp), "WebP");
    EXPECT_EQ(toString(ImageFormat::jpeg), "JPEG");
}

// Three encodings of the same six pixels must give one identical bitmap, so rounding may not
// differ between the PNG and WebP paths.
TEST(ImageDecoderTest, LosslessImagesComeBackPremultipliedExactly) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"PNG", rgbaPNG(3, 2, partialAlphaPixels)},
        {"interlaced PNG", rgbaPNG(3, 2, partialAlphaPixels, true)},
        {"lossless WebP", losslessWebP(3, 2, partialAlphaPixels)},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const BitmapImage image = ImageDecoder::decode(testCase.bytes, roomy);
        EXPECT_EQ(image.width, 3u);
        EXPECT_EQ(image.height, 2u);
        // 3 pixels x 4 bytes, with no padding at the end of a row; pixelsOf depends on that.
        EXPECT_EQ(image.bytesPerRow, 12u);
        EXPECT_EQ(pixelsOf(image), partialAlphaPremultiplied);
    }
}

TEST(ImageDecoderTest, LossyWebPKeepsItsAlphaAndComesCloseInColour) {
    std::vector<RGBA> pixels(16 * 16, RGBA{200, 120, 40, 255});
    // The width is even, so clearing every second pixel makes vertical stripes of transparent and
    // opaque columns, with an alpha edge at each pixel.
    for (std::size_t index = 0; index < pixels.size(); index += 2) {
        pixels[index] = {0, 0, 0, 0};
    }
    const BitmapImage image = ImageDecoder::decode(lossyWebP(16, 16, pixels), roomy);
    // Asserted, not just expected, because the loop below indexes the source pixels by decoded
    // position.
    ASSERT_EQ(image.width, 16u);
    ASSERT_EQ(image.height, 16u);
    const std::vector<RGBA> decoded = pixelsOf(image);
    for (std::size_t index = 0; index < decoded.size(); ++index) {
        SCOPED_TRACE(index);
        // Alpha is stored losslessly by default; colour is not.
        ASSERT_EQ(decoded[index][3], pixels[index][3]);
        for (int channel = 0; channel < 3; ++channel) {
            // The source is straight and the result premultiplied, yet they can be compared: the
            // opaque pixels are the same in both forms, and the transparent ones are zero in both.
            EXPECT_NEAR(decoded[index][channel], pixels[index][channel], 12);
            // In premultiplied data no colour channel may exceed alpha. Where alpha is 0 this
            // forces the colour to be exactly 0, despite the tolerance above.
            EXPECT_LE(decoded[index][channel], decoded[index][3]);
        }
    }
}

TEST(ImageDecoderTest, EveryPNGColourFormBecomesPremultipliedRGBA) {
    // The members run index, red, green, blue, gray, so the last value is the gray key here and
    // the middle three are the colour key below.
    const png_color_16 gray50{0, 0, 0, 0, 50};
    const png_color_16 rgbKey{0, 10, 20, 30, 0};
    const struct {
        const char* name;
        PNGFixture fixture;
        // Worked by hand from the samples. The bits 10'01'00'00 are the indices 2, 1, 0 and two
        // bits of padding. Gray 100 with alpha 51 gives 100 x 51 / 255 = 20. In 16 bits 0x8080 is
        // 128 in eight, so red 255 becomes 128 and blue 128 becomes 128 x 128 / 255 = 64.25, thus
        // 64.
        std::vector<RGBA> expected;
    } cases[] = {
        {"palette with transparency",
         withPalette(pngFixture(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1}), {{255, 0, 0}, {0, 0, 255}}, {128}),
         {{128, 0, 0, 128}, {0, 0, 255, 255}}},
        {"2-bit palette",
         withPalette(pngFixture(3, 1, PNG_COLOR_TYPE_PALETTE, 2, {0b10'01'00'00}), {{1, 2, 3}, {40, 50, 60}, {70, 80, 90}}),
         {{70, 80, 90, 255}, {40, 50, 60, 255}, {1, 2, 3, 255}}},
        {"1-bit gray", pngFixture(2, 1, PNG_COLOR_TYPE_GRAY, 1, {0x80}), {{255, 255, 255, 255}, {0, 0, 0, 255}}},
        {"8-bit gray with a transparent value",
         withTransparentColor(pngFixture(2, 1, PNG_COLOR_TYPE_GRAY, 8, {50, 200}), gray50),
         {{0, 0, 0, 0}, {200, 200, 200, 255}}},
        {"gray with alpha", pngFixture(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {100, 51}), {{20, 20, 20, 51}}},
        // 0x01FF is 1.99 in eight bits: scaled, not cut to its high byte.
        {"16-bit gray", pngFixture(2, 1, PNG_COLOR_TYPE_GRAY, 16, {0x01, 0xff, 0xff, 0xff}),
         {{2, 2, 2, 255}, {255, 255, 255, 255}}},
        {"16-bit RGBA", pngFixture(1, 1, PNG_COLOR_TYPE_RGBA, 16, {0xff, 0xff, 0x00, 0x00, 0x80, 0x80, 0x80, 0x80}),
         {{128, 0, 64, 128}}},
        {"8-bit RGB", pngFixture(1, 1, PNG_COLOR_TYPE_RGB, 8, {10, 20, 30}), {{10, 20, 30, 255}}},
        {"RGB with a transparent colour",
         withTransparentColor(pngFixture(2, 1, PNG_COLOR_TYPE_RGB, 8, {10, 20, 30, 40, 50, 60}), rgbKey),
         {{0, 0, 0, 0}, {40, 50, 60, 255}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const BitmapImage image = ImageDecoder::decode(encodePNG(testCase.fixture), roomy);
        EXPECT_EQ(image.width, testCase.fixture.width);
        EXPECT_EQ(image.height, testCase.fixture.height);
        EXPECT_EQ(pixelsOf(image), testCase.expected);
    }
}

TEST(ImageDecoderTest, InterlacedAndProgressivePNGsDecodeAlike) {
    // Neither 11 nor 13 is a multiple of Adam7's 8 x 8 tile, so the passes also meet incomplete
    // tiles at the right and bottom edges.
    std::vector<RGBA> pixels;
    for (int y = 0; y < 13; ++y) {
        for (int x = 0; x < 11; ++x) {
            // No value wraps: the largest are 10 x 20 = 200, 12 x 19 = 228 and 10 x 12 = 120,
            // which leaves alpha at 135 or more. Each pixel differs from the others, so a
            // misplaced one shows up.
            pixels.push_back({static_cast<std::uint8_t>(x * 20), static_cast<std::uint8_t>(y * 19),
                              static_cast<std::uint8_t>(x * y), static_cast<std::uint8_t>(255 - x * y)});
        }
    }
    // Runs once at full size and once scaled to 4 x 5. Scaling matters here because an interlaced
    // picture is complete only after its last pass, yet must average to the same result.
    for (const std::optional<std::uint32_t> maxPixelSize :
         {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(5)}) {
        EXPECT_EQ(ImageDecoder::decode(rgbaPNG(11, 13, pixels, true), roomy, maxPixelSize),
                  ImageDecoder::decode(rgbaPNG(11, 13, pixels, false), roomy, maxPixelSize));
    }
}

TEST(ImageDecoderTest, ReadsTheHeaderFromTheFirstBytesOnly) {
    const std::vector<RGBA> pixels(512 * 256, RGBA{9, 8, 7, 255});
    const struct {
        std::string bytes;
        ImageHeader header;
    } cases[] = {
        {rgbaPNG(512, 256, pixels), {ImageFormat::png, {512, 256}}},
        {losslessWebP(512, 256, pixels), {ImageFormat::webp, {512, 256}}},
        {lossyWebP(512, 256, pixels), {ImageFormat::webp, {512, 256}}},
        {animatedWebP(40, 30, {{1, 2, 3, 255}, {4, 5, 6, 255}}), {ImageFormat::webp, {40, 30}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(toString(testCase.header.format));
        EXPECT_EQ(ImageDecoder::readHeader(testCase.bytes), testCase.header);
        // Far too little to decode, enough for the size.
        EXPECT_EQ(ImageDecoder::readHeader(testCase.bytes.substr(0, 40)), testCase.header);
    }
}

TEST(ImageDecoderTest, ReadsAFileHeaderEvenWhenItRunsPastTheFirstKilobytes) {
    TempDirectory folder;
    const std::string still = losslessWebP(6, 4, std::vector<RGBA>(24, RGBA{1, 2, 3, 4}));
    writeAtomically(folder / "plain.webp", still);
    // The profile separates the start of the file from the image header, so a reader that looked
    // only at the first few kilobytes would not reach the bitstream.
    writeAtomically(folder / "profiled.webp", webPWithProfile(still, 20000));
    writeAtomically(folder / "small.png", rgbaPNG(3, 2, partialAlphaPixels));

    const ImageHeader webp{ImageFormat::webp, {6, 4}};
    EXPECT_EQ(ImageDecoder::readFileHeader(folder / "plain.webp"), webp);
    EXPECT_EQ(ImageDecoder::readFileHeader(folder / "profiled.webp"), webp);
    EXPECT_EQ(ImageDecoder::readFileHeader(folder / "small.png"), (ImageHeader{ImageFormat::png, {3, 2}}));
    // Decoding gets past the profile as well. The colour 1, 2, 3 at alpha 4 vanishes when
    // premultiplied, as 3 x 4 / 255 is about 0.05.
    EXPECT_EQ(pixelsOf(ImageDecoder::decodeFile(folder / "profiled.webp", roomy)),
              std::vector<RGBA>(24, RGBA{0, 0, 0, 4}));
}

TEST(ImageDecoderTest, ScaledSizeBoundsTheLongerSideAndKeepsTheAspect) {
    // The longer side becomes maxPixelSize and the other follows in proportion: 1000 x 400 at 480
    // gives 400 x 480 / 1000 = 192. Portrait and landscape pairs check that either side can be the
    // longer one.
    const struct {
        ImagePixelSize source;
        std::uint32_t maxPixelSize;
        ImagePixelSize expected;
    } cases[] = {
        {{512, 256}, 128, {128, 64}},  {{256, 512}, 128, {64, 128}},  {{1000, 400}, 480, {480, 192}},
        {{300, 100}, 128, {128, 43}},  // 42.67 rounds up
        {{4000, 1}, 320, {320, 1}},    // never below one pixel
        {{1, 4000}, 320, {1, 320}},    {{100, 100}, 128, {100, 100}},  // never enlarged
        {{128, 50}, 128, {128, 50}},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ImageDecoder::scaledSize(testCase.source, testCase.maxPixelSize), testCase.expected)
            << testCase.source.width << " x " << testCase.source.height << " to " << testCase.maxPixelSize;
    }
    // A bound of zero is a mistake in the call, not in the image, so both functions throw
    // std::invalid_argument instead of an ImageDecodeError.
    EXPECT_THROW(ImageDecoder::scaledSize({10, 10}, 0), std::invalid_argument);
    EXPECT_THROW(ImageDecoder::decode(rgbaPNG(3, 2, partialAlphaPixels), roomy, 0), std::invalid_argument);
}

TEST(ImageDecoderTest, ScaledDecodesComeOutAtTheScaledSize) {
    const std::vector<RGBA> pixels(512 * 256, RGBA{200, 100, 50, 128});
    // 200, 100 and 50 at alpha 128 are 100.39, 50.2 and 25.1, each rounded down.
    const RGBA premultiplied{100, 50, 25, 128};
    const struct {
        const char* name;
        std::string bytes;
        std::uint32_t maxPixelSize;
        ImagePixelSize expected;
    } cases[] = {
        {"PNG", rgbaPNG(512, 256, pixels), 128, {128, 64}},
        {"lossless WebP", losslessWebP(512, 256, pixels), 128, {128, 64}},
        {"PNG at its own size", rgbaPNG(512, 256, pixels), 512, {512, 256}},
        {"WebP, no enlarging", losslessWebP(512, 256, pixels), 2048, {512, 256}},
        {"PNG to an odd size", rgbaPNG(512, 256, pixels), 100, {100, 50}},
        {"WebP to an odd size", losslessWebP(512, 256, pixels), 77, {77, 39}},  // 38.5 rounds up
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const BitmapImage image = ImageDecoder::decode(testCase.bytes, roomy, testCase.maxPixelSize);
        EXPECT_EQ((ImagePixelSize{image.width, image.height}), testCase.expected);
        EXPECT_EQ(image.bytesPerRow, testCase.expected.width * 4u);
        // Checked before the pixels are read, so a buffer that is short or has padded rows is
        // reported as such and not as wrong colours.
        ASSERT_EQ(image.pixels.size(), std::size_t{testCase.expected.width} * testCase.expected.height * 4);
        // A uniform image stays uniform; libwebp's fixed-point scaler may land one step off.
        for (const RGBA& pixel : pixelsOf(image)) {
            for (int channel = 0; channel < 4; ++channel) {
                // ASSERT leaves the test at the first wrong channel; with up to 512 x 256 pixels
                // per image, EXPECT could print a flood of failures.
                ASSERT_NEAR(pixel[channel], premultiplied[channel], 1);
            }
        }
    }
}

TEST(ImageDecoderTest, ShrinkingAveragesTheCoveredAreaInPremultipliedColour) {
    // The hidden colour of a transparent pixel must not bleed into its neighbours.
    const std::vector<RGBA> redBesideClearBlue = {{255, 0, 0, 255}, {0, 0, 255, 0}};
    // Averages are taken after premultiplying. Halving red beside clear gives 255 / 2 = 127.5,
    // thus 128, in red and alpha, with no blue. For the thirds, (0 + 90 / 2) / 1.5 = 30 and (90 /
    // 2 + 180) / 1.5 = 150. In the rows, green 255 at alpha 200 counts as 200 and is halved to 100
    // by the clear pixel above it.
    const struct {
        const char* name;
        std::string bytes;
        std::uint32_t maxPixelSize;
        std::vector<RGBA> expected;
    } cases[] = {
        {"PNG halves", rgbaPNG(2, 1, redBesideClearBlue), 1, {{128, 0, 0, 128}}},
        {"WebP halves", losslessWebP(2, 1, redBesideClearBlue), 1, {{128, 0, 0, 128}}},
        // Three pixels onto two: each target pixel takes one whole source pixel and half the middle one.
        {"PNG thirds", rgbaPNG(3, 1, {{0, 0, 0, 255}, {90, 90, 90, 255}, {180, 180, 180, 255}}), 2,
         {{30, 30, 30, 255}, {150, 150, 150, 255}}},
        {"PNG rows",
         rgbaPNG(1, 4, {{40, 0, 0, 255}, {80, 0, 0, 255}, {0, 0, 0, 0}, {0, 255, 0, 200}}), 2,
         {{60, 0, 0, 255}, {0, 100, 0, 100}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const BitmapImage image = ImageDecoder::decode(testCase.bytes, roomy, testCase.maxPixelSize);
        const std::vector<RGBA> pixels = pixelsOf(image);
        // Guards the indexing below; a wrong size would otherwise read past the expected list.
        ASSERT_EQ(pixels.size(), testCase.expected.size());
        for (std::size_t index = 0; index < pixels.size(); ++index) {
            for (int channel = 0; channel < 4; ++channel) {
                EXPECT_NEAR(pixels[index][channel], testCase.expected[index][channel], 1) << "pixel " << index;
            }
        }
    }
}

TEST(ImageDecoderTest, AnAnimatedWebPDecodesToItsFirstFrame) {
    // The second frame is opaque blue, so decoding the wrong frame or mixing the two would show at
    // once.
    const std::string animation = animatedWebP(8, 6, {{200, 100, 50, 128}, {0, 0, 255, 255}});
    const BitmapImage full = ImageDecoder::decode(animation, roomy);
    EXPECT_EQ((ImagePixelSize{full.width, full.height}), (ImagePixelSize{8, 6}));
    EXPECT_EQ(pixelsOf(full), std::vector<RGBA>(48, RGBA{100, 50, 25, 128}));

    const BitmapImage scaled = ImageDecoder::decode(animation, roomy, 4);
    EXPECT_EQ((ImagePixelSize{scaled.width, scaled.height}), (ImagePixelSize{4, 3}));
    // Compared exactly, with no tolerance: averaging a uniform frame must return the same colour
    // on this path too.
    EXPECT_EQ(pixelsOf(scaled), std::vector<RGBA>(12, RGBA{100, 50, 25, 128}));
}

TEST(ImageDecoderTest, TruncatedDataIsReportedAsTruncated) {
    // The casts wrap the values at 256, which yields varied data that compresses poorly. The files
    // stay long enough for a cut at half their size to fall well inside the image data.
    std::vector<RGBA> noisy;
    for (int index = 0; index < 64 * 64; ++index) {
        noisy.push_back({static_cast<std::uint8_t>(index * 7), static_cast<std::uint8_t>(index * 13),
                         static_cast<std::uint8_t>(index / 3), static_cast<std::uint8_t>(index % 251)});
    }
    const struct {
        const char* name;
        std::string bytes;
    } images[] = {
        {"PNG", rgbaPNG(64, 64, noisy)},
        {"interlaced PNG", rgbaPNG(64, 64, noisy, true)},
        {"lossless WebP", losslessWebP(64, 64, noisy)},
        {"lossy WebP", lossyWebP(64, 64, noisy)},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(image.name);
        // Twelve bytes are enough to recognise either format but not to read a size, so even this
        // cut must be reported as truncated and not as an unknown format.
        for (const std::size_t length : {std::size_t{12}, image.bytes.size() / 2, image.bytes.size() - 20}) {
            SCOPED_TRACE(length);
            const std::string cut = image.bytes.substr(0, length);
            EXPECT_EQ(decodeFailure(cut), Reason::truncated);
            // Repeated with a bound of 16 so that the scaling path meets the same early end of
            // data.
            EXPECT_EQ(decodeFailure(cut, roomy, 16), Reason::truncated);
        }
    }
}

TEST(ImageDecoderTest, GarbageIsRefusedWithTheReason) {
    std::string corruptPNG = rgbaPNG(64, 64, std::vector<RGBA>(64 * 64, RGBA{1, 2, 3, 4}));
    const std::size_t idat = corruptPNG.find("IDAT");
    // Must hold before the next line writes through the offset.
    ASSERT_NE(idat, std::string::npos);
    // Offset 6 passes the four type letters and the two-byte zlib header, so the changed byte lies
    // in the compressed data while the chunk's length stays intact.
    corruptPNG[idat + 6] = static_cast<char>(corruptPNG[idat + 6] ^ 0x55);  // the CRC no longer matches
    std::string corruptWebP = losslessWebP(64, 64, std::vector<RGBA>(64 * 64, RGBA{1, 2, 3, 4}));
    // Starts after the 25 bytes of RIFF, chunk and VP8L headers. The format and size can still be
    // read, and the failure comes from the bitstream.
    for (std::size_t index = 30; index < corruptWebP.size(); ++index) {
        corruptWebP[index] = static_cast<char>(0xff);
    }
    const struct {
        const char* name;
        std::string bytes;
        // The zero-width PNG carries a correct CRC, so it is the dimension itself that must be
        // refused. Empty input counts as an unknown format, not as truncated.
        Reason reason;
    } cases[] = {
        {"empty", "", Reason::unknownFormat},
        {"text", "definitely not an image", Reason::unknownFormat},
        {"PNG with a damaged IDAT", corruptPNG, Reason::malformed},
        {"PNG signature, then noise", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\x17'), Reason::malformed},
        {"PNG of zero width", pngHeaderOnly(0, 10), Reason::malformed},
        {"WebP with a damaged bitstream", corruptWebP, Reason::malformed},
        {"WebP container, then noise", std::string("RIFF\x40\0\0\0WEBPVP8 ", 16) + std::string(60, '\x17'),
         Reason::malformed},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(decodeFailure(testCase.bytes), testCase.reason);
    }

    try {
        ImageDecoder::readHeader("GIF89a");
        ADD_FAILURE() << "no error";
    } catch (const ImageDecodeError& error) {
        EXPECT_EQ(error.reason(), Reason::unknownFormat);
        EXPECT_STREQ(error.what(), "unknown image format: neither PNG nor WebP nor JPEG");
    }
    try {
        ImageDecoder::decode(corruptPNG, roomy);
        ADD_FAILURE() << "no error";
    } catch (const ImageDecodeError& error) {
        // Only the prefix is fixed here, since the detail after the colon is not part of what the
        // test settles.
        EXPECT_THAT(error.what(), ::testing::StartsWith("malformed PNG image: "));
    }
}

TEST(ImageDecoderTest, LimitsAreCheckedFromTheHeaderBeforeDecoding) {
    // Only a header: any attempt to decode would fail as truncated instead.
    const std::string huge = pngHeaderOnly(5000, 3000);
    // Forty bytes hold the header but not the stream, so this behaves like the PNG above: tooLarge
    // if a limit applies, truncated if decoding is attempted.
    const std::string hugeWebP = losslessWebP(600, 400, std::vector<RGBA>(600 * 400, RGBA{5, 5, 5, 255})).substr(0, 40);
    // Far above the pixel counts of the cases that use it, so there the edge limit decides alone.
    constexpr std::uint64_t anyCount = 1'000'000'000'000;
    const struct {
        const char* name;
        std::string bytes;
        ImageDecodeLimits limits;
        std::optional<std::uint32_t> maxPixelSize;
        // The reason tells how far decoding got. 5000 x 3000 is 15,000,000 pixels, so limits of
        // 14,999,999 and 15,000,000 show that the bound is inclusive. The last case passes both
        // limits, and its size of width x height x 4 bytes lies just under 2^64, so it needs a
        // refusal of its own.
        Reason reason;
    } cases[] = {
        {"PNG over the edge limit", huge, {4096, anyCount}, std::nullopt, Reason::tooLarge},
        {"PNG over the pixel limit", huge, {5000, 14'999'999}, std::nullopt, Reason::tooLarge},
        {"PNG over the edge limit even when scaled", huge, {4096, anyCount}, 64, Reason::tooLarge},
        {"PNG within the limits", huge, {5000, 15'000'000}, std::nullopt, Reason::truncated},
        {"WebP over the edge limit", hugeWebP, {512, anyCount}, std::nullopt, Reason::tooLarge},
        {"WebP within the limits", hugeWebP, {600, anyCount}, std::nullopt, Reason::truncated},
        // More bytes than memory can address: refused before anything is allocated.
        {"PNG beyond memory",
         pngHeaderOnly(0x7fffffff, 0x7fffffff),
         {0x7fffffff, UINT64_MAX},
         std::nullopt,
         Reason::tooLarge},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(decodeFailure(testCase.bytes, testCase.limits, testCase.maxPixelSize), testCase.reason);
    }

    try {
        ImageDecoder::decode(huge, ImageDecodeLimits(4096, anyCount));
        ADD_FAILURE() << "no error";
    } catch (const ImageDecodeError& error) {
        // The message gives the source size and the limit that was exceeded, so the test fixes its
        // full wording.
        EXPECT_STREQ(error.what(), "image too large: 5000 x 3000 pixels, the limit is 4096 pixels on the longer side");
    }
}

// A few dozen bytes may declare gigabytes of pixels: a 68-byte PNG of 30000 x 30000 (3.6 GB as
// RGBA) and a 33-byte lossless WebP of 16384 x 16384 (1 GiB). Refused from the header, before the
// bitmap is allocated or the library starts decoding.
TEST(ImageDecoderTest, TinyFilesDeclaringHugeImagesAreRefusedBeforeAnyAllocation) {
    std::string png = pngHeaderOnly(30000, 30000);
    const std::string idat = std::string("IDAT") + std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01\x00", 11);
    // The chunk's length counts its 11 data bytes without the type letters, while the checksum
    // below covers both.
    appendBigEndian(png, 11);
    png += idat;
    appendBigEndian(png, crc32(idat));
    // IEND has no data: its length is 0 and its checksum covers the type alone.
    appendBigEndian(png, 0);
    png += "IEND";
    appendBigEndian(png, crc32("IEND"));
    // 33 bytes up to the end of IHDR, 23 for the IDAT chunk and 12 for IEND.
    ASSERT_EQ(png.size(), 68u);

    // RIFF, a VP8L chunk whose header says 16384 x 16384 with alpha, and a few bytes of stream.
    std::string webp = std::string("RIFF\x19\0\0\0WEBPVP8L\x0d\0\0\0\x2f\xff\xff\xff\x1f", 25) + std::string(8, '\0');
    // The size fields inside agree with this: RIFF declares 0x19 = 25, the total less 8, and the
    // VP8L chunk 0x0d = 13, the total less 20.
    ASSERT_EQ(webp.size(), 33u);
    // Establishes that both headers parse, so the refusals below can only come from the declared
    // size.
    ASSERT_EQ(ImageDecoder::readHeader(png).size, (ImagePixelSize{30000, 30000}));
    // VP8L stores each dimension minus one in 14 bits, so 16384 is the largest it can declare.
    ASSERT_EQ(ImageDecoder::readHeader(webp).size, (ImagePixelSize{16384, 16384}));

    const ImageDecodeLimits frameLimits(2048, 2048 * 2048);
    for (const std::string& bytes : {png, webp}) {
        SCOPED_TRACE(bytes.size());
        EXPECT_EQ(decodeFailure(bytes, frameLimits), Reason::tooLarge);
        EXPECT_EQ(decodeFailure(bytes, frameLimits, 64), Reason::tooLarge) << "a thumbnail decodes the whole source";
        // The pixel count binds on its own: 30000 and 16384 are within this edge.
        EXPECT_EQ(decodeFailure(bytes, ImageDecodeLimits(30000, 2048 * 2048)), Reason::tooLarge);
    }
}

// The rows of a 4 x 4 opaque PNG in a stored (uncompressed) deflate block, then 256 KiB more of
// the same stream that no row needs, and the file cut off inside it. libpng would inflate every
// byte of it after the last row, however much there is (a megabyte can inflate to a gigabyte);
// the decoder stops reading shortly after the image is complete, so this decodes.
TEST(ImageDecoderTest, CompressedDataPastTheImageIsNotRead) {
    // The inflated form of the image: 4 rows of one filter byte and 16 sample bytes, 68 bytes in
    // all.
    std::string raw;
    for (int row = 0; row < 4; ++row) {
        raw += '\0';  // filter: none
        for (int column = 0; column < 4; ++column) raw += std::string("\x10\x20\x30\xff", 4);
    }
    // Wraps data in a stored deflate block: a header byte, the length and its complement, both low
    // byte first, then the bytes as they are. The length field has 16 bits, so data may not exceed
    // 65535 bytes.
    const auto storedBlock = [](const std::string& data) {
        const auto length = static_cast<std::uint16_t>(data.size());
        std::string block(1, '\0');  // not the final block
        block += static_cast<char>(length & 0xFF);
        block += static_cast<char>(length >> 8);
        // Inflate rejects a stored block whose second length is not the bitwise complement of the
        // first.
        block += static_cast<char>(~length & 0xFF);
        block += static_cast<char>((~length >> 8) & 0xFF);
        return block + data;
    };
    std::string idat = "IDAT\x78\x01" + storedBlock(raw);
    // 65535 is the largest stored block; four of them make up the surplus after the rows.
    for (int block = 0; block < 4; ++block) idat += storedBlock(std::string(65535, '\x5a'));

    std::string png = pngHeaderOnly(4, 4);
    // Less 4 for the type letters, which the chunk length does not count.
    appendBigEndian(png, static_cast<std::uint32_t>(idat.size() - 4));
    png += idat;  // and no CRC, no IEND: the data ends early

    const BitmapImage image = ImageDecoder::decode(png, roomy);
    EXPECT_EQ(pixelsOf(image), std::vector<RGBA>(16, RGBA{0x10, 0x20, 0x30, 0xff}));
    // Cut before the rows are complete, the same file is truncated.
    EXPECT_EQ(decodeFailure(png.substr(0, 33 + 8 + 2 + 5 + 40)), Reason::truncated);
}

TEST(ImageDecoderTest, FileErrorsNameTheFile) {
    TempDirectory folder;
    // Sixty bytes keep the signature and the whole IHDR chunk, so the file is recognised as a PNG
    // and fails for its missing data.
    writeAtomically(folder / "broken.png", rgbaPNG(8, 8, std::vector<RGBA>(64, RGBA{1, 1, 1, 1})).substr(0, 60));
    try {
        ImageDecoder::decodeFile(folder / "broken.png", roomy);
        ADD_FAILURE() << "no error";
    } catch (const ImageDecodeError& error) {
        EXPECT_EQ(error.reason(), Reason::truncated);
        // decodeFile must add the path to the error and still keep the original reason, which a
        // caller may act on.
        EXPECT_THAT(error.what(), ::testing::HasSubstr((folder / "broken.png").string()));
    }
    // A file that cannot be opened raises filesystem_error, which keeps it apart from a file that
    // was read but holds a bad image.
    EXPECT_THROW(ImageDecoder::decodeFile(folder / "missing.png", roomy), std::filesystem::filesystem_error);
    EXPECT_THROW(ImageDecoder::readFileHeader(folder / "missing.png"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace plovtern
