#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/JSONValue.hpp"

// Small readers the director document and payload readers share: member look-up by case, whole numbers
// and the text shapes (identifiers, digests) the packs use.
namespace plovtern::DirectorJSONReading {

// Throws DesktopBridgeFailure "cache_manifest_schema_invalid" with the message and no details.
[[noreturn]] void failSchema(const char* message);

// The member's value; nullptr when the key is absent. A JSON null is a present value.
const JSONValue* memberAt(const JSONValue::Object& object, const std::string& key);
// The member's payload when it has that case; nullptr when it is absent or of another case.
const std::string* stringAt(const JSONValue::Object& object, const std::string& key);
const double* numberAt(const JSONValue::Object& object, const std::string& key);
const JSONValue::Array* arrayAt(const JSONValue::Object& object, const std::string& key);

// A finite number equal to itself rounded half away from zero and inside 64 bits (2^63 itself is out);
// 1000.0 is 1000, 1000.5 is nothing.
std::optional<std::int64_t> wholeNumber(double number);
// A number within [lowest, highest]; NaN and the infinities never are. Nothing for a missing member.
std::optional<double> numberIn(const JSONValue* value, double lowest, double highest);
// A whole number within [lowest, highest]; nothing for a missing member or one of another case.
std::optional<std::int64_t> integerIn(const JSONValue* value, std::int64_t lowest, std::int64_t highest);
std::optional<std::int64_t> integerIn(const JSONValue::Object& object, const std::string& key, std::int64_t lowest,
                                      std::int64_t highest);

// 1 to maximumLength characters of "a-zA-Z0-9._:-".
bool isIdentifier(std::string_view text, std::size_t maximumLength);
// Exactly 64 hexadecimal digits, either case.
bool isHexDigest(std::string_view text);
// ASCII letters lower-cased, every other byte kept.
std::string lowercasedASCII(std::string_view text);

}  // namespace plovtern::DirectorJSONReading
