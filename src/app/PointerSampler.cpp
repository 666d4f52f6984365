/*
 * Measures speed against the one stored sample, which record() replaces.
 */
#include "app/PointerSampler.hpp"

#include <algorithm>
#include <cmath>

namespace plovtern {

double PointerSampler::speedTo(Point location, double now) const {
    const double distance = std::hypot(location.x - lastLocation_.x, location.y - lastLocation_.y);
    // A negative gap is raised too: 5 points then give 5000.
    return distance / std::max(now - lastSampleAt_, 0.001);
}

double PointerSampler::record(Point location, double now) {
    // Must precede the assignments, after which the distance would be zero.
    const double speed = speedTo(location, now);
    lastLocation_ = location;
    lastSampleAt_ = now;
    return speed;
}

}  // namespace plovtern
