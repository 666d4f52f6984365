/*
 * Checks the pet's leap toward a pointer, from measuring the visible body to landing and
 * reporting. A ScriptedPet supplies the window, its margins and the clock; the controller derives
 * the body from them, measures the pointer against it, and then refuses or leaps. Motion runs on
 * the scripted clock, so a test sees progress after advancing it. The outcome comes back both as
 * the return value of startToyPounce and through its finish callback, and the two do not have to
 * agree.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "petwindow/GeometryPrinting.hpp"
#include "petwindow/LocomotionTesting.hpp"
#include "support/NonFiniteNumbers.hpp"

using namespace plovtern;
using Access = PetWindowControllerTestAccess;
using plovtern::testing::notANumber;
using plovtern::testing::policyWith;
using plovtern::testing::rect;
using plovtern::testing::ScriptedPet;

namespace {

// A 164-point window whose visible body is 120 x 100: at 400, 300 the body is 422, 330, 120 x 100, centre 482, 380.
const EdgeInsets bodyInsets{34, 22, 30, 22};

// The pet at `origin` with the 120 x 100 body.
void placeBody(ScriptedPet& pet, Point origin) {
    // The margins run top, left, bottom, right with y pointing up, so the body starts 22 right of
    // and 30 above the window's origin: 164 - 22 - 22 = 120 wide, 164 - 34 - 30 = 100 high.
    pet.place(rect(origin.x, origin.y, 164, 164));
    pet.showBodyWithInsets(bodyInsets);
}

}  // namespace

// Oversized margins are cut until one point is left: 50 on a 10-point side becomes 9. When left
// and right together exceed the width, left keeps its 150 of 200 and right is cut to 49. A window
// already one point wide or high ignores its margins.
TEST(PetToyPounce, BodyFrameIsTheWindowLessItsSanitizedMargins) {
    struct Row {
        const char* name;
        Rect frame;
        EdgeInsets insets;
        Rect expected;
    };
    const std::vector<Row> rows{
        {"margins on every side", rect(400, 300, 164, 164), bodyInsets, rect(422, 330, 120, 100)},
        {"no margins", rect(400, 300, 164, 164), EdgeInsets{}, rect(400, 300, 164, 164)},
        {"one point wide is its own body", rect(10, 20, 1, 200), EdgeInsets{5, 5, 5, 5}, rect(10, 20, 1, 200)},
        {"one point high is its own body", rect(10, 20, 200, 1), EdgeInsets{5, 5, 5, 5}, rect(10, 20, 200, 1)},
        {"margins larger than the frame leave one point", rect(0, 0, 10, 10), EdgeInsets{50, 50, 50, 50},
         rect(9, 9, 1, 1)},
        {"left wins over right", rect(0, 0, 200, 100), EdgeInsets{0, 150, 0, 150}, rect(150, 0, 1, 100)},
        {"negative margins count as none", rect(5, 5, 100, 100), EdgeInsets{-5, -5, -5, -5}, rect(5, 5, 100, 100)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(PetWindowController::toyWandInteractionFrame(row.frame, row.insets), row.expected) << row.name;
    }
}

// Distance runs to the nearest point of the body, which spans x 422 to 542 and y 330 to 430, while
// the side is judged from the centre at x 482. Pointer 392, 290 is 30 left of and 40 below the
// corner, hence 50.
TEST(PetToyPounce, PointerContextMeasuresFromTheVisibleBody) {
    struct Row {
        const char* name;
        Point pointer;
        PetToyWandPointerZone zone;
        PetLocomotionDirection side;
        double distance;
    };
    using Zone = PetToyWandPointerZone;
    constexpr auto left = PetLocomotionDirection::left;
    constexpr auto right = PetLocomotionDirection::right;
    // Close up to 72 points, near up to 180.
    const std::vector<Row> rows{
        {"on the body", {450, 350}, Zone::close, left, 0},
        {"in the transparent margin", {410, 380}, Zone::close, left, 12},
        {"72 points right", {614, 380}, Zone::close, right, 72},
        {"72.5 points right", {614.5, 380}, Zone::near, right, 72.5},
        {"180 points right", {722, 380}, Zone::near, right, 180},
        {"180.5 points right", {722.5, 380}, Zone::far, right, 180.5},
        {"below left of the corner", {392, 290}, Zone::close, left, 50},
        {"straight above the middle counts as right", {482, 700}, Zone::far, right, 270},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPet pet;
        placeBody(pet, {400, 300});
        const auto context = pet.controller->currentToyWandPointerContext(row.pointer, 123.5, 2.25);
        ASSERT_TRUE(context.has_value());
        EXPECT_EQ(context->zone, row.zone);
        EXPECT_EQ(toString(context->direction), toString(row.side));
        EXPECT_DOUBLE_EQ(context->distance, row.distance);
        EXPECT_EQ(context->speed, 123.5);
        EXPECT_EQ(context->dwellDuration, 2.25);
    }
}

// The reach in these rows is 0.58 of the body's longer side, and the leap is 0.86 of the room
// beyond it. For the 1 x 200 window the reach is 116, the pointer is 400 from the centre, the room
// is 284 and the leap 244.24. At the right edge the window stops at 1298, where the body ends at
// 1298 + 22 + 120 = 1440; starting from 1290 leaves 8 points, too few to pounce.
TEST(PetToyPounce, LeapStopsShortOfThePointerWithinTheLimitsAndTheScreen) {
    struct Row {
        const char* name;
        Rect window;
        bool withBody;
        Point pointer;
        // The window's origin after the leap, not the body's; empty when the pounce must be
        // refused.
        std::optional<Point> landing;
    };
    // Body 120 x 100: reach 69.6. 300 points right: room 230.4, preferred 198.144 (room over 150), at most 207.36.
    const std::vector<Row> rows{
        {"300 points right", rect(400, 300, 164, 164), true, {782, 380}, Point{598.144, 300}},
        {"90 points right: room 20.4, within reach", rect(400, 300, 164, 164), true, {572, 380}, std::nullopt},
        {"400 points above: 155 up at most", rect(400, 300, 164, 164), true, {482, 780}, Point{400, 455}},
        // The 294.7-point leap keeps its direction sideways; its vertical part is cut to 155.
        {"400 above and 100 right", rect(400, 300, 164, 164), true, {582, 780}, Point{471.48278762782525, 455}},
        {"at the right edge, the pointer beyond it: 8 points",
         rect(1290, 300, 164, 164),
         true,
         {1672, 380},
         std::nullopt},
        {"near the right edge: held where the body meets it",
         rect(1270, 300, 164, 164),
         true,
         {1652, 380},
         Point{1298, 300}},
        {"far below: the body lands on the visible floor", rect(400, 60, 164, 164), true, {482, -400}, Point{400, -5}},
        // No visible margins reported: a 1-point-wide window is its own 200-point body.
        {"1 x 200 window", rect(400, 300, 1, 200), false, {800.5, 400}, Point{644.24, 300}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPet pet;
        pet.place(row.window);
        if (row.withBody) pet.showBodyWithInsets(bodyInsets);
        EXPECT_EQ(pet.controller->canStartToyPounce(row.pointer, 0), row.landing.has_value());
        EXPECT_EQ(pet.controller->canStartToyPounce(row.pointer, 5000), row.landing.has_value())
            << "the pointer's speed does not matter";

        int finished = 0;
        EXPECT_EQ(pet.controller->startToyPounce(row.pointer, 0, [&] { ++finished; }), row.landing.has_value());
        // One second outlasts the longest leap, 0.78 s, so the motion is over when the frame is
        // read.
        pet.base.advanceBy(1);
        if (row.landing) {
            EXPECT_NEAR(pet.frame().origin.x, row.landing->x, 1e-9);
            EXPECT_NEAR(pet.frame().origin.y, row.landing->y, 1e-9);
            EXPECT_EQ(pet.frame().size, row.window.size);
            EXPECT_EQ(finished, 1);
            // A finished leap also moves the remembered frame; left behind, it would still name
            // the spot the pet jumped from.
            EXPECT_EQ(pet.controller->lastPersistentWindowFrame(), pet.frame());
        } else {
            EXPECT_EQ(pet.frame(), row.window);
            EXPECT_EQ(finished, 0) << "a refused pounce never reports";
        }
        EXPECT_FALSE(pet.controller->isWindowMotionActive());
    }
}

TEST(PetToyPounce, FasterPointerMakesAQuickerLeapWithinTheDurationLimits) {
    struct Row {
        const char* name;
        Point pointer;
        double pointerSpeed;
        double duration;
    };
    // 320 points a second plus up to 115 for a pointer at 900 points a second; 0.28 to 0.78 s.
    const std::vector<Row> rows{
        {"at the boost's divisor: the full boost", {782, 380}, 900, 198.144 / 435},
        {"beyond it: still the full boost", {782, 380}, 5000, 198.144 / 435},
        {"half of it: half the boost", {782, 380}, 450, 198.144 / 377.5},
        {"still pointer: no boost", {782, 380}, 0, 198.144 / 320},
        {"negative speed: no boost", {782, 380}, -50, 198.144 / 320},
        {"not a number: no boost", {782, 380}, notANumber, 198.144 / 320},
        {"a short leap takes the minimum time", {586.6, 380}, 0, 0.28},
        {"a 360-point leap takes the maximum time", {1082, 380}, 0, 0.78},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPet pet;
        placeBody(pet, {400, 300});
        // advanceTo takes an absolute time, so the start is kept to place the checks 5 ms on
        // either side of the expected end.
        const double startedAt = pet.base.main->now();
        int finished = 0;
        ASSERT_TRUE(pet.controller->startToyPounce(row.pointer, row.pointerSpeed, [&] { ++finished; }));
        EXPECT_TRUE(pet.controller->isWindowMotionActive());
        EXPECT_FALSE(pet.controller->canStartToyPounce(row.pointer, 0)) << "one leap at a time";
        // This callback adds 10 rather than 1, so a report from the refused start would show up in
        // the count.
        EXPECT_FALSE(pet.controller->startToyPounce(row.pointer, 0, [&] { finished += 10; }));
        pet.base.main->advanceTo(startedAt + row.duration - 0.005);
        EXPECT_EQ(finished, 0);
        pet.base.main->advanceTo(startedAt + row.duration + 0.005);
        EXPECT_EQ(finished, 1);
        EXPECT_FALSE(pet.controller->isWindowMotionActive());
    }
}

// The result is false because no animation started, yet the finish callback has run. A caller must
// not read false as a promise of silence; a pounce refused for lack of room or a busy pet does
// stay silent.
TEST(PetToyPounce, LeapTooShortToAnimateCompletesAtOnce) {
    // Longer than the 24-point minimum of a pounce, shorter than a 250-point animation minimum.
    ScriptedPet pet(policyWith([](DesktopPolicy& p) { p.motion.windowMotion.toyPounceMinimumDistancePx = 250; }));
    placeBody(pet, {400, 300});
    const auto generation = Access::activeMotionGeneration(*pet.controller);
    int finished = 0;
    EXPECT_FALSE(pet.controller->startToyPounce({782, 380}, 0, [&] { ++finished; }));
    EXPECT_EQ(finished, 1) << "within the call";
    EXPECT_EQ(pet.frame(), rect(400, 300, 164, 164));
    EXPECT_FALSE(pet.controller->isWindowMotionActive());
    EXPECT_EQ(Access::activeMotionGeneration(*pet.controller), generation);
    // Gives a second, late report the chance to appear; it would raise the count to 2.
    pet.base.advanceBy(1);
    EXPECT_EQ(finished, 1);
}

// Unlike the leap that is too short to animate, this one returns true and moves the window, though
// its callback also runs inside the call. Code that starts a pounce must be ready for completion
// before startToyPounce returns.
TEST(PetToyPounce, LeapOfNoStepsLandsAtOnce) {
    // One step a second and no minimum: a 0.62 s leap has no step.
    ScriptedPet pet(policyWith([](DesktopPolicy& p) {
        p.motion.windowMotion.animationStepsPerSecond = 1;
        p.motion.windowMotion.animationStepMinimumCount = 0;
    }));
    placeBody(pet, {400, 300});
    int finished = 0;
    EXPECT_TRUE(pet.controller->startToyPounce({782, 380}, 0, [&] { ++finished; }));
    EXPECT_EQ(finished, 1);
    EXPECT_NEAR(pet.frame().origin.x, 598.144, 1e-9);
    EXPECT_FALSE(pet.controller->isWindowMotionActive());
    EXPECT_EQ(pet.controller->lastPersistentWindowFrame(), pet.frame());
}

TEST(PetToyPounce, NoPounceWhileThePetIsBusyOrResting) {
    struct Row {
        const char* name;
        std::function<void(PetWindowController&)> set;
    };
    const std::vector<Row> rows{
        {"do not disturb", [](PetWindowController& c) { c.setDoNotDisturbEnabled(true); }},
        {"a window motion", [](PetWindowController& c) { Access::setWindowMotionActive(c, true); }},
        {"a drag", [](PetWindowController& c) { Access::setUserDraggingWindow(c, true); }},
        {"a pending drop recovery", [](PetWindowController& c) { Access::setPendingDropRecoveryGeneration(c, 3); }},
        {"an edge peek session",
         [](PetWindowController& c) {
             Access::setEdgePeekSession(c,
                                        EdgePeekSession{EdgePeekMode::manual, PetLocomotionDirection::left, 300, 0, 5});
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPet pet;
        placeBody(pet, {400, 300});
        // Shows that this pointer is in pounce range before the state is set, so the refusal below
        // comes from that state alone.
        ASSERT_TRUE(pet.controller->canStartToyPounce({782, 380}, 0)) << "the idle pet pounces";
        row.set(*pet.controller);
        EXPECT_FALSE(pet.controller->canStartToyPounce({782, 380}, 0));
        int finished = 0;
        EXPECT_FALSE(pet.controller->startToyPounce({782, 380}, 0, [&] { ++finished; }));
        // Time moves on first so that a late report, or a leap begun despite the false result,
        // would be seen.
        pet.base.advanceBy(1);
        EXPECT_EQ(finished, 0);
        EXPECT_EQ(pet.frame(), rect(400, 300, 164, 164));
    }
}
