/*
 * Works out rectangle edges and overlaps where width or height may be negative, and turns
 * rectangles into text and back. The edge accessors put each pair of corners in order, and
 * intersection uses only those accessors, so it takes sizes of either sign. The text keeps origin
 * and size as stored, a negative width included.
 */
#include "platform/Geometry.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace plovtern {

namespace {

// A negative width or height extends the other way, as with the platform's rectangles.
double lowX(const Rect& r) { return std::min(r.origin.x, r.origin.x + r.size.width); }
double highX(const Rect& r) { return std::max(r.origin.x, r.origin.x + r.size.width); }
double lowY(const Rect& r) { return std::min(r.origin.y, r.origin.y + r.size.height); }
double highY(const Rect& r) { return std::max(r.origin.y, r.origin.y + r.size.height); }

std::string number(double value) {
    char buffer[64];
    // The shortest round-trip form of a double needs at most 24 characters, so the buffer holds
    // every value.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace

double Rect::minX() const { return lowX(*this); }
double Rect::maxX() const { return highX(*this); }
double Rect::minY() const { return lowY(*this); }
double Rect::maxY() const { return highY(*this); }

Rect Rect::intersection(const Rect& other) const {
    const double x0 = std::max(minX(), other.minX());
    const double x1 = std::min(maxX(), other.maxX());
    const double y0 = std::max(minY(), other.minY());
    const double y1 = std::min(maxY(), other.maxY());
    // Edges 0 to 10 and 10 to 20 give x0 = x1 = 10, so rectangles that only touch end here.
    if (!(x1 > x0) || !(y1 > y0)) return Rect{};
    return Rect{{x0, y0}, {x1 - x0, y1 - y0}};
}

std::string rectToString(const Rect& rect) {
    return "{{" + number(rect.origin.x) + ", " + number(rect.origin.y) + "}, {" + number(rect.size.width) + ", " +
           number(rect.size.height) + "}}";
}

Rect rectFromString(std::string_view text) {
    double values[4] = {0, 0, 0, 0};
    int found = 0;
    // strtod needs a terminating NUL, which a string_view does not promise.
    const std::string copy(text);
    const char* cursor = copy.c_str();
    while (*cursor != '\0' && found < 4) {
        const char c = *cursor;
        if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
            char* end = nullptr;
            const double value = std::strtod(cursor, &end);
            // A lone sign or dot parses as nothing and is stepped over below.
            if (end != cursor) {
                values[found++] = value;
                cursor = end;
                continue;
            }
        }
        ++cursor;
    }
    return Rect{{values[0], values[1]}, {values[2], values[3]}};
}

}  // namespace plovtern
