#pragma once

// The pointer as the native behavior loop last sampled it, and how fast it has moved since.

#include "platform/Geometry.hpp"

namespace plovtern {

// Main executor only; times are uptime seconds.
class PointerSampler {
public:
    // Points a second from the last sample to the pointer at `location` now; a gap under a millisecond counts as
    // one, so that two samples in the same instant give no infinite speed.
    double speedTo(Point location, double now) const;
    // Takes the last sample's place; answers speedTo(location, now) measured before.
    double record(Point location, double now);
    Point lastLocation() const { return lastLocation_; }
    double lastSampleAt() const { return lastSampleAt_; }

private:
    Point lastLocation_;
    double lastSampleAt_ = 0;
};

}  // namespace plovtern
