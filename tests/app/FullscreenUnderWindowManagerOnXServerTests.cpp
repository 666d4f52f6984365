#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GtkTesting.hpp"
#include "WindowManagerSession.hpp"
#include "X11TestClient.hpp"
#include "XvfbSession.hpp"
#include "app/AppTesting.hpp"
#include "app/DesktopPresentationTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "platform/gtk/GtkAccessibility.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/GtkPanel.hpp"
#include "platform/gtk/GtkScreens.hpp"
#include "platform/gtk/GtkWindowList.hpp"
#include "platform/gtk/GtkWindowServer.hpp"
#include "platform/gtk/GtkWorkspace.hpp"
#include "platform/gtk/X11Properties.hpp"

// The pets beside another application's window in full screen under a window manager (openbox) on the private X
// server, in each full-screen mode the settings offer, as a person sees them: the screen is read from the server's
// framebuffer.

namespace plovtern {
namespace {

using namespace testing;

class FullscreenUnderWindowManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        PLOVTERN_REQUIRE_XVFB();
        connection = gtk::GtkDisplayConnection::open();
        ASSERT_NE(connection, nullptr);
        session.emplace();
        ASSERT_TRUE(session->running()) << session->whyNot();
        probe = std::make_unique<XProbe>();
        probe->movePointer(1430, 10);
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
            [&] {
                const auto panels = pets();
                return !panels.empty() &&
                       std::all_of(panels.begin(), panels.end(), [&](const auto* panel) { return mapped(*panel); });
            },
            20));
        // They stay where they are: no strolls, no peeks of their own.
        auto settings = DelegateAccess::nativeBehaviorSettings(*delegate).settings();
        settings.desktopRoaming = false;
        settings.edgePeek = false;
        settings.edgePeekAutoTrigger = false;
        DelegateAccess::nativeBehaviorSettings(*delegate).apply(settings);
    }
    void TearDown() override {
        player.reset();
        if (delegate) {
            bool proceeded = false;
            delegate->applicationShouldTerminate([&proceeded] { proceeded = true; });
            runUntil([&] { return proceeded; });
        }
        delegate.reset();
        if (connection) pumpPending();
        session.reset();
    }

    // GTK and the main executor, virtual time moving on at 60 frames a second, for at most `seconds` of it.
    bool runUntil(const std::function<bool()>& done, double seconds = 5) {
        int frames = 0;
        pumpUntil(
            [&] {
                h.advanceBy(1.0 / 60);
                return done() || ++frames >= int(seconds * 60);
            },
            30);
        return done();
    }

    // The appearance the control panel's settings give: pets kept above, this full-screen mode.
    void choose(DesktopFullscreenBehavior behavior) {
        presentationOf(*delegate).applyGlobalAppearanceState(JSONValue(JSONValue::Object{
            {"localSettings",
             JSONValue(JSONValue::Object{
                 {"appearance", JSONValue(JSONValue::Object{
                                    {"alwaysOnTop", JSONValue(true)},
                                    {"fullscreenBehavior", JSONValue(std::string(toString(behavior)))}})}})}}));
        ASSERT_EQ(presentationOf(*delegate).state().fullscreenBehavior(), behavior);
    }

    std::vector<gtk::GtkPanel*> pets() const {
        std::vector<gtk::GtkPanel*> panels;
        for (const auto& slot : DelegateAccess::petSlots(*delegate).ordered())
            panels.push_back(&static_cast<gtk::GtkPanel&>(slot->controller().window()));
        return panels;
    }
    bool mapped(const gtk::GtkPanel& panel) const {
        XWindowAttributes attributes;
        return XGetWindowAttributes(probe->display(), ::Window(panel.windowNumber()), &attributes) &&
               attributes.map_state == IsViewable;
    }

    // Whether the screen shows the pet: on its visible part, spots of its picture whose neighbourhood is all one
    // opaque colour (not the player's white) are that colour on the screen, one in two at least.
    bool petShows(const gtk::GtkPanel& panel) const {
        const PanelContent& content = panel.content();
        if (!content.image) return false;
        const BitmapImage& image = *content.image;
        const Rect frame = panel.frame();
        // Red, green, blue and alpha, whichever byte order the decoded frame holds.
        const auto at = [&](int x, int y) { return image.rgbaAt(std::uint32_t(x), std::uint32_t(y)); };
        const int reach = int(std::ceil(2 * image.width / content.frame.size.width));
        int spots = 0, shown = 0;
        for (int y = reach; y + reach < int(image.height) && spots < 12; y += 2) {
            for (int x = reach; x + reach < int(image.width) && spots < 12; x += 2) {
                const auto centre = at(x, y);
                if (centre[3] != 255 || (centre[0] > 230 && centre[1] > 230 && centre[2] > 230)) continue;
                bool uniform = true;
                for (int dy = -reach; dy <= reach && uniform; ++dy)
                    for (int dx = -reach; dx <= reach && uniform; ++dx) {
                        const auto p = at(x + dx, y + dy);
                        uniform = p[3] == 255 && std::abs(p[0] - centre[0]) + std::abs(p[1] - centre[1]) +
                                                         std::abs(p[2] - centre[2]) <= 30;
                    }
                if (!uniform) continue;
                // Drawn as the panel draws it: the content's transform about the middle of its frame (a peek
                // toward the other side is mirrored).
                const AffineTransform& t = content.transform;
                const double dx = (x + 0.5) * content.frame.size.width / image.width - content.frame.size.width / 2;
                const double dy = content.frame.size.height / 2 - (y + 0.5) * content.frame.size.height / image.height;
                const double localX = content.frame.midX() + t.a * dx + t.c * dy + t.tx;
                const double localY = content.frame.midY() + t.b * dx + t.d * dy + t.ty;
                const Point root = connection->rootPointFromScreen({frame.minX() + localX, frame.minY() + localY});
                if (root.x < 0 || root.y < 0 || root.x >= 1440 || root.y >= 900) continue;  // past the screen edge
                ++spots;
                if (probe->pixelAt(int(root.x), int(root.y)).near(Rgb{centre[0], centre[1], centre[2]}, 36)) ++shown;
                x += 12;  // spread over the picture
            }
        }
        return spots >= 3 && shown * 2 >= spots;
    }
    bool allPetsShow() const {
        const auto panels = pets();
        return std::all_of(panels.begin(), panels.end(), [&](const gtk::GtkPanel* panel) { return petShows(*panel); });
    }

    // Another application's white window takes the focus and goes into full screen, as a video player's button
    // asks of the window manager.
    ::Window fullScreenPlayer() {
        player.emplace();
        const ::Window window = player->createWindow({60, 60, 480, 320});
        player->setLongs(window, "_NET_WM_PID", "CARDINAL", {long(getpid()) + 1});
        requestActivation(player->display(), window);
        requestFullScreen(player->display(), window, true);
        const auto state = [&] { return probe->atomList(window, "_NET_WM_STATE"); };
        EXPECT_TRUE(runUntil([&] {
            const auto atoms = state();
            return std::find(atoms.begin(), atoms.end(), "_NET_WM_STATE_FULLSCREEN") != atoms.end();
        }));
        return window;
    }

    AppHarness h;
    std::shared_ptr<gtk::GtkDisplayConnection> connection;
    std::optional<WindowManagerSession> session;
    std::unique_ptr<XProbe> probe;
    std::optional<X11TestClient> player;
    std::shared_ptr<MacAppDelegate> delegate;
};

