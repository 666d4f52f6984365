/*
 * Tests how clicks, double clicks, drags and drops on a pet's window reach its runtime, the
 * behavior settings and the director sessions. Some tests move and press the desktop's pointer, so
 * hit testing takes part; others call the controller's or the stage view's callbacks directly to
 * fix one state at a time. A director drag runs in a set order: onUserDragBegan opens a session,
 * onUserDragEnded marks it as awaiting recovery, and onUserDropRecovery turns it into a drop
 * recovery session or just removes it. Sessions, settings and the pointer-play target outlast a
 * single case, so the tests that loop over cases reset them between cases.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "app/DirectorAppTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "app/PetPointerTesting.hpp"

namespace plovtern {
namespace {

using namespace testing;

using Access = PetWindowControllerTestAccess;

// Adds director packs and a scripted drag to the launched-pets fixture. In several tests the
// second pet is there to show that an effect stayed with the first.
class InteractionTest : public LaunchedPetsTest {
protected:
    using Override = std::optional<nlohmann::json>;
    // A pack on the pet with the given drag and drop overrides. Its "pack_broken..." actions have no frames, so
    // the window never starts them; every other action shows one of the pet's own.
    void installPack(const std::string& petId, Override drag, Override drop) {
        AppDirectorPack pack;
        // Each pair names a pack action and the pet action that lends it frames. The visible id is
        // still the pack's own, which is why shows() is compared with "pack_drag" and not with
        // "sleep_breathe".
        pack.actions = {{"pack_drag", "sleep_breathe"},  {"pack_drag_again", "idle_breathe"},
                        {"pack_drag_2", "sleep_breathe"}, {"pack_drag_other", "idle_breathe"},
                        {"pack_drop", "wave"},            {"pack_drop_again", "idle_breathe"},
                        {"pack_broken", std::nullopt},    {"pack_broken_again", std::nullopt}};
        // An absent override goes in as nullopt, so a pack can have all the actions and still
        // answer no drag or no drop.
        pack.drag = std::move(drag);
        pack.drop = std::move(drop);
        pack.runtimeMode = "directorOverlay";
        // Each pack gets a fresh directory, so a second pack in the same test never shares files
        // with the first. Setting the runtime replaces the one the slot had.
        slot(petId).setDirectorInstalledRuntime(pack.load(h.home / "packs" / std::to_string(++packs), slot(petId)));
    }
    // Packs installed so far in this test. It is raised before use, so the first directory is
    // packs/1.
    int packs = 0;
    // Empty while the player shows no action, so a comparison with an id fails without any extra
    // check.
    std::optional<std::string> shows(const std::string& petId) {
        return slot(petId).controller().framePlayer().visibleActionId();
    }
    // The director sessions, set up through their owner.
    DirectorInteractionSessions& sessions() { return interaction().directorInteractionSessions(); }

    // Presses the pet's body, carries it up and to the left, lets go; answers where it was let go.
    Rect dragPet(const std::string& petId, bool release = true) {
        auto& pet = slot(petId);
        const auto point = petScreenPoint(pet);
        EXPECT_TRUE(point);
        // EXPECT_TRUE does not leave the function, and ASSERT_TRUE cannot be used in one that
        // returns a value, so a missing point needs its own way out. The caller then gets an empty
        // Rect.
        if (!point) return {};
        pointAt(*point);
        desktop().pressPrimary(*point);
        // Ten steps of 8 to the left and 20 up, 0.02 s apart. The last one is at x - 80, y + 200,
        // the very point where the release below happens. The y axis grows upward.
        for (int step = 1; step <= 10; ++step) {
            desktop().movePointer({point->x - 8 * step, point->y + 20 * step});
            h.advanceBy(0.02);
        }
        // Read before the release, because the drop moves the window away from here.
        const Rect carried = pet.controller().window().frame();
        if (release) desktop().releasePrimary({point->x - 80, point->y + 200});
        return carried;
    }

};

TEST_F(InteractionTest, AClickOnAPetsBodyReachesItsRuntimeAsAHeadClick) {
    auto& pet = slot(vomel);
    const auto point = petScreenPoint(pet);
    ASSERT_TRUE(point);
    pointAt(*point);
    // Makes sure the pointer is over this pet's own window; without it, a missing event could just
    // mean that the click went elsewhere.
    ASSERT_EQ(desktop().lastPointerTarget(),
              (PointerTarget{PointerTarget::Kind::panel, pet.controller().window().windowNumber()}));
    // The clicked pet is compared by difference, so earlier events do not matter. The other pet is
    // compared with zero, so nothing may have reached it since launch either.
    const int before = runtimeEventCount(h, pet, "click.head");

    desktop().clickPrimary(*point);
    h.advanceBy(1);

    EXPECT_EQ(runtimeEventCount(h, pet, "click.head"), before + 1);
    EXPECT_EQ(runtimeEventCount(h, slot(quarne), "click.head"), 0);
}

// Each case turns one blocking state on, clicks, turns it off and clicks again. The second click
// must count: it proves that the first was ignored because of that state, and it leaves the pet
// free for the next case.
TEST_F(InteractionTest, APetThatIsSilencedOrBusyIgnoresAClickUntilItIsFreeAgain) {
    struct Case {
        const char* name;
        // Applies the state for true and lifts it for false. It takes both objects because some
        // states live in the delegate's settings and others in the pet's controller.
        std::function<void(MacAppDelegate&, PetWindowController&, bool)> set;
    };
    const Case cases[] = {
        {"click-through",
         [](MacAppDelegate& d, PetWindowController&, bool on) {
             DelegateAccess::nativeBehaviorSettings(d).changeWithoutApplying([&](auto& s) { s.clickThrough = on; });
         }},
        {"do-not-disturb",
         [](MacAppDelegate& d, PetWindowController&, bool on) {
             DelegateAccess::nativeBehaviorSettings(d).changeWithoutApplying([&](auto& s) { s.doNotDisturb = on; });
         }},
        {"walking", [](MacAppDelegate&, PetWindowController& c, bool on) { Access::setWindowMotionActive(c, on); }},
        {"carried", [](MacAppDelegate&, PetWindowController& c, bool on) { Access::setUserDraggingWindow(c, on); }},
        {"settling after a drop",
         [](MacAppDelegate&, PetWindowController& c, bool on) {
             // The pet counts as settling for as long as a generation is present; nullopt frees
             // it.
             Access::setPendingDropRecoveryGeneration(c, on ? std::optional<std::int64_t>(7) : std::nullopt);
         }},
        {"peeking from an edge",
         [](MacAppDelegate&, PetWindowController& c, bool on) {
             Access::setEdgePeekSession(c, on ? std::optional<EdgePeekSession>(EdgePeekSession{
                                                    EdgePeekMode::manual, PetLocomotionDirection::right, 300, 0, 60})
                                              : std::nullopt);
         }},
    };
    auto& pet = slot(vomel);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = runtimeEventCount(h, pet, "click.head");
        c.set(*delegate, pet.controller(), true);
        // Calls the callback directly instead of clicking on the desktop, so a click that is
        // ignored was stopped behind the view and not by hit testing.
        pet.controller().stageView().onPrimaryClick();
        h.advanceBy(1);
        EXPECT_EQ(runtimeEventCount(h, pet, "click.head"), before);
        c.set(*delegate, pet.controller(), false);
        pet.controller().stageView().onPrimaryClick();
        h.advanceBy(1);
        EXPECT_EQ(runtimeEventCount(h, pet, "click.head"), before + 1);
    }
}

TEST_F(InteractionTest, ADoubleClickOnAPeekingPetWalksItOutAndTurnsPeekingOff) {
    auto& pet = slot(vomel);
    auto& controller = pet.controller();
    // Peeking has to be on at the start, or there would be nothing for the double click to turn
    // off.
    DelegateAccess::nativeBehaviorSettings(*delegate).changeWithoutApplying([](auto& s) { s.edgePeek = true; });

    // Outside a peek a double click changes nothing.
    const Rect resting = controller.window().frame();
    controller.stageView().onPrimaryDoubleClick();
    EXPECT_TRUE(DelegateAccess::nativeBehaviorSettings(*delegate).settings().edgePeek);
    EXPECT_EQ(panel->count("runtime.changed"), 0);
    // Lets any write or movement that was started come to its end, so the unmoved frame and the
    // empty list below really mean that nothing happened.
    h.settle();
    EXPECT_EQ(controller.window().frame(), resting);
    EXPECT_TRUE(panel->sources("settings.changed").empty());

    ASSERT_TRUE(Access::startEdgePeekSession(controller, EdgePeekMode::manual, 60, false));
    // The frame and the click point are read only after half a second of peeking, since the point
    // must lie on the pet where it stands now and not where it rested.
    h.advanceBy(0.5);
    const Rect peeking = controller.window().frame();
    const auto point = petScreenPoint(pet);
    ASSERT_TRUE(point);
    pointAt(*point);
    const int clicksBefore = runtimeEventCount(h, pet, "click.head");
    const auto changesBefore = panel->sources("runtime.changed").size();

    // Two clicks at one point with no time between them make a double click. The first must not
    // reach the runtime as a head click of its own, which the last check confirms.
    desktop().clickPrimary(*point);
    desktop().clickPrimary(*point);

    // The session, the setting and the single runtime change are checked before any time passes,
    // so they must be done within the click itself. The walk and the stored override are checked
    // after the five seconds below.
    EXPECT_FALSE(controller.edgePeekSession());
    EXPECT_FALSE(DelegateAccess::nativeBehaviorSettings(*delegate).settings().edgePeek);
    const auto changes = panel->sources("runtime.changed");
    ASSERT_EQ(changes.size(), changesBefore + 1);
    EXPECT_EQ(changes.back(), "runtime_ambient_tick");
    h.advanceBy(5);
    EXPECT_NE(controller.window().frame(), peeking) << "the pet walks out from the edge";
    const auto settings = panel->sources("settings.changed");
    ASSERT_FALSE(settings.empty());
    EXPECT_EQ(settings.front(), "edge_peek_double_click");
    // The new value is also kept in the device state, so peeking is turned off in what is stored
    // and not just in the running settings.
    EXPECT_EQ(h.deviceState->snapshot().behaviorOverrides.at("edgePeek"), JSONValue(false));
    EXPECT_EQ(runtimeEventCount(h, pet, "click.head"), clicksBefore) << "the peeking pet took no single click";
}

TEST_F(InteractionTest, ADragTurnsPeekingOffEvenWithoutAPeekRunning) {
    DelegateAccess::nativeBehaviorSettings(*delegate).changeWithoutApplying([](auto& s) { s.edgePeek = true; });
    ASSERT_FALSE(slot(quarne).controller().edgePeekSession());
    // The answer is false because no pack takes the drag, yet the call still turns the setting
    // off. The two results are independent of each other.
    EXPECT_FALSE(slot(quarne).controller().onUserDragBegan());
    EXPECT_FALSE(DelegateAccess::nativeBehaviorSettings(*delegate).settings().edgePeek);
    h.settle();
    EXPECT_EQ(panel->sources("settings.changed"), (std::vector<std::string>{"edge_peek_drag_exit"}));

    // Off already: nothing more is written.
    EXPECT_FALSE(slot(quarne).controller().onUserDragBegan());
    h.settle();
    EXPECT_EQ(panel->sources("settings.changed").size(), 1u);
}

TEST_F(InteractionTest, CancellingForgetsPointerPlayOnlyOfThePetItWasAbout) {
    struct Case {
        const char* name;
        std::string pointerPet;
        std::optional<std::string> cancelled;  // none: every pet
        std::optional<std::string> pointerPetAfter;
        // The times each pet should hold afterwards: 5 is what both are given below, 0 means
        // forgotten.
        double vomelCloseAttemptAfter, quarneCloseAttemptAfter;
    };
    // Cancelling the tracked pet by its id forgets it, but cancelling every pet leaves it tracked
    // and clears just the close attempts of both. Cancelling vomel while quarne is tracked clears
    // vomel's time from 5 to 0 and leaves the target alone.
    const Case cases[] = {
        {"the pointer-play pet", vomel, vomel, std::nullopt, 0, 5},
        {"another pet", quarne, vomel, quarne, 0, 5},
        {"every pet", vomel, std::nullopt, vomel, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set afresh for each case, since the case before may have cleared the target or the
        // times.
        interaction().pointerPlayTarget().track(c.pointerPet, 4);
        slot(vomel).recordPointerCloseAttempt(5);
        slot(quarne).recordPointerCloseAttempt(5);
        if (c.cancelled) {
            interaction().cancelActivePetInteraction(*c.cancelled);
        } else {
            interaction().cancelAllActivePetInteractions();
        }
        EXPECT_EQ(interaction().pointerPlayTarget().petId(), c.pointerPetAfter);
        // The sample time must come and go with the pet, so that the target is never half cleared.
        EXPECT_EQ(interaction().pointerPlayTarget().lastSampleAt().has_value(), c.pointerPetAfter.has_value());
        EXPECT_EQ(slot(vomel).lastPointerCloseAttemptAt(), c.vomelCloseAttemptAfter);
        EXPECT_EQ(slot(quarne).lastPointerCloseAttemptAt(), c.quarneCloseAttemptAfter);
        h.settle();
    }
    // A pet without a slot is no one's business.
    interaction().pointerPlayTarget().track("pet_gone", 4);
    // The tracked id matches the cancelled one, and still nothing is forgotten: without a slot the
    // cancel has no effect.
    interaction().cancelActivePetInteraction("pet_gone");
    EXPECT_EQ(interaction().pointerPlayTarget().petId(), "pet_gone");
}

TEST_F(InteractionTest, ADragWithoutADirectorPackPlaysThePetsOwnReactionAndTheDropLands) {
    auto& controller = slot(vomel).controller();
    // Kept in the hand, so that the state during the drag can be read. The release below is made
    // at the pointer's present place, the end of the ten steps.
    const Rect carried = dragPet(vomel, false);
    EXPECT_TRUE(controller.isUserDraggingWindow());
    EXPECT_EQ(controller.framePlayer().visibleActionId(), "drag_react");
    desktop().releasePrimary(desktop().location());
    // Looks 60 times at steps of 0.05 s, three seconds in all. The settling action can come and go
    // in that time, so a single look at the end could miss it.
    std::set<std::string> shown;
    for (int step = 0; step < 60; ++step) {
        h.advanceBy(0.05);
        if (const auto action = controller.framePlayer().visibleActionId()) shown.insert(*action);
    }
    EXPECT_FALSE(controller.isUserDraggingWindow());
    EXPECT_FALSE(controller.isWindowMotionActive());
    EXPECT_LT(controller.window().frame().minY(), carried.minY()) << "the dropped pet falls";
    EXPECT_TRUE(shown.contains("drop_settle")) << "the pet settles after its landing";
    // The pet's own reactions do without the director, so neither kind of session is left.
    EXPECT_TRUE(interaction().directorInteractionSessions().drags().empty());
    EXPECT_TRUE(interaction().directorInteractionSessions().dropRecoveries().empty());
}

TEST_F(InteractionTest, ADirectorPackTakesTheDragAndTheDropFromThePetsOwnReactions) {
    installPack(vomel, packOverride("pack_drag", "pack_drag_again"), packOverride("pack_drop", "pack_drop_again"));
    auto& controller = slot(vomel).controller();
    const Rect carried = dragPet(vomel, false);
    EXPECT_EQ(shows(vomel), "pack_drag");
    desktop().releasePrimary(desktop().location());
    std::set<std::string> shown;
    for (int step = 0; step < 60; ++step) {
        h.advanceBy(0.05);
        if (const auto action = shows(vomel)) shown.insert(*action);
    }
    // The pack changes what is shown and not how the window moves: the pet falls as it does
    // without one.
    EXPECT_LT(controller.window().frame().minY(), carried.minY());
    EXPECT_TRUE(shown.contains("pack_drop"));
    // A drag session left here while awaiting recovery would make the next drag look like a
    // continuation of this one.
    EXPECT_TRUE(interaction().directorInteractionSessions().drags().empty());
    // The pack played in the pet's place: neither of the pet's own reactions came.
    EXPECT_FALSE(shown.contains("drag_react"));
    EXPECT_FALSE(shown.contains("drop_settle"));
}

TEST_F(InteractionTest, ADragStartsADirectorSessionOnlyWhenThePacksDragOverridePlays) {
    using Session = DirectorDragSession;
    struct Case {
        const char* name;
        bool pack;
        Override drag, drop;
        // The answer expected from onUserDragBegan; true means that the pack has taken the drag.
        bool taken;
        // Its fields in order: drag action, drop action, drag fallback, and whether it is awaiting
        // the drop recovery.
        std::optional<Session> session;
    };
    // An override alone is not enough, it has to play: "pack_broken" leaves no session although
    // the pack has a good drop override. A drag that plays copies the pack's drop action into the
    // session, as "pack_drop" in the last case, and is taken just as well when there is none.
    const Case cases[] = {
        {"no pack", false, std::nullopt, std::nullopt, false, std::nullopt},
        {"no drag override", true, std::nullopt, packOverride("pack_drop"), false, std::nullopt},
        {"a drag override that does not start", true, packOverride("pack_broken"), packOverride("pack_drop"), false,
         std::nullopt},
        {"a drag override alone", true, packOverride("pack_drag", "pack_drag_again"), std::nullopt, true,
         Session{"pack_drag", std::nullopt, "pack_drag_again", false}},
        {"drag and drop overrides", true, packOverride("pack_drag"), packOverride("pack_drop"), true,
         Session{"pack_drag", "pack_drop", std::nullopt, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the case before left. An old session could turn this start into a
        // continuation, and an old pack would make the "no pack" case untrue.
        sessions().closeDrag(vomel);
        slot(vomel).setDirectorInstalledRuntime(nullptr);
        if (c.pack) installPack(vomel, c.drag, c.drop);
        EXPECT_EQ(slot(vomel).controller().onUserDragBegan(), c.taken);
        if (c.taken) {
            EXPECT_EQ(shows(vomel), "pack_drag");
        }
        // A missing entry is turned into nullopt, so one comparison covers both the absence of a
        // session and its whole content.
        const auto found = interaction().directorInteractionSessions().drags().find(vomel);
        EXPECT_EQ(found == interaction().directorInteractionSessions().drags().end()
                      ? std::nullopt
                      : std::optional<Session>(found->second),
                  c.session);
        (void)slot(vomel).controller().onUserDragEnded();
        (void)slot(vomel).controller().onUserDropRecovery();
        h.settle();
    }
}

TEST_F(InteractionTest, TheEndOfADragAndTheDropRecoveryFollowTheSession) {
    using Session = DirectorDragSession;
    using DropSession = DirectorDropRecoverySession;
    struct Case {
        const char* name;
        std::optional<Session> session;
        Override drop;  // in the pack at drop time
        bool callsDragEnded;  // false: the drop recovery comes without the drag's end
        // The answers of onUserDragEnded and onUserDropRecovery. They can differ: a session with a
        // drop action claims the drag's end, but the recovery answers false if the drop then does
        // not play.
        bool endedAnswer, recoveryAnswer;
        std::optional<DropSession> dropSession;
    };
    // Recorded by hand as if a drag had just begun, so the last field is false and only the drag's
    // end sets it.
    const Session withDrop{"pack_drag", "pack_drop", std::nullopt, false};
    const Session withoutDrop{"pack_drag", std::nullopt, std::nullopt, false};
    // In the third case session and pack both have "pack_drop", and just the missing
    // onUserDragEnded keeps it from playing. In the last two the session still remembers
    // "pack_drop", so the end is claimed, but what plays is taken from the pack as it is at drop
    // time.
    const Case cases[] = {
        {"no session", std::nullopt, packOverride("pack_drop"), true, false, false, std::nullopt},
        {"a session without a drop action", withoutDrop, std::nullopt, true, false, false, std::nullopt},
        {"a session not awaiting recovery", withDrop, packOverride("pack_drop"), false, false, false, std::nullopt},
        {"a drop override that plays", withDrop, packOverride("pack_drop", "pack_drop_again"), true, true, true,
         DropSession{"pack_drop", "pack_drop_again"}},
        // Nothing plays, so no finished playback would ever close the session: it goes at once.
        {"a drop override that does not start", withDrop, packOverride("pack_broken"), true, true, false,
         std::nullopt},
        {"a pack that lost its drop override", withDrop, std::nullopt, true, true, false, std::nullopt},
    };
    auto& controller = slot(vomel).controller();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case whose drop plays leaves a drop recovery session behind, and no time passes in
        // this loop to end it, so it is closed here.
        sessions().close(vomel);
        if (c.session) sessions().recordDrag(vomel, *c.session);
        installPack(vomel, packOverride("pack_drag"), c.drop);
        if (c.callsDragEnded) {
            EXPECT_EQ(controller.onUserDragEnded(), c.endedAnswer);
            if (c.session) {
                // The mark is set even for the session without a drop action, whose end answers
                // false.
                EXPECT_TRUE(interaction().directorInteractionSessions().drags().at(vomel).awaitingDropRecovery);
            }
        }
        EXPECT_EQ(controller.onUserDropRecovery(), c.recoveryAnswer);
        if (c.recoveryAnswer) {
            EXPECT_EQ(shows(vomel), "pack_drop");
        }
        // Whatever the recovery answers, it uses up the drag session.
        EXPECT_FALSE(interaction().directorInteractionSessions().drags().contains(vomel));
        const auto found = interaction().directorInteractionSessions().dropRecoveries().find(vomel);
        EXPECT_EQ(found == interaction().directorInteractionSessions().dropRecoveries().end()
                      ? std::nullopt
                      : std::optional<DropSession>(found->second),
                  c.dropSession);
    }
}

TEST_F(InteractionTest, ANewDragBeforeTheDropRecoveryCarriesOnWithTheDragFallback) {
    using Session = DirectorDragSession;
    struct Case {
        const char* name;
        // What the earlier drag left in the session. It may disagree with packDragNow, the
        // override in the pack installed for this case.
        std::optional<std::string> sessionFallback;
        nlohmann::json packDragNow;
        std::string shown;  // after the new drag
        Session session;    // after the new drag
    };
    // The fallback shows only if the pack still names the session's drag action and fallback and
    // the fallback can start. With "pack_drag" and "pack_drag_again" on both sides,
    // "pack_drag_again" shows; once the pack names "pack_drag_other" instead, the drag starts over
    // with "pack_drag" and the session takes the new fallback.
    const Case cases[] = {
        {"the fallback plays", "pack_drag_again", packOverride("pack_drag", "pack_drag_again"), "pack_drag_again",
         Session{"pack_drag", "pack_drop", "pack_drag_again", false}},
        {"the fallback does not start", "pack_broken", packOverride("pack_drag", "pack_broken"), "pack_drag",
         Session{"pack_drag", "pack_drop", "pack_broken", false}},
        {"a session without a fallback", std::nullopt, packOverride("pack_drag"), "pack_drag",
         Session{"pack_drag", "pack_drop", std::nullopt, false}},
        {"a pack whose drag override changed", "pack_drag_again", packOverride("pack_drag_2", "pack_drag_again"),
         "pack_drag_2", Session{"pack_drag_2", "pack_drop", "pack_drag_again", false}},
        {"a pack whose drag fallback changed", "pack_drag_again", packOverride("pack_drag", "pack_drag_other"),
         "pack_drag", Session{"pack_drag", "pack_drop", "pack_drag_other", false}},
    };
    auto& controller = slot(vomel).controller();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installPack(vomel, c.packDragNow, packOverride("pack_drop"));
        // Something else on screen first, so that what the drag shows is its own doing.
        DirectorPackInteractionOverridePayload drop;
        drop.actionId = "pack_drop";
        ASSERT_TRUE(slot(vomel).playDirectorInteractionOverride(drop));
        // The final true says that the earlier drag has ended and its recovery is still to come,
        // the state in which a new drag carries on.
        sessions().recordDrag(vomel, Session{"pack_drag", "pack_drop", c.sessionFallback, true});
        EXPECT_TRUE(controller.onUserDragBegan());
        EXPECT_EQ(shows(vomel), c.shown);
        // The mark must be false again, so that the recovery waits for the end of the new drag.
        EXPECT_EQ(interaction().directorInteractionSessions().drags().at(vomel), c.session);
        (void)controller.onUserDragEnded();
        (void)controller.onUserDropRecovery();
        h.settle();
    }
}

TEST_F(InteractionTest, APetThatGoesAwayMidDragLeavesNoDirectorSessionBehind) {
    installPack(quarne, packOverride("pack_drag"), packOverride("pack_drop"));
    ASSERT_TRUE(slot(quarne).controller().onUserDragBegan());
    ASSERT_TRUE(slot(quarne).controller().onUserDragEnded());
    // Recorded by hand, so that quarne holds both kinds of session when it goes and vomel holds
    // one that must survive.
    sessions().recordDropRecovery(quarne, {"pack_drop_earlier", std::nullopt});
    sessions().recordDrag(vomel, {"pack_drag", std::nullopt, std::nullopt, false});

    h.deviceState->setActivePetIds({vomel});
    refreshDesktopState(*delegate);
    h.advanceBy(1);
    // The checks on the sessions prove nothing unless the slot is really gone.
    ASSERT_FALSE(DelegateAccess::petSlots(*delegate).byPetId().contains(quarne));
    EXPECT_FALSE(interaction().directorInteractionSessions().drags().contains(quarne));
    EXPECT_FALSE(interaction().directorInteractionSessions().dropRecoveries().contains(quarne));
    EXPECT_TRUE(interaction().directorInteractionSessions().drags().contains(vomel))
        << "the pet that stays keeps its session";

    // A drop recovery that arrives for a pet without a slot closes what is left of it.
    sessions().recordDrag("pet_gone", {"pack_drag", "pack_drop", std::nullopt, true});
    sessions().recordDropRecovery("pet_gone", {"pack_drop", std::nullopt});
    // Called on the interaction object, since a pet without a slot has no controller to call it
    // through.
    EXPECT_FALSE(interaction().handlePetUserDropRecovery("pet_gone"));
    EXPECT_FALSE(interaction().directorInteractionSessions().drags().contains("pet_gone"));
    EXPECT_FALSE(interaction().directorInteractionSessions().dropRecoveries().contains("pet_gone"));
}

}  // namespace
}  // namespace plovtern
