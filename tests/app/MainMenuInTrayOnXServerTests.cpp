/*
 * Launches the application with a GTK tray icon on an X server and follows menu choices from the
 * tray to the delegate. The fixture takes the harness's headless desktop and replaces just its
 * application menu, so clicks pass through GTK while the clock and the main executor stay under
 * the test's control. A recording control panel and a counting quit function turn the outcomes
 * into numbers. One test activates the menu rows through GTK calls; the other docks the icon in a
 * tray host and works it with the pointer.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GtkTesting.hpp"
#include "TrayHostSession.hpp"
#include "XvfbSession.hpp"
#include "app/AppTesting.hpp"
#include "app/Application.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "platform/gtk/GtkApplicationMenu.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/headless/HeadlessDesktop.hpp"

// The application's own main menu as the tray shows it on the private X server.

namespace plovtern {
namespace {

using namespace testing;

// The application launched with its tray icon on the X server (the bundle's own image) and a control panel that
// counts how often it is shown.
class MainMenuInTray : public ::testing::Test {
protected:
    void SetUp() override {
        PLOVTERN_REQUIRE_XVFB();
        // GTK needs an open display before it can create widgets, so this comes ahead of the tray
        // menu.
        connection = gtk::GtkDisplayConnection::open();
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(std::filesystem::is_regular_file(iconFile)) << iconFile;
        tray = gtk::GtkApplicationMenu::make(Environment(std::map<std::string, std::string>{}), iconFile);
        DesktopBackend backend;
        backend.mainExecutor = h.slots.window.main;
        backend.desktop = h.slots.window.desktop->bundle();
        backend.desktop.applicationMenu = tray;
        // The tests turn the loop themselves through the harness and the pump helpers, so the
        // backend's own loop functions do nothing and report no work.
        backend.runUntil = [](const std::function<bool()>&) {};
        backend.runPending = [] { return std::size_t{0}; };
        backend.quit = [this] { quitRequests += 1; };
        application = std::make_unique<Application>(backend);
        auto context = h.context();
        // Launch gets the same panel object the fixture holds, so the tests see each show it
        // counts.
        context.makeControlPanel = [panel = panel](auto&&...) { return panel; };
        delegate = MacAppDelegate::make(std::move(context));
        application->setDelegate(delegate);
        delegate->applicationDidFinishLaunching(application.get());
        h.advanceBy(1);
        ASSERT_NE(tray->menuWidget(), nullptr);
    }
    void TearDown() override {
        // Once the quit row has been used the delegate has already gone through its termination,
        // so it is not asked a second time.
        if (delegate && !quitRequests) h.quit(delegate);
        application.reset();
        tray.reset();
        // Events left over from taking down the application and the tray are handled while the
        // connection is still open.
        if (connection) pumpPending();
    }

    const std::filesystem::path iconFile = builtBundle() / "Contents" / "Resources" / "plovtern.png";
    // Members are destroyed in reverse order, so being declared ahead of the harness and the tray
    // makes the connection outlast them.
    std::shared_ptr<gtk::GtkDisplayConnection> connection;
    AppHarness h;
    std::shared_ptr<RecordingControlPanel> panel = std::make_shared<RecordingControlPanel>();
    std::shared_ptr<gtk::GtkApplicationMenu> tray;
    std::unique_ptr<Application> application;
    std::shared_ptr<MacAppDelegate> delegate;
    int quitRequests = 0;
};

TEST_F(MainMenuInTray, TheMenuStartsWithOpeningTheControlPanelAndItsQuitShowsTheKeyThatQuits) {
    ASSERT_EQ(menuRowLabels(tray->menuWidget()), (std::vector<std::string>{"打开控制台", "-", "退出 Plovtern"}))
        << "no edit menu: nothing in a tray menu can edit the page's fields";
    // The separator counts as a row: index 0 opens the control panel, 1 is the line and 2 quits.
    const auto rows = menuRows(tray->menuWidget());
    const auto accelerator = [](GtkWidget* row) {
        // A key of 0 means that the row shows no accelerator, as expected of the first one.
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(row))), &key, &modifiers);
        return std::pair{key, modifiers};
    };
    EXPECT_EQ(accelerator(rows[0]).first, 0u);
    EXPECT_EQ(accelerator(rows[2]), (std::pair{guint(GDK_KEY_q), GDK_CONTROL_MASK}));

    // Counted from here, since the panel may have been shown before the test began.
    const int shows = panel->windowShows;
    gtk_menu_item_activate(GTK_MENU_ITEM(rows[0]));
    EXPECT_EQ(panel->windowShows, shows + 1);
    gtk_menu_item_activate(GTK_MENU_ITEM(rows[2]));
    EXPECT_TRUE(DelegateAccess::terminationCleanupStarted(*delegate)) << "quit asks the delegate";
    // Activating the row starts the clean-up at once; the backend's quit is checked after the
    // clean-up has had its turn on the executors.
    h.settle();
    EXPECT_EQ(quitRequests, 1);
    EXPECT_TRUE(application->isTerminated());
}

// In a real tray: the icon is the application's own image, a click on it brings the control panel forward, and
// the menu the other button shows begins with the item that does the same.
TEST_F(MainMenuInTray, InARealTrayTheIconIsTheApplicationsOwnAndBothAClickAndTheMenusFirstItemOpenTheControlPanel) {
    PLOVTERN_REQUIRE_TRAY_HOST(trayHost);
    GtkStatusIcon* icon = tray->statusIcon();
    ASSERT_NE(icon, nullptr);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    ASSERT_TRUE(pumpUntil([&] { return gtk_status_icon_is_embedded(icon) != FALSE; }, 10)) << "never docked";
    // Read after docking, because the position and size of this window are what the rest of the
    // test aims at.
    const ::Window docked = gtk_status_icon_get_x11_window_id(icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    XProbe probe;
    // The tray sizes the icon after embedding it: the image, scaled to the room it got, centred in it.
    std::vector<int> room;
    // Lives outside the lambda so that the failure message can give the last share measured.
    double shown = 0;
    ASSERT_TRUE(pumpUntil([&] {
        room = probe.rootGeometry(docked).value_or(std::vector<int>{0, 0, 0, 0});
        // The image is square and centred in the room: with room {100, 10, 32, 24} the side is 24
        // and the image starts at x 104, y 10. While the window has no geometry the side is 0 and
        // the pump tries again.
        const int side = std::min(room[2], room[3]);
        shown = shareOfImageShown(iconFile, side, room[0] + (room[2] - side) / 2, room[1] + (room[3] - side) / 2, 60);
        return shown >= 0.9;
    }, 10)) << "of the application icon's pixels the tray shows " << shown;

    const auto click = [&](int x, int y, unsigned button) {
        probe.movePointer(x, y);
        probe.pressButton(button);
        probe.releaseButton(button);
    };
    int shows = panel->windowShows;
    click(room[0] + room[2] / 2, room[1] + room[3] / 2, 1);
    EXPECT_TRUE(pumpUntil([&] { return panel->windowShows == shows + 1; })) << "a click on the icon did nothing";

    // Taken again, so that the show caused by the first click is not counted for the menu.
    shows = panel->windowShows;
    GtkWidget* menu = tray->menuWidget();
    // Button 3 is the right one in X, button 1 the left.
    click(room[0] + room[2] / 2, room[1] + room[3] / 2, 3);
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(menu) != FALSE; })) << "the other button shows no menu";
    GtkWidget* first = menuRows(menu).front();
    ASSERT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(first)), "打开控制台");
    GtkAllocation allocation;
    gtk_widget_get_allocation(first, &allocation);
    int x = 0, y = 0;
    // The allocation is relative to the window the row is drawn in, while the pointer moves in
    // root coordinates. A row at y 4 that is 26 high has its middle at 17, to which the window's
    // own origin is added.
    gdk_window_get_root_coords(gtk_widget_get_window(first), allocation.x + allocation.width / 2,
                               allocation.y + allocation.height / 2, &x, &y);
    click(x, y, 1);
    EXPECT_TRUE(pumpUntil([&] { return panel->windowShows == shows + 1; })) << "the menu's first item did nothing";
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(menu) == FALSE; }));
    // An open menu grabs the pointer; waiting for its release keeps the grab from reaching into
    // the next test.
    EXPECT_TRUE(pumpUntilPointerReleased(probe));
    EXPECT_EQ(quitRequests, 0);
}

}  // namespace
}  // namespace plovtern
