// JPEG decoding and the Exif orientation of all three formats, with real files made here: JPEGs written by
// libjpeg in every colour model the decoder takes, PNGs and WebPs carrying their own Exif chunks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
// jpeglib.h needs the size_t and FILE that it does not include itself.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.hpp"
#include "platform/ImageDecoder.hpp"
#include "platform/ImageEncoder.hpp"
#include "support/ImageFixtures.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using Reason = ImageDecodeError::Reason;
using testing::Colour;
using testing::Corner;
using testing::markedBitmap;
using testing::markedCorner;
using testing::orientationCases;
using testing::orientationTIFF;
using testing::quadrantMean;
using testing::roomy;
using testing::withExifSegment;

// MARK: Fixtures

// A JPEG straight from libjpeg: width x height samples of `components` each, the top-left quadrant holding
// markerSample and the rest groundSample. scans: a custom progressive script (see manyScans()).
struct JPEGFixture {
    std::uint32_t width = 32;
    std::uint32_t height = 32;
    J_COLOR_SPACE space = JCS_RGB;
    // Its length is also the component count handed to libjpeg, so it must suit the colour space
    // (1 for grey, 3 for RGB, 4 for CMYK) and groundSample must be just as long.
    std::vector<std::uint8_t> markerSample;
    std::vector<std::uint8_t> groundSample;
    bool progressive = false;
    // When not empty, this script replaces the one that the progressive flag would set up.
    std::vector<jpeg_scan_info> scans;
};

