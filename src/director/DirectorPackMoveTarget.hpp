#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/JSONValue.hpp"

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

    // Reads a moveTo step's "target"; nullptr when the step has none, which fails like an empty target.
    // Throws DesktopBridgeFailure "cache_manifest_schema_invalid" at the first failed check.
    static DirectorPackMoveTarget read(const JSONValue* json);
};

}  // namespace plovtern
