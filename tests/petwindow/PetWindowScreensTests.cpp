/*
 * Checks how the pet window controller picks a screen and keeps the window's frame on it. The
 * first three tests build a controller on an in-memory desktop, attach or remove screens, place
 * the window, and compare the controller's answers with exact frames. The last test calls the
 * controller's static geometry functions with plain rectangles and needs no harness. Coordinates
 * grow upward, so a frame's origin is its bottom left corner.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "petwindow/GeometryPrinting.hpp"
#include "petwindow/PetWindowTesting.hpp"

using namespace plovtern;

using plovtern::testing::PetWindowHarness;
using plovtern::testing::rect;

TEST(PetWindowScreens, ConstrainedFrameKeepsTheSizeAndLetsOnlyTheBottomSinkALittle) {
    // Visible frame (0, 25, 1440, 875): the top at 900; the bottom may go down to 25 - 34 = -9.
    PetWindowHarness harness;
    const auto controller = harness.makeController();
    struct Row {
        const char* name;
        Rect frame;
        Point expected;
    };
    // With a 164 point window the highest origin is 900 - 164 = 736 and the rightmost is 1440 -
    // 164 = 1276. A frame too wide for the screen is aligned to the left edge. One too tall cannot
    // meet the top limit, since 900 - 1000 = -100, so its origin is held between -9 and 25.
    const std::vector<Row> rows{
        {"inside", rect(300, 300, 164, 164), {300, 300}},
        {"bottom within the tolerance", rect(300, 0, 164, 164), {300, 0}},
        {"bottom past the tolerance", rect(300, -100, 164, 164), {300, -9}},
        {"top above the visible frame", rect(300, 800, 164, 164), {300, 736}},
        {"past the left edge", rect(-50, 300, 164, 164), {0, 300}},
        {"past the right edge", rect(1400, 300, 164, 164), {1276, 300}},
        {"wider than the screen", rect(500, 300, 2000, 164), {0, 300}},
        {"taller than the screen: held between the tolerance and the bottom", rect(300, 200, 164, 1000), {300, 25}},
        {"taller than the screen, low", rect(300, -200, 164, 1000), {300, -9}},
    };
    for (const auto& row : rows) {
        const Rect constrained = controller->constrainedDisplayFrame(row.frame);
        EXPECT_EQ(constrained.origin, row.expected) << row.name;
        // Constraining only moves a frame; even the oversized ones keep their size.
        EXPECT_EQ(constrained.size, row.frame.size) << row.name;
    }
}

TEST(PetWindowScreens, TheWindowsScreenComesFirstThenThePrimaryThenAFixedArea) {
    PetWindowHarness harness;
    const auto controller = harness.makeController();  // primary (0, 0, 1440, 900), visible (0, 25, 1440, 875)
    const Rect primaryVisible = rect(0, 25, 1440, 875);
    const auto second = harness.desktop->addScreen(rect(1440, 0, 1920, 1080), rect(1440, 0, 1920, 1050));
    const Rect secondVisible = rect(1440, 0, 1920, 1050);

    // The window's own position selects the screen, so it has to be set before each query. Here
    // the top limit is 1050 - 164 = 886.
    controller->window().setFrame(rect(2000, 400, 164, 164));
    EXPECT_EQ(controller->currentScreenFrame(), secondVisible);
    // Kept on the window's own screen: pushed down from its top, not back onto the primary.
    EXPECT_EQ(controller->constrainedDisplayFrame(rect(2000, 1000, 164, 164)).origin, (Point{2000, 886}));

    controller->window().setFrame(rect(9000, 9000, 164, 164));  // on no screen
    EXPECT_EQ(controller->currentScreenFrame(), primaryVisible);
    EXPECT_EQ(controller->constrainedDisplayFrame(rect(9000, 9000, 164, 164)).origin, (Point{1276, 736}));

    // Both screens must go, because the primary would otherwise still answer for a window that is
    // on no screen.
    harness.desktop->removeScreen(second);
    harness.desktop->removeScreen(*harness.primaryScreen);
    EXPECT_EQ(controller->currentScreenFrame(), std::nullopt);
    // No screen at all: the 1280 x 800 area at the origin.
    EXPECT_EQ(controller->constrainedDisplayFrame(rect(9000, -9000, 164, 164)).origin, (Point{1116, -34}));
}

TEST(PetWindowScreens, OrderedVisibleFramesComeFromTheAttachedScreens) {
    PetWindowHarness harness;
    const auto controller = harness.makeController();                              // primary visible (0, 25, 1440, 875)
    harness.desktop->addScreen(rect(0, 900, 1440, 900), rect(0, 900, 1440, 875));  // above the primary
    harness.desktop->addScreen(rect(-1920, 0, 1920, 1080), rect(-1920, 0, 1920, 1050));  // left of it
    harness.desktop->addScreen(rect(1440, 0, 1280, 800), rect(1440, 0, 1280, 0));        // no usable height
    // Sorted by x, then by y from the bottom up, whatever the order of attachment; the screen with
    // zero visible height is left out.
    EXPECT_EQ(controller->orderedVisibleScreenFrames(),
              (std::vector<Rect>{rect(-1920, 0, 1920, 1050), rect(0, 25, 1440, 875), rect(0, 900, 1440, 875)}));
}

TEST(PetWindowScreens, ScreenAnswersOfTheControllerAreThoseOfTheScreenGeometry) {
    const std::vector<Rect> two{rect(0, 0, 1000, 800), rect(1000, 0, 1000, 800)};
    EXPECT_TRUE(PetWindowController::precedesInScreenOrder(rect(0, 25, 10, 10), rect(0, 900, 10, 10)));
    EXPECT_FALSE(PetWindowController::precedesInScreenOrder(rect(0, 900, 10, 10), rect(0, 25, 10, 10)));
    // The given screen frame matches the second screen to within half a point, and that outweighs
    // the window lying wholly on the first.
    EXPECT_EQ(PetWindowController::currentScreenIndex(rect(10, 10, 100, 100), rect(1000.5, 0.5, 999.5, 800.5), two),
              1u);
    // No screen matches (7, 7, 7, 7), so the window decides; it covers 50 points of each screen,
    // and the lower index is expected.
    EXPECT_EQ(PetWindowController::currentScreenIndex(rect(950, 10, 100, 100), rect(7, 7, 7, 7), two), 0u);
    // The frame touches the left and bottom edges alike, and bottom wins the tie.
    EXPECT_EQ(PetWindowController::nearestScreenEdge(rect(0, 25, 164, 164), rect(0, 25, 1440, 875)), "bottom");
    // The right side ends at 1266 + 164 = 1430, 10 points short of the edge.
    EXPECT_EQ(PetWindowController::nearestScreenEdge(rect(1266, 300, 164, 164), rect(0, 25, 1440, 875)), "right");
    // Insets widen the allowed range, letting each side overhang by its own amount: x runs from
    // -30 to 1000 - 200 + 50 = 850, y from -20 to 800 - 200 + 40 = 640.
    const EdgeInsets insets{.top = 40, .left = 30, .bottom = 20, .right = 50};
    EXPECT_EQ(
        PetWindowController::clampWindowFrameToVisibleBounds(rect(-100, -100, 200, 200), rect(0, 0, 1000, 800), insets),
        rect(-30, -20, 200, 200));
    EXPECT_EQ(
        PetWindowController::clampWindowFrameToVisibleBounds(rect(900, 700, 200, 200), rect(0, 0, 1000, 800), insets),
        rect(850, 640, 200, 200));
}
