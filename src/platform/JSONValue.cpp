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
        case Type::number_unsigned:
        case Type::number_float:
            return JSONValue(value.get<double>());
        case Type::object: {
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

std::optional<JSONValue> JSONValue::fromAny(const nlohmann::json& value) { return convert(value, 0); }

nlohmann::json JSONValue::foundationValue() const {
    switch (kind()) {
        case Kind::string:
            return *string();
        case Kind::number: {
            const double n = *number();
            // Whole numbers within the exactly representable range are written as integers.
            if (std::isfinite(n) && std::trunc(n) == n && std::fabs(n) <= 9007199254740992.0) {
                return static_cast<std::int64_t>(n);
            }
            return n;
        }
        case Kind::boolean:
            return *boolean();
        case Kind::object: {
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
