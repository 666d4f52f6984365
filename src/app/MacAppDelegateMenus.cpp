// The main menu and each pet's context menu.
#include "app/MacAppDelegate.hpp"

namespace plovtern {

std::shared_ptr<const Menu> MacAppDelegate::makePetContextMenu(const std::string&) {
    return std::make_shared<Menu>();
}

}  // namespace plovtern
