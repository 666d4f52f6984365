#include <gtest/gtest.h>

// After gtest: Xlib defines None.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "GtkTesting.hpp"
#include "X11TestClient.hpp"
#include "XvfbSession.hpp"
#include "platform/gtk/GLibMainExecutor.hpp"
#include "platform/gtk/GtkCursors.hpp"
#include "platform/gtk/GtkPanel.hpp"
#include "platform/gtk/GtkWindowServer.hpp"
#include "support/BuildTree.hpp"

namespace plovtern::gtk {
namespace {

using plovtern::testing::blue;
using plovtern::testing::makeImage;
using plovtern::testing::pumpUntil;
using plovtern::testing::RecordingView;
using plovtern::testing::red;
using plovtern::testing::Rgb;
using plovtern::testing::rgba;
using plovtern::testing::XProbe;

struct CountingDelegate final : PanelDelegate {
    int moves = 0, resizes = 0, closeRequests = 0;
    void panelDidMove() override { ++moves; }
    void panelDidResize() override { ++resizes; }
    void panelCloseRequested() override { ++closeRequests; }
};

// A panel 100 x 100 points whose image is opaque red on its left half and clear on its right half.
class GtkPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        PLOVTERN_REQUIRE_XVFB();
        connection = GtkDisplayConnection::open();
        ASSERT_NE(connection, nullptr);
        mainExecutor = std::make_shared<GLibMainExecutor>();
        server = GtkWindowServer::make(connection, mainExecutor);
        probe = std::make_unique<XProbe>();
        probe->movePointer(1430, 10);  // away from every window a test places
    }
    void TearDown() override {
        if (probe) plovtern::testing::pumpUntilPointerReleased(*probe);
        panel.reset();
        if (connection) plovtern::testing::pumpPending();
    }

    // Screen frame {x, y, 100, 100}; its top-left root corner is (x, 900 - y - 100).
    GtkPanel& showHalfRedPanel(double x, double y, PanelConfiguration configuration = {}) {
        configuration.contentRect = {x, y, 100, 100};
        panel.reset(static_cast<GtkPanel*>(server->makePanel(configuration).release()));
        panel->setContentView(view);
        panel->setContent({halfRed, {0, 0, 100, 100}, {}, 1, 0});
        panel->orderFront();
        const int left = int(x), top = int(900 - y - 100);
        EXPECT_TRUE(pumpUntil([&] { return probe->pixelAt(left + 20, top + 50).near(red); }))
            << "the panel never showed";
        return *panel;
    }
    int rootTop() const { return int(900 - panel->frame().maxY()); }
    int rootLeft() const { return int(panel->frame().minX()); }
    void clickAt(int rootX, int rootY, unsigned button = 1) {
        probe->movePointer(rootX, rootY);
        probe->pressButton(button);
        probe->releaseButton(button);
    }

    std::shared_ptr<GtkDisplayConnection> connection;
    std::shared_ptr<GLibMainExecutor> mainExecutor;
    std::shared_ptr<GtkWindowServer> server;
    std::unique_ptr<XProbe> probe;
    std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
    std::shared_ptr<const BitmapImage> halfRed =
        makeImage(100, 100, [](std::uint32_t x, std::uint32_t) { return x < 50 ? rgba(255, 0, 0, 255) : 0; });
    std::unique_ptr<GtkPanel> panel;
};

