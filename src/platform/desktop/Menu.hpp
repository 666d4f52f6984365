#pragma once

#include <functional>
#include <string>
#include <vector>

namespace plovtern {

// Just enough for a context menu.
struct MenuItem {
    std::string title;
    std::function<void()> action;
    bool enabled = true;
    bool checked = false;
    bool separator = false;
    std::vector<MenuItem> submenu;
};

struct Menu {
    std::vector<MenuItem> items;
};

}  // namespace plovtern
