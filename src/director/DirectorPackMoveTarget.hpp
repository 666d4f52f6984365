#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace plovtern {

// A screen among the visible screens ordered left to right, seen from the one holding the pet window.
enum class DesktopWindowTargetScreen { current, next, previous, leftmost, rightmost };

std::string_view toString(DesktopWindowTargetScreen screen);
// Exact, case-sensitive names; nullopt for anything else.
std::optional<DesktopWindowTargetScreen> desktopWindowTargetScreenFromString(std::string_view raw);

// Where a director move sends the pet window.
struct DirectorPackMoveTarget {
    struct Mouse {
        std::optional<DesktopWindowTargetScreen> screen;
        bool operator==(const Mouse&) const = default;
    };
    struct ScreenEdge {
        std::string edge;  // "left", "right", "top", "bottom" or "nearest"
        std::optional<std::int64_t> insetPx;
        std::optional<DesktopWindowTargetScreen> screen;
        bool operator==(const ScreenEdge&) const = default;
    };
    struct CrossScreenEdge {
        std::optional<DesktopWindowTargetScreen> screen;
        std::optional<std::int64_t> insetPx;
        bool preserveY = false;
        bool operator==(const CrossScreenEdge&) const = default;
    };
    struct Point {
        double x = 0, y = 0;  // screen points, y upward
        bool operator==(const Point&) const = default;
    };
    struct SafePoint {
        std::string slot;  // "center", "bottomLeft", "random"; anything else is the bottom-right slot
        std::optional<DesktopWindowTargetScreen> screen;
        bool operator==(const SafePoint&) const = default;
    };
    std::variant<Mouse, ScreenEdge, CrossScreenEdge, Point, SafePoint> value;
    bool operator==(const DirectorPackMoveTarget&) const = default;
};

}  // namespace plovtern