TEST_F(GtkPanelTest, PlacesItsFrameInScreenPointsAndShowsItsHintsAlphaAndOrder) {
    PanelConfiguration configuration;
    configuration.title = "Vomel";
    configuration.level = WindowLevel::floating;
    configuration.collectionBehavior = collectionBehavior::canJoinAllSpaces | collectionBehavior::stationary;
    configuration.canBecomeKey = false;
    GtkPanel& shown = showHalfRedPanel(100, 200, configuration);
    const auto xid = ::Window(shown.windowNumber());
    // 200 points above the bottom of a 900-point screen, 100 high: its top is 600 points from the top.
    EXPECT_TRUE(pumpUntil([&] { return probe->rootGeometry(xid) == std::vector<int>{100, 600, 100, 100}; }));
    EXPECT_EQ(shown.frame(), (Rect{100, 200, 100, 100}));
    const auto state = probe->atomList(xid, "_NET_WM_STATE");
    for (const char* hint :
         {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
        EXPECT_NE(std::find(state.begin(), state.end(), hint), state.end()) << hint;

    auto delegate = std::make_shared<CountingDelegate>();
    shown.setDelegate(delegate);
    shown.setFrame({300, 100, 120, 80});
    EXPECT_EQ(shown.frame(), (Rect{300, 100, 120, 80}));
    EXPECT_EQ(delegate->moves, 1);
    EXPECT_EQ(delegate->resizes, 1);
    EXPECT_EQ(view->layoutChanges, 1);
    EXPECT_TRUE(pumpUntil([&] { return probe->rootGeometry(xid) == std::vector<int>{300, 720, 120, 80}; }));
    // Our own move coming back from X is not a second move.
    EXPECT_EQ(shown.frame(), (Rect{300, 100, 120, 80}));
    EXPECT_EQ(delegate->moves, 1);

    shown.setAlpha(0.5);
    EXPECT_TRUE(pumpUntil([&] {
        const auto opacity = probe->cardinal(xid, "_NET_WM_WINDOW_OPACITY");
        return opacity && *opacity > 0x7f000000u && *opacity < 0x81000000u;
    }));
    EXPECT_EQ(shown.alpha(), 0.5);
    // Half red over the desktop.
    const Rgb desktop = probe->pixelAt(5, 5);
    const Rgb blend{(255 + desktop.r) / 2, desktop.g / 2, desktop.b / 2};
    EXPECT_TRUE(pumpUntil([&] { return probe->pixelAt(310, 750).near(blend); }));

    shown.makeKey();  // cannot become key
    EXPECT_FALSE(shown.isKey());
    shown.orderOut();
    EXPECT_FALSE(shown.isVisible());
    EXPECT_TRUE(pumpUntil([&] {
        XWindowAttributes attributes;
        return XGetWindowAttributes(probe->display(), xid, &attributes) && attributes.map_state == IsUnmapped;
    }));
}

TEST_F(GtkPanelTest, JoiningAllWorkspacesMakesThePanelStickyAndLeavingThemUnsticksIt) {
    // Made for the current workspace only: neither the sticky hint nor the all-desktops number.
    PanelConfiguration configuration;
    configuration.collectionBehavior = collectionBehavior::stationary | collectionBehavior::ignoresCycle;
    GtkPanel& shown = showHalfRedPanel(100, 200, configuration);
    const auto xid = ::Window(shown.windowNumber());
    const auto state = probe->atomList(xid, "_NET_WM_STATE");
    EXPECT_EQ(std::find(state.begin(), state.end(), "_NET_WM_STATE_STICKY"), state.end());
    EXPECT_NE(probe->cardinal(xid, "_NET_WM_DESKTOP"), std::optional<std::uint32_t>(0xFFFFFFFFu));

    // Once shown, a change is a request to the window manager on the root window, as the EWMH asks.
    testing::X11TestClient watcher;
    XSelectInput(watcher.display(), watcher.root(), SubstructureNotifyMask);
    watcher.sync();
    const Atom wmState = watcher.atom("_NET_WM_STATE"), stickyAtom = watcher.atom("_NET_WM_STATE_STICKY");
    // The first _NET_WM_STATE request about stickiness for the panel: 1 adds, 0 removes.
    const auto nextStickyRequest = [&]() -> std::optional<long> {
        std::optional<long> action;
        pumpUntil([&] {
            while (XPending(watcher.display()) > 0) {
                XEvent event;
                XNextEvent(watcher.display(), &event);
                const XClientMessageEvent& message = event.xclient;
                if (event.type == ClientMessage && message.window == xid && message.message_type == wmState &&
                    (Atom(message.data.l[1]) == stickyAtom || Atom(message.data.l[2]) == stickyAtom)) {
                    action = message.data.l[0];
                    return true;
                }
            }
            return false;
        });
        return action;
    };
    shown.setCollectionBehavior(337);
    EXPECT_EQ(nextStickyRequest(), 1L);
    shown.setCollectionBehavior(336);
    EXPECT_EQ(nextStickyRequest(), 0L);
    EXPECT_EQ(shown.collectionBehavior(), 336u);
}

// No window manager restacks here: the test plays one that only writes the focused window's state, as the window
// going into full screen by itself (F11) and out again. A panel that joins full-screen applications follows that
// state alone, over the window while it is in full screen.
TEST_F(GtkPanelTest, APanelThatJoinsFullScreenApplicationsFollowsTheFocusedWindowsOwnFullScreenState) {
    PanelConfiguration configuration;
    configuration.level = WindowLevel::floating;
    configuration.collectionBehavior =
        collectionBehavior::canJoinAllSpaces | collectionBehavior::stationary | collectionBehavior::fullScreenAuxiliary;
    configuration.canBecomeKey = false;
    GtkPanel& shown = showHalfRedPanel(100, 200, configuration);
    plovtern::testing::X11TestClient windowManager;
    const ::Window player = windowManager.createWindow({0, 0, 1440, 900});
    windowManager.setLongs(player, "_NET_WM_PID", "CARDINAL", {long(getpid()) + 1});
    windowManager.setLongs(windowManager.root(), "_NET_ACTIVE_WINDOW", "WINDOW", {long(player)});
    // Followed once the window server has read the focus: it then hears the window's property changes.
    ASSERT_TRUE(pumpUntil([&] {
        XWindowAttributes attributes;
        return XGetWindowAttributes(connection->xdisplay(), player, &attributes) &&
               (attributes.your_event_mask & PropertyChangeMask);
    }));
    const int left = rootLeft() + 20, top = rootTop() + 50;
    EXPECT_FALSE(probe->pixelAt(left, top).near(red)) << "the window mapped later covers the panel";
    for (const bool fullScreen : {true, false, true}) {
        SCOPED_TRACE(fullScreen ? "into full screen" : "out of it");
        windowManager.setAtoms(
            player, "_NET_WM_STATE",
            fullScreen ? std::vector<const char*>{"_NET_WM_STATE_FULLSCREEN"} : std::vector<const char*>{});
        EXPECT_TRUE(pumpUntil([&] { return shown.isOverFullScreenWindow() == fullScreen; }));
        if (fullScreen) {
            EXPECT_TRUE(pumpUntil([&] { return probe->pixelAt(left, top).near(red); }));
        }
    }
}

TEST_F(GtkPanelTest, CarriesItsTitleAndOnlyAPanelThatCanBecomeKeyBecomesKey) {
    PanelConfiguration configuration;
    configuration.title = "Quarne";
    GtkPanel& first = showHalfRedPanel(100, 200, configuration);
    char* name = nullptr;
    ASSERT_TRUE(XFetchName(probe->display(), ::Window(first.windowNumber()), &name));
    EXPECT_STREQ(name, "Quarne");
    XFree(name);

    auto second = server->makePanel({{400, 400, 50, 50}, "", WindowLevel::floating, 0, true, false, false});
    auto refusing = server->makePanel({{500, 400, 50, 50}, "", WindowLevel::floating, 0, false, false, false});
    first.makeKey();
    EXPECT_TRUE(first.isKey());
    second->makeKey();
    EXPECT_TRUE(second->isKey());
    EXPECT_FALSE(second->isVisible()) << "made key, not ordered front";
    EXPECT_FALSE(first.isKey()) << "one key panel at a time";
    refusing->makeKey();
    EXPECT_FALSE(refusing->isKey());
    EXPECT_TRUE(second->isKey());
}

TEST_F(GtkPanelTest, ScreenshotShowsOpaquePixelsAndTheWindowBelowThroughClearOnes) {
    probe->addPlainWindow(50, 500, 300, 300, blue);
    showHalfRedPanel(100, 200);  // top-left (100, 600)
    const Rgb outside = probe->pixelAt(20, 20);
    probe->saveScreenshot(plovtern::testing::screenshotPath("gtk-panel.png"));
    EXPECT_TRUE(probe->pixelAt(120, 650).near(red));
    EXPECT_TRUE(probe->pixelAt(180, 650).near(blue)) << "clear pixels must show the window below";
    EXPECT_TRUE(probe->pixelAt(400, 650).near(outside)) << "the desktop beside both windows";
    EXPECT_FALSE(outside.near(red));
}

TEST_F(GtkPanelTest, ClicksOnClearPixelsReachTheWindowBelowAndOnOpaqueOnesTheContentView) {
    const ::Window below = probe->addPlainWindow(50, 500, 300, 300, blue);
    showHalfRedPanel(100, 200);  // top-left (100, 600)

    clickAt(180, 650);  // clear half
    EXPECT_TRUE(pumpUntil([&] { return probe->takePress(below); }));
    EXPECT_TRUE(view->events.empty());

    clickAt(120, 650);  // opaque half
    EXPECT_TRUE(pumpUntil([&] { return view->last(PointerEventType::leftMouseUp).has_value(); }));
    EXPECT_FALSE(probe->takePress(below));

    panel->setIgnoresMouseEvents(true);
    view->events.clear();
    clickAt(120, 650);
    EXPECT_TRUE(pumpUntil([&] { return probe->takePress(below); }));
    EXPECT_EQ(view->types(), std::vector<PointerEventType>{PointerEventType::mouseExited});

    panel->setIgnoresMouseEvents(false);
    panel->setInputRegion(std::vector<Rect>{{0, 0, 25, 100}});  // the left quarter only
    clickAt(140, 650);                                          // opaque, outside the region
    EXPECT_TRUE(pumpUntil([&] { return probe->takePress(below); }));
    clickAt(110, 650);
    EXPECT_TRUE(pumpUntil([&] { return view->last(PointerEventType::leftMouseDown).has_value(); }));
}

TEST_F(GtkPanelTest, TheInputShapeFollowsTheContentTransform) {
    const ::Window below = probe->addPlainWindow(50, 500, 300, 300, blue);
    showHalfRedPanel(100, 200);  // top-left (100, 600)
    // Only the image's top-left quadrant is opaque; mirrored about the frame's centre it is the top right.
    const auto corner = makeImage(
        100, 100, [](std::uint32_t x, std::uint32_t y) { return x < 50 && y < 50 ? rgba(255, 0, 0, 255) : 0; });
    panel->setContent({corner, {0, 0, 100, 100}, {-1, 0, 0, 1, 0, 0}, 1, 0});
    EXPECT_TRUE(pumpUntil([&] { return probe->pixelAt(175, 625).near(red) && probe->pixelAt(125, 625).near(blue); }));
    struct Case {
        int x, y;
        bool reachesPanel;
    };
    for (const Case c : {Case{125, 625, false}, Case{125, 675, false}, Case{175, 675, false}, Case{175, 625, true}}) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        view->events.clear();
        clickAt(c.x, c.y);
        if (c.reachesPanel) {
            EXPECT_TRUE(pumpUntil([&] { return view->last(PointerEventType::leftMouseUp).has_value(); }));
            EXPECT_EQ(view->last(PointerEventType::leftMouseDown)->locationInWindow, (Point{75, 75}));
        } else {
            EXPECT_TRUE(pumpUntil([&] { return probe->takePress(below); }));
            EXPECT_FALSE(view->last(PointerEventType::leftMouseDown).has_value());
        }
    }
}

TEST_F(GtkPanelTest, OnlyPixelsAboveTheContentsAlphaThresholdTakeThePointer) {
    const ::Window below = probe->addPlainWindow(50, 500, 300, 300, blue);
    showHalfRedPanel(100, 200);  // top-left (100, 600)
    // Left half faint (alpha 100), right half solid.
    const auto faintAndSolid = makeImage(
        100, 100, [](std::uint32_t x, std::uint32_t) { return x < 50 ? rgba(40, 0, 0, 100) : rgba(255, 0, 0, 255); });
    struct Row {
        std::uint8_t threshold;
        bool faintTakesIt;
    };
    for (const Row row : {Row{0, true}, Row{99, true}, Row{100, false}, Row{200, false}}) {
        SCOPED_TRACE(int(row.threshold));
        panel->setContent({faintAndSolid, {0, 0, 100, 100}, {}, 1, row.threshold});
        view->events.clear();
        clickAt(120, 650);  // faint
        clickAt(180, 650);  // solid
        std::vector<Point> presses;
        ASSERT_TRUE(pumpUntil([&] {
            presses.clear();
            for (const PointerEvent& event : view->events)
                if (event.type == PointerEventType::leftMouseDown) presses.push_back(event.locationInWindow);
            return !presses.empty() && presses.back() == Point{80, 50};
        }));
        EXPECT_EQ(presses.front(), (row.faintTakesIt ? Point{20, 50} : Point{80, 50}));
        EXPECT_EQ(probe->takePress(below), !row.faintTakesIt);
    }
}

TEST_F(GtkPanelTest, BuildsAnInputShapeOncePerDistinctFrameNotPerRedraw) {
    showHalfRedPanel(100, 200);
    const auto other =
        makeImage(100, 100, [](std::uint32_t, std::uint32_t y) { return y < 50 ? rgba(0, 255, 0, 255) : 0; });
    const std::size_t before = panel->inputShapeRebuildCount();
    const PanelContent first{halfRed, {0, 0, 100, 100}, {}, 1, 0};
    const PanelContent second{other, {0, 0, 100, 100}, {}, 1, 0};
    for (int tick = 0; tick < 20; ++tick) {
        panel->setContent(first);
        gtk_widget_queue_draw(panel->widget());
        plovtern::testing::pumpPending();
    }
    EXPECT_EQ(panel->inputShapeRebuildCount(), before);
    // A loop of two frames builds the second frame's shape once, then reuses both.
    for (int tick = 0; tick < 10; ++tick) panel->setContent(tick % 2 ? first : second);
    EXPECT_EQ(panel->inputShapeRebuildCount(), before + 1);
    panel->setContent({other, {0, 0, 100, 100}, {}, 1, 128});  // another threshold
    EXPECT_EQ(panel->inputShapeRebuildCount(), before + 2);
    panel->setFrame({100, 200, 120, 120});  // another size
    EXPECT_EQ(panel->inputShapeRebuildCount(), before + 3);
    panel->setFrame({300, 300, 120, 120});  // moved only
    EXPECT_EQ(panel->inputShapeRebuildCount(), before + 3);
    EXPECT_EQ(server->inputShapeRebuildCount(), panel->inputShapeRebuildCount());
}

// A frame's shape lives as long as the frame: a loop of more frames than a window shows at once builds each shape
// once however often it plays, another window showing the same frames builds none, and frames that are gone leave
// nothing behind.
TEST_F(GtkPanelTest, AFramesShapeIsBuiltOnceWhileTheFrameLivesWhicheverWindowShowsIt) {
    showHalfRedPanel(100, 200);
    std::vector<std::shared_ptr<const BitmapImage>> frames;
    for (std::uint32_t row = 0; row < 100; ++row)
        frames.push_back(makeImage(100, 100, [row](std::uint32_t, std::uint32_t y) {
            return y == row ? rgba(0, 0, 255, 255) : 0;
        }));
    const std::size_t before = server->inputShapeRebuildCount();
    for (int round = 0; round < 3; ++round)
        for (const auto& frame : frames) panel->setContent({frame, {0, 0, 100, 100}, {}, 1, 0});
    EXPECT_EQ(server->inputShapeRebuildCount(), before + frames.size());
    EXPECT_EQ(panel->inputShapeRebuildCount(), 1 + frames.size());  // with the half-red one

    PanelConfiguration beside;
    beside.contentRect = {300, 200, 100, 100};
    std::unique_ptr<Panel> second = server->makePanel(beside);
    for (const auto& frame : frames) second->setContent({frame, {0, 0, 100, 100}, {}, 1, 0});
    EXPECT_EQ(server->inputShapeRebuildCount(), before + frames.size()) << "the second window built shapes again";

    // What the windows show now (the last frame) and the fixture's half-red one stay; the rest went with their frames.
    frames.clear();
    EXPECT_EQ(server->contentShapes().imageCount(), 2u);
}

TEST_F(GtkPanelTest, WithoutACompositingManagerOnlyThePixelsShowAndOnceOneStartsTheyBlend) {
    probe->addPlainWindow(50, 500, 300, 300, blue);
    const auto rightHalf =
        makeImage(100, 100, [](std::uint32_t x, std::uint32_t) { return x >= 50 ? rgba(255, 0, 0, 255) : 0; });
    {
        plovtern::testing::WithoutCompositor bare;
        ASSERT_TRUE(pumpUntil([&] { return !server->isCompositing(); })) << "the stop was never noticed";
        showHalfRedPanel(100, 200);  // top-left (100, 600)
        EXPECT_TRUE(panel->hasBoundingShape());
        // A clear pixel is no black square: the window is not there at all.
        EXPECT_TRUE(pumpUntil([&] { return probe->pixelAt(180, 650).near(blue); })) << "clear pixels show black";
        EXPECT_TRUE(probe->pixelAt(120, 650).near(red));
        probe->saveScreenshot(plovtern::testing::screenshotPath("gtk-panel-bare.png"));
        // The shape follows the frame shown.
        panel->setContent({rightHalf, {0, 0, 100, 100}, {}, 1, 0});
        EXPECT_TRUE(pumpUntil([&] { return probe->pixelAt(120, 650).near(blue) && probe->pixelAt(180, 650).near(red); }));
        // A panel that lets clicks through keeps its shape too.
        panel->setIgnoresMouseEvents(true);
        panel->setContent({halfRed, {0, 0, 100, 100}, {}, 1, 0});
        EXPECT_TRUE(pumpUntil([&] { return probe->pixelAt(180, 650).near(blue) && probe->pixelAt(120, 650).near(red); }));
    }
    // The compositing manager is back: the whole window, blended.
    ASSERT_TRUE(pumpUntil([&] { return server->isCompositing(); })) << "the start was never noticed";
    EXPECT_FALSE(panel->hasBoundingShape());
    panel->setContent({rightHalf, {0, 0, 100, 100}, {}, 1, 0});
    EXPECT_TRUE(pumpUntil([&] { return probe->pixelAt(120, 650).near(blue) && probe->pixelAt(180, 650).near(red); }));
}

// A figure with antialiased sides over a soft shadow, the way pet frames are drawn: an opaque body, a 70 %
// and a 30 % column on each side, and a faint dark band below it.
std::uint8_t shadowedFigureAlpha(std::uint32_t x, std::uint32_t y) {
    if (y >= 20 && y < 60) {
        if (x >= 30 && x < 70) return 255;
        if (x == 29 || x == 70) return 179;
        if (x == 28 || x == 71) return 77;
    }
    if (y >= 70 && y < 85 && x >= 20 && x < 80) return 46;
    return 0;
}

TEST_F(GtkPanelTest, WithoutACompositingManagerAFaintShadowAndTheOuterEdgeAreLeftOutNotShownBlack) {
    probe->addPlainWindow(50, 500, 300, 300, blue);
    const auto figure = makeImage(100, 100, [](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t alpha = shadowedFigureAlpha(x, y);
        if (y >= 70) return rgba(alpha / 10, alpha / 10, alpha / 10, alpha);  // a dark grey, premultiplied
        return rgba(alpha, 0, 0, alpha);
    });
    const PanelContent shown{figure, {0, 0, 100, 100}, {}, 1, 8};
    {
        plovtern::testing::WithoutCompositor bare;
        ASSERT_TRUE(pumpUntil([&] { return !server->isCompositing(); })) << "the stop was never noticed";
        showHalfRedPanel(100, 200);  // top-left (100, 600)
        panel->setContent(shown);
        ASSERT_TRUE(pumpUntil([&] { return probe->pixelAt(150, 640).near(red) && probe->pixelAt(120, 640).near(blue); }));
        const ::Window window = panel->windowNumber();
        const auto bounding = probe->shapeRectangles(window, false);
        const auto input = probe->shapeRectangles(window, true);
        for (std::uint32_t y = 0; y < 100; ++y)
            for (std::uint32_t x = 0; x < 100; ++x) {
                const std::uint8_t alpha = shadowedFigureAlpha(x, y);
                SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y) + " alpha " + std::to_string(alpha));
                ASSERT_EQ(plovtern::testing::coversPixel(bounding, int(x), int(y)), alpha >= 128);
                // The pointer's rule stays the content's threshold.
                ASSERT_EQ(plovtern::testing::coversPixel(input, int(x), int(y)), alpha > 8);
            }
        // The screen shows the window below where the shadow and the outer edge are, no black.
        probe->saveScreenshot(plovtern::testing::screenshotPath("gtk-panel-bare-shadow.png"));
        for (int y = 670; y < 685; ++y)
            for (int x = 120; x < 180; ++x) ASSERT_TRUE(probe->pixelAt(x, y).near(blue)) << x << "," << y;
        for (int y = 620; y < 660; ++y) {
            ASSERT_TRUE(probe->pixelAt(128, y).near(blue)) << y;
            ASSERT_TRUE(probe->pixelAt(171, y).near(blue)) << y;
            ASSERT_TRUE(probe->pixelAt(129, y).near(Rgb{179, 0, 0})) << y;
            ASSERT_TRUE(probe->pixelAt(170, y).near(Rgb{179, 0, 0})) << y;
        }
    }
    // With a compositing manager the whole frame blends again: the shadow darkens the window below softly.
    ASSERT_TRUE(pumpUntil([&] { return server->isCompositing(); })) << "the start was never noticed";
    EXPECT_FALSE(panel->hasBoundingShape());
    EXPECT_TRUE(pumpUntil([&] { return probe->pixelAt(150, 677).near(Rgb{4, 4, 213}, 6); }))
        << probe->pixelAt(150, 677).r << " " << probe->pixelAt(150, 677).g << " " << probe->pixelAt(150, 677).b;
    EXPECT_TRUE(probe->pixelAt(128, 640).near(Rgb{77, 0, 178}, 6));
}

