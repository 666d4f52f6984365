#include <gtest/gtest.h>

// After gtest: Xlib defines None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "GtkTesting.hpp"
#include "WindowManagerSession.hpp"
#include "X11TestClient.hpp"
#include "XvfbSession.hpp"
#include "platform/gtk/GLibMainExecutor.hpp"
#include "platform/gtk/GtkPanel.hpp"
#include "platform/gtk/GtkWindowServer.hpp"
#include "platform/gtk/X11Properties.hpp"

// Panels under a window manager (openbox) on the private X server. It stacks a focused full-screen window above
// every window kept above, so panels that join full-screen applications leave its stacking for as long as the window
// keeps the focus in full screen; and it keeps a window that grows from a corner it holds still on the screen, so a
// panel asks for its place and size in one request.

namespace plovtern::gtk {
namespace {

using plovtern::testing::makeImage;
using plovtern::testing::pumpUntil;
using plovtern::testing::red;
using plovtern::testing::Rgb;
using plovtern::testing::rgba;
using plovtern::testing::WindowManagerSession;
using plovtern::testing::X11TestClient;
using plovtern::testing::XProbe;

// Records each press the panel's view gets and starts a window drag from it, as the pet's stage does.
class WindowDraggingView final : public PanelContentView {
public:
    Panel* panel = nullptr;
    std::vector<PointerEventType> seen;
    bool hitTest(Point) override { return true; }
    void handlePointerEvent(const PointerEvent& event) override {
        seen.push_back(event.type);
        if (event.type == PointerEventType::leftMouseDown && panel) panel->performWindowDrag(event);
    }
    void contentLayoutChanged() override {}
};

class GtkPanelUnderWindowManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        PLOVTERN_REQUIRE_XVFB();
        connection = GtkDisplayConnection::open();
        ASSERT_NE(connection, nullptr);
        session.emplace();
        ASSERT_TRUE(session->running()) << session->whyNot();
        server = GtkWindowServer::make(connection, std::make_shared<GLibMainExecutor>());
        probe.emplace();
        probe->movePointer(1430, 10);
    }
    void TearDown() override {
        if (probe) plovtern::testing::pumpUntilPointerReleased(*probe);
        panels.clear();
        wrapper.reset();
        player.reset();
        if (connection) plovtern::testing::pumpPending();
        session.reset();
    }

    // A red panel of 100 x 100 points at a screen point, kept above; `joins`: it joins full-screen applications.
    GtkPanel& showPanel(double x, double y, bool joins) {
        PanelConfiguration configuration;
        configuration.contentRect = {x, y, 100, 100};
        configuration.level = WindowLevel::floating;
        configuration.collectionBehavior = collectionBehavior::canJoinAllSpaces | collectionBehavior::stationary |
                                           (joins ? collectionBehavior::fullScreenAuxiliary : 0);
        configuration.canBecomeKey = false;
        auto& panel = *panels.emplace_back(static_cast<GtkPanel*>(server->makePanel(configuration).release()));
        panel.setContentView(view);
        panel.setContent({solidRed, {0, 0, 100, 100}, {}, 1, 0});
        panel.orderFront();
        EXPECT_TRUE(pumpUntil([&] { return shows(panel, red); })) << "the panel never showed";
        return panel;
    }
    // What the screen shows in the middle of a panel (the screen is 900 points high).
    Rgb middleOf(const GtkPanel& panel) const {
        return probe->pixelAt(int(panel.frame().midX()), int(900 - panel.frame().midY()));
    }
    bool shows(const GtkPanel& panel, const Rgb& colour) const { return middleOf(panel).near(colour); }

