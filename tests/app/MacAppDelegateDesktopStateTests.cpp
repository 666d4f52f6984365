/*
 * Checks how a launched application brings its pet slots into line with the list of active pets.
 * The fixture's tests change the in-memory device state or the API client's libraries, ask for a
 * refresh and let a second of virtual time pass. They then compare the slot order, the slots'
 * identity, the visible windows and the list written back to the device state. The tests outside
 * the fixture start without a device state, start with a prepared one, or call the list reader
 * directly without an application.
 */
#include <gtest/gtest.h>

#include "app/AppTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"

namespace plovtern {
namespace {

using namespace testing;

// The active list and the installed pets are separate, so a library can have a pet installed but
// not active. By default both pets are installed, whichever are active.
JSONValue libraryOf(const std::vector<std::string>& active, const std::vector<std::string>& installed = {vomel, quarne}) {
    JSONValue::Array ids(active.begin(), active.end());
    JSONValue::Array pets;
    for (const auto& petId : installed) {
        pets.push_back(JSONValue(JSONValue::Object{{"petId", JSONValue(petId)}, {"localAvailability", JSONValue("installed")}}));
    }
    return JSONValue(JSONValue::Object{{"activePetIds", JSONValue(std::move(ids))},
                                       {"selectedPetId", JSONValue()},
                                       {"pets", JSONValue(std::move(pets))}});
}

// The device state decides which pets are active once it exists; each refresh reconciles the slots with it.
class ReconciliationTest : public ::testing::Test {
protected:
    // The device state has to be in place before the launch, which builds the application around
    // it. The tests rely on the order asserted here; if it differs, the fatal failure in SetUp
    // keeps the test body from running.
    void SetUp() override {
        h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>();
        delegate = h.launch();
        h.advanceBy(1);
        ASSERT_EQ(DelegateAccess::petSlots(*delegate).activeOrder(), (std::vector<std::string>{vomel, quarne}));
    }
    void TearDown() override { h.quit(delegate); }

    // The refresh finishes later, not within the call, so the second of virtual time is needed
    // before the slots are looked at.
    void activate(std::vector<std::string> ids) {
        h.deviceState->setActivePetIds(std::move(ids));
        refreshDesktopState(*delegate);
        h.advanceBy(1);
    }

    AppHarness h;
    std::shared_ptr<MacAppDelegate> delegate;
};

TEST_F(ReconciliationTest, TheFirstReconciliationWritesTheActiveListBack) {
    // The fixture put no list into the store, so the ids found here were written by the
    // application.
    EXPECT_EQ(h.deviceState->snapshot().activePetIds, (std::vector<std::string>{vomel, quarne}));
}

TEST_F(ReconciliationTest, AReorderedListKeepsEverySlotAndOnlyChangesTheOrder) {
    // Holding both pointers keeps the old slots alive, so a rebuilt slot could not reuse an
    // address and pass for the same one.
    const auto vomelSlot = DelegateAccess::petSlots(*delegate).byPetId().at(vomel);
    const auto quarneSlot = DelegateAccess::petSlots(*delegate).byPetId().at(quarne);
    activate({quarne, vomel});
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).activeOrder(), (std::vector<std::string>{quarne, vomel}));
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).byPetId().at(vomel), vomelSlot);
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).byPetId().at(quarne), quarneSlot);
    EXPECT_EQ(visiblePetIds(*delegate), (std::vector<std::string>{quarne, vomel}));
}

