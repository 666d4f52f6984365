/*
 * Shows the application's main menu in the desktop's tray, runs its key equivalents and sends edit
 * commands to the focused widget. setMainMenu drives the tray side: for each new menu it
 * reconnects the key equivalents and builds a new GTK menu, and the first menu that is not null
 * also picks the presenter, an indicator when a StatusNotifierWatcher is on the session bus and a
 * GtkStatusIcon otherwise. The widget, its default item and the key closures belong to the menu
 * set last and are replaced together. Edit commands bypass the menu widget and go from
 * sendEditCommand to performEditCommand.
 */
#include "platform/gtk/GtkApplicationMenu.hpp"

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Log.hpp"
#include "platform/gtk/GtkMenus.hpp"

namespace plovtern::gtk {

namespace {

// Without an icon file of its own, the theme's icon for any program.
constexpr const char* fallbackIconName = "application-x-executable";

// The focused widget of the toplevel that has the keyboard; null when none of ours has it.
GtkWidget* focusedWidget() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* focus = nullptr;
    for (GList* entry = toplevels; entry; entry = entry->next) {
        GtkWindow* window = GTK_WINDOW(entry->data);
        if (gtk_window_is_active(window) || gtk_window_has_toplevel_focus(window)) {
            focus = gtk_window_get_focus(window);
            // An active window without a focused widget does not end the search; another toplevel
            // may still have one.
            if (focus) break;
        }
    }
    // The list is ours to free, but the windows in it are not referenced for us.
    g_list_free(toplevels);
    return focus;
}

// These are the names of the action signals GTK widgets bind their editing keys to;
// performEditCommand looks them up on the widget's type.
const char* signalName(EditCommand command) {
    switch (command) {
        case EditCommand::undo:
            return "undo";
        case EditCommand::redo:
            return "redo";
        case EditCommand::cut:
            return "cut-clipboard";
        case EditCommand::copy:
            return "copy-clipboard";
        case EditCommand::paste:
            return "paste-clipboard";
        case EditCommand::selectAll:
            return "select-all";
    }
    return "";
}

// A tray menu is one click away, not a menu bar: the application menu's own items sit at its top, the menus
// after it follow below a separator, each still under its title.
std::vector<MenuItem> trayItems(const std::vector<MenuItem>& items) {
    // For example, a first menu holding About and Quit followed by an Edit menu becomes About,
    // Quit, separator, Edit. A first item without a submenu leaves the list as it is, and a single
    // menu gets no separator.
    if (items.empty() || items.front().submenu.empty()) return items;
    std::vector<MenuItem> flattened = items.front().submenu;
    if (items.size() > 1) {
        flattened.push_back(MenuItem::separatorItem());
        flattened.insert(flattened.end(), items.begin() + 1, items.end());
    }
    return flattened;
}

// A StatusNotifierItem's host draws the menu itself and keeps the keys: it shows no key equivalents.
std::vector<MenuItem> withoutKeyEquivalents(std::vector<MenuItem> items) {
    // The items are a copy, so the Menu itself keeps its key equivalents and the accelerator group
    // still serves them.
    for (MenuItem& item : items) {
        item.keyEquivalent.clear();
        item.submenu = withoutKeyEquivalents(std::move(item.submenu));
    }
    return items;
}

// The data of one accelerator closure. The menu pointer is not owned: the menu's destructor
// disconnects the closures before the object goes. The action is a copy, independent of the
// MenuItem it came from.
struct KeyEquivalent {
    GtkApplicationMenu* menu;
    std::function<void()> action;
};

// Returning TRUE marks the key press as handled, so the accelerator group looks no further.
gboolean runKeyEquivalent(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    const auto* equivalent = static_cast<const KeyEquivalent*>(data);
    // Pressed while the tray's menu is open: the menu goes, as it does for a click on the item.
    if (GtkWidget* shown = equivalent->menu->menuWidget(); shown && gtk_widget_get_visible(shown))
        gtk_menu_popdown(GTK_MENU(shown));
    const auto action = equivalent->action;  // the action may replace the menu, and this closure with it
    action();
    return TRUE;
}

// GLib calls this when the closure is finalized, so the KeyEquivalent lives exactly as long as its
// closure.
void deleteKeyEquivalent(gpointer data, GClosure*) { delete static_cast<KeyEquivalent*>(data); }

}  // namespace

