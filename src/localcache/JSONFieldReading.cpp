#include "localcache/JSONFieldReading.hpp"

#include <cmath>
#include <limits>

namespace plovtern::jsonfield {

using json = nlohmann::json;

namespace {

[[noreturn]] void wrongType(const json& value, const char* key, const char* expected) {
    throw json::type_error::create(302, std::string("type of \"") + key + "\" must be " + expected, &value);
}

}  // namespace

const json& required(const json& object, const char* key) {
    if (!object.is_object()) wrongType(object, key, "inside an object");
    const auto found = object.find(key);
    if (found == object.end()) {
        throw json::out_of_range::create(403, std::string("key '") + key + "' not found", &object);
    }
    return *found;
}

const json& requiredArray(const json& object, const char* key) {
    const auto& value = required(object, key);
    if (!value.is_array()) wrongType(value, key, "array");
    return value;
}

const json& requiredObject(const json& object, const char* key) {
    const auto& value = required(object, key);
    if (!value.is_object()) wrongType(value, key, "object");
    return value;
}

std::string requiredString(const json& object, const char* key) {
    const auto& value = required(object, key);
    if (!value.is_string()) wrongType(value, key, "string");
    return value.get<std::string>();
}

std::int64_t requiredInteger(const json& object, const char* key) {
    const auto& value = required(object, key);
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            wrongType(value, key, "a 64-bit integer");
        }
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (std::trunc(number) == number && number >= -9223372036854775808.0 && number < 9223372036854775808.0) {
            return static_cast<std::int64_t>(number);
        }
    }
    wrongType(value, key, "a 64-bit integer");
}

double requiredNumber(const json& object, const char* key) {
    const auto& value = required(object, key);
    if (!value.is_number()) wrongType(value, key, "number");
    return value.get<double>();
}

std::vector<std::string> requiredStrings(const json& object, const char* key) {
    const auto& value = requiredArray(object, key);
    std::vector<std::string> strings;
    strings.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) wrongType(element, key, "array of strings");
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

std::optional<std::string> optionalString(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) wrongType(*found, key, "string");
    return found->get<std::string>();
}

std::optional<double> optionalNumber(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_number()) wrongType(*found, key, "number");
    return found->get<double>();
}

}  // namespace plovtern::jsonfield