TEST_F(ReconciliationTest, ARemovedPetLosesItsWindowAndRuntimeAndComesBackAsANewSlot) {
    const auto quarneSlot = DelegateAccess::petSlots(*delegate).byPetId().at(quarne);
    const std::weak_ptr<PetRuntimeSlot> weakQuarne = quarneSlot;
    // No native behavior loop: its pointer play would target the remaining pet at its next tick.
    for (const char* key : {"mouseReaction", "toyWandMode", "toyWandAutoTrigger", "desktopRoaming", "edgePeek"}) {
        h.deviceState->setBehaviorOverride(key, JSONValue(false));
    }
    // Leaves traces of quarne in the pointer play and a locomotion turn of 5, so that the checks
    // after the removal see them cleared and the turn back at 0 instead of values that were never
    // set.
    DelegateAccess::petInteraction(*delegate).pointerPlayTarget().track(quarne, 3);
    DelegateAccess::automaticMovement(*delegate).schedule().setNextLocomotionTurnForTesting(5);
    activate({vomel});
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).activeOrder(), (std::vector<std::string>{vomel}));
    EXPECT_FALSE(DelegateAccess::petSlots(*delegate).byPetId().contains(quarne));
    // The local pointer still reaches the slot after it has left the map, which is how its closed
    // window and missing scheduler can be seen.
    EXPECT_FALSE(quarneSlot->controller().window().isVisible());
    EXPECT_EQ(quarneSlot->runtimeScheduler(), nullptr);
    EXPECT_FALSE(DelegateAccess::petInteraction(*delegate).pointerPlayTarget().petId());
    EXPECT_FALSE(DelegateAccess::petInteraction(*delegate).pointerPlayTarget().lastSampleAt());
    EXPECT_FALSE(DelegateAccess::petInteraction(*delegate).pointerPlayTarget().readyAtByPetId().contains(quarne));
    EXPECT_EQ(DelegateAccess::automaticMovement(*delegate).schedule().nextLocomotionTurn(), 0);
    EXPECT_EQ(h.deviceState->snapshot().activePetIds, (std::vector<std::string>{vomel}));

    activate({vomel, quarne});
    ASSERT_TRUE(DelegateAccess::petSlots(*delegate).byPetId().contains(quarne));
    // The old slot is still held here, so a different pointer means that a new slot was built and
    // the old one was not revived.
    EXPECT_NE(DelegateAccess::petSlots(*delegate).byPetId().at(quarne), quarneSlot);
    EXPECT_EQ(visiblePetIds(*delegate), (std::vector<std::string>{vomel, quarne}));
    // Nothing keeps the removed slot alive: no cycle through its scheduler, coordinator or hooks.
    EXPECT_TRUE(weakQuarne.lock() == quarneSlot);
    // The one owner left is quarneSlot itself; the weak pointer does not count. A higher number
    // would mean that the removal left a reference behind.
    EXPECT_EQ(quarneSlot.use_count(), 1) << "the removed slot is still held elsewhere";
}

TEST_F(ReconciliationTest, ARepeatedPetGetsOneSlotAndLeavesThePersistedList) {
    // The second vomel and the empty id are dropped and the first occurrences keep their order:
    // four entries become [vomel, quarne], both in the slots and in the stored list.
    activate({vomel, vomel, "", quarne});
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).activeOrder(), (std::vector<std::string>{vomel, quarne}));
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).byPetId().size(), 2u);
    EXPECT_EQ(h.deviceState->snapshot().activePetIds, (std::vector<std::string>{vomel, quarne}));
}

TEST_F(ReconciliationTest, TheDeviceStatesAvailabilityWinsOverTheLibrarys) {
    auto state = h.deviceState->snapshot();
    // quarne is still asked for, but a pet that is downloading gets no slot and is also taken out
    // of the stored list. The whole snapshot is read and set again so that its other fields
    // survive.
    state.localAvailabilityByPetId[quarne] = "downloading";
    h.deviceState->setSnapshot(state);
    activate({vomel, quarne});
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).activeOrder(), (std::vector<std::string>{vomel}));
    EXPECT_EQ(h.deviceState->snapshot().activePetIds, (std::vector<std::string>{vomel}));
}

TEST_F(ReconciliationTest, AFailedLibraryReadFiltersByTheDeviceStateAlone) {
    auto state = h.deviceState->snapshot();
    state.localAvailabilityByPetId = {{vomel, "installed"}, {"pet_other", "failed"}};
    h.deviceState->setSnapshot(state);
    // Two reads are involved: library serves the local one, which must succeed for the refresh to
    // get as far as the installed filter, and installedLibrary serves the filter, which fails here
    // on a string.
    h.apiClient->library = libraryOf({vomel, quarne});
    h.apiClient->installedLibrary.reset();
    h.apiClient->libraryFails = false;
    // The local read works, the installed filter's read fails.
    h.apiClient->installedLibrary = JSONValue("not a library");
    activate({vomel, "pet_other", quarne});
    EXPECT_TRUE(h.log.contains("Plovtern installed pet filter failed: "));
    // vomel is recorded installed, quarne has no entry: both stay; pet_other is dropped.
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).activeOrder(), (std::vector<std::string>{vomel, quarne}));
}

