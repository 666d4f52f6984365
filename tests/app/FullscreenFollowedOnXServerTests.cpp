#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GtkTesting.hpp"
#include "XvfbSession.hpp"
#include "app/AppTesting.hpp"
#include "app/DesktopPresentationTesting.hpp"
#include "platform/gtk/GtkAccessibility.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/GtkPanel.hpp"
#include "platform/gtk/GtkScreens.hpp"
#include "platform/gtk/GtkWindowList.hpp"
#include "platform/gtk/GtkWindowServer.hpp"
#include "platform/gtk/GtkWorkspace.hpp"
#include "app/MacAppDelegateTestAccess.hpp"

// The pets in "hide" mode beside another application's window that goes into full screen while it keeps the
// focus, on the private X server: the test plays the window manager's part on the root and on the window.

namespace plovtern {
namespace {

using namespace testing;

class FullscreenFollowedOnXServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        PLOVTERN_REQUIRE_XVFB();
        connection = gtk::GtkDisplayConnection::open();
        ASSERT_NE(connection, nullptr);
        probe = std::make_unique<XProbe>();
        display = probe->display();
        auto context = h.context();
        context.window.desktop.windowServer = gtk::GtkWindowServer::make(connection, h.slots.window.main);
        context.window.desktop.screens = gtk::GtkScreens::make(connection);
        const auto windowList = gtk::GtkWindowList::make("");
        context.window.desktop.windowList = windowList;
        context.window.desktop.accessibility = std::make_shared<gtk::GtkAccessibility>(windowList);
        context.window.desktop.workspace = gtk::GtkWorkspace::make(connection);
        delegate = MacAppDelegate::make(std::move(context));
        delegate->applicationDidFinishLaunching();
        ASSERT_TRUE(runUntil(
            [&] { return !DelegateAccess::petSlots(*delegate).ordered().empty() && petsMapped() == allPets(); }, 20));
        auto settings = DelegateAccess::nativeBehaviorSettings(*delegate).settings();
        settings.desktopRoaming = false;
        settings.edgePeek = false;
        DelegateAccess::nativeBehaviorSettings(*delegate).apply(settings);
        presentationOf(*delegate).updateGlobalAppearanceState(JSONValue::Object{
            {"localSettings",
             JSONValue(JSONValue::Object{
                 {"appearance", JSONValue(JSONValue::Object{{"fullscreenBehavior", JSONValue("hide")}})}})}});
        presentationOf(*delegate).applyFullscreenAppearanceState();
        ASSERT_EQ(presentationOf(*delegate).state().fullscreenBehavior(), DesktopFullscreenBehavior::hide);
    }
    void TearDown() override {
        if (player != None) XDestroyWindow(display, player);
        if (display) {
            XDeleteProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False));
            XSync(display, False);
        }
        if (delegate) {
            bool proceeded = false;
            delegate->applicationShouldTerminate([&proceeded] { proceeded = true; });
            runUntil([&] { return proceeded; });
        }
        delegate.reset();
        if (connection) pumpPending();
    }

    // GTK and the main executor, virtual time moving on at 60 frames a second as the X server answers, for at
    // most `seconds` of it: what only a later, unrelated check would bring about does not come in time.
    bool runUntil(const std::function<bool()>& done, double seconds = 5) {
        int frames = 0;
        pumpUntil([&] {
            h.advanceBy(1.0 / 60);
            return done() || ++frames >= int(seconds * 60);
        }, 20);
        return done();
    }

    std::vector<std::string> allPets() const {
        std::vector<std::string> ids;
        for (const auto& slot : DelegateAccess::petSlots(*delegate).ordered()) ids.push_back(slot->petId());
        return ids;
    }
    // The pets whose windows are on the screen, as the X server has them.
    std::vector<std::string> petsMapped() const {
        std::vector<std::string> ids;
        for (const auto& slot : DelegateAccess::petSlots(*delegate).ordered()) {
            XWindowAttributes attributes;
            const auto window = ::Window(slot->controller().window().windowNumber());
            if (window && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
                ids.push_back(slot->petId());
        }
        return ids;
    }

    void setActiveWindow(::Window window) {
        const long value = long(window);
        XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False),
                        XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
        XSync(display, False);
    }
    // What a window manager does when the window asks for full screen: its state, and the whole screen.
    void setFullScreen(bool fullScreen) {
        const long state = long(XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False));
        XChangeProperty(display, player, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&state), fullScreen ? 1 : 0);
        const int screen = DefaultScreen(display);
        if (fullScreen)
            XMoveResizeWindow(display, player, 0, 0, unsigned(DisplayWidth(display, screen)),
                              unsigned(DisplayHeight(display, screen)));
        else
            XMoveResizeWindow(display, player, 60, 60, 480, 320);
        XSync(display, False);
    }

    AppHarness h;
    std::shared_ptr<gtk::GtkDisplayConnection> connection;
    std::unique_ptr<XProbe> probe;
    Display* display = nullptr;
    std::shared_ptr<MacAppDelegate> delegate;
    ::Window player = None;
};

TEST_F(FullscreenFollowedOnXServerTest, PetsHideWhileTheFocusedWindowIsInFullScreenAndComeBackWhenItLeaves) {
    player = XCreateSimpleWindow(display, DefaultRootWindow(display), 60, 60, 480, 320, 0, 0, 0);
    const long processId = long(getpid()) + 1;
    XChangeProperty(display, player, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&processId), 1);
    XMapWindow(display, player);
    setActiveWindow(player);
    // The focus moved: the pets look again over the next second, and stay. Full screen comes later, as F11 does.
    runUntil([] { return false; }, 2);
    EXPECT_EQ(petsMapped(), allPets());

    // Into full screen with the focus where it was: nobody else becomes active.
    setFullScreen(true);
    EXPECT_TRUE(runUntil([&] { return petsMapped().empty(); }, 1)) << "pets still shown over the full screen window";
    EXPECT_TRUE(presentationOf(*delegate).state().isForegroundAppFullScreen());

    // Out again: back once the exit has settled, a second and a half later, with no other event.
    setFullScreen(false);
    EXPECT_TRUE(runUntil([&] { return petsMapped() == allPets(); }, 3)) << "pets stay hidden after the full screen";
    EXPECT_FALSE(presentationOf(*delegate).state().isForegroundAppFullScreen());
}

}  // namespace
}  // namespace plovtern
