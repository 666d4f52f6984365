/*
 * Reads typed values out of a JSON object by key and reports whatever does not fit through one
 * failure handler. The required readers look the key up with member, the optional ones with
 * optional, and both pass the value found to the matching as-converter, which checks its type. In
 * the converters the key serves only to name the field in a report. Each failure goes through
 * failWith, which never returns, so code after a check can rely on it having passed.
 */
#include "platform/JSONFields.hpp"

#include <cmath>
#include <stdexcept>

namespace plovtern {

// The handler fail_ is expected to throw its own exception; the logic_error catches one that
// returns, since callers go on to dereference what they checked or have no value to return. The
// problem carries the key as a view and the value as a pointer, so a handler must copy whatever
// should outlive the call.
void JSONFields::failWith(JSONFieldProblem::Kind kind, std::string_view key, JSONFieldType expected,
                          const JSONValue* value) const {
    fail_(JSONFieldProblem{kind, key, expected, value});
    throw std::logic_error("a JSON field failure did not throw");
}

// Only an absent key counts as missing here; a key holding null is returned like any other value
// and left to the converter. The expected type is not checked, it only goes into the report.
const JSONValue& JSONFields::member(std::string_view key, JSONFieldType expected) const {
    const auto found = object_.find(std::string(key));
    if (found == object_.end()) failWith(JSONFieldProblem::Kind::missing, key, expected);
    return found->second;
}

const JSONValue& JSONFields::required(std::string_view key) const { return member(key, JSONFieldType::any); }

// Absent and null are treated alike, so the optional readers give an empty result for both. A
// value of the wrong type is still a failure: "3" under a key read by optionalInteger is reported,
// not skipped.
const JSONValue* JSONFields::optional(std::string_view key) const {
    const auto found = object_.find(std::string(key));
    if (found == object_.end() || found->second.isNull()) return nullptr;
    return &found->second;
}

const std::string& JSONFields::asString(const JSONValue& value, std::string_view key) const {
    if (const auto* text = value.string()) return *text;
    failWith(JSONFieldProblem::Kind::wrongType, key, JSONFieldType::string, &value);
}

double JSONFields::asNumber(const JSONValue& value, std::string_view key) const {
    if (const auto* number = value.number()) return *number;
    failWith(JSONFieldProblem::Kind::wrongType, key, JSONFieldType::number, &value);
}

std::int64_t JSONFields::asInteger(const JSONValue& value, std::string_view key) const {
    // A whole number written as one is taken exactly, also beyond 2^53.
    if (const auto exact = value.exactInteger()) return *exact;
    // Has an exact unsigned form but no signed one, as 9223372036854775808 would: a whole number
    // too large for the result, so it is reported as a range problem and not a type problem.
    if (value.exactUnsignedInteger()) failWith(JSONFieldProblem::Kind::outOfRange, key, JSONFieldType::integer, &value);
    const auto* number = value.number();
    // Numbers written as 3.0 or 1e3 pass, 2.5 is a wrong type. Infinity equals its own truncation,
    // so it needs the separate finite test.
    if (!number || !std::isfinite(*number) || std::trunc(*number) != *number) {
        failWith(JSONFieldProblem::Kind::wrongType, key, JSONFieldType::integer, &value);
    }
    // 2^63 itself is out of range; every whole double below it converts exactly.
    if (*number < -9223372036854775808.0 || *number >= 9223372036854775808.0) {
        failWith(JSONFieldProblem::Kind::outOfRange, key, JSONFieldType::integer, &value);
    }
    // Converting a double outside the int64 range is undefined behaviour, so this must stay behind
    // the range check.
    return static_cast<std::int64_t>(*number);
}

bool JSONFields::asBool(const JSONValue& value, std::string_view key) const {
    if (const auto* boolean = value.boolean()) return *boolean;
    failWith(JSONFieldProblem::Kind::wrongType, key, JSONFieldType::boolean, &value);
}

const JSONValue::Object& JSONFields::asObject(const JSONValue& value, std::string_view key) const {
    if (const auto* object = value.object()) return *object;
    failWith(JSONFieldProblem::Kind::wrongType, key, JSONFieldType::object, &value);
}

const JSONValue::Array& JSONFields::asArray(const JSONValue& value, std::string_view key) const {
    if (const auto* array = value.array()) return *array;
    failWith(JSONFieldProblem::Kind::wrongType, key, JSONFieldType::array, &value);
}

// All or nothing: the first element that is not a string fails the whole read, and an empty array
// gives an empty vector. A value that is no array at all is reported by asArray, with array as the
// expected type.
std::vector<std::string> JSONFields::asStrings(const JSONValue& value, std::string_view key) const {
    const auto& array = asArray(value, key);
    std::vector<std::string> strings;
    strings.reserve(array.size());
    for (const auto& element : array) {
        const auto* text = element.string();
        // Reports the offending element, not the array around it.
        if (!text) failWith(JSONFieldProblem::Kind::wrongType, key, JSONFieldType::stringArray, &element);
        strings.push_back(*text);
    }
    return strings;
}

const std::string& JSONFields::requiredString(std::string_view key) const {
    return asString(member(key, JSONFieldType::string), key);
}
double JSONFields::requiredNumber(std::string_view key) const {
    return asNumber(member(key, JSONFieldType::number), key);
}
std::int64_t JSONFields::requiredInteger(std::string_view key) const {
    return asInteger(member(key, JSONFieldType::integer), key);
}
bool JSONFields::requiredBool(std::string_view key) const { return asBool(member(key, JSONFieldType::boolean), key); }
const JSONValue::Object& JSONFields::requiredObject(std::string_view key) const {
    return asObject(member(key, JSONFieldType::object), key);
}
const JSONValue::Array& JSONFields::requiredArray(std::string_view key) const {
    return asArray(member(key, JSONFieldType::array), key);
}
std::vector<std::string> JSONFields::requiredStrings(std::string_view key) const {
    return asStrings(member(key, JSONFieldType::stringArray), key);
}

// Returns a copy, unlike requiredString, which returns a reference.
std::optional<std::string> JSONFields::optionalString(std::string_view key) const {
    if (const auto* value = optional(key)) return asString(*value, key);
    return std::nullopt;
}
std::optional<double> JSONFields::optionalNumber(std::string_view key) const {
    if (const auto* value = optional(key)) return asNumber(*value, key);
    return std::nullopt;
}
std::optional<std::int64_t> JSONFields::optionalInteger(std::string_view key) const {
    if (const auto* value = optional(key)) return asInteger(*value, key);
    return std::nullopt;
}
std::optional<bool> JSONFields::optionalBool(std::string_view key) const {
    if (const auto* value = optional(key)) return asBool(*value, key);
    return std::nullopt;
}
// Gives a pointer, not a copy, with nullptr standing for absent or null.
const JSONValue::Object* JSONFields::optionalObject(std::string_view key) const {
    if (const auto* value = optional(key)) return &asObject(*value, key);
    return nullptr;
}
const JSONValue::Array* JSONFields::optionalArray(std::string_view key) const {
    if (const auto* value = optional(key)) return &asArray(*value, key);
    return nullptr;
}
// An empty array still gives a vector, so callers can tell [] from a key that is absent or null.
std::optional<std::vector<std::string>> JSONFields::optionalStrings(std::string_view key) const {
    if (const auto* value = optional(key)) return asStrings(*value, key);
    return std::nullopt;
}

}  // namespace plovtern
