#pragma once

#include <optional>

#include "platform/JSONValue.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// A pet's size factor and window alpha, from its configuration, each clamped to the policy's range.
struct PetDisplaySettings {
    double scale = 1.0;
    double opacity = 1.0;
    bool operator==(const PetDisplaySettings&) const = default;

    // None for a configuration that is absent or no object. "scale" and "opacity" that are no numbers take
    // the policy's defaults; a range without exactly two entries fixes its value at 1.0.
    static std::optional<PetDisplaySettings> fromConfig(const std::optional<JSONValue>& config,
                                                        const DesktopPolicyProvider& policyProvider);
    // One value clamped to a two-number range (NaN takes the lower bound); 1.0 for any other range.
    static double clamped(double value, const std::vector<double>& range);
};

}  // namespace plovtern
