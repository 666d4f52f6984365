#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Geometry.hpp"

namespace plovtern {

using DisplayId = std::uint32_t;

struct Screen {
    DisplayId displayId = 0;
    Rect frame;
    Rect visibleFrame;  // without the system bar and dock
    double backingScaleFactor = 1;
    bool operator==(const Screen&) const = default;
};

class Screens {
public:
    virtual ~Screens() = default;
    virtual std::vector<Screen> screens() const = 0;          // system order, the primary first
    virtual std::optional<Screen> primaryScreen() const = 0;  // origin (0, 0); the "main screen"
};

// A display as a backend knows it: where it sits in screen points and in top-left global coordinates.
struct DisplayPlacement {
    Rect frame;
    Rect topLeftBounds;
};

// A top-left global rectangle (window lists, X11) in screen points: converted through the first display
// whose top-left bounds it intersects, else against the primary frame's height ((0,0,1280,800) without one).
Rect screenRectFromTopLeftGlobal(const Rect& bounds, const std::vector<DisplayPlacement>& displays,
                                 const std::optional<Rect>& primaryFrame);

}  // namespace plovtern
