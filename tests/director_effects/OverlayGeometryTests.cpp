#include <gtest/gtest.h>

#include "ScreenEffectTesting.hpp"

namespace plovtern {
namespace {

TEST(OverlayGeometry, AnchorPointNamesAnEdgeMiddleAndElseTheCentre) {
    const Rect rect{{100, 200}, {40, 60}};
    const struct {
        const char* anchor;
        Point expected;
    } cases[] = {
        {"top", {120, 260}}, {"bottom", {120, 200}}, {"left", {100, 230}},
        {"right", {140, 230}}, {"center", {120, 230}}, {"Top", {120, 230}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DirectorScreenEffectOverlayController::anchorPoint(rect, c.anchor), c.expected) << c.anchor;
}

}  // namespace
}  // namespace plovtern
