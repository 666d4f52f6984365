// Another client destroys a pet's window outright (as `xdotool windowclose` does) while the control panel's switch
// turns the pet on: the application on the private X server, no window manager, its control panel played over the
// bridge as the page plays it. However the two come in, the device state and the windows agree: an active pet has
// exactly one window on the screen, a pet off the desktop none, and the switch always brings the pet back.

#include <gtest/gtest.h>

// After gtest: Xlib defines None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "GtkTesting.hpp"
#include "X11TestClient.hpp"
#include "XvfbSession.hpp"
#include "app/BridgeAppTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "platform/gtk/GtkCursors.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/GtkMouse.hpp"
#include "platform/gtk/GtkScreens.hpp"
#include "platform/gtk/GtkWindowServer.hpp"

namespace plovtern {
namespace {

using namespace testing;
using nlohmann::json;

// The pet windows' title.
constexpr const char* petWindowTitle = "Plovtern 桌宠";

// How many pet windows the X server shows: top-level windows with the pets' title that are viewable.
int shownPetWindows(Display* display) {
    const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    ::Window root = None, parent = None;
    ::Window* children = nullptr;
    unsigned int count = 0;
    int shown = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return -1;
    for (unsigned int i = 0; i < count; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long length = 0, remaining = 0;
        unsigned char* data = nullptr;
        const bool titled = XGetWindowProperty(display, children[i], name, 0, 64, False, utf8, &type, &format, &length,
                                               &remaining, &data) == Success &&
                            data && std::string(reinterpret_cast<const char*>(data), length) == petWindowTitle;
        if (data) XFree(data);
        XWindowAttributes attributes{};
        if (titled && XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
            ++shown;
    }
    if (children) XFree(children);
    return shown;
}

enum class Order {
    // The window is gone and the application has heard of it before the switch turns the pet on.
    closedBeforeTheSwitch,
    // Destroyed in the same turn as the switch is sent: both are on their way when the application looks.
    closedWithTheSwitch,
    // The pet off; the switch turns it on and its new window is destroyed as soon as the application made it.
    newWindowClosedDuringTheSwitch,
    // The pet off; the switch turns it on, is answered and the pet shown; then the window is destroyed.
    newWindowClosedAfterTheSwitch,
};

const char* nameOf(Order order) {
    switch (order) {
        case Order::closedBeforeTheSwitch:
            return "closed before the switch";
        case Order::closedWithTheSwitch:
            return "closed with the switch";
        case Order::newWindowClosedDuringTheSwitch:
            return "new window closed during the switch";
        case Order::newWindowClosedAfterTheSwitch:
            return "new window closed after the switch";
    }
    return "";
}

class PetWindowDestroyedOnXServerTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        PLOVTERN_REQUIRE_XVFB();
        if (!GetParam()) withoutCompositor.emplace();
        connection = gtk::GtkDisplayConnection::open();
        ASSERT_NE(connection, nullptr);
        probe.emplace();
        other.emplace();
        app.emplace([this](BridgeLaunch& launch, MacAppDelegateContext& context) {
            auto server = gtk::GtkWindowServer::make(connection, launch.cloud.h.slots.window.main);
            context.window.desktop.windowServer = server;
            context.window.desktop.screens = gtk::GtkScreens::make(connection);
            context.window.desktop.mouse = gtk::GtkMouse::make(connection);
            context.window.desktop.cursors = gtk::GtkCursors::make(connection, server);
        });
        ASSERT_NE(app->controller, nullptr);
    }

    void TearDown() override {
        if (app && app->delegate) {
            bool proceeded = false;
            app->delegate->applicationShouldTerminate([&proceeded] { proceeded = true; });
            run([&] { return proceeded; });
            app->delegate.reset();
        }
        app.reset();
        if (connection) pumpPending();
    }

    // GTK and the main actor, as the running application turns them.
    bool run(const std::function<bool()>& done, double seconds = 30) {
        return pumpUntil(
            [&] {
                app->cloud.h.advanceBy(1.0 / 60);
                return done();
            },
            seconds);
    }

    const ActivePetSlots& slots() const { return DelegateAccess::petSlots(*app->delegate); }

