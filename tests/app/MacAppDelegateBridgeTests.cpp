// The control panel's page drives the running application over the bridge: the launch builds the control panel
// with its bridge host over a headless web view, and the test plays the page, posting requests exactly as the
// page script does and reading back what the native side evaluates in the page.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/BridgeAppTesting.hpp"
#include "app/CloudAppTesting.hpp"
#include "app/DesktopPresentationTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "app/PetPointerTesting.hpp"
#include "bridge/DesktopBridgeProtocol.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "controlpanel/ControlPanelWindowController.hpp"
#include "platform/headless/HeadlessWebView.hpp"

namespace plovtern {
namespace {

using namespace testing;
using nlohmann::json;

// What the page gets to run: the bridge's page script at document start in the main frame only, and its
// message handler; the host evaluates in this web view; navigation stays on the control panel's own origin.
TEST(MacAppDelegateBridge, TheLaunchWiresTheBridgeIntoTheControlPanelsWebView) {
    BridgeLaunch app;
    ASSERT_NE(app.controller, nullptr);
    const auto scripts = app.webView->userScripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0].source, std::string(DesktopBridgeUserScript::source()));
    EXPECT_EQ(scripts[0].injectionTime, UserScriptInjectionTime::atDocumentStart);
    EXPECT_TRUE(scripts[0].forMainFrameOnly);
    EXPECT_EQ(app.webView->messageHandlerNames(), std::vector<std::string>{"yarrinDesktopBridge"});

    app.webView->load("https://pages.example/steal");
    EXPECT_EQ(app.webView->url(), "yarrin-control://app/index.html") << "an untrusted page must not load";
}

// The done-when of the bridge: the page lists the pets, changes a setting and hides the pets, and the running
// application follows.
TEST(MacAppDelegateBridge, ThePageListsPetsChangesASettingAndHidesThePets) {
    BridgeLaunch app;
    ASSERT_TRUE(app.cloud.settleUntil([&] { return visiblePetIds(*app.delegate).size() == 2; }));

    // The pet library, from the device's own data.
    auto records = app.call("1", "getPetLibrary");
    const json library = BridgeLaunch::replyOf(records, "1");
    ASSERT_EQ(library.value("ok", false), true) << library.dump();
    std::vector<std::string> ids;
    for (const auto& pet : library["result"]["pets"]) ids.push_back(pet["petId"]);
    EXPECT_NE(std::find(ids.begin(), ids.end(), vomel), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), quarne), ids.end());

    // A native setting: stored and applied, then "settings.changed" and "runtime.changed".
    records = app.call("2", "setNativeBehaviorSetting", json::array({{{"key", "activityLevel"}, {"value", "lively"}}}));
    ASSERT_EQ(BridgeLaunch::replyOf(records, "2").value("ok", false), true) << json(records).dump();
    EXPECT_EQ(BridgeLaunch::eventsAfterReply(records, "2", 2),
              (std::vector<std::string>{"settings.changed", "runtime.changed"}));
    EXPECT_EQ(DelegateAccess::nativeBehaviorSettings(*app.delegate).state().storedActivityLevel(),
              DesktopActivityLevel::lively);
    records = app.call("3", "getNativeBehaviorSettings");
    EXPECT_EQ(BridgeLaunch::replyOf(records, "3")["result"], (json{{"activityLevel", "lively"}}));

    // Hiding every pet: the windows go, the device state keeps it, the page hears of it.
    records = app.call("4", "setAllPetsHidden", json::array({true}));
    ASSERT_EQ(BridgeLaunch::replyOf(records, "4").value("ok", false), true) << json(records).dump();
    EXPECT_EQ(BridgeLaunch::eventsAfterReply(records, "4", 3),
              (std::vector<std::string>{"shell.changed", "petLibrary.changed", "runtime.changed"}));
    EXPECT_TRUE(visiblePetIds(*app.delegate).empty());
    const auto stored = app.deviceStore->snapshot().appearanceOverrides;
    ASSERT_TRUE(stored.contains("petsHidden"));
    EXPECT_EQ(stored.at("petsHidden"), JSONValue(true));

    // And back.
    records = app.call("5", "setAllPetsHidden", json::array({false}));
    ASSERT_EQ(BridgeLaunch::replyOf(records, "5").value("ok", false), true);
    EXPECT_EQ(visiblePetIds(*app.delegate).size(), 2u);
}

