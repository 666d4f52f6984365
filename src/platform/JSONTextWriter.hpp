#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JSONValue.hpp"

namespace plovtern {

// A value the writer cannot put into JSON text: a NaN or infinite number, or text that is not UTF-8. Text that is
// not UTF-8 is told in the parser library's writer's words ("[json.exception.type_error.316] invalid UTF-8 byte
// at index 1: 0xC3"), which the files and requests written by that writer have always failed with.
class JSONTextUnwritable : public std::domain_error {
public:
    enum class Reason { notFinite, notUTF8 };

    JSONTextUnwritable(Reason reason, const std::string& message) : std::domain_error(message), reason_(reason) {}

    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

// What the writer does with text that is not UTF-8: refuse it, or write each ill-formed sequence as U+FFFD, as
// the parser library's writer does with its "replace" error handler.
enum class JSONInvalidUTF8 { refuse, replace };

// What the writer does with a NaN or infinite number: refuse it, or write null as the parser library's writer does.
enum class JSONNonFinite { refuse, writeNull };

// How a number that is not an exact whole number (see JSONValue) is written when it is whole: as an integer (2),
// or with a fraction (2.0), so that a file read and written again keeps the form it had.
enum class JSONRealNumbers { wholeAsIntegers, keepFraction };

// Compact JSON text written straight from values, with no parser tree in between. The text is the one
// `JSONValue::foundationValue().dump()` gives, byte for byte: members in key order, whole numbers up to 2^53
// as integers (exact whole numbers, see JSONValue, with their own digits at any size), other numbers in the
// parser library's shortest form, the same escapes (quote, backslash, the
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

// The whole text of one value as the stored files hold it: what `dump(2)` gives, each member and element on a
// line of its own, two spaces a level, ": " after a key, and empty containers as {} and [].
std::string indentedText(const JSONValue& value, JSONInvalidUTF8 invalidUTF8 = JSONInvalidUTF8::refuse);

}  // namespace jsontext

// The same text, written piece by piece for records that are never a JSONValue. Compact, or indented as
// jsontext::indentedText is. Members go out in the order given, so callers give them in ascending key order.
// Throws JSONTextUnwritable as the functions above do.
class JSONTextStreamWriter {
public:
    enum class Layout { compact, indented };

    explicit JSONTextStreamWriter(Layout layout = Layout::compact, std::size_t expectedSize = 0,
                                  JSONInvalidUTF8 invalidUTF8 = JSONInvalidUTF8::refuse,
                                  JSONNonFinite nonFinite = JSONNonFinite::refuse);

    // The text so far; the writer is empty afterwards.
    std::string take();

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // Before each member of an object.
    void key(std::string_view name);
    // Before each element of an array.
    void element();

    void string(std::string_view text);
    void number(double number);
    void integer(std::int64_t number);
    // As the parser library's writer gives a number it holds as a double: a whole one keeps a fraction (12.0).
    void floatingNumber(double number);
    void boolean(bool value);
    void null();
    void value(const JSONValue& value, JSONRealNumbers reals = JSONRealNumbers::wholeAsIntegers);
    void strings(const std::vector<std::string>& values);
    // A member holding a whole number.
    void integerMember(std::string_view name, std::int64_t number);
    // A member holding text; the optional one is left out when it holds none.
    void stringMember(std::string_view name, std::string_view text);
    void optionalStringMember(std::string_view name, const std::optional<std::string>& text);

private:
    void open(char bracket);
    void close(char bracket);
    void next();
    void newline();

    void appendText(std::string_view text);

    std::string out_;
    Layout layout_;
    JSONInvalidUTF8 invalidUTF8_;
    JSONNonFinite nonFinite_;
    // Per open container: whether nothing has been written into it yet.
    std::vector<bool> empty_;
};

}  // namespace plovtern