    // Another application's white window, focused, then put into full screen as its own button asks. `wrapped`: GDK
    // keeps a wrapper of it, as of another client's window it was handed.
    ::Window fullScreenPlayer(bool wrapped = false) {
        player.emplace();
        const ::Window window = player->createWindow({40, 40, 320, 200});
        if (wrapped) wrapper.reset(gdk_x11_window_foreign_new_for_display(connection->display(), window));
        player->setLongs(window, "_NET_WM_PID", "CARDINAL", {long(getpid()) + 1});
        plovtern::testing::requestActivation(player->display(), window);
        EXPECT_TRUE(pumpUntil([&] { return activeWindow() == window; }));
        plovtern::testing::requestFullScreen(player->display(), window, true);
        EXPECT_TRUE(pumpUntil([&] { return isFullScreen(window); }));
        return window;
    }
    ::Window activeWindow() const {
        const auto active = readLongs(probe->display(), DefaultRootWindow(probe->display()),
                                      XInternAtom(probe->display(), "_NET_ACTIVE_WINDOW", False));
        return active && !active->empty() ? ::Window(active->front()) : None;
    }
    // The child of the root that holds a window: the window manager's frame of it.
    ::Window topLevelOf(::Window window) const {
        Display* display = probe->display();
        while (true) {
            ::Window root = None, parent = None, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(display, window, &root, &parent, &children, &count)) return None;
            if (children) XFree(children);
            if (parent == root) return window;
            window = parent;
        }
    }
    bool isFullScreen(::Window window) const {
        const auto state = probe->atomList(window, "_NET_WM_STATE");
        return std::find(state.begin(), state.end(), "_NET_WM_STATE_FULLSCREEN") != state.end();
    }
    bool managedKeptAbove(const GtkPanel& panel) const {
        const auto xid = ::Window(panel.windowNumber());
        const auto state = probe->atomList(xid, "_NET_WM_STATE");
        const auto wmState = readLongs(probe->display(), xid, XInternAtom(probe->display(), "WM_STATE", False));
        XWindowAttributes attributes;
        return !panel.isOverFullScreenWindow() && XGetWindowAttributes(probe->display(), xid, &attributes) &&
               !attributes.override_redirect && attributes.map_state == IsViewable && wmState &&
               !wmState->empty() && wmState->front() == NormalState &&
               std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE") != state.end();
    }

    std::shared_ptr<GtkDisplayConnection> connection;
    std::optional<WindowManagerSession> session;
    std::shared_ptr<GtkWindowServer> server;
    std::optional<XProbe> probe;
    std::optional<X11TestClient> player;
    std::shared_ptr<WindowDraggingView> view = std::make_shared<WindowDraggingView>();
    std::shared_ptr<const BitmapImage> solidRed =
        makeImage(100, 100, [](std::uint32_t, std::uint32_t) { return rgba(255, 0, 0, 255); });
    std::vector<std::unique_ptr<GtkPanel>> panels;
    struct Unref {
        void operator()(GdkWindow* window) const { g_object_unref(window); }
    };
    std::unique_ptr<GdkWindow, Unref> wrapper;
};

