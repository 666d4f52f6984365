/*
 * Checks the application's main menu on a GTK desktop: how menu items become GTK rows, where the
 * menu is shown and how edit commands reach the focused text widget. GtkApplicationMenu::make
 * takes an environment and perhaps an icon file, and setMainMenu then picks a presenter: a
 * StatusNotifierItem when a watcher is on the session bus, else a status icon for a legacy tray.
 * The tests bring their own surroundings, such as a private bus, a selection owner or a tray host,
 * and pump GTK's loop until an effect shows. Icons must be gone before the tray or bus that holds
 * them.
 */
#include <gtest/gtest.h>

// After gtest: Xlib defines None.
#include <X11/keysym.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "GtkTesting.hpp"
#include "TrayHostSession.hpp"
#include "X11TestClient.hpp"
#include "XvfbSession.hpp"
#include "platform/gtk/GtkApplicationMenu.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/GtkMenus.hpp"
#include "platform/gtk/X11Properties.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern::gtk {
namespace {

using namespace plovtern::testing;

// An empty key gives an item without a shortcut, even though the modifiers still say command.
MenuItem commandItem(std::string title, std::string key, KeyModifiers modifiers = keyModifier::command) {
    MenuItem item;
    item.title = std::move(title);
    item.keyEquivalent = std::move(key);
    item.keyEquivalentModifiers = modifiers;
    return item;
}

class GtkApplicationMenuTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the bodies may use the connection
    // without checking it.
    void SetUp() override {
        PLOVTERN_REQUIRE_XVFB();
        connection = GtkDisplayConnection::open();
        ASSERT_NE(connection, nullptr);
    }
    // GoogleTest calls this even when SetUp stopped early, hence both checks. The window goes
    // first, so that the pumping handles the events its destruction leaves behind.
    void TearDown() override {
        if (window) gtk_widget_destroy(window);
        if (connection) pumpPending();
    }

    // A focused text field in an active window, holding `text`.
    GtkWidget* focusedEntry(const char* text) {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWidget* entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(entry), text);
        gtk_container_add(GTK_CONTAINER(window), entry);
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
        gtk_widget_grab_focus(entry);
        // Presenting a window may not be enough to make it active, so each pass asks for the focus
        // again until GTK says the window has it. The request needs a GdkWindow, which exists only
        // once the widget is realized.
        EXPECT_TRUE(pumpUntil([&] {
            if (!gtk_window_is_active(GTK_WINDOW(window)) && gtk_widget_get_window(window)) {
                gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
            }
            return gtk_window_is_active(GTK_WINDOW(window)) != FALSE;
        }));
        return entry;
    }

    std::shared_ptr<GtkDisplayConnection> connection;
    // Destroyed by TearDown. A test that destroys the window itself has to set this back to null,
    // or it would be destroyed twice.
    GtkWidget* window = nullptr;
};

TEST_F(GtkApplicationMenuTest, KeyEquivalentsBecomeCtrlAndShiftAccelerators) {
    struct Case {
        MenuItem item;
        guint key;
        GdkModifierType modifiers;
    };
    const std::vector<Case> cases{
        {commandItem("Quit", "q"), GDK_KEY_q, GDK_CONTROL_MASK},
        {commandItem("Redo", "Z", keyModifier::command | keyModifier::shift), GDK_KEY_z,
         GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
        // An upper-case key means shift even when the item does not say so.
        {commandItem("Redo", "Z"), GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
        {commandItem("Plain", "x", 0), GDK_KEY_x, GdkModifierType(0)},
    };
    for (const auto& c : cases) {
        // The test takes a reference of its own: gtk_widget_destroy takes the menu apart, and the
        // unref after it gives up the last hold the test has on it.
        GtkWidget* menu = g_object_ref_sink(buildMenu({c.item}));
        const auto items = menuRows(menu);
        ASSERT_EQ(items.size(), 1u);
        guint key = 0;
        GdkModifierType modifiers{};
        // The shortcut is read from the accelerator label inside the row, which is what the user
        // sees. For "Z" it must be the lower-case key with shift among the modifiers, not the
        // upper-case key.
        gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(items[0]))), &key, &modifiers);
        EXPECT_EQ(key, c.key) << c.item.title << " " << c.item.keyEquivalent;
        EXPECT_EQ(modifiers, c.modifiers) << c.item.title << " " << c.item.keyEquivalent;
        gtk_widget_destroy(menu);
        g_object_unref(menu);
    }
    MenuItem none = commandItem("None", "");
    GtkWidget* menu = g_object_ref_sink(buildMenu({none}));
    // Starts at 1 so that the 0 expected below has to come from the label and not from the initial
    // value.
    guint key = 1;
    GdkModifierType modifiers{};
    gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(menuRows(menu)[0]))), &key, &modifiers);
    EXPECT_EQ(key, 0u);
    gtk_widget_destroy(menu);
    g_object_unref(menu);
}

