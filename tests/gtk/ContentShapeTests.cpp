#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "GtkTesting.hpp"
#include "platform/gtk/ContentShape.hpp"

namespace plovtern::gtk {
namespace {

using plovtern::testing::makeImage;
using plovtern::testing::rgba;

// Pixel art, one character a pixel: '.' clear, 's' a soft shadow (alpha 46), 'a' an outer antialiased edge
// (30 %, 77), 'A' an inner one (70 %, 179), 'h' just under half (127), 'H' half (128), '#' opaque.
std::uint8_t contentShapeArtAlpha(char pixel) {
    switch (pixel) {
        case 's': return 46;
        case 'a': return 77;
        case 'A': return 179;
        case 'h': return 127;
        case 'H': return 128;
        case '#': return 255;
        default: return 0;
    }
}

// The shape as art: '#' where a window pixel is in the region.
std::vector<std::string> contentShapeAsArt(const std::vector<std::string>& art, std::uint8_t threshold) {
    const auto width = std::uint32_t(art.front().size()), height = std::uint32_t(art.size());
    const auto image = makeImage(width, height, [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t alpha = contentShapeArtAlpha(art[y][x]);
        return rgba(alpha / 2, 0, alpha / 4, alpha);  // premultiplied: no channel above alpha
    });
    const PanelContent content{image, {0, 0, double(width), double(height)}, {}, 1, 8};
    cairo_region_t* region =
        buildContentShape(content, {double(width), double(height)}, int(width), int(height), threshold);
    std::vector<std::string> shape(height, std::string(width, '.'));
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            if (cairo_region_contains_point(region, int(x), int(y))) shape[y][x] = '#';
    cairo_region_destroy(region);
    return shape;
}

TEST(ContentShape, TheBoundingShapeHoldsExactlyThePixelsAtLeastHalfCovered) {
    struct Case {
        const char* name;
        std::vector<std::string> art, bounding, input;
    };
    const std::vector<Case> cases{
        {"fully transparent", {"....", "...."}, {"....", "...."}, {"....", "...."}},
        {"a faint shadow ring",
         {".ssss.", "s....s", ".ssss."},
         {"......", "......", "......"},
         {".####.", "#....#", ".####."}},
        {"an antialiased figure over its shadow",
         {"..aAAa..", ".a####a.", "sA####As", "ssaAAass"},
         {"...##...", "..####..", ".######.", "...##..."},
         {"..####..", ".######.", "########", "########"}},
        {"the half-covered edge", {"hH", "Hh"}, {".#", "#."}, {"##", "##"}},
        {"an opaque body", {"###", "###"}, {"###", "###"}, {"###", "###"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(contentShapeAsArt(c.art, boundingShapeAlphaThreshold), c.bounding);
        // The pointer's rule is the content's own threshold: faint pixels still take clicks where they blend.
        EXPECT_EQ(contentShapeAsArt(c.art, 8), c.input);
    }
}

// An image drawn from pixel art as above (premultiplied: no channel above alpha).
BitmapImage artImage(const std::vector<std::string>& art) {
    BitmapImage image;
    image.width = std::uint32_t(art.front().size());
    image.height = std::uint32_t(art.size());
    image.bytesPerRow = std::size_t(image.width) * 4;
    image.pixels.assign(image.bytesPerRow * image.height, 0);
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t alpha = contentShapeArtAlpha(art[y][x]);
            std::uint8_t* p = image.pixels.data() + y * image.bytesPerRow + x * 4;
            p[0] = alpha / 2;
            p[3] = alpha;
        }
    return image;
}

// Whether the cache's shape is the one built for exactly this content, size and threshold.
::testing::AssertionResult isShapeOf(const cairo_region_t* cached, const PanelContent& content,
                                     const ContentShapeCache::Geometry& geometry) {
    cairo_region_t* built =
        buildContentShape(content, geometry.frame.size, geometry.width, geometry.height, geometry.threshold);
    const bool same = cairo_region_equal(cached, built);
    const int rectangles = cairo_region_num_rectangles(built);
    cairo_region_destroy(built);
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "a shape other than the one of threshold " << int(geometry.threshold)
                                         << " at " << geometry.width << " x " << geometry.height << " (" << rectangles
                                         << " runs)";
}

// The pointer's threshold and the bounding shape's, at a pet's size and at twice it: four different shapes of one
// image, each answered as built for it and each built once however the window alternates between them.
TEST(ContentShapeCache, AnImageHasAShapeForEachThresholdAndSize) {
    const auto image = std::make_shared<const BitmapImage>(artImage({"..aAAa..", ".a####a.", "sA####As", "ssaAAass"}));
    ContentShapeCache cache;
    std::vector<std::pair<PanelContent, ContentShapeCache::Geometry>> uses;
    for (const double scale : {1.0, 2.0}) {
        const Rect frame{0, 0, 8 * scale, 4 * scale};
        for (const std::uint8_t threshold : {std::uint8_t(8), boundingShapeAlphaThreshold}) {
            uses.push_back({PanelContent{image, frame, {}, 1, 8},
                            {frame, {}, threshold, int(frame.size.width), int(frame.size.height)}});
        }
    }
    for (int round = 0; round < 3; ++round) {
        for (const auto& [content, geometry] : uses) {
            SCOPED_TRACE(::testing::Message()
                         << "round " << round << ", threshold " << int(geometry.threshold) << " at " << geometry.width);
            EXPECT_TRUE(isShapeOf(cache.shape(content, geometry.frame.size, geometry), content, geometry));
        }
        EXPECT_EQ(cache.buildCount(), uses.size()) << "built again although kept";
    }
    EXPECT_EQ(cache.imageCount(), 1u);
}

// The cache knows an image by its address, but a freed image's address may hold a new image next: that one has a
// shape of its own.
TEST(ContentShapeCache, ANewImageAtAFreedImagesAddressHasItsOwnShape) {
    alignas(BitmapImage) unsigned char storage[sizeof(BitmapImage)];
    // Made and ended in place, so that the second image has the first one's address for sure.
    const auto inPlace = [&storage](BitmapImage image) {
        auto* at = new (storage) BitmapImage(std::move(image));
        return std::shared_ptr<const BitmapImage>(at, [](const BitmapImage* gone) { gone->~BitmapImage(); });
    };
    ContentShapeCache cache;
    const Rect frame{0, 0, 4, 2};
    const ContentShapeCache::Geometry geometry{frame, {}, 8, 4, 2};

    {
        const PanelContent firstContent{inPlace(artImage({"##..", "##.."})), frame, {}, 1, 8};
        EXPECT_TRUE(isShapeOf(cache.shape(firstContent, frame.size, geometry), firstContent, geometry));
    }

    const auto second = inPlace(artImage({"..##", "..##"}));
    const PanelContent secondContent{second, frame, {}, 1, 8};
    ASSERT_EQ(second.get(), reinterpret_cast<const BitmapImage*>(storage));
    EXPECT_TRUE(isShapeOf(cache.shape(secondContent, frame.size, geometry), secondContent, geometry))
        << "the freed image's shape";
    EXPECT_EQ(cache.buildCount(), 2u);
}

}  // namespace
}  // namespace plovtern::gtk