// Without a compositing manager a window's outline is a shape on the X server, and its picture reaches the server
// in other requests. Falling, a pet's window moves and takes a new frame many times a second, faster than its
// pictures are painted: whatever the server has been sent, the screen must show one frame whole, never a frame's
// picture cut to another frame's outline (ears apart, a piece of tail floating free, a straight cut). The outlines
// here differ a lot and none holds another, so a picture in a wrong outline always shows either a piece of it
// missing or the wrong colour inside. Another client reads the whole path of the fall each time everything the
// panel's side has sent has reached the server: right after each move and new frame, after GTK has done what was
// pending (painting or not), and as GTK begins to draw a picture (what GTK sends goes out whenever its buffer fills
// or it waits for an answer, so a new outline sent before its picture is drawn is on the screen meanwhile).
TEST_F(GtkPanelTest, WithoutACompositingManagerNoFrameIsEverShownInAnotherFramesOutline) {
    constexpr int left = 100, firstTop = 200, drop = 8, frames = 45, pathHeight = 100 + frames * drop;
    constexpr std::uint32_t below = 0x0000ffu;
    probe->addPlainWindow(left - 50, firstTop - 50, 200, pathHeight + 100, blue);
    struct Frame {
        std::uint32_t colour;  // 0xRRGGBB
        std::function<bool(int, int)> opaque;
        std::shared_ptr<const BitmapImage> image;
    };
    const auto distance = [](int x, int y) { return std::hypot(x - 49.5, y - 49.5); };
    std::vector<Frame> figures{
        {0xff0000u, [&](int x, int y) { return distance(x, y) < 34; }, nullptr},                          // a disc
        {0x00ff00u, [&](int x, int y) { return distance(x, y) >= 24 && distance(x, y) < 48; }, nullptr},  // a ring
        {0xffff00u, [](int x, int) { return x >= 50; }, nullptr},                                         // a half
    };
    for (Frame& figure : figures)
        figure.image = makeImage(100, 100, [&](std::uint32_t x, std::uint32_t y) {
            return figure.opaque(int(x), int(y))
                       ? rgba(std::uint8_t(figure.colour >> 16), std::uint8_t(figure.colour >> 8),
                              std::uint8_t(figure.colour), 255)
                       : 0;
        });
    // The path read at once by the server, 0xRRGGBB row by row.
    const auto readPath = [&] {
        std::vector<std::uint32_t> pixels;
        XImage* image = XGetImage(probe->display(), DefaultRootWindow(probe->display()), left, firstTop, 100,
                                  pathHeight, AllPlanes, ZPixmap);
        if (!image) return pixels;
        pixels.reserve(std::size_t(100) * pathHeight);
        for (int y = 0; y < pathHeight; ++y)
            for (int x = 0; x < 100; ++x) pixels.push_back(std::uint32_t(XGetPixel(image, x, y)) & 0xffffffu);
        XDestroyImage(image);
        return pixels;
    };
    // Where a frame shows whole in the path, its window's top row; nothing when it does not.
    const auto wholeAt = [&](const std::vector<std::uint32_t>& pixels, const Frame& figure) -> std::optional<int> {
        const auto firstShown = std::find_if(pixels.begin(), pixels.end(), [&](std::uint32_t p) { return p != below; });
        if (firstShown == pixels.end()) return std::nullopt;
        int figureTop = 0;
        const auto rowShown = [&](int y) {
            for (int x = 0; x < 100; ++x)
                if (figure.opaque(x, y)) return true;
            return false;
        };
        while (figureTop < 100 && !rowShown(figureTop)) ++figureTop;
        const int top = int(firstShown - pixels.begin()) / 100 - figureTop;
        if (top < 0 || top + 100 > pathHeight) return std::nullopt;
        for (int y = 0; y < pathHeight; ++y)
            for (int x = 0; x < 100; ++x) {
                const bool inside = y >= top && y < top + 100 && figure.opaque(x, y - top);
                if (pixels[std::size_t(y) * 100 + x] != (inside ? figure.colour : below)) return std::nullopt;
            }
        return top;
    };
    const auto windowTopFor = [](int frame) { return frame * drop; };
    const auto screenFrameFor = [&](int frame) {
        return Rect{double(left), double(900 - firstTop - windowTopFor(frame) - 100), 100, 100};
    };

    plovtern::testing::WithoutCompositor bare;
    ASSERT_TRUE(pumpUntil([&] { return !server->isCompositing(); })) << "the stop was never noticed";
    showHalfRedPanel(screenFrameFor(0).minX(), screenFrameFor(0).minY());
    panel->setContent({figures[0].image, {0, 0, 100, 100}, {}, 1, 0});
    ASSERT_TRUE(pumpUntil([&] { return wholeAt(readPath(), figures[0]) == windowTopFor(0); }))
        << "the first frame never showed";

    int reads = 0, mismatches = 0, frame = 0, drawsSeen = 0;
    std::string firstMismatch;
    const auto look = [&](const char* when) {
        gdk_display_sync(gdk_display_get_default());
        const auto pixels = readPath();
        ++reads;
        if (std::any_of(figures.begin(), figures.end(), [&](const Frame& f) { return wholeAt(pixels, f).has_value(); }))
            return;
        if (mismatches++ > 0) return;
        firstMismatch = "frame " + std::to_string(frame) + " " + when;
        plovtern::testing::savePng({100, pathHeight, pixels},
                                   plovtern::testing::screenshotPath("gtk-panel-bare-mismatch.png"));
    };
    struct DrawWatch {
        GtkWidget* window;
        std::function<void()> look;
        guint signal = g_signal_lookup("draw", GTK_TYPE_WIDGET);
        gulong hook = g_signal_add_emission_hook(
            signal, 0,
            [](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
                const auto* watch = static_cast<const DrawWatch*>(data);
                if (g_value_get_object(&values[0]) == watch->window) watch->look();
                return TRUE;
            },
            this, nullptr);
        ~DrawWatch() { g_signal_remove_emission_hook(signal, hook); }
    };
    const DrawWatch beginningToDraw{panel->widget(), [&] {
                                        ++drawsSeen;
                                        look("as GTK began to draw");
                                    }};
    for (frame = 1; frame <= frames; ++frame) {
        const Frame& figure = figures[std::size_t(frame) % figures.size()];
        panel->setFrame(screenFrameFor(frame));
        panel->setContent({figure.image, {0, 0, 100, 100}, {}, 1, 0});
        look("right after the move and the new frame");
        plovtern::testing::pumpPending();
        look("after GTK's turn");
        if (frame % 4 == 0) {
            ASSERT_TRUE(pumpUntil([&] { return wholeAt(readPath(), figure) == windowTopFor(frame); }))
                << "frame " << frame << " never showed";
        }
    }
    EXPECT_GE(drawsSeen, frames / 4) << "GTK was hardly seen drawing";
    EXPECT_EQ(mismatches, 0) << "of " << reads << " reads, " << mismatches
                             << " showed a picture in another frame's outline; the first, " << firstMismatch
                             << ": gtk-panel-bare-mismatch.png";
}

