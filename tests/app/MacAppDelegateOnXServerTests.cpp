/*
 * Runs the launched application against an X display: synthetic pointer events go in through
 * XProbe, and the results are read from the panel, the cursors, the pet's controller and its
 * runtime memory. SetUp puts GTK implementations over one shared connection into the context
 * before the delegate is made, then waits until the pet is drawn and idle. Each test aims at an
 * opaque pixel of the pet, sends input and polls with runUntil, because the answers arrive through
 * the event loop. TearDown lets the application finish terminating before the delegate goes.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "GtkTesting.hpp"
#include "XvfbSession.hpp"
#include "app/AppTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "platform/gtk/GtkCursors.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/GtkMouse.hpp"
#include "platform/gtk/GtkPanel.hpp"
#include "platform/gtk/GtkScreens.hpp"
#include "platform/gtk/GtkWindowServer.hpp"
#include "support/BuildTree.hpp"

// The application delegate with its pets in real windows on the private X server, driven by synthetic pointer
// input as a person's hand would: the main executor runs on virtual time and GTK is pumped by hand.

namespace plovtern {
namespace {

using namespace testing;
using gtk::GtkPanel;

// The pet's context menu while it is on screen.
GtkWidget* shownMenu(GtkPanel& panel) {
    // GTK owns this list, so it is not freed here. A menu stays attached after it closes, which is
    // why being mapped, not merely existing, counts as shown.
    GList* menus = gtk_menu_get_for_attach_widget(panel.widget());
    GtkWidget* menu = menus ? GTK_WIDGET(menus->data) : nullptr;
    return menu && gtk_widget_get_mapped(menu) ? menu : nullptr;
}

// A failed assertion in SetUp skips the test body but not TearDown, so TearDown checks each member
// before using it.
class DelegateOnXServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        PLOVTERN_REQUIRE_XVFB();
        connection = gtk::GtkDisplayConnection::open();
        ASSERT_NE(connection, nullptr);
        probe = std::make_unique<XProbe>();
        probe->movePointer(10, 10);  // far from the pets, which start near the bottom right
        auto context = h.context();
        // The same server object goes to the context and to the cursors below. These replacements
        // must all be in place before the context is moved into the delegate.
        auto server = gtk::GtkWindowServer::make(connection, h.slots.window.main);
        context.window.desktop.windowServer = server;
        context.window.desktop.screens = gtk::GtkScreens::make(connection);
        context.window.desktop.mouse = gtk::GtkMouse::make(connection);
        cursors = gtk::GtkCursors::make(connection, server);
        context.window.desktop.cursors = cursors;
        delegate = MacAppDelegate::make(std::move(context));
        delegate->applicationDidFinishLaunching();
        // The order of the conditions matters: slot() uses at(), which throws until the pet has
        // its slot, so the map is searched first. The last condition waits for the X server itself
        // to know the window, as pointer events need it there.
        ASSERT_TRUE(runUntil(
            [&] {
                const auto found = DelegateAccess::petSlots(*delegate).byPetId().find(vomel);
                return found != DelegateAccess::petSlots(*delegate).byPetId().end() && panel().isVisible() &&
                       panel().content().image && probe->rootGeometry(::Window(panel().windowNumber())).has_value();
            },
            20));
        // The pets stay where they are: no strolls or peeks while the hand works.
        auto settings = DelegateAccess::nativeBehaviorSettings(*delegate).settings();
        settings.desktopRoaming = false;
        DelegateAccess::nativeBehaviorSettings(*delegate).apply(settings);
        // A movement begun before roaming was turned off may still be running, and the tests need
        // a window that stands still.
        ASSERT_TRUE(runUntil([&] { return !slot().controller().isWindowBusy(); }, 20));
    }
    void TearDown() override {
        if (probe) pumpUntilPointerReleased(*probe);
        if (delegate) {
            bool proceeded = false;
            // Termination answers through the callback, possibly later, so the loop keeps pumping
            // until it has been called.
            delegate->applicationShouldTerminate([&proceeded] { proceeded = true; });
            runUntil([&] { return proceeded; });
        }
        delegate.reset();
        if (connection) pumpPending();
    }

    PetRuntimeSlot& slot() const { return *DelegateAccess::petSlots(*delegate).byPetId().at(vomel); }
    GtkPanel& panel() const { return static_cast<GtkPanel&>(slot().controller().window()); }

    // GTK and the main executor, virtual time moving on at 60 frames a second as the X server answers.
    bool runUntil(const std::function<bool()>& done, double seconds = 5) {
        // Each call of the predicate moves virtual time on by a sixtieth of a second before it
        // checks, so 60 calls make one virtual second however long they take. The limit itself is
        // kept by pumpUntil.
        return pumpUntil(
            [&] {
                h.advanceBy(1.0 / 60);
                return done();
            },
            seconds);
    }

    std::optional<JSONValue> memoryValue(const std::string& key) {
        std::optional<JSONObject> memory;
        // The store and the result are parameters, not captures: a coroutine's captures live in
        // the lambda object, which is gone after this statement. The reference to the local result
        // holds because settle runs before the function returns.
        async::spawn(*h.slots.window.main, [](std::shared_ptr<RuntimeMemoryStore> store,
                                              std::optional<JSONObject>& out) -> async::Task<void> {
            out = co_await store->snapshot();
        }(slot().runtimeMemoryStore(), memory));
        h.settle();
        if (!memory) return std::nullopt;
        const auto found = memory->find(key);
        return found == memory->end() ? std::nullopt : std::optional<JSONValue>(found->second);
    }

    // Declared first and so destroyed last, after the delegate and the GTK objects that were built
    // on its executor.
    AppHarness h;
    std::shared_ptr<gtk::GtkDisplayConnection> connection;
    std::unique_ptr<XProbe> probe;
    std::shared_ptr<gtk::GtkCursors> cursors;
    std::shared_ptr<MacAppDelegate> delegate;
};

TEST_F(DelegateOnXServerTest, APointerOverThePetShowsTheHandAndAClickReachesItsBehavior) {
    // The first member of the result is the position in root coordinates, ready for movePointer.
    const auto opaque = findUniformPixel(panel(), *connection, true);
    ASSERT_TRUE(opaque) << "the pet's frame has no uniform opaque patch";
    const auto [x, y] = opaque->first;

    probe->movePointer(x, y);
    // The loop's cursor pass owns the cursor over the pet's visible pixels.
    EXPECT_TRUE(runUntil([&] { return cursors->current().system == SystemCursor::pointingHand; }))
        << "cursor " << int(cursors->current().system);
    probe->saveScreenshot(plovtern::testing::screenshotPath("app-pointer-over-pet.png"));

    probe->pressButton(1);
    probe->releaseButton(1);
    // Each poll takes a new snapshot. A missing key gives an empty optional, which equals no
    // value, so the wait simply goes on.
    EXPECT_TRUE(runUntil([&] { return memoryValue("runtime.lastEventType") == JSONValue("click.head"); }, 10))
        << "the click never reached the behavior core";
}

TEST_F(DelegateOnXServerTest, DraggingThePetPlaysItsDragReactionAndTheDropLands) {
    const auto opaque = findUniformPixel(panel(), *connection, true);
    ASSERT_TRUE(opaque);
    const auto [x, y] = opaque->first;
    const Rect before = panel().frame();

    bool sawDrag = false;
    std::optional<std::string> playedWhileDragging;
    probe->movePointer(x, y);
    probe->pressButton(1);
    // Eight steps of 20 left and 10 up end 160 and 80 away from the press. Root y grows downwards,
    // so subtracting lifts the pet.
    for (int step = 1; step <= 8; ++step) {
        probe->movePointer(x - step * 20, y - step * 10);
        // The predicate is never true, so this pumps for the whole interval and lets each motion
        // be handled before the next one.
        runUntil([] { return false; }, 0.05);
        if (slot().controller().isUserDraggingWindow()) {
            sawDrag = true;
            // Read during the drag because the action changes after the drop. Later steps
            // overwrite earlier ones, so the last one seen is compared.
            playedWhileDragging = slot().controller().framePlayer().visibleActionId();
        }
    }
    probe->saveScreenshot(plovtern::testing::screenshotPath("app-dragging-pet.png"));
    probe->releaseButton(1);
    EXPECT_TRUE(sawDrag);
    EXPECT_EQ(playedWhileDragging, DelegateAccess::desktopPolicyProvider(*delegate).policy.nativeActionIds.dragReact);
    // Dropped 160 points to the left and up in the air: it lands and settles.
    EXPECT_TRUE(runUntil([&] {
        // Both conditions are needed: the drag ends at the release, but the window stays busy
        // while the pet falls.
        return !slot().controller().isUserDraggingWindow() && !slot().controller().isWindowBusy();
    }, 20));
    // Only x is compared with the drop, since the fall changes y.
    EXPECT_NEAR(panel().frame().minX(), before.minX() - 160, 2);
    EXPECT_TRUE(DelegateAccess::petInteraction(*delegate).directorInteractionSessions().drags().empty());
    EXPECT_TRUE(slot().controller().lastPersistentWindowFrame().has_value());
    // The remembered frame must be the one after landing, not the one in the air where the button
    // was released.
    EXPECT_EQ(*slot().controller().lastPersistentWindowFrame(), panel().frame());
}

// A secondary click opens the pet's menu, and choosing an item with the pointer runs its command.
TEST_F(DelegateOnXServerTest, ASecondaryClickOpensThePetMenuAndChoosingASwitchFlipsIt) {
    const auto opaque = findUniformPixel(panel(), *connection, true);
    ASSERT_TRUE(opaque) << "the pet's frame has no uniform opaque patch";
    const auto [x, y] = opaque->first;
    const bool gravityBefore = DelegateAccess::nativeBehaviorSettings(*delegate).settings().gravityMode;

    probe->movePointer(x, y);
    probe->pressButton(3);
    probe->releaseButton(3);
    ASSERT_TRUE(runUntil([&] { return shownMenu(panel()) != nullptr; })) << "no menu opened";
    GtkWidget* menu = shownMenu(panel());

    GtkWidget* gravity = nullptr;
    int labels = 0;
    // The list is a copy the caller must free, but the widgets still belong to the menu, so the
    // item found stays usable after g_list_free.
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* entry = items; entry; entry = entry->next) {
        GtkWidget* item = GTK_WIDGET(entry->data);
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) continue;
        labels += 1;
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        if (label && std::string(label) == "重力模式") gravity = item;
    }
    g_list_free(items);
    EXPECT_EQ(labels, 12) << "the pet's own items, and no other menu";
    ASSERT_NE(gravity, nullptr);
    ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(gravity));
    EXPECT_EQ(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(gravity)), gravityBefore);
    // GTK gives a widget a height of 1 before its first layout, so a mapped item alone could still
    // yield a useless middle.
    ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(gravity) && gtk_widget_get_allocated_height(gravity) > 1; }));
    pumpPending();
    probe->saveScreenshot(plovtern::testing::screenshotPath("app-pet-context-menu.png"));

    // The item's middle, in root coordinates.
    GtkWidget* toplevel = gtk_widget_get_toplevel(gravity);
    int inToplevelX = 0, inToplevelY = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(gravity, toplevel, gtk_widget_get_allocated_width(gravity) / 2,
                                                 gtk_widget_get_allocated_height(gravity) / 2, &inToplevelX,
                                                 &inToplevelY));
    int originX = 0, originY = 0;
    // Adding the window's origin turns toplevel coordinates into root ones. An item of 200 by 24
    // at (0, 48) in a menu at (500, 300) is hit at (600, 360).
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &originX, &originY);
    probe->movePointer(originX + inToplevelX, originY + inToplevelY);
    // The highlight shows that GTK has handled the motion, so the click that follows lands on this
    // item.
    ASSERT_TRUE(runUntil([&] { return gtk_widget_get_state_flags(gravity) & GTK_STATE_FLAG_PRELIGHT; }))
        << "the pointer never reached the item";
    probe->pressButton(1);
    probe->releaseButton(1);
    EXPECT_TRUE(runUntil([&] {
        return DelegateAccess::nativeBehaviorSettings(*delegate).settings().gravityMode != gravityBefore;
    })) << "choosing the item did not flip the setting";
    EXPECT_TRUE(runUntil([&] { return shownMenu(panel()) == nullptr; })) << "the menu stayed open";
}

}  // namespace
}  // namespace plovtern
