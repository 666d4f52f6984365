#pragma once

#include <any>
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
    std::any representedObject;  // what the action is about, e.g. a pet id
};

struct Menu {
    std::vector<MenuItem> items;
};

}  // namespace plovtern
