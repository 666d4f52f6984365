/*
 * Checks how action frames are decoded from image files: their size and scaling, pixel layout,
 * hit-test mask, and the refusal of damaged or oversized images. Each test gets a fresh fixture
 * with a temporary directory, writes its images there and decodes them by path or through a
 * sequence. WebP and PNG images come from the shared fixtures, while PNGs that are only a header
 * are put together here byte by byte. Refusals are caught by failureOf and compared by
 * expectDecodeFailure, which demands the same code and message whatever the cause, along with the
 * index that was asked for.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FallbackPolicyTesting.hpp"
#include "FrameFixtures.hpp"
#include "animation/ActionFrameDecoder.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using plovtern::testing::RGBAImage;
namespace fs = std::filesystem;

namespace {

using plovtern::testing::failureOf;
using plovtern::testing::fallbackPolicy;

// The index is compared as a JSON number, hence the cast to double, and the details must hold that
// one key and nothing else.
void expectDecodeFailure(const DesktopBridgeFailure& failure, std::int64_t frameIndex) {
    EXPECT_EQ(failure.code, "frame_decode_failed");
    EXPECT_EQ(failure.message, "Action frame image cannot be decoded");
    EXPECT_EQ(failure.details,
              JSONValue(JSONValue::Object{{"frameIndex", JSONValue(static_cast<double>(frameIndex))}}));
}

// The CRC-32 that PNG chunks carry, worked out bit by bit: it starts from all ones and is inverted
// at the end.
std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        // `0u - (crc & 1u)` is all ones when the low bit is set and 0 otherwise, so the polynomial
        // is mixed in only when a 1 is shifted out.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// PNG stores integers with the most significant byte first: 13 becomes the bytes 0, 0, 0, 13. Each
// cast keeps the low eight bits of its shift.
std::string bigEndian(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// A PNG that is nothing but a valid signature and header declaring the given size.
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
    // The explicit length is needed because the literal contains zero bytes, at which a plain C
    // string would end.
    const std::string chunk = "IHDR" + bigEndian(width) + bigEndian(height) + std::string("\x08\x06\x00\x00\x00", 5);
    // The length 13 counts the data alone, 4 + 4 + 5 bytes. The checksum also covers the four
    // letters of the chunk type, which is why they are part of `chunk`.
    return std::string("\x89PNG\r\n\x1a\n", 8) + bigEndian(13) + chunk + bigEndian(crc32(chunk));
}

struct ActionFrameDecoderTest : ::testing::Test {
    plovtern::testing::TempDirectory directory;

    fs::path webp(const std::string& name, const RGBAImage& image) const {
        const auto file = directory / (name + ".webp");
        plovtern::testing::writeWebPFrame(file, image);
        return file;
    }
};

TEST_F(ActionFrameDecoderTest, FullSizeWithoutALimitAndDownscaledWithOne) {
    const auto file = webp("square", RGBAImage(512, 512).fill(100, 100, 300, 200));

    const auto full = ActionFrameDecoder::decodeFrame(file, 1, true, fallbackPolicy(), std::nullopt);
    ASSERT_TRUE(full.image);
    EXPECT_EQ(full.size, (Size{512, 512}));
    EXPECT_EQ(full.image->width, 512u);
    EXPECT_EQ(full.image->bytesPerRow, 512u * 4);
    ASSERT_TRUE(full.hitTestMask);
    // The rectangle is measured from the bottom edge: the filled area begins 100 rows from the top
    // and is 200 high, which leaves 512 - 100 - 200 = 212 rows below it.
    EXPECT_EQ(full.hitTestMask->occupiedRect, (Rect{{100, 212}, {300, 200}}));

    // Scale min(320 / 512, 400 / 512): a thumbnail of 320.
    const auto scaled =
        ActionFrameDecoder::decodeFrame(file, 1, true, fallbackPolicy(), DesktopRenderFrameSizeLimit{320, 400});
    EXPECT_EQ(scaled.size, (Size{320, 320}));
    EXPECT_EQ(scaled.image->pixels.size(), 320u * 320 * 4);
    ASSERT_TRUE(scaled.hitTestMask);
    EXPECT_EQ(scaled.hitTestMask->width, 320);
    EXPECT_EQ(scaled.hitTestMask->height, 320);

    // The longer side takes the requested size; the shorter follows the aspect ratio.
    const auto wide = webp("wide", RGBAImage(600, 300, 255));
    // The expected size fits the limit turned on its side, long side to long side: min(320 / 600,
    // 256 / 300) is 0.533, which gives 320 by 160.
    EXPECT_EQ(
        ActionFrameDecoder::decodeFrame(wide, 1, false, fallbackPolicy(), DesktopRenderFrameSizeLimit{256, 320}).size,
        (Size{320, 160}));
    // A frame within the limit is decoded as it is.
    EXPECT_EQ(
        ActionFrameDecoder::decodeFrame(wide, 1, false, fallbackPolicy(), DesktopRenderFrameSizeLimit{360, 720}).size,
        (Size{600, 300}));
}

// Frames are held as the screen draws them, cairo's ARGB words (bytes B, G, R, A here), and the same pixels read
// back in RGBA as the decoder gave them.
TEST_F(ActionFrameDecoderTest, PixelsArePremultipliedInTheScreensOrderInEitherFormat) {
    RGBAImage image(2, 1);
    image.set(0, 0, 200, 100, 50, 128).set(1, 0, 10, 20, 30, 255);
    // Colours are multiplied by alpha / 255: 200, 100 and 50 at alpha 128 become 100, 50 and 25,
    // stored blue first. The opaque second pixel only changes its order.
    const std::vector<std::uint8_t> expected{25, 50, 100, 128, 30, 20, 10, 255};
    // Reading back in RGBA changes the order alone; the values stay premultiplied and do not
    // return to 200, 100, 50.
    const std::vector<std::uint8_t> expectedRGBA{100, 50, 25, 128, 10, 20, 30, 255};

    const auto fromWebP =
        ActionFrameDecoder::decodeFrame(webp("pixels", image), 1, false, fallbackPolicy(), std::nullopt);
    EXPECT_EQ(fromWebP.image->byteOrder, PixelByteOrder::bgra);
    EXPECT_EQ(fromWebP.image->pixels, expected);
    EXPECT_EQ(BitmapImage::inByteOrder(*fromWebP.image, PixelByteOrder::rgba).pixels, expectedRGBA);
    EXPECT_FALSE(fromWebP.hitTestMask);

    const auto png = directory / "pixels.png";
    plovtern::testing::writePNGFrame(png, image);
    const auto fromPNG = ActionFrameDecoder::decodeFrame(png, 1, true, fallbackPolicy(), std::nullopt);
    EXPECT_EQ(fromPNG.image->byteOrder, PixelByteOrder::bgra);
    EXPECT_EQ(fromPNG.image->pixels, expected);
    ASSERT_TRUE(fromPNG.hitTestMask);
    // The two pixels of the single row take the low two bits of one byte. Both are set, so alpha
    // 128 counts as visible.
    EXPECT_EQ(fromPNG.hitTestMask->visibilityBitsetStorage, (std::vector<std::uint8_t>{0b11}));
}

TEST_F(ActionFrameDecoderTest, AFullyTransparentFrameDecodesWithAnEmptyMask) {
    const auto frame =
        ActionFrameDecoder::decodeFrame(webp("clear", RGBAImage(16, 8, 8)), 1, true, fallbackPolicy(), std::nullopt);
    EXPECT_EQ(frame.size, (Size{16, 8}));
    ASSERT_TRUE(frame.hitTestMask);
    // With nothing visible there is no rectangle at all, rather than one of zero size.
    EXPECT_FALSE(frame.hitTestMask->occupiedRect);
    // The bitset keeps its full length: 16 * 8 pixels at one bit each take 16 bytes, all zero.
    EXPECT_EQ(frame.hitTestMask->visibilityBitsetStorage, std::vector<std::uint8_t>(16));
}

TEST_F(ActionFrameDecoderTest, UnreadableFilesFailWithTheFrameIndex) {
    const auto good = plovtern::testing::encodeLosslessWebP(RGBAImage(32, 32, 255));
    struct Case {
        std::string name;
        std::optional<std::string> bytes;  // nullopt: no file at all
    };
    // The truncated file and the header-only file both begin like real images, so a look at the
    // first bytes would not be enough to refuse them.
    for (const auto& c : std::vector<Case>{{"missing", std::nullopt},
                                           {"empty", std::string()},
                                           {"text", std::string("not an image at all")},
                                           {"truncated", good.substr(0, good.size() / 2)},
                                           {"header only", pngHeaderOnly(32, 32)}}) {
        const auto file = directory / c.name;
        if (c.bytes) plovtern::testing::writeFile(file, *c.bytes);
        expectDecodeFailure(
            failureOf([&] { ActionFrameDecoder::decodeFrame(file, 7, true, fallbackPolicy(), std::nullopt); }), 7);
    }
    // A directory exists but holds no image bytes. The index differs from the 7 above, which shows
    // that the details follow the argument.
    expectDecodeFailure(
        failureOf([&] { ActionFrameDecoder::decodeFrame(directory.path(), 3, false, fallbackPolicy(), {}); }), 3);
}

TEST_F(ActionFrameDecoderTest, RefusesFramesLargerThanTheManifestSays) {
    const std::array<std::int64_t, 2> frameSize{64, 48};
    struct Case {
        std::uint32_t width, height;
        bool accepted;
    };
    // The manifest size bounds each side by itself. 64 by 48 just fits and smaller frames pass;
    // one pixel more on either side fails, and so does 48 by 64, which has the same number of
    // pixels but is too high.
    for (const auto& c :
         std::vector<Case>{{64, 48, true}, {32, 16, true}, {65, 48, false}, {64, 49, false}, {48, 64, false}}) {
        // Each round writes to the same name, so a frame has to be decoded before the next one is
        // made.
        const auto file = webp("frame", RGBAImage(c.width, c.height, 255));
        if (c.accepted) {
            EXPECT_EQ(ActionFrameDecoder::decodeFrame(file, 2, false, fallbackPolicy(), std::nullopt, frameSize).size,
                      (Size{static_cast<double>(c.width), static_cast<double>(c.height)}));
        } else {
            expectDecodeFailure(failureOf([&] {
                                    ActionFrameDecoder::decodeFrame(file, 2, false, fallbackPolicy(), std::nullopt,
                                                                    frameSize);
                                }),
                                2);
        }
    }
}

TEST_F(ActionFrameDecoderTest, RefusesFramesBeyondThePolicysLimitsBeforeDecoding) {
    // A copy of the fallback policy with small limits, so ordinary little images can cross them.
    auto narrow = DesktopPolicyProvider::fallback();
    narrow.policy.manifestCompatibility.actionVersion.limits.maxFrameWidthPx = 100;
    narrow.policy.manifestCompatibility.actionVersion.limits.maxFrameHeightPx = 50;
    // Exactly 100 by 50 is accepted: the limits are inclusive.
    EXPECT_EQ(ActionFrameDecoder::decodeFrame(webp("fits", RGBAImage(100, 50)), 1, false, narrow, {}).size,
              (Size{100, 50}));
    // This frame and the next hold far fewer pixels than the accepted one, 1010 and 510 against
    // 5000, so each side must be tested on its own.
    expectDecodeFailure(
        failureOf([&] { ActionFrameDecoder::decodeFrame(webp("wide", RGBAImage(101, 10)), 1, false, narrow, {}); }), 1);
    expectDecodeFailure(
        failureOf([&] { ActionFrameDecoder::decodeFrame(webp("tall", RGBAImage(10, 51)), 1, false, narrow, {}); }), 1);

    // Headers that declare more pixels than memory holds are refused from the header alone,
    // whatever the size limit asks for.
    for (const auto& [width, height] :
         std::vector<std::array<std::uint32_t, 2>>{{100000, 100000}, {0x7FFFFFFF, 0x7FFFFFFF}, {8193, 8192}}) {
        const auto file = directory / "huge.png";
        plovtern::testing::writeFile(file, pngHeaderOnly(width, height));
        expectDecodeFailure(
            failureOf([&] {
                ActionFrameDecoder::decodeFrame(file, 4, true, fallbackPolicy(), DesktopRenderFrameSizeLimit{256, 320});
            }),
            4);
    }
}

TEST_F(ActionFrameDecoderTest, DecodesAFrameOfASequenceWithinItsManifestSize) {
    ActionFrameSequence sequence;
    sequence.manifest.frameSize = {32, 32};
    // The second frame is one pixel wider than the manifest allows, so within one sequence the
    // first frame decodes and the second is refused.
    sequence.frameURLs = {webp("one", RGBAImage(32, 32, 255)), webp("two", RGBAImage(33, 32, 255))};

    const auto first = ActionFrameDecoder::decodeFrame(sequence, 1, true, fallbackPolicy(), std::nullopt);
    EXPECT_EQ(first.size, (Size{32, 32}));
    expectDecodeFailure(
        failureOf([&] { ActionFrameDecoder::decodeFrame(sequence, 2, true, fallbackPolicy(), std::nullopt); }), 2);
    // Frames are counted from 1, so with two of them 0, 3 and -1 are all out of range. They fail
    // like an unreadable image, with the index unchanged in the details.
    for (const std::int64_t index : {0, 3, -1}) {
        expectDecodeFailure(
            failureOf([&] { ActionFrameDecoder::decodeFrame(sequence, index, true, fallbackPolicy(), std::nullopt); }),
            index);
    }
}

}  // namespace
