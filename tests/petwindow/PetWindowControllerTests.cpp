/*
 * Runs pet window controllers on an in-memory desktop with a clock the test advances, and checks
 * where the window opens, when its frame is written to the defaults, how hiding reasons add up and
 * how size and opacity are applied. A test takes a controller from a PetWindowHarness, moves its
 * window or sets internal state through Access, then reads the stored string back. Controllers
 * made from one harness share its defaults, so a later one opens where an earlier one saved.
 * Independent cases therefore get a fresh harness, or a leftover frame would decide where the next
 * window opens.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <optional>
#include <string>
#include <vector>

#include "petwindow/PetWindowTesting.hpp"

using namespace plovtern;
using namespace plovtern::testing;
using Access = PetWindowControllerTestAccess;
using Persistence = WindowFramePersistenceSource;
namespace fs = std::filesystem;

namespace {

// The keys are spelled out, not built through the policy: a change to the key format would leave
// frames already saved unread, and only a comparison with literals notices that.
const std::string vomelKey = "Plovtern.petWindow.pet_official_vomel.frame";
const std::string quarneKey = "Plovtern.petWindow.pet_official_quarne.frame";
const std::string legacyKey = "Plovtern.petWindow.frame";

// Starts from the ordinary test policy, so the size list is the one thing that differs. The list
// may have any length, because a wrong length is one of the cases tried.
DesktopPolicyProvider policyWithDefaultSize(std::vector<double> size) {
    auto provider = petWindowTestPolicy();
    provider.policy.motion.placement.defaultSizePx = std::move(size);
    return provider;
}

}  // namespace

// The panel starts ordered out although isPetWindowHidden() is false: that flag tells whether a
// hiding reason is set, not whether the panel has been shown yet.
TEST(PetWindowController, BuildsAHiddenFloatingPanelThatNeverTakesFocus) {
    PetWindowHarness harness;
    const auto controller = harness.makeController();

    const auto panel = harness.panelState(*controller);
    EXPECT_EQ(panel.title, "Plovtern 桌宠");
    EXPECT_EQ(panel.level, WindowLevel::floating);
    EXPECT_EQ(panel.collectionBehavior, CollectionBehavior{337});
    EXPECT_FALSE(panel.hasShadow);
    EXPECT_FALSE(panel.visible);
    EXPECT_FALSE(panel.ignoresMouseEvents);
    // Asking for key status outright must still leave the panel without it, so that typing keeps
    // going to the application the user works in.
    controller->window().makeKey();
    EXPECT_FALSE(harness.panelState(*controller).isKey);
    EXPECT_EQ(controller->stageView().window(), &controller->window());
    EXPECT_EQ(controller->stageView().bounds(), rect(0, 0, 164, 164));
    // The opening frame already counts as the last persistent one, before anything has moved the
    // window or been saved.
    EXPECT_EQ(controller->lastPersistentWindowFrame(), controller->window().frame());
    EXPECT_FALSE(controller->isPetWindowHidden());
    EXPECT_FALSE(controller->isWindowBusy());
}

// A first-slot window stands 44 points in from the right of the visible frame and 4 points above
// its bottom: 1440 - 164 - 44 = 1232 and 25 + 4 = 29. The second slot is one width and one gap
// further left, 1232 - 208 = 1024. On the 300-point screen that would be 92 - 208 = -116, so the
// left margin of 44 wins.
TEST(PetWindowController, PlacesPetsWithoutASavedFrameInTheirDefaultSlots) {
    struct Row {
        const char* name;
        std::optional<std::string> petId;
        std::vector<std::pair<Rect, Rect>> screens;  // frame, visible frame
        DesktopPolicyProvider policy;
        Rect expected;
    };
    const auto policy = petWindowTestPolicy();
    // A default size counts only when it has exactly two numbers. With {100, 120} the slot moves
    // to 1440 - 100 - 44 = 1296; lists of one or three numbers leave the 164-point square in
    // place.
    const std::vector<Row> rows{
        {"first built-in pet", "pet_official_vomel", {{primaryScreenFrame, primaryVisibleFrame}}, policy,
         rect(1232, 29, 164, 164)},
        {"second built-in pet one slot to the left", "pet_official_quarne",
         {{primaryScreenFrame, primaryVisibleFrame}}, policy, rect(1024, 29, 164, 164)},
        {"any other pet in the first slot", "pet_other", {{primaryScreenFrame, primaryVisibleFrame}}, policy,
         rect(1232, 29, 164, 164)},
        {"no pet id", std::nullopt, {{primaryScreenFrame, primaryVisibleFrame}}, policy, rect(1232, 29, 164, 164)},
        {"narrow screen: second slot at the left margin", "pet_official_quarne",
         {{rect(0, 0, 300, 600), rect(0, 0, 300, 600)}}, policy, rect(44, 4, 164, 164)},
        {"main screen's visible frame, not a later screen's", "pet_official_vomel",
         {{primaryScreenFrame, primaryVisibleFrame}, {rect(1440, 0, 1920, 1080), rect(1440, 0, 1920, 1055)}}, policy,
         rect(1232, 29, 164, 164)},
        {"no screen at all", "pet_official_vomel", {}, policy, rect(1072, 4, 164, 164)},
        {"a size of one number", "pet_official_vomel", {{primaryScreenFrame, primaryVisibleFrame}},
         policyWithDefaultSize({100}), rect(1232, 29, 164, 164)},
        {"a size of three numbers", "pet_official_vomel", {{primaryScreenFrame, primaryVisibleFrame}},
         policyWithDefaultSize({100, 120, 140}), rect(1232, 29, 164, 164)},
        {"a size of two numbers", "pet_official_vomel", {{primaryScreenFrame, primaryVisibleFrame}},
         policyWithDefaultSize({100, 120}), rect(1296, 29, 100, 120)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // This harness starts without a screen, so the row's list is the whole desktop and its
        // first entry is the main screen.
        PetWindowHarness harness(false);
        for (const auto& [frame, visible] : row.screens) harness.desktop->addScreen(frame, visible);

        const auto controller = harness.makeController(row.petId, row.policy);

        EXPECT_EQ(controller->window().frame(), row.expected);
        EXPECT_EQ(controller->stageView().bounds(), rect(0, 0, row.expected.size.width, row.expected.size.height));
        // With no screen, a 1280 x 800 area at the origin stands in for one: 1280 - 164 - 44 =
        // 1072, and 4 points up from 0.
        if (row.screens.empty()) {
            EXPECT_TRUE(rect(0, 0, 1280, 800).contains(controller->window().frame().origin));
        }
    }
}

// Dots and spaces in a pet id become underscores, so that the id forms a single part of the dotted
// key: "a.b c" gives "a_b_c". Without an id the key has no pet part at all.
TEST(PetWindowController, SavesTheFrameUnderThePetsOwnKey) {
    struct Row {
        std::optional<std::string> petId;
        std::string key;
    };
    const std::vector<Row> rows{
        {"a.b c", "Plovtern.petWindow.a_b_c.frame"},
        {"pet_official_vomel", vomelKey},
        {"pet.with.dots", "Plovtern.petWindow.pet_with_dots.frame"},
        {std::nullopt, legacyKey},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        PetWindowHarness harness;
        const auto controller = harness.makeController(row.petId);

        // The rectangle is passed in, so what is saved here does not depend on where the window
        // stands.
        controller->persistFrame(rect(100, 200, 164, 164));

        EXPECT_EQ(harness.storedFrame(row.key), "{{100, 200}, {164, 164}}");
        EXPECT_EQ(controller->lastPersistentWindowFrame(), rect(100, 200, 164, 164));
        // Saved to the file, not only in memory.
        EXPECT_EQ(UserDefaults(harness.defaults->file()).string(row.key), "{{100, 200}, {164, 164}}");
    }
}

// The three controllers are alive together on the same defaults, which shows that none reads
// another's entry. The one without an id takes the key that has no pet part.
TEST(PetWindowController, RestoresEachPetFromItsOwnKey) {
    PetWindowHarness harness;
    harness.defaults->set(vomelKey, "{{300, 400}, {164, 164}}");
    harness.defaults->set(quarneKey, "{{600, 500}, {164, 164}}");
    harness.defaults->set(legacyKey, "{{10, 400}, {164, 164}}");

    const auto vomel = harness.makeController("pet_official_vomel");
    const auto quarne = harness.makeController("pet_official_quarne");
    const auto single = harness.makeController(std::nullopt);

    EXPECT_EQ(vomel->window().frame(), rect(300, 400, 164, 164));
    EXPECT_EQ(quarne->window().frame(), rect(600, 500, 164, 164));
    EXPECT_EQ(single->window().frame(), rect(10, 400, 164, 164));
    EXPECT_EQ(vomel->lastPersistentWindowFrame(), rect(300, 400, 164, 164));
}

// A saved frame is used only while it lies on an attached screen. The same entry is read twice,
// once with the second screen and once without it.
TEST(PetWindowController, RestoresAFrameSavedOnASecondScreenWhileThatScreenIsAttached) {
    PetWindowHarness harness;
    const auto second = harness.desktop->addScreen(rect(1440, 0, 1920, 1080), rect(1440, 0, 1920, 1055));
    {
        const auto controller = harness.makeController("pet_official_vomel");
        // Moving the window is enough to save it. The inner block then closes this controller, so
        // the next one has only the stored entry to go by.
        controller->window().setFrame(rect(2000, 300, 164, 164));
        EXPECT_EQ(harness.storedFrame(vomelKey), "{{2000, 300}, {164, 164}}");
    }

    const auto restored = harness.makeController("pet_official_vomel");
    EXPECT_EQ(restored->window().frame(), rect(2000, 300, 164, 164));

    // After this, x = 2000 lies beyond the remaining 1440-point screen, and the pet opens in its
    // default slot instead.
    harness.desktop->removeScreen(second);
    const auto withoutSecond = harness.makeController("pet_official_vomel");
    EXPECT_EQ(withoutSecond->window().frame(), rect(1232, 29, 164, 164));
    // The entry stays until something saves over it.
    EXPECT_EQ(harness.storedFrame(vomelKey), "{{2000, 300}, {164, 164}}");
}

// Each value fails in its own way: far too large, an infinite coordinate (1e999 is beyond the
// range of a double), no width, not a rectangle at all, or away from every screen. The result is
// the same default slot.
TEST(PetWindowController, IgnoresSavedFramesThatCannotBeUsed) {
    const std::vector<std::string> values{
        "{{0, 0}, {1e9, 1e9}}", "{{1e999, 0}, {164, 164}}", "{{-inf, 100}, {164, 164}}", "{{100, 100}, {0, 164}}",
        "not a rectangle",      "{{-5000, -5000}, {164, 164}}",
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        PetWindowHarness harness;
        harness.defaults->set(vomelKey, value);

        const auto controller = harness.makeController("pet_official_vomel");

        EXPECT_EQ(controller->window().frame(), rect(1232, 29, 164, 164));
        // Reading a bad entry does not overwrite or remove it. The window opens in the default
        // slot without saving that place.
        EXPECT_EQ(harness.storedFrame(vomelKey), value);
    }
}

// A move is written only when it comes from outside the controller's own activities. Any one of
// the three flags is enough to hold the write back, so each is set alone.
TEST(PetWindowController, SavesWhereTheWindowWasMovedUnlessADragOrAMotionIsUnderway) {
    struct Row {
        const char* name;
        void (*arrange)(PetWindowController&);
        bool saves;
    };
    const std::vector<Row> rows{
        {"nothing underway", [](PetWindowController&) {}, true},
        {"user drag", [](PetWindowController& c) { Access::setUserDraggingWindow(c, true); }, false},
        {"window motion", [](PetWindowController& c) { Access::setWindowMotionActive(c, true); }, false},
        {"frame animation", [](PetWindowController& c) { Access::setAppKitFrameAnimationActive(c, true); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PetWindowHarness harness;
        const auto controller = harness.makeController();
        row.arrange(*controller);
        // Moves the clock off zero, so the time recorded for the move below cannot be mistaken for
        // an initial value.
        harness.main->advanceBy(2.5);

        controller->window().setFrame(rect(400, 300, 164, 164));

        // The time of the move is recorded in all four cases, including those that write nothing.
        EXPECT_EQ(Access::lastWindowMoveUptime(*controller), 2.5);
        EXPECT_EQ(harness.storedFrame(testPetKey).has_value(), row.saves);
        if (row.saves) {
            EXPECT_EQ(controller->lastPersistentWindowFrame(), rect(400, 300, 164, 164));
        }
    }
}

// The origin stays the same here, so a save that only listened for a changed position would miss
// this.
TEST(PetWindowController, SavesAResizeInPlace) {
    PetWindowHarness harness;
    const auto controller = harness.makeController();
    const auto origin = controller->window().frame().origin;

    controller->window().setFrame(Rect{origin, {200, 180}});

    EXPECT_EQ(harness.storedFrame(testPetKey), rectToString(Rect{origin, {200, 180}}));
}

// A frame left behind by a director move is a temporary place. Later moves are compared with the
// remembered frame, and while they stay within a point of it nothing is written.
TEST(PetWindowController, AFrameADirectorMoveLeftIsNotSavedUntilSomethingElseMovesTheWindow) {
    PetWindowHarness harness;
    const auto controller = harness.makeController();
    controller->window().setFrame(rect(100, 100, 164, 164));
    ASSERT_EQ(harness.storedFrame(testPetKey), "{{100, 100}, {164, 164}}");

    // While a director move runs, every frame it reaches is remembered and none is written.
    Access::setDirectorTemporaryWindowMotionActive(*controller, true);
    controller->window().setFrame(rect(700, 500, 164, 164));
    EXPECT_EQ(Access::lastDirectorTemporaryWindowMotionFrame(*controller), rect(700, 500, 164, 164));
    // Ending the move clears only the activity flag. The remembered frame stays and goes on
    // holding back saves.
    Access::setDirectorTemporaryWindowMotionActive(*controller, false);

    struct Step {
        Rect frame;
        bool saved;
    };
    // The comparison is with the remembered (700, 500), not with the step before. Differences of
    // 0.5 or 0.9 in a coordinate or a side are still the same frame; at 701 the difference is a
    // full point, so the frame is saved.
    const std::vector<Step> steps{
        {rect(700.5, 500, 164, 164), false},
        {rect(700, 500.9, 164.9, 164), false},
        {rect(701, 500, 164, 164), true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(rectToString(step.frame));
        controller->window().setFrame(step.frame);
        EXPECT_EQ(harness.storedFrame(testPetKey), step.saved ? rectToString(step.frame) : "{{100, 100}, {164, 164}}");
    }
    // The first frame that was saved also cleared the memory, so later moves are written as usual.
    EXPECT_EQ(Access::lastDirectorTemporaryWindowMotionFrame(*controller), std::nullopt);
}

// Letting go of the pet is the user's own choice of place, so it is written even where a
// remembered director frame would hold back an ordinary save.
TEST(PetWindowController, ADragEndSavesTheFrameEvenWhereADirectorMoveLeftIt) {
    PetWindowHarness harness;
    const auto controller = harness.makeController();
    controller->persistFrame(rect(100, 100, 164, 164));
    Access::setDirectorTemporaryWindowMotionActive(*controller, true);
    controller->window().setFrame(rect(700, 500, 164, 164));
    Access::setDirectorTemporaryWindowMotionActive(*controller, false);
    // Sets the remembered frame outright, so that the save on the next line is refused because of
    // it, whatever the moves before it left behind.
    Access::setLastDirectorTemporaryWindowMotionFrame(*controller, rect(700, 500, 164, 164));
    controller->persistCurrentFrameIfAllowed(Persistence::persistentIfAllowed);
    ASSERT_EQ(harness.storedFrame(testPetKey), "{{100, 100}, {164, 164}}");

    Access::beginUserDrag(*controller);
    EXPECT_TRUE(controller->isUserDraggingWindow());
    // The window has not moved during this drag. The end of the drag alone writes the frame.
    Access::endUserDrag(*controller);

    EXPECT_FALSE(controller->isUserDraggingWindow());
    EXPECT_EQ(harness.storedFrame(testPetKey), "{{700, 500}, {164, 164}}");
    EXPECT_EQ(controller->lastPersistentWindowFrame(), rect(700, 500, 164, 164));

    // Positions on the way are not written; where the drag ends is.
    Access::beginUserDrag(*controller);
    controller->window().setFrame(rect(900, 400, 164, 164));
    EXPECT_EQ(harness.storedFrame(testPetKey), "{{700, 500}, {164, 164}}");
    Access::endUserDrag(*controller);
    EXPECT_EQ(harness.storedFrame(testPetKey), "{{900, 400}, {164, 164}}");
}

// With the directorTemporary source, the current frame goes into memory and the stored entry is
// left as it was, here absent.
TEST(PetWindowController, ADirectorTemporaryFrameIsRememberedNotWritten) {
    PetWindowHarness harness;
    const auto controller = harness.makeController();
    // The drag flag is up only to get the window to its place without the move being saved.
    // Otherwise the check for an absent entry below would fail.
    Access::setUserDraggingWindow(*controller, true);
    controller->window().setFrame(rect(300, 200, 164, 164));
    Access::setUserDraggingWindow(*controller, false);

    controller->persistCurrentFrameIfAllowed(Persistence::directorTemporary);

    EXPECT_EQ(Access::lastDirectorTemporaryWindowMotionFrame(*controller), rect(300, 200, 164, 164));
    EXPECT_EQ(harness.storedFrame(testPetKey), std::nullopt);
    // Less than a point away is the same frame, a whole point is not: x differs by 0.99 in the
    // first question, y by 1 in the second.
    EXPECT_TRUE(controller->shouldSuppressDirectorTemporaryFramePersistence(rect(300.99, 200, 164, 164)));
    EXPECT_FALSE(controller->shouldSuppressDirectorTemporaryFramePersistence(rect(300, 201, 164, 164)));
    // Asking does not forget it.
    EXPECT_TRUE(Access::lastDirectorTemporaryWindowMotionFrame(*controller));
}

// A drag has to win over whatever else holds the window: a pending drop recovery, an edge peek and
// an earlier preview action all lose their hold at its start.
TEST(PetWindowController, ADragStartTakesTheWindowFromEverythingElse) {
    PetWindowHarness harness;
    const auto controller = harness.makeController();
    int began = 0;
    std::vector<EdgePeekMode> peeksEnded;
    controller->onUserDragBegan = [&] {
        ++began;
        return true;
    };
    controller->onEdgePeekSessionEnded = [&](EdgePeekMode mode) { peeksEnded.push_back(mode); };
    // The number itself does not matter. The optional only has to hold something for the drag
    // start to clear.
    Access::setPendingDropRecoveryGeneration(*controller, 4);
    Access::setEdgePeekSession(*controller, EdgePeekSession{});
    const auto token = Access::previewActionGeneration(*controller);
    const auto generation = Access::userDragGeneration(*controller);

    // Begun twice without an end between. The callback and the preview counter react to both
    // calls, while the drag generation moves once, since it is still the same drag.
    Access::beginUserDrag(*controller);
    Access::beginUserDrag(*controller);

    EXPECT_EQ(began, 2);
    EXPECT_TRUE(controller->isUserDraggingWindow());
    EXPECT_TRUE(controller->isWindowBusy());
    EXPECT_EQ(Access::userDragGeneration(*controller), generation + 1);
    EXPECT_FALSE(Access::pendingDropRecoveryGeneration(*controller));
    EXPECT_FALSE(controller->edgePeekSession());
    // The peek is dropped without its end being reported, because the pet does not walk back out
    // of it by itself.
    EXPECT_TRUE(peeksEnded.empty());
    EXPECT_EQ(Access::previewActionGeneration(*controller), token + 2);
}

// Hiding reasons act as a set: the window is out while at least one is present, adding one twice
// counts once, and removing one that is absent changes nothing. A counter would fail the row that
// hides twice for the same reason.
TEST(PetWindowController, EachHidingReasonKeepsTheWindowOutOnItsOwn) {
    using Reason = WindowHiddenReason;
    struct Step {
        bool hidden;
        Reason reason;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        bool expectedHidden;
    };
    const std::vector<Row> rows{
        {"user hide", {{true, Reason::user}}, true},
        {"fullscreen hide, then a user show that removes nothing", {{true, Reason::fullscreen}, {false, Reason::user}},
         true},
        {"user hide outlasts the fullscreen end",
         {{true, Reason::user}, {true, Reason::fullscreen}, {false, Reason::fullscreen}}, true},
        {"both reasons removed", {{true, Reason::user}, {true, Reason::fullscreen}, {false, Reason::fullscreen},
                                  {false, Reason::user}}, false},
        {"the same reason twice is removed once", {{true, Reason::user}, {true, Reason::user}, {false, Reason::user}},
         false},
        {"showing a shown window orders it front", {{false, Reason::user}}, false},
        {"a window without its pet's files stays out when the other reasons end",
         {{true, Reason::filesMissing}, {true, Reason::user}, {false, Reason::user}, {false, Reason::fullscreen}}, true},
        {"the files' arrival shows it", {{true, Reason::filesMissing}, {false, Reason::filesMissing}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PetWindowHarness harness;
        const auto controller = harness.makeController();
        for (const auto& step : row.steps) controller->setPetWindowHidden(step.hidden, step.reason);

        EXPECT_EQ(controller->isPetWindowHidden(), row.expectedHidden);
        // A new controller's panel is not on screen, so the rows that end shown also prove that
        // the last call ordered it front.
        EXPECT_EQ(harness.panelState(*controller).visible, !row.expectedHidden);
    }
}

// Sizes are the 164-point default times the clamped scale: 1.5 gives 246, 5 is cut to 2 and gives
// 328, 0.1 is raised to 0.3 and gives 49.2. A range that does not have two numbers fixes the value
// at 1. For crossed bounds such as {2, 0.5} the second number is applied last, giving 82.
TEST(PetWindowController, DisplaySettingsClampToThePolicysRangesAndKeepTheCentre) {
    struct Row {
        const char* name;
        std::vector<double> scaleRange;
        std::vector<double> opacityRange;
        double scale;
        double opacity;
        Size size;
        double alpha;
    };
    const std::vector<Row> rows{
        {"within the ranges", {0.3, 2}, {0.2, 1}, 1.5, 0.5, {246, 246}, 0.5},
        {"above", {0.3, 2}, {0.2, 1}, 5, 3, {328, 328}, 1},
        {"below", {0.3, 2}, {0.2, 1}, 0.1, 0.05, {49.2, 49.2}, 0.2},
        {"ranges of one and three numbers count as 1", {0.3}, {0.2, 0.5, 1}, 1.5, 0.5, {164, 164}, 1},
        {"crossed bounds: the upper wins", {2, 0.5}, {0.9, 0.4}, 1, 1, {82, 82}, 0.4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PetWindowHarness harness;
        auto policy = harness.policy;
        policy.policy.display.scaleRange = row.scaleRange;
        policy.policy.display.opacityRange = row.opacityRange;
        const auto controller = harness.makeController("pet_test", policy);
        // Puts the pet in mid-air, where a resize keeps the centre: 600 + 82 = 682 across and 300
        // + 82 = 382 up. On the floor it would keep its footing instead.
        controller->window().setFrame(rect(600, 300, 164, 164));

        controller->applyDisplaySettings(row.scale, row.opacity);

        const auto frame = controller->window().frame();
        EXPECT_NEAR(frame.size.width, row.size.width, 1e-9);
        EXPECT_NEAR(frame.size.height, row.size.height, 1e-9);
        EXPECT_DOUBLE_EQ(frame.midX(), 682);
        EXPECT_DOUBLE_EQ(frame.midY(), 382);
        EXPECT_DOUBLE_EQ(harness.panelState(*controller).alpha, row.alpha);
        EXPECT_EQ(harness.storedFrame(testPetKey), rectToString(frame));
    }
}

// Opacity is not part of the saved frame, and a size change under half a point is no change.
// Neither may cause a write.
TEST(PetWindowController, DisplaySettingsThatKeepTheSizeWriteNothing) {
    PetWindowHarness harness;
    const auto controller = harness.makeController();
    controller->applyDisplaySettings(1.5, 0.8);
    const auto frame = controller->window().frame();
    // A marker that is no rectangle replaces the entry saved by the first call, so any write at
    // all would be seen, even one of the same frame.
    harness.defaults->set(testPetKey, "untouched");

    controller->applyDisplaySettings(1.5, 0.6);
    controller->applyDisplaySettings(1.502, 0.6);  // 246.3 points, within half a point

    EXPECT_EQ(controller->window().frame(), frame);
    EXPECT_EQ(harness.storedFrame(testPetKey), "untouched");
    EXPECT_DOUBLE_EQ(harness.panelState(*controller).alpha, 0.6);
}

// A fade that is underway returns to its baseline when it ends. The new opacity has to go there as
// well, or the end of the fade would bring back 0.9.
TEST(PetWindowController, DisplaySettingsMoveADirectorFadesEndValueAndForgetItsFrame) {
    PetWindowHarness harness;
    const auto controller = harness.makeController();
    Access::setDirectorTemporaryOpacityBaseline(*controller, 0.9);
    // Makes the present frame look like one a director move left. The size change must still be
    // saved, so it has to drop this memory.
    Access::setLastDirectorTemporaryWindowMotionFrame(*controller, controller->window().frame());

    controller->applyDisplaySettings(1.2, 0.4);

    EXPECT_EQ(Access::directorTemporaryOpacityBaseline(*controller), 0.4);
    EXPECT_EQ(Access::lastDirectorTemporaryWindowMotionFrame(*controller), std::nullopt);
    EXPECT_EQ(harness.storedFrame(testPetKey), rectToString(controller->window().frame()));

    // Without a running fade there is no baseline to move.
    const auto plain = harness.makeController("pet_other");
    // This scale leaves the size as it is, so only the opacity is new, and it must not create a
    // baseline that a later fade would take for its own.
    plain->applyDisplaySettings(1, 0.5);
    EXPECT_EQ(Access::directorTemporaryOpacityBaseline(*plain), std::nullopt);
}

// The policy is replaced on a living controller. Playback and the cache use it from then on, while
// the default size matters only when a window is first placed.
TEST(PetWindowController, ANewPolicyReachesThePlayerAndTheTrackCacheButLeavesTheWindowAlone) {
    PetWindowHarness harness;
    const auto controller = harness.makeController();
    const auto idle = InstalledFrames::Action{"idle_breathe", 4, "loop"};
    auto policy = harness.policy;
    policy.policy.playback.speedScale = 2;
    policy.policy.frameGeometry.fileName = "geometry-under-test.bin";
    policy.policy.motion.placement.defaultSizePx = {300, 300};
    const auto frame = controller->window().frame();

    controller->applyDesktopPolicy(policy);
    // The actions are loaded after the policy, so the geometry file is written under the new name.
    // Loaded before, it would already exist under the old one.
    controller->loadInstalledRuntimeIndex(harness.frames.index("pet_test", {idle}), true, false);
    harness.settle();
    harness.advanceBy(0.125);

    EXPECT_EQ(controller->policyProvider().policy.playback.speedScale, 2);
    // Twice the speed: one eighth of a second shows the third frame, not the second.
    EXPECT_EQ(harness.shown(*controller).frame, 3);
    EXPECT_TRUE(fs::exists(harness.frames.install(idle).actionVersionDirectory / "geometry-under-test.bin"));
    // The 300-point default of the new policy has not resized the open window.
    EXPECT_EQ(controller->window().frame(), frame);
}

// A delayed task that held a strong reference would keep the controller alive past its last owner.
// The weak pointer shows whether one did.
TEST(PetWindowController, ClosingTheControllerClosesItsPanelAndLeavesNoWorkBehind) {
    PetWindowHarness harness;
    auto controller = harness.makeController();
    const auto idle = InstalledFrames::Action{"idle_breathe", 4, "loop"};
    const auto dance = InstalledFrames::Action{"dance_loop", 4, "loop"};
    controller->loadInstalledRuntimeIndex(harness.frames.index("pet_test", {idle, dance}), true, false);
    harness.settle();
    // Starts a preview, so that there is playback and pending work at the moment the controller
    // goes.
    controller->previewInstalledActionVersion(harness.frames.install(dance), 1);
    const auto windowNumber = controller->window().windowNumber();
    std::weak_ptr<PetWindowController> weak = controller;

    controller.reset();
    // Time runs on after the release, so that any timer left behind would fire now, on an object
    // that is gone.
    harness.advanceBy(2);

    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(harness.desktop->panel(windowNumber));
    EXPECT_TRUE(harness.desktop->panels().empty());
}
