#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GtkTesting.hpp"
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

TEST(MainMenuInTray, QuitIsAtTheTopOfTheTrayMenuAboveTheEditMenuAndChoosingItQuits) {
    PLOVTERN_REQUIRE_XVFB();
    const auto connection = gtk::GtkDisplayConnection::open();
    ASSERT_NE(connection, nullptr);
    AppHarness h;
    const auto tray = gtk::GtkApplicationMenu::make(Environment(std::map<std::string, std::string>{}));
    int quitRequests = 0;
    DesktopBackend backend;
    backend.mainExecutor = h.slots.window.main;
    backend.desktop = h.slots.window.desktop->bundle();
    backend.desktop.applicationMenu = tray;
    backend.runUntil = [](const std::function<bool()>&) {};
    backend.runPending = [] { return std::size_t{0}; };
    backend.quit = [&quitRequests] { quitRequests += 1; };
    Application application(backend);
    const auto delegate = MacAppDelegate::make(h.context());
    application.setDelegate(delegate);
    delegate->applicationDidFinishLaunching(&application);
    h.advanceBy(1);

    ASSERT_NE(tray->menuWidget(), nullptr);
    ASSERT_EQ(menuRowLabels(tray->menuWidget()), (std::vector<std::string>{"退出 Plovtern", "-", "编辑 ▸"}));
    const auto rows = menuRows(tray->menuWidget());
    EXPECT_EQ(menuRowLabels(gtk_menu_item_get_submenu(GTK_MENU_ITEM(rows[2]))),
              (std::vector<std::string>{"撤销", "重做", "-", "剪切", "复制", "粘贴", "-", "全选"}));

    gtk_menu_item_activate(GTK_MENU_ITEM(rows[0]));
    EXPECT_TRUE(DelegateAccess::terminationCleanupStarted(*delegate)) << "quit asks the delegate";
    h.settle();
    EXPECT_EQ(quitRequests, 1);
    EXPECT_TRUE(application.isTerminated());
    pumpPending();
}

}  // namespace
}  // namespace plovtern
