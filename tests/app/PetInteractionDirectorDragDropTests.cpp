// What follows when a director pack's drag or drop action ends, and whether the pet window goes back to its
// loop meanwhile, on the launched application with a real pack on the pet.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "app/DirectorAppTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "app/PetPointerTesting.hpp"

namespace plovtern {
namespace {

using namespace testing;
using Access = PetWindowControllerTestAccess;
using Session = DirectorDragSession;
using DropSession = DirectorDropRecoverySession;
using Override = std::optional<nlohmann::json>;

// Adds to the launched pets a way to install a director pack, set up drag and drop sessions by
// hand and read which action is on screen. The handlers decide from the pack, the sessions and the
// window together, so the tests vary these separately.
class DirectorDragDropTest : public LaunchedPetsTest {
protected:
    // A pack on the pet whose drag action is a one-shot of the pet's "wave" and whose other actions loop.
    void installPack(Override drag, Override drop) {
        AppDirectorPack pack;
        // An entry gives the pack's action id, the pet action it draws on and how it plays. The
        // one-shots end by themselves, which is what the fallbacks wait for.
        pack.actions = {{"pack_drag", "wave", "oneshot"},       {"pack_drag_again", "idle_breathe", "loop"},
                        {"pack_drop", "wave", "oneshot"},       {"pack_drop_again", "sleep_breathe", "loop"},
                        {"pack_other", "sleep_breathe", "loop"}};
        pack.drag = std::move(drag);
        pack.drop = std::move(drop);
        pack.runtimeMode = "directorOverlay";
        // A new folder per install, packs/1, packs/2 and so on, keeps the files of an earlier
        // table row out of the pack loaded next.
        slot(vomel).setDirectorInstalledRuntime(pack.load(h.home / "packs" / std::to_string(++packs), slot(vomel)));
    }
    int packs = 0;
    std::optional<std::string> shows() { return slot(vomel).controller().framePlayer().visibleActionId(); }
    // The director sessions, set up through their owner.
    DirectorInteractionSessions& sessions() { return interaction().directorInteractionSessions(); }
    // Something of the pack's own on screen, so that what a handler plays shows.
    void showOther() {
        DirectorPackInteractionOverridePayload other;
        other.actionId = "pack_other";
        ASSERT_TRUE(slot(vomel).playDirectorInteractionOverride(other));
    }
};

TEST_F(DirectorDragDropTest, TheWindowKeepsAnOverrideOnScreenUntilItsSessionIsDone) {
    // The first three values after the name are set up before the question; finished is the action
    // whose end is reported, and restores is whether the window may go back to its loop.
    struct Case {
        const char* name;
        bool sequenceActive;
        std::optional<Session> drag;
        std::optional<DropSession> drop;
        std::string finished;
        bool restores;
    };
    // In order: the drag action, the drop action, the drag fallback and whether the drag is over
    // and awaits its drop.
    const Session live{"pack_drag", "pack_drop", "pack_drag_again", false};
    const Session awaiting{"pack_drag", "pack_drop", "pack_drag_again", true};
    const DropSession dropping{"pack_drop", "pack_drop_again"};
    // The loop is held back in three situations: a sequence is active, or the finished action is
    // that of a live drag or of a drop recovery. With the live session "pack_drag" gives false,
    // but "pack_other" gives true because it is not the drag action.
    const std::vector<Case> cases{
        {"no session", false, std::nullopt, std::nullopt, "pack_drag", true},
        {"a director sequence plays", true, std::nullopt, std::nullopt, "anything", false},
        {"the live drag action", false, live, std::nullopt, "pack_drag", false},
        {"another action during a drag", false, live, std::nullopt, "pack_other", true},
        {"the drag action after the drag ended", false, awaiting, std::nullopt, "pack_drag", true},
        {"the drop action", false, std::nullopt, dropping, "pack_drop", false},
        {"another action during a drop recovery", false, std::nullopt, dropping, "pack_other", true},
        {"a sequence wins over every session", true, live, dropping, "pack_other", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sessions outlast a pass of this loop, so those of the row before are closed first.
        sessions().close(vomel);
        if (c.drag) sessions().recordDrag(vomel, *c.drag);
        if (c.drop) sessions().recordDropRecovery(vomel, *c.drop);
        slot(vomel).setDirectorRuntimeSequenceActive(c.sequenceActive);
        EXPECT_EQ(interaction().shouldRestoreReturnLoopAfterDirectorPlaybackFinished(vomel, c.finished), c.restores);
        // Through the window's own question, as its playback-finished path asks it.
        EXPECT_EQ(slot(vomel).controller().shouldRestoreReturnLoopAfterPlaybackFinished(c.finished), c.restores);
        EXPECT_EQ(interaction().directorInteractionSessions().dropRecoveries().contains(vomel), c.drop.has_value())
            << "asking changes nothing";
    }
    slot(vomel).setDirectorRuntimeSequenceActive(false);
    EXPECT_TRUE(interaction().shouldRestoreReturnLoopAfterDirectorPlaybackFinished("pet_gone", "pack_drag"));
}

// The fallback plays when the pack's override names one, the session is not awaiting its drop, the
// finished action is the session's drag action and the pet is held. The first row meets all of
// this, and each later row breaks one condition.
TEST_F(DirectorDragDropTest, TheDragFallbackFollowsTheDragActionOnlyWhileThePetIsHeld) {
    struct Case {
        const char* name;
        Override drag;
        std::optional<Session> session;
        bool held;
        std::string finished;
        bool fallbackPlays;
    };
    const Session live{"pack_drag", std::nullopt, "pack_drag_again", false};
    // In the row without a fallback the session still names pack_drag_again, yet nothing plays:
    // the pack has the say over the fallback, not the session.
    const std::vector<Case> cases{
        {"held, the drag action ended", packOverride("pack_drag", "pack_drag_again"), live, true, "pack_drag", true},
        {"let go already", packOverride("pack_drag", "pack_drag_again"), live, false, "pack_drag", false},
        {"awaiting the drop", packOverride("pack_drag", "pack_drag_again"),
         Session{"pack_drag", std::nullopt, "pack_drag_again", true}, true, "pack_drag", false},
        {"another action ended", packOverride("pack_drag", "pack_drag_again"), live, true, "pack_other", false},
        {"no session", packOverride("pack_drag", "pack_drag_again"), std::nullopt, true, "pack_drag", false},
        {"a drag override without a fallback", packOverride("pack_drag"), live, true, "pack_drag", false},
        {"a pack without a drag override", std::nullopt, live, true, "pack_drag", false},
    };
    auto& controller = slot(vomel).controller();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installPack(c.drag, packOverride("pack_drop"));
        showOther();
        sessions().closeDrag(vomel);
        if (c.session) sessions().recordDrag(vomel, *c.session);
        // The held state is set directly, without a pointer, and taken back at the end of the pass
        // so that the next pack is not installed on a held pet.
        Access::setUserDraggingWindow(controller, c.held);
        interaction().handleDirectorDragPlaybackFinished(vomel, c.finished);
        EXPECT_EQ(shows(), c.fallbackPlays ? "pack_drag_again" : "pack_other");
        const auto found = interaction().directorInteractionSessions().drags().find(vomel);
        // Turns a missing entry into nullopt, so one comparison covers both a kept session and a
        // row that had none.
        EXPECT_EQ(found == interaction().directorInteractionSessions().drags().end()
                      ? std::nullopt
                      : std::optional<Session>(found->second),
                  c.session)
            << "the session stays as it was";
        Access::setUserDraggingWindow(controller, false);
    }
}

// The end of the drop action closes the recovery whether or not a fallback follows; the end of
// another action leaves it open.
TEST_F(DirectorDragDropTest, TheDropFallbackFollowsTheDropActionAndEndsTheRecovery) {
    struct Case {
        const char* name;
        Override drop;
        std::string finished;
        bool fallbackPlays;
        bool sessionStays;
    };
    const std::vector<Case> cases{
        {"the drop action ended", packOverride("pack_drop", "pack_drop_again"), "pack_drop", true, false},
        {"another action ended", packOverride("pack_drop", "pack_drop_again"), "pack_other", false, true},
        {"a drop override without a fallback", packOverride("pack_drop"), "pack_drop", false, false},
        {"a pack that lost its drop override", std::nullopt, "pack_drop", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installPack(packOverride("pack_drag"), c.drop);
        showOther();
        // Recorded anew for each row, since the row before may have ended it. It names a fallback
        // even where the row's pack has none.
        sessions().recordDropRecovery(vomel, DropSession{"pack_drop", "pack_drop_again"});
        interaction().handleDirectorDropPlaybackFinished(vomel, c.finished);
        EXPECT_EQ(shows(), c.fallbackPlays ? "pack_drop_again" : "pack_other");
        EXPECT_EQ(interaction().directorInteractionSessions().dropRecoveries().contains(vomel), c.sessionStays);
    }
    // A pet without a slot keeps what it has; nothing can play for it.
    sessions().recordDropRecovery("pet_gone", DropSession{"pack_drop", std::nullopt});
    interaction().handleDirectorDropPlaybackFinished("pet_gone", "pack_drop");
    EXPECT_TRUE(interaction().directorInteractionSessions().dropRecoveries().contains("pet_gone"));
}

// The whole path on the window: the pet is grabbed, its one-shot drag action plays out while it is still held
// and the drag fallback takes over; after the drop the one-shot drop action plays out and its fallback follows.
TEST_F(DirectorDragDropTest, AHeldPetMovesOnToTheFallbacksAsTheOverrideActionsEnd) {
    installPack(packOverride("pack_drag", "pack_drag_again"), packOverride("pack_drop", "pack_drop_again"));
    auto& controller = slot(vomel).controller();
    const auto point = petScreenPoint(slot(vomel));
    ASSERT_TRUE(point);
    pointAt(*point);
    desktop().pressPrimary(*point);
    std::set<std::string> shownWhileHeld;
    // Sixty steps of 0.05 s are 3 s of harness time, enough for the one-shot to end while the
    // button is down. The set gathers what was shown along the way, since the drag action is gone
    // by the end.
    for (int step = 1; step <= 60; ++step) {
        desktop().movePointer({point->x - step, point->y + 2 * step});
        h.advanceBy(0.05);
        if (const auto action = shows()) shownWhileHeld.insert(*action);
    }
    ASSERT_TRUE(controller.isUserDraggingWindow());
    EXPECT_TRUE(shownWhileHeld.contains("pack_drag"));
    EXPECT_EQ(shows(), "pack_drag_again") << "the drag fallback holds the pet until it is let go";
    // Moving on to the fallback does not close the drag; its session is still there before the
    // release.
    EXPECT_TRUE(interaction().directorInteractionSessions().drags().contains(vomel));

    desktop().releasePrimary(desktop().location());
    std::set<std::string> shownAfter;
    // A hundred steps give 5 s for the drop action to play out and its fallback to start;
    // pack_drop is then looked for in the set, because the fallback is what shows last.
    for (int step = 0; step < 100; ++step) {
        h.advanceBy(0.05);
        if (const auto action = shows()) shownAfter.insert(*action);
    }
    EXPECT_TRUE(shownAfter.contains("pack_drop"));
    EXPECT_EQ(shows(), "pack_drop_again");
    EXPECT_TRUE(interaction().directorInteractionSessions().drags().empty());
    EXPECT_TRUE(interaction().directorInteractionSessions().dropRecoveries().empty()) << "the drop is over";
}

}  // namespace
}  // namespace plovtern
