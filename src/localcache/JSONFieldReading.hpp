#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace plovtern::jsonfield {

// Strict readers for the cache's own JSON files. A missing required key or a value of the wrong
// type throws nlohmann's out_of_range or type_error, as a generated decoder would; an optional
// key that is missing or null reads as nullopt. Unknown keys are never looked at.

const nlohmann::json& required(const nlohmann::json& object, const char* key);
const nlohmann::json& requiredArray(const nlohmann::json& object, const char* key);
const nlohmann::json& requiredObject(const nlohmann::json& object, const char* key);
std::string requiredString(const nlohmann::json& object, const char* key);
// A signed 64-bit integer; an integral number written with a fraction (3.0) reads as 3.
std::int64_t requiredInteger(const nlohmann::json& object, const char* key);
double requiredNumber(const nlohmann::json& object, const char* key);
std::vector<std::string> requiredStrings(const nlohmann::json& object, const char* key);
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key);
std::optional<double> optionalNumber(const nlohmann::json& object, const char* key);

}  // namespace plovtern::jsonfield