TEST_F(GtkApplicationMenuTest, ASwitchThatIsOffIsStillACheckItem) {
    // `checkable` decides the kind of row and `checked` only its state: the first two items differ
    // in `checked` alone and both become check items, while the plain one does not.
    MenuItem off;
    off.title = "Gravity";
    off.checkable = true;
    MenuItem on = off;
    on.checked = true;
    GtkWidget* menu = g_object_ref_sink(buildMenu({off, on, commandItem("Plain", "")}));
    const auto items = menuRows(menu);
    ASSERT_EQ(items.size(), 3u);
    ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(items[0]));
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[0])));
    ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(items[1]));
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[1])));
    EXPECT_FALSE(GTK_IS_CHECK_MENU_ITEM(items[2]));
    gtk_widget_destroy(menu);
    g_object_unref(menu);
}

TEST_F(GtkApplicationMenuTest, WithoutASessionBusTheMainMenuGoesToAStatusIconAndItsItemsRun) {
    // No address at all and an address with no bus behind it give the same plain no, without an
    // error for the caller to handle.
    EXPECT_FALSE(GtkApplicationMenu::statusNotifierWatcherPresent(std::nullopt));
    EXPECT_FALSE(GtkApplicationMenu::statusNotifierWatcherPresent("unix:path=/nonexistent/bus"));
    // The empty environment names no session bus, so the choice of presenter does not depend on
    // the desktop the tests are started from.
    const auto tray = GtkApplicationMenu::make(Environment(std::map<std::string, std::string>{}));
    EXPECT_EQ(tray->presenter(), GtkApplicationMenu::Presenter::none) << "no tray icon before there is a menu";
    int quits = 0, abouts = 0;
    auto menu = std::make_shared<Menu>();
    menu->title = "Plovtern";
    MenuItem app;
    // The application menu is the first item of the main menu, a submenu under the same title as
    // the menu itself. Its items are the ones that get lifted to the top level of the tray menu.
    app.submenuTitle = "Plovtern";
    MenuItem about = commandItem("关于 Plovtern", "");
    about.action = [&abouts] { abouts += 1; };
    MenuItem quit = commandItem("退出 Plovtern", "q");
    quit.action = [&quits] { quits += 1; };
    app.submenu = {about, MenuItem::separatorItem(), quit};
    MenuItem edit;
    edit.submenuTitle = "编辑";
    edit.submenu = {commandItem("撤销", "z"), MenuItem::separatorItem(), commandItem("全选", "a")};
    MenuItem view;
    view.submenuTitle = "显示";
    view.submenu = {commandItem("放大", "+")};
    menu->items = {app, edit, view};
    tray->setMainMenu(menu);
    EXPECT_EQ(tray->presenter(), GtkApplicationMenu::Presenter::statusIcon);
    EXPECT_EQ(tray->mainMenu(), menu);
    ASSERT_NE(tray->menuWidget(), nullptr);

    // The application menu's items are the tray menu's first rows; the other menus follow under their titles.
    ASSERT_EQ(menuRowLabels(tray->menuWidget()),
              (std::vector<std::string>{"关于 Plovtern", "-", "退出 Plovtern", "-", "编辑 ▸", "显示 ▸"}));
    // Separators count as rows: 0 is about, 1 a separator, 2 quit, 3 the separator after the
    // application menu, 4 the edit menu and 5 the view menu.
    const auto top = menuRows(tray->menuWidget());
    EXPECT_EQ(menuRowLabels(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[4]))),
              (std::vector<std::string>{"撤销", "-", "全选"}));
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(top[2]))), &key, &modifiers);
    EXPECT_EQ(key, guint(GDK_KEY_q));
    EXPECT_EQ(modifiers, GDK_CONTROL_MASK);
    // Activating a row runs the item's action before the call returns, so the counters can be read
    // without pumping the loop.
    gtk_menu_item_activate(GTK_MENU_ITEM(top[2]));
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(abouts, 0);
    gtk_menu_item_activate(GTK_MENU_ITEM(top[0]));
    EXPECT_EQ(abouts, 1);

    // A new menu replaces the old; none takes the icon away.
    tray->setMainMenu(std::make_shared<Menu>(Menu{"Plovtern", {app}}));
    EXPECT_EQ(menuRowLabels(tray->menuWidget()), (std::vector<std::string>{"关于 Plovtern", "-", "退出 Plovtern"}))
        << "no separator after the application menu when nothing follows it";
    tray->setMainMenu(std::make_shared<Menu>(Menu{"Plovtern", {quit, edit}}));
    EXPECT_EQ(menuRowLabels(tray->menuWidget()), (std::vector<std::string>{"退出 Plovtern", "编辑 ▸"}))
        << "a main menu that starts with no application menu shows as it is";
    tray->setMainMenu(nullptr);
    EXPECT_EQ(tray->menuWidget(), nullptr);
}