// Feeds one picture to libjpeg row by row and returns the finished file. The order of the setup
// calls matters, because later ones refine or replace what earlier ones set.
std::string encodeJPEGFixture(const JPEGFixture& fixture) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);  // a fixture that cannot be written ends the test program
    jpeg_create_compress(&info);
    // libjpeg allocates this buffer and may replace it as the file grows. The pointer and size are
    // final only after jpeg_finish_compress, and the caller frees the buffer.
    unsigned char* output = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &output, &size);
    const int components = static_cast<int>(fixture.markerSample.size());
    info.image_width = fixture.width;
    info.image_height = fixture.height;
    info.input_components = components;
    info.in_color_space = fixture.space;
    // Picks its defaults from the input colour space, so that must be set before. It also resets
    // quality and scan settings, so those must follow.
    jpeg_set_defaults(&info);
    if (fixture.space == JCS_CMYK) jpeg_set_colorspace(&info, JCS_CMYK);  // stored as CMYK, with Adobe's marker
    jpeg_set_quality(&info, 95, TRUE);
    if (fixture.progressive) jpeg_simple_progression(&info);
    // Comes after jpeg_simple_progression so that a custom script has the last word. libjpeg keeps
    // only the pointer, and the fixture outlives the compression.
    if (!fixture.scans.empty()) {
        info.scan_info = fixture.scans.data();
        info.num_scans = static_cast<int>(fixture.scans.size());
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(fixture.width) * components);
    for (std::uint32_t y = 0; y < fixture.height; ++y) {
        for (std::uint32_t x = 0; x < fixture.width; ++x) {
            // At 32 x 32 the marker covers rows and columns 0 to 15, so no 8 x 8 block of samples
            // mixes the two colours.
            const bool marker = x < fixture.width / 2 && y < fixture.height / 2;
            const auto& sample = marker ? fixture.markerSample : fixture.groundSample;
            std::copy(sample.begin(), sample.end(), row.begin() + static_cast<std::ptrdiff_t>(x) * components);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // Copies the bytes out before the buffer is freed.
    std::string bytes(reinterpret_cast<const char*>(output), size);
    std::free(output);
    return bytes;
}

// A valid progressive script for one grey component with 8 scans per coefficient: 512 scans in all.
std::vector<jpeg_scan_info> manyScans() {
    std::vector<jpeg_scan_info> scans;
    for (int coefficient = 0; coefficient < 64; ++coefficient) {
        // The first scan sends the coefficient without its low 7 bits, and each later scan adds
        // one bit, from 7 to 6 down to 1 to 0. That is 1 + 7 scans for each of 64 coefficients.
        // Each scan holds a single coefficient, which also keeps coefficient 0 apart from the
        // others, as progressive JPEG demands.
        scans.push_back({1, {0, 0, 0, 0}, coefficient, coefficient, 0, 7});
        for (int bit = 7; bit > 0; --bit) scans.push_back({1, {0, 0, 0, 0}, coefficient, coefficient, bit, bit - 1});
    }
    return scans;
}

// Uses the project's own encoder rather than the libjpeg fixture above, for tests where only the
// size and the marked corner matter.
std::string encodeMarked(std::uint32_t width, std::uint32_t height, Corner marker, int quality = 95) {
    return ImageEncoder::encodeJPEG(markedBitmap(width, height, marker), quality);
}

// Throws instead of returning npos, because callers add to the result: npos + 9 would wrap round
// to 8 and the test would patch an unrelated byte.
std::size_t find(const std::string& bytes, std::string_view what) {
    const std::size_t at = bytes.find(what);
    if (at == std::string::npos) throw std::logic_error("the fixture lacks a marker");
    return at;
}

// Decodes bytes that are expected to fail and returns the reason. It also checks that the message
// opens with one of the three known prefixes. Exceptions of other types pass through and fail the
// test.
Reason jpegDecodeFailure(const std::string& bytes, const ImageDecodeLimits& limits = roomy,
                     std::optional<std::uint32_t> maxPixelSize = std::nullopt) {
    try {
        ImageDecoder::decode(bytes, limits, maxPixelSize);
    } catch (const ImageDecodeError& error) {
        EXPECT_THAT(error.what(), ::testing::AnyOf(::testing::StartsWith("malformed JPEG image: "),
                                                   ::testing::StartsWith("truncated JPEG image: "),
                                                   ::testing::StartsWith("image too large: ")));
        return error.reason();
    }
    // Marks the test as failed without leaving the function, so the value returned below cannot
    // turn an unexpected success into a pass, even where malformed is expected.
    ADD_FAILURE() << "decoded without an error";
    return Reason::malformed;
}

// JPEG is lossy, so means are compared with some leeway and not for equality.
bool near(const std::array<int, 4>& mean, const Colour& colour) { return testing::looksLike(mean, colour, 6); }

std::string colourText(const std::array<int, 4>& mean) {
    return std::to_string(mean[0]) + "," + std::to_string(mean[1]) + "," + std::to_string(mean[2]) + "," +
           std::to_string(mean[3]);
}

// MARK: Decoding

TEST(ImageDecoderJPEGTest, EveryColourModelDecodesToOpaqueRGB) {
    // In the CMYK row each channel is ink times black over 255. The marker gives red 0 and green
    // and blue 255; the ground has no coloured ink and black at 127, so all three channels come to
    // 127.
    const struct {
        const char* name;
        JPEGFixture fixture;
        Colour marker;
        Colour ground;
    } cases[] = {
        {"YCbCr baseline", {32, 32, JCS_RGB, {220, 30, 30}, {30, 60, 200}, false, {}}, {220, 30, 30}, {30, 60, 200}},
        {"YCbCr progressive", {32, 32, JCS_RGB, {220, 30, 30}, {30, 60, 200}, true, {}}, {220, 30, 30}, {30, 60, 200}},
        {"grey", {32, 32, JCS_GRAYSCALE, {200}, {40}, false, {}}, {200, 200, 200}, {40, 40, 40}},
        // Adobe's CMYK stores each ink inverted: full cyan is 0, no ink 255; the black darkens all three.
        {"Adobe CMYK", {32, 32, JCS_CMYK, {0, 255, 255, 255}, {255, 255, 255, 127}, false, {}},
         {0, 255, 255}, {127, 127, 127}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::string bytes = encodeJPEGFixture(testCase.fixture);
        EXPECT_EQ(ImageDecoder::readHeader(bytes), (ImageHeader{ImageFormat::jpeg, {32, 32}}));
        const BitmapImage image = ImageDecoder::decode(bytes, roomy);
        // The size must be right before quadrantMean reads the pixels, so a mismatch ends the
        // test.
        ASSERT_EQ(image.width, 32u);
        ASSERT_EQ(image.height, 32u);
        // Comparing two opposite quadrants shows that the colours are right and also that they sit
        // in the right place.
        EXPECT_TRUE(near(quadrantMean(image, Corner::topLeft), testCase.marker))
            << colourText(quadrantMean(image, Corner::topLeft));
        EXPECT_TRUE(near(quadrantMean(image, Corner::bottomRight), testCase.ground))
            << colourText(quadrantMean(image, Corner::bottomRight));
    }
}

// A big picture is reduced in the DCT first and averaged to the exact size after; it must still look like itself.
TEST(ImageDecoderJPEGTest, ALargePictureIsDecodedSmallToTheRequestedSize) {
    const std::string bytes = encodeMarked(3000, 2000, Corner::bottomRight, 90);
    // The limit applies to the longer side and the other side follows, rounded: 1600 x 2000 / 3000
    // is 1066.67, so 1067. 375 is exactly one eighth of 3000, a reduction the DCT can reach alone.
    // Without a limit the size stays.
    const struct {
        std::optional<std::uint32_t> maxPixelSize;
        ImagePixelSize expected;
    } cases[] = {{720, {720, 480}}, {1600, {1600, 1067}}, {375, {375, 250}}, {std::nullopt, {3000, 2000}}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.expected.width);
        const BitmapImage image = ImageDecoder::decode(bytes, roomy, testCase.maxPixelSize);
        EXPECT_EQ((ImagePixelSize{image.width, image.height}), testCase.expected);
        // The marker sits in the last rows and columns, so a picture that is cut short or flipped
        // would not pass.
        EXPECT_EQ(markedCorner(image), "bottom right");
    }
    // The header is found past a large Exif block, reading the whole file when the first bytes do not hold it.
    const testing::TempDirectory folder;
    // The 30000 zeros push the frame header far into the file, yet the segment still fits the
    // two-byte length that JPEG gives it. Orientation 1 means upright.
    writeAtomically(folder / "big.jpg", withExifSegment(bytes, orientationTIFF(1) + std::string(30000, '\0')));
    EXPECT_EQ(ImageDecoder::readFileHeader(folder / "big.jpg"), (ImageHeader{ImageFormat::jpeg, {3000, 2000}}));
}

// Damages one good file in several ways and adds a few handmade headers. Running out of bytes
// inside a sound structure is truncated, while bytes that break the format are malformed.
TEST(ImageDecoderJPEGTest, DamagedFilesAreRefusedWithTheirReason) {
    const std::string good = encodeMarked(64, 48, Corner::topLeft);
    // FF C0 opens a baseline frame header and FF DA a scan. The patches below count from the frame
    // marker.
    const std::size_t frame = find(good, "\xFF\xC0");
    const std::size_t scan = find(good, "\xFF\xDA");
    std::string noComponents = good;
    // After the marker come a two-byte length, one byte of precision, two each of height and
    // width, then the component count at offset 9.
    noComponents[frame + 9] = '\0';
    std::string twelveBit = good;
    // Offset 4 is the sample precision in bits, normally 8.
    twelveBit[frame + 4] = '\x0C';
    // Start of image and a frame header declaring 20000 x 20000, nothing else.
    const std::string hugeHeader =
        std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x4E\x20\x4E\x20\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 21);
    // Byte strings with zeros inside are given their length, since a plain literal would end at
    // the first zero. The scan without a frame header counts as malformed although the file also
    // stops there.
    const struct {
        const char* name;
        std::string bytes;
        Reason reason;
    } cases[] = {
        {"cut in the image data", good.substr(0, scan + (good.size() - scan) / 2), Reason::truncated},
        {"cut in the header", good.substr(0, frame + 4), Reason::truncated},
        {"scan before any frame header", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6), Reason::malformed},
        {"no marker after the start", std::string("\xFF\xD8\xFF\xE0\x00\x04xx", 8) + "junk", Reason::malformed},
        {"a frame without components", noComponents, Reason::malformed},
        {"12-bit samples", twelveBit, Reason::malformed},
        {"zero height", std::string("\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x00\x00\x10\x01\x01\x11\x00", 15),
         Reason::malformed},
        {"over the limits, refused from the header", hugeHeader, Reason::tooLarge},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(jpegDecodeFailure(testCase.bytes), testCase.reason);
        // Reading the orientation does not throw on any of these files; it falls back to up.
        EXPECT_EQ(ImageDecoder::readOrientation(testCase.bytes), ImageOrientation::up);
    }
}

