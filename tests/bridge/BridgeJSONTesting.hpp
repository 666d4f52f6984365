#pragma once

// Between the JSON documents the tests write and the JSON values the bridge host takes and answers.

#include <nlohmann/json.hpp>

#include "platform/JSONValue.hpp"

namespace plovtern::testing {

inline JSONValue value(const nlohmann::json& tree) { return *JSONValue::fromAny(tree); }
inline nlohmann::json tree(const JSONValue& value) { return value.foundationValue(); }

}  // namespace plovtern::testing
