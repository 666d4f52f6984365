/*
 * Checks how the overlay controller turns rectangles, displays and effect targets into points and
 * identifiers. The expected values use desktop coordinates with y growing upwards. Anchor points
 * and display identifiers are computed without a desktop; the other tests need the harness for its
 * displays and pointer.
 */
#include <gtest/gtest.h>

#include "ScreenEffectTesting.hpp"

namespace plovtern {
namespace {

// The top edge is at y = 200 + 60 = 260. Names are case-sensitive, so "Top" falls back to the
// centre like any unknown name.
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

namespace plovtern {
namespace {

using testing::ScreenEffectHarness;
using Target = DirectorScreenEffectTarget;

// Half-open ranges give a shared edge to exactly one display: x = 1920 belongs to the right one.
// The point (2000, 900) is above that display's height of 800 and so on none.
TEST(OverlayGeometry, ScreenContainingTakesLowerAndLeftEdgesAndNotUpperAndRight) {
    ScreenEffectHarness h;
    const DisplayId right = h.desktop->addScreen({{1920, 0}, {1280, 800}}, {{1920, 0}, {1280, 800}}, 1);
    const struct {
        Point point;
        std::optional<DisplayId> expected;
    } cases[] = {
        {{0, 0}, h.primary},           {{1919.5, 1079.5}, h.primary}, {{1920, 0}, right},
        {{3199.9, 799.9}, right},      {{0, 1080}, std::nullopt},     {{3200, 10}, std::nullopt},
        {{-0.01, 10}, std::nullopt},   {{2000, 900}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = h.overlay->screen(c.point);
        EXPECT_EQ(found ? std::optional<DisplayId>(found->displayId) : std::nullopt, c.expected)
            << c.point.x << "," << c.point.y;
    }
}

// A display number of 0 means there is none, and the frame takes its place as x:y:width:height.
TEST(OverlayGeometry, DisplayIdIsTheNumberElseTheFrameInRoundTripText) {
    const struct {
        Screen screen;
        const char* expected;
    } cases[] = {
        {Screen{5, {{0, 0}, {1440, 900}}, {}, 1}, "5"},
        {Screen{0, {{0, 0}, {1440, 900}}, {}, 1}, "0.0:0.0:1440.0:900.0"},
        {Screen{0, {{-1280.5, 0.1}, {1280, 720.25}}, {}, 2}, "-1280.5:0.1:1280.0:720.25"},
    };
    for (const auto& c : cases) EXPECT_EQ(DirectorScreenEffectOverlayController::displayId(c.screen), c.expected);
}

// Without a target the pointer is used. The anchor "middle" is unknown and gives the pet's centre
// (1100, 250), and a screen point is passed through even when it lies off every display.
TEST(OverlayGeometry, TargetPointFromPointerPetAnchorOrScreenPoint) {
    ScreenEffectHarness h;
    h.desktop->movePointer({500, 400});
    const Rect pet{{1000, 200}, {200, 100}};
    const struct {
        std::optional<Target> target;
        Point expected;
    } cases[] = {
        {std::nullopt, {500, 400}},
        {Target{Target::Pointer{"locked", 12, -8}}, {512, 392}},
        {Target{Target::Pointer{"live", 0, 0}}, {500, 400}},
        // 20 points above the middle of the window's top edge.
        {Target{Target::Pet{"top", 0, 20}}, {1100, 320}},
        {Target{Target::Pet{"left", -5, 0}}, {995, 250}},
        {Target{Target::Pet{"middle", 0, 0}}, {1100, 250}},
        {Target{Target::ScreenPoint{-50, 7000}}, {-50, 7000}},
    };
    for (const auto& c : cases) {
        const Point point = h.overlay->targetPoint(c.target, pet);
        EXPECT_EQ(point, c.expected) << c.expected.x << "," << c.expected.y;
    }
}

}  // namespace
}  // namespace plovtern
