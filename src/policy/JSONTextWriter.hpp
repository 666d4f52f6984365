#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "policy/JSONValue.hpp"

namespace plovtern {

// A value the writer cannot put into JSON text: a NaN or infinite number, or text that is not UTF-8.
class JSONTextUnwritable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Compact JSON text written straight from values, with no parser tree in between. The text is the one
// `JSONValue::foundationValue().dump()` gives, byte for byte: members in key order, whole numbers up to 2^53
// as integers, other numbers in the parser library's shortest form, the same escapes (quote, backslash, the
// named control characters, other control characters as lowercase \u00xx) and everything else as it is.
// Unlike that writer, a non-finite number is refused instead of becoming null. Each function appends to
// `out` and throws JSONTextUnwritable, leaving part of the text behind.
namespace jsontext {

void appendValue(std::string& out, const JSONValue& value);
void appendObject(std::string& out, const JSONValue::Object& object);
void appendArray(std::string& out, const JSONValue::Array& array);
void appendString(std::string& out, std::string_view text);
void appendNumber(std::string& out, double number);

// The whole text of one value.
std::string text(const JSONValue& value);
std::string text(const JSONValue::Object& object);

}  // namespace jsontext

}  // namespace plovtern
