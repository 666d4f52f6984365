/*
 * Checks the walks a pet's controller plans, by feeding it a fixed list of samples and comparing
 * the returned frames, direction and duration with values worked out by hand. Each table row
 * builds a fresh pet, and a typical one places it, loads the samples, asks for a plan and counts
 * the samples drawn. That count matters because samples are handed out in order: one draw too many
 * or too few shifts the later values, including the weight that picks a surface. The tests go from
 * single surfaces to busy states and the weighted choice, then to the asynchronous path that may
 * first read the window list.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "petwindow/GeometryPrinting.hpp"
#include "petwindow/LocomotionTesting.hpp"
#include "platform/async/Async.hpp"
#include "support/NonFiniteNumbers.hpp"

using namespace plovtern;
using Access = PetWindowControllerTestAccess;
using plovtern::testing::left;
using plovtern::testing::notANumber;
using plovtern::testing::policyWith;
using plovtern::testing::rect;
using plovtern::testing::right;
using plovtern::testing::ScriptedPet;

namespace {

constexpr auto desktop = PetLocomotionSurface::desktop;
constexpr auto systemBar = PetLocomotionSurface::systemBar;
constexpr auto windowTop = PetLocomotionSurface::windowTop;

// A side is open just when its walk action is installed, so rows about room or speed pass this
// list to leave both sides possible. The idle action alone gives no plan.
const std::vector<std::string> bothWalks{"walk_left", "walk_right", "idle_breathe"};

// The switch has no default case; the final return is reached just by a value outside the three
// enumerators.
std::string surfaceName(PetLocomotionSurface surface) {
    switch (surface) {
        case PetLocomotionSurface::desktop:
            return "desktop";
        case PetLocomotionSurface::windowTop:
            return "windowTop";
        case PetLocomotionSurface::systemBar:
            return "systemBar";
    }
    return "?";
}

// A 164-point pet walking from `start` (x, y) to `target` (x, y).
PetLocomotionPlan plan(PetLocomotionSurface surface, PetLocomotionDirection direction, Point start, Point target,
                       double duration) {
    // Direction and duration are taken as given, not derived from the frames, so a row must agree
    // with itself: 120 points to the right at 38 points a second needs `right`, a target x that is
    // 120 larger and a duration of 120.0 / 38.
    return PetLocomotionPlan{surface, direction, rect(start.x, start.y, 164, 164), rect(target.x, target.y, 164, 164),
                             duration};
}

// Two empty plans count as equal. The ASSERT leaves just this function on a mismatch, so the
// calling loop still goes on to its other checks and rows.
void expectPlan(const std::optional<PetLocomotionPlan>& actual, const std::optional<PetLocomotionPlan>& expected) {
    ASSERT_EQ(actual.has_value(), expected.has_value())
        << (actual ? "got a plan on " + surfaceName(actual->surface) + " toward " +
                         std::string(toString(actual->direction))
                   : std::string("got no plan"));
    // Both are set or both are empty from here on, so this one test guards the dereferences below.
    if (!expected) return;
    EXPECT_EQ(surfaceName(actual->surface), surfaceName(expected->surface));
    EXPECT_EQ(toString(actual->direction), toString(expected->direction));
    // Origins come out of fractional arithmetic such as 0.7 * 676, so they get a tolerance; the
    // size has to match exactly because a walk keeps the pet's size.
    const auto near = [](const Rect& a, const Rect& b, const char* what) {
        EXPECT_NEAR(a.origin.x, b.origin.x, 1e-9) << what;
        EXPECT_NEAR(a.origin.y, b.origin.y, 1e-9) << what;
        EXPECT_EQ(a.size, b.size) << what;
    };
    near(actual->startFrame, expected->startFrame, "start frame");
    near(actual->targetFrame, expected->targetFrame, "target frame");
    EXPECT_NEAR(actual->duration, expected->duration, 1e-9);
}

}  // namespace

// MARK: - Desktop

TEST(PetLocomotionPlanning, DesktopWalkKeepsItsHeightAndTakesDirectionAndSpeedFromTheSamples) {
    // The window's origin may lie from x 0 to 1276, which is 1440 less the 164-point pet, and from
    // y 25 to 736. At x 600 both sides have the 160 points of room; at 100 just the right has, and
    // at 1226 the right has 50 left. Samples 0.7 and 0.5 give right at 38 + 0.5 * 6 = 41 points a
    // second, and 41 * 3.2 = 131.2 points.
    struct Row {
        const char* name;
        Point origin;
        std::vector<std::string> actions;
        // The direction comes first if both sides are open, then the speed. With one open side the
        // first value is already the speed, so {1} at x 100 gives 44 * 3.2 = 140.8 points.
        std::vector<double> samples;
        std::optional<PetLocomotionPlan> expected;
        // Two for direction and speed, one when the side is forced, and none when no side is left,
        // since that refusal comes before any draw.
        int drawn;
    };
    // Stroll: 3.2 s at 38...44 points a second, at most 150 and at least 120 points; a side needs 160 points.
    // clang-format off
    const std::vector<Row> rows{
        {"0.7 walks right, the middle speed", {600, 300}, bothWalks, {0.7, 0.5},
         plan(desktop, right, {600, 300}, {731.2, 300}, 3.2), 2},
        {"exactly 0.5 walks right", {600, 300}, bothWalks, {0.5, 0},
         plan(desktop, right, {600, 300}, {721.6, 300}, 3.2), 2},
        {"below 0.5 walks left, the top speed", {600, 300}, bothWalks, {0.49, 1},
         plan(desktop, left, {600, 300}, {459.2, 300}, 3.2), 2},
        {"not a number walks left", {600, 300}, bothWalks, {notANumber, 0},
         plan(desktop, left, {600, 300}, {478.4, 300}, 3.2), 2},
        {"against the left edge: right without a direction sample", {100, 300}, bothWalks, {1},
         plan(desktop, right, {100, 300}, {240.8, 300}, 3.2), 1},
        {"against the right edge: left", {1226, 300}, bothWalks, {0},
         plan(desktop, left, {1226, 300}, {1104.4, 300}, 3.2), 1},
        {"off the left edge starts on the screen", {-50, 300}, bothWalks, {0},
         plan(desktop, right, {0, 300}, {121.6, 300}, 3.2), 1},
        {"above the top starts just under it", {600, 800}, bothWalks, {0.9, 0},
         plan(desktop, right, {600, 736}, {721.6, 736}, 3.2), 2},
        {"below the floor starts on it", {600, 0}, bothWalks, {0.9, 0},
         plan(desktop, right, {600, 25}, {721.6, 25}, 3.2), 2},
        {"only the left walk installed", {600, 300}, {"walk_left"}, {1},
         plan(desktop, left, {600, 300}, {459.2, 300}, 3.2), 1},
        {"only the right walk installed", {600, 300}, {"walk_right"}, {0},
         plan(desktop, right, {600, 300}, {721.6, 300}, 3.2), 1},
        {"no walk installed", {600, 300}, {"idle_breathe"}, {0.5, 0.5}, std::nullopt, 0},
        {"nothing installed", {600, 300}, {}, {0.5, 0.5}, std::nullopt, 0},
        {"the left walk but no room on the left", {100, 300}, {"walk_left"}, {0.5}, std::nullopt, 0},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPet pet(std::nullopt, row.actions);
        pet.place(rect(row.origin.x, row.origin.y, 164, 164));
        pet.samples.set(row.samples);
        // A desktop plan does not depend on the window list, so leaving it out must still give the
        // expected walk.
        expectPlan(pet.controller->makeLocomotionPlan(desktop, std::nullopt), row.expected);
        EXPECT_EQ(pet.samples.drawn(), row.drawn);
        // The plan may start somewhere other than the window: placed at x -50, the plan starts at
        // 0 while the window still sits at -50.
        EXPECT_EQ(pet.frame(), rect(row.origin.x, row.origin.y, 164, 164)) << "planning moves nothing";
    }
}

TEST(PetLocomotionPlanning, DesktopDistanceIsTheTimeAtTheSpeedHeldBetweenTheMinimumTheMaximumAndTheRoom) {
    // The duration is worked out again from the final distance. At 50 points a second, 3.2 s would
    // give 160 points; that is cut to 150 and takes 150 / 50 = 3 s. At 38, 1 s would give 38
    // points; that is raised to 120 and takes 120 / 38 s. At x 1166 the right side has 1276 - 1166
    // = 110 points, which overrides the 120-point minimum, and 110 / 44 = 2.5 s.
    struct Row {
        const char* name;
        // Edits the policy before the pet is built, so a row differs from the base policy just in
        // the values it sets.
        std::function<void(DesktopPolicy&)> change;
        double x;
        std::vector<double> samples;
        // Empty where the policy gives no usable walk. The narrow lane asks for 1277 + 164 = 1441
        // points on a screen 1440 wide, one too many. For the minimum distance, the same walk of
        // 131.2 points passes against 131 and fails against 132.
        std::optional<PetLocomotionPlan> expected;
    };
    // Calling an empty std::function throws, so a row without an edit passes this function that
    // does nothing.
    const auto noChange = [](DesktopPolicy&) {};
    // clang-format off
    const std::vector<Row> rows{
        {"faster than the maximum allows: 150 points",
         [](DesktopPolicy& p) { p.locomotion.surface.desktopSpeedRangePxPerSecond = {50, 60}; }, 600, {0.9, 0},
         plan(desktop, right, {600, 300}, {750, 300}, 3)},
        {"too short a time: the 120-point minimum", [](DesktopPolicy& p) { p.locomotion.stroll.durationSeconds = 1; },
         600, {0.9, 0}, plan(desktop, right, {600, 300}, {720, 300}, 120.0 / 38)},
        {"the room on the chosen side is the limit",
         [](DesktopPolicy& p) { p.locomotion.stroll.minimumDirectionSpacePx = 100; }, 1166, {0.9, 1},
         plan(desktop, right, {1166, 300}, {1276, 300}, 2.5)},
        {"speed range of three numbers", [](DesktopPolicy& p) {
             // The list is refused as a whole; the planner must not fall back on its first two or
             // its outer numbers.
             p.locomotion.surface.desktopSpeedRangePxPerSecond = {38, 40, 44};
         }, 600, {0.9, 0.5}, std::nullopt},
        {"speed range of one number",
         [](DesktopPolicy& p) { p.locomotion.surface.desktopSpeedRangePxPerSecond = {40}; }, 600, {0.9, 0.5},
         std::nullopt},
        {"zero duration", [](DesktopPolicy& p) { p.locomotion.stroll.durationSeconds = 0; }, 600, {0.9, 0.5},
         std::nullopt},
        {"negative speed", [](DesktopPolicy& p) { p.locomotion.surface.desktopSpeedRangePxPerSecond = {-5, -1}; },
         600, {0.9, 0.5}, std::nullopt},
        {"a walk exactly the minimum distance", [](DesktopPolicy& p) { p.motion.windowMotion.minimumDistancePx = 131; },
         600, {0.9, 0.5}, plan(desktop, right, {600, 300}, {731.2, 300}, 3.2)},
        {"a walk below the minimum distance", [](DesktopPolicy& p) { p.motion.windowMotion.minimumDistancePx = 132; },
         600, {0.9, 0.5}, std::nullopt},
        // With little room asked for, the lane edge cuts the walk to 10 points, under the 12-point minimum.
        {"cut by the lane edge below the minimum distance",
         [](DesktopPolicy& p) {
             // With these three lowered, the 1276 - 1266 = 10 points of room satisfy the stroll's
             // own limits of 0 and 5, which leaves the window motion minimum as the limit that
             // refuses the walk.
             p.locomotion.stroll.minDistancePx = 0;
             p.locomotion.stroll.minimumDirectionSpacePx = 5;
             p.locomotion.stroll.minimumVisibleDistancePx = 5;
         },
         1266, {0.9, 0.5}, std::nullopt},
        {"lane narrower than the pet and the shortest walk",
         [](DesktopPolicy& p) { p.locomotion.stroll.minDistancePx = 1277; }, 600, {0.9, 0.5}, std::nullopt},
        {"the unchanged policy", noChange, 600, {0.9, 0.5}, plan(desktop, right, {600, 300}, {731.2, 300}, 3.2)},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPet pet(policyWith(row.change));
        pet.place(rect(row.x, 300, 164, 164));
        pet.samples.set(row.samples);
        expectPlan(pet.controller->makeLocomotionPlan(desktop, std::nullopt), row.expected);
    }
}

// MARK: - System bar

TEST(PetLocomotionPlanning, SystemBarWalkStandsOnTheScreensFloorAndSpendsThreeSamples) {
    // From x 600 there are 676 points to the right and 600 to the left. With the lowest samples,
    // 20 s at 34 points a second would reach 680 points, but 0.7 of the room is 473.2, so the walk
    // takes 473.2 / 34, about 13.9 s. With the highest, 30 s at 48 would reach 1440, the room is
    // 600, and 600 / 48 = 12.5 s. The share of the room is the limit in both, so the returned
    // duration is not the drawn one.
    struct Row {
        const char* name;
        // The y given here is not kept: the walk starts on the floor, at 25 + 4 = 29.
        Point origin;
        // A bottom inset lowers the window by its size, up to 30 points: 29 - 20 = 9 for an inset
        // of 20, and 29 - 30 = -1 for one of 50.
        std::optional<EdgeInsets> insets;
        std::function<void(DesktopPolicy&)> change;
        std::vector<double> samples;
        std::optional<PetLocomotionPlan> expected;
    };
    const auto noChange = [](DesktopPolicy&) {};
    // Duration 20...30 s, speed 34...48 points a second, 0.7...1 of the room on the chosen side; the feet
    // stand 4 points above the visible frame's bottom (25).
    // clang-format off
    const std::vector<Row> rows{
        {"lowest samples, right: 0.7 of 676 points", {600, 300}, std::nullopt, noChange, {0.9, 0, 0, 0},
         plan(systemBar, right, {600, 29}, {1073.2, 29}, 473.2 / 34)},
        {"highest samples, left: all 600 points", {600, 300}, std::nullopt, noChange, {0.1, 1, 1, 1},
         plan(systemBar, left, {600, 29}, {0, 29}, 12.5)},
        {"a transparent margin below the body hangs over the floor", {600, 300}, EdgeInsets{0, 0, 20, 0}, noChange,
         {0.9, 0, 0, 0}, plan(systemBar, right, {600, 9}, {1073.2, 9}, 473.2 / 34)},
        {"a margin deeper than the limit hangs 30 points", {600, 300}, EdgeInsets{0, 0, 50, 0}, noChange,
         {0.9, 0, 0, 0}, plan(systemBar, right, {600, -1}, {1073.2, -1}, 473.2 / 34)},
        {"ratio range of three numbers: only the shortest walk", {600, 300}, std::nullopt,
         [](DesktopPolicy& p) { p.locomotion.surface.systemBarMaximumDistanceRatioRange = {0.7, 0.8, 1}; },
         {0.9, 0, 0, 0}, plan(systemBar, right, {600, 29}, {720, 29}, 120.0 / 34)},
        {"duration range of one number", {600, 300}, std::nullopt,
         [](DesktopPolicy& p) { p.locomotion.surface.durationRangeSeconds = {25}; }, {0.9, 0.5, 0.5, 0.5},
         std::nullopt},
        {"speed range of three numbers", {600, 300}, std::nullopt,
         [](DesktopPolicy& p) { p.locomotion.surface.systemBarSpeedRangePxPerSecond = {34, 40, 48}; },
         {0.9, 0.5, 0.5, 0.5}, std::nullopt},
        {"the desktop's ranges are not used", {600, 300}, std::nullopt,
         [](DesktopPolicy& p) {
             // The expected plan equals that of the first row, so a system bar walk must neither
             // use nor validate the ranges of the other two surfaces.
             p.locomotion.surface.desktopSpeedRangePxPerSecond = {};
             p.locomotion.surface.windowTopSpeedRangePxPerSecond = {};
         },
         {0.9, 0, 0, 0}, plan(systemBar, right, {600, 29}, {1073.2, 29}, 473.2 / 34)},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPet pet(policyWith(row.change));
        pet.place(rect(row.origin.x, row.origin.y, 164, 164));
        // The insets belong to the shown body, so they have to be in place before the plan is
        // made.
        if (row.insets) pet.showBodyWithInsets(*row.insets);
        pet.samples.set(row.samples);
        expectPlan(pet.controller->makeLocomotionPlan(systemBar, std::nullopt), row.expected);
        // Four are spent even in the rows whose range is refused, so a bad policy list does not
        // shift the samples of whatever is planned next.
        EXPECT_EQ(pet.samples.drawn(), 4) << "direction, duration, speed, distance";
    }
}

TEST(PetLocomotionPlanning, SystemBarIsTheFloorOfTheScreenThePetIsOn) {
    // On the right-hand screen the lane ends at 1440 + 1280 - 164 = 2556, so from x 2000 there are
    // 556 points, 0.7 of them is 389.2, and the feet stand at 0 + 4. On the upper screen the floor
    // gives 900 + 4 = 904.
    struct Row {
        const char* name;
        Point origin;
        PetLocomotionPlan expected;
    };
    // Right of the primary: visible 1440, 0, 1280 x 1000. Above it: visible 0, 900, 1440 x 875.
    // clang-format off
    const std::vector<Row> rows{
        {"the primary screen", {600, 300}, plan(systemBar, right, {600, 29}, {1073.2, 29}, 473.2 / 34)},
        {"the screen to the right", {2000, 500}, plan(systemBar, right, {2000, 4}, {2389.2, 4}, 389.2 / 34)},
        {"the screen above", {600, 1200}, plan(systemBar, right, {600, 904}, {1073.2, 904}, 473.2 / 34)},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPet pet;
        // The added screens are there in each row, so just the pet's position tells the planner
        // whose floor to use.
        pet.base.desktop->addScreen(rect(1440, 0, 1280, 1024), rect(1440, 0, 1280, 1000));
        pet.base.desktop->addScreen(rect(0, 900, 1440, 900), rect(0, 900, 1440, 875));
        pet.place(rect(row.origin.x, row.origin.y, 164, 164));
        pet.samples.set({0.9, 0, 0, 0});
        expectPlan(pet.controller->makeLocomotionPlan(systemBar, std::nullopt), row.expected);
    }
}

// MARK: - Window top

TEST(PetLocomotionPlanning, WindowTopWalkFollowsTheFrontWindowsTopWithinTheScreen) {
    // For the window at x 300, 800 wide, the lane runs from 300 to 1100 - 164 = 936. From 400 the
    // left has just 100 points, so right is forced; the right has 536, and 0.75 of that is 402,
    // walked at 49 points a second. For the window at x 100, 1200 wide, the lane runs from 100 to
    // 1136 and both sides are open. To the right, 0.875 * 536 = 469 points at 56 a second take
    // 8.375 s.
    struct Row {
        const char* name;
        // A window that leaves the screen has its lane cut there: the one at -200 ends at 600, so
        // the lane is 0 to 436. From x 100 that leaves 336 points, 0.75 of them is 252, and 252 /
        // 42 = 6 s.
        Rect window;
        // The pet has to overlap the window sideways: at 1045 it covers 1100 - 1045 = 55 points
        // and is refused, at 1040 it covers 60 and passes. The walk then starts at the lane's end,
        // 936, and not at 1040; 0.75 of the 636 points to the left is 477.
        Point origin;
        std::optional<EdgeInsets> insets;
        std::function<void(DesktopPolicy&)> change;
        // Duration, speed and share of the room, with a direction in front when both sides are
        // open.
        std::vector<double> samples;
        // The top needs headroom: at 876 it is 24 points under 900 and gives no plan, at 875 it is
        // 25 under and does. The feet would then stand at 879, but the start is held at 736 to
        // keep the pet on the screen.
        std::optional<PetLocomotionPlan> expected;
    };
    const auto noChange = [](DesktopPolicy&) {};
    // Duration 20...30 s, speed 42...56 points a second, 0.75...1 of the room; the feet 4 points above the top.
    // clang-format off
    const std::vector<Row> rows{
        {"left of the window's middle: only right, no direction sample", rect(300, 100, 800, 500), {400, 650},
         std::nullopt, noChange, {0.5, 0.5, 0}, plan(windowTop, right, {400, 604}, {802, 604}, 402.0 / 49)},
        {"all the room to the window's right end", rect(300, 100, 800, 500), {400, 650}, std::nullopt, noChange,
         {0, 0, 1}, plan(windowTop, right, {400, 604}, {936, 604}, 536.0 / 42)},
        {"a short duration walks the 120-point minimum", rect(300, 100, 800, 500), {400, 650}, std::nullopt,
         [](DesktopPolicy& p) { p.locomotion.surface.durationRangeSeconds = {2, 4}; }, {0, 0, 1},
         plan(windowTop, right, {400, 604}, {520, 604}, 120.0 / 42)},
        {"the lane ends at the screen's edge", rect(-200, 100, 800, 500), {100, 650}, std::nullopt, noChange,
         {0, 0, 0}, plan(windowTop, right, {100, 604}, {352, 604}, 6)},
        {"room both ways: the direction sample first", rect(100, 100, 1200, 180), {600, 300}, std::nullopt, noChange,
         {0.6, 1, 1, 0.5}, plan(windowTop, right, {600, 284}, {1069, 284}, 8.375)},
        {"a transparent margin below the body hangs over the top", rect(100, 100, 1200, 180), {600, 300},
         EdgeInsets{0, 0, 20, 0}, noChange, {0.4, 1, 1, 0.5},
         plan(windowTop, left, {600, 264}, {162.5, 264}, 437.5 / 56)},
        {"top 24 points under the screen's top", rect(300, 376, 800, 500), {400, 650}, std::nullopt, noChange,
         {0.5, 0.5, 0}, std::nullopt},
        {"top 25 points under the screen's top", rect(300, 375, 800, 500), {400, 650}, std::nullopt, noChange,
         {0.5, 0.5, 0}, plan(windowTop, right, {400, 736}, {802, 736}, 402.0 / 49)},
        {"window too narrow for pet and walk", rect(300, 100, 200, 500), {320, 650}, std::nullopt, noChange,
         {0.5, 0.5, 0}, std::nullopt},
        {"pet only 55 points over the window", rect(300, 100, 800, 500), {1045, 650}, std::nullopt, noChange,
         {0.5, 0.5, 0}, std::nullopt},
        {"pet 60 points over the window", rect(300, 100, 800, 500), {1040, 650}, std::nullopt, noChange,
         {0.5, 0.5, 0}, plan(windowTop, left, {936, 604}, {459, 604}, 477.0 / 49)},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPet pet(policyWith(row.change));
        pet.place(rect(row.origin.x, row.origin.y, 164, 164));
        if (row.insets) pet.showBodyWithInsets(*row.insets);
        // The planner works from the list it is handed, so the window has to be added before
        // windowList() is called.
        pet.addFrontWindow(row.window);
        pet.samples.set(row.samples);
        expectPlan(pet.controller->makeLocomotionPlan(windowTop, pet.windowList()), row.expected);
        // A plan takes all its samples; a refused lane takes none.
        EXPECT_EQ(pet.samples.drawn(), row.expected ? static_cast<int>(row.samples.size()) : 0);
    }
}

TEST(PetLocomotionPlanning, WindowTopNeedsTheWindowListAndAFrontWindow) {
    // One pet goes through all the calls. The refused ones must not draw, so the three samples are
    // still there for the last one, where right is forced and no direction is needed.
    ScriptedPet pet;
    pet.place(rect(400, 650, 164, 164));
    pet.samples.set({0.5, 0.5, 0});
    EXPECT_FALSE(pet.controller->makeLocomotionPlan(windowTop, std::nullopt)) << "no window list";
    EXPECT_FALSE(pet.controller->makeLocomotionPlan(windowTop, std::vector<WindowInfo>{})) << "no windows";
    // Too small to stand on: under the 160 x 120 a front window needs.
    pet.addFrontWindow(rect(300, 100, 150, 500));
    EXPECT_FALSE(pet.controller->makeLocomotionPlan(windowTop, pet.windowList())) << "no window qualifies";
    EXPECT_EQ(pet.samples.drawn(), 0);
    pet.addFrontWindow(rect(300, 100, 800, 500));
    // The small window has not been removed, so it must not block the larger one that qualifies.
    EXPECT_TRUE(pet.controller->makeLocomotionPlan(windowTop, pet.windowList()));
}

// MARK: - Refusals and the choice between surfaces

TEST(PetLocomotionPlanning, NoPlanWhileThePetIsBusyOrResting) {
    struct Row {
        const char* name;
        // Puts the pet into one busy state. Position, window and samples stay as they were for the
        // idle plan, so the state is the one thing that differs.
        std::function<void(PetWindowController&)> set;
    };
    // clang-format off
    const std::vector<Row> rows{
        {"do not disturb", [](PetWindowController& c) { c.setDoNotDisturbEnabled(true); }},
        {"a window motion", [](PetWindowController& c) { Access::setWindowMotionActive(c, true); }},
        {"a drag", [](PetWindowController& c) { Access::setUserDraggingWindow(c, true); }},
        {"a pending drop recovery", [](PetWindowController& c) { Access::setPendingDropRecoveryGeneration(c, 3); }},
        {"an edge peek session",
         [](PetWindowController& c) {
             Access::setEdgePeekSession(c, EdgePeekSession{EdgePeekMode::manual, left, 300, 0, 5});
         }},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPet pet;
        pet.place(rect(600, 300, 164, 164));
        pet.addFrontWindow(rect(100, 100, 1200, 180));
        // An open choice takes eleven values here: 2 for the desktop, 4 for the system bar, 4 for
        // the window top and 1 for the weight.
        pet.samples.set({0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5});
        // Without this check, a setup in which no walk was possible anyway would let the refusals
        // below pass.
        ASSERT_TRUE(pet.controller->makeLocomotionPlan(std::nullopt, pet.windowList())) << "the idle pet walks";
        // Loading a list also restarts the drawn count, which the check for 0 below relies on.
        pet.samples.set({0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5});
        row.set(*pet.controller);
        EXPECT_FALSE(pet.controller->makeLocomotionPlan(std::nullopt, pet.windowList()));
        // Naming a surface must not get around the busy state.
        for (const auto surface : {desktop, systemBar, windowTop}) {
            EXPECT_FALSE(pet.controller->makeLocomotionPlan(surface, pet.windowList())) << surfaceName(surface);
        }
        // The refusal comes before the first draw, so a busy pet uses up no samples.
        EXPECT_EQ(pet.samples.drawn(), 0);
    }
}

TEST(PetLocomotionPlanning, WeightedChoiceNeverPicksASurfaceWeightedZeroOrLess) {
    // The sample is scaled by the total weight, which is 1 in the first rows, and the weights are
    // taken off in order until it falls inside one. 0.7 less 0.64 leaves 0.06, inside 0.2, so the
    // system bar. 0.9 less 0.64 and 0.2 leaves 0.06, inside 0.16, so the window top. A sample of 1
    // uses up the whole total and goes to the last positive weight.
    struct Row {
        const char* name;
        double desktopWeight, systemBarWeight, windowTopWeight;
        double sample;
        // Has to be set in each row, because it is dereferenced below without a check. The case
        // with no result is tested after the loop.
        std::optional<PetLocomotionSurface> expected;
        // Zero when no weight is positive: there is nothing to weigh, so the sample of 0.9 stays
        // unused.
        int drawn;
    };
    // clang-format off
    const std::vector<Row> rows{
        {"0 picks the first", 0.64, 0.2, 0.16, 0, desktop, 1},
        {"0.5 is within the first weight", 0.64, 0.2, 0.16, 0.5, desktop, 1},
        {"0.7 is past the first weight", 0.64, 0.2, 0.16, 0.7, systemBar, 1},
        {"0.9 is past the first two", 0.64, 0.2, 0.16, 0.9, windowTop, 1},
        {"1 picks the last", 0.64, 0.2, 0.16, 1, windowTop, 1},
        {"not a number counts as 0", 0.64, 0.2, 0.16, notANumber, desktop, 1},
        {"0 skips a first weight of 0", 0, 0.2, 0.16, 0, systemBar, 1},
        {"not a number skips a first weight of 0", 0, 0.2, 0.16, notANumber, systemBar, 1},
        {"0 skips a negative and a zero weight", -1, 0, 0.5, 0, windowTop, 1},
        {"1 with a zero weight last", 0.2, 0.5, 0, 1, systemBar, 1},
        // 0.1 + 0.2 leaves a sliver after both are taken off: the last positive weight, not the zero one.
        {"rounding left over after the weights", 0.1, 0.2, 0, 1, systemBar, 1},
        {"all zero: the first, no sample", 0, 0, 0, 0.9, desktop, 0},
        {"all zero or negative: the first, no sample", -0.5, 0, -2, 0.9, desktop, 0},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPet pet;
        // Just the surface tells these plans apart; their frames and durations play no part, and
        // the weights come from the row instead of the policy.
        const std::vector<Access::LocomotionCandidate> candidates{
            {plan(desktop, right, {0, 0}, {100, 0}, 1), row.desktopWeight},
            {plan(systemBar, right, {0, 0}, {100, 0}, 1), row.systemBarWeight},
            {plan(windowTop, right, {0, 0}, {100, 0}, 1), row.windowTopWeight},
        };
        pet.samples.set({row.sample});
        const auto chosen = Access::weightedLocomotionCandidate(*pet.controller, candidates);
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(surfaceName(chosen->surface), surfaceName(*row.expected));
        EXPECT_EQ(pet.samples.drawn(), row.drawn);
    }
    ScriptedPet pet;
    // Unlike all-zero weights, which still give the first candidate, an empty list gives no plan;
    // neither draws a sample.
    EXPECT_FALSE(Access::weightedLocomotionCandidate(*pet.controller, {}));
    EXPECT_EQ(pet.samples.drawn(), 0);
}

TEST(PetLocomotionPlanning, UnchosenSurfaceDrawsDesktopThenSystemBarThenWindowTopThenTheWeight) {
    // The surfaces are planned before one is picked, so the weight is the last value drawn: 2 + 4
    // + 4 + 1 = 11, or 2 + 4 + 1 = 7 without a window list. The desktop walks 44 * 3.2 = 140.8
    // points right, the system bar 0.7 * 600 = 420 left and the window top 0.875 * 536 = 469
    // right, so the targets cannot be confused.
    struct Row {
        const char* name;
        bool withWindowList;
        // With all three surfaces, 0.95 less 0.64 and 0.2 leaves 0.11, inside the window top's
        // 0.16. Without window tops, 0.9 * 0.84 = 0.756 is 0.116 past the desktop's weight, inside
        // the system bar's 0.2.
        double weightSample;
        PetLocomotionPlan expected;
        int drawn;
    };
    // Each surface's samples give it its own plan: the one chosen shows which samples it got.
    // clang-format off
    const std::vector<Row> rows{
        {"weight 0.5: desktop", true, 0.5, plan(desktop, right, {600, 300}, {740.8, 300}, 3.2), 11},
        {"weight 0.7: system bar", true, 0.7, plan(systemBar, left, {600, 29}, {180, 29}, 420.0 / 34), 11},
        {"weight 0.95: window top", true, 0.95, plan(windowTop, right, {600, 284}, {1069, 284}, 8.375), 11},
        // Without window tops the weights are 0.64 and 0.2, 0.9 of them past the desktop's; the window-top
        // samples are never drawn, so the weight sample comes sixth.
        {"no window list, weight 0.9: system bar", false, 0.9, plan(systemBar, left, {600, 29}, {180, 29}, 420.0 / 34),
         7},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPet pet;
        pet.place(rect(600, 300, 164, 164));
        pet.addFrontWindow(rect(100, 100, 1200, 180));
        // The order of these blocks is the rule under test: a surface planned out of turn would
        // get another's values and a different target.
        std::vector<double> samples{0.9, 1,         // desktop: right, 44 points a second
                                    0.1, 0, 0, 0};  // system bar: left, 20 s, 34 points a second, 0.7
        // Without a window list no window top is planned, so 0.6 would be taken as the weight, and
        // 0.6 * 0.84 = 0.504 would pick the desktop.
        if (row.withWindowList) {
            for (const double s : {0.6, 1.0, 1.0, 0.5}) samples.push_back(s);  // window top: right, 30 s, 56, 0.875
        }
        samples.push_back(row.weightSample);
        pet.samples.set(samples);
        const auto windowInfos = row.withWindowList ? std::optional(pet.windowList()) : std::nullopt;
        expectPlan(pet.controller->makeLocomotionPlan(std::nullopt, windowInfos), row.expected);
        EXPECT_EQ(pet.samples.drawn(), row.drawn);
        EXPECT_EQ(pet.samples.overdrawn(), 0);
    }
}

// MARK: - Planning with the window list

TEST(PetLocomotionPlanning, RuntimePlanReadsTheWindowListOnlyForWindowTops) {
    struct Row {
        const char* name;
        std::optional<PetLocomotionSurface> preferred;
        // True without a preference as well, because window tops are then among the candidates.
        bool readsList;
        // A preferred surface is not weighed, so its list holds just its own samples. The open
        // choice has eleven, and the final 0.95 falls in the window top's share.
        std::vector<double> samples;
        PetLocomotionSurface expected;
    };
    // clang-format off
    const std::vector<Row> rows{
        {"window top", windowTop, true, {0.6, 1, 1, 0.5}, windowTop},
        {"no preference", std::nullopt, true, {0.9, 1, 0.1, 0, 0, 0, 0.6, 1, 1, 0.5, 0.95}, windowTop},
        {"desktop", desktop, false, {0.9, 1}, desktop},
        {"system bar", systemBar, false, {0.9, 0, 0, 0}, systemBar},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPet pet;
        pet.place(rect(600, 300, 164, 164));
        pet.addFrontWindow(rect(100, 100, 1200, 180));
        pet.samples.set(row.samples);
        // The setup may have read the list already, so the check at the end compares with this
        // count.
        const std::size_t queries = pet.base.desktop->windowListQueryCount();
        auto handle = async::spawn(*pet.base.main, pet.controller->makeRuntimeLocomotionPlan(row.preferred));
        pet.base.main->runUntilIdle();
        // The list is read off the main actor: a plan that needs it waits for that queue.
        EXPECT_EQ(handle.isDone(), !row.readsList);
        // Lets the read off the main queue finish and its result come back, so from here on each
        // plan has to be done.
        pet.base.settle();
        ASSERT_TRUE(handle.isDone());
        const auto result = handle.result();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(surfaceName(result->surface), surfaceName(row.expected));
        // One read serves the whole plan, even when it covers more than the window top.
        EXPECT_EQ(pet.base.desktop->windowListQueryCount() - queries, row.readsList ? 1u : 0u);
    }
}

TEST(PetLocomotionPlanning, RuntimePlanGivesNothingWhenCancelledOrClosedDuringTheRead) {
    {
        SCOPED_TRACE("cancelled");
        ScriptedPet pet;
        pet.place(rect(600, 300, 164, 164));
        pet.addFrontWindow(rect(100, 100, 1200, 180));
        pet.samples.set({0.6, 1, 1, 0.5});
        auto handle = async::spawn(*pet.base.main, pet.controller->makeRuntimeLocomotionPlan(windowTop));
        pet.base.main->runUntilIdle();
        ASSERT_FALSE(handle.isDone());
        // The plan is suspended on the read here. It has to notice the cancellation once it
        // resumes and before it plans, which is why no sample may be drawn.
        handle.cancel();
        pet.base.settle();
        ASSERT_TRUE(handle.isDone());
        EXPECT_FALSE(handle.result().has_value());
        EXPECT_EQ(pet.samples.drawn(), 0);
    }
    {
        SCOPED_TRACE("cancelled before it ran, no list needed");
        ScriptedPet pet;
        pet.place(rect(600, 300, 164, 164));
        pet.samples.set({0.9, 1});
        auto handle = async::spawn(*pet.base.main, pet.controller->makeRuntimeLocomotionPlan(desktop));
        // The main queue has not run yet, so the plan is cancelled before it begins. A desktop
        // walk has no read to wait for, so this path needs its own check.
        handle.cancel();
        pet.base.settle();
        ASSERT_TRUE(handle.isDone());
        EXPECT_FALSE(handle.result().has_value());
        EXPECT_EQ(pet.samples.drawn(), 0);
    }
    {
        SCOPED_TRACE("controller released");
        ScriptedPet pet;
        pet.place(rect(600, 300, 164, 164));
        pet.addFrontWindow(rect(100, 100, 1200, 180));
        pet.samples.set({0.6, 1, 1, 0.5});
        // Watches the controller without keeping it alive. If the suspended plan held an owning
        // pointer, reset() below would not destroy the controller.
        std::weak_ptr<PetWindowController> weak = pet.controller;
        auto handle = async::spawn(*pet.base.main, pet.controller->makeRuntimeLocomotionPlan(windowTop));
        pet.base.main->runUntilIdle();
        pet.controller.reset();
        EXPECT_TRUE(weak.expired()) << "the waiting plan does not hold the pet";
        // The read ends after the controller is gone; the plan then has to finish with an empty
        // result.
        pet.base.settle();
        ASSERT_TRUE(handle.isDone());
        EXPECT_FALSE(handle.result().has_value());
    }
}

TEST(PetLocomotionPlanning, RuntimePlanWithoutAWindowListWalksOnlyOnTheScreen) {
    // Two ways to lack a window list: the service pointer is null, or the service is there but the
    // list is unavailable. Both must rule out window tops and leave the other surfaces usable.
    struct Row {
        const char* name;
        bool withProvider;
    };
    for (const auto& row : {Row{"no snapshot provider", false}, Row{"window list unavailable", true}}) {
        SCOPED_TRACE(row.name);
        // The controller is put together by hand, since one row changes the services it is
        // constructed with.
        plovtern::testing::PetWindowHarness base;
        plovtern::testing::SampleScript samples;
        auto services = base.services();
        if (!row.withProvider) services.windowInfoSnapshots = nullptr;
        // Each row has one cause: where the provider is null the list itself is available, and
        // where the list is unavailable the provider is present.
        base.desktop->setWindowListAvailable(row.withProvider ? false : true);
        auto controller =
            PetWindowController::make("pet_test", base.defaults, samples.provider(), base.policy, services);
        std::vector<plovtern::testing::InstalledFrames::Action> actions{{.actionId = "walk_left"},
                                                                        {.actionId = "walk_right"}};
        controller->loadInstalledRuntimeIndex(base.frames.index("pet_test", actions), false, false);
        controller->window().setFrame(rect(600, 300, 164, 164));
        // The window below belongs to this frontmost process and has the rect that carries window
        // top walks in the tests above, so the empty result comes from the missing list and not
        // from the window.
        base.desktop->setFrontmostApplication(RunningApplication{777, "com.example.editor", "Editor"});
        ForeignWindow editor;
        editor.bounds = rect(100, 100, 1200, 180);
        editor.ownerProcessId = 777;
        base.desktop->addForeignWindow(editor);
        base.settle();

        samples.set({0.6, 1, 1, 0.5});
        auto top = async::spawn(*base.main, controller->makeRuntimeLocomotionPlan(windowTop));
        base.settle();
        ASSERT_TRUE(top.isDone());
        EXPECT_FALSE(top.result().has_value());

        // Desktop and system bar only; weight 0.9 of 0.84 falls past the desktop's 0.64.
        samples.set({0.9, 1, 0.1, 0, 0, 0, 0.9});
        auto any = async::spawn(*base.main, controller->makeRuntimeLocomotionPlan(std::nullopt));
        base.settle();
        ASSERT_TRUE(any.isDone());
        expectPlan(any.result(), plan(systemBar, left, {600, 29}, {180, 29}, 420.0 / 34));
        // An open choice that still planned a window top would need eleven values and run past the
        // seven given.
        EXPECT_EQ(samples.overdrawn(), 0);
    }
}

// MARK: - Desktop walk start

TEST(PetLocomotionPlanning, DesktopStartFrameKeepsTheBodyOnTheGivenScreen) {
    // The origin is held to x 100 through 1100 - 164 = 936 and y 50 through 750 - 164 = 586. A
    // bottom margin lowers the floor by its size, up to 30 points: 50 - 20 = 30 for a margin of
    // 20, and 50 - 30 = 20 for one of 40.
    struct Row {
        const char* name;
        Rect frame;
        std::optional<EdgeInsets> insets;
        Point expected;
    };
    // Differs from the primary screen, whose lane starts at x 0 and whose floor is at 25, so a
    // frame held to the pet's own screen would fail these rows.
    const Rect screen = rect(100, 50, 1000, 700);
    // clang-format off
    const std::vector<Row> rows{
        {"inside stays", rect(400, 300, 164, 164), std::nullopt, {400, 300}},
        {"past the left and the top", rect(20, 700, 164, 164), std::nullopt, {100, 586}},
        {"past the right and under the floor", rect(1000, 0, 164, 164), std::nullopt, {936, 50}},
        {"a bottom margin may hang under the floor", rect(400, 0, 164, 164), EdgeInsets{0, 0, 20, 0}, {400, 30}},
        {"up to 30 points", rect(400, 0, 164, 164), EdgeInsets{0, 0, 40, 0}, {400, 20}},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPet pet;
        pet.place(row.frame);
        // The frame is passed as an argument but the margin is not; it comes from the shown body,
        // which therefore has to be set first.
        if (row.insets) pet.showBodyWithInsets(*row.insets);
        EXPECT_EQ(pet.controller->desktopLocomotionStartFrame(row.frame, screen),
                  rect(row.expected.x, row.expected.y, 164, 164));
    }
}
