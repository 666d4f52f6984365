/*
 * Draws simple shapes on a Canvas and reads single pixels of the resulting image. Shapes are given
 * in points with the origin at the lower left, while image rows are counted from the top, so the
 * tests convert between the two. Pixels are premultiplied RGBA bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "platform/Canvas.hpp"

namespace plovtern {
namespace {

std::array<int, 4> pixel(const BitmapImage& image, std::uint32_t x, std::uint32_t y) {
    // Counts x and y in pixels, not points, and steps rows by bytesPerRow. Nothing checks the
    // range, so both must lie inside the image.
    const std::uint8_t* p = image.pixels.data() + y * image.bytesPerRow + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

void fillRect(Canvas& canvas, const Rect& r, const Color& color) {
    canvas.moveTo(r.origin);
    canvas.lineTo({r.maxX(), r.minY()});
    canvas.lineTo({r.maxX(), r.maxY()});
    canvas.lineTo({r.minX(), r.maxY()});
    canvas.closePath();
    canvas.fill(color);
}

TEST(Canvas, OriginIsLowerLeftAndRowsComeTopFirst) {
    // At scale 2, 10 by 8 points become 20 by 16 pixels, and 20 pixels of 4 bytes make 80 bytes
    // per row. The rectangle's 4 points of height fill rows 8 to 15.
    Canvas canvas(10, 8, 2);
    fillRect(canvas, {{0, 0}, {10, 4}}, {0, 0, 1, 1});  // the bottom half
    const BitmapImage image = canvas.makeImage();
    ASSERT_EQ(image.width, 20u);
    ASSERT_EQ(image.height, 16u);
    EXPECT_EQ(image.bytesPerRow, 80u);
    EXPECT_EQ(pixel(image, 0, 0), (std::array<int, 4>{0, 0, 0, 0})) << "the top row stays transparent";
    EXPECT_EQ(pixel(image, 19, 7), (std::array<int, 4>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(image, 0, 8), (std::array<int, 4>{0, 0, 255, 255}));
    EXPECT_EQ(pixel(image, 19, 15), (std::array<int, 4>{0, 0, 255, 255}));
}

TEST(Canvas, ColoursArePremultipliedInRGBAOrder) {
    Canvas canvas(2, 2);
    // Premultiplied, red is 1 * 0.5 * 255 = 127.5 and green 0.5 * 0.5 * 255 = 63.75. The tolerance
    // of 1 leaves the rounding open.
    fillRect(canvas, {{0, 0}, {2, 2}}, {1, 0.5, 0, 0.5});
    const auto p = pixel(canvas.makeImage(), 1, 1);
    EXPECT_NEAR(p[0], 128, 1);
    EXPECT_NEAR(p[1], 64, 1);
    EXPECT_EQ(p[2], 0);
    EXPECT_NEAR(p[3], 128, 1);
}

TEST(Canvas, KeptPathStrokesAfterFillAndEllipseCoversItsMiddleOnly) {
    Canvas canvas(20, 20);
    canvas.addEllipse({{2, 2}, {16, 16}});
    // The true keeps the path after the fill, so the stroke below has an outline to draw.
    canvas.fill({1, 1, 1, 1}, true);
    canvas.setLineWidth(2);
    canvas.setRoundLineCaps();
    canvas.stroke({1, 0, 0, 1});
    const BitmapImage image = canvas.makeImage();
    EXPECT_EQ(pixel(image, 10, 10), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(image, 0, 0)[3], 0) << "the corner is outside the ellipse and its outline";
    EXPECT_EQ(pixel(image, 10, 2), (std::array<int, 4>{255, 0, 0, 255})) << "the kept path was stroked";
    // The path was consumed: a second fill paints nothing.
    canvas.fill({0, 1, 0, 1});
    EXPECT_EQ(canvas.makeImage(), image);
}

TEST(Canvas, ShadowFallsUnderTheShapeAtItsOffset) {
    Canvas canvas(40, 40);
    canvas.setShadow(CanvasShadow{{0, -6}, 2, {0, 0, 0, 1}});
    fillRect(canvas, {{10, 20}, {20, 10}}, {1, 1, 1, 1});
    const BitmapImage image = canvas.makeImage();
    // Rows top first: the shape covers rows 10..19, its shadow rows 16..25 (6 points lower, softened).
    EXPECT_EQ(pixel(image, 20, 15), (std::array<int, 4>{255, 255, 255, 255})) << "the shape stays on top";
    EXPECT_EQ(pixel(image, 20, 22), (std::array<int, 4>{0, 0, 0, 255})) << "inside the shadow, below the shape";
    // Row 25 is the last row of the unblurred shadow, so the blur must leave it partly covered.
    const int edge = pixel(image, 20, 25)[3];
    EXPECT_GT(edge, 0) << "the blur spreads past the hard edge";
    EXPECT_LT(edge, 255);
    EXPECT_EQ(pixel(image, 20, 8)[3], 0) << "nothing above the shape";
    EXPECT_EQ(pixel(image, 20, 30)[3], 0);
    canvas.setShadow(std::nullopt);
    // Points 0 to 5 from the bottom are rows 35 to 39 of 40.
    fillRect(canvas, {{0, 0}, {5, 5}}, {1, 1, 1, 1});
    EXPECT_EQ(pixel(canvas.makeImage(), 2, 36), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(canvas.makeImage(), 2, 39)[3], 255);
}

}  // namespace
}  // namespace plovtern
