#pragma once

// JSON values written as text in the tests, and their compact text.

#include <nlohmann/json.hpp>
#include <string>

#include "platform/JSONValue.hpp"

namespace plovtern::testing {

inline JSONValue json(const std::string& document) { return *JSONValue::fromAny(nlohmann::json::parse(document)); }
inline std::string text(const JSONValue& value) { return value.foundationValue().dump(); }
// The document's compact text.
inline std::string normalized(const std::string& document) { return nlohmann::json::parse(document).dump(); }

}  // namespace plovtern::testing
