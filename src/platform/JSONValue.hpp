#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace plovtern {

// The program's one JSON value. Numbers are always doubles: there is no
// integer case, so a parsed 1 is the number 1.0 and only the literals true
// and false are booleans.
class JSONValue {
public:
    using Object = std::map<std::string, JSONValue>;
    using Array = std::vector<JSONValue>;
    enum class Kind { string, number, boolean, object, array, null };

    JSONValue() = default;  // null
    JSONValue(std::string value) : storage_(std::move(value)) {}
    JSONValue(const char* value) : storage_(std::string(value)) {}
    JSONValue(double value) : storage_(value) {}
    JSONValue(bool value) : storage_(value) {}
    JSONValue(Object value) : storage_(std::move(value)) {}
    JSONValue(Array value) : storage_(std::move(value)) {}
    JSONValue(std::nullptr_t) {}
    // Integers are numbers; without these an int would pick the bool constructor.
    JSONValue(int value) : storage_(static_cast<double>(value)) {}
    JSONValue(long value) : storage_(static_cast<double>(value)) {}
    JSONValue(long long value) : storage_(static_cast<double>(value)) {}

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    // The payload when the value has that case, else null.
    const std::string* string() const { return std::get_if<std::string>(&storage_); }
    const double* number() const { return std::get_if<double>(&storage_); }
    const bool* boolean() const { return std::get_if<bool>(&storage_); }
    const Object* object() const { return std::get_if<Object>(&storage_); }
    const Array* array() const { return std::get_if<Array>(&storage_); }

    // From a parser tree; nothing when some node is not representable (binary data, a discarded value) or
    // the tree nests deeper than outside documents may (maximumJSONNestingDepth), never a partial tree.
    static std::optional<JSONValue> fromAny(const nlohmann::json& value);
    // The parser tree for the writer. Integral numbers are written without a fraction.
    nlohmann::json foundationValue() const;

    // Structural equality; a NaN number equals nothing.
    bool operator==(const JSONValue& other) const = default;

private:
    std::variant<std::string, double, bool, Object, Array, std::monostate> storage_{std::monostate{}};
};

// What a value holds, in the words error texts use: "string", "number", "boolean", "object", "array" or "null".
const char* jsonTypeName(const JSONValue& value);

}  // namespace plovtern
