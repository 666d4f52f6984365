/*
 * Checks which cursor the screen shows, whether a pet's window lets the mouse through, and where
 * pets end up when their positions are reset. The tests share a fixture with two launched pets,
 * `vomel` and `quarne`, on an in-memory desktop. Each test puts pets, pointer and cursor into a
 * known state, calls the placement code or lets the native loop tick, then reads back the cursor,
 * the panel, the window frames or the event counts. Time moves only when a test advances it, so a
 * motion just begun can be seen before it ends. Table cases run on the same pets, so each one must
 * undo what would disturb the next.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/MacAppDelegateTestAccess.hpp"
#include "app/PetPointerTesting.hpp"
#include "petwindow/PetToyWandCursor.hpp"

namespace plovtern {
namespace {

using namespace testing;

using Access = PetWindowControllerTestAccess;

// Both differ from the open hand of `foreign`, so a cursor set by a pass can be told from one it
// left alone.
const Cursor pointingHand{SystemCursor::pointingHand, nullptr};
const Cursor closedHand{SystemCursor::closedHand, nullptr};
// What another application left on the screen; a pass that owns nothing leaves it.
const Cursor foreign{SystemCursor::openHand, nullptr};

class CursorTest : public LaunchedPetsTest {
protected:
    PetStageView& stage(const std::string& petId) { return slot(petId).controller().stageView(); }
    // When no such pixel is found the test is marked failed but goes on with the point (0, 0).
    Point visiblePoint(const std::string& petId) {
        const auto point = petScreenPoint(slot(petId));
        EXPECT_TRUE(point) << petId << " shows no pixel on the screen";
        return point.value_or(Point{});
    }
    // The `false` asks for a transparent pixel instead of a visible one.
    Point transparentPoint(const std::string& petId) {
        const auto point = petScreenPoint(slot(petId), false);
        EXPECT_TRUE(point) << petId << " has no transparent pixel";
        return point.value_or(Point{});
    }
    // A place on the screen no pet window covers.
    Point offEveryPet() {
        // Tries x = 10, 50, 90 and so on at a fixed height. Whole window frames count as covered,
        // transparent margins included, so the point found is outside each pet's window and not
        // merely off its body.
        for (double x = 10; x < primaryScreenFrame.maxX(); x += 40) {
            const Point point{x, 850};
            bool covered = false;
            for (const auto& pet : DelegateAccess::petSlots(*delegate).ordered())
                covered |= pet->controller().window().frame().contains(point);
            if (!covered) return point;
        }
        ADD_FAILURE() << "the pets cover the top of the screen";
        return {};
    }
    // A copy of the panel's state at the time of the call: ask again after each pass.
    HeadlessPanelState panelOf(const std::string& petId) {
        return *desktop().panel(slot(petId).controller().window().windowNumber());
    }
};

// The order of precedence in the table: a held pet, then toy-wand mode on even one pet wherever
// the pointer is, then a visible pixel of a pet that takes the pointer. If none applies, the
// cursor stays as it was.
TEST_F(CursorTest, OneCursorWinsByWhatTheUserDoesNotByWhichPetCameLast) {
    enum class Where { vomelBody, quarneBody, vomelTransparent, nowhere };
    struct Case {
        const char* name;
        bool vomelWand, quarneWand;  // toy-wand mode; false for a pet in do-not-disturb
        bool vomelPressed;
        bool vomelInteraction;
        Where pointer;
        std::optional<Cursor> expected;  // none: the cursor is left as it was
    };
    const Cursor toyWand = PetToyWandCursor::cachedCursor();
    const Case cases[] = {
        {"no pet under the pointer", false, false, false, true, Where::nowhere, std::nullopt},
        {"a transparent pixel of a pet", false, false, false, true, Where::vomelTransparent, std::nullopt},
        {"a visible pixel of the first pet", false, false, false, true, Where::vomelBody, pointingHand},
        {"a visible pixel of the last pet", false, false, false, true, Where::quarneBody, pointingHand},
        {"a pet that takes no pointer", false, false, false, false, Where::vomelBody, std::nullopt},
        {"toy-wand mode, pointer anywhere", true, true, false, true, Where::nowhere, toyWand},
        {"a resting pet's hand does not beat the toy wand", true, false, false, true, Where::quarneBody, toyWand},
        {"a held pet beats the toy wand", true, true, true, true, Where::quarneBody, closedHand},
        {"a held pet beats the hand over another", false, false, true, true, Where::quarneBody, closedHand},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Point vomelBody = visiblePoint(vomel);
        // The assertion shows that the stage took the press; without it a "held pet" case could
        // run with no pet held.
        if (c.vomelPressed) {
            pointAt(vomelBody);
            desktop().pressPrimary(vomelBody);
            ASSERT_TRUE(stage(vomel).primaryMouseDownLocation());
        }
        stage(vomel).setToyWandCursorEnabled(c.vomelWand);
        stage(quarne).setToyWandCursorEnabled(c.quarneWand);
        stage(vomel).setPetInteractionEnabled(c.vomelInteraction);
        Point pointer;
        switch (c.pointer) {
            case Where::vomelBody: pointer = vomelBody; break;
            case Where::quarneBody: pointer = visiblePoint(quarne); break;
            case Where::vomelTransparent: pointer = transparentPoint(vomel); break;
            case Where::nowhere: pointer = offEveryPet(); break;
        }
        // Set last before the pass, because the pointer move and the press above may change the
        // cursor themselves.
        desktop().set(foreign);

        // The pass goes by the point it is given: in the held cases the press was on vomel, while
        // the point passed lies on quarne.
        placement().reassertOwnedCursors(pointer);

        EXPECT_EQ(desktop().current(), c.expected.value_or(foreign));
        // The wand modes need no reset, since each case sets them for both pets; a press or a
        // disabled interaction would carry over.
        if (c.vomelPressed) desktop().releasePrimary(vomelBody);
        stage(vomel).setPetInteractionEnabled(true);
    }
}

// In the table the pixel flag ends up on only with base click-through off, interaction on and the
// pointer on a transparent pixel. The window ignores the mouse when either kind of click-through
// is on.
TEST_F(CursorTest, ThePassAppliesEachPetsPixelClickThroughForThePointer) {
    enum class Where { body, transparent, outside };
    struct Case {
        const char* name;
        bool baseClickThrough;
        bool interaction;
        // Whether pixel click-through is already on before the pass. Cases that expect it off
        // start with it on, so a pass that does nothing fails them.
        bool wasOn;
        Where pointer;
        bool pixelClickThrough;
        bool ignoresMouse;
    };
    const Case cases[] = {
        {"a transparent pixel lets the mouse through", false, true, false, Where::transparent, true, true},
        {"a visible pixel takes it back", false, true, true, Where::body, false, false},
        {"outside the window nothing goes through", false, true, true, Where::outside, false, false},
        {"base click-through owns the window", true, true, true, Where::transparent, false, true},
        {"a pet that takes no pointer", false, false, true, Where::transparent, false, false},
    };
    auto& pet = stage(vomel);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Point pointer;
        switch (c.pointer) {
            case Where::body: pointer = visiblePoint(vomel); break;
            case Where::transparent: pointer = transparentPoint(vomel); break;
            case Where::outside: pointer = offEveryPet(); break;
        }
        pet.setBaseClickThroughEnabled(c.baseClickThrough);
        pet.setPetInteractionEnabled(c.interaction);
        if (c.wasOn) pet.setPixelClickThroughEnabled(true);

        placement().reassertOwnedCursors(pointer);

        EXPECT_EQ(pet.pixelClickThroughEnabled(), c.pixelClickThrough);
        EXPECT_EQ(panelOf(vomel).ignoresMouseEvents, c.ignoresMouse);
        // A case with `wasOn` false does not clear the flag itself, so it has to be cleared here.
        pet.setBaseClickThroughEnabled(false);
        pet.setPetInteractionEnabled(true);
        pet.setPixelClickThroughEnabled(false);
    }
}

TEST_F(CursorTest, TheNativeLoopTakesTheCursorBackOverAPetAtItsNextTick) {
    auto settings = stillSettings();
    settings.toyWandAutoTrigger = true;  // keeps the loop running, moves nothing
    DelegateAccess::nativeBehaviorSettings(*delegate).apply(settings);
    // The second half expects an untouched cursor, which would also hold if no loop were running.
    ASSERT_TRUE(DelegateAccess::nativeBehaviorLoop(*delegate).task().valid());
    const Point body = visiblePoint(quarne);
    pointAt(body);
    desktop().set(foreign);  // another application changed it meanwhile
    h.advanceBy(0.2);
    EXPECT_EQ(desktop().current(), pointingHand);

    pointAt(offEveryPet());
    desktop().set(foreign);
    h.advanceBy(0.2);
    EXPECT_EQ(desktop().current(), foreign);
}

TEST_F(CursorTest, ResettingAllPetsLinesThemUpSideBySideAndReportsEachReturn) {
    auto& first = slot(vomel).controller();
    auto& second = slot(quarne).controller();
    // Both pets start away from their places in the row, so both have a way to go.
    first.window().setFrame(Rect{{100, 400}, first.window().frame().size});
    second.window().setFrame(Rect{{500, 300}, second.window().frame().size});
    const auto anchor = first.safeReturnTargetFrame(std::nullopt);
    ASSERT_TRUE(anchor);
    // Events may have been recorded before the reset, so only the increase counts.
    const int firstFinished = runtimeEventCount(h, slot(vomel), "movement.finished");
    const int secondFinished = runtimeEventCount(h, slot(quarne), "movement.finished");
    // The bodies as the layout measures them, at the start.
    const EdgeInsets ai = first.stageView().visibleContentInsets(), bi = second.stageView().visibleContentInsets();

    placement().resetActivePetPositions();
    EXPECT_TRUE(first.isWindowMotionActive());
    EXPECT_TRUE(second.isWindowMotionActive());
    h.advanceBy(10);

    const Rect a = first.window().frame(), b = second.window().frame();
    EXPECT_EQ(a.minX(), anchor->minX()) << "the row ends where the first pet would return alone";
    // The gap is measured between bodies, not frames. If the first frame starts at 1000 with a
    // left inset of 20, its body starts at 1020; with a right inset of 30 the second frame must
    // end at 1038, since 1038 - 30 + 12 = 1020. The frames then overlap by 38 points.
    EXPECT_NEAR(b.maxX() - bi.right + 12, a.minX() + ai.left, 1e-9) << "12 points between the two bodies";
    EXPECT_EQ(b.minY(), a.minY());
    EXPECT_EQ(runtimeEventCount(h, slot(vomel), "movement.finished"), firstFinished + 1);
    EXPECT_EQ(runtimeEventCount(h, slot(quarne), "movement.finished"), secondFinished + 1);
}

TEST_F(CursorTest, ResettingOnePetFromItsMenuPlacesItWhereResettingAllWould) {
    auto& second = slot(quarne).controller();
    second.window().setFrame(Rect{{500, 300}, second.window().frame().size});
    const Rect firstFrame = slot(vomel).controller().window().frame();
    const auto layout = placement().activePetResetTargetFrames();
    ASSERT_TRUE(layout.contains(quarne));
    // If both targets were equal, the test could not tell a place in the row from a lone return.
    ASSERT_NE(layout.at(quarne), *second.safeReturnTargetFrame(std::nullopt)) << "alone it would stand elsewhere";

    // Neither a number nor an unknown pet id may move anything. No time needs to pass before the
    // check, as a motion is active as soon as a reset starts it.
    MenuItem notAPet;
    notAPet.representedObject = 42;
    placement().resetPetPositionFromMenu(notAPet);
    MenuItem unknownPet;
    unknownPet.representedObject = std::string("pet_gone");
    placement().resetPetPositionFromMenu(unknownPet);
    EXPECT_FALSE(second.isWindowMotionActive());

    MenuItem item;
    item.representedObject = quarne;
    placement().resetPetPositionFromMenu(item);
    h.advanceBy(10);
    EXPECT_EQ(second.window().frame(), layout.at(quarne));
    EXPECT_EQ(slot(vomel).controller().window().frame(), firstFrame) << "the other pet stays";
}

TEST_F(CursorTest, AReturnThatCannotStartIsReportedOnceAndNeverFinishes) {
    struct Case {
        const char* name;
        // Puts the obstacle in place with true and removes it with false. "Already there" has
        // nothing to remove, since each case first moves the window.
        std::function<void(PetWindowController&, bool)> set;
    };
    const Case cases[] = {
        {"do-not-disturb", [](PetWindowController& c, bool on) { c.setDoNotDisturbEnabled(on); }},
        {"carried", [](PetWindowController& c, bool on) { Access::setUserDraggingWindow(c, on); }},
        {"already there",
         [](PetWindowController& c, bool on) {
             if (on) c.window().setFrame(*c.safeReturnTargetFrame(std::nullopt));
         }},
    };
    auto& controller = slot(vomel).controller();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller.window().setFrame(Rect{{200, 500}, controller.window().frame().size});
        c.set(controller, true);
        // Read after the obstacle is set, because "already there" moves the window to its target.
        const Rect before = controller.window().frame();
        const int finished = runtimeEventCount(h, slot(vomel), "movement.finished");
        const int changes = panel->count("runtime.changed");

        placement().resetPetPosition(vomel, DelegateAccess::petSlots(*delegate).byPetId().at(vomel), std::nullopt);

        // The one report comes within the call itself, before any time passes; the five seconds
        // after it would reveal a late motion or finish.
        EXPECT_EQ(panel->count("runtime.changed"), changes + 1);
        h.advanceBy(5);
        EXPECT_EQ(controller.window().frame(), before);
        EXPECT_EQ(runtimeEventCount(h, slot(vomel), "movement.finished"), finished);
        c.set(controller, false);
    }
}

}  // namespace
}  // namespace plovtern