    // Posts the switch as the page does, without waiting for its answer.
    void postSwitch(bool active) {
        const std::string id = "switch-" + std::to_string(++requests);
        ASSERT_TRUE(app->webView->postMessage(
            "yarrinDesktopBridge",
            *JSONValue::fromAny(json{{"protocol", "desktop-bridge.v1"},
                                     {"id", id},
                                     {"method", "setPetActive"},
                                     {"params", json::array({{{"petId", vomel}, {"active", active}}})}})));
    }

    std::vector<std::string> storedActive() const {
        return app->deviceStore->snapshot().activePetIds.value_or(std::vector<std::string>{});
    }

    // What the device state, the slots and the X server say, for a failure's message.
    std::string described() const {
        std::ostringstream text;
        const auto stored = storedActive();
        text << "stored active:";
        for (const auto& id : stored) text << ' ' << id;
        const auto slot = slots().find(vomel);
        text << "; slot: " << (slot ? "yes" : "no");
        if (slot) {
            const auto& window = slot->controller().window();
            text << " (window " << window.windowNumber() << (window.isVisible() ? " visible" : " hidden")
                 << (probe->isMappedTopLevel(::Window(window.windowNumber())) ? ", mapped" : ", not mapped") << ')';
        }
        text << "; pet windows shown: " << shownPetWindows(probe->display())
             << "; pending requests: " << app->controller->bridgeHost()->pendingRequestCount();
        return text.str();
    }

    // Nothing on its way, and the pet's switch, its slot and the screen say the same: on with exactly one shown
    // window of its own, or off with none. The other pet keeps its one window throughout.
    bool agrees() const {
        if (app->controller->bridgeHost()->pendingRequestCount() != 0) return false;
        const auto stored = storedActive();
        const bool active = std::find(stored.begin(), stored.end(), vomel) != stored.end();
        const auto slot = slots().find(vomel);
        if (active != (slot != nullptr)) return false;
        if (slot && !probe->isMappedTopLevel(::Window(slot->controller().window().windowNumber()))) return false;
        return shownPetWindows(probe->display()) == static_cast<int>(stored.size());
    }

    bool vomelActive() const {
        const auto stored = storedActive();
        return std::find(stored.begin(), stored.end(), vomel) != stored.end();
    }

    // Another client destroys the pet's window, as `xdotool windowclose` does.
    void destroyFromAnotherClient(std::uint64_t windowNumber) {
        XDestroyWindow(other->display(), ::Window(windowNumber));
        other->sync();
    }

    std::size_t closesHeard() const {
        const auto lines = app->cloud.h.log.lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("Plovtern pet window close request") != std::string::npos;
        }));
    }

    // Switches the pet on or off and waits until the desktop follows.
    void switchAndSettle(bool active) {
        postSwitch(active);
        EXPECT_TRUE(run([&] { return agrees() && vomelActive() == active; }))
            << "the switch " << (active ? "on" : "off") << " was not followed: " << described();
    }

    std::optional<WithoutCompositor> withoutCompositor;
    std::shared_ptr<gtk::GtkDisplayConnection> connection;
    std::optional<BridgeLaunch> app;
    std::optional<XProbe> probe;
    std::optional<X11TestClient> other;  // the client that destroys the window
    int requests = 0;
};

