/*
 * Checks parsed JSON values one at a time and reports a bad one as nullptr or nullopt instead of
 * throwing. A caller tests the result and picks the message, which it hands to the one function
 * here that throws. The look-ups by key feed the number checks, while the text checks work on bare
 * strings and know nothing of JSON.
 */
#include "director/DirectorJSONReading.hpp"

#include <algorithm>
#include <cmath>

#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern::DirectorJSONReading {

// Declared noreturn, so it has to throw on every path: callers dereference the checked pointer
// right after a failed check would have come here.
void failSchema(const char* message) { throw DesktopBridgeFailure("cache_manifest_schema_invalid", message); }

// Points at the object's own element, so the result is good only while the object lives and is not
// changed.
const JSONValue* memberAt(const JSONValue::Object& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

// An absent key and a value of another case look the same here. A caller that allows the first but
// refuses the second has to look the key up itself, as the keyframe reader does for "easing".
const std::string* stringAt(const JSONValue::Object& object, const std::string& key) {
    const auto* member = memberAt(object, key);
    return member ? member->string() : nullptr;
}

const double* numberAt(const JSONValue::Object& object, const std::string& key) {
    const auto* member = memberAt(object, key);
    return member ? member->number() : nullptr;
}

const JSONValue::Array* arrayAt(const JSONValue::Object& object, const std::string& key) {
    const auto* member = memberAt(object, key);
    return member ? member->array() : nullptr;
}

std::optional<std::int64_t> wholeNumber(double number) {
    if (!std::isfinite(number) || std::round(number) != number) return std::nullopt;
    // Every double below 2^63 converts exactly; 2^63 itself would not fit.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return std::nullopt;
    // The range test has to come first, since converting a double that does not fit the integer
    // type is undefined behaviour.
    return static_cast<std::int64_t>(number);
}

std::optional<double> numberIn(const JSONValue* value, double lowest, double highest) {
    const auto* number = value ? value->number() : nullptr;
    // Written so that NaN fails too.
    if (number == nullptr || !(*number >= lowest && *number <= highest)) return std::nullopt;
    return *number;
}

// The bounds are compared after conversion, as 64-bit integers, so large limits are not rounded to
// a nearby double.
std::optional<std::int64_t> integerIn(const JSONValue* value, std::int64_t lowest, std::int64_t highest) {
    const auto* number = value ? value->number() : nullptr;
    if (number == nullptr) return std::nullopt;
    const auto whole = wholeNumber(*number);
    if (!whole || *whole < lowest || *whole > highest) return std::nullopt;
    return whole;
}

std::optional<std::int64_t> integerIn(const JSONValue::Object& object, const std::string& key, std::int64_t lowest,
                                      std::int64_t highest) {
    return integerIn(memberAt(object, key), lowest, highest);
}

// Explicit ranges keep the answer independent of the locale; the bytes of non-ASCII characters
// match none of them, so length in bytes equals length in characters for text that passes.
bool isIdentifier(std::string_view text, std::size_t maximumLength) {
    if (text.empty() || text.size() > maximumLength) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == ':' || c == '-';
    });
}

// Two digests that pass may differ only in case, so comparing them as text needs both in one case
// first.
bool isHexDigest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Bytes of multi-byte UTF-8 characters lie outside A to Z and stay intact.
std::string lowercasedASCII(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return result;
}

}  // namespace plovtern::DirectorJSONReading
