/*
 * Turns the parser library's tree into a JSONValue and back, and settles when two numbers are the
 * same. On the way in, convert picks a constructor by the parser's number type, so a 64-bit
 * integer keeps its digits next to its rounded double. On the way out, foundationValue asks
 * exactInteger and exactUnsignedInteger for those digits before it falls back on the double. The
 * nesting limit is checked only on the way in; foundationValue recurses as deep as the value goes.
 */
#include "platform/JSONValue.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/JSONParsing.hpp"

namespace plovtern {

namespace {

// `depth` counts the containers around `value`.
std::optional<JSONValue> convert(const nlohmann::json& value, std::size_t depth) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::string:
            return JSONValue(value.get<std::string>());
        case Type::boolean:
            return JSONValue(value.get<bool>());
        case Type::number_integer:
            return JSONValue(static_cast<long long>(value.get<std::int64_t>()));
        case Type::number_unsigned:
            return JSONValue(static_cast<unsigned long long>(value.get<std::uint64_t>()));
        // Integer literals too large for 64 bits arrive here too, since the parser holds them as
        // doubles, and keep no exact digits.
        case Type::number_float:
            return JSONValue(value.get<double>());
        case Type::object: {
            // Checked before descending, which bounds the recursion. Were the limit 2, [[1]] would
            // pass, since its number sits at depth 2 and only containers are checked, while the
            // innermost array of [[[]]] would be refused.
            if (depth == maximumJSONNestingDepth) return std::nullopt;
            JSONValue::Object object;
            for (const auto& [key, member] : value.items()) {
                auto converted = convert(member, depth + 1);
                if (!converted) return std::nullopt;
                object.emplace(key, std::move(*converted));
            }
            return JSONValue(std::move(object));
        }
        case Type::array: {
            if (depth == maximumJSONNestingDepth) return std::nullopt;
            JSONValue::Array array;
            array.reserve(value.size());
            for (const auto& element : value) {
                auto converted = convert(element, depth + 1);
                if (!converted) return std::nullopt;
                array.push_back(std::move(*converted));
            }
            return JSONValue(std::move(array));
        }
        case Type::null:
            return JSONValue();
        case Type::binary:
        case Type::discarded:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Numbers are equal when they are the same number: an exact whole number and a double compare by value, not
// by the rounded double the whole number reads as.
bool JSONValue::Number::operator==(const Number& other) const {
    if (!isExact() && !other.isExact()) return value == other.value;
    if (isExact() && other.isExact()) {
        if (form == other.form) return bits == other.bits;
        // The parser gives a plain 5 as unsigned while JSONValue(5) is signed, so the two forms do
        // meet. The sign test below matters because -1 has the same bits as 18446744073709551615.
        const Number& signedOne = form == Form::signedInteger ? *this : other;
        const Number& unsignedOne = form == Form::signedInteger ? other : *this;
        return static_cast<std::int64_t>(signedOne.bits) >= 0 && signedOne.bits == unsignedOne.bits;
    }
    const Number& exact = isExact() ? *this : other;
    const double real = isExact() ? other.value : value;
    // Only a whole double inside the exact one's range can be the same number; the bounds are powers of two.
    if (!(std::trunc(real) == real)) return false;
    if (exact.form == Form::signedInteger) {
        // An infinity passes the truncation test and is stopped here, before a cast that is
        // undefined out of range. The upper bound is excluded because 2^63 itself does not fit.
        if (real < -9223372036854775808.0 || real >= 9223372036854775808.0) return false;
        // Comparing as integers keeps 9007199254740993 apart from the double 9007199254740992.0,
        // which it would round to.
        return static_cast<std::int64_t>(real) == static_cast<std::int64_t>(exact.bits);
    }
    if (real < 0 || real >= 18446744073709551616.0) return false;
    return static_cast<std::uint64_t>(real) == exact.bits;
}

std::optional<std::int64_t> JSONValue::exactInteger() const {
    const auto* held = std::get_if<Number>(&storage_);
    if (!held || !held->isExact()) return std::nullopt;
    if (held->form == Number::Form::unsignedInteger && held->bits > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(held->bits);
}

std::optional<std::uint64_t> JSONValue::exactUnsignedInteger() const {
    const auto* held = std::get_if<Number>(&storage_);
    if (!held || !held->isExact()) return std::nullopt;
    if (held->form == Number::Form::signedInteger && static_cast<std::int64_t>(held->bits) < 0) return std::nullopt;
    return held->bits;
}

std::optional<JSONValue> JSONValue::fromAny(const nlohmann::json& value) { return convert(value, 0); }

nlohmann::json JSONValue::foundationValue() const {
    // The kind is the variant's index, so the payload pointers below are non-null only while the
    // Kind enum and the variant list their cases in the same order.
    switch (kind()) {
        case Kind::string:
            return *string();
        case Kind::number: {
            if (const auto exact = exactInteger()) return *exact;
            // An exact number gets this far only above INT64_MAX; smaller ones have already left
            // as signed.
            if (const auto exact = exactUnsignedInteger()) return *exact;
            const double n = *number();
            // Whole numbers within the exactly representable range are written as integers.
            if (std::isfinite(n) && std::trunc(n) == n && std::fabs(n) <= 9007199254740992.0) {
                // 2.0 leaves as 2, and -0.0 as 0, since an integer has no negative zero.
                return static_cast<std::int64_t>(n);
            }
            return n;
        }
        case Kind::boolean:
            return *boolean();
        case Kind::object: {
            // Made as an object from the start, so that an empty one does not come out as null.
            auto json = nlohmann::json::object();
            for (const auto& [key, member] : *object()) json[key] = member.foundationValue();
            return json;
        }
        case Kind::array: {
            auto json = nlohmann::json::array();
            for (const auto& element : *array()) json.push_back(element.foundationValue());
            return json;
        }
        case Kind::null:
            return nullptr;
    }
    return nullptr;
}

const char* jsonTypeName(const JSONValue& value) {
    switch (value.kind()) {
        case JSONValue::Kind::string:
            return "string";
        case JSONValue::Kind::number:
            return "number";
        case JSONValue::Kind::boolean:
            return "boolean";
        case JSONValue::Kind::object:
            return "object";
        case JSONValue::Kind::array:
            return "array";
        case JSONValue::Kind::null:
            break;
    }
    return "null";
}

}  // namespace plovtern
