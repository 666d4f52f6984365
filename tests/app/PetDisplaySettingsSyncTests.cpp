#include <gtest/gtest.h>

#include "app/AppTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "app/PetDisplaySettings.hpp"

namespace plovtern {
namespace {

using namespace testing;

JSONValue config(double scale, double opacity) {
    return JSONValue(JSONValue::Object{{"scale", JSONValue(scale)}, {"opacity", JSONValue(opacity)}});
}

class DisplaySettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        delegate = h.launch();
        h.advanceBy(1);
        ASSERT_TRUE(DelegateAccess::petSlots(*delegate).byPetId().contains(vomel));
    }
    void TearDown() override { h.quit(delegate); }
    PetRuntimeSlot& slot() { return *DelegateAccess::petSlots(*delegate).byPetId().at(vomel); }
    Size size() { return slot().controller().window().frame().size; }

    AppHarness h;
    std::shared_ptr<MacAppDelegate> delegate;
};

TEST_F(DisplaySettingsTest, ACommittedConfigurationResizesAndFadesTheWindowOnceAndClampsToThePolicy) {
    const auto base = size();
    h.apiClient->configs = {config(5, 0.5), config(5, 0.5)};
    DelegateAccess::displaySettings(*delegate).refresh(vomel, DelegateAccess::services(*delegate).apiClient);
    h.settle();
    EXPECT_EQ(slot().lastAppliedDisplayScale(), 2.0);
    EXPECT_EQ(slot().lastAppliedDisplayOpacity(), 0.5);
    EXPECT_DOUBLE_EQ(slot().controller().window().alpha(), 0.5);
    EXPECT_DOUBLE_EQ(size().width, base.width * 2);
    // The same values again leave the window alone, even after the user moved it.
    const Rect moved{{100, 100}, size()};
    slot().controller().window().setFrame(moved);
    DelegateAccess::displaySettings(*delegate).refresh(vomel, DelegateAccess::services(*delegate).apiClient);
    h.settle();
    EXPECT_EQ(slot().controller().window().frame(), moved);
}

TEST_F(DisplaySettingsTest, APreviewKeepsTheOtherValueAndIsClamped) {
    DelegateAccess::displaySettings(*delegate).preview(vomel, std::nullopt, 0.5);
    EXPECT_EQ(slot().lastAppliedDisplayScale(), 1.0);
    EXPECT_EQ(slot().lastAppliedDisplayOpacity(), 0.5);
    DelegateAccess::displaySettings(*delegate).preview(vomel, 9.0, 0.05);
    EXPECT_EQ(slot().lastAppliedDisplayScale(), 2.0);
    EXPECT_EQ(slot().lastAppliedDisplayOpacity(), 0.2);
    EXPECT_DOUBLE_EQ(slot().controller().window().alpha(), 0.2);
    DelegateAccess::displaySettings(*delegate).preview("pet_gone", 1.5, 1.0);  // nothing to do, nothing fails
}

TEST_F(DisplaySettingsTest, ALateReplyNeverOverwritesANewerSetting) {
    // The first refresh answers after four seconds, the second at once.
    h.apiClient->configDelaySeconds = 4;
    h.apiClient->configs = {config(1.5, 1.0)};
    DelegateAccess::displaySettings(*delegate).refresh(vomel, DelegateAccess::services(*delegate).apiClient);
    h.apiClient->configDelaySeconds = 0;
    DelegateAccess::displaySettings(*delegate).preview(vomel, 0.8, 0.9);
    h.advanceBy(5);
    EXPECT_EQ(slot().lastAppliedDisplayScale(), 0.8);
    EXPECT_EQ(slot().lastAppliedDisplayOpacity(), 0.9);
}

// A refresh's reply applies only while nothing newer (another refresh, a live preview) changed the pet's display,
// and never once the pet left; each pet counts on its own.
TEST_F(DisplaySettingsTest, ARefreshAppliesOnlyWhileItIsThePetsNewestChange) {
    auto& display = DelegateAccess::displaySettings(*delegate);
    const auto client = DelegateAccess::services(*delegate).apiClient;
    ASSERT_TRUE(DelegateAccess::petSlots(*delegate).byPetId().contains(quarne));
    auto& other = *DelegateAccess::petSlots(*delegate).byPetId().at(quarne);
    // Both replies come after four seconds, the first one asked for first.
    h.apiClient->configDelaySeconds = 4;
    h.apiClient->configs = {config(1.5, 1.0), config(0.5, 0.5)};
    display.refresh(vomel, client);
    display.refresh(quarne, client);
    h.apiClient->configDelaySeconds = 0;
    display.preview(vomel, 0.8, 0.9);  // a preview while the refresh is on its way
    h.advanceBy(5);
    EXPECT_EQ(slot().lastAppliedDisplayScale(), 0.8);
    EXPECT_EQ(other.lastAppliedDisplayScale(), 0.5) << "another pet's change is no newer one";
    EXPECT_EQ(other.lastAppliedDisplayOpacity(), 0.5);

    h.apiClient->configDelaySeconds = 4;
    h.apiClient->configs = {config(1.5, 1.0)};
    display.refresh(quarne, client);
    display.forget(quarne);  // the pet left meanwhile
    h.advanceBy(5);
    EXPECT_EQ(other.lastAppliedDisplayScale(), 0.5);
    EXPECT_TRUE(h.apiClient->configs.empty()) << "the reply came, and was dropped";
}

