#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/AppTesting.hpp"

namespace plovtern {
namespace {

using namespace testing;

// A device state whose writes can be made to fail, and that remembers their order.
class RecordingDeviceState final : public DesktopLocalDeviceStateStoring {
public:
    std::vector<std::pair<std::string, JSONValue>> writes;
    std::string failingKey;
    DesktopLocalDeviceStateSnapshot snapshot() const override { return {}; }
    void setActivePetIds(std::vector<std::string>) override {}
    void setSelectedPetId(std::string) override {}
    void setBehaviorOverride(std::string key, JSONValue value) override {
        if (key == failingKey) throw std::runtime_error("disk full");
        writes.emplace_back(std::move(key), std::move(value));
    }
};

class NativeBehaviorTest : public ::testing::Test {
protected:
    std::shared_ptr<MacAppDelegate> launch(std::shared_ptr<DesktopLocalDeviceStateStoring> store = nullptr) {
        auto context = h.context();
        context.makeControlPanel = [this] { return panel; };
        if (store) context.openLocalDeviceStateStore = [store] { return store; };
        delegate = MacAppDelegate::make(std::move(context));
        delegate->applicationDidFinishLaunching();
        h.settle();
        return delegate;
    }
    void TearDown() override {
        if (delegate) h.quit(delegate);
    }
    std::vector<std::pair<std::string, std::string>> settingsEvents() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& event : panel->eventSources())
            if (event.first == "settings.changed") out.push_back(event);
        return out;
    }

    AppHarness h;
    std::shared_ptr<RecordingControlPanel> panel = std::make_shared<RecordingControlPanel>();
    std::shared_ptr<MacAppDelegate> delegate;
};

TEST_F(NativeBehaviorTest, TheLoopRunsOnlyWhileASwitchItDrivesIsOnAndDoNotDisturbIsOff) {
    launch();
    struct Case {
        const char* name;
        void (*set)(PetNativeBehaviorSettings&);
        bool runs;
    };
    const auto allOff = [](PetNativeBehaviorSettings& s) {
        s.desktopRoaming = s.edgePeek = s.mouseReaction = s.toyWandMode = s.toyWandAutoTrigger = false;
    };
    const Case cases[] = {
        {"defaults", [](PetNativeBehaviorSettings&) {}, true},
        {"do not disturb", [](PetNativeBehaviorSettings& s) { s.doNotDisturb = true; }, false},
        {"only gravity, automatic peeks and click-through",
         [](PetNativeBehaviorSettings& s) {
             s.desktopRoaming = s.edgePeek = s.mouseReaction = s.toyWandMode = s.toyWandAutoTrigger = false;
             s.gravityMode = s.edgePeekAutoTrigger = s.clickThrough = true;
         },
         false},
        {"only the toy wand's automatic trigger",
         [](PetNativeBehaviorSettings& s) {
             s.desktopRoaming = s.edgePeek = s.mouseReaction = s.toyWandMode = false;
             s.toyWandAutoTrigger = true;
         },
         true},
    };
    for (const auto& c : cases) {
        PetNativeBehaviorSettings settings;
        c.set(settings);
        delegate->applyNativeBehaviorSettings(settings);
        h.settle();
        EXPECT_EQ(delegate->nativeBehaviorTask.valid(), c.runs) << c.name;
    }
    PetNativeBehaviorSettings none;
    allOff(none);
    delegate->applyNativeBehaviorSettings(none);
    EXPECT_FALSE(delegate->nativeBehaviorTask.valid());
}

TEST_F(NativeBehaviorTest, EachTickSamplesThePointerAndNoLoopStartsAfterTheQuitBegan) {
    launch();
    h.slots.window.desktop->movePointer({200, 300});
    h.advanceBy(0.2);
    EXPECT_EQ(delegate->lastGlobalMouseLocation, (Point{200, 300}));
    EXPECT_NEAR(delegate->lastGlobalMouseSampleAt, h.slots.now(), 1.0 / 12 + 1e-9);

    bool proceeded = false;
    delegate->applicationShouldTerminate([&proceeded] { proceeded = true; });
    delegate->restartNativeBehaviorLoop();
    EXPECT_FALSE(delegate->nativeBehaviorTask.valid());
    h.slots.window.desktop->movePointer({400, 100});
    h.advanceBy(1);
    EXPECT_TRUE(proceeded);
    EXPECT_EQ(delegate->lastGlobalMouseLocation, (Point{200, 300})) << "a tick ran after the quit";
    delegate.reset();
}