// A close request for a pet's window (its close button, Alt+F4) is the control panel's "On desktop" switch turned
// off: the window goes, the device state keeps it, the page hears of it and reads the pet off the desktop, and the
// switch brings the pet back.
TEST(MacAppDelegateBridge, AWindowCloseRequestSwitchesThePetOffTheDesktopAndTheSwitchBringsItBack) {
    BridgeLaunch app;
    ASSERT_TRUE(app.cloud.settleUntil([&] { return visiblePetIds(*app.delegate).size() == 2; }));
    auto& desktop = *app.cloud.h.slots.window.desktop;
    const auto window =
        DelegateAccess::petSlots(*app.delegate).byPetId().at(vomel)->controller().window().windowNumber();
    EXPECT_FALSE(desktop.panel(window)->closable);

    app.webView->takeEvaluatedScripts();
    desktop.requestClose(window);
    std::vector<std::string> events;
    ASSERT_TRUE(app.cloud.settleUntil([&] {
        for (const auto& script : app.webView->takeEvaluatedScripts()) {
            // The switch's own events name its method; the application may push events of its own meanwhile.
            const auto record = recordOf(script);
            if (record && record->contains("event") && (*record)["payload"].value("method", "") == "setPetActive") {
                events.push_back((*record)["event"]);
            }
        }
        return !DelegateAccess::petSlots(*app.delegate).byPetId().contains(vomel) &&
               app.controller->bridgeHost()->pendingRequestCount() == 0;
    })) << "the pet is still on the desktop";
    EXPECT_EQ(visiblePetIds(*app.delegate), std::vector<std::string>{quarne});
    const auto closed = desktop.panel(window);
    EXPECT_FALSE(closed && closed->visible) << "the pet's window is still on the screen";
    // The switch's own change: stored, and the page told as after the switch.
    const auto stored = DesktopLocalDeviceStateStore(app.deviceStateFile).snapshot().activePetIds;
    EXPECT_EQ(stored, std::optional<std::vector<std::string>>(std::vector<std::string>{quarne}));
    EXPECT_EQ(events, (std::vector<std::string>{"shell.changed", "petLibrary.changed", "runtime.changed"}));
    const auto lines = app.cloud.h.log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("close request") != std::string::npos; }),
              1);
    EXPECT_TRUE(
        app.cloud.h.log.contains("Plovtern pet window close request: switching the pet off the desktop: " + vomel));

    // The page reads the pet off the desktop, and its switch brings it back.
    auto records = app.call("library", "getPetLibrary");
    const json active = BridgeLaunch::replyOf(records, "library")["result"]["activePetIds"];
    EXPECT_EQ(active, json::array({quarne})) << active.dump();
    records = app.call("on", "setPetActive", json::array({{{"petId", vomel}, {"active", true}}}));
    ASSERT_EQ(BridgeLaunch::replyOf(records, "on").value("ok", false), true) << json(records).dump();
    EXPECT_TRUE(app.cloud.settleUntil([&] { return visiblePetIds(*app.delegate).size() == 2; }))
        << "the switch did not bring the pet back";
}