TEST_F(GtkPanelTest, AMoveByAnotherClientBecomesThePanelsFrame) {
    GtkPanel& shown = showHalfRedPanel(100, 200);
    auto delegate = std::make_shared<CountingDelegate>();
    shown.setDelegate(delegate);
    // A window manager placing the window, or any other client, moves it to the top-left root point (400, 300).
    plovtern::testing::X11TestClient other;
    XMoveWindow(other.display(), ::Window(shown.windowNumber()), 400, 300);
    other.sync();
    EXPECT_TRUE(pumpUntil([&] { return shown.frame() == Rect{400, 900 - 300 - 100, 100, 100}; }))
        << shown.frame().origin.x << "," << shown.frame().origin.y;
    EXPECT_EQ(delegate->moves, 1);
    // Our own moves are still ours: no second notice for the frame we ask for.
    shown.setFrame({150, 150, 100, 100});
    EXPECT_EQ(delegate->moves, 2);
    plovtern::testing::pumpUntil([] { return false; }, 0.2);
    EXPECT_EQ(shown.frame(), (Rect{150, 150, 100, 100}));
    EXPECT_EQ(delegate->moves, 2);
}

// The window manager is told there is nothing to close, and a close request that comes all the same (a window
// manager that ignores the hints, another client) reaches the delegate and leaves the window on the screen. A
// window that another client destroys outright reaches the delegate the same way.
TEST_F(GtkPanelTest, OffersNoCloseActionAndACloseRequestOrAnOutsideDestroyReachesTheDelegate) {
    GtkPanel& shown = showHalfRedPanel(100, 200);
    const auto xid = ::Window(shown.windowNumber());
    EXPECT_FALSE(gtk_window_get_deletable(GTK_WINDOW(shown.widget())));
    EXPECT_FALSE(probe->offersClose(xid)) << "the Motif hints leave a close action";
    auto delegate = std::make_shared<CountingDelegate>();
    shown.setDelegate(delegate);

    probe->requestClose(xid);
    EXPECT_TRUE(pumpUntil([&] { return delegate->closeRequests == 1; })) << "the delegate never heard of it";
    plovtern::testing::pumpPending();
    EXPECT_TRUE(probe->isMappedTopLevel(xid)) << "the window was closed";
    EXPECT_TRUE(shown.isVisible());
    EXPECT_TRUE(probe->pixelAt(120, 650).near(red));

    // Still the panel's own window: ordered out and in again, it shows once more.
    shown.orderOut();
    EXPECT_TRUE(pumpUntil([&] { return !probe->isMappedTopLevel(xid); }));
    shown.orderFront();
    EXPECT_TRUE(pumpUntil([&] { return probe->isMappedTopLevel(xid) && probe->pixelAt(120, 650).near(red); }));

    // Another client destroys the window outright, as `xdotool windowclose` does: the delegate hears of it as of a
    // close, and the panel, showing nothing now and saying so, takes every call until it is destroyed in turn.
    EXPECT_FALSE(shown.isWindowGone());
    plovtern::testing::X11TestClient other;
    XDestroyWindow(other.display(), xid);
    other.sync();
    EXPECT_TRUE(pumpUntil([&] { return delegate->closeRequests == 2; })) << "the delegate never heard of it";
    EXPECT_FALSE(shown.isVisible());
    EXPECT_TRUE(shown.isWindowGone());
    shown.setFrame({300, 100, 120, 80});
    shown.setContent({halfRed, {0, 0, 120, 80}, {}, 1, 0});
    shown.setAlpha(0.5);
    shown.orderFront();
    EXPECT_FALSE(shown.isVisible()) << "ordered front, the panel claims a window nobody can see";
    plovtern::testing::pumpPending();
    EXPECT_FALSE(probe->isMappedTopLevel(xid));
    shown.orderOut();

    // Destroyed in turn, it lets go of what GTK dropped with the window without a word from GLib.
    int warnings = 0;
    const guint handler = g_log_set_handler(
        "GLib-GObject", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer count) { ++*static_cast<int*>(count); }, &warnings);
    panel.reset();
    g_log_remove_handler("GLib-GObject", handler);
    EXPECT_EQ(warnings, 0);
}