// The focused window going into full screen covers what is kept above, but not a panel that joins full-screen
// applications; the focus moving to it again, or another raise of it, changes nothing. Out of full screen, the
// panel is the window manager's again, kept above and on every desktop, where it was. With a compositing manager
// and without one (the panel then cut to its pixels). Framed by the window manager, the panel's frame stays where
// the panel put itself, whatever the X server said of the frame while it was being made.
TEST_F(GtkPanelUnderWindowManagerTest, APanelThatJoinsFullScreenApplicationsShowsOverTheFocusedFullScreenWindow) {
    for (const bool compositing : {true, false}) {
        SCOPED_TRACE(compositing ? "with a compositing manager" : "without one");
        std::optional<plovtern::testing::WithoutCompositor> bare;
        if (!compositing) bare.emplace();
        GtkPanel& joining = showPanel(100, 200, true);
        GtkPanel& keptAbove = showPanel(300, 200, false);
        ASSERT_TRUE(pumpUntil([&] { return managedKeptAbove(joining); }));
        EXPECT_EQ(joining.frame(), (Rect{100, 200, 100, 100}));
        const auto joiningGeometry = probe->rootGeometry(::Window(joining.windowNumber()));

        const ::Window window = fullScreenPlayer();
        EXPECT_TRUE(pumpUntil([&] { return shows(keptAbove, {255, 255, 255}); }))
            << "the window manager does not cover what is only kept above";
        EXPECT_TRUE(pumpUntil([&] { return shows(joining, red); })) << "the full-screen window covers the panel";
        EXPECT_TRUE(joining.isOverFullScreenWindow());
        EXPECT_FALSE(keptAbove.isOverFullScreenWindow());
        EXPECT_EQ(probe->rootGeometry(::Window(joining.windowNumber())), joiningGeometry);

        // Focused and raised again, as a click into the player does.
        plovtern::testing::requestActivation(player->display(), window);
        XRaiseWindow(player->display(), window);
        player->sync();
        plovtern::testing::pumpPending();
        EXPECT_TRUE(pumpUntil([&] { return shows(joining, red); }));

        plovtern::testing::requestFullScreen(player->display(), window, false);
        EXPECT_TRUE(pumpUntil([&] { return !isFullScreen(window) && managedKeptAbove(joining); }))
            << "the panel stays out of the window manager's hands";
        EXPECT_TRUE(pumpUntil([&] { return shows(joining, red) && shows(keptAbove, red); }));
        EXPECT_EQ(joining.frame(), (Rect{100, 200, 100, 100}));
        EXPECT_EQ(probe->rootGeometry(::Window(joining.windowNumber())), joiningGeometry);
        const auto desktop = readLongs(probe->display(), ::Window(joining.windowNumber()),
                                       XInternAtom(probe->display(), "_NET_WM_DESKTOP", False));
        ASSERT_TRUE(desktop && !desktop->empty());
        EXPECT_EQ(desktop->front() & 0xFFFFFFFFul, 0xFFFFFFFFul) << "on every desktop again";
        panels.clear();
        player.reset();
        plovtern::testing::pumpPending();
    }
}

// A focused window in full screen that GDK wraps for another client is that client's: the panel shows over it.
TEST_F(GtkPanelUnderWindowManagerTest, APanelShowsOverAFocusedFullScreenWindowGdkWrapsForAnotherClient) {
    GtkPanel& joining = showPanel(100, 200, true);
    ASSERT_TRUE(pumpUntil([&] { return managedKeptAbove(joining); }));
    fullScreenPlayer(true);
    ASSERT_NE(wrapper, nullptr);
    EXPECT_TRUE(pumpUntil([&] { return joining.isOverFullScreenWindow() && shows(joining, red); }));
}

// A window manager that stacks its focused full-screen window over everything, override-redirect windows too, as
// openbox does not: the test plays that part, putting the window's frame over the panel and saying it restacked.
// Each time, the panel comes back on top.
TEST_F(GtkPanelUnderWindowManagerTest, APanelOverTheFullScreenWindowIsRaisedAgainEachTimeTheWindowManagerRestacks) {
    GtkPanel& joining = showPanel(100, 200, true);
    ASSERT_TRUE(pumpUntil([&] { return managedKeptAbove(joining); }));
    const ::Window window = fullScreenPlayer();
    ASSERT_TRUE(pumpUntil([&] { return joining.isOverFullScreenWindow() && shows(joining, red); }));
    Display* display = player->display();
    const ::Window frame = topLevelOf(window);
    const Atom stacking = XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False);
    for (int restack = 0; restack < 2; ++restack) {
        SCOPED_TRACE(restack);
        XWindowChanges below{};
        below.sibling = frame;
        below.stack_mode = Below;
        XConfigureWindow(display, ::Window(joining.windowNumber()), CWSibling | CWStackMode, &below);
        player->sync();
        ASSERT_TRUE(pumpUntil([&] { return shows(joining, {255, 255, 255}); })) << "the frame does not cover the panel";
        const auto windows = readLongs(display, player->root(), stacking);
        ASSERT_TRUE(windows);
        XChangeProperty(display, player->root(), stacking, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(windows->data()), int(windows->size()));
        player->sync();
        EXPECT_TRUE(pumpUntil([&] { return shows(joining, red); })) << "the panel stays under the full-screen window";
        EXPECT_TRUE(joining.isOverFullScreenWindow());
    }
}

