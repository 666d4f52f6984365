#pragma once

#include <nlohmann/json_fwd.hpp>

#include "platform/JSONValue.hpp"

namespace plovtern {

// Coding through nlohmann's machinery, for records that hold JSONValue fields.
// Decoding throws DecodingError "Unsupported JSON value" for anything else.
void to_json(nlohmann::json& json, const JSONValue& value);
void from_json(const nlohmann::json& json, JSONValue& value);

}  // namespace plovtern
