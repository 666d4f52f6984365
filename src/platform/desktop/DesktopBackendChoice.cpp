/*
 * Picks the desktop backend from environment variables alone. A recognised override wins; when it
 * is absent, empty or unknown, the display variables decide, and the Wayland test is then used
 * again for forceX11.
 */
#include "platform/desktop/DesktopBackendChoice.hpp"

#include <string>

#include "platform/Log.hpp"

namespace plovtern {

std::string_view toString(DesktopBackendKind kind) {
    switch (kind) {
        case DesktopBackendKind::gtk: return "gtk";
        case DesktopBackendKind::headless: return "headless";
    }
    return "headless";
}

std::optional<DesktopBackendKind> desktopBackendKindFromString(std::string_view text) {
    if (text == "gtk") return DesktopBackendKind::gtk;
    if (text == "headless") return DesktopBackendKind::headless;
    return std::nullopt;
}

namespace {

bool isSet(const Environment& environment, std::string_view name) {
    const auto value = environment.value(name);
    return value && !value->empty();
}

}  // namespace

DesktopBackendChoice chooseDesktopBackend(const Environment& environment) {
    std::optional<DesktopBackendKind> kind;
    if (const auto forced = environment.value("PLOVTERN_DESKTOP_BACKEND"); forced && !forced->empty()) {
        kind = desktopBackendKindFromString(*forced);
        if (!kind)
            log("Plovtern desktop backend: ignoring PLOVTERN_DESKTOP_BACKEND=" + *forced +
                " (expected gtk or headless)");
    }
    const bool wayland = isSet(environment, "WAYLAND_DISPLAY");
    // Either display variable is enough for gtk, since || binds tighter than the conditional.
    if (!kind) kind = isSet(environment, "DISPLAY") || wayland ? DesktopBackendKind::gtk : DesktopBackendKind::headless;
    // forceX11 follows the final kind, forced or detected: gtk with WAYLAND_DISPLAY set gives
    // {gtk, true}, while headless gives false even in a Wayland session.
    return {*kind, *kind == DesktopBackendKind::gtk && wayland};
}

}  // namespace plovtern