// Click-through from a pet's menu leaves no click to any pet, its menu's secondary click included; the control
// panel's switch, sent as the page sends it, is the way back: the pets take clicks again.
TEST(MacAppDelegateBridge, ThePanelsSwitchTurnsOffTheClickThroughAPetsMenuTurnedOn) {
    BridgeLaunch app;
    ASSERT_TRUE(app.cloud.settleUntil([&] { return visiblePetIds(*app.delegate).size() == 2; }));
    auto& desktop = *app.cloud.h.slots.window.desktop;
    // A secondary click on each pet's body: whether that pet's own window took it, and the menu it showed.
    const auto secondaryClicks = [&] {
        std::vector<std::pair<bool, std::shared_ptr<const Menu>>> clicks;
        for (const auto& petId : {vomel, quarne}) {
            const auto& slot = *DelegateAccess::petSlots(*app.delegate).byPetId().at(petId);
            const auto point = petScreenPoint(slot);
            EXPECT_TRUE(point) << petId;
            if (!point) continue;
            const auto before = desktop.lastContextMenu();
            desktop.clickSecondary(*point);
            app.cloud.h.settle();
            const auto target = desktop.lastPointerTarget();
            const bool tookIt = target.kind == PointerTarget::Kind::panel &&
                                target.windowNumber == slot.controller().window().windowNumber();
            const auto menu = desktop.lastContextMenu();
            clicks.emplace_back(tookIt, menu != before ? menu : nullptr);
        }
        return clicks;
    };
    const auto clickThroughItem = [](const Menu& menu) -> const MenuItem* {
        for (const auto& item : menu.items) {
            if (item.title == "点击穿透") return &item;
        }
        return nullptr;
    };

    auto clicks = secondaryClicks();
    ASSERT_EQ(clicks.size(), 2u);
    ASSERT_TRUE(clicks[0].first && clicks[0].second) << "the pet's menu did not open";
    const MenuItem* item = clickThroughItem(*clicks[0].second);
    ASSERT_TRUE(item && item->action);
    EXPECT_FALSE(item->checked);
    item->action();
    ASSERT_TRUE(app.cloud.settleUntil(
        [&] { return DelegateAccess::nativeBehaviorSettings(*app.delegate).settings().clickThrough; }));
    for (const auto& [tookIt, menu] : secondaryClicks()) {
        EXPECT_FALSE(tookIt) << "a pet took a click through click-through";
        EXPECT_FALSE(menu) << "a pet's menu opened through click-through";
    }

    const auto records =
        app.call("off", "setBehaviorSetting", json::array({{{"key", "clickThrough"}, {"value", false}}}));
    ASSERT_EQ(BridgeLaunch::replyOf(records, "off").value("ok", false), true) << json(records).dump();
    ASSERT_TRUE(app.cloud.settleUntil([&] {
        return !DelegateAccess::nativeBehaviorSettings(*app.delegate).settings().clickThrough;
    })) << "the panel's switch did not reach the pets";
    clicks = secondaryClicks();
    ASSERT_EQ(clicks.size(), 2u);
    for (const auto& [tookIt, menu] : clicks) {
        EXPECT_TRUE(tookIt) << "a pet still lets clicks through";
        ASSERT_TRUE(menu) << "no pet menu";
        item = clickThroughItem(*menu);
        ASSERT_TRUE(item);
        EXPECT_FALSE(item->checked);
    }
}

// Without a control panel there is no switch to bring a pet back: a close request leaves it on the desktop, says
// so once, and stores nothing.
TEST(MacAppDelegateBridge, WithoutAControlPanelAWindowCloseRequestLeavesThePetOnTheDesktop) {
    AppHarness h;
    h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>();
    const auto delegate = h.launch();
    h.advanceBy(1);
    ASSERT_EQ(visiblePetIds(*delegate).size(), 2u);
    const auto slot = DelegateAccess::petSlots(*delegate).byPetId().at(vomel);
    const auto storedBefore = h.deviceState->snapshot().activePetIds;

    h.slots.window.desktop->requestClose(slot->controller().window().windowNumber());
    h.advanceBy(1);
    EXPECT_EQ(DelegateAccess::petSlots(*delegate).byPetId().at(vomel), slot);
    EXPECT_TRUE(slot->controller().window().isVisible());
    EXPECT_EQ(h.deviceState->snapshot().activePetIds, storedBefore);
    EXPECT_TRUE(h.log.contains(
        "Plovtern pet window close request ignored, no control panel to switch the pet back on: " + vomel));
    h.quit(delegate);
}

// The native-only director and traverse methods as the application answers them: a built-in pet has no pack.
TEST(MacAppDelegateBridge, DirectorAndTraverseMethodsAnswerFromTheApplication) {
    BridgeLaunch app;
    ASSERT_TRUE(app.cloud.settleUntil([&] { return visiblePetIds(*app.delegate).size() == 2; }));

    auto records = app.call("t", "listDirectorManualTriggers", json::array({{{"petId", vomel}}}));
    EXPECT_EQ(BridgeLaunch::replyOf(records, "t")["result"], (json{{"petId", vomel}, {"runtimeAvailable", false}, {"triggers", json::array()}}));

    records = app.call("f", "triggerDirectorManualAction", json::array({{{"petId", vomel}, {"triggerId", "wave"}}}));
    EXPECT_EQ(BridgeLaunch::replyOf(records, "f")["error"]["code"], "app_unavailable");
    EXPECT_EQ(BridgeLaunch::replyOf(records, "f")["error"]["details"], (json{{"petId", vomel}}));
    EXPECT_TRUE(BridgeLaunch::eventsAfterReply(records, "f", 1).empty()) << "a failure carries no events";

    records = app.call("x", "triggerPetCrossScreenTraverse", json::array({{{"petId", "pet_not_here"}}}));
    EXPECT_EQ(BridgeLaunch::replyOf(records, "x")["result"]["skippedReason"], "petNotActive");
}

