#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Environment.hpp"
#include "platform/desktop/ApplicationMenu.hpp"

typedef struct _AppIndicator AppIndicator;

namespace plovtern::gtk {

// The main menu as the menu of the application's icon in the desktop's tray, the application menu's items at its
// top level and the other menus below them as submenus: a StatusNotifierItem (Ayatana AppIndicator)
// when a StatusNotifierWatcher owns its name on the session bus, else an XEmbed GtkStatusIcon. The tray
// presence is made with the first menu, so a process that never sets one shows nothing; when neither a
// watcher nor a tray is there to show it, that is logged once. Activating the icon (a primary click on the tray
// icon; a middle click for a StatusNotifierItem, whose host shows the menu on a primary one) chooses the menu's
// default item, and shows the menu when there is none. The menu's key equivalents work in the windows that
// add keyEquivalents() and in the tray icon's menu while it is open; a StatusNotifierItem's menu is drawn by its
// host, where they would not, so it shows none. Editing commands go to the focused widget of the active toplevel
// window. Main thread only.
class GtkApplicationMenu final : public ApplicationMenu {
public:
    enum class Presenter { none, statusNotifierItem, statusIcon };

    // The session bus is read from DBUS_SESSION_BUS_ADDRESS of the environment; without it (or when nothing
    // answers there) the status icon serves, with no bus autolaunch. The icon is `iconFile` (an image file),
    // else the icon theme's generic application icon.
    static std::shared_ptr<GtkApplicationMenu> make(Environment environment,
                                                    std::optional<std::filesystem::path> iconFile = std::nullopt);
    GtkApplicationMenu(Environment environment, std::optional<std::filesystem::path> iconFile);
    ~GtkApplicationMenu() override;
    GtkApplicationMenu(const GtkApplicationMenu&) = delete;
    GtkApplicationMenu& operator=(const GtkApplicationMenu&) = delete;

    void setMainMenu(std::shared_ptr<const Menu> menu) override;
    std::shared_ptr<const Menu> mainMenu() const override { return menu_; }
    bool sendEditCommand(EditCommand command) override;

    Presenter presenter() const { return presenter_; }
    // The GtkMenu the tray shows; null without a main menu.
    GtkWidget* menuWidget() const { return widget_; }
    // The presenter's object: the status icon or the indicator; null for the other presenter and before the
    // first menu.
    GtkStatusIcon* statusIcon() const;
    AppIndicator* indicator() const { return indicator_; }
    // The main menu's key equivalents, each running its item, for a window to add (gtk_window_add_accel_group).
    GtkAccelGroup* keyEquivalents() const { return keyEquivalents_; }
    // Whether a StatusNotifierWatcher owns its name on the bus at `address` (asked once, briefly).
    static bool statusNotifierWatcherPresent(const std::optional<std::string>& address);
    // Whether a legacy system tray (the owner of _NET_SYSTEM_TRAY_S<screen>) runs on the default display.
    static bool systemTrayPresent();

private:
    static void onStatusIconPopUp(GObject*, guint, guint, gpointer self);
    static void onStatusIconActivate(GObject*, gpointer self);
    void popUpAtPointer();
    void createPresenter();
    void connectKeyEquivalents(const std::vector<MenuItem>& items);
    void disconnectKeyEquivalents();
    void releaseWidget();

    const Environment environment_;
    const std::optional<std::filesystem::path> iconFile_;
    std::shared_ptr<const Menu> menu_;
    GtkWidget* widget_ = nullptr;       // owned (a reference of our own)
    GtkWidget* defaultItem_ = nullptr;  // a row of widget_
    Presenter presenter_ = Presenter::none;
    AppIndicator* indicator_ = nullptr;
    GObject* statusIcon_ = nullptr;
    GtkAccelGroup* keyEquivalents_ = nullptr;  // owned
    std::vector<GClosure*> keyEquivalentClosures_;
};

// Runs the standard editing command on `widget`: editables and text views through their clipboard and
// selection API; any widget with an action signal of the command's name ("undo", "copy-clipboard", ...)
// through it. False when the widget takes none.
bool performEditCommand(GtkWidget* widget, EditCommand command);

}  // namespace plovtern::gtk