TEST_F(ReconciliationTest, ALibraryWithoutPetsKeepsTheActivePets) {
    // A missing "pets" list counts as a failed read, not as "nothing is installed"; taken the
    // second way, it would remove every pet.
    h.apiClient->installedLibrary = JSONValue(JSONValue::Object{{"activePetIds", JSONValue(JSONValue::Array{})}});
    const auto vomelSlot = DelegateAccess::petSlots(*delegate).byPetId().at(vomel);
    activate({vomel, quarne});
    EXPECT_TRUE(h.log.contains("Plovtern installed pet filter failed: invalid_response: Pet library has no pets list"));
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).activeOrder(), (std::vector<std::string>{vomel, quarne}));
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).byPetId().at(vomel), vomelSlot);
}

TEST_F(ReconciliationTest, AFailedLocalReadChangesNothing) {
    // Library and device state both name vomel alone, so a refresh that went on after the failed
    // read would visibly remove quarne.
    h.apiClient->library = libraryOf({vomel});
    h.apiClient->libraryFails = true;
    activate({vomel});
    EXPECT_TRUE(h.log.contains("Plovtern native behavior refresh failed: local_read_failed: The library cannot be read"));
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).activeOrder(), (std::vector<std::string>{vomel, quarne}));
}

TEST_F(ReconciliationTest, OfTwoRefreshesBackToBackOnlyTheSecondReconciles) {
    // No time passes between the two refreshes, so the first is still pending when the second is
    // asked for.
    h.deviceState->setActivePetIds({vomel});
    refreshDesktopState(*delegate);
    h.deviceState->setActivePetIds({quarne, vomel});
    refreshDesktopState(*delegate);
    // Both read the device state late, so a first refresh that applied would leave [vomel] written back.
    h.advanceBy(1);
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).activeOrder(), (std::vector<std::string>{quarne, vomel}));
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).byPetId().size(), 2u);
}

TEST(Reconciliation, WithoutADeviceStateTheLibrarysActiveListDecidesAndNothingIsWritten) {
    AppHarness h;
    const auto delegate = h.launch();
    h.advanceBy(1);
    // h.deviceState was never set, so this list alone can explain why vomel goes away.
    h.apiClient->library = libraryOf({quarne});
    refreshDesktopState(*delegate);
    h.advanceBy(1);
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).activeOrder(), (std::vector<std::string>{quarne}));
    EXPECT_EQ(visiblePetIds(*delegate), (std::vector<std::string>{quarne}));
    h.quit(delegate);
}

TEST(Reconciliation, ANewPetWhileAllPetsAreHiddenStartsHidden) {
    AppHarness h;
    // Hidden and on top as the desktop state says: each refresh reads the appearance from there.
    DesktopLocalDeviceStateSnapshot state;
    state.appearanceOverrides = {{"petsHidden", JSONValue(true)}, {"alwaysOnTop", JSONValue(true)}};
    h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>(state);
    const auto delegate = MacAppDelegate::make(h.context());
    delegate->applicationDidFinishLaunching();
    h.advanceBy(1);
    ASSERT_EQ(DelegateAccess::petSlots(*delegate).byPetId().size(), 2u);
    for (const auto& slot : DelegateAccess::petSlots(*delegate).ordered()) {
        EXPECT_TRUE(slot->controller().isPetWindowHidden());
        EXPECT_FALSE(slot->controller().window().isVisible());
        // The level is applied to a hidden window as well, so the pet is already on top when it is
        // shown later.
        EXPECT_EQ(slot->controller().window().level(), WindowLevel::floating);
    }
    h.quit(delegate);
}

TEST(Reconciliation, TheActivePetListReadsOnlyStringsAndNormalizesThem) {
    const auto policy = DesktopPolicyProvider::fallback();
    // Of the five entries, 3 is not a string, the second "b" is a repeat and "" is empty, which
    // leaves b and a in the order they first appeared. A value of the wrong shape gives an empty
    // list, not a failure.
    const auto state = JSONValue(JSONValue::Object{
        {"activePetIds", JSONValue(JSONValue::Array{JSONValue("b"), JSONValue(3), JSONValue("a"), JSONValue("b"),
                                                    JSONValue("")})}});
    EXPECT_EQ(activePetIds(state, policy), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(activePetIds(JSONValue(JSONValue::Object{{"activePetIds", JSONValue("a")}}), policy).empty());
    EXPECT_TRUE(activePetIds(JSONValue("state"), policy).empty());
}

}  // namespace
}  // namespace plovtern
