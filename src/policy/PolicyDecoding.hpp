#pragma once

// Strict reading of the desktop policy document: every listed key is
// required, null and wrong types fail, keys a record does not list are
// ignored, and records are read key by key so the first failure decides.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JSONFields.hpp"
#include "platform/JSONValue.hpp"

namespace plovtern {

// A value that could not be decoded: where (a dotted coding path) and why.
class DecodingError : public std::runtime_error {
public:
    DecodingError(std::string codingPath, std::string description);
    const std::string& codingPath() const { return codingPath_; }
    const std::string& description() const { return description_; }

private:
    std::string codingPath_;
    std::string description_;
};

namespace policy {

class PolicyReader {
public:
    // Throws DecodingError unless `object` is a JSON object.
    PolicyReader(const JSONValue& object, std::string path);

    std::string text(std::string_view key) const;
    // A number with an integral value that fits a signed 64-bit integer (3.0 reads as 3; 3.5 fails).
    std::int64_t integer(std::string_view key) const;
    double number(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::vector<std::string> texts(std::string_view key) const;
    std::vector<double> numbers(std::string_view key) const;
    std::map<std::string, std::string> textMap(std::string_view key) const;

    // A nested record: T::decode(const PolicyReader&).
    template <class T>
    T record(std::string_view key) const {
        return T::decode(child(key));
    }
    // An array of records.
    template <class T>
    std::vector<T> records(std::string_view key) const {
        const auto& array = arrayValue(key);
        std::vector<T> result;
        result.reserve(array.size());
        for (std::size_t i = 0; i < array.size(); ++i) {
            result.push_back(T::decode(PolicyReader(array[i], keyPath(key) + "[" + std::to_string(i) + "]")));
        }
        return result;
    }
    // An object whose values are records, keyed by text.
    template <class T>
    std::map<std::string, T> recordMap(std::string_view key) const {
        const auto& object = objectValue(key);
        std::map<std::string, T> result;
        for (const auto& [name, value] : object) {
            result.emplace(name, T::decode(PolicyReader(value, keyPath(key) + "." + name)));
        }
        return result;
    }

    PolicyReader child(std::string_view key) const;
    // The raw value of a required key (present and not null).
    const JSONValue& value(std::string_view key) const;
    // Fails with a data-corruption error at `key`.
    [[noreturn]] void fail(std::string_view key, std::string description) const;

    const std::string& path() const { return path_; }
    std::string keyPath(std::string_view key) const;

private:
    const JSONValue::Array& arrayValue(std::string_view key) const;
    const JSONValue::Object& objectValue(std::string_view key) const;

    JSONFields fields_;
    std::string path_;
};

}  // namespace policy
}  // namespace plovtern
