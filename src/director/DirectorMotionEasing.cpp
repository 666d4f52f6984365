/*
 * Converts motion curves to and from their names and evaluates them as a share of the way from 0
 * to 1.
 */
#include "director/DirectorMotionEasing.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace plovtern {

std::string_view toString(DirectorMotionEasing easing) {
    switch (easing) {
        case DirectorMotionEasing::linear: return "linear";
        case DirectorMotionEasing::easeIn: return "easeIn";
        case DirectorMotionEasing::easeOut: return "easeOut";
        case DirectorMotionEasing::easeInOut: return "easeInOut";
        case DirectorMotionEasing::spring: return "spring";
    }
    return "linear";
}

// Searches by toString, so each name is spelled once; a new curve has to join
// allDirectorMotionEasings as well or its name is not recognised.
std::optional<DirectorMotionEasing> directorMotionEasingFromString(std::string_view raw) {
    for (auto easing : allDirectorMotionEasings) {
        if (toString(easing) == raw) return easing;
    }
    return std::nullopt;
}

double value(DirectorMotionEasing easing, double progress) {
    // Written so that NaN lands on 0.
    if (!(progress > 0)) return 0;
    if (progress >= 1) return 1;
    const double p = progress;
    switch (easing) {
        case DirectorMotionEasing::linear: return p;
        case DirectorMotionEasing::easeIn: return p * p;
        case DirectorMotionEasing::easeOut: return 1 - (1 - p) * (1 - p);
        case DirectorMotionEasing::easeInOut:
            // The halves meet at 0.5; a progress of 0.75 gives 1 - 0.5 * 0.5 / 2 = 0.875.
            return p < 0.5 ? 2 * p * p : 1 - (2 - 2 * p) * (2 - 2 * p) / 2;
        case DirectorMotionEasing::spring:
            // At a progress of 0.25 the cosine is -1 and the raw value about 1.22, held at 1.
            return std::clamp(1 - std::exp(-6 * p) * std::cos(4 * std::numbers::pi * p), 0.0, 1.0);
    }
    return p;
}

}  // namespace plovtern