// Requests already on their way when another client destroys the window (a new picture and outline, a move)
// fail at the server; the errors they bring end nothing, and the delegate hears of the close.
TEST_F(GtkPanelTest, RequestsSentAsAnotherClientDestroysTheWindowEndNothing) {
    GtkPanel& shown = showHalfRedPanel(100, 200);
    const auto xid = ::Window(shown.windowNumber());
    auto delegate = std::make_shared<CountingDelegate>();
    shown.setDelegate(delegate);

    plovtern::testing::X11TestClient other;
    XDestroyWindow(other.display(), xid);
    other.sync();
    // Nothing of the destruction has reached this process yet: each of these sends requests on the gone window.
    for (int frame = 0; frame < 8; ++frame) {
        const double width = frame % 2 == 0 ? 120 : 90;
        shown.setFrame({100 + 10.0 * frame, 200, width, 80});
        shown.setContent({halfRed, {0, 0, width, 80}, {}, 1, 0});
        shown.setAlpha(frame % 2 == 0 ? 0.5 : 1);
        gdk_display_flush(gdk_display_get_default());
    }
    EXPECT_TRUE(pumpUntil([&] { return delegate->closeRequests == 1; })) << "the delegate never heard of it";
    plovtern::testing::pumpPending();
    EXPECT_FALSE(shown.isVisible());
}