// The settings page switches launch at login: no desktop here registers the bundle itself, so the switch
// writes and removes the launch agent and the autostart entry in the user's home.
TEST(MacAppDelegateBridge, ThePageSwitchesLaunchAtLoginInTheUsersHome) {
    BridgeLaunch app;
    const auto home = app.cloud.h.home.path();
    const auto agent = home / "Library" / "LaunchAgents" / "app.plovtern.PlovternMac.launch-at-login.plist";
    const auto entry = home / ".config" / "autostart" / "app.plovtern.PlovternMac.launch-at-login.desktop";
    const json off{{"state", "disabled"}, {"enabled", false}, {"supported", true}, {"message", "登录 macOS 后不会自动启动"}};
    const json on{{"state", "enabled"}, {"enabled", true}, {"supported", true}, {"message", "登录 macOS 后会自动启动Plovtern"}};

    auto records = app.call("s", "getLaunchAtLoginStatus");
    EXPECT_EQ(BridgeLaunch::replyOf(records, "s")["result"], off) << json(records).dump();

    records = app.call("on", "setLaunchAtLoginEnabled", json::array({{{"enabled", true}}}));
    EXPECT_EQ(BridgeLaunch::replyOf(records, "on")["result"], on) << json(records).dump();
    EXPECT_EQ(BridgeLaunch::eventsAfterReply(records, "on", 1), std::vector<std::string>{"settings.changed"});
    EXPECT_TRUE(std::filesystem::exists(agent));
    EXPECT_TRUE(std::filesystem::exists(entry));
    records = app.call("s2", "getLaunchAtLoginStatus");
    EXPECT_EQ(BridgeLaunch::replyOf(records, "s2")["result"], on);

    records = app.call("off", "setLaunchAtLoginEnabled", json::array({{{"enabled", false}}}));
    EXPECT_EQ(BridgeLaunch::replyOf(records, "off")["result"], off) << json(records).dump();
    EXPECT_FALSE(std::filesystem::exists(agent));
    EXPECT_FALSE(std::filesystem::exists(entry));
}

// A message from anywhere but the control panel's own page is dropped unanswered, and one that is not a
// request gets the fixed invalid-request reply.
TEST(MacAppDelegateBridge, OnlyTheControlPanelsOwnPageIsHeard) {
    BridgeLaunch app;
    app.webView->takeEvaluatedScripts();
    ASSERT_TRUE(app.webView->postMessage("yarrinDesktopBridge",
                                         JSONValue::Object{{"protocol", "desktop-bridge.v1"},
                                                           {"id", "e"},
                                                           {"method", "setAllPetsHidden"},
                                                           {"params", JSONValue::Array{true}}},
                                         "https://pages.example", true));
    app.cloud.h.settle();
    EXPECT_TRUE(app.webView->evaluatedScripts().empty());
    EXPECT_FALSE(presentationOf(*app.delegate).state().allPetsHidden());

    ASSERT_TRUE(app.webView->postMessage("yarrinDesktopBridge", JSONValue(42)));
    app.cloud.h.settle();
    const auto scripts = app.webView->takeEvaluatedScripts();
    ASSERT_EQ(scripts.size(), 1u);
    const auto record = recordOf(scripts[0]);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["id"], "invalid-request");
    EXPECT_EQ((*record)["error"]["code"], "invalid_request");
}

// The quit tears the bridge down: pending requests go, the handler is removed, nothing more reaches the page.
TEST(MacAppDelegateBridge, TheQuitTearsTheBridgeDown) {
    BridgeLaunch app;
    app.cloud.h.quit(app.delegate);
    EXPECT_TRUE(app.controller->isCleanedUp());
    EXPECT_TRUE(app.webView->messageHandlerNames().empty());
    EXPECT_EQ(app.controller->bridgeHost()->pendingRequestCount(), 0u);
    app.webView->takeEvaluatedScripts();
    app.controller->emit("runtime.changed", JSONValue(JSONValue::Object{}));
    EXPECT_TRUE(app.webView->evaluatedScripts().empty());
    app.delegate = nullptr;
}

}  // namespace
}  // namespace plovtern
