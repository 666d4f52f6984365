#pragma once

#include <string_view>

#include "platform/JSONValue.hpp"

namespace plovtern {

// One JSON document read straight into a JSONValue, with no parser tree in between. Reads what
// `JSONValue::fromAny(parseJSON(text))` reads and gives the same value (whole numbers exact, the last of
// duplicate members): malformed text and nesting deeper than maximumJSONNestingDepth throw the
// nlohmann::json::parse_error that parseJSON throws.
JSONValue readJSONText(std::string_view text);

}  // namespace plovtern
