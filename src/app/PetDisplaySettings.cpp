/*
 * Reads a pet's scale and opacity from its JSON configuration and fits both to the policy. Each
 * number or its default goes through clamped(), so a default outside the range is limited too.
 */
#include "app/PetDisplaySettings.hpp"

#include <algorithm>
#include <cmath>

namespace plovtern {

namespace {

// A missing key and a value of another type, such as the string "1.5", both give the fallback.
double numberOr(const JSONValue::Object& config, const char* key, double fallback) {
    const auto it = config.find(key);
    if (it == config.end()) return fallback;
    const double* number = it->second.number();
    return number ? *number : fallback;
}

}  // namespace

std::optional<PetDisplaySettings> PetDisplaySettings::fromConfig(const std::optional<JSONValue>& config,
                                                                 const DesktopPolicyProvider& policyProvider) {
    const JSONValue::Object* object = config ? config->object() : nullptr;
    if (object == nullptr) return std::nullopt;
    const auto& display = policyProvider.policy.display;
    return PetDisplaySettings{
        .scale = clamped(numberOr(*object, "scale", display.defaultScale), display.scaleRange),
        .opacity = clamped(numberOr(*object, "opacity", display.defaultOpacity), display.opacityRange),
    };
}

double PetDisplaySettings::clamped(double value, const std::vector<double>& range) {
    // The policy only means something with a low and a high end; anything else shows the pet as it is.
    if (range.size() != 2) return 1.0;
    // Comparisons with NaN are false, so the min and max below would let it through unchanged.
    if (std::isnan(value)) return range[0];
    // With a range of 0.5 to 2.0, 3.0 becomes 2.0 and 0.1 becomes 0.5.
    return std::min(std::max(value, range[0]), range[1]);
}

}  // namespace plovtern