TEST_F(NativeBehaviorTest, SwitchesAreWrittenOneAtATimeInKeyOrderAndOnlyTheLastWriteOfAKeyIsAnnounced) {
    const auto store = std::make_shared<RecordingDeviceState>();
    launch(store);
    panel->events.clear();
    delegate->persistBehaviorSetting("toyWandMode", true, "pet_menu");
    delegate->persistBehaviorSetting("clickThrough", true, "pet_menu");
    delegate->persistBehaviorSetting("doNotDisturb", true, "pet_menu");
    delegate->persistBehaviorSetting("toyWandMode", false, "toy_wand_auto");  // replaces the pending one
    h.settle();
    const std::vector<std::pair<std::string, JSONValue>> expected{
        {"clickThrough", JSONValue(true)}, {"doNotDisturb", JSONValue(true)}, {"toyWandMode", JSONValue(false)}};
    EXPECT_EQ(store->writes, expected);
    const std::vector<std::pair<std::string, std::string>> announced{
        {"settings.changed", "pet_menu"}, {"settings.changed", "pet_menu"}, {"settings.changed", "toy_wand_auto"}};
    EXPECT_EQ(settingsEvents(), announced);
    EXPECT_FALSE(delegate->behaviorPersistenceTask.valid());
}

TEST_F(NativeBehaviorTest, AFailedWriteIsLoggedAndTheOthersStillLand) {
    const auto store = std::make_shared<RecordingDeviceState>();
    store->failingKey = "edgePeek";
    launch(store);
    panel->events.clear();
    delegate->persistBehaviorSetting("edgePeek", false, "edge_peek_double_click");
    delegate->persistBehaviorSetting("gravityMode", false, "pet_menu");
    h.settle();
    EXPECT_TRUE(h.log.contains("Plovtern behavior setting persist failed: edgePeek disk full"));
    ASSERT_EQ(store->writes.size(), 1u);
    EXPECT_EQ(store->writes[0].first, "gravityMode");
    const std::vector<std::pair<std::string, std::string>> announced{{"settings.changed", "pet_menu"}};
    EXPECT_EQ(settingsEvents(), announced);
}

TEST_F(NativeBehaviorTest, WithoutADeviceStateSwitchesLiveInMemoryOnly) {
    launch();
    panel->events.clear();
    delegate->persistBehaviorSetting("edgePeek", false, "edge_peek_double_click");
    h.settle();
    EXPECT_TRUE(settingsEvents().empty());
    EXPECT_TRUE(delegate->pendingBehaviorPersistenceByKey.empty());
}

TEST_F(NativeBehaviorTest, ChangingSwitchesResetsPointerPlayOnlyWhenPointerSwitchesOrTheLevelChange) {
    launch();
    h.advanceBy(2);
    ASSERT_FALSE(delegate->petRuntimeSlots.empty());
    const auto slot = delegate->petRuntimeSlots.begin()->second;
    const auto arm = [&] {
        delegate->pointerInteractionPetId = slot->petId();
        delegate->pointerInteractionLastSampleAt = 1;
        slot->lastPointerCloseAttemptAt = 5;
    };
    arm();
    auto settings = delegate->nativeBehaviorSettings;
    settings.gravityMode = !settings.gravityMode;
    delegate->applyNativeBehaviorSettings(settings);
    EXPECT_EQ(delegate->pointerInteractionPetId, slot->petId());
    EXPECT_EQ(slot->lastPointerCloseAttemptAt, 5);

    settings.activityLevel = DesktopActivityLevel::lively;
    delegate->applyNativeBehaviorSettings(settings);
    EXPECT_FALSE(delegate->pointerInteractionPetId);
    EXPECT_FALSE(delegate->pointerInteractionLastSampleAt);
    EXPECT_EQ(slot->lastPointerCloseAttemptAt, 0);

    settings.toyWandMode = true;
    delegate->applyNativeBehaviorSettings(settings);
    EXPECT_EQ(delegate->toyWandActiveSession, (PetToyWandActiveSession{true, std::nullopt}));
}

}  // namespace
}  // namespace plovtern
