#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plovtern {

// Screen geometry in points: origin at the lower left of the primary display, y upward.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    double minX() const;
    double maxX() const;
    double minY() const;
    double maxY() const;
    bool isEmpty() const { return !(size.width > 0) || !(size.height > 0); }
    // The common area; empty when the rectangles only touch or are apart.
    Rect intersection(const Rect& other) const;
    bool intersects(const Rect& other) const { return !intersection(other).isEmpty(); }

    bool operator==(const Rect&) const = default;
};

// The platform's rectangle text, "{{x, y}, {w, h}}", numbers in their
// shortest round-trip form ("{{10.5, 20}, {256, 256}}").
std::string rectToString(const Rect& rect);
// Reads the text back leniently, as the platform does: the first four numbers
// found, in order; missing ones are 0.
Rect rectFromString(std::string_view text);

}  // namespace plovtern
