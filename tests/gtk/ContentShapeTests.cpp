#include <gtest/gtest.h>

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

}  // namespace
}  // namespace plovtern::gtk