// "Keep pets shown", the default: the focused full-screen window does not cover the pets, where they stand.
TEST_F(FullscreenUnderWindowManagerTest, KeepPetsShownShowsThePetsOverTheFocusedFullScreenWindow) {
    choose(DesktopFullscreenBehavior::show);
    ASSERT_TRUE(runUntil([&] { return allPetsShow(); })) << "the pets do not show before full screen";
    std::vector<Rect> frames;
    for (const auto* panel : pets()) frames.push_back(panel->frame());

    fullScreenPlayer();
    runUntil([] { return false; }, 1);
    EXPECT_TRUE(runUntil([&] { return allPetsShow(); })) << "the full-screen window covers the pets";
    std::vector<Rect> now;
    for (const auto* panel : pets()) now.push_back(panel->frame());
    EXPECT_EQ(now, frames);
}

// "Hide pets": gone while the focused window is in full screen, back where they were once it leaves it.
TEST_F(FullscreenUnderWindowManagerTest, HidePetsTakesThePetsAwayWhileTheFocusedWindowIsInFullScreen) {
    choose(DesktopFullscreenBehavior::hide);
    ASSERT_TRUE(runUntil([&] { return allPetsShow(); }));
    const ::Window window = fullScreenPlayer();
    const auto anyMapped = [&] {
        const auto panels = pets();
        return std::any_of(panels.begin(), panels.end(), [&](const auto* panel) { return mapped(*panel); });
    };
    EXPECT_TRUE(runUntil([&] { return !anyMapped(); })) << "pets still shown over the full-screen window";

    requestFullScreen(player->display(), window, false);
    EXPECT_TRUE(runUntil([&] { return allPetsShow(); })) << "the pets stay away after the full screen";
}

