/*
 * Drives a pet's context menu through a real X server: a probe moves the pointer and presses
 * buttons, and the launched application answers through its GTK desktop parts. SetUp waits until
 * the pet stands still in a window the server knows, because the test aims at screen coordinates.
 * The waits go through runUntil, which pumps events and moves the harness clock together. Results
 * are read from the delegate's settings and from GTK's own widgets.
 */
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "GtkTesting.hpp"
#include "XvfbSession.hpp"
#include "app/AppTesting.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/GtkMouse.hpp"
#include "platform/gtk/GtkPanel.hpp"
#include "platform/gtk/GtkScreens.hpp"
#include "platform/gtk/GtkWindowServer.hpp"

// A person's secondary click on a pet in a real window opens its menu, and choosing an item with the pointer
// runs its command.

namespace plovtern {
namespace {

using namespace testing;
using gtk::GtkPanel;

const std::string vomel = "pet_official_vomel";

class PetContextMenuOnXServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        PLOVTERN_REQUIRE_XVFB();
        connection = gtk::GtkDisplayConnection::open();
        ASSERT_NE(connection, nullptr);
        probe = std::make_unique<XProbe>();
        probe->movePointer(10, 10);
        auto context = h.context();
        // These three replace the harness's desktop parts and share one connection; they must be
        // in the context before it is moved into the delegate.
        context.window.desktop.windowServer = gtk::GtkWindowServer::make(connection, h.slots.window.main);
        context.window.desktop.screens = gtk::GtkScreens::make(connection);
        context.window.desktop.mouse = gtk::GtkMouse::make(connection);
        delegate = MacAppDelegate::make(std::move(context));
        delegate->applicationDidFinishLaunching();
        // The slot lookup comes first because panel() reads the same entry with at(), which throws
        // for a missing pet. The probe's check adds that the X server itself has the window.
        ASSERT_TRUE(runUntil([&] {
            const auto found = delegate->petRuntimeSlots.find(vomel);
            return found != delegate->petRuntimeSlots.end() && panel().isVisible() && panel().content().image &&
                   probe->rootGeometry(::Window(panel().windowNumber())).has_value();
        }, 20));
        // Roaming could carry the pet away from the pixel picked for the click, and the wait below
        // lets a movement under way end.
        auto settings = delegate->nativeBehaviorSettings;
        settings.desktopRoaming = false;
        delegate->applyNativeBehaviorSettings(settings);
        ASSERT_TRUE(runUntil([&] { return !delegate->petRuntimeSlots.at(vomel)->controller().isWindowBusy(); }, 20));
    }
    void TearDown() override {
        // SetUp may have stopped at a failed ASSERT, so the members are checked before use.
        if (probe) pumpUntilPointerReleased(*probe);
        if (delegate) {
            bool proceeded = false;
            delegate->applicationShouldTerminate([&proceeded] { proceeded = true; });
            runUntil([&] { return proceeded; });
        }
        delegate.reset();
        if (connection) pumpPending();
    }

    // The cast holds because SetUp gave the app the GTK window server.
    GtkPanel& panel() const {
        return static_cast<GtkPanel&>(delegate->petRuntimeSlots.at(vomel)->controller().window());
    }
    bool runUntil(const std::function<bool()>& done, double seconds = 5) {
        return pumpUntil(
            [&] {
                // One tick of harness time per poll, so 60 polls move the app on by one second.
                h.advanceBy(1.0 / 60);
                return done();
            },
            seconds);
    }
    // The list belongs to GTK and is not freed here. An attached menu that is not mapped counts as
    // closed.
    GtkWidget* shownMenu() const {
        GList* menus = gtk_menu_get_for_attach_widget(panel().widget());
        GtkWidget* menu = menus ? GTK_WIDGET(menus->data) : nullptr;
        return menu && gtk_widget_get_mapped(menu) ? menu : nullptr;
    }

    AppHarness h;
    std::shared_ptr<gtk::GtkDisplayConnection> connection;
    std::unique_ptr<XProbe> probe;
    std::shared_ptr<MacAppDelegate> delegate;
};

TEST_F(PetContextMenuOnXServerTest, ASecondaryClickOpensThePetMenuAndChoosingASwitchFlipsIt) {
    const auto opaque = findUniformPixel(panel(), *connection, true);
    ASSERT_TRUE(opaque) << "the pet's frame has no uniform opaque patch";
    const auto [x, y] = opaque->first;
    const bool gravityBefore = delegate->nativeBehaviorSettings.gravityMode;

    probe->movePointer(x, y);
    probe->pressButton(3);
    probe->releaseButton(3);
    ASSERT_TRUE(runUntil([&] { return shownMenu() != nullptr; })) << "no menu opened";
    GtkWidget* menu = shownMenu();

    GtkWidget* gravity = nullptr;
    int labels = 0;
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* entry = items; entry; entry = entry->next) {
        GtkWidget* item = GTK_WIDGET(entry->data);
        // A separator is a menu item too in GTK's class tree, so it would otherwise be counted.
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) continue;
        labels += 1;
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        if (label && std::string(label) == "重力模式") gravity = item;
    }
    // Frees the list alone; the items stay with the menu, so gravity is still valid.
    g_list_free(items);
    EXPECT_EQ(labels, 13);
    ASSERT_NE(gravity, nullptr);
    ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(gravity));
    EXPECT_EQ(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(gravity)), gravityBefore);
    // GTK reports a height of 1 for a widget not yet laid out, and a middle computed from that
    // would be wrong.
    ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(gravity) && gtk_widget_get_allocated_height(gravity) > 1; }));
    pumpPending();
    probe->saveScreenshot("/work/shots/app-pet-context-menu.png");

    // The item's middle, in root coordinates.
    GtkWidget* toplevel = gtk_widget_get_toplevel(gravity);
    int inToplevelX = 0, inToplevelY = 0;
    // The middle is taken relative to the toplevel, then shifted by that window's origin: a 200 by
    // 30 item at (0, 60) in a menu at (400, 300) gives (100, 75), then (500, 375).
    ASSERT_TRUE(gtk_widget_translate_coordinates(gravity, toplevel, gtk_widget_get_allocated_width(gravity) / 2,
                                                 gtk_widget_get_allocated_height(gravity) / 2, &inToplevelX,
                                                 &inToplevelY));
    int originX = 0, originY = 0;
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &originX, &originY);
    probe->movePointer(originX + inToplevelX, originY + inToplevelY);
    // The prelight flag shows that GTK has seen the pointer arrive, so the press that follows
    // lands on a highlighted item.
    ASSERT_TRUE(runUntil([&] { return gtk_widget_get_state_flags(gravity) & GTK_STATE_FLAG_PRELIGHT; }))
        << "the pointer never reached the item";
    probe->pressButton(1);
    probe->releaseButton(1);
    EXPECT_TRUE(runUntil([&] { return delegate->nativeBehaviorSettings.gravityMode != gravityBefore; }))
        << "choosing the item did not flip the setting";
    EXPECT_TRUE(runUntil([&] { return shownMenu() == nullptr; })) << "the menu stayed open";
}

}  // namespace
}  // namespace plovtern
