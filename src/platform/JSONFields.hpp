#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JSONValue.hpp"

namespace plovtern {

// What a member was expected to hold (any: whatever it holds). An integer is a whole number from -2^63 up to,
// not including, 2^63.
enum class JSONFieldType { any, string, number, integer, boolean, object, array, stringArray };

// Why a member could not be read. Each caller words it its own way, so the texts its files and replies
// have always failed with stay as they are.
struct JSONFieldProblem {
    enum class Kind {
        missing,     // a required member is not there
        wrongType,   // the member, or for stringArray one of its elements, holds something else
        outOfRange,  // an integer member holds a whole number beyond what 64 bits hold
    };
    Kind kind;
    std::string_view key;
    JSONFieldType expected;
    const JSONValue* value = nullptr;  // what the member holds; nothing when it is missing
};

// Typed reading of one object's members. A required member that is missing, and any member of the wrong
// type, goes to `fail`, which throws the caller's error; an optional member that is missing or null reads as
// nothing. Members not asked for are never looked at.
class JSONFields {
public:
    // Must throw.
    using Failure = void (*)(const JSONFieldProblem& problem);

    JSONFields(const JSONValue::Object& object, Failure fail) : object_(object), fail_(fail) {}

    const JSONValue::Object& object() const { return object_; }

    const JSONValue& required(std::string_view key) const;
    // Nothing when the member is missing or null.
    const JSONValue* optional(std::string_view key) const;

    const std::string& requiredString(std::string_view key) const;
    std::optional<std::string> optionalString(std::string_view key) const;
    double requiredNumber(std::string_view key) const;
    std::optional<double> optionalNumber(std::string_view key) const;
    std::int64_t requiredInteger(std::string_view key) const;
    std::optional<std::int64_t> optionalInteger(std::string_view key) const;
    bool requiredBool(std::string_view key) const;
    std::optional<bool> optionalBool(std::string_view key) const;
    const JSONValue::Object& requiredObject(std::string_view key) const;
    const JSONValue::Object* optionalObject(std::string_view key) const;
    const JSONValue::Array& requiredArray(std::string_view key) const;
    const JSONValue::Array* optionalArray(std::string_view key) const;
    std::vector<std::string> requiredStrings(std::string_view key) const;
    std::optional<std::vector<std::string>> optionalStrings(std::string_view key) const;

    // The typed payload of a member already found.
    const std::string& asString(const JSONValue& value, std::string_view key) const;
    double asNumber(const JSONValue& value, std::string_view key) const;
    std::int64_t asInteger(const JSONValue& value, std::string_view key) const;
    bool asBool(const JSONValue& value, std::string_view key) const;
    const JSONValue::Object& asObject(const JSONValue& value, std::string_view key) const;
    const JSONValue::Array& asArray(const JSONValue& value, std::string_view key) const;
    std::vector<std::string> asStrings(const JSONValue& value, std::string_view key) const;

private:
    const JSONValue& member(std::string_view key, JSONFieldType expected) const;
    [[noreturn]] void failWith(JSONFieldProblem::Kind kind, std::string_view key, JSONFieldType expected,
                               const JSONValue* value = nullptr) const;

    const JSONValue::Object& object_;
    Failure fail_;
};

}  // namespace plovtern
