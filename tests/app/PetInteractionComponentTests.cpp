/*
 * Runs the pet interaction and the pet placement without the application around them. What they
 * want from their owner goes out through callbacks, and several of these record the call, so a
 * test can compare what was asked for with what changed in the slots and switches. The interaction
 * fixture's records run on through a test, so a check either clears them first or counts on from
 * the earlier steps.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/AppTesting.hpp"
#include "app/PetInteraction.hpp"
#include "app/PetPlacement.hpp"

namespace plovtern {
namespace {

using namespace testing;

using Access = PetWindowControllerTestAccess;
using Persisted = std::tuple<std::string, bool, std::string>;

// The component on its own: two real slots on the in-memory desktop, the switches over the harness's defaults,
// and an owner that records what reaches it.
class PetInteractionComponentTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& petId : {vomel, quarne}) slots.add(petId, h.makeSlot(petId));
        slots.replaceActiveOrder({vomel, quarne});
        PetInteraction::Callbacks callbacks;
        callbacks.persistBehaviorSetting = [this](const std::string& key, bool value, const std::string& source) {
            persisted.emplace_back(key, value, source);
        };
        callbacks.emitRuntimeChanged = [this] { runtimeChanged += 1; };
        // controlPanelAnswers is read at the time of the call, so a test can change the owner's
        // answer between requests.
        callbacks.performControlPanelRequest = [this](DesktopBridgeRequest request) {
            requests.push_back(std::move(request));
            return controlPanelAnswers;
        };
        callbacks.finishPetMovement = [](std::string) { return nothing(); };
        callbacks.directorRuleExecuted = [](const DirectorPackRuleExecutionResult&, const std::string&) {};
        callbacks.directorRuleFailed = [](std::exception_ptr, const std::string&) {};
        // A fixed sample makes what depends on it come out the same in each run.
        callbacks.randomSample = [] { return 0.5; };
        interaction = PetInteraction::make(h.window.desktop->bundle(), h.window.main, h.window.policy, slots, behavior,
                                           std::move(callbacks));
    }

    // Sets the switch straight in the shared state, past the interaction, so persisted gains no
    // entry and its counts cover the interaction's own changes.
    void switchOn(bool PetNativeBehaviorSettings::*flag) {
        auto settings = behavior.settings();
        settings.*flag = true;
        (void)behavior.adopt(settings);
    }
    PetWindowController& controller(const std::string& petId) { return slots.find(petId)->controller(); }

    const std::string vomel = "pet_vomel";
    const std::string quarne = "pet_quarne";
    SlotHarness h;
    ActivePetSlots slots;
    // Built from h's defaults, so it has to stand after h; members are constructed in the order of
    // declaration.
    NativeBehaviorSettingsState behavior{*h.window.defaults};
    std::vector<Persisted> persisted;
    int runtimeChanged = 0;
    std::vector<DesktopBridgeRequest> requests;
    bool controlPanelAnswers = true;
    // Declared last and so released first, while the records its callbacks write to still exist.
    std::shared_ptr<PetInteraction> interaction;
};

// The request goes out in both cases; the owner's answer shows in which line is logged.
TEST_F(PetInteractionComponentTest, ACloseRequestAsksTheOwnersControlPanelToSwitchThePetOff) {
    struct Case {
        const char* name;
        bool answers;
        const char* logged;
    };
    const Case cases[] = {
        {"a control panel takes it", true, "Plovtern pet window close request: switching the pet off the desktop: "},
        {"no control panel", false,
         "Plovtern pet window close request ignored, no control panel to switch the pet back on: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        requests.clear();
        controlPanelAnswers = c.answers;
        interaction->handlePetWindowCloseRequest(vomel);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "setPetActive");
        // rfind with position 0 tests for a prefix; the rest of the id is left open.
        EXPECT_EQ(requests[0].id.rfind("native-pet-window-close-", 0), 0u);
        EXPECT_EQ(requests[0].params, (std::vector<JSONValue>{JSONValue(JSONValue::Object{
                                          {"petId", JSONValue(vomel)}, {"active", JSONValue(false)}})}));
        EXPECT_TRUE(log.contains(std::string(c.logged) + vomel));
    }
    // A pet already off the desktop asks for nothing.
    requests.clear();
    interaction->handlePetWindowCloseRequest("pet_gone");
    EXPECT_TRUE(requests.empty());
}

TEST_F(PetInteractionComponentTest, TheSwitchesItTurnsOffOrOnAreStoredThroughTheOwnerWithTheirSource) {
    // A double click on a peeking pet.
    switchOn(&PetNativeBehaviorSettings::edgePeek);
    // The session is put on the controller directly, so the pet counts as peeking without having
    // walked to an edge.
    Access::setEdgePeekSession(controller(vomel),
                               EdgePeekSession{EdgePeekMode::manual, PetLocomotionDirection::right, 300, 0, 60});
    interaction->handlePetPrimaryDoubleClick(vomel);
    EXPECT_FALSE(behavior.settings().edgePeek);
    EXPECT_EQ(persisted, (std::vector<Persisted>{{"edgePeek", false, "edge_peek_double_click"}}));
    EXPECT_EQ(runtimeChanged, 1);

    // A drag while the switch is on, then while it is off.
    switchOn(&PetNativeBehaviorSettings::edgePeek);
    EXPECT_FALSE(interaction->handlePetUserDragBegan(quarne));
    // The first drag turned the switch off, so the second finds nothing to change and persisted
    // stays at two entries: one from the double click, one from the first drag.
    EXPECT_FALSE(interaction->handlePetUserDragBegan(quarne));
    EXPECT_EQ(persisted.size(), 2u);
    EXPECT_EQ(persisted.back(), (Persisted{"edgePeek", false, "edge_peek_drag_exit"}));

    // Toy-wand mode entered by play: every pet's stage shows the wand, once.
    interaction->applyToyWandModeChange(PetToyWandModeChange::enter);
    // Entering again while the mode is on stores nothing more: persisted goes from two entries to
    // three, not four.
    interaction->applyToyWandModeChange(PetToyWandModeChange::enter);
    EXPECT_TRUE(behavior.settings().toyWandMode);
    EXPECT_TRUE(interaction->toyWandSession().state().isActive);
    EXPECT_EQ(persisted.size(), 3u);
    EXPECT_EQ(persisted.back(), (Persisted{"toyWandMode", true, "toy_wand_auto"}));
    for (const auto& petId : {vomel, quarne}) {
        EXPECT_TRUE(controller(petId).stageView().isToyWandCursorEnabled()) << petId;
    }
    // Still the one from the double click; neither the drags nor the wand mode added a report
    // through this callback.
    EXPECT_EQ(runtimeChanged, 1);
}

}  // namespace
}  // namespace plovtern

namespace plovtern {
namespace {

// The placement on its own, over one real slot; the owner records the walks it is asked for.
TEST(PetPlacementComponent, TheMenusStrollsHandThePetAndItsSurfaceToTheOwner) {
    SlotHarness h;
    ActivePetSlots slots;
    slots.add("pet_vomel", h.makeSlot("pet_vomel"));
    slots.replaceActiveOrder({"pet_vomel"});
    std::vector<std::pair<std::string, PetLocomotionSurface>> walks;
    PetPlacement::Callbacks callbacks;
    callbacks.finishPetMovement = [](std::string) { return nothing(); };
    callbacks.emitRuntimeChanged = [] {};
    // The lambda writes to walks by reference, so walks is declared ahead of the placement that
    // takes the callback.
    callbacks.performManualLocomotion = [&](const std::string& petId, PetLocomotionSurface surface) {
        walks.emplace_back(petId, surface);
    };
    const auto placement = PetPlacement::make(h.window.desktop->bundle(), h.window.main, slots, std::move(callbacks));

    MenuItem item;
    item.representedObject = std::string("pet_vomel");
    placement->strollOnWindowTopFromPetMenu(item);
    placement->strollOnSystemBarFromPetMenu(item);
    // An item that names no pet walks no one.
    MenuItem notAPet;
    // A number where a pet id is expected; the exact comparison below shows that this item added
    // no walk.
    notAPet.representedObject = 7;
    placement->strollOnSystemBarFromPetMenu(notAPet);
    EXPECT_EQ(walks,
              (std::vector<std::pair<std::string, PetLocomotionSurface>>{
                  {"pet_vomel", PetLocomotionSurface::windowTop}, {"pet_vomel", PetLocomotionSurface::systemBar}}));
}

}  // namespace
}  // namespace plovtern
