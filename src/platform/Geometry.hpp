#pragma once

#include <cmath>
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
    double midX() const { return (minX() + maxX()) * 0.5; }
    double midY() const { return (minY() + maxY()) * 0.5; }
    bool isEmpty() const { return !(size.width > 0) || !(size.height > 0); }
    // The common area; empty when the rectangles only touch or are apart.
    Rect intersection(const Rect& other) const;
    bool intersects(const Rect& other) const { return !intersection(other).isEmpty(); }
    // Minimum edges inside, maximum edges outside.
    bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }

    bool operator==(const Rect&) const = default;
};

struct EdgeInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
    bool operator==(const EdgeInsets&) const = default;
};

// x' = a x + c y + tx, y' = b x + d y + ty. scaled/rotated put the new step before this map,
// as the platform's scale and rotate of a transform do.
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    bool isIdentity() const { return *this == AffineTransform{}; }
    AffineTransform scaled(double sx, double sy) const { return {a * sx, b * sx, c * sy, d * sy, tx, ty}; }
    AffineTransform rotated(double radians) const {
        const double s = std::sin(radians), k = std::cos(radians);
        return {k * a + s * c, k * b + s * d, -s * a + k * c, -s * b + k * d, tx, ty};
    }
    std::optional<AffineTransform> inverted() const {
        const double det = a * d - b * c;
        if (det == 0 || !std::isfinite(det)) return std::nullopt;
        return AffineTransform{d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
    }
    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    bool operator==(const AffineTransform&) const = default;
};

// The platform's rectangle text, "{{x, y}, {w, h}}", numbers in their
// shortest round-trip form ("{{10.5, 20}, {256, 256}}").
std::string rectToString(const Rect& rect);
// Reads the text back leniently, as the platform does: the first four numbers
// found, in order; missing ones are 0.
Rect rectFromString(std::string_view text);

}  // namespace plovtern