// "Peek from the edge": while the focused window is in full screen each pet walks to the nearer screen edge and
// peeks in from it, over the window; out of full screen they walk back out.
TEST_F(FullscreenUnderWindowManagerTest, PeekFromTheEdgeShowsEachPetPeekingInFromTheEdgeOverTheFullScreenWindow) {
    choose(DesktopFullscreenBehavior::edgePeek);
    // One pet near each edge: each peeks from its own.
    const auto slots = DelegateAccess::petSlots(*delegate).ordered();
    ASSERT_EQ(slots.size(), 2u);
    const Rect right = slots.front()->controller().window().frame();
    slots.back()->controller().window().setFrame({{200, right.minY()}, right.size});
    ASSERT_TRUE(runUntil([&] { return allPetsShow(); }));
    const ::Window window = fullScreenPlayer();

    // Each one's window where a fullscreen peek puts it, its walk and its glide there over.
    const auto peeking = [&] {
        for (const auto& slot : DelegateAccess::petSlots(*delegate).ordered()) {
            const auto& controller = slot->controller();
            const auto& peek = controller.edgePeekSession();
            const Rect frame = controller.window().frame();
            if (!peek || peek->mode != EdgePeekMode::fullscreen || controller.isWindowMotionActive()) return false;
            // Give or take the pose's margins, which the peek's frames change.
            const Rect at = controller.edgePeekFrame(*peek, frame.size, controller.currentScreenFrameOrFallback());
            if (std::abs(frame.minX() - at.minX()) > 4 || std::abs(frame.minY() - at.minY()) > 4) return false;
        }
        return true;
    };
    EXPECT_TRUE(runUntil(peeking, 20)) << "no pet peeks from an edge";
    const auto side = [](const std::shared_ptr<PetRuntimeSlot>& slot) {
        const auto& peek = slot->controller().edgePeekSession();
        return peek ? std::optional(peek->side) : std::nullopt;
    };
    EXPECT_EQ(side(slots.back()), PetLocomotionDirection::left);
    EXPECT_EQ(side(slots.front()), PetLocomotionDirection::right);
    EXPECT_TRUE(runUntil([&] { return allPetsShow(); })) << "the full-screen window covers the peeking pets";

    requestFullScreen(player->display(), window, false);
    EXPECT_TRUE(runUntil(
        [&] {
            for (const auto& slot : DelegateAccess::petSlots(*delegate).ordered())
                if (slot->controller().edgePeekSession()) return false;
            return true;
        },
        20))
        << "the peek outlived the full screen";
}

}  // namespace
}  // namespace plovtern
