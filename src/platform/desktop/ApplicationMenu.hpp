#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/desktop/Menu.hpp"

namespace plovtern {

// The standard editing commands a menu sends to whatever has keyboard focus.
enum class EditCommand { undo, redo, cut, copy, paste, selectAll };

std::string_view toString(EditCommand command);
// From a menu command name: "undo:", "redo:", "cut:", "copy:", "paste:", "selectAll:".
std::optional<EditCommand> editCommandFromMenuCommand(std::string_view command);

// Where the application's main menu is shown (the desktop's tray on Linux) and where its editing commands
// go. Main thread only.
class ApplicationMenu {
public:
    virtual ~ApplicationMenu() = default;
    // Shows `menu` as the application's main menu in place of the one before; null removes it.
    virtual void setMainMenu(std::shared_ptr<const Menu> menu) = 0;
    virtual std::shared_ptr<const Menu> mainMenu() const = 0;
    // Sends the command to the focused widget of the application's active window; false when nothing there
    // takes it.
    virtual bool sendEditCommand(EditCommand command) = 0;
};

}  // namespace plovtern
