#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/JSONParsing.hpp"
#include "platform/JSONValue.hpp"

namespace plovtern::testing {

// A value as a parser tree and a parser tree as a value, for building and comparing documents.
inline nlohmann::json jsonOf(const JSONValue& value) { return value.foundationValue(); }
inline JSONValue valueOf(const nlohmann::json& document) { return *JSONValue::fromAny(document); }

// The value of a JSON text that the test knows to be well formed.
inline JSONValue parse(std::string_view text) { return *JSONValue::fromAny(parseJSON(text)); }

}  // namespace plovtern::testing