// Each scan is a pass over the whole picture: a file of hundreds is a way to make a small file cost minutes.
TEST(ImageDecoderJPEGTest, AProgressiveFileWithHundredsOfScansIsRefused) {
    // The picture is small and its script valid, so the number of scans, 512, is the only reason
    // to refuse it.
    JPEGFixture fixture{64, 64, JCS_GRAYSCALE, {200}, {40}, false, manyScans()};
    const std::string bytes = encodeJPEGFixture(fixture);
    try {
        ImageDecoder::decode(bytes, roomy);
        ADD_FAILURE() << "decoded";
    } catch (const ImageDecodeError& error) {
        EXPECT_EQ(error.reason(), Reason::malformed);
        // Other damage is malformed too, so the text is checked to prove that the scan limit was
        // what stopped the decode.
        EXPECT_STREQ(error.what(), "malformed JPEG image: more than 500 scans");
    }
}

// MARK: Orientation

TEST(ImageOrientationTest, EveryExifOrientationOfAJPEGIsTurnedUpright) {
    // Exif may be written in either byte order, so each orientation is tried in both.
    for (const bool bigEndian : {false, true}) {
        for (const auto& testCase : orientationCases()) {
            SCOPED_TRACE(std::to_string(testCase.orientation) + (bigEndian ? " big-endian" : " little-endian"));
            // An orientation that turns the picture on its side needs it stored as 60 x 96 to come
            // out as 96 x 60. The marker is stored in the corner that the turn brings to the top
            // left.
            const std::string stored =
                testCase.storedSideways ? encodeMarked(60, 96, testCase.storedMarker) : encodeMarked(96, 60, testCase.storedMarker);
            const std::string bytes = withExifSegment(stored, orientationTIFF(testCase.orientation, bigEndian));
            EXPECT_EQ(static_cast<int>(ImageDecoder::readOrientation(bytes)), testCase.orientation);
            // 720 is more than the longer side, and the expected 96 x 60 shows that a thumbnail is
            // not enlarged.
            const BitmapImage upright = ImageDecoder::decodeThumbnail(bytes, roomy, 720);
            EXPECT_EQ((ImagePixelSize{upright.width, upright.height}), (ImagePixelSize{96, 60}));
            EXPECT_EQ(markedCorner(upright), "top left");
            // The plain decode keeps the stored pixels.
            const BitmapImage asStored = ImageDecoder::decode(bytes, roomy);
            EXPECT_EQ(asStored.width, testCase.storedSideways ? 60u : 96u);
        }
    }
}