TEST_F(GtkApplicationMenuTest, WithNowhereToShowTheIconTheLogSaysOnceHowToQuitAndATrayIsFoundWhileItRuns) {
    const auto menu = std::make_shared<Menu>(Menu{"Plovtern", {commandItem("退出 Plovtern", "q")}});
    // Keeps only the lines about where the main menu went, so that other messages logged meanwhile
    // do not upset the counts.
    const auto trayLines = [](const CapturedLog& log) {
        std::vector<std::string> found;
        for (const auto& line : log.lines()) {
            if (line.starts_with("Plovtern main menu: ")) found.push_back(line);
        }
        return found;
    };
    {
        // No session bus and nobody owning the tray selection: a bare X server.
        ASSERT_FALSE(GtkApplicationMenu::systemTrayPresent());
        // This log and its tray end with the block, before the second pair is made, so the lines
        // of the two cases cannot mix.
        CapturedLog log;
        const auto tray = GtkApplicationMenu::make(Environment(std::map<std::string, std::string>{}));
        tray->setMainMenu(menu);
        // A copy is a different menu object with the same content, and the third call returns to
        // the first object; neither may log the advice again.
        tray->setMainMenu(std::make_shared<Menu>(*menu));
        tray->setMainMenu(menu);
        const auto lines = trayLines(log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("no tray"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("退出"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("Ctrl-C"), std::string::npos) << lines[0];
    }
    // A legacy tray is its screen's _NET_SYSTEM_TRAY_S<n> owner.
    X11TestClient other;
    // The window is never mapped. It is there because a selection needs a window as its owner.
    const ::Window manager = other.createWindow(Rect{{0, 0}, {1, 1}}, false);
    // The atom's name ends in the screen number: on screen 0 it is _NET_SYSTEM_TRAY_S0.
    const Atom selection = other.atom(("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(other.display()))).c_str());
    XSetSelectionOwner(other.display(), selection, manager, CurrentTime);
    // Requests on two X connections have no fixed order between them. Syncing makes sure the
    // server has seen the new owner before the lookup asks over another connection.
    other.sync();
    EXPECT_TRUE(GtkApplicationMenu::systemTrayPresent());
    CapturedLog log;
    const auto tray = GtkApplicationMenu::make(Environment(std::map<std::string, std::string>{}));
    tray->setMainMenu(menu);
    EXPECT_EQ(trayLines(log), std::vector<std::string>{"Plovtern main menu: tray status icon"});
    // Without an owner the tray counts as gone at once. This also leaves the display as the later
    // test needs it that starts by asserting that there is no tray.
    XSetSelectionOwner(other.display(), selection, None, CurrentTime);
    other.sync();
    EXPECT_FALSE(GtkApplicationMenu::systemTrayPresent());
}

// A private session bus: the tray's status notifier is found only while a watcher owns its name there.
// A connection to the test bus at `address` that asks for the StatusNotifierWatcher name, as a tray host does;
// `acquired` turns true once it owns it.
std::pair<GDBusConnection*, guint> ownStatusNotifierWatcherName(const std::string& address, bool& acquired) {
    // The address names a message bus, so both flags are needed: one to authenticate as a client,
    // the other to say hello to the bus and get a unique name. Errors are not collected; a failed
    // connection shows as null.
    GDBusConnection* watcher = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!watcher) return {nullptr, 0};
    // GLib keeps the pointer to `acquired` and writes through it from the main loop, so the flag
    // must outlive the ownership and the caller has to pump before it can turn true. The caller
    // also gives the name up, closes the connection and drops its reference.
    const guint owner = g_bus_own_name_on_connection(
        watcher, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; }, nullptr, &acquired,
        nullptr);
    return {watcher, owner};
}

TEST(StatusNotifierWatcherLookup, FindsTheWatcherOnlyWhileItOwnsItsName) {
    // A test bus unsets DISPLAY for the whole process; the tests after this one still need it.
    struct DisplayKept {
        // The value is copied because the string getenv points to may change with the environment.
        // The destructor also runs when an ASSERT leaves the test early; if DISPLAY was unset to
        // begin with, it stays so.
        std::string name = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        ~DisplayKept() {
            if (!name.empty()) setenv("DISPLAY", name.c_str(), 1);
        }
    } displayKept;
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    const std::string address = g_test_dbus_get_bus_address(bus);
    ASSERT_FALSE(address.empty());
    // A bus that answers is not enough: the name has no owner yet.
    EXPECT_FALSE(GtkApplicationMenu::statusNotifierWatcherPresent(address));

    bool acquired = false;
    const auto [watcher, owner] = ownStatusNotifierWatcherName(address, acquired);
    ASSERT_NE(watcher, nullptr);
    // The callback that sets the flag arrives through the main loop, so waiting without pumping
    // would not end.
    EXPECT_TRUE(pumpUntil([&] { return acquired; }));
    EXPECT_TRUE(GtkApplicationMenu::statusNotifierWatcherPresent(address));

    g_bus_unown_name(owner);
    g_dbus_connection_close_sync(watcher, nullptr, nullptr);
    g_object_unref(watcher);
    // Asked again and again, since the bus may need a moment to drop the name after the owner has
    // left.
    EXPECT_TRUE(pumpUntil([&] { return !GtkApplicationMenu::statusNotifierWatcherPresent(address); }));
    g_test_dbus_down(bus);
    g_object_unref(bus);
}

// A 48-pixel icon of four opaque quarters in plain colours that no theme icon has, written as a PNG.
std::filesystem::path writeFourColourIcon(const std::filesystem::path& folder) {
    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
    // Rows may be padded, so a pixel is found by the row stride and not by 48 * 4 bytes.
    const int stride = gdk_pixbuf_get_rowstride(icon);
    guchar* pixels = gdk_pixbuf_get_pixels(icon);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 48; ++x) {
            static constexpr guchar quarters[4][3] = {{230, 40, 200}, {20, 200, 60}, {250, 210, 0}, {30, 60, 230}};
            // The row of the table is the vertical half times two plus the horizontal half: x 30,
            // y 10 gives 0 + 1, the second colour, and x 24, y 24 gives 2 + 1, the last.
            const guchar* colour = quarters[(y < 24 ? 0 : 2) + (x < 24 ? 0 : 1)];
            guchar* pixel = pixels + y * stride + x * 4;
            pixel[0] = colour[0];
            pixel[1] = colour[1];
            pixel[2] = colour[2];
            pixel[3] = 255;
        }
    }
    // The name matters: the StatusNotifierItem test expects the indicator to call its icon "icon",
    // the file name without its ending.
    const auto file = folder / "icon.png";
    EXPECT_TRUE(gdk_pixbuf_save(icon, file.c_str(), "png", nullptr, nullptr));
    g_object_unref(icon);
    return file;
}

