#include <gtest/gtest.h>

#include <cairo.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/CairoImage.hpp"

namespace plovtern {
namespace {

// Premultiplied RGBA bytes, four pixels in two rows: opaque red, half-covered green, clear, opaque mixed.
BitmapImage rgbaPicture() {
    return BitmapImage{2, 2, 8, {255, 0, 0, 255, 0, 128, 0, 128, 0, 0, 0, 0, 10, 20, 30, 255}};
}

std::vector<std::uint32_t> words(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<std::uint32_t> found;
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            std::uint32_t word = 0;
            std::memcpy(&word, data + row * stride + column * 4, 4);
            found.push_back(word);
        }
    return found;
}

// A picture held in cairo's order draws the very same ARGB words as the RGBA one converted, and its bytes turn back
// to RGBA unchanged.
TEST(CairoImage, BothByteOrdersGiveTheSameWordsAndTheOrderTurnsBackExactly) {
    const BitmapImage rgba = rgbaPicture();
    const BitmapImage bgra = BitmapImage::inByteOrder(rgba, PixelByteOrder::bgra);
    EXPECT_EQ(bgra.byteOrder, PixelByteOrder::bgra);
    EXPECT_EQ(bgra.rgbaAt(1, 0), (std::array<std::uint8_t, 4>{0, 128, 0, 128}));
    EXPECT_EQ(BitmapImage::inByteOrder(bgra, PixelByteOrder::rgba), rgba);

    const std::vector<std::uint32_t> expected{0xffff0000u, 0x80008000u, 0u, 0xff0a141eu};
    cairo_surface_t* converted = cairoSurfaceFromBitmap(rgba);
    cairo_surface_t* copied = cairoSurfaceFromBitmap(bgra);
    cairo_surface_t* shared = cairoSurfaceSharingBitmap(std::make_shared<const BitmapImage>(bgra));
    ASSERT_TRUE(converted && copied && shared);
    EXPECT_EQ(words(converted), expected);
    EXPECT_EQ(words(copied), expected);
    EXPECT_EQ(words(shared), expected);
    cairo_surface_destroy(converted);
    cairo_surface_destroy(copied);
    cairo_surface_destroy(shared);
}

// Showing a frame held in cairo's order copies nothing: the surface is the image's own pixels, and it keeps the
// image alive until it goes. An image in the other order gets a surface of its own.
TEST(CairoImage, ASurfaceSharesAPictureInCairosOrderAndKeepsItAlive) {
    auto image = std::make_shared<const BitmapImage>(BitmapImage::inByteOrder(rgbaPicture(), PixelByteOrder::bgra));
    const std::weak_ptr<const BitmapImage> watched = image;
    const unsigned char* pixels = image->pixels.data();
    cairo_surface_t* surface = cairoSurfaceSharingBitmap(image);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(cairo_image_surface_get_data(surface), pixels);
    image.reset();
    EXPECT_FALSE(watched.expired()) << "the surface let its pixels go";
    cairo_surface_destroy(surface);
    EXPECT_TRUE(watched.expired()) << "the image outlived its surface";

    const auto rgba = std::make_shared<const BitmapImage>(rgbaPicture());
    cairo_surface_t* own = cairoSurfaceSharingBitmap(rgba);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(cairo_image_surface_get_data(own), rgba->pixels.data());
    cairo_surface_destroy(own);
    EXPECT_EQ(cairoSurfaceSharingBitmap(std::make_shared<const BitmapImage>()), nullptr);
}

}  // namespace
}  // namespace plovtern