TEST_F(GtkPanelTest, TranslatesPointerEventsWithTheBackendRules) {
    // Generous double-click limits, so that counting does not depend on how fast the server answers.
    GtkSettings* settings = gtk_settings_get_default();
    gint savedTime = 0;
    g_object_get(settings, "gtk-double-click-time", &savedTime, nullptr);
    g_object_set(settings, "gtk-double-click-time", 60000, nullptr);
    showHalfRedPanel(100, 200);  // top-left (100, 600)

    probe->movePointer(500, 500);
    probe->movePointer(110, 620);  // 10 right, 80 up from the panel's lower-left corner
    ASSERT_TRUE(pumpUntil([&] { return view->last(PointerEventType::mouseMoved).has_value(); }));
    EXPECT_EQ(view->events.front().type, PointerEventType::mouseEntered);
    EXPECT_EQ(view->last(PointerEventType::mouseMoved)->locationInWindow, (Point{10, 80}));
    EXPECT_EQ(view->last(PointerEventType::mouseMoved)->windowNumber, panel->windowNumber());

    view->events.clear();
    clickAt(110, 620);
    clickAt(111, 621);
    clickAt(140, 690);  // too far from the last press: a new count
    ASSERT_TRUE(pumpUntil([&] { return view->events.size() >= 6; }));
    std::vector<std::pair<PointerEventType, std::int64_t>> counts;
    for (const PointerEvent& event : view->events)
        if (event.type == PointerEventType::leftMouseDown || event.type == PointerEventType::leftMouseUp)
            counts.emplace_back(event.type, event.clickCount);
    const std::vector<std::pair<PointerEventType, std::int64_t>> expected{
        {PointerEventType::leftMouseDown, 1}, {PointerEventType::leftMouseUp, 1},
        {PointerEventType::leftMouseDown, 2}, {PointerEventType::leftMouseUp, 2},
        {PointerEventType::leftMouseDown, 1}, {PointerEventType::leftMouseUp, 1}};
    EXPECT_EQ(counts, expected);

    // A press the view refuses is dropped, with its drags and release.
    view->events.clear();
    view->accepts = [](Point) { return false; };
    probe->movePointer(120, 650);
    probe->pressButton(1);
    probe->movePointer(130, 655);
    probe->releaseButton(1);
    clickAt(500, 500);
    pumpUntil([] { return false; }, 0.2);
    for (const PointerEvent& event : view->events)
        EXPECT_TRUE(event.type == PointerEventType::mouseMoved || event.type == PointerEventType::mouseExited ||
                    event.type == PointerEventType::mouseEntered)
            << int(event.type);

    // An accepted press holds the pointer until its release, outside the panel too.
    view->events.clear();
    view->accepts = [](Point) { return true; };
    probe->movePointer(120, 650);
    probe->pressButton(1);
    probe->movePointer(400, 300);
    probe->releaseButton(1);
    ASSERT_TRUE(pumpUntil([&] { return view->last(PointerEventType::leftMouseUp).has_value(); }));
    EXPECT_EQ(view->last(PointerEventType::leftMouseDragged)->locationInWindow, (Point{300, 400}));
    EXPECT_EQ(view->last(PointerEventType::leftMouseUp)->locationInWindow, (Point{300, 400}));
    g_object_set(settings, "gtk-double-click-time", savedTime, nullptr);
}

