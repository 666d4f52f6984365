/*
 * Checks the arithmetic that places a window on a screen, by passing literal rectangles to three
 * free functions and comparing the rectangle that comes back. One shrinks and shifts a given frame
 * into a visible frame, one picks a first frame clear of the pets, and one chooses the screen
 * whose visible frame applies. Each test walks a table of named cases and shares no state with the
 * others. Origins are bottom-left corners with y growing upward, so a frame's top edge is its y
 * plus its height.
 */
#include "controlpanel/ControlPanelWindowFrame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Geometry.hpp"

namespace plovtern {
namespace {

TEST(ControlPanelWindowFrame, AFrameIsFittedIntoTheVisibleFrameNeverBelowTheMinimum) {
    struct Case {
        const char* name;
        Rect frame, visible;
        Rect fitted;
    };
    const Size minimum{420, 360};
    const Rect fullHD{{0, 0}, {1920, 1050}};
    const Rect laptop{{0, 0}, {1366, 740}};
    // The size is cut to the screen first and the origin is then moved as little as possible. "Off
    // to the right" ends at x = 1366 - 800 = 566, and "above the top" at y = 740 - 500 = 240. The
    // minimum only limits the shrinking: a 300 by 200 frame that already fits is not enlarged to
    // 420 by 360.
    const std::vector<Case> cases{
        {"fits already", {{100, 100}, {800, 500}}, laptop, {{100, 100}, {800, 500}}},
        {"fits exactly", laptop, laptop, laptop},
        {"wider than the screen", {{-80, 145}, {2080, 760}}, fullHD, {{0, 145}, {1920, 760}}},
        {"taller than the screen", {{100, 20}, {800, 900}}, laptop, {{100, 0}, {800, 740}}},
        {"both, at the first launch's size", {{-357, -10}, {2080, 760}}, laptop, {{0, 0}, {1366, 740}}},
        {"off to the right", {{1200, 100}, {800, 500}}, laptop, {{566, 100}, {800, 500}}},
        {"off to the left", {{-300, 100}, {800, 500}}, laptop, {{0, 100}, {800, 500}}},
        {"off the bottom", {{100, -200}, {800, 500}}, laptop, {{100, 0}, {800, 500}}},
        {"above the top", {{100, 600}, {800, 500}}, laptop, {{100, 240}, {800, 500}}},
        // The minimum wins over the screen: the window's top-left corner, with its title, stays on it.
        {"screen smaller than the minimum", {{50, 50}, {2080, 760}}, {{0, 0}, {400, 300}}, {{0, -60}, {420, 360}}},
        {"smaller than the minimum already", {{10, 10}, {300, 200}}, {{0, 0}, {400, 300}}, {{10, 10}, {300, 200}}},
        {"a screen right of the primary", {{3000, 0}, {900, 800}}, {{1920, 25}, {1366, 743}},
         {{2386, 25}, {900, 743}}},
        {"a screen left of and below the primary", {{-100, -900}, {800, 500}}, {{-1366, -768}, {1366, 740}},
         {{-800, -768}, {800, 500}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rect fitted = fitFrameIntoVisibleFrame(c.frame, c.visible, minimum);
        EXPECT_EQ(fitted, c.fitted) << rectToString(fitted);
    }
}

// The first frame at the page's size beside the pets (two 164-point windows 44 points apart), never under them.
TEST(ControlPanelWindowFrame, TheFirstFrameOpensBesideThePetsInsideTheVisibleFrame) {
    struct Case {
        const char* name;
        Rect visible;
        std::vector<Rect> pets;
        Rect first;
    };
    const Size page{1400, 760};
    const Size minimum{420, 360};
    // Takes the left pet's bottom-left corner; the second starts 164 + 44 = 208 further right, so
    // the pair spans 372 points.
    const auto pair = [](double x, double y) {
        return std::vector<Rect>{{{x, y}, {164, 164}}, {{x + 208, y}, {164, 164}}};
    };
    // The frame is centred in the room that remains after a 24-point gap. With pets at x = 1504
    // the room ends at 1480, so x = (1480 - 1400) / 2 = 40. On the 800-wide screen the left room
    // is 384 - 24 = 360, under the minimum width of 420, so the frame goes above, from y = 164 +
    // 24 = 188.
    const std::vector<Case> cases{
        {"full HD, pets in the bottom-right corner: to their left, at the page's size",
         {{0, 0}, {1920, 1050}},
         pair(1504, 0),
         {{40, 145}, {1400, 760}}},
        {"full HD with a panel along the bottom", {{0, 40}, {1920, 1040}}, pair(1504, 40), {{40, 180}, {1400, 760}}},
        {"a 1366 x 768 laptop: all the room left of the pets",
         {{0, 0}, {1366, 740}},
         pair(950, 0),
         {{0, 0}, {926, 740}}},
        {"pets moved to the left: to their right", {{0, 0}, {1920, 1050}}, pair(44, 0), {{480, 145}, {1400, 760}}},
        {"no room beside them: above", {{0, 0}, {800, 600}}, pair(384, 0), {{0, 188}, {800, 412}}},
        {"no room around them: centred, as large as the screen",
         {{0, 0}, {640, 480}},
         pair(224, 0),
         {{0, 0}, {640, 480}}},
        {"no pets", {{0, 0}, {1920, 1050}}, {}, {{260, 145}, {1400, 760}}},
        {"pets on another screen", {{0, 0}, {1920, 1050}}, pair(2500, 0), {{260, 145}, {1400, 760}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rect first = firstFrameBeside(page, c.visible, c.pets, minimum, 24);
        EXPECT_EQ(first, c.first) << rectToString(first);
        // Fitting must leave a first frame unchanged, which shows that it already lies within the
        // screen.
        EXPECT_EQ(fitFrameIntoVisibleFrame(first, c.visible, minimum), first) << "not inside the visible frame";
    }
}

TEST(ControlPanelWindowFrame, TheScreenAFrameOpensOnIsTheOneHoldingMostOfIt) {
    const std::vector<Screen> screens{
        {1, {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1050}}, 1},
        {2, {{1920, 0}, {1366, 768}}, {{1920, 25}, {1366, 743}}, 1},
    };
    struct Case {
        const char* name;
        Rect frame;
        // Optional to match the function's result, which is empty when there are no screens.
        std::optional<Rect> visible;
    };
    // The larger overlap decides, not the origin: a frame from x = 1800 to 2600 has 120 points on
    // the primary and 680 on the second. One that touches no screen falls back to the first in the
    // list.
    for (const Case& c : std::vector<Case>{
             {"on the primary", {{100, 100}, {800, 500}}, screens[0].visibleFrame},
             {"mostly on the second", {{1800, 100}, {800, 500}}, screens[1].visibleFrame},
             {"mostly on the primary", {{1500, 100}, {800, 500}}, screens[0].visibleFrame},
             {"on no screen", {{5000, 5000}, {800, 500}}, screens[0].visibleFrame},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(visibleFrameForFrame(c.frame, screens), c.visible);
    }
    EXPECT_EQ(visibleFrameForFrame({{0, 0}, {800, 500}}, {}), std::nullopt);
}

}  // namespace
}  // namespace plovtern
