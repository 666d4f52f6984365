/*
 * Tests how behavior settings are written, applied and read back. The first fixture checks the
 * write queue alone: persist leaves a pending value per key, a background drain writes them one
 * after another, and a successful write is announced to the control panel. The second launches the
 * delegate and follows settings into pets, through refreshes and over a restart. The last tests
 * use two pets with a scripted runtime to check activity level changes and an edge peek switch
 * that cannot be honored.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/MacAppDelegateTestAccess.hpp"
#include "app/NativeBehaviorSettings.hpp"
#include "app/PetMovementTesting.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using namespace testing;

// A device state whose writes can be made to fail, and that remembers their order.
class RecordingDeviceState final : public DesktopLocalDeviceStateStoring {
public:
    std::vector<std::pair<std::string, JSONValue>> writes;
    std::string failingKey;
    // An empty snapshot: what is written here is not read back, as the tests look at writes
    // directly.
    DesktopLocalDeviceStateSnapshot snapshot() const override { return {}; }
    void setActivePetIds(std::vector<std::string>) override {}
    void setSelectedPetId(std::string) override {}
    void setBehaviorOverride(std::string key, JSONValue value) override {
        // Throws before recording, so writes holds just the values that landed.
        if (key == failingKey) throw std::runtime_error("disk full");
        writes.emplace_back(std::move(key), std::move(value));
    }
};

// The settings on their own, over the main executor and the background of a slot harness, without pets; the
// control panel's events are recorded.
class BehaviorSettingWrites : public ::testing::Test {
protected:
    // A null store is allowed and stands for a device without stored state. Of the collaborators
    // only the event callback is filled in, since these tests involve no pets.
    std::shared_ptr<NativeBehaviorSettings> make(std::shared_ptr<DesktopLocalDeviceStateStoring> store) {
        NativeBehaviorSettings::Collaborators collaborators;
        collaborators.emitControlPanelEvent = [this](const std::string& event, const std::string& source) {
            events.emplace_back(event, source);
        };
        return NativeBehaviorSettings::make(slots.window.main, slots.background, defaults, std::move(store), petSlots,
                                            std::move(collaborators));
    }

    CapturedLog log;
    SlotHarness slots;
    // Declared before defaults, whose file lies in this folder: the folder exists when defaults is
    // built and is removed after defaults is destroyed.
    TempDirectory home;
    UserDefaults defaults{home / "defaults.json"};
    ActivePetSlots petSlots;
    std::vector<std::pair<std::string, std::string>> events;
};

// persist merely queues. Nothing runs until the harness settles, so the second toyWandMode value
// meets the first while it is still pending, and true is never written.
TEST_F(BehaviorSettingWrites, SwitchesAreWrittenOneAtATimeInKeyOrderAndOnlyTheLastWriteOfAKeyIsAnnounced) {
    const auto store = std::make_shared<RecordingDeviceState>();
    const auto settings = make(store);
    settings->persist("toyWandMode", true, "pet_menu");
    settings->persist("clickThrough", true, "pet_menu");
    settings->persist("doNotDisturb", true, "pet_menu");
    settings->persist("toyWandMode", false, "toy_wand_auto");  // replaces the pending one
    slots.settle();
    // Sorted by key, not by call: toyWandMode was asked for first and is written last.
    const std::vector<std::pair<std::string, JSONValue>> expected{
        {"clickThrough", JSONValue(true)}, {"doNotDisturb", JSONValue(true)}, {"toyWandMode", JSONValue(false)}};
    EXPECT_EQ(store->writes, expected);
    // Three announcements for four calls. The replaced write has none, and the surviving one
    // carries its own source, toy_wand_auto, not that of the call it replaced.
    const std::vector<std::pair<std::string, std::string>> announced{
        {"settings.changed", "pet_menu"}, {"settings.changed", "pet_menu"}, {"settings.changed", "toy_wand_auto"}};
    EXPECT_EQ(events, announced);
    // The drain task clears itself once the queue is empty, which leaves room for a later persist
    // to start a new one.
    EXPECT_FALSE(settings->persistenceDrain().valid());
}

// edgePeek sorts before gravityMode, so the failure comes first and the drain has to carry on past
// it.
TEST_F(BehaviorSettingWrites, AFailedWriteIsLoggedAndTheOthersStillLand) {
    const auto store = std::make_shared<RecordingDeviceState>();
    store->failingKey = "edgePeek";
    const auto settings = make(store);
    settings->persist("edgePeek", false, "edge_peek_double_click");
    settings->persist("gravityMode", false, "pet_menu");
    slots.settle();
    EXPECT_TRUE(log.contains("Plovtern behavior setting persist failed: edgePeek disk full"));
    // Guards the index in the next check.
    ASSERT_EQ(store->writes.size(), 1u);
    EXPECT_EQ(store->writes[0].first, "gravityMode");
    // The failed key is missing here: an event goes out for a value that was really stored.
    const std::vector<std::pair<std::string, std::string>> announced{{"settings.changed", "pet_menu"}};
    EXPECT_EQ(events, announced);
}

// With nowhere to write, persist must neither keep the value pending nor announce a change.
TEST_F(BehaviorSettingWrites, WithoutADeviceStateSwitchesLiveInMemoryOnly) {
    const auto settings = make(nullptr);
    settings->persist("edgePeek", false, "edge_peek_double_click");
    slots.settle();
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(settings->pendingWrites().empty());
}

class NativeBehaviorTest : public ::testing::Test {
protected:
    std::shared_ptr<MacAppDelegate> launch() {
        auto context = h.context();
        context.makeControlPanel = [this](auto&&...) { return panel; };
        delegate = MacAppDelegate::make(std::move(context));
        delegate->applicationDidFinishLaunching();
        // Asked for at once: the control panel hears everything from the start.
        delegate->openControlPanelFromPetMenu();
        h.settle();
        return delegate;
    }
    void TearDown() override {
        // Empty when no launch took place or a test has let go of its delegate.
        if (delegate) h.quit(delegate);
    }

    AppHarness h;
    std::shared_ptr<RecordingControlPanel> panel = std::make_shared<RecordingControlPanel>();
    std::shared_ptr<MacAppDelegate> delegate;
};

TEST_F(NativeBehaviorTest, ChangingSwitchesResetsPointerPlayOnlyWhenPointerSwitchesOrTheLevelChange) {
    launch();
    h.advanceBy(2);
    ASSERT_FALSE(DelegateAccess::petSlots(*delegate).byPetId().empty());
    const auto slot = DelegateAccess::petSlots(*delegate).byPetId().begin()->second;
    // Leaves two traces of pointer play, a target pet and a close attempt at time 5, so that a
    // reset shows as an empty target and an attempt time of 0.
    const auto arm = [&] {
        DelegateAccess::petInteraction(*delegate).pointerPlayTarget().track(slot->petId(), 1);
        slot->recordPointerCloseAttempt(5);
    };
    arm();
    auto settings = DelegateAccess::nativeBehaviorSettings(*delegate).settings();
    // Gravity is not a pointer switch, so both traces must survive this change.
    settings.gravityMode = !settings.gravityMode;
    DelegateAccess::nativeBehaviorSettings(*delegate).apply(settings);
    EXPECT_EQ(DelegateAccess::petInteraction(*delegate).pointerPlayTarget().petId(), slot->petId());
    EXPECT_EQ(slot->lastPointerCloseAttemptAt(), 5);

    // The same settings object still carries the gravity change already applied, so the level is
    // the one difference in this apply and must be what causes the reset.
    settings.activityLevel = DesktopActivityLevel::lively;
    DelegateAccess::nativeBehaviorSettings(*delegate).apply(settings);
    EXPECT_FALSE(DelegateAccess::petInteraction(*delegate).pointerPlayTarget().petId());
    EXPECT_FALSE(DelegateAccess::petInteraction(*delegate).pointerPlayTarget().lastSampleAt());
    EXPECT_EQ(slot->lastPointerCloseAttemptAt(), 0);

    // Turning the wand on by its switch opens a session with no further value set, hence the
    // nullopt.
    settings.toyWandMode = true;
    DelegateAccess::nativeBehaviorSettings(*delegate).apply(settings);
    EXPECT_EQ(DelegateAccess::petInteraction(*delegate).toyWandSession().state(), (PetToyWandActiveSession{true, std::nullopt}));
}

// Every switch flipped from its default, as the control panel would store them; edge peek stays off, since
// no pet peeks by hand while it may not be disturbed.
const std::vector<std::pair<std::string, bool>> flippedSwitches{
    {"mouseReaction", false}, {"toyWandMode", true},  {"toyWandAutoTrigger", false},
    {"gravityMode", false},   {"desktopRoaming", false}, {"edgePeekAutoTrigger", false},
    {"doNotDisturb", true},   {"clickThrough", true}};

// The level is set apart from the loop because the table holds on-off switches only. Note that
// setBoolValue takes the value first and the key second.
PetNativeBehaviorSettings flippedSettings() {
    PetNativeBehaviorSettings settings;
    for (const auto& [key, value] : flippedSwitches) settings.setBoolValue(value, key);
    settings.activityLevel = DesktopActivityLevel::lively;
    return settings;
}

// What each pet shows of the settings: gravity, quiet, click-through and the activity level.
void expectSlotsFollow(const MacAppDelegate& delegate, const PetNativeBehaviorSettings& settings) {
    // Without this check a delegate with no pets would skip the loop and pass. A failed ASSERT
    // leaves this helper alone, and the calling test goes on.
    ASSERT_EQ(DelegateAccess::petSlots(delegate).byPetId().size(), 2u);
    for (const auto& [petId, slot] : DelegateAccess::petSlots(delegate).byPetId()) {
        auto& controller = slot->controller();
        EXPECT_EQ(controller.gravityModeEnabled(), settings.gravityMode) << petId;
        EXPECT_EQ(controller.doNotDisturbEnabled(), settings.doNotDisturb) << petId;
        EXPECT_EQ(controller.stageView().baseClickThroughEnabled(), settings.clickThrough) << petId;
        // Click-through and interaction are opposites: a stage that lets clicks pass must not
        // react to them itself.
        EXPECT_EQ(controller.stageView().isPetInteractionEnabled(), !settings.clickThrough) << petId;
        EXPECT_EQ(slot->toyWandInteractionController().activityLevel(), settings.activityLevel) << petId;
    }
}

TEST_F(NativeBehaviorTest, EverySettingFromTheControlPanelReachesEveryPetAndSurvivesARestart) {
    // Set before the launch, and held by the harness rather than the delegate, so the second
    // launch below finds the same stored switches.
    h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>();
    launch();
    h.advanceBy(2);
    DelegateDesktopBridgeCommands commands(*delegate, h.apiClient, std::nullopt, nullptr);
    // The command reads through the client it was made with, whatever became of the delegate's own.
    const auto ownClient = DelegateAccess::services(*delegate).apiClient;
    DelegateAccess::useAPIClientForTesting(*delegate, nullptr);
    // Written straight to the store, behind the delegate's back: the running settings learn of
    // them through the refresh alone.
    for (const auto& [key, value] : flippedSwitches) h.deviceState->setBehaviorOverride(key, JSONValue(value));
    commands.refreshBehaviorSettings();
    // Asked for before the refresh has settled, so the two overlap; the expected result needs
    // both, and neither may undo the other.
    commands.changeNativeBehaviorSetting("activityLevel", "lively");
    h.settle();
    // Given back before the quit and the second launch.
    DelegateAccess::useAPIClientForTesting(*delegate, ownClient);
    const auto expected = flippedSettings();
    EXPECT_EQ(DelegateAccess::nativeBehaviorSettings(*delegate).settings(), expected);
    expectSlotsFollow(*delegate, expected);
    EXPECT_FALSE(DelegateAccess::nativeBehaviorLoop(*delegate).task().valid()) << "no loop while not to be disturbed";

    h.quit(delegate);
    // The old delegate is let go first, so whatever the next launch shows must come from what was
    // stored, not from memory.
    delegate.reset();
    launch();
    h.advanceBy(2);
    EXPECT_EQ(DelegateAccess::nativeBehaviorSettings(*delegate).settings(), expected);
    expectSlotsFollow(*delegate, expected);
}

// The first refresh starts at 0 s and reads until 5 s; the second starts after it and finishes at
// once. The first therefore ends last, and must notice that it is no longer the newest.
TEST_F(NativeBehaviorTest, OfOverlappingRefreshesOnlyTheNewestApplies) {
    h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>();
    launch();
    h.advanceBy(2);
    // The first refresh reads its library slowly, the second at once.
    h.apiClient->libraryDelaysSeconds = {5, 0};
    DelegateAccess::nativeBehaviorSettings(*delegate).refresh(h.apiClient);
    // Changed between the two refreshes, so seeing gravity off proves that the second one applied.
    h.deviceState->setBehaviorOverride("gravityMode", JSONValue(false));
    DelegateAccess::nativeBehaviorSettings(*delegate).refresh(h.apiClient);
    h.settle();
    EXPECT_FALSE(DelegateAccess::nativeBehaviorSettings(*delegate).settings().gravityMode);
    // Changed without a refresh: only the stale first one would pick it up.
    h.deviceState->setBehaviorOverride("clickThrough", JSONValue(true));
    // Six seconds carry the clock past the first refresh's delay of 5 s, so it has finished and
    // had its chance to apply.
    h.advanceBy(6);
    // Confirms that the stale refresh really did read; otherwise the next check would pass for
    // want of a second result.
    EXPECT_TRUE(h.apiClient->libraryDelaysSeconds.empty()) << "both refreshes read";
    EXPECT_FALSE(DelegateAccess::nativeBehaviorSettings(*delegate).settings().clickThrough)
        << "the older refresh applied after the newer";
    EXPECT_FALSE(DelegateAccess::nativeBehaviorSettings(*delegate).settings().gravityMode);

    // A failed read leaves the settings and says why.
    h.apiClient->libraryFails = true;
    DelegateAccess::nativeBehaviorSettings(*delegate).refresh(h.apiClient);
    h.settle();
    EXPECT_TRUE(h.log.contains("Plovtern native behavior settings refresh failed: network_unavailable"));
    // The store still says true for this key, so a refresh that applied anything after the failed
    // read would show here.
    EXPECT_FALSE(DelegateAccess::nativeBehaviorSettings(*delegate).settings().clickThrough);
    h.apiClient->libraryFails = false;
}

// Key and value both have to match exactly. "Lively", an empty value and "ActivityLevel" are
// refused, and so is gravityMode, a real switch that does not go through this path.
TEST(NativeBehaviorSettingFromControlPanel, OnlyAKnownActivityLevelIsStoredAppliedAndTicksEveryPet) {
    struct Case {
        const char* key;
        const char* value;
        std::optional<DesktopActivityLevel> applied;
    };
    const Case cases[] = {
        {"activityLevel", "lively", DesktopActivityLevel::lively},
        {"activityLevel", "quiet", DesktopActivityLevel::quiet},
        {"activityLevel", "Lively", std::nullopt},
        {"activityLevel", "", std::nullopt},
        {"gravityMode", "false", std::nullopt},
        {"ActivityLevel", "lively", std::nullopt},
    };
    const auto key = std::string(NativeBehaviorPreferences::standardActivityLevelKey);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // A new harness per case keeps stored defaults, ticks and panel events from leaking into
        // the next one.
        MovementHarness h;
        const auto a = h.addPet("pet_a", rect(200, 25, 164, 164));
        const auto b = h.addPet("pet_b", rect(600, 25, 164, 164));
        const auto before = DelegateAccess::nativeBehaviorSettings(*h.delegate).settings();
        DelegateAccess::nativeBehaviorSettings(*h.delegate).handleSettingChanged(c.key, c.value);
        h.app.settle();
        auto& defaults = *DelegateAccess::context(*h.delegate).standardUserDefaults;
        // A refused value must leave no trace in any of four places: settings, user defaults,
        // runtime and panel.
        if (!c.applied) {
            EXPECT_EQ(DelegateAccess::nativeBehaviorSettings(*h.delegate).settings(), before);
            EXPECT_FALSE(defaults.contains(key));
            EXPECT_TRUE(h.runtime->of(RuntimeEventKind::ambientTick).empty());
            EXPECT_TRUE(h.panel->events.empty());
            continue;
        }
        // The level is stored as the text that came in, which is what the next launch reads.
        EXPECT_EQ(defaults.string(key), c.value);
        EXPECT_EQ(DelegateAccess::nativeBehaviorSettings(*h.delegate).settings().activityLevel, *c.applied);
        for (const auto& slot : {a, b}) EXPECT_EQ(slot->toyWandInteractionController().activityLevel(), *c.applied);
        EXPECT_EQ(h.runtime->of(RuntimeEventKind::ambientTick).size(), 2u) << "one tick per pet";
        // Both pets tick, yet the expected list has a single entry, so the panel is not told once
        // per pet.
        EXPECT_EQ(h.panel->eventSources(),
                  (std::vector<std::pair<std::string, std::string>>{{"runtime.changed", "runtime_ambient_tick"}}));
    }
}

// Turning the switch on makes the settings look for a pet that can start a peek. With none
// available they turn the switch back off, and that has to reach the pets as well as the stored
// value.
TEST(EdgePeekSwitch, WhenNoPetCanPeekTheSwitchGoesBackOffOnEveryPetToo) {
    MovementHarness h;
    const auto peeking = h.addPet("pet_a", rect(200, 25, 164, 164));
    const auto director = h.addPet("pet_b", rect(600, 25, 164, 164));
    // One pet already peeks by hand, the other belongs to its director: nobody can start a peek.
    ASSERT_TRUE(peeking->controller().startManualEdgePeekSession(PetLocomotionDirection::left, 25));
    // Puts this pet out of reach for a peek, so that no candidate is left.
    director->setDirectorRuntimeModeForTesting(DirectorRuntimeMode::directorExclusive);
    auto settings = DelegateAccess::nativeBehaviorSettings(*h.delegate).settings();
    settings.edgePeek = true;
    DelegateAccess::nativeBehaviorSettings(*h.delegate).apply(settings);
    h.app.settle();
    EXPECT_FALSE(DelegateAccess::nativeBehaviorSettings(*h.delegate).settings().edgePeek);
    // The session started by hand above must end too, although it began before the switch was
    // touched.
    EXPECT_FALSE(peeking->controller().edgePeekSession()) << "a pet kept peeking under a switch that says off";
}

}  // namespace
}  // namespace plovtern