TEST_F(GtkPanelTest, AWindowDragMovesThePanelAndItsReleaseGoesToNobody) {
    showHalfRedPanel(100, 200);  // top-left (100, 600)
    auto delegate = std::make_shared<CountingDelegate>();
    panel->setDelegate(delegate);
    struct DraggingView final : PanelContentView {
        GtkPanel* panel = nullptr;
        std::vector<PointerEventType> seen;
        bool hitTest(Point) override { return true; }
        void handlePointerEvent(const PointerEvent& event) override {
            seen.push_back(event.type);
            if (event.type == PointerEventType::leftMouseDown) panel->performWindowDrag(event);
        }
        void contentLayoutChanged() override {}
    };
    auto dragging = std::make_shared<DraggingView>();
    dragging->panel = panel.get();
    panel->setContentView(dragging);

    probe->movePointer(120, 650);
    probe->pressButton(1);
    ASSERT_TRUE(pumpUntil([&] { return !dragging->seen.empty(); }));
    for (int step = 1; step <= 5; ++step) {
        probe->movePointer(120 + step * 10, 650 + step * 6);
        plovtern::testing::pumpPending();
    }
    probe->releaseButton(1);
    // 50 right and 30 down on the root: 30 points lower on our screen.
    EXPECT_TRUE(pumpUntil([&] { return panel->frame() == Rect{150, 170, 100, 100}; })) << rectToString(panel->frame());
    EXPECT_GE(delegate->moves, 1);
    EXPECT_EQ(delegate->resizes, 0);
    EXPECT_TRUE(pumpUntil([&] {
        return probe->rootGeometry(::Window(panel->windowNumber())) == std::vector<int>{150, 630, 100, 100};
    }));
    // GDK lets go of the pointer once it has seen the release.
    EXPECT_TRUE(plovtern::testing::pumpUntilPointerReleased(*probe));
    const auto press = std::find(dragging->seen.begin(), dragging->seen.end(), PointerEventType::leftMouseDown);
    ASSERT_NE(press, dragging->seen.end());
    for (auto it = press + 1; it != dragging->seen.end(); ++it)
        EXPECT_TRUE(*it != PointerEventType::leftMouseUp && *it != PointerEventType::leftMouseDragged) << int(*it);
}

