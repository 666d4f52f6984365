#pragma once

// What several of the runtime core's test files share.

#include <string_view>

#include "runtime_core/json.hpp"
#include "runtime_core/registry.hpp"

namespace plovtern::testing {

// The value of a JSON text that the test knows to be well formed.
inline plovtern_runtime::json::Value parse(std::string_view text) {
    return plovtern_runtime::json::toValue(plovtern_runtime::json::Document::parse(text).root());
}

// 150 seconds after the epoch, so memory times can be written as small numbers.
inline constexpr const char* kOccurredAt = "1970-01-01T00:02:30Z";

inline constexpr const char* kAllowedKey = "drive.sleepiness.nextSleepAllowedAt";

inline const plovtern_runtime::ThresholdSet& shippedThresholds() {
    static const plovtern_runtime::ThresholdSet thresholds = plovtern_runtime::RuntimeRegistry::shared().thresholds;
    return thresholds;
}

}  // namespace plovtern::testing
