/*
 * Hooks JSONValue into nlohmann::json's conversions in both directions; a value that cannot be
 * converted throws DecodingError before the target is assigned.
 */
#include "policy/JSONValueCoding.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "policy/PolicyDecoding.hpp"

namespace plovtern {

void to_json(nlohmann::json& json, const JSONValue& value) { json = value.foundationValue(); }

void from_json(const nlohmann::json& json, JSONValue& value) {
    auto converted = JSONValue::fromAny(json);
    if (!converted) throw DecodingError("", "Unsupported JSON value");
    value = std::move(*converted);
}

}  // namespace plovtern