TEST_F(GtkPanelTest, CursorsSetPushAndPopTheCursorOfEveryPanelAndCursorRectsSetItOnMoves) {
    const auto cursors = GtkCursors::make(connection, server);
    showHalfRedPanel(100, 200);
    GdkWindow* window = gtk_widget_get_window(panel->widget());
    const Cursor hand{SystemCursor::pointingHand, nullptr};
    const Cursor closed{SystemCursor::closedHand, nullptr};
    cursors->set(hand);
    EXPECT_EQ(cursors->current(), hand);
    EXPECT_EQ(gdk_window_get_cursor(window), cursors->gdkCursorFor(hand));
    ASSERT_NE(gdk_window_get_cursor(window), nullptr);
    cursors->push(closed);
    EXPECT_EQ(gdk_window_get_cursor(window), cursors->gdkCursorFor(closed));
    EXPECT_NE(cursors->gdkCursorFor(closed), cursors->gdkCursorFor(hand));
    cursors->pop();
    EXPECT_EQ(cursors->current(), hand);
    EXPECT_EQ(gdk_window_get_cursor(window), cursors->gdkCursorFor(hand));
    cursors->pop();  // nothing saved: stays
    EXPECT_EQ(cursors->current(), hand);

    // An image cursor.
    auto image = std::make_shared<CursorImage>();
    image->image = makeImage(32, 32, [](std::uint32_t, std::uint32_t) { return rgba(0, 0, 0, 255); });
    image->scale = 2;
    image->hotSpot = {3, 5};
    const Cursor drawn{SystemCursor::arrow, image};
    cursors->set(drawn);
    GdkCursor* made = gdk_window_get_cursor(window);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(gdk_cursor_get_cursor_type(made), GDK_CURSOR_IS_PIXMAP);

    // A new panel shows the current cursor.
    auto second = server->makePanel({{400, 400, 50, 50}, "", WindowLevel::floating, 0, false, false, false});
    EXPECT_EQ(gdk_window_get_cursor(gtk_widget_get_window(static_cast<GtkPanel&>(*second).widget())), made);

    // The cursor rect under the pointer sets the cursor before the move reaches the view.
    cursors->set(Cursor{});
    panel->setCursorRects({{{0, 0, 50, 100}, closed}});
    std::optional<Cursor> cursorAtMove;
    struct CursorCheckingView final : PanelContentView {
        GtkCursors* cursors = nullptr;
        std::optional<Cursor>* seen = nullptr;
        bool hitTest(Point) override { return true; }
        void handlePointerEvent(const PointerEvent& event) override {
            if (event.type == PointerEventType::mouseMoved) *seen = cursors->current();
        }
        void contentLayoutChanged() override {}
    };
    auto checking = std::make_shared<CursorCheckingView>();
    checking->cursors = cursors.get();
    checking->seen = &cursorAtMove;
    panel->setContentView(checking);
    probe->movePointer(500, 500);
    probe->movePointer(120, 650);
    ASSERT_TRUE(pumpUntil([&] { return cursorAtMove.has_value(); }));
    EXPECT_EQ(*cursorAtMove, closed);
}

TEST_F(GtkPanelTest, AContextMenuShowsTheMenuItemsAndRunsTheChosenAction) {
    showHalfRedPanel(100, 200);
    int chosen = 0;
    auto menu = std::make_shared<Menu>();
    auto item = [](std::string title, std::function<void()> action, bool enabled = true, bool checked = false,
                   bool separator = false, std::vector<MenuItem> submenu = {}) {
        MenuItem made;
        made.title = std::move(title);
        made.action = std::move(action);
        made.enabled = enabled;
        made.checked = checked;
        made.separator = separator;
        made.submenu = std::move(submenu);
        return made;
    };
    menu->items = {item("Pet", [&] { chosen = 1; }),
                   item(
                       "Sleep", [&] { chosen = 2; }, false),
                   item("", {}, true, false, true), item("Always on top", {}, true, true),
                   item("Actions", {}, true, false, false, {item("Wave", [&] { chosen = 3; })})};
    clickAt(120, 650, 3);
    ASSERT_TRUE(pumpUntil([&] { return view->last(PointerEventType::rightMouseDown).has_value(); }));
    panel->popUpContextMenu(menu, *view->last(PointerEventType::rightMouseDown));
    GList* menus = gtk_menu_get_for_attach_widget(panel->widget());
    ASSERT_EQ(g_list_length(menus), 1u);
    GtkWidget* shown = GTK_WIDGET(menus->data);
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(shown); }));
    GList* children = gtk_container_get_children(GTK_CONTAINER(shown));
    ASSERT_EQ(g_list_length(children), 5u);
    auto child = [&](guint i) { return GTK_WIDGET(g_list_nth_data(children, i)); };
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(child(0))), "Pet");
    EXPECT_FALSE(gtk_widget_get_sensitive(child(1)));
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(child(2)));
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(child(3))));
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(child(4)));
    ASSERT_NE(submenu, nullptr);
    GList* subitems = gtk_container_get_children(GTK_CONTAINER(submenu));
    gtk_menu_item_activate(GTK_MENU_ITEM(subitems->data));
    EXPECT_EQ(chosen, 3);
    gtk_menu_item_activate(GTK_MENU_ITEM(child(0)));
    EXPECT_EQ(chosen, 1);
    g_list_free(subitems);
    g_list_free(children);
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(shown));
    EXPECT_TRUE(pumpUntil([&] { return gtk_menu_get_for_attach_widget(panel->widget()) == nullptr; }));
}

}  // namespace
}  // namespace plovtern::gtk