// A main menu as the application's: an application menu whose first item is the icon's default, then quit with
// Ctrl+Q, each counting how often it was chosen.
struct CountedMainMenu {
    int opens = 0;
    int quits = 0;

    std::shared_ptr<Menu> make(bool withDefault = true) {
        // The actions hold `this`, so the struct must stay in place and outlive the menus made
        // from it. The tests declare it before the tray, which is therefore destroyed first.
        MenuItem open = commandItem("Open", "");
        // Without a default the rows stay the same; only what a click on the icon does changes.
        open.isDefault = withDefault;
        open.action = [this] { opens += 1; };
        MenuItem quit = commandItem("Quit", "q");
        quit.action = [this] { quits += 1; };
        MenuItem app;
        app.submenuTitle = "Plovtern";
        app.submenu = {open, MenuItem::separatorItem(), quit};
        return std::make_shared<Menu>(Menu{"Plovtern", {app}});
    }
};

// The tray icon's window, once a tray has embedded it.
std::optional<::Window> dockedIcon(GtkStatusIcon* icon) {
    // GtkStatusIcon is deprecated in GTK 3, hence the macros around its calls. The window id is
    // asked for only after embedding; an icon that no tray takes in time gives nullopt.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!pumpUntil([&] { return gtk_status_icon_is_embedded(icon) != FALSE; }, 10)) return std::nullopt;
    const ::Window window = gtk_status_icon_get_x11_window_id(icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return window;
}

// The docked icon's place (a top-left root rectangle) once the screen shows the image file there, scaled to the
// room and centred in it: the tray sizes an icon after embedding it. `share`: of the image's opaque pixels, how
// many the screen showed at the last look.
std::optional<std::vector<int>> roomShowing(const XProbe& probe, ::Window icon, const std::filesystem::path& imageFile,
                                            double* share = nullptr) {
    std::optional<std::vector<int>> room;
    double shown = 0;
    const bool showing = pumpUntil([&] {
        // Read anew on each pass, because the tray may still move or resize the icon; a failed
        // read only means trying again.
        room = probe.rootGeometry(icon);
        if (!room) return false;
        // The image is square, so it fills the shorter side and is centred along the longer one. A
        // room 32 wide and 24 high gives side 24, shifted 4 to the right and 0 down.
        const int side = std::min((*room)[2], (*room)[3]);
        shown = shareOfImageShown(imageFile, side, (*room)[0] + ((*room)[2] - side) / 2,
                                  (*room)[1] + ((*room)[3] - side) / 2);
        // Nine tenths is enough, which leaves room for the pixels that scaling blends where the
        // colours meet.
        return shown >= 0.9;
    }, 10);
    // Filled in on failure too, so that a test can say how much of the icon was visible.
    if (share) *share = shown;
    return showing ? room : std::nullopt;
}

// The top-level window (a child of the root) that holds `window`.
::Window topLevelOf(Display* display, ::Window window) {
    while (true) {
        ::Window root = None, parent = None, *children = nullptr;
        unsigned count = 0;
        // None stands for a window that could not be queried, for example because it is gone by
        // now.
        if (!XQueryTree(display, window, &root, &parent, &children, &count)) return None;
        // Xlib allocates the list of children even though only the parent is wanted here, and the
        // caller has to free it.
        if (children) XFree(children);
        // A parent of None means the walk began at the root itself, which is then its own answer.
        if (parent == root || parent == None) return window;
        window = parent;
    }
}

// In a real tray the icon is the application's own image file: an XEMBED client inside the tray's window, showing
// the image's pixels.
TEST_F(GtkApplicationMenuTest, InARealTrayTheIconIsTheImageFileEmbeddedInTheTraysWindow) {
    // Declared before the tray icon, so that at the end of the test the icon is destroyed first
    // and the host after it.
    PLOVTERN_REQUIRE_TRAY_HOST(trayHost);
    TempDirectory folder;
    const auto iconFile = writeFourColourIcon(folder.path());
    CountedMainMenu counted;
    const auto tray = GtkApplicationMenu::make(Environment(std::map<std::string, std::string>{}), iconFile);
    tray->setMainMenu(counted.make());
    ASSERT_EQ(tray->presenter(), GtkApplicationMenu::Presenter::statusIcon);
    const auto docked = dockedIcon(tray->statusIcon());
    ASSERT_TRUE(docked) << "the tray never embedded the icon";

    XProbe probe;
    // XEMBED clients carry this property with two values, a version and flags; its size is enough
    // to tell that the icon is one.
    const auto embedInfo = readLongs(probe.display(), *docked, XInternAtom(probe.display(), "_XEMBED_INFO", False));
    EXPECT_TRUE(embedInfo && embedInfo->size() == 2) << "no XEMBED client";
    // Climbs from the icon to the window directly below the root. If that is the icon itself,
    // nothing embeds it; otherwise its pid must be the tray host's.
    const ::Window holder = topLevelOf(probe.display(), *docked);
    EXPECT_NE(holder, *docked) << "the icon is a top-level window of its own, not in the tray";
    EXPECT_EQ(probe.cardinal(holder, "_NET_WM_PID"), std::uint32_t(trayHost.processId()))
        << "the window holding the icon is not the tray's";

    double shown = 0;
    EXPECT_TRUE(roomShowing(probe, *docked, iconFile, &shown))
        << "of the icon's pixels the screen shows only " << shown << " where the tray put it";
}

TEST_F(GtkApplicationMenuTest, AClickOnTheIconChoosesTheDefaultItemTheOtherButtonShowsTheMenuWhoseKeysWorkThere) {
    PLOVTERN_REQUIRE_TRAY_HOST(trayHost);
    TempDirectory folder;
    CountedMainMenu counted;
    const auto iconFile = writeFourColourIcon(folder.path());
    const auto tray = GtkApplicationMenu::make(Environment(std::map<std::string, std::string>{}), iconFile);
    tray->setMainMenu(counted.make());
    const auto docked = dockedIcon(tray->statusIcon());
    ASSERT_TRUE(docked) << "the tray never embedded the icon";
    XProbe probe;
    // Clicking has to wait for the icon to settle: a place read right after embedding could be out
    // of date once the tray has sized it.
    const auto shownAt = roomShowing(probe, *docked, iconFile);
    ASSERT_TRUE(shownAt) << "the icon does not show in the tray";
    const auto room = *shownAt;
    // Aims at the middle of the room: for a room at 100, 4 that is 24 by 24, the pointer goes to
    // 112, 16. The place is read once and serves all the clicks below.
    const auto click = [&](unsigned button) {
        probe.movePointer(room[0] + room[2] / 2, room[1] + room[3] / 2);
        probe.pressButton(button);
        probe.releaseButton(button);
    };
    // Asks the tray for its menu widget on each look, because the menu is replaced further down
    // and a kept pointer would be out of date.
    const auto menuShown = [&] { return gtk_widget_get_mapped(tray->menuWidget()) != FALSE; };

    click(1);
    EXPECT_TRUE(pumpUntil([&] { return counted.opens == 1; })) << "the default item was not chosen";
    // Handles what is still queued, so that a menu about to open after the click would be seen by
    // the next check.
    pumpPending();
    EXPECT_FALSE(menuShown());

    click(3);
    ASSERT_TRUE(pumpUntil(menuShown)) << "the other button shows no menu";
    EXPECT_EQ(menuRowLabels(tray->menuWidget()), (std::vector<std::string>{"Open", "-", "Quit"}));
    // The key the menu shows beside Quit works while the menu is open, and closes it as a click would.
    probe.pressKeys({XK_Control_L, XK_q});
    EXPECT_TRUE(pumpUntil([&] { return counted.quits == 1; })) << "Ctrl+Q did nothing in the open menu";
    EXPECT_TRUE(pumpUntil([&] { return !menuShown(); }));
    // An open menu grabs the pointer. The next click must wait until the grab is released, or it
    // may go to the closing menu instead of the icon.
    EXPECT_TRUE(pumpUntilPointerReleased(probe));
    EXPECT_EQ(counted.opens, 1);

    // Without a default item a click shows the menu.
    tray->setMainMenu(counted.make(false));
    click(1);
    ASSERT_TRUE(pumpUntil(menuShown)) << "a click on an icon with nothing to choose shows no menu";
    probe.pressKeys({XK_Escape});
    EXPECT_TRUE(pumpUntil([&] { return !menuShown(); }));
    EXPECT_TRUE(pumpUntilPointerReleased(probe));
    // Still 1 from the first click: neither showing the menu nor closing it with Escape chooses
    // the item.
    EXPECT_EQ(counted.opens, 1);
}

// With no tray on the desktop nothing fails: the menu is made, its keys work, and a tray that starts later
// shows the icon.
TEST_F(GtkApplicationMenuTest, WithoutATrayNothingFailsAndATrayStartedLaterShowsTheIcon) {
    // The test only means something on a display without a tray, so one left over from elsewhere
    // stops it here.
    ASSERT_FALSE(GtkApplicationMenu::systemTrayPresent());
    TempDirectory folder;
    CountedMainMenu counted;
    // Not const like its fellows, because it is reset by hand: the tray host is declared later and
    // would otherwise be destroyed first.
    auto tray =
        GtkApplicationMenu::make(Environment(std::map<std::string, std::string>{}), writeFourColourIcon(folder.path()));
    tray->setMainMenu(counted.make());
    ASSERT_NE(tray->statusIcon(), nullptr);
    pumpPending();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    EXPECT_FALSE(gtk_status_icon_is_embedded(tray->statusIcon()));
    G_GNUC_END_IGNORE_DEPRECATIONS
    ASSERT_NE(tray->menuWidget(), nullptr);
    EXPECT_EQ(menuRowLabels(tray->menuWidget()), (std::vector<std::string>{"Open", "-", "Quit"}));

    PLOVTERN_REQUIRE_TRAY_HOST(trayHost);
    // The icon was made before the host started, so it has to notice the new tray by itself; the
    // menu is not set again.
    EXPECT_TRUE(dockedIcon(tray->statusIcon())) << "the icon did not dock in the tray that came";
    // The icon goes before the tray: a tray killed while it still embeds the icon makes GTK's plug act on the
    // tray's windows after they are gone.
    tray.reset();
    // Lets GTK finish with the removed icon while the tray host is still running.
    pumpPending();
}

// A StatusNotifierItem names the image file to its host by name and folder; a middle click (its secondary
// activation) chooses the default item; its menu, which the host draws and whose keys never reach us, shows none.
TEST(StatusNotifierItemMenu, TheIconFileTheDefaultItemAndNoKeysShownInTheHostsMenu) {
    PLOVTERN_REQUIRE_XVFB();
    // This test has no fixture, so it opens the display connection itself and holds it to the end.
    const auto connection = GtkDisplayConnection::open();
    ASSERT_NE(connection, nullptr);
    struct DisplayKept {
        std::string name = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        ~DisplayKept() {
            if (!name.empty()) setenv("DISPLAY", name.c_str(), 1);
        }
    } displayKept;
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    const std::string address = g_test_dbus_get_bus_address(bus);
    bool acquired = false;
    const auto [watcher, owner] = ownStatusNotifierWatcherName(address, acquired);
    ASSERT_NE(watcher, nullptr);
    // The watcher must own its name before the menu is made and set, since the presenter asserted
    // below depends on finding it.
    ASSERT_TRUE(pumpUntil([&] { return acquired; }));
    {
        // The inner block destroys the tray and its indicator while the private bus is still up.
        TempDirectory folder;
        const auto iconFile = writeFourColourIcon(folder.path());
        CountedMainMenu counted;
        // The address in the environment leads the lookup to the private bus and not to the one of
        // the surrounding session.
        const auto tray = GtkApplicationMenu::make(
            Environment(std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address}}), iconFile);
        tray->setMainMenu(counted.make());
        ASSERT_EQ(tray->presenter(), GtkApplicationMenu::Presenter::statusNotifierItem);
        AppIndicator* indicator = tray->indicator();
        ASSERT_NE(indicator, nullptr);
        EXPECT_STREQ(app_indicator_get_icon(indicator), "icon");
        EXPECT_EQ(std::filesystem::path(app_indicator_get_icon_theme_path(indicator)), folder.path());
        const auto rows = menuRows(tray->menuWidget());
        ASSERT_EQ(menuRowLabels(tray->menuWidget()), (std::vector<std::string>{"Open", "-", "Quit"}));
        // The target is the row widget of the default item, here the first row. A host's secondary
        // activation triggers that widget, as the activation below does by hand.
        EXPECT_EQ(app_indicator_get_secondary_activate_target(indicator), rows[0]);
        // Starts at 1, so the 0 has to come from the label; the same item shows Ctrl+Q in the
        // status icon's menu.
        guint key = 1;
        GdkModifierType modifiers{};
        gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(rows[2]))), &key, &modifiers);
        EXPECT_EQ(key, 0u) << "the host's menu shows a key that would not work there";
        gtk_menu_item_activate(GTK_MENU_ITEM(app_indicator_get_secondary_activate_target(indicator)));
        EXPECT_EQ(counted.opens, 1);

        tray->setMainMenu(counted.make(false));
        // The old target belonged to the replaced menu, so a menu without a default must clear it.
        EXPECT_EQ(app_indicator_get_secondary_activate_target(indicator), nullptr);
    }
    // Taken down in the reverse order of setting up: the name, its connection, then the bus.
    g_bus_unown_name(owner);
    g_dbus_connection_close_sync(watcher, nullptr, nullptr);
    g_object_unref(watcher);
    g_test_dbus_down(bus);
    g_object_unref(bus);
}

