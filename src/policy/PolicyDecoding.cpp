#include "platform/DoubleFormat.hpp"
#include "policy/PolicyDecoding.hpp"

#include <cmath>

namespace plovtern {

DecodingError::DecodingError(std::string codingPath, std::string description)
    : std::runtime_error(codingPath.empty() ? description : codingPath + ": " + description),
      codingPath_(std::move(codingPath)),
      description_(std::move(description)) {}

namespace policy {

namespace {

const char* typeName(const nlohmann::json& value) {
    if (value.is_number()) return "number";
    return value.type_name();
}

std::int64_t integerFrom(const nlohmann::json& value, const std::string& path) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            throw DecodingError(path, "Number does not fit in a 64-bit integer.");
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 itself is out of range; every double below it in magnitude converts exactly.
        if (std::trunc(number) == number && number >= -9223372036854775808.0 && number < 9223372036854775808.0) {
            return static_cast<std::int64_t>(number);
        }
        throw DecodingError(path, "Number " + formatDouble(number) + " is not an integer.");
    }
    throw DecodingError(path, std::string("Expected an integer but found ") + typeName(value) + ".");
}

}  // namespace

PolicyReader::PolicyReader(const nlohmann::json& object, std::string path)
    : object_(&object), path_(std::move(path)) {
    if (!object.is_object()) {
        throw DecodingError(path_, std::string("Expected an object but found ") + typeName(object) + ".");
    }
}

std::string PolicyReader::keyPath(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

const nlohmann::json& PolicyReader::value(std::string_view key) const {
    auto it = object_->find(key);
    if (it == object_->end()) throw DecodingError(keyPath(key), "No value associated with key.");
    if (it->is_null()) throw DecodingError(keyPath(key), "Expected a value but found null.");
    return *it;
}

void PolicyReader::fail(std::string_view key, std::string description) const {
    throw DecodingError(keyPath(key), std::move(description));
}

std::string PolicyReader::text(std::string_view key) const {
    const auto& v = value(key);
    if (!v.is_string()) fail(key, std::string("Expected a string but found ") + typeName(v) + ".");
    return v.get<std::string>();
}

std::int64_t PolicyReader::integer(std::string_view key) const { return integerFrom(value(key), keyPath(key)); }

double PolicyReader::number(std::string_view key) const {
    const auto& v = value(key);
    if (!v.is_number()) fail(key, std::string("Expected a number but found ") + typeName(v) + ".");
    return v.get<double>();
}

bool PolicyReader::boolean(std::string_view key) const {
    const auto& v = value(key);
    if (!v.is_boolean()) fail(key, std::string("Expected a boolean but found ") + typeName(v) + ".");
    return v.get<bool>();
}

const nlohmann::json& PolicyReader::arrayValue(std::string_view key) const {
    const auto& v = value(key);
    if (!v.is_array()) fail(key, std::string("Expected an array but found ") + typeName(v) + ".");
    return v;
}

const nlohmann::json& PolicyReader::objectValue(std::string_view key) const {
    const auto& v = value(key);
    if (!v.is_object()) fail(key, std::string("Expected an object but found ") + typeName(v) + ".");
    return v;
}

std::vector<std::string> PolicyReader::texts(std::string_view key) const {
    const auto& array = arrayValue(key);
    std::vector<std::string> result;
    result.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (!array[i].is_string()) {
            throw DecodingError(keyPath(key) + "[" + std::to_string(i) + "]",
                                std::string("Expected a string but found ") + typeName(array[i]) + ".");
        }
        result.push_back(array[i].get<std::string>());
    }
    return result;
}

std::vector<double> PolicyReader::numbers(std::string_view key) const {
    const auto& array = arrayValue(key);
    std::vector<double> result;
    result.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (!array[i].is_number()) {
            throw DecodingError(keyPath(key) + "[" + std::to_string(i) + "]",
                                std::string("Expected a number but found ") + typeName(array[i]) + ".");
        }
        result.push_back(array[i].get<double>());
    }
    return result;
}

std::map<std::string, std::string> PolicyReader::textMap(std::string_view key) const {
    std::map<std::string, std::string> result;
    for (const auto& [name, v] : objectValue(key).items()) {
        if (!v.is_string()) {
            throw DecodingError(keyPath(key) + "." + name,
                                std::string("Expected a string but found ") + typeName(v) + ".");
        }
        result.emplace(name, v.get<std::string>());
    }
    return result;
}

std::map<std::string, double> PolicyReader::numberMap(std::string_view key) const {
    std::map<std::string, double> result;
    for (const auto& [name, v] : objectValue(key).items()) {
        if (!v.is_number()) {
            throw DecodingError(keyPath(key) + "." + name,
                                std::string("Expected a number but found ") + typeName(v) + ".");
        }
        result.emplace(name, v.get<double>());
    }
    return result;
}

PolicyReader PolicyReader::child(std::string_view key) const { return PolicyReader(objectValue(key), keyPath(key)); }

}  // namespace policy
}  // namespace plovtern
