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

TEST(ControlPanelWindowFrame, TheScreenAFrameOpensOnIsTheOneHoldingMostOfIt) {
    const std::vector<Screen> screens{
        {1, {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1050}}, 1},
        {2, {{1920, 0}, {1366, 768}}, {{1920, 25}, {1366, 743}}, 1},
    };
    struct Case {
        const char* name;
        Rect frame;
        std::optional<Rect> visible;
    };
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
