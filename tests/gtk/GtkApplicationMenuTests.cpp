#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "GtkTesting.hpp"
#include "X11TestClient.hpp"
#include "XvfbSession.hpp"
#include "platform/gtk/GtkApplicationMenu.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/GtkMenus.hpp"
#include "support/CapturedLog.hpp"

namespace plovtern::gtk {
namespace {

using namespace plovtern::testing;

MenuItem commandItem(std::string title, std::string key, KeyModifiers modifiers = keyModifier::command) {
    MenuItem item;
    item.title = std::move(title);
    item.keyEquivalent = std::move(key);
    item.keyEquivalentModifiers = modifiers;
    return item;
}

class GtkApplicationMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        PLOVTERN_REQUIRE_XVFB();
        connection = GtkDisplayConnection::open();
        ASSERT_NE(connection, nullptr);
    }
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
        EXPECT_TRUE(pumpUntil([&] {
            if (!gtk_window_is_active(GTK_WINDOW(window)) && gtk_widget_get_window(window)) {
                gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
            }
            return gtk_window_is_active(GTK_WINDOW(window)) != FALSE;
        }));
        return entry;
    }

    std::shared_ptr<GtkDisplayConnection> connection;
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
        GtkWidget* menu = g_object_ref_sink(buildMenu({c.item}));
        const auto items = menuRows(menu);
        ASSERT_EQ(items.size(), 1u);
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(items[0]))), &key, &modifiers);
        EXPECT_EQ(key, c.key) << c.item.title << " " << c.item.keyEquivalent;
        EXPECT_EQ(modifiers, c.modifiers) << c.item.title << " " << c.item.keyEquivalent;
        gtk_widget_destroy(menu);
        g_object_unref(menu);
    }
    MenuItem none = commandItem("None", "");
    GtkWidget* menu = g_object_ref_sink(buildMenu({none}));
    guint key = 1;
    GdkModifierType modifiers{};
    gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(menuRows(menu)[0]))), &key, &modifiers);
    EXPECT_EQ(key, 0u);
    gtk_widget_destroy(menu);
    g_object_unref(menu);
}

TEST_F(GtkApplicationMenuTest, ASwitchThatIsOffIsStillACheckItem) {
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
    EXPECT_FALSE(GtkApplicationMenu::statusNotifierWatcherPresent(std::nullopt));
    EXPECT_FALSE(GtkApplicationMenu::statusNotifierWatcherPresent("unix:path=/nonexistent/bus"));
    const auto tray = GtkApplicationMenu::make(Environment(std::map<std::string, std::string>{}));
    EXPECT_EQ(tray->presenter(), GtkApplicationMenu::Presenter::none) << "no tray icon before there is a menu";
    int quits = 0, abouts = 0;
    auto menu = std::make_shared<Menu>();
    menu->title = "Plovtern";
    MenuItem app;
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
    const auto top = menuRows(tray->menuWidget());
    EXPECT_EQ(menuRowLabels(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[4]))),
              (std::vector<std::string>{"撤销", "-", "全选"}));
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(top[2]))), &key, &modifiers);
    EXPECT_EQ(key, guint(GDK_KEY_q));
    EXPECT_EQ(modifiers, GDK_CONTROL_MASK);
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
        CapturedLog log;
        const auto tray = GtkApplicationMenu::make(Environment(std::map<std::string, std::string>{}));
        tray->setMainMenu(menu);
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
    const ::Window manager = other.createWindow(Rect{{0, 0}, {1, 1}}, false);
    const Atom selection = other.atom(("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(other.display()))).c_str());
    XSetSelectionOwner(other.display(), selection, manager, CurrentTime);
    other.sync();
    EXPECT_TRUE(GtkApplicationMenu::systemTrayPresent());
    CapturedLog log;
    const auto tray = GtkApplicationMenu::make(Environment(std::map<std::string, std::string>{}));
    tray->setMainMenu(menu);
    EXPECT_EQ(trayLines(log), std::vector<std::string>{"Plovtern main menu: tray status icon"});
    XSetSelectionOwner(other.display(), selection, None, CurrentTime);
    other.sync();
    EXPECT_FALSE(GtkApplicationMenu::systemTrayPresent());
}

// A private session bus: the tray's status notifier is found only while a watcher owns its name there.
TEST(StatusNotifierWatcherLookup, FindsTheWatcherOnlyWhileItOwnsItsName) {
    // A test bus unsets DISPLAY for the whole process; the tests after this one still need it.
    struct DisplayKept {
        std::string name = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        ~DisplayKept() {
            if (!name.empty()) setenv("DISPLAY", name.c_str(), 1);
        }
    } displayKept;
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    const std::string address = g_test_dbus_get_bus_address(bus);
    ASSERT_FALSE(address.empty());
    EXPECT_FALSE(GtkApplicationMenu::statusNotifierWatcherPresent(address));

    GDBusConnection* watcher = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(watcher, nullptr);
    bool acquired = false;
    const guint owner = g_bus_own_name_on_connection(
        watcher, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; }, nullptr, &acquired,
        nullptr);
    EXPECT_TRUE(pumpUntil([&] { return acquired; }));
    EXPECT_TRUE(GtkApplicationMenu::statusNotifierWatcherPresent(address));

    g_bus_unown_name(owner);
    g_dbus_connection_close_sync(watcher, nullptr, nullptr);
    g_object_unref(watcher);
    EXPECT_TRUE(pumpUntil([&] { return !GtkApplicationMenu::statusNotifierWatcherPresent(address); }));
    g_test_dbus_down(bus);
    g_object_unref(bus);
}

TEST_F(GtkApplicationMenuTest, EditCommandsReachTheFocusedTextField) {
    const auto tray = GtkApplicationMenu::make(Environment(std::map<std::string, std::string>{}));
    GtkWidget* entry = focusedEntry("hello pets");
    gint start = 0, end = 0;
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, 0);
    ASSERT_TRUE(tray->sendEditCommand(EditCommand::selectAll));
    ASSERT_TRUE(gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start, &end));
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 10);

    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, "", -1);
    ASSERT_TRUE(tray->sendEditCommand(EditCommand::copy));
    gchar* copied = gtk_clipboard_wait_for_text(clipboard);
    ASSERT_NE(copied, nullptr);
    EXPECT_STREQ(copied, "hello pets");
    g_free(copied);

    ASSERT_TRUE(tray->sendEditCommand(EditCommand::cut));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "");
    ASSERT_TRUE(tray->sendEditCommand(EditCommand::paste));
    ASSERT_TRUE(tray->sendEditCommand(EditCommand::paste));
    EXPECT_TRUE(pumpUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "hello petshello pets"; }))
        << gtk_entry_get_text(GTK_ENTRY(entry));
    // A plain text field keeps no history: nothing takes undo.
    EXPECT_FALSE(tray->sendEditCommand(EditCommand::undo));

    gtk_widget_destroy(window);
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
    EXPECT_TRUE(performEditCommand(view, EditCommand::selectAll));
    GtkTextIter start, end;
    ASSERT_TRUE(gtk_text_buffer_get_selection_bounds(buffer, &start, &end));
    EXPECT_EQ(gtk_text_iter_get_offset(&end) - gtk_text_iter_get_offset(&start), 5);
    EXPECT_TRUE(performEditCommand(view, EditCommand::cut));
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* left = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    EXPECT_STREQ(left, "");
    g_free(left);
    EXPECT_FALSE(performEditCommand(nullptr, EditCommand::copy));
}

}  // namespace
}  // namespace plovtern::gtk