// Writes the bitmap as an RGBA PNG with the TIFF data in an eXIf chunk and returns the file as a
// string.
std::string pngWithExif(const BitmapImage& image, const std::string& tiff) {
    // The encoder's bitmap is opaque, so its premultiplied bytes are the straight ones.
    std::string png;
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(writer);
    // The string's address is handed over as the I/O pointer, and the callback appends each piece
    // to it. The lambda captures nothing, as it must convert to a plain function pointer.
    png_set_write_fn(
        writer, &png,
        [](png_structp p, png_bytep data, std::size_t length) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
        },
        nullptr);
    png_set_IHDR(writer, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Has to be set before png_write_info, which writes the chunks that precede the image data. An
    // eXIf chunk holds bare TIFF data, so no "Exif" prefix is added. The cast is there because
    // libpng takes a non-const pointer.
    png_set_eXIf_1(writer, info, static_cast<png_uint_32>(tiff.size()),
                   reinterpret_cast<png_bytep>(const_cast<char*>(tiff.data())));
    png_write_info(writer, info);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // Steps by bytesPerRow, which stays right if rows are padded beyond four bytes a pixel.
        png_write_row(writer, image.pixels.data() + y * image.bytesPerRow);
    }
    png_write_end(writer, nullptr);
    png_destroy_write_struct(&writer, &info);
    return png;
}

