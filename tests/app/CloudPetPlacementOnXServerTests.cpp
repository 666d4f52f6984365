// Where a pet installed from the cloud opens: the page installs it over the bridge while the built-in pets are
// on the desktop, their windows real windows of the private X server, and the new pet's window must not open
// on top of one of them.

#include <gtest/gtest.h>

// After gtest: Xlib defines None.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "GtkTesting.hpp"
#include "XvfbSession.hpp"
#include "app/BridgeAppTesting.hpp"
#include "app/CloudAppTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "platform/gtk/GtkCursors.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/GtkMouse.hpp"
#include "platform/gtk/GtkPanel.hpp"
#include "platform/gtk/GtkScreens.hpp"
#include "platform/gtk/GtkWindowServer.hpp"
#include "support/FakeCloudPetService.hpp"

namespace plovtern {
namespace {

using namespace testing;
using nlohmann::json;

const std::string cloudVomel = "pet_cloud_vomel";
const std::string token = "dev-token-71";

// Top-left root rectangles {x, y, width, height}.
bool overlap(const std::vector<int>& a, const std::vector<int>& b) {
    return a[0] < b[0] + b[2] && b[0] < a[0] + a[2] && a[1] < b[1] + b[3] && b[1] < a[1] + a[3];
}

TEST(CloudPetPlacementOnXServer, APetInstalledFromTheCloudOpensBesideThePetsAlreadyShown) {
    PLOVTERN_REQUIRE_XVFB();
    const auto connection = gtk::GtkDisplayConnection::open();
    ASSERT_NE(connection, nullptr);
    const EnvironmentToken environmentToken(token);
    std::unique_ptr<FakeCloudPetService> service;
    std::shared_ptr<gtk::GtkCursors> cursors;

    std::optional<BridgeLaunch> app;
    app.emplace([&](BridgeLaunch& launch, MacAppDelegateContext& context) {
        service = std::make_unique<FakeCloudPetService>(
            launch.cloud.server,
            *DesktopResourceBundle::resourceURL(Bundle(builtBundle()), std::nullopt) / "OfficialPets",
            launch.cloud.h.home / "service", token);
        // The cloud's copy of the first built-in pet: nothing saved, so it has that pet's default spot.
        service->addPet(cloudVomel, vomel, "Cloud Vomel", false);
        auto server = gtk::GtkWindowServer::make(connection, launch.cloud.h.slots.window.main);
        context.window.desktop.windowServer = server;
        context.window.desktop.screens = gtk::GtkScreens::make(connection);
        context.window.desktop.mouse = gtk::GtkMouse::make(connection);
        cursors = gtk::GtkCursors::make(connection, server);
        context.window.desktop.cursors = cursors;
    });
    // GTK, the main actor and the background, as the running application turns them.
    const auto run = [&](const std::function<bool()>& done, double seconds) {
        return pumpUntil(
            [&] {
                app->cloud.h.advanceBy(1.0 / 60);
                return done();
            },
            seconds);
    };
    const XProbe probe;
    // The pets' shown windows on the X server, by pet.
    const auto windowsOnTheServer = [&] {
        std::map<std::string, std::vector<int>> windows;
        for (const auto& [petId, slot] : DelegateAccess::petSlots(*app->delegate).byPetId()) {
            auto& panel = static_cast<gtk::GtkPanel&>(slot->controller().window());
            if (!panel.isVisible()) continue;
            if (const auto geometry = probe.rootGeometry(::Window(panel.windowNumber()))) windows[petId] = *geometry;
        }
        return windows;
    };
    // A request as the page script posts it, and its reply.
    const auto call = [&](const std::string& id, const std::string& method, json params) {
        app->webView->takeEvaluatedScripts();
        EXPECT_TRUE(app->webView->postMessage(
            "yarrinDesktopBridge",
            *JSONValue::fromAny(json{
                {"protocol", "desktop-bridge.v1"}, {"id", id}, {"method", method}, {"params", std::move(params)}})));
        json reply;
        run(
            [&] {
                for (const auto& script : app->webView->takeEvaluatedScripts()) {
                    if (auto record = recordOf(script); record && record->value("id", "") == id) reply = *record;
                }
                return !reply.is_null();
            },
            60);
        return reply;
    };
    ASSERT_TRUE(run([&] { return windowsOnTheServer().size() == 2; }, 30)) << "the built-in pets never showed";

    // The built-in pets stay on their spots: no strolls while the new pet comes.
    const auto still =
        call("still", "setBehaviorSetting", json::array({{{"key", "desktopRoaming"}, {"value", false}}}));
    ASSERT_EQ(still.value("ok", false), true) << still.dump();
    const auto vomelAt = windowsOnTheServer().at(vomel);

    const auto installed = call("install", "installDesktopPet", json::array({{{"petId", cloudVomel}}}));
    ASSERT_EQ(installed.value("ok", false), true) << installed.dump();

    std::map<std::string, std::vector<int>> windows;
    ASSERT_TRUE(run(
        [&] {
            windows = windowsOnTheServer();
            return windows.size() == 3;
        },
        60))
        << "the installed pet's window never showed";
    ASSERT_TRUE(windows.contains(cloudVomel));
    EXPECT_EQ(windows.at(vomel), vomelAt) << "the first pet moved: the placement was not put to the test";
    for (const auto& [one, first] : windows) {
        for (const auto& [other, second] : windows) {
            if (one < other) {
                EXPECT_FALSE(overlap(first, second))
                    << one << " at " << json(first).dump() << " overlaps " << other << " at " << json(second).dump();
            }
        }
    }
    // What the application holds agrees with the server.
    const auto frameOf = [&](const std::string& petId) {
        return DelegateAccess::petSlots(*app->delegate).byPetId().at(petId)->controller().window().frame();
    };
    EXPECT_FALSE(frameOf(cloudVomel).intersects(frameOf(vomel)));
    EXPECT_FALSE(frameOf(cloudVomel).intersects(frameOf(quarne)));

    bool proceeded = false;
    app->delegate->applicationShouldTerminate([&proceeded] { proceeded = true; });
    run([&] { return proceeded; }, 10);
    app->delegate.reset();
    app.reset();
    pumpPending();
}

}  // namespace
}  // namespace plovtern
