/*
 * Exercises the 2D affine map, the edges of rectangles and the conversion of a rectangle measured
 * down from the top into one measured up from the bottom. The map tests send points through
 * `apply` and compare within 1e-9, because a rotation by pi/2 leaves rounding residue. The
 * conversion tests use whole numbers, so they can compare rectangles exactly. Both tables run
 * every row even after one fails, and the row's point or name identifies the failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/Geometry.hpp"
#include "platform/desktop/Screens.hpp"

namespace plovtern {
namespace {

void expectNear(Point actual, Point expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9);
    EXPECT_NEAR(actual.y, expected.y, 1e-9);
}

TEST(AffineTransform, MirrorFlipsXOnly) {
    // An exact comparison works here because scaling the identity by -1 and 1 leaves only entries
    // of -1, 0 and 1, and a negative zero still equals 0.
    const AffineTransform mirror = AffineTransform{}.scaled(-1, 1);
    EXPECT_EQ(mirror, (AffineTransform{-1, 0, 0, 1, 0, 0}));
    EXPECT_FALSE(mirror.isIdentity());
    EXPECT_TRUE(AffineTransform{}.isIdentity());
    expectNear(mirror.apply({3, 4}), {-3, 4});
}

TEST(AffineTransform, NewStepsApplyBeforeTheExistingMap) {
    // Scale, then rotate a quarter turn: the rotation reaches the point first, the scale second.
    const AffineTransform t = AffineTransform{}.scaled(2, 3).rotated(std::numbers::pi / 2);
    expectNear(t.apply({1, 0}), {0, 3});   // (1,0) turns to (0,1), then y is tripled
    expectNear(t.apply({0, 1}), {-2, 0});  // (0,1) turns to (-1,0), then x is doubled
    // The other order gives other values.
    const AffineTransform u = AffineTransform{}.rotated(std::numbers::pi / 2).scaled(2, 3);
    // Here the scale reaches the point first: (1,0) becomes (2,0) and then turns to (0,2), while
    // (0,1) becomes (0,3) and then turns to (-3,0).
    expectNear(u.apply({1, 0}), {0, 2});
    expectNear(u.apply({0, 1}), {-3, 0});
}

TEST(AffineTransform, InverseRoundTripsAndSingularHasNone) {
    AffineTransform t = AffineTransform{}.scaled(-1.5, 0.75).rotated(0.3);
    // The offset is written straight into the fields so that the inverse has to undo a translation
    // too. The scales give a determinant of -1.5 * 0.75 = -1.125, which the rotation keeps, so an
    // inverse exists.
    t.tx = 12;
    t.ty = -7;
    const auto inverse = t.inverted();
    ASSERT_TRUE(inverse.has_value());
    for (const Point p : {Point{0, 0}, Point{10, -3}, Point{-4.5, 200}}) {
        expectNear(inverse->apply(t.apply(p)), p);
        expectNear(t.apply(inverse->apply(p)), p);
    }
    EXPECT_FALSE(AffineTransform{}.scaled(0, 1).inverted().has_value());
    // No entry is zero, yet 1*4 - 2*2 = 0: the map flattens the plane onto a line, which cannot be
    // undone.
    EXPECT_FALSE((AffineTransform{1, 2, 2, 4, 0, 0}.inverted().has_value()));
    EXPECT_FALSE((AffineTransform{INFINITY, 0, 0, 1, 0, 0}.inverted().has_value()));
}

TEST(Geometry, ContainsTakesMinimumEdgesOnly) {
    const Rect r{{10, 20}, {30, 40}};
    struct Case { Point p; bool inside; };
    const Case cases[] = {{{10, 20}, true},   {{39.999, 59.999}, true}, {{40, 30}, false}, {{20, 60}, false},
                          {{9.999, 30}, false}, {{20, 19.999}, false},   {{25, 40}, true}};
    for (const Case& c : cases) EXPECT_EQ(r.contains(c.p), c.inside) << c.p.x << "," << c.p.y;
    EXPECT_FALSE(Rect({{0, 0}, {0, 10}}).contains({0, 5})) << "an empty rectangle holds nothing";
    EXPECT_TRUE(Rect({{10, 10}, {-10, -10}}).contains({5, 5})) << "negative sizes extend the other way";
    EXPECT_DOUBLE_EQ(r.midX(), 25);
    EXPECT_DOUBLE_EQ(r.midY(), 40);
}

TEST(ScreenRectFromTopLeftGlobal, ConvertsThroughTheDisplayItMeets) {
    // Primary 1440x900 at the origin; a 1920x1080 display to its right, bottom-aligned with it, so its
    // top-left bounds start 180 points above the primary's top.
    const std::vector<DisplayPlacement> displays = {
        {Rect{{0, 0}, {1440, 900}}, Rect{{0, 0}, {1440, 900}}},
        {Rect{{1440, 0}, {1920, 1080}}, Rect{{1440, -180}, {1920, 1080}}},
    };
    const std::optional<Rect> primary = Rect{{0, 0}, {1440, 900}};
    struct Case { const char* name; Rect topLeft; std::vector<DisplayPlacement> displays; std::optional<Rect> primary; Rect expected; };
    const Case cases[] = {
        {"on the primary", {{100, 50}, {200, 100}}, displays, primary, {{100, 750}, {200, 100}}},
        {"on the display to the right", {{1540, -80}, {300, 200}}, displays, primary, {{1540, 780}, {300, 200}}},
        {"across both: the first display met decides", {{1400, 100}, {100, 100}}, displays, primary,
         {{1400, 700}, {100, 100}}},
        {"meeting no display: against the primary's height", {{5000, 10}, {50, 40}}, displays, primary,
         {{5000, 850}, {50, 40}}},
        {"no displays and no primary: the fallback area", {{10, 10}, {50, 40}}, {}, std::nullopt,
         {{10, 750}, {50, 40}}},
        {"touching a display is not meeting it", {{1440, 0}, {10, 10}}, {displays[0]}, primary,
         {{1440, 890}, {10, 10}}},
    };
    // The new y is the display's top edge minus the distance below its top-left origin minus the
    // height. On the primary that is 900 - 50 - 100 = 750; on the right display the distance is
    // -80 + 180 = 100, giving 1080 - 100 - 200 = 780. The fallback row implies a height of 800,
    // since 800 - 10 - 40 = 750.
    for (const Case& c : cases)
        EXPECT_EQ(screenRectFromTopLeftGlobal(c.topLeft, c.displays, c.primary), c.expected) << c.name;
}

}  // namespace
}  // namespace plovtern
