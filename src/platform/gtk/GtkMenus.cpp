/*
 * Turns a tree of menu items into GTK widgets, one nested menu for each non-empty submenu. Each
 * action is copied to the heap and handed to its widget's signal handler, which frees it on
 * disconnection, so the menu does not depend on the item list once built.
 */
#include "platform/gtk/GtkMenus.hpp"

#include <functional>

namespace plovtern::gtk {

namespace {

void runAction(GtkMenuItem*, gpointer action) { (*static_cast<std::function<void()>*>(action))(); }

void deleteAction(gpointer action, GClosure*) { delete static_cast<std::function<void()>*>(action); }

}  // namespace

bool acceleratorOf(const MenuItem& item, guint& key, GdkModifierType& modifiers) {
    // Takes one byte only, so a character of several UTF-8 bytes gives no accelerator; both
    // outputs are then left unset.
    if (item.keyEquivalent.size() != 1) return false;
    const char typed = item.keyEquivalent[0];
    const guint keyval = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(typed)));
    key = gdk_keyval_to_lower(keyval);
    int mask = 0;
    if (item.keyEquivalentModifiers & keyModifier::command) mask |= GDK_CONTROL_MASK;
    // GDK calls a key without case both upper and lower, hence the two tests: "Q" becomes q with
    // Shift, while "1" gets no Shift of its own.
    const bool upperCase = gdk_keyval_is_upper(keyval) && !gdk_keyval_is_lower(keyval);
    if ((item.keyEquivalentModifiers & keyModifier::shift) || upperCase) mask |= GDK_SHIFT_MASK;
    modifiers = static_cast<GdkModifierType>(mask);
    return key != 0;
}

GtkWidget* buildMenu(const std::vector<MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : items) {
        GtkWidget* widget = nullptr;
        const std::string& label = item.title.empty() ? item.submenuTitle : item.title;
        if (item.separator) {
            widget = gtk_separator_menu_item_new();
        } else if (item.checkable || item.checked) {
            widget = gtk_check_menu_item_new_with_label(label.c_str());
            // Must come before the action is connected: changing the state emits "activate", which
            // would run the action while the menu is being built.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        } else {
            widget = gtk_menu_item_new_with_label(label.c_str());
        }
        if (!item.separator) {
            gtk_widget_set_sensitive(widget, item.enabled);
            guint key = 0;
            GdkModifierType modifiers{};
            if (acceleratorOf(item, key, modifiers)) {
                // Only draws the shortcut beside the label; pressing the keys does nothing through
                // this call.
                gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), key, modifiers);
            }
            if (!item.submenu.empty()) gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), buildMenu(item.submenu));
            // Calling an empty std::function throws, so an item without an action gets no handler.
            if (item.action)
                g_signal_connect_data(widget, "activate", G_CALLBACK(runAction), new std::function<void()>(item.action),
                                      deleteAction, GConnectFlags(0));
        }
        gtk_widget_show(widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    return menu;
}

}  // namespace plovtern::gtk
