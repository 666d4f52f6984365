#pragma once

#include <gtk/gtk.h>

#include <vector>

#include "platform/desktop/Menu.hpp"

namespace plovtern::gtk {

// A floating GtkMenu showing `items`: separators, check items for switches (checked or not), submenus,
// insensitive items when disabled, accelerator labels for key equivalents (command as Ctrl). Choosing an item
// runs a copy of its action.
GtkWidget* buildMenu(const std::vector<MenuItem>& items);

// The accelerator a key equivalent stands for: an upper-case letter implies shift. False for none.
bool acceleratorOf(const MenuItem& item, guint& key, GdkModifierType& modifiers);

}  // namespace plovtern::gtk