TEST_F(DisplaySettingsTest, AFailedReadIsLoggedWithThePetAndChangesNothing) {
    const auto before = size();
    h.apiClient->configFails = true;
    DelegateAccess::displaySettings(*delegate).refresh(vomel, DelegateAccess::services(*delegate).apiClient);
    h.settle();
    EXPECT_TRUE(h.log.contains("Plovtern native display refresh failed: pet_official_vomel invalid_params: Pet is not "
                               "available locally"));
    EXPECT_EQ(size(), before);
    EXPECT_EQ(slot().lastAppliedDisplayScale(), 1.0);
}

// The control panel's sliders show a size for a look; closing the panel without Save brings back each pet's kept
// size, standing where it stood, and its saved frame never holds the previewed size. After a Save the previewed
// size is the pet's own, saved as it stands, and the close leaves it.
TEST(DisplaySettingsPreview, APreviewEndsWithThePanelAndIsNeverSavedUnlessKept) {
    AppHarness h;
    auto context = h.context();
    const auto panel = std::make_shared<RecordingControlPanel>();
    ControlPanelWindowCommands panelCommands;
    context.makeControlPanel = [panel, &panelCommands](DesktopBridgeHostServices, ControlPanelWindowCommands commands,
                                                       auto&&...) {
        panelCommands = std::move(commands);
        return panel;
    };
    const auto delegate = MacAppDelegate::make(std::move(context));
    delegate->applicationDidFinishLaunching();
    h.advanceBy(1);
    ASSERT_TRUE(panelCommands.onWindowClosed);
    auto& controller = DelegateAccess::petSlots(*delegate).byPetId().at(vomel)->controller();
    const Rect standing = controller.window().frame();
    ASSERT_EQ(standing.size, (Size{164, 164}));
    const Rect saved{{standing.minX() - 300, standing.minY()}, standing.size};
    controller.window().setFrame(saved);  // moved along the floor, and saved there
    ASSERT_EQ(controller.lastPersistentWindowFrame(), saved);

    for (const double scale : {2.0, 0.5}) DelegateAccess::displaySettings(*delegate).preview(vomel, scale, 0.6);
    EXPECT_EQ(controller.window().frame().size, (Size{82, 82}));
    EXPECT_DOUBLE_EQ(controller.window().alpha(), 0.6);
    EXPECT_EQ(controller.lastPersistentWindowFrame(), saved) << "a preview is not saved";

    panelCommands.onWindowClosed();
    h.settle();
    EXPECT_EQ(controller.window().frame(), saved) << "the kept size, where it stood";
    EXPECT_DOUBLE_EQ(controller.window().alpha(), 1);
    EXPECT_EQ(controller.lastPersistentWindowFrame(), saved);

    // Previewed at 200 % and saved: the configuration the page wrote comes back as the committed values.
    DelegateAccess::displaySettings(*delegate).preview(vomel, 2.0, 1.0);
    const Rect grown = controller.window().frame();
    ASSERT_EQ(grown.size, (Size{328, 328}));
    EXPECT_EQ(controller.lastPersistentWindowFrame(), saved);
    h.apiClient->configs = {config(2.0, 1.0)};
    DelegateAccess::displaySettings(*delegate).refresh(vomel, DelegateAccess::services(*delegate).apiClient);
    h.settle();
    EXPECT_EQ(controller.lastPersistentWindowFrame(), grown) << "kept: saved as it stands";
    h.apiClient->configs = {config(2.0, 1.0)};
    panelCommands.onWindowClosed();
    h.settle();
    EXPECT_EQ(controller.window().frame(), grown);
    h.quit(delegate);
}

TEST(PetDisplaySettingsValue, ConfigurationsAreReadAndClampedByThePolicy) {
    const auto policy = DesktopPolicyProvider::fallback();
    const auto read = [&](JSONValue value) { return PetDisplaySettings::fromConfig(value, policy); };
    EXPECT_EQ(read(config(5, 1)), (PetDisplaySettings{2.0, 1.0}));
    EXPECT_EQ(read(JSONValue(JSONValue::Object{{"scale", JSONValue("1.5")}})), (PetDisplaySettings{1.0, 1.0}));
    EXPECT_FALSE(read(JSONValue("config")));
    EXPECT_FALSE(PetDisplaySettings::fromConfig(std::nullopt, policy));
}

}  // namespace
}  // namespace plovtern
