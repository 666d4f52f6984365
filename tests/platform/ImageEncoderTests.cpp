// JPEG encoding, checked by decoding what it wrote.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/ImageDecoder.hpp"
#include "platform/ImageEncoder.hpp"
#include "support/ImageFixtures.hpp"

namespace plovtern {
namespace {

using testing::Corner;
using testing::markedBitmap;
using testing::quadrantMean;
using testing::roomy;

// Integer division puts the split at height / 2: of 32 rows, 0 to 15 take top and 16 to 31 take
// bottom, and with an odd height the middle row goes to bottom. Rows are packed at 4 bytes a pixel
// without padding, so 32 by 32 gives 128 bytes a row and 4096 in pixels.
BitmapImage filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> top,
                   std::array<std::uint8_t, 4> bottom) {
    BitmapImage image;
    image.width = width;
    image.height = height;
    image.bytesPerRow = width * 4u;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto& pixel = y < height / 2 ? top : bottom;
            image.pixels.insert(image.pixels.end(), pixel.begin(), pixel.end());
        }
    }
    return image;
}

TEST(ImageEncoderTest, AJPEGOfTheBitmapComesBack) {
    // Unequal sides and a mark in one corner make a swapped axis or a mirrored row order show up
    // in the checks below.
    const BitmapImage original = markedBitmap(64, 48, Corner::topRight);
    const std::string jpeg = ImageEncoder::encodeJPEG(original);
    // Stops here when the text is too short, because size() - 2 would wrap around below two bytes
    // and substr would throw.
    ASSERT_GT(jpeg.size(), 4u);
    // A JPEG opens with the marker FF D8, followed by the FF of the next marker, and closes with
    // FF D9.
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
    const BitmapImage decoded = ImageDecoder::decode(jpeg, roomy);
    EXPECT_EQ((ImagePixelSize{decoded.width, decoded.height}), (ImagePixelSize{64, 48}));
    EXPECT_EQ(testing::markedCorner(decoded), "top right");
    // The quality is the one asked for: lower costs detail and bytes.
    EXPECT_LT(ImageEncoder::encodeJPEG(original, 10).size(), jpeg.size());
    EXPECT_LT(jpeg.size(), ImageEncoder::encodeJPEG(original, 100).size());
}

// JPEG has no alpha: what is see-through is drawn on white, as a page would show it, never on black.
TEST(ImageEncoderTest, TransparencyIsDrawnOnWhite) {
    // Premultiplied: clear above, half-covering red below.
    const BitmapImage image = filled(32, 32, {0, 0, 0, 0}, {128, 0, 0, 128});
    const BitmapImage decoded = ImageDecoder::decode(ImageEncoder::encodeJPEG(image), roomy);
    EXPECT_TRUE(testing::looksLike(quadrantMean(decoded, Corner::topLeft), {255, 255, 255}, 4));
    // Premultiplied red over white adds what the white lets through: 255 - 128 = 127, so red is
    // 128 + 127 = 255 and green and blue are 127.
    EXPECT_TRUE(testing::looksLike(quadrantMean(decoded, Corner::bottomRight), {255, 127, 127}, 6));
}

TEST(ImageEncoderTest, RefusesWhatItCannotEncode) {
    const BitmapImage image = markedBitmap(8, 8, Corner::topLeft);
    EXPECT_THROW(ImageEncoder::encodeJPEG(image, 0), std::invalid_argument);
    EXPECT_THROW(ImageEncoder::encodeJPEG(image, 101), std::invalid_argument);
    EXPECT_THROW(ImageEncoder::encodeJPEG(BitmapImage{}), std::invalid_argument);
    BitmapImage short_ = image;
    short_.pixels.resize(10);
    EXPECT_THROW(ImageEncoder::encodeJPEG(short_), std::invalid_argument);
    BitmapImage tooWide = image;
    // The row length is 70000 * 4 = 280000 and the buffer matches it, so the width alone is left
    // to refuse: JPEG stores a side in 16 bits, at most 65535.
    tooWide.width = 70000;
    tooWide.bytesPerRow = 280000;
    tooWide.height = 1;
    tooWide.pixels.assign(280000, 0);
    EXPECT_THROW(ImageEncoder::encodeJPEG(tooWide), std::invalid_argument);
}

}  // namespace
}  // namespace plovtern
