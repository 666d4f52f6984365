#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace plovtern {

// The program's one JSON value. Every number reads as a double. A whole number
// written without fraction or exponent (and one made from an integer) also
// keeps its exact 64-bit value, which a double cannot hold beyond 2^53, and is
// written back with those digits; otherwise 1 and 1.0 are the same number.
// Only the literals true and false are booleans.
class JSONValue {
public:
    using Object = std::map<std::string, JSONValue>;
    using Array = std::vector<JSONValue>;
    enum class Kind { string, number, boolean, object, array, null };

    JSONValue() = default;  // null
    JSONValue(std::string value) : storage_(std::move(value)) {}
    JSONValue(const char* value) : storage_(std::string(value)) {}
    JSONValue(double value) : storage_(Number{value}) {}
    JSONValue(bool value) : storage_(value) {}
    JSONValue(Object value) : storage_(std::move(value)) {}
    JSONValue(Array value) : storage_(std::move(value)) {}
    JSONValue(std::nullptr_t) {}
    // Integers are exact numbers; without these an int would pick the bool constructor.
    JSONValue(int value) : storage_(Number::exactly(static_cast<std::int64_t>(value))) {}
    JSONValue(long value) : storage_(Number::exactly(static_cast<std::int64_t>(value))) {}
    JSONValue(long long value) : storage_(Number::exactly(static_cast<std::int64_t>(value))) {}
    JSONValue(unsigned long value) : storage_(Number::exactly(static_cast<std::uint64_t>(value))) {}
    JSONValue(unsigned long long value) : storage_(Number::exactly(static_cast<std::uint64_t>(value))) {}

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    // The payload when the value has that case, else null.
    const std::string* string() const { return std::get_if<std::string>(&storage_); }
    const double* number() const {
        const auto* held = std::get_if<Number>(&storage_);
        return held ? &held->value : nullptr;
    }
    // The exact value of a whole number kept as one (see above) when it fits the type, else nothing.
    std::optional<std::int64_t> exactInteger() const;
    std::optional<std::uint64_t> exactUnsignedInteger() const;
    const bool* boolean() const { return std::get_if<bool>(&storage_); }
    const Object* object() const { return std::get_if<Object>(&storage_); }
    const Array* array() const { return std::get_if<Array>(&storage_); }

    // From a parser tree; nothing when some node is not representable (binary data, a discarded value) or
    // the tree nests deeper than outside documents may (maximumJSONNestingDepth), never a partial tree.
    static std::optional<JSONValue> fromAny(const nlohmann::json& value);
    // The parser tree for the writer. Integral numbers are written without a fraction.
    nlohmann::json foundationValue() const;

    // Structural equality; a NaN number equals nothing. Two exact whole numbers compare exactly, any other
    // two numbers as doubles.
    bool operator==(const JSONValue& other) const = default;

private:
    struct Number {
        enum class Form : std::uint8_t { real, signedInteger, unsignedInteger };
        double value = 0;
        Form form = Form::real;
        std::uint64_t bits = 0;  // the exact value; a signed one in two's complement

        static Number exactly(std::int64_t integer) {
            return Number{static_cast<double>(integer), Form::signedInteger, static_cast<std::uint64_t>(integer)};
        }
        static Number exactly(std::uint64_t integer) {
            return Number{static_cast<double>(integer), Form::unsignedInteger, integer};
        }
        bool isExact() const { return form != Form::real; }
        bool operator==(const Number& other) const;
    };

    std::variant<std::string, Number, bool, Object, Array, std::monostate> storage_{std::monostate{}};
};

// What a value holds, in the words error texts use: "string", "number", "boolean", "object", "array" or "null".
const char* jsonTypeName(const JSONValue& value);

}  // namespace plovtern
