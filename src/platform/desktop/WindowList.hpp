#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.hpp"

namespace plovtern {

struct WindowInfo {
    std::uint64_t windowNumber = 0;
    Rect bounds;  // screen points (the backend converted them)
    std::int32_t ownerProcessId = 0;
    std::string ownerName;
    std::int64_t layer = 0;
    std::optional<std::string> title;
    bool fullscreen = false;  // covers its display as a fullscreen window
    double alpha = 1;         // 0 is fully transparent
    bool operator==(const WindowInfo&) const = default;
};

class WindowList {
public:
    virtual ~WindowList() = default;
    // On-screen windows front to back, desktop elements excluded; nullopt when unavailable.
    // Thread-safe; may block: call it off the main executor.
    virtual std::optional<std::vector<WindowInfo>> onScreenWindows() const = 0;
};

}  // namespace plovtern
