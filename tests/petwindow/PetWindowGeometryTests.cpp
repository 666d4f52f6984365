/*
 * Checks the screen geometry helpers without a window or a controller: the tests run tables of
 * rectangles through one helper each and compare the answers with worked-out ones. A rectangle is
 * an origin plus a size with y growing upwards, so a larger y lies higher on the desktop and a
 * screen's bottom edge is its origin's y. The EXPECT checks do not stop a test, so one run reports
 * all failing rows, by name or by rectangle.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "petwindow/GeometryPrinting.hpp"
#include "petwindow/PetWindowScreenGeometry.hpp"
#include "petwindow/PetWindowTesting.hpp"

using namespace plovtern;
using plovtern::testing::rect;

// The sort keys are minX, minY, width and height, a later one counting only when the earlier ones
// are equal. The system's own order carries no weight between unequal rectangles: the display at x
// = 0 moves behind the one at -1920 although it was listed first.
TEST(PetWindowScreenGeometry, OrdersUsableScreensLeftToRightThenBottomToTop) {
    struct Row {
        const char* name;
        std::vector<Rect> system;
        std::vector<Rect> ordered;
    };
    const std::vector<Row> rows{
        {"none", {}, {}},
        {"a display left of the primary comes first",
         {rect(0, 25, 1440, 875), rect(-1920, 0, 1920, 1055)},
         {rect(-1920, 0, 1920, 1055), rect(0, 25, 1440, 875)}},
        {"equal minX: the one stacked above comes after",
         {rect(0, 900, 1440, 875), rect(0, 25, 1440, 875)},
         {rect(0, 25, 1440, 875), rect(0, 900, 1440, 875)}},
        {"same origin: narrower first, then lower",
         {rect(0, 0, 800, 600), rect(0, 0, 800, 500), rect(0, 0, 700, 900)},
         {rect(0, 0, 700, 900), rect(0, 0, 800, 500), rect(0, 0, 800, 600)}},
        {"no height, no width or a negative size is no usable area",
         {rect(0, 25, 1440, 0), rect(1440, 0, 0, 1080), rect(3000, 0, -100, 100), rect(1440, 0, 1920, 1055)},
         {rect(1440, 0, 1920, 1055)}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(PetWindowScreenGeometry::orderedVisibleScreenFrames(row.system), row.ordered) << row.name;
    }
    // Equal rectangles never precede each other, so a stable sort keeps the system's order for them.
    EXPECT_FALSE(PetWindowScreenGeometry::precedesInScreenOrder(rect(0, 0, 10, 10), rect(0, 0, 10, 10)));
}

// The screen frame is compared with the list first, and the window's overlap decides only without
// a match. A window from x = 950 to 1050 covers 5000 square points of both screens and gets index
// 0; from 960 to 1060 it is 4000 against 6000, so index 1. An empty list also answers 0, so the
// result is no valid index there.
TEST(PetWindowScreenGeometry, CurrentScreenIndexMatchesWithinAPointElseTheMostCoveredScreen) {
    const std::vector<Rect> two{rect(0, 0, 1000, 800), rect(1000, 0, 1000, 800)};
    struct Row {
        const char* name;
        Rect window;
        Rect screen;
        std::vector<Rect> ordered;
        std::size_t expected;
    };
    const std::vector<Row> rows{
        {"empty list", rect(10, 10, 100, 100), rect(0, 0, 1000, 800), {}, 0},
        {"every component 0.5 off still matches", rect(10, 10, 100, 100), rect(1000.5, 0.5, 999.5, 800.5), two, 1},
        {"the screen frame wins over the window's position", rect(10, 10, 100, 100), rect(1000, 0, 1000, 800), two,
         1},
        {"one point off is no match: most covered", rect(1500, 10, 100, 100), rect(1, 0, 1000, 800), two, 1},
        {"one entry without a match", rect(5000, 5000, 100, 100), rect(7, 7, 7, 7), {rect(0, 0, 1000, 800)}, 0},
        {"equally on both: the lower index", rect(950, 10, 100, 100), rect(7, 7, 7, 7), two, 0},
        {"mostly on the second", rect(960, 10, 100, 100), rect(7, 7, 7, 7), two, 1},
        {"off every screen", rect(5000, 5000, 100, 100), rect(7, 7, 7, 7), two, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(PetWindowScreenGeometry::currentScreenIndex(row.window, row.screen, row.ordered), row.expected)
            << row.name;
    }
}

TEST(PetWindowScreenGeometry, NearestEdgeBreaksTiesAlphabetically) {
    // The usable area ends at x = 1440 and y = 900. Right and top distances run from the window's
    // far edges: a 164-point window at x = 1266 ends at 1430, 10 points from the right.
    const Rect screen = rect(0, 25, 1440, 875);
    struct Row {
        Rect window;
        const char* expected;
    };
    const std::vector<Row> rows{
        {rect(0, 25, 164, 164), "bottom"},     // left 0, bottom 0
        {rect(10, 300, 164, 164), "left"},
        {rect(1266, 300, 164, 164), "right"},  // right 10
        {rect(600, 726, 164, 164), "top"},     // top 10
        {rect(10, 500, 164, 164), "left"},     // left 10 before top 226
        {rect(1266, 726, 164, 164), "right"},  // right 10 = top 10
        {rect(10, 35, 164, 164), "bottom"},    // bottom 10 = left 10
        {rect(638, 380.5, 164, 164), "bottom"},  // top 355.5 = bottom 355.5, both below left = right 638
    };
    for (const auto& row : rows) {
        EXPECT_EQ(PetWindowScreenGeometry::nearestScreenEdge(row.window, screen), row.expected)
            << rectToString(row.window);
    }
}

TEST(PetWindowScreenGeometry, ClampLetsTheTransparentMarginsHangPastTheBounds) {
    const Rect bounds = rect(0, 0, 1000, 800);
    const EdgeInsets insets{.top = 40, .left = 30, .bottom = 20, .right = 50};
    struct Row {
        Rect frame;
        EdgeInsets insets;
        Point expected;
    };
    // With these insets x may run from 0 - 30 to 1000 - 200 + 50 = 850, and y from 0 - 20 to 800 -
    // 200 + 40 = 640. For the 1200-point-wide frame the high limit, -200, falls below the low one,
    // and the low one wins.
    const std::vector<Row> rows{
        {rect(-100, -100, 200, 200), insets, {-30, -20}},
        {rect(900, 700, 200, 200), insets, {850, 640}},
        {rect(-30, 640, 200, 200), insets, {-30, 640}},
        {rect(400, 300, 200, 200), insets, {400, 300}},
        {rect(-100, 900, 200, 200), {}, {0, 600}},
        // Wider and taller than the bounds: held at the low limits.
        {rect(300, 300, 1200, 900), {}, {0, 0}},
    };
    for (const auto& row : rows) {
        const Rect clamped = PetWindowScreenGeometry::clampWindowFrameToVisibleBounds(row.frame, bounds, row.insets);
        EXPECT_EQ(clamped.origin, row.expected) << rectToString(row.frame);
        EXPECT_EQ(clamped.size, row.frame.size) << rectToString(row.frame);
    }
}