// Encodes the bitmap losslessly, then uses the mux library to wrap it in a container with an EXIF
// chunk.
std::string webpWithExif(const BitmapImage& image, const std::string& exif) {
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(image.pixels.data(), static_cast<int>(image.width),
                                                    static_cast<int>(image.height),
                                                    static_cast<int>(image.bytesPerRow), &encoded);
    const WebPData still{encoded, size};
    // The 1 makes the mux copy the data, which is why the encoder's buffer can be freed on the
    // next line.
    WebPMux* mux = WebPMuxCreate(&still, 1);
    WebPFree(encoded);
    const WebPData chunk{reinterpret_cast<const std::uint8_t*>(exif.data()), exif.size()};
    WebPMuxSetChunk(mux, "EXIF", &chunk, 1);
    WebPData assembled;
    WebPDataInit(&assembled);
    // The outcome is kept and tested only at the end, so the mux and the assembled data are
    // released before the throw.
    const bool ok = WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
    WebPMuxDelete(mux);
    std::string bytes(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
    WebPDataClear(&assembled);
    if (!ok) throw std::runtime_error("the WebP fixture with Exif cannot be assembled");
    return bytes;
}

TEST(ImageOrientationTest, PNGAndWebPCarryTheirsInTheirOwnChunks) {
    // Turned clockwise to be seen: stored on its side with the marker at the bottom left.
    const BitmapImage stored = markedBitmap(60, 96, Corner::bottomLeft);
    // The PNG carries bare big-endian TIFF data and the WebP little-endian data behind the "Exif"
    // prefix, so both forms must be understood.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"PNG eXIf", pngWithExif(stored, orientationTIFF(6, true))},
        {"WebP EXIF", webpWithExif(stored, std::string("Exif\0\0", 6) + orientationTIFF(6))},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(ImageDecoder::readOrientation(testCase.bytes), ImageOrientation::right);
        // The stored 60 x 96 becomes 96 x 60 once turned, and the limit of 48 halves it to 48 x
        // 30.
        const BitmapImage upright = ImageDecoder::decodeThumbnail(testCase.bytes, roomy, 48);
        EXPECT_EQ((ImagePixelSize{upright.width, upright.height}), (ImagePixelSize{48, 30}));
        EXPECT_EQ(markedCorner(upright), "top left");
    }
}