TEST_F(GtkApplicationMenuTest, EditCommandsReachTheFocusedTextField) {
    const auto tray = GtkApplicationMenu::make(Environment(std::map<std::string, std::string>{}));
    GtkWidget* entry = focusedEntry("hello pets");
    gint start = 0, end = 0;
    // Clears any selection that focusing the entry made, so the one found next can only come from
    // the command.
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, 0);
    ASSERT_TRUE(tray->sendEditCommand(EditCommand::selectAll));
    ASSERT_TRUE(gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start, &end));
    EXPECT_EQ(start, 0);
    // "hello pets" has ten characters, so the whole text is selected from 0 to 10.
    EXPECT_EQ(end, 10);

    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Emptied first, so that text found after the copy was put there by the command and not by an
    // earlier test.
    gtk_clipboard_set_text(clipboard, "", -1);
    ASSERT_TRUE(tray->sendEditCommand(EditCommand::copy));
    gchar* copied = gtk_clipboard_wait_for_text(clipboard);
    ASSERT_NE(copied, nullptr);
    EXPECT_STREQ(copied, "hello pets");
    g_free(copied);

    // Relies on the selection made above, which copying leaves in place. The cut text stays on the
    // clipboard for the two pastes.
    ASSERT_TRUE(tray->sendEditCommand(EditCommand::cut));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "");
    ASSERT_TRUE(tray->sendEditCommand(EditCommand::paste));
    ASSERT_TRUE(tray->sendEditCommand(EditCommand::paste));
    // A paste asks the clipboard and inserts the text when the answer arrives, so the doubled text
    // has to be waited for.
    EXPECT_TRUE(pumpUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "hello petshello pets"; }))
        << gtk_entry_get_text(GTK_ENTRY(entry));
    // A plain text field keeps no history: nothing takes undo.
    EXPECT_FALSE(tray->sendEditCommand(EditCommand::undo));

    gtk_widget_destroy(window);
    // Keeps TearDown from destroying the window a second time.
    window = nullptr;
    pumpPending();
    EXPECT_FALSE(tray->sendEditCommand(EditCommand::copy)) << "no window has the keyboard";
}

TEST_F(GtkApplicationMenuTest, EditCommandsReachAFocusedTextViewThroughItsSignals) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = gtk_text_view_new();
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    gtk_text_buffer_set_text(buffer, "notes", -1);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    // The view is passed in directly, so unlike the test above this one need not wait for the
    // window to become active.
    EXPECT_TRUE(performEditCommand(view, EditCommand::selectAll));
    GtkTextIter start, end;
    ASSERT_TRUE(gtk_text_buffer_get_selection_bounds(buffer, &start, &end));
    // "notes" has five characters, and the offsets count characters.
    EXPECT_EQ(gtk_text_iter_get_offset(&end) - gtk_text_iter_get_offset(&start), 5);
    EXPECT_TRUE(performEditCommand(view, EditCommand::cut));
    // Changing the buffer makes the old iterators invalid, so both are fetched again after the
    // cut.
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* left = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    EXPECT_STREQ(left, "");
    g_free(left);
    // No widget means nobody to take the command: it answers false and does nothing else.
    EXPECT_FALSE(performEditCommand(nullptr, EditCommand::copy));
}

}  // namespace
}  // namespace plovtern::gtk