// Tries the GtkEditable calls first, then an action signal of the widget's own. True means the
// command was handed to the widget, not that any text changed; false means that nothing was sent.
bool performEditCommand(GtkWidget* widget, EditCommand command) {
    if (!widget) return false;
    if (GTK_IS_EDITABLE(widget)) {
        GtkEditable* editable = GTK_EDITABLE(widget);
        switch (command) {
            case EditCommand::cut:
                gtk_editable_cut_clipboard(editable);
                return true;
            case EditCommand::copy:
                gtk_editable_copy_clipboard(editable);
                return true;
            case EditCommand::paste:
                gtk_editable_paste_clipboard(editable);
                return true;
            case EditCommand::selectAll:
                // A negative end position stands for the end of the text, so 0 to -1 selects all
                // of it.
                gtk_editable_select_region(editable, 0, -1);
                return true;
            case EditCommand::undo:
            case EditCommand::redo:
                // GtkEditable has no call for these two, so they go on to the signal lookup below.
                break;
        }
    }
    const guint signal = g_signal_lookup(signalName(command), G_OBJECT_TYPE(widget));
    // An id of 0 means that neither the widget's type nor its parents have a signal of that name.
    if (signal == 0) return false;
    GSignalQuery query;
    g_signal_query(signal, &query);
    // Only signals flagged as actions are meant to be emitted from outside the widget. One that
    // returns a value would also need a place to store it in g_signal_emit, so only void ones
    // pass.
    if (!(query.signal_flags & G_SIGNAL_ACTION) || query.return_type != G_TYPE_NONE) return false;
    if (query.n_params == 0) {
        g_signal_emit(widget, signal, 0);
        return true;
    }
    // A text view's "select-all" takes whether to select.
    if (query.n_params == 1 && (query.param_types[0] & ~G_SIGNAL_TYPE_STATIC_SCOPE) == G_TYPE_BOOLEAN) {
        g_signal_emit(widget, signal, 0, TRUE);
        return true;
    }
    // Any other parameter list is refused, because g_signal_emit reads one argument for each
    // parameter and would read some that were not passed.
    return false;
}

std::shared_ptr<GtkApplicationMenu> GtkApplicationMenu::make(Environment environment,
                                                             std::optional<std::filesystem::path> iconFile) {
    return std::make_shared<GtkApplicationMenu>(std::move(environment), std::move(iconFile));
}

// The accelerator group is made once and refilled for each menu, so a window that has added it
// needs no change when the menu is replaced.
GtkApplicationMenu::GtkApplicationMenu(Environment environment, std::optional<std::filesystem::path> iconFile)
    : environment_(std::move(environment)), iconFile_(std::move(iconFile)), keyEquivalents_(gtk_accel_group_new()) {}

GtkApplicationMenu::~GtkApplicationMenu() {
    // Windows may keep the group: it keeps nothing of ours.
    disconnectKeyEquivalents();
    g_object_unref(keyEquivalents_);
    if (indicator_) {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
    }
    if (statusIcon_) {
        // The handlers carry this object as their data; if something else still held the icon,
        // they would be called with a dangling pointer.
        g_signal_handlers_disconnect_by_data(statusIcon_, this);
        g_object_unref(statusIcon_);
    }
    releaseWidget();
}

// Asks the bus daemon whether the watcher's name has an owner, over a connection opened for this
// question and closed again. Any failure counts as no watcher, which leads createPresenter to the
// status icon.
bool GtkApplicationMenu::statusNotifierWatcherPresent(const std::optional<std::string>& address) {
    // Without an address GIO would autolaunch a bus: a tray needs a running session anyway.
    if (!address || address->empty()) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // The call blocks the calling thread, so the wait for an answer is limited to one second.
    constexpr int timeoutMilliseconds = 1000;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        timeoutMilliseconds, nullptr, &error);
    // Stays FALSE when the call fails or times out, as there is then no reply to read.
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