// Over the full-screen window no window manager moves the panel: dragged, it follows the pointer itself, and the
// release goes to nobody, as with a window manager's drag. A panel not kept above, or one ordered out meanwhile,
// is not lifted; the one ordered out comes back over the window when ordered front.
TEST_F(GtkPanelUnderWindowManagerTest, OverTheFullScreenWindowADragStillMovesThePanelAndOnlyShownPanelsKeptAboveGoThere) {
    GtkPanel& panel = showPanel(100, 200, true);  // top-left (100, 600)
    view->panel = &panel;
    GtkPanel& ordinary = showPanel(300, 200, true);
    ordinary.setLevel(WindowLevel::normal);
    GtkPanel& hidden = showPanel(500, 200, true);
    hidden.orderOut();
    fullScreenPlayer();
    ASSERT_TRUE(pumpUntil([&] { return shows(panel, red); }));
    EXPECT_TRUE(pumpUntil([&] { return shows(ordinary, {255, 255, 255}); }));
    EXPECT_FALSE(ordinary.isOverFullScreenWindow());

    probe->movePointer(150, 650);
    probe->pressButton(1);
    ASSERT_TRUE(pumpUntil([&] { return !view->seen.empty(); }));
    for (int step = 1; step <= 5; ++step) {
        probe->movePointer(150 + step * 10, 650 + step * 6);
        plovtern::testing::pumpPending();
    }
    probe->releaseButton(1);
    // 50 right and 30 down on the root: 30 points lower on our screen.
    EXPECT_TRUE(pumpUntil([&] { return panel.frame() == Rect{150, 170, 100, 100}; })) << rectToString(panel.frame());
    EXPECT_TRUE(pumpUntil([&] {
        return probe->rootGeometry(::Window(panel.windowNumber())) == std::vector<int>{150, 630, 100, 100};
    }));
    probe->movePointer(1430, 10);  // the pointer off the panel
    EXPECT_TRUE(pumpUntil([&] { return shows(panel, red); }));
    EXPECT_TRUE(plovtern::testing::pumpUntilPointerReleased(*probe));
    EXPECT_EQ(std::count(view->seen.begin(), view->seen.end(), PointerEventType::leftMouseUp), 0);

    hidden.orderFront();
    EXPECT_TRUE(pumpUntil([&] { return shows(hidden, red); })) << "ordered front under the full-screen window";
}

// A pet hangs its transparent margin below the screen's edge, as a landing puts it. Grown about its feet, the
// window manager grants the place and the size asked for together; shown (again) there, the window manager's own
// placement of a window it maps, kept on the screen, gives way to the pet's place. The panel's frame is the one it
// asked for either way.
TEST_F(GtkPanelUnderWindowManagerTest, APanelPastTheScreensEdgeGetsThePlaceItAskedFor) {
    const auto placed = [&](const GtkPanel& panel, std::vector<int> geometry) {
        return pumpUntil([&] { return probe->rootGeometry(::Window(panel.windowNumber())) == geometry; });
    };
    GtkPanel& panel = showPanel(600, 10, false);  // its bottom 10 points above the screen's edge
    const Rect grown{550, -20, 200, 200};         // 20 points below it
    panel.setFrame(grown);
    EXPECT_TRUE(placed(panel, {550, 720, 200, 200}))
        << ::testing::PrintToString(probe->rootGeometry(::Window(panel.windowNumber())));
    plovtern::testing::pumpPending();
    EXPECT_EQ(panel.frame(), grown);

    panel.orderOut();
    panel.orderFront();
    // The window keeps its old place until the window manager maps it (first where it places windows): the panel
    // is where it asked once it is mapped, on the screen and in its frame alike.
    const auto xid = ::Window(panel.windowNumber());
    ASSERT_TRUE(pumpUntil([&] {
        XWindowAttributes attributes;
        return XGetWindowAttributes(probe->display(), xid, &attributes) && attributes.map_state == IsViewable;
    }));
    EXPECT_TRUE(pumpUntil([&] {
        return probe->rootGeometry(xid) == std::vector<int>{550, 720, 200, 200} && panel.frame() == grown;
    })) << ::testing::PrintToString(probe->rootGeometry(xid)) << " " << ::testing::PrintToString(panel.frame());
}

}  // namespace
}  // namespace plovtern::gtk
