/*
 * Lets GoogleTest print rectangles, points and insets as coordinates in failed comparisons; the
 * overloads must stay in the namespace of these types, where argument-dependent lookup finds them.
 */
#pragma once

#include <ostream>

#include "platform/Geometry.hpp"

// Readable rectangles and insets in failure messages.
namespace plovtern {

inline void PrintTo(const Rect& rect, std::ostream* out) { *out << rectToString(rect); }
inline void PrintTo(const Point& point, std::ostream* out) { *out << "(" << point.x << ", " << point.y << ")"; }
inline void PrintTo(const EdgeInsets& insets, std::ostream* out) {
    *out << "{top " << insets.top << ", left " << insets.left << ", bottom " << insets.bottom << ", right "
         << insets.right << "}";
}

}  // namespace plovtern
