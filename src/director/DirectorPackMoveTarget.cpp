#include "director/DirectorPackMoveTarget.hpp"

#include <array>

namespace plovtern {

namespace {
constexpr std::array allTargetScreens{DesktopWindowTargetScreen::current, DesktopWindowTargetScreen::next,
                                      DesktopWindowTargetScreen::previous, DesktopWindowTargetScreen::leftmost,
                                      DesktopWindowTargetScreen::rightmost};
}  // namespace

std::string_view toString(DesktopWindowTargetScreen screen) {
    switch (screen) {
        case DesktopWindowTargetScreen::current: return "current";
        case DesktopWindowTargetScreen::next: return "next";
        case DesktopWindowTargetScreen::previous: return "previous";
        case DesktopWindowTargetScreen::leftmost: return "leftmost";
        case DesktopWindowTargetScreen::rightmost: return "rightmost";
    }
    return "current";
}

std::optional<DesktopWindowTargetScreen> desktopWindowTargetScreenFromString(std::string_view raw) {
    for (const auto screen : allTargetScreens) {
        if (toString(screen) == raw) return screen;
    }
    return std::nullopt;
}

}  // namespace plovtern