TEST_P(PetWindowDestroyedOnXServerTest, WhateverOrderTheCloseAndTheSwitchComeInAnActivePetHasExactlyOneWindow) {
    ASSERT_TRUE(run([&] { return agrees() && vomelActive() && slots().contains(quarne); }))
        << "the pets never showed: " << described();
    const Order orders[] = {Order::closedBeforeTheSwitch, Order::closedWithTheSwitch,
                            Order::newWindowClosedDuringTheSwitch, Order::newWindowClosedAfterTheSwitch};
    for (int round = 0; round < 8; ++round) {
        const Order order = orders[round % 4];
        SCOPED_TRACE("round " + std::to_string(round + 1) + ", " + nameOf(order));
        const std::size_t closesBefore = closesHeard();
        switch (order) {
            case Order::closedBeforeTheSwitch: {
                const auto window = slots().find(vomel)->controller().window().windowNumber();
                destroyFromAnotherClient(window);
                ASSERT_TRUE(run([&] { return closesHeard() > closesBefore; })) << "the close was never heard";
                postSwitch(true);
                break;
            }
            case Order::closedWithTheSwitch:
                destroyFromAnotherClient(slots().find(vomel)->controller().window().windowNumber());
                postSwitch(true);
                break;
            case Order::newWindowClosedDuringTheSwitch: {
                switchAndSettle(false);
                postSwitch(true);
                ASSERT_TRUE(run([&] { return slots().contains(vomel); })) << "the switch made no window";
                destroyFromAnotherClient(slots().find(vomel)->controller().window().windowNumber());
                break;
            }
            case Order::newWindowClosedAfterTheSwitch:
                switchAndSettle(false);
                switchAndSettle(true);
                destroyFromAnotherClient(slots().find(vomel)->controller().window().windowNumber());
                ASSERT_TRUE(run([&] { return closesHeard() > closesBefore; })) << "the close was never heard";
                break;
        }
        ASSERT_TRUE(run([&] { return agrees(); })) << "the state and the windows disagree: " << described();
        EXPECT_TRUE(slots().contains(quarne));

        // Whatever came of it, the switch brings the pet back in a window of its own.
        switchAndSettle(true);
        ASSERT_TRUE(vomelActive() && slots().contains(vomel)) << described();
    }
}

// Without a control panel no switch can take the pet off or bring it back: a pet whose window another client destroys
// stays on the desktop, as a close request leaves it, in a new window of its own; the device state is not touched.
TEST(PetWindowDestroyedWithoutAControlPanelOnXServer, ThePetStaysOnTheDesktopInANewWindow) {
    PLOVTERN_REQUIRE_XVFB();
    const auto connection = gtk::GtkDisplayConnection::open();
    ASSERT_NE(connection, nullptr);
    AppHarness h;
    h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>();
    auto context = h.context();
    const auto server = gtk::GtkWindowServer::make(connection, h.slots.window.main);
    context.window.desktop.windowServer = server;
    context.window.desktop.screens = gtk::GtkScreens::make(connection);
    context.window.desktop.mouse = gtk::GtkMouse::make(connection);
    context.window.desktop.cursors = gtk::GtkCursors::make(connection, server);
    auto delegate = MacAppDelegate::make(std::move(context));
    delegate->applicationDidFinishLaunching();
    XProbe probe;
    X11TestClient other;
    const auto run = [&](const std::function<bool()>& done) {
        return pumpUntil(
            [&] {
                h.advanceBy(1.0 / 60);
                return done();
            },
            30);
    };
    const auto mappedWindowOf = [&](const std::string& petId) -> std::optional<std::uint64_t> {
        const auto slot = DelegateAccess::petSlots(*delegate).find(petId);
        if (!slot) return std::nullopt;
        const auto number = slot->controller().window().windowNumber();
        if (!probe.isMappedTopLevel(::Window(number))) return std::nullopt;
        return number;
    };
    ASSERT_TRUE(run([&] { return mappedWindowOf(vomel) && mappedWindowOf(quarne); })) << "the pets never showed";
    const auto storedBefore = h.deviceState->snapshot().activePetIds;

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        const auto destroyed = *mappedWindowOf(vomel);
        XDestroyWindow(other.display(), ::Window(destroyed));
        other.sync();
        EXPECT_TRUE(run([&] {
            const auto shown = mappedWindowOf(vomel);
            return shown && *shown != destroyed && shownPetWindows(probe.display()) == 2;
        })) << "the pet did not come back in a window of its own";
    }
    EXPECT_EQ(h.deviceState->snapshot().activePetIds, storedBefore);
    EXPECT_TRUE(h.log.contains(
        "Plovtern pet window destroyed, no control panel to switch the pet off: showing it again: " + vomel));

    bool proceeded = false;
    delegate->applicationShouldTerminate([&proceeded] { proceeded = true; });
    run([&] { return proceeded; });
}

INSTANTIATE_TEST_SUITE_P(CompositedOrNot, PetWindowDestroyedOnXServerTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithACompositor" : "WithoutACompositor";
                         });

}  // namespace
}  // namespace plovtern
