#pragma once

namespace plovtern {

// Margins in points between a window's edges and what it shows. Kept here until the platform's geometry
// header carries the same record; it then becomes an include of that header.
struct EdgeInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
    bool operator==(const EdgeInsets&) const = default;
};

}  // namespace plovtern
