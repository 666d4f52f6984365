#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "petwindow/PetToyWandCursor.hpp"

using namespace plovtern;

namespace {

// Premultiplied RGBA of the pixel under a point of the image (y up, as it was drawn).
std::array<int, 4> at(const BitmapImage& image, double scale, Point point) {
    const auto x = static_cast<std::uint32_t>(point.x * scale);
    const auto y = static_cast<std::uint32_t>((42 - point.y) * scale);
    const std::uint8_t* p = image.pixels.data() + y * image.bytesPerRow + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

}  // namespace

TEST(PetToyWandCursor, IsA42PointImageAtTheRequestedScale) {
    for (const double scale : {1.0, 2.0}) {
        const BitmapImage image = PetToyWandCursor::makeImage(scale);
        const auto pixels = static_cast<std::uint32_t>(42 * scale);
        EXPECT_EQ(image.width, pixels);
        EXPECT_EQ(image.height, pixels);
        EXPECT_EQ(image.bytesPerRow, pixels * 4u);
        EXPECT_EQ(image.pixels.size(), image.bytesPerRow * pixels);
    }
}

TEST(PetToyWandCursor, DrawsAWandWithFeathersAndAKnotOnATransparentGround) {
    const double scale = 4;
    const BitmapImage image = PetToyWandCursor::makeImage(scale);
    // The corners stay clear: the wand runs from the upper left to the feathers at the lower right.
    for (const Point corner : {Point{0.5, 0.5}, Point{0.5, 41.5}, Point{41.5, 41.5}, Point{41.5, 0.5}}) {
        EXPECT_EQ(at(image, scale, corner)[3], 0) << corner.x << ", " << corner.y;
    }
    // The knot: near-black and nearly opaque.
    const auto knot = at(image, scale, {29.3, 9.6});
    EXPECT_GE(knot[3], 230);
    EXPECT_LE(std::max({knot[0], knot[1], knot[2]}), 40);
    // The stick, dark, half way along its curve.
    const auto stick = at(image, scale, {15.1, 27.4});
    EXPECT_GE(stick[3], 200);
    EXPECT_LE(std::max({stick[0], stick[1], stick[2]}), 60);
    // One feather each of pink, orange and teal, away from the knot.
    const auto pink = at(image, scale, {34, 11});
    EXPECT_GE(pink[3], 230);
    EXPECT_GT(pink[0], 200);
    EXPECT_LT(pink[1], 90);
    EXPECT_GT(pink[2], pink[1]) << "pink, not orange";
    const auto orange = at(image, scale, {30, 4.5});
    EXPECT_GE(orange[3], 230);
    EXPECT_GT(orange[0], 200);
    EXPECT_GT(orange[1], 110);
    EXPECT_LT(orange[2], 40);
    const auto teal = at(image, scale, {24.5, 9});
    EXPECT_GE(teal[3], 230);
    EXPECT_LT(teal[0], 80);
    EXPECT_GT(teal[1], 140);
    EXPECT_GT(teal[2], 160);
    // The soft shadow reaches just below the lowest feather tip, faintly.
    const int below = at(image, scale, {30, 1})[3];
    EXPECT_GT(below, 0);
    EXPECT_LT(below, 100);
}

TEST(PetToyWandCursor, CachedCursorIsDrawnOnceWithItsHotSpotAtTheKnotEnd) {
    const Cursor& first = PetToyWandCursor::cachedCursor();
    const Cursor& second = PetToyWandCursor::cachedCursor();
    ASSERT_TRUE(first.image);
    ASSERT_TRUE(first.image->image);
    EXPECT_EQ(first.image->image, second.image->image) << "the same image, not a second drawing";
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.image->scale, 1);
    EXPECT_EQ(first.image->hotSpot, (Point{30, 30}));
    EXPECT_EQ(*first.image->image, PetToyWandCursor::makeImage(1));
}
