#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plovtern {

// Modifier keys of a key equivalent; "command" is the platform's primary shortcut modifier (Ctrl here).
using KeyModifiers = std::uint32_t;
namespace keyModifier {
inline constexpr KeyModifiers command = 1u << 0;
inline constexpr KeyModifiers shift = 1u << 1;
}  // namespace keyModifier

// One row of a menu: a command, a switch (checkable, shown with its state), a separator, or the title of a
// submenu. A backend shows it as it is and calls `action` when the user chooses it.
struct MenuItem {
    std::string title;
    std::function<void()> action;
    bool enabled = true;
    bool checked = false;
    bool separator = false;
    std::vector<MenuItem> submenu;
    std::any representedObject;  // what the action is about, e.g. a pet id
    // Shown with a check box whatever its state (a switch), not only when checked.
    bool checkable = false;
    // A key that chooses the item, as typed ("q", "Z"); empty for none.
    std::string keyEquivalent;
    KeyModifiers keyEquivalentModifiers = keyModifier::command;
    // Names the kind of item for whoever looks it up later, e.g. every switch of a behavior setting.
    std::string identifier;
    // An item without an action of its own sends this standard command to the application, which passes it
    // to whatever should answer it (quit to the application, editing commands to the focused text), e.g.
    // "terminate:" or "copy:".
    std::string command;
    std::string submenuTitle;
    // In the main menu: the item that activating the application's icon chooses (a click on the tray icon),
    // as a click on the Dock icon reopens an application on the original platform. At most one.
    bool isDefault = false;

    static MenuItem separatorItem() {
        MenuItem item;
        item.separator = true;
        return item;
    }
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

}  // namespace plovtern
