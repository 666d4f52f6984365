/*
 * Builds tiny bitmaps and bitsets by hand and checks the masks, rectangles and point lookups
 * derived from them. Two vertical directions meet here: bitmap rows and mask bits run from the
 * top, while rectangles and the y of isVisible count from the bottom. The path goes from alpha
 * bytes through the policy's threshold to one bit a pixel, from there to the occupied rectangle,
 * and finally to the union of rectangles over several frames.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "FallbackPolicyTesting.hpp"
#include "animation/PetFrameHitTestMask.hpp"

using namespace plovtern;

namespace {

using plovtern::testing::fallbackPolicy;

// A premultiplied bitmap whose alpha bytes are given row by row from the top.
BitmapImage bitmapWithAlpha(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& alpha) {
    // Rows are packed without padding and the colour bytes stay 0, since only alpha matters to
    // these tests. An `alpha` shorter than the image leaves the remaining pixels transparent; a
    // longer one would write past the end.
    BitmapImage image{width, height, std::size_t{width} * 4,
                      std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::size_t i = 0; i < alpha.size(); ++i) image.pixels[i * 4 + 3] = alpha[i];
    return image;
}

Rect rect(double x, double y, double w, double h) { return Rect{{x, y}, {w, h}}; }

// The bits stay all zero while the rectangle is set freely, so tests using it see only what is
// done with the rectangles. The length rounds up to whole bytes: 50 x 50 pixels take 313.
PetFrameHitTestMask maskWithRect(std::int64_t width, std::int64_t height, std::optional<Rect> occupied) {
    PetFrameHitTestMask mask;
    mask.width = width;
    mask.height = height;
    mask.visibilityBitsetStorage.assign(static_cast<std::size_t>((width * height + 7) / 8), 0);
    mask.occupiedRect = occupied;
    return mask;
}

}  // namespace

TEST(PetFrameHitTestMask, VisibleOnlyAboveThePolicysAlphaThreshold) {
    // The alpha values below are chosen around 8, so a different policy value should stop the test
    // here instead of producing puzzling mismatches.
    ASSERT_EQ(fallbackPolicy().policy.frameGeometry.alphaThreshold, 8);
    // Alpha 0, 7, 8 hidden; 9 and 255 visible. Five pixels in one row.
    const auto mask = PetFrameHitTestMask::fromImage(bitmapWithAlpha(5, 1, {0, 7, 8, 9, 255}), fallbackPolicy());
    ASSERT_TRUE(mask);
    // The first pixel is the lowest bit of a byte, so pixels 3 and 4 set 0b00011000.
    EXPECT_EQ(mask->visibilityBitsetStorage, (std::vector<std::uint8_t>{0b00011000}));
    EXPECT_EQ(mask->occupiedRect, rect(3, 0, 2, 1));

    const auto hidden =
        PetFrameHitTestMask::fromImage(bitmapWithAlpha(3, 3, std::vector<std::uint8_t>(9, 8)), fallbackPolicy());
    ASSERT_TRUE(hidden);
    // Nine pixels need a second byte. An image without visible pixels still yields a mask, only
    // one without a rectangle.
    EXPECT_EQ(hidden->visibilityBitsetStorage, (std::vector<std::uint8_t>{0, 0}));
    EXPECT_FALSE(hidden->occupiedRect);
}

TEST(PetFrameHitTestMask, TopLeftPixelOfAThreeByTwoImage) {
    const auto mask = PetFrameHitTestMask::fromImage(bitmapWithAlpha(3, 2, {255, 0, 0, 0, 0, 0}), fallbackPolicy());
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->width, 3);
    EXPECT_EQ(mask->height, 2);
    EXPECT_EQ(mask->visibilityBitsetStorage, (std::vector<std::uint8_t>{0b00000001}));
    // Rows count from the bottom: the top row of two is row 1.
    EXPECT_EQ(mask->occupiedRect, rect(0, 1, 1, 1));
    // 0.1 x 3 falls in column 0 and 0.9 x 2 in row 1 from the bottom, which is the visible top
    // row. An x of 0.5 falls in column 1, which is hidden.
    EXPECT_TRUE(mask->isVisible(0.1, 0.9));
    EXPECT_FALSE(mask->isVisible(0.1, 0.1));
    EXPECT_FALSE(mask->isVisible(0.5, 0.9));
}

TEST(PetFrameHitTestMask, BoundingBoxAndBitOrderAcrossBytes) {
    // 4 x 3; visible: (row 0, col 3) = bit 3 and (row 2, col 1) = bit 9.
    std::vector<std::uint8_t> alpha(12, 0);
    alpha[3] = 200;
    alpha[9] = 10;
    const auto mask = PetFrameHitTestMask::fromImage(bitmapWithAlpha(4, 3, alpha), fallbackPolicy());
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->visibilityBitsetStorage, (std::vector<std::uint8_t>{0b00001000, 0b00000010}));
    // Columns 1 to 3 and all three rows are spanned, although only two pixels are visible: the
    // rectangle is a bounding box, not a statement about each pixel in it.
    EXPECT_EQ(mask->occupiedRect, rect(1, 0, 3, 3));
    // The rectangle worked out from the bits alone must agree with the one found while reading the
    // image.
    EXPECT_EQ(PetFrameHitTestMask::makeOccupiedRect(mask->visibilityBitsetStorage, 4, 3), mask->occupiedRect);
}

TEST(PetFrameHitTestMask, NoMaskForImagesWithoutPixelsOrWithTooFewBytes) {
    EXPECT_FALSE(PetFrameHitTestMask::fromImage(BitmapImage{}, fallbackPolicy()));
    EXPECT_FALSE(PetFrameHitTestMask::fromImage(BitmapImage{0, 4, 0, {}}, fallbackPolicy()));
    auto shortBitmap = bitmapWithAlpha(4, 4, {});
    // Leaves 48 of the 64 bytes that four rows of 16 need; reading by the claimed height would run
    // past the end.
    shortBitmap.pixels.resize(4 * 4 * 3);  // claims four rows, holds three
    EXPECT_FALSE(PetFrameHitTestMask::fromImage(shortBitmap, fallbackPolicy()));
    auto narrowRows = bitmapWithAlpha(4, 4, {});
    narrowRows.bytesPerRow = 12;  // rows narrower than four pixels
    EXPECT_FALSE(PetFrameHitTestMask::fromImage(narrowRows, fallbackPolicy()));
}

TEST(PetFrameHitTestMask, PointsOutsideTheFrameReadTheNearestEdgePixel) {
    // 3 x 2: only the bottom-right pixel (row 1 from the top, column 2) is visible.
    const auto mask = PetFrameHitTestMask::fromImage(bitmapWithAlpha(3, 2, {0, 0, 0, 0, 0, 255}), fallbackPolicy());
    ASSERT_TRUE(mask);
    struct Case {
        double x, y;
        bool visible;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Coordinates are scaled by the size, rounded down and held to the valid range: x = 1.0 gives
    // 3 and is taken back to column 2. 0.66 x 3 is 1.98, hence column 1, while 0.67 x 3 is 2.01,
    // hence column 2. Infinities end at the edges like other far points, and NaN must give false.
    for (const auto& c : std::vector<Case>{{0.99, 0.01, true},
                                           {1.0, 0.0, true},
                                           {7.5, -3.0, true},
                                           {-0.5, 0.0, false},
                                           {0.66, 0.0, false},  // column 1
                                           {0.67, 0.0, true},   // column 2
                                           {1.0, 0.5, false},   // the upper row
                                           {inf, -inf, true},
                                           {nan, nan, false}}) {
        EXPECT_EQ(mask->isVisible(c.x, c.y), c.visible) << c.x << ", " << c.y;
    }
    // A mask without pixels has no nearest edge pixel, so the answer is simply false.
    EXPECT_FALSE(PetFrameHitTestMask{}.isVisible(0.5, 0.5));
}

TEST(PetFrameHitTestMask, FromBitsetChecksItsLengthAndComputesTheRectangle) {
    // Bit 4 of a 3 x 3 mask is row 1, column 1. Nine bits need exactly two bytes, which is why one
    // byte and three bytes are both refused below.
    const auto mask = PetFrameHitTestMask::fromBitset(3, 3, {0b00010000, 0});  // centre pixel
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->occupiedRect, rect(1, 1, 1, 1));

    EXPECT_FALSE(PetFrameHitTestMask::fromBitset(3, 3, {0}));
    EXPECT_FALSE(PetFrameHitTestMask::fromBitset(3, 3, {0, 0, 0}));
    EXPECT_FALSE(PetFrameHitTestMask::fromBitset(0, 3, {}));
    // The product of -8 and -8 is 64, for which 8 bytes would be the right length. Only a check of
    // each side's sign can refuse this.
    EXPECT_FALSE(PetFrameHitTestMask::fromBitset(-8, -8, std::vector<std::uint8_t>(8)));
    // width x height overflows: refused before any arithmetic goes wrong.
    const auto huge = std::numeric_limits<std::int64_t>::max();
    EXPECT_FALSE(PetFrameHitTestMask::fromBitset(huge, huge, {}));
    EXPECT_FALSE(PetFrameHitTestMask::fromBitset(huge, 2, std::vector<std::uint8_t>(1)));
}

TEST(PetFrameHitTestMask, OccupiedRectOfABitset) {
    EXPECT_FALSE(PetFrameHitTestMask::makeOccupiedRect({}, 4, 4));
    EXPECT_FALSE(PetFrameHitTestMask::makeOccupiedRect({0, 0}, 4, 4));
    EXPECT_FALSE(PetFrameHitTestMask::makeOccupiedRect({0xFF}, 4, 0));
    // Padding bits past the last pixel are not pixels.
    EXPECT_EQ(PetFrameHitTestMask::makeOccupiedRect({0b11111110, 0b11111111}, 3, 3), rect(0, 0, 3, 3));
    // Only bit 8 of the second byte is a pixel: row 2 from the top, column 2, which is y = 0
    // counted from the bottom. The other seven bits lie beyond the ninth pixel.
    EXPECT_EQ(PetFrameHitTestMask::makeOccupiedRect({0, 0b11111111}, 3, 3), rect(2, 0, 1, 1));
}

TEST(PetFrameVisibleMask, UnitesTheRectanglesOfMasksSizedLikeTheFirst) {
    const auto visible = PetFrameVisibleMask::fromFrameMasks({maskWithRect(100, 100, rect(10, 10, 20, 20)),
                                                              maskWithRect(100, 100, rect(40, 0, 10, 10)),
                                                              maskWithRect(50, 50, rect(0, 0, 50, 50))});
    ASSERT_TRUE(visible);
    // The first two rectangles span x from 10 to 50 and y from 0 to 30, hence a size of 40 x 30.
    // Had the 50 x 50 mask been counted, the union would start at x = 0 and reach y = 50.
    EXPECT_EQ(*visible, (PetFrameVisibleMask{100, 100, rect(10, 0, 40, 30)}));

    EXPECT_FALSE(PetFrameVisibleMask::fromFrameMasks({}));
    // The first mask sets the size even without a rectangle of its own.
    EXPECT_FALSE(PetFrameVisibleMask::fromFrameMasks(
        {maskWithRect(10, 10, std::nullopt), maskWithRect(20, 20, rect(1, 1, 1, 1))}));
    // A mask without a rectangle adds nothing to the union; treating it as an empty rectangle at
    // the origin would stretch the result to (0, 0).
    EXPECT_EQ(PetFrameVisibleMask::fromFrameMasks(
                  {maskWithRect(10, 10, std::nullopt), maskWithRect(10, 10, rect(1, 2, 3, 4))}),
              (PetFrameVisibleMask{10, 10, rect(1, 2, 3, 4)}));
}