// A system tray announces itself by owning an X selection named after its screen: for screen 0
// that is _NET_SYSTEM_TRAY_S0. The display check comes first because the Xlib calls need an X11
// display.
bool GtkApplicationMenu::systemTrayPresent() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
    return XGetSelectionOwner(xdisplay, XInternAtom(xdisplay, selection.c_str(), False)) != None;
}

void GtkApplicationMenu::releaseWidget() {
    if (!widget_) return;
    // The default item is a child of the widget and not referenced here, so the pointer must not
    // outlive it.
    defaultItem_ = nullptr;
    gtk_widget_destroy(widget_);
    // Destroying takes the menu apart; this gives back the reference setMainMenu took with
    // g_object_ref_sink.
    g_object_unref(widget_);
    widget_ = nullptr;
}

GtkStatusIcon* GtkApplicationMenu::statusIcon() const { return statusIcon_ ? GTK_STATUS_ICON(statusIcon_) : nullptr; }

// Runs once, for the first menu that is not null. The choice then stays for the life of the
// object, even if a watcher appears later.
void GtkApplicationMenu::createPresenter() {
    if (statusNotifierWatcherPresent(environment_.value("DBUS_SESSION_BUS_ADDRESS"))) {
        // An icon file /a/b/icon.png is passed on as the name "icon" and the theme path /a/b.
        presenter_ = Presenter::statusNotifierItem;
        // The host finds the icon by name in the folder given as the icon theme path.
        indicator_ = iconFile_
                         ? app_indicator_new_with_path("plovtern", iconFile_->stem().c_str(),
                                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                       iconFile_->parent_path().c_str())
                         : app_indicator_new("plovtern", fallbackIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(indicator_, "Plovtern");
        log("Plovtern main menu: tray status notifier item");
        return;
    }
    presenter_ = Presenter::statusIcon;
    // GTK 3 marks the whole GtkStatusIcon interface as deprecated; the macros silence the warnings
    // for these calls only.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = iconFile_ ? gtk_status_icon_new_from_file(iconFile_->c_str())
                                    : gtk_status_icon_new_from_icon_name(fallbackIconName);
    gtk_status_icon_set_title(icon, "Plovtern");
    gtk_status_icon_set_tooltip_text(icon, "Plovtern");
    G_GNUC_END_IGNORE_DEPRECATIONS
    statusIcon_ = G_OBJECT(icon);
    g_signal_connect(statusIcon_, "popup-menu", G_CALLBACK(onStatusIconPopUp), this);
    g_signal_connect(statusIcon_, "activate", G_CALLBACK(onStatusIconActivate), this);
    if (systemTrayPresent()) {
        log("Plovtern main menu: tray status icon");
    } else {
        // The icon still docks should a tray start later; until then the user needs another way out.
        log("Plovtern main menu: no tray on this desktop to show its icon (no StatusNotifierWatcher, no system "
            "tray); quit from a pet's menu (secondary click, \"退出\") or with Ctrl-C");
    }
}

// Walks the tree depth first and connects each item that has both an action and a key GTK can
// express; titles and separators without an action are passed over.
void GtkApplicationMenu::connectKeyEquivalents(const std::vector<MenuItem>& items) {
    for (const MenuItem& item : items) {
        connectKeyEquivalents(item.submenu);
        guint key = 0;
        GdkModifierType modifiers{};
        if (!item.action || !acceleratorOf(item, key, modifiers)) continue;
        GClosure* closure =
            g_cclosure_new(G_CALLBACK(runKeyEquivalent), new KeyEquivalent{this, item.action}, deleteKeyEquivalent);
        // A new closure is floating, and the group takes that reference over. This extra one is
        // ours, so the stored pointer stays valid until disconnectKeyEquivalents gives it back.
        g_closure_ref(closure);
        gtk_accel_group_connect(keyEquivalents_, key, modifiers, GTK_ACCEL_VISIBLE, closure);
        keyEquivalentClosures_.push_back(closure);
    }
}

void GtkApplicationMenu::disconnectKeyEquivalents() {
    for (GClosure* closure : keyEquivalentClosures_) {
        // The group finds the entry by its closure, so it must be disconnected before our
        // reference is dropped.
        gtk_accel_group_disconnect(keyEquivalents_, closure);
        g_closure_unref(closure);
    }
    keyEquivalentClosures_.clear();
}

// The order matters: the new widget is built and handed to the presenter before the old one is
// destroyed, so the indicator moves from one live menu to the next. A null menu removes the key
// equivalents and hides the tray entry, but keeps the presenter for a later menu.
void GtkApplicationMenu::setMainMenu(std::shared_ptr<const Menu> menu) {
    menu_ = std::move(menu);
    disconnectKeyEquivalents();
    if (menu_) connectKeyEquivalents(menu_->items);
    if (menu_ && presenter_ == Presenter::none) createPresenter();

    GtkWidget* previous = std::exchange(widget_, nullptr);
    defaultItem_ = nullptr;
    if (menu_) {
        auto rows = trayItems(menu_->items);
        if (presenter_ == Presenter::statusNotifierItem) rows = withoutKeyEquivalents(std::move(rows));
        widget_ = buildMenu(rows);
        // A new menu has a floating reference; sinking it makes this object the owner.
        g_object_ref_sink(widget_);
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget_));
        GList* child = children;
        for (const MenuItem& row : rows) {
            // Rows and children are walked in step, which relies on buildMenu adding one child per
            // row in the same order. If several rows are marked as default, the last one wins.
            if (row.isDefault && !row.separator) defaultItem_ = GTK_WIDGET(child->data);
            child = child->next;
        }
        g_list_free(children);
        // Its key equivalents while it is open: the keyboard then goes to the menu's own window.
        gtk_window_add_accel_group(GTK_WINDOW(gtk_widget_get_toplevel(widget_)), keyEquivalents_);
    }
    if (indicator_) {
        // The indicator looks for its target in a new menu: an item of the old one must be gone first.
        app_indicator_set_secondary_activate_target(indicator_, nullptr);
        if (widget_) app_indicator_set_menu(indicator_, GTK_MENU(widget_));
        app_indicator_set_secondary_activate_target(indicator_, defaultItem_);
        // Without a menu the indicator is only made passive, which hides it.
        app_indicator_set_status(indicator_, widget_ ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    }
    if (statusIcon_) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(GTK_STATUS_ICON(statusIcon_), widget_ != nullptr);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    // Only now does nothing here refer to the old widget any more.
    if (previous) {
        gtk_widget_destroy(previous);
        g_object_unref(previous);
    }
}

void GtkApplicationMenu::onStatusIconPopUp(GObject*, guint, guint, gpointer self) {
    static_cast<GtkApplicationMenu*>(self)->popUpAtPointer();
}

// A plain click runs the default item if the menu has one, and otherwise opens the menu as the
// secondary click does.
void GtkApplicationMenu::onStatusIconActivate(GObject*, gpointer self) {
    auto* menu = static_cast<GtkApplicationMenu*>(self);
    if (menu->defaultItem_) {
        gtk_menu_item_activate(GTK_MENU_ITEM(menu->defaultItem_));
    } else {
        menu->popUpAtPointer();
    }
}

void GtkApplicationMenu::popUpAtPointer() {
    // With no event given, GTK uses the one being handled to place the menu and to tell which
    // button opened it.
    if (widget_) gtk_menu_popup_at_pointer(GTK_MENU(widget_), nullptr);
}

// Answers false when no window of ours has a focused widget, since performEditCommand accepts
// null.
bool GtkApplicationMenu::sendEditCommand(EditCommand command) { return performEditCommand(focusedWidget(), command); }

}  // namespace plovtern::gtk
