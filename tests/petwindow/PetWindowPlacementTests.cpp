/*
 * Checks how pet windows get their screen position: default slots, frames read back from user
 * defaults, the choice between the two, and the lining up of open windows on a reset. Each test
 * runs a table of rows through the static functions of PetWindowPlacement and compares whole
 * frames, with the row's name, text or size count in the failure message. The functions build on
 * each other: a restored frame is a usable stored one or else a default slot, moved aside if other
 * windows are in the way. Tests that need stored entries write them to a defaults file in a
 * temporary directory, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "petwindow/GeometryPrinting.hpp"
#include "petwindow/PetWindowPlacement.hpp"
#include "petwindow/PetWindowTesting.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using plovtern::testing::rect;

namespace {

// Y grows upward here, so 25 is the bottom edge of the usable area and 900 its top. Most expected
// numbers below are worked out from these edges, so changing this frame means recomputing them.
const Rect primaryVisible = rect(0, 25, 1440, 875);
// Adjoins the primary frame at x = 1440 and reaches to 3360, so a frame at x = 2000 lies on this
// screen only.
const Rect secondVisible = rect(1440, 0, 1920, 1055);

// Changes one field on a provider of its own, so the other tests still see the plain fallback
// values.
DesktopPolicyProvider fallbackPolicyWithDefaultSize(std::vector<double> size) {
    DesktopPolicyProvider provider = DesktopPolicyProvider::fallback();
    provider.policy.motion.placement.defaultSizePx = std::move(size);
    return provider;
}

}  // namespace

TEST(PetWindowPlacement, DefaultSlotsStandSideBySideFromTheBottomRight) {
    const auto& policy = DesktopPolicyProvider::fallback();
    struct Row {
        const char* name;
        std::int64_t slot;
        Rect visible;
        Rect expected;
    };
    // Slot 0 leaves 44 points at the right and 4 at the bottom: 1440 - 44 - 164 = 1232 and 25 + 4
    // = 29. Each further slot moves left by 164 + 44 = 208, giving 1024. On the second screen slot
    // 1 is 3360 - 208 - 208 = 2944. On the 300-wide screen slot 1 would land at 300 - 416 = -116,
    // so it is raised to the left margin of 44.
    const std::vector<Row> rows{
        {"slot 0", 0, primaryVisible, rect(1232, 29, 164, 164)},
        {"slot 1", 1, primaryVisible, rect(1024, 29, 164, 164)},
        {"a negative slot is slot 0", -3, primaryVisible, rect(1232, 29, 164, 164)},
        {"second screen", 1, secondVisible, rect(2944, 4, 164, 164)},
        {"narrow screen: held at the left margin", 1, rect(0, 0, 300, 800), rect(44, 4, 164, 164)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(PetWindowPlacement::defaultFrame(row.slot, row.visible, policy), row.expected) << row.name;
    }

    EXPECT_EQ(PetWindowPlacement::defaultFrameIndex("pet_official_vomel"), 0);
    EXPECT_EQ(PetWindowPlacement::defaultFrameIndex("pet_official_quarne"), 1);
    // The id must match exactly: different case or a trailing blank falls to slot 0, just as an
    // unknown or empty id does.
    for (const char* other : {"pet_official_Quarne", "pet_official_quarne ", "pet_custom", ""}) {
        EXPECT_EQ(PetWindowPlacement::defaultFrameIndex(other), 0) << other;
    }
}

TEST(PetWindowPlacement, DefaultSizeNeedsExactlyTwoNumbers) {
    struct Row {
        std::vector<double> size;
        Size expected;
    };
    // A list of the wrong length is dropped as a whole. {100} does not become a width with a
    // default height, and the first two of three numbers are not used; both give 164 x 164.
    const std::vector<Row> rows{
        {{100, 120}, {100, 120}},
        {{100}, {164, 164}},
        {{100, 120, 140}, {164, 164}},
        {{}, {164, 164}},
    };
    for (const auto& row : rows) {
        const auto policy = fallbackPolicyWithDefaultSize(row.size);
        EXPECT_EQ(PetWindowPlacement::defaultSize(policy), row.expected) << row.size.size();
        // The frame has to take its size from the same policy value, not from a fixed 164.
        EXPECT_EQ(PetWindowPlacement::defaultFrame(0, primaryVisible, policy).size, row.expected) << row.size.size();
    }
}

TEST(PetWindowPlacement, StoredFrameIgnoresUnusableEntriesAndLeavesThemStored) {
    // Declared before the defaults, so the directory is destroyed after the object that uses a
    // file in it.
    plovtern::testing::TempDirectory folder;
    UserDefaults defaults(folder / "defaults.json");
    const std::string key = "Plovtern.petWindow.frame";
    // Must run before the loop, while the key has never been set; a missing entry gives nullopt
    // just as an unreadable one does.
    EXPECT_EQ(PetWindowPlacement::storedFrame(defaults, key), std::nullopt);

    struct Row {
        const char* text;
        std::optional<Rect> expected;
    };
    // Coordinates and sizes are accepted up to and including 100000 in magnitude, so 100000 passes
    // while 100000.5 and -100001 fail. Negative and fractional origins are fine, since a screen
    // can lie left of the primary one. Width and height must both be above zero. Infinite and NaN
    // values are refused, including 1e999, which is too large for a double.
    const std::vector<Row> rows{
        {"{{100, 200}, {164, 164}}", rect(100, 200, 164, 164)},
        {"{{-1800.5, 40}, {90, 90}}", rect(-1800.5, 40, 90, 90)},
        {"{{100000, -100000}, {100000, 164}}", rect(100000, -100000, 100000, 164)},
        {"{{1e999, 0}, {164, 164}}", std::nullopt},
        {"{{-inf, 0}, {164, 164}}", std::nullopt},
        {"{{0, -nan}, {164, 164}}", std::nullopt},
        {"{{0, 0}, {1e9, 1e9}}", std::nullopt},
        {"{{100000.5, 0}, {164, 164}}", std::nullopt},
        {"{{0, -100001}, {164, 164}}", std::nullopt},
        {"{{0, 0}, {0, 164}}", std::nullopt},
        {"{{0, 0}, {164, -164}}", std::nullopt},
        {"not a frame", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        defaults.set(key, row.text);
        EXPECT_EQ(PetWindowPlacement::storedFrame(defaults, key), row.expected) << row.text;
        EXPECT_EQ(defaults.string(key), row.text) << "reading never rewrites the entry";
    }
}

TEST(PetWindowPlacement, RestoresASavedFrameOnAnyAttachedScreenElseTheDefaultSlot) {
    DesktopPolicyProvider withoutIntersection = DesktopPolicyProvider::fallback();
    // Turns off only the demand that a frame meets an attached screen; the checks on the entry
    // itself still apply, as the row with 1e999 shows.
    withoutIntersection.policy.localState.petWindowFrame.restoreRequiresVisibleFrameIntersection = false;
    const std::vector<Rect> bothScreens{primaryVisible, secondVisible};
    const std::vector<Rect> primaryOnly{primaryVisible};
    const std::optional<std::string> quarne = "pet_official_quarne";
    const Rect quarneSlot = rect(1024, 29, 164, 164);
    const Rect firstSlot = rect(1232, 29, 164, 164);

    struct Row {
        const char* name;
        std::optional<std::string> petId;
        // The key is spelled out in each row rather than built by the code under test, so a change
        // in key naming, which would orphan saved positions, fails here.
        std::string key;
        std::optional<std::string> stored;
        std::vector<Rect> screens;
        bool requireIntersection;
        Rect expected;
    };
    const std::string quarneKey = "Plovtern.petWindow.pet_official_quarne.frame";
    const std::string legacyKey = "Plovtern.petWindow.frame";
    // The minimum concerns the window's size, not its visible part: the frame at x = -100 shows
    // only 64 points yet is kept unmoved, while an 80-wide frame wholly on screen is refused.
    // Whatever the reason for refusal, the result is the pet's default slot on the primary screen.
    // Dots and blanks in an id become underscores in the key.
    const std::vector<Row> rows{
        {"nothing stored", quarne, quarneKey, std::nullopt, bothScreens, true, quarneSlot},
        {"inside the primary", quarne, quarneKey, "{{100, 200}, {164, 164}}", bothScreens, true,
         rect(100, 200, 164, 164)},
        {"kept as stored, partly off screen", quarne, quarneKey, "{{-100, 200}, {164, 164}}", primaryOnly, true,
         rect(-100, 200, 164, 164)},
        {"80 wide is not above the minimum", quarne, quarneKey, "{{100, 200}, {80, 164}}", bothScreens, true,
         quarneSlot},
        {"on the second screen", quarne, quarneKey, "{{2000, 300}, {164, 164}}", bothScreens, true,
         rect(2000, 300, 164, 164)},
        {"the second screen is gone", quarne, quarneKey, "{{2000, 300}, {164, 164}}", primaryOnly, true, quarneSlot},
        {"gone, but no intersection needed", quarne, quarneKey, "{{2000, 300}, {164, 164}}", primaryOnly, false,
         rect(2000, 300, 164, 164)},
        {"no screens at all", quarne, quarneKey, "{{100, 200}, {164, 164}}", {}, true, quarneSlot},
        {"huge", quarne, quarneKey, "{{0, 0}, {1e9, 1e9}}", bothScreens, true, quarneSlot},
        {"not finite, no intersection needed", quarne, quarneKey, "{{1e999, 0}, {164, 164}}", bothScreens, false,
         quarneSlot},
        {"another pet's entry is not ours", quarne, "Plovtern.petWindow.pet_official_vomel.frame",
         "{{100, 200}, {164, 164}}", bothScreens, true, quarneSlot},
        {"other pets start in slot 0", "pet_custom", "Plovtern.petWindow.pet_custom.frame", std::nullopt,
         bothScreens, true, firstSlot},
        {"dots and blanks in the id", "a.b c", "Plovtern.petWindow.a_b_c.frame", "{{2000, 300}, {164, 164}}",
         bothScreens, true, rect(2000, 300, 164, 164)},
        {"without a pet id: the legacy key", std::nullopt, legacyKey, "{{2000, 300}, {164, 164}}", bothScreens,
         true, rect(2000, 300, 164, 164)},
        {"without a pet id: slot 0", std::nullopt, legacyKey, "{{2000, 300}, {164, 164}}", primaryOnly, true,
         firstSlot},
    };
    for (const auto& row : rows) {
        // A new directory for each row keeps an entry saved by one row from being found by a later
        // one with the same key.
        plovtern::testing::TempDirectory folder;
        UserDefaults defaults(folder / "defaults.json");
        if (row.stored) defaults.set(row.key, *row.stored);
        const auto& policy = row.requireIntersection ? DesktopPolicyProvider::fallback() : withoutIntersection;
        // Leaves out the list of other windows, so the fallback here is the bare default slot with
        // no search for a free place.
        EXPECT_EQ(PetWindowPlacement::restoredFrame(defaults, row.petId, row.screens, primaryVisible, policy),
                  row.expected)
            << row.name;
    }
}

// A pet without a saved frame opens on its default slot, unless another pet's window is there: then on the
// first place of the rows a position reset would line up (gap 12) that no other window overlaps. On the
// primary screen the rows hold eight 164-point windows, 176 points apart; the next row stands 176 points up.
TEST(PetWindowPlacement, ANewWindowWithoutASavedFrameOpensClearOfTheOtherPets) {
    const Rect firstSlot = rect(1232, 29, 164, 164);
    const Rect quarneSlot = rect(1024, 29, 164, 164);
    std::vector<Rect> wholeFirstRow;
    // The eighth place is 1232 - 7 * 176 = 0, exactly the left edge, so a ninth window cannot fit
    // in this row.
    for (int place = 0; place < 8; ++place) wholeFirstRow.push_back(rect(1232 - place * 176, 29, 164, 164));
    struct Row {
        const char* name;
        std::string petId;
        std::optional<std::string> stored;
        std::vector<Rect> others;
        Rect expected;
    };
    // Only a real overlap blocks a place. The window at (1390, 180) covers a 6 x 13 corner of the
    // default spot, which ends at (1396, 193), and so blocks it; one starting at x = 1396 merely
    // touches. With both built-in pets open, the one at 1024 to 1188 blocks two places, 1056 to
    // 1220 and 880 to 1044, so 704 is the first free. A saved frame skips the search and may cover
    // another window.
    const std::vector<Row> rows{
        {"no other pets", "pet_cloud", std::nullopt, {}, firstSlot},
        {"one pet on the default spot", "pet_cloud", std::nullopt, {firstSlot}, rect(1056, 29, 164, 164)},
        {"several pets in the first places", "pet_cloud", std::nullopt,
         {firstSlot, rect(1056, 29, 164, 164), rect(880, 29, 164, 164)}, rect(704, 29, 164, 164)},
        {"a pet overlapping the default spot a little", "pet_cloud", std::nullopt, {rect(1390, 180, 164, 164)},
         rect(1056, 29, 164, 164)},
        {"a pet off the default spot", "pet_cloud", std::nullopt, {rect(300, 500, 164, 164)}, firstSlot},
        {"a pet only touching the default spot", "pet_cloud", std::nullopt, {rect(1396, 29, 164, 164)}, firstSlot},
        {"both built-in pets on their slots", "pet_cloud", std::nullopt, {firstSlot, quarneSlot},
         rect(704, 29, 164, 164)},
        {"the first row full: the row above", "pet_cloud", std::nullopt, wholeFirstRow, rect(1232, 205, 164, 164)},
        {"no free place at all: the default spot", "pet_cloud", std::nullopt, {primaryVisible}, firstSlot},
        {"a saved frame is restored as saved", "pet_cloud", "{{1232, 29}, {164, 164}}", {firstSlot}, firstSlot},
        {"a built-in pet's own slot is free", "pet_official_quarne", std::nullopt, {firstSlot}, quarneSlot},
    };
    for (const auto& row : rows) {
        plovtern::testing::TempDirectory folder;
        UserDefaults defaults(folder / "defaults.json");
        if (row.stored) defaults.set("Plovtern.petWindow." + row.petId + ".frame", *row.stored);
        EXPECT_EQ(PetWindowPlacement::restoredFrame(defaults, row.petId, {primaryVisible}, primaryVisible,
                                                    DesktopPolicyProvider::fallback(), row.others),
                  row.expected)
            << row.name;
    }
}

TEST(PetWindowPlacement, ResetLinesWindowsUpLeftOfTheAnchorByTheirBodies) {
    const Rect visible = primaryVisible;
    const Rect window = rect(0, 0, 164, 164);
    // Takes only the width and height from its last argument; the origin of that rectangle is
    // ignored.
    const auto at = [](double x, double y, const Rect& size) { return rect(x, y, size.size.width, size.size.height); };
    const EdgeInsets margins{.top = 0, .left = 30, .bottom = 0, .right = 30};
    struct Row {
        const char* name;
        std::vector<Rect> frames;
        std::vector<EdgeInsets> insets;
        double gap;
        std::vector<Rect> expected;
    };
    // The first frame is the anchor, and results keep the input order. The old positions of the
    // other windows have no influence, only their sizes. A window without an inset entry counts as
    // all body: 1030 - 12 - 164 = 854. When the next body would pass the left edge, as at 100 -
    // 176 = -76, a row starts above at 69 + 164 + 12 = 245. A 400-wide window there, ending at the
    // anchor's right edge of 264, would begin at -136 and is held at 0. The anchor is clamped at
    // the left, bottom and top (900 - 164 = 736), but not at the right.
    const std::vector<Row> rows{
        {"nothing to reset", {}, {}, 12, {}},
        {"three windows without insets", {at(1000, 69, window), at(20, 400, window), at(500, 300, window)}, {}, 12,
         {at(1000, 69, window), at(824, 69, window), at(648, 69, window)}},
        // The second body ends at 1018, twelve points before the anchor's body begins at 1030.
        {"insets on every window", {at(1000, 69, window), at(20, 400, window)}, {margins, margins}, 12,
         {at(1000, 69, window), at(884, 69, window)}},
        {"insets only for the anchor", {at(1000, 69, window), at(20, 400, window)}, {margins}, 12,
         {at(1000, 69, window), at(854, 69, window)}},
        {"no room on the left: a new row above", {at(100, 69, window), at(600, 400, window)}, {}, 12,
         {at(100, 69, window), at(100, 245, window)}},
        {"a row is not split again: the wide body sits at the left edge",
         {at(100, 69, window), at(600, 400, rect(0, 0, 400, 100))}, {}, 12,
         {at(100, 69, window), at(0, 245, rect(0, 0, 400, 100))}},
        {"windows keep their sizes", {at(1000, 69, window), at(0, 0, rect(0, 0, 100, 50))}, {}, 12,
         {at(1000, 69, window), at(888, 69, rect(0, 0, 100, 50))}},
        {"anchor held inside the visible frame", {at(-50, 850, window)}, {}, 12, {at(0, 736, window)}},
        {"anchor below the visible frame", {at(700, 0, window)}, {}, 12, {at(700, 25, window)}},
        {"anchor beyond the right edge stays there", {at(1400, 69, window)}, {}, 12, {at(1400, 69, window)}},
        {"a negative gap counts as none", {at(1000, 69, window), at(0, 0, window)}, {}, -5,
         {at(1000, 69, window), at(836, 69, window)}},
        {"a gap that is not a number counts as none", {at(1000, 69, window), at(0, 0, window)}, {},
         std::numeric_limits<double>::quiet_NaN(), {at(1000, 69, window), at(836, 69, window)}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(PetWindowPlacement::adjacentResetFrames(row.frames, visible, row.insets, row.gap), row.expected)
            << row.name;
    }
}

// At least one point of body must remain in each direction, so opposite insets can take up at most
// the frame's length minus one.
TEST(PetWindowPlacement, SanitizedInsetsLeaveABodyAndFavourLeftAndBottom) {
    const double notANumber = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        EdgeInsets insets;
        Rect frame;
        EdgeInsets expected;
    };
    // Left and bottom are limited first, and right and top get what remains: with 200 points and
    // left 150, right drops to 200 - 1 - 150 = 49; bottom 300 becomes 199 and leaves top 0. A 1 x
    // 1 frame has nothing to spare, so all four become zero, as they do for an empty frame.
    // Negative and NaN insets turn into zero without affecting the valid ones. The frame's origin
    // plays no part.
    const std::vector<Row> rows{
        {"fitting insets unchanged", {.top = 10, .left = 20, .bottom = 30, .right = 40}, rect(5, 5, 200, 200),
         {.top = 10, .left = 20, .bottom = 30, .right = 40}},
        {"left and right too wide", {.top = 0, .left = 150, .bottom = 0, .right = 150}, rect(0, 0, 200, 200),
         {.top = 0, .left = 150, .bottom = 0, .right = 49}},
        {"bottom beyond the frame", {.top = 10, .left = 0, .bottom = 300, .right = 0}, rect(0, 0, 200, 200),
         {.top = 0, .left = 0, .bottom = 199, .right = 0}},
        {"1 x 1 frame", {.top = 5, .left = 5, .bottom = 5, .right = 5}, rect(0, 0, 1, 1), {}},
        {"negative and NaN insets", {.top = -4, .left = notANumber, .bottom = -1, .right = 12}, rect(0, 0, 200, 200),
         {.top = 0, .left = 0, .bottom = 0, .right = 12}},
        {"empty frame", {.top = 5, .left = 5, .bottom = 5, .right = 5}, rect(0, 0, 0, -10), {}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(PetWindowPlacement::sanitizedVisibleContentInsets(row.insets, row.frame), row.expected) << row.name;
    }
}