// Feeds damaged Exif data straight to exifOrientation, then places some inside real JPEGs.
// Whatever cannot be read must give up, the orientation that leaves the pixels alone, and must not
// throw.
TEST(ImageOrientationTest, ExifThatDoesNotReadLeavesThePictureAsStored) {
    using testing::exifTIFF;
    // Its 38 bytes are an 8-byte header, a 2-byte entry count, two entries of 12 and a 4-byte link
    // to the next directory. In the header, bytes 0 and 1 give the byte order, 2 and 3 the number
    // 42, and 4 to 7 where the directory starts.
    const std::string valid = orientationTIFF(6);
    std::string wrongMagic = valid;
    wrongMagic[2] = 43;
    std::string farDirectory = valid;
    farDirectory[4] = '\x70';  // the directory would start at 112 of 38 bytes
    std::string lowDirectory = valid;
    // Offset 2 would make the directory overlap the 8-byte header.
    lowDirectory[4] = '\x02';
    // The one real entry has another tag, so the search goes on past it and has to end where the
    // data does, not at the declared count.
    std::string manyEntries = exifTIFF({{0x010F, 2, 4, 0}}, false);
    manyEntries[8] = '\xFF';  // 65535 entries declared, one there
    manyEntries[9] = '\xFF';
    // The orientation is the second entry, so cutting at 8 + 2 + 12 + 6 = 28 bytes leaves the
    // first whole and halves the one that matters. It must be a short (type 3) with a count of at
    // least one and a value from 1 to 8.
    const struct {
        const char* name;
        std::string tiff;
        ImageOrientation expected;
    } cases[] = {
        {"little-endian, after another entry", valid, ImageOrientation::right},
        {"big-endian, behind the Exif prefix", std::string("Exif\0\0", 6) + orientationTIFF(8, true),
         ImageOrientation::left},
        {"nothing", "", ImageOrientation::up},
        {"the prefix only", std::string("Exif\0\0", 6), ImageOrientation::up},
        {"cut inside the header", valid.substr(0, 7), ImageOrientation::up},
        {"unknown byte order", "XX" + valid.substr(2), ImageOrientation::up},
        {"not 42", wrongMagic, ImageOrientation::up},
        {"directory past the end", farDirectory, ImageOrientation::up},
        {"directory inside the header", lowDirectory, ImageOrientation::up},
        {"entry cut off", valid.substr(0, 8 + 2 + 12 + 6), ImageOrientation::up},
        {"more entries declared than there are", manyEntries, ImageOrientation::up},
        {"a long, not a short", exifTIFF({{0x0112, 4, 1, 6}}, false), ImageOrientation::up},
        {"no value", exifTIFF({{0x0112, 3, 0, 6}}, false), ImageOrientation::up},
        {"value 0", orientationTIFF(0), ImageOrientation::up},
        {"value 9", orientationTIFF(9), ImageOrientation::up},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(ImageDecoder::exifOrientation(testCase.tiff), testCase.expected);
    }

    const std::string jpeg = encodeMarked(96, 60, Corner::topLeft);
    // Broken Exif in a sound file: the picture decodes as stored.
    const std::string brokenExif = withExifSegment(jpeg, farDirectory);
    EXPECT_EQ(ImageDecoder::readOrientation(brokenExif), ImageOrientation::up);
    // The broken block must not stop the thumbnail either: the same corner stays marked and the
    // size is unchanged.
    const BitmapImage asStored = ImageDecoder::decodeThumbnail(brokenExif, roomy, 720);
    EXPECT_EQ((ImagePixelSize{asStored.width, asStored.height}), (ImagePixelSize{96, 60}));
    EXPECT_EQ(markedCorner(asStored), "top left");
    // Another APP1 (XMP) ahead of the Exif one is passed over.
    const std::string xmp = "http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') + "<x/>";
    std::string withXMP = withExifSegment(jpeg, orientationTIFF(3));
    // Inserted at 2, right after the two-byte start marker, and so ahead of the Exif segment. A
    // segment's length is big-endian and counts its own two bytes: 33 bytes of content give 35,
    // which leaves the high byte at 0.
    withXMP.insert(2, std::string("\xFF\xE1", 2) + static_cast<char>(0) + static_cast<char>(xmp.size() + 2) + xmp);
    EXPECT_EQ(ImageDecoder::readOrientation(withXMP), ImageOrientation::down);
    // An Exif segment whose length runs past the end of the file: no orientation, and the file is cut off.
    const std::string overlong = withExifSegment(jpeg, valid, 0xFFF0);
    EXPECT_EQ(ImageDecoder::readOrientation(overlong), ImageOrientation::up);
    // The same file that quietly reads as up is refused by the decoder, which needs the image data
    // behind the segment.
    EXPECT_EQ(jpegDecodeFailure(overlong), Reason::truncated);
    // Bytes of no known format have no orientation either.
    EXPECT_EQ(ImageDecoder::readOrientation("not an image"), ImageOrientation::up);
}

}  // namespace
}  // namespace plovtern
