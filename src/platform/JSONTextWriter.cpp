/*
 * Writes JSON in two ways: the jsontext functions turn a finished JSONValue into text without
 * whitespace, and JSONTextStreamWriter takes a document piece by piece, indented if asked. Both
 * share the string escaping and number formatting. With the stream writer, a caller opens a
 * container, calls key() or element() before each item, writes one value, and closes the
 * container; a stack with one flag per open container decides commas and line breaks. Ill-formed
 * UTF-8 and non-finite numbers throw JSONTextUnwritable unless the stream writer was told to
 * substitute them.
 */
#include "platform/JSONTextWriter.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/Text.hpp"

namespace plovtern {

namespace {

// High digit first and two digits in any case, so 0x0A gives 0A. The digits are upper case for
// error messages, unlike the lower-case ones appendString puts into escapes.
std::string hexByte(unsigned char byte) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    return {hexDigits[byte >> 4], hexDigits[byte & 0xF]};
}

// The ill-formed sequence that starts at text[start], in the parser library's writer's words: the first byte
// that cannot continue it, or the last byte when the text ends inside it.
[[noreturn]] void notUTF8(std::string_view text, std::size_t start) {
    const auto lead = static_cast<unsigned char>(text[start]);
    // Stays 0 for a byte that cannot start a sequence, such as 0x80 or 0xFF. The loop is then
    // skipped and the message names that byte itself.
    std::size_t length = 0;
    // Some leads narrow the range of the second byte: after E0 and F0 it keeps out overlong forms,
    // after ED surrogates, and after F4 code points above 10FFFF.
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    }
    std::size_t at = start;
    // For E2 28 at index 0 the loop stops at offset 1, as 28 is below 80, and the message names
    // index 1 and 0x28. The sequence must already be known to be ill-formed, since the code after
    // the loop throws in any case.
    for (std::size_t offset = 1; offset < length; ++offset) {
        at = start + offset;
        if (at >= text.size()) {
            throw JSONTextUnwritable(JSONTextUnwritable::Reason::notUTF8,
                                     "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0x" +
                                         hexByte(static_cast<unsigned char>(text.back())));
        }
        const auto byte = static_cast<unsigned char>(text[at]);
        const unsigned char low = offset == 1 ? secondLow : 0x80;
        const unsigned char high = offset == 1 ? secondHigh : 0xBF;
        if (byte < low || byte > high) break;
    }
    throw JSONTextUnwritable(JSONTextUnwritable::Reason::notUTF8,
                             "[json.exception.type_error.316] invalid UTF-8 byte at index " + std::to_string(at) +
                                 ": 0x" + hexByte(static_cast<unsigned char>(text[at])));
}

[[noreturn]] void notFinite() {
    throw JSONTextUnwritable(JSONTextUnwritable::Reason::notFinite, "number is not finite");
}

// A whole number kept exactly is written with its own digits, also beyond 2^53.
bool appendExactInteger(std::string& out, const JSONValue& value) {
    // The longest result, -9223372036854775808, has 20 characters, so the buffer cannot run out.
    char buffer[32];
    char* end = nullptr;
    // The unsigned form is asked for only when there is no signed one. With neither, nothing is
    // appended and the caller writes a double. Going through a double would turn 9007199254740993
    // into 9007199254740992.
    if (const auto exact = value.exactInteger()) {
        end = std::to_chars(buffer, buffer + sizeof buffer, *exact).ptr;
    } else if (const auto exactUnsigned = value.exactUnsignedInteger()) {
        end = std::to_chars(buffer, buffer + sizeof buffer, *exactUnsigned).ptr;
    } else {
        return false;
    }
    out.append(buffer, static_cast<std::size_t>(end - buffer));
    return true;
}

}  // namespace

namespace jsontext {

// Copies in runs: bytes that need no escape, well-formed UTF-8 included, only move index, and
// flushRun copies what has gathered since runStart. On ill-formed text it throws with the opening
// quote, and perhaps earlier runs, already in out.
void appendString(std::string& out, std::string_view text) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t runStart = 0;
    std::size_t index = 0;
    const auto flushRun = [&] { out.append(text.data() + runStart, index - runStart); };
    while (index < text.size()) {
        const auto byte = static_cast<unsigned char>(text[index]);
        if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
            ++index;
            continue;
        }
        if (byte >= 0x80) {
            const std::size_t length = utf8SequenceLength(text, index);
            if (length == 0) notUTF8(text, index);
            index += length;
            continue;
        }
        flushRun();
        switch (byte) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default: {
                const char escaped[] = {'\\', 'u', '0', '0', hexDigits[byte >> 4], hexDigits[byte & 0xF]};
                out.append(escaped, sizeof escaped);
                break;
            }
        }
        ++index;
        // The next run starts behind the escaped byte; otherwise the byte would be copied raw as
        // well.
        runStart = index;
    }
    flushRun();
    out.push_back('"');
}

void appendNumber(std::string& out, double number) {
    if (!std::isfinite(number)) notFinite();
    char buffer[64];
    char* end = buffer;
    // Whole numbers up to 2^53 in size are written without a fraction, and the cast is exact in
    // that range: 3.0 gives 3 and -0.0 gives 0. Larger ones take the other branch, so 1e16 is
    // written as 1e+16.
    if (std::trunc(number) == number && std::fabs(number) <= 9007199254740992.0) {
        end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(number)).ptr;
    } else {
        // The parser library's own shortest-digits routine, so the digits are the ones its writer prints.
        end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, number);
    }
    out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// Works together with appendValue, recursing once per nested container, so the nesting of the
// value sets how much stack is used.
void appendObject(std::string& out, const JSONValue::Object& object) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : object) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, key);
        out.push_back(':');
        appendValue(out, member);
    }
    out.push_back('}');
}

void appendArray(std::string& out, const JSONValue::Array& array) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : array) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, element);
    }
    out.push_back(']');
}

// Each accessor is dereferenced without a check because kind() has already told which payload is
// there.
void appendValue(std::string& out, const JSONValue& value) {
    switch (value.kind()) {
        case JSONValue::Kind::string:
            appendString(out, *value.string());
            return;
        case JSONValue::Kind::number:
            if (!appendExactInteger(out, value)) appendNumber(out, *value.number());
            return;
        case JSONValue::Kind::boolean:
            out.append(*value.boolean() ? "true" : "false");
            return;
        case JSONValue::Kind::object:
            appendObject(out, *value.object());
            return;
        case JSONValue::Kind::array:
            appendArray(out, *value.array());
            return;
        case JSONValue::Kind::null:
            out.append("null");
            return;
    }
}

// The text is built in a local string, so a throw leaves the caller no partial result.
std::string text(const JSONValue& value) {
    std::string out;
    appendValue(out, value);
    return out;
}

std::string text(const JSONValue::Object& object) {
    std::string out;
    appendObject(out, object);
    return out;
}

std::string indentedText(const JSONValue& value, JSONInvalidUTF8 invalidUTF8) {
    JSONTextStreamWriter writer(JSONTextStreamWriter::Layout::indented, 0, invalidUTF8);
    writer.value(value);
    return writer.take();
}

}  // namespace jsontext

JSONTextStreamWriter::JSONTextStreamWriter(Layout layout, std::size_t expectedSize, JSONInvalidUTF8 invalidUTF8,
                                           JSONNonFinite nonFinite)
    : layout_(layout), invalidUTF8_(invalidUTF8), nonFinite_(nonFinite) {
    // Only saves reallocations; the text may grow past the expected size.
    out_.reserve(expectedSize);
}

// Hands the text over by moving it and forgets the containers still open. No closing brackets are
// added, so the caller has to have ended them before.
std::string JSONTextStreamWriter::take() {
    empty_.clear();
    return std::move(out_);
}

void JSONTextStreamWriter::beginObject() { open('{'); }
void JSONTextStreamWriter::endObject() { close('}'); }
void JSONTextStreamWriter::beginArray() { open('['); }
void JSONTextStreamWriter::endArray() { close(']'); }

// Needs an open object. The member's value has to follow directly, as nothing is written between
// them later; the comma comes from the next key().
void JSONTextStreamWriter::key(std::string_view name) {
    next();
    appendText(name);
    out_.append(layout_ == Layout::indented ? ": " : ":");
}

// Goes before each array element, as key() does before a member, and needs an open array.
void JSONTextStreamWriter::element() { next(); }

void JSONTextStreamWriter::string(std::string_view text) { appendText(text); }

void JSONTextStreamWriter::appendText(std::string_view text) {
    // The replaced copy is made only for ill-formed text. In the other mode the text goes to
    // appendString as it is, which throws at the first bad sequence.
    if (invalidUTF8_ == JSONInvalidUTF8::replace && !isValidUTF8(text)) {
        jsontext::appendString(out_, replacingInvalidUTF8(text));
    } else {
        jsontext::appendString(out_, text);
    }
}
void JSONTextStreamWriter::number(double number) {
    // Has to be decided before appendNumber, which throws on infinity and NaN.
    if (!std::isfinite(number) && nonFinite_ == JSONNonFinite::writeNull) {
        null();
        return;
    }
    jsontext::appendNumber(out_, number);
}

void JSONTextStreamWriter::integer(std::int64_t number) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out_.append(buffer, end);
}

// Unlike number(), this keeps the fraction of a whole value: 3.0 is written as 3.0, not 3. The
// finite check comes first because the digit routine below accepts finite numbers only.
void JSONTextStreamWriter::floatingNumber(double number) {
    if (!std::isfinite(number)) {
        if (nonFinite_ != JSONNonFinite::writeNull) notFinite();
        null();
        return;
    }
    char buffer[64];
    const auto end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, number);
    out_.append(buffer, static_cast<std::size_t>(end - buffer));
}

void JSONTextStreamWriter::boolean(bool value) { out_.append(value ? "true" : "false"); }
void JSONTextStreamWriter::null() { out_.append("null"); }

void JSONTextStreamWriter::value(const JSONValue& value, JSONRealNumbers reals) {
    switch (value.kind()) {
        case JSONValue::Kind::string:
            string(*value.string());
            return;
        case JSONValue::Kind::number:
            // An exact integer is written with its digits whatever reals says. The choice affects
            // only numbers held as doubles: 3.0 stays 3.0 with keepFraction and becomes 3
            // otherwise.
            if (appendExactInteger(out_, value)) return;
            if (reals == JSONRealNumbers::keepFraction) {
                floatingNumber(*value.number());
            } else {
                number(*value.number());
            }
            return;
        case JSONValue::Kind::boolean:
            boolean(*value.boolean());
            return;
        case JSONValue::Kind::null:
            null();
            return;
        case JSONValue::Kind::array:
            beginArray();
            for (const auto& item : *value.array()) {
                element();
                // The parameter hides the method of the same name, hence this->. Passing reals on
                // applies the choice at each depth.
                this->value(item, reals);
            }
            endArray();
            return;
        case JSONValue::Kind::object:
            // The map's order is bytewise key order, the order every file is written in.
            beginObject();
            for (const auto& [name, member] : *value.object()) {
                key(name);
                this->value(member, reals);
            }
            endObject();
            return;
    }
}

void JSONTextStreamWriter::strings(const std::vector<std::string>& values) {
    beginArray();
    for (const auto& text : values) {
        element();
        string(text);
    }
    endArray();
}

void JSONTextStreamWriter::integerMember(std::string_view name, std::int64_t number) {
    key(name);
    integer(number);
}

void JSONTextStreamWriter::stringMember(std::string_view name, std::string_view text) {
    key(name);
    string(text);
}

// Without a text the member is left out, key included, instead of being written as null.
void JSONTextStreamWriter::optionalStringMember(std::string_view name, const std::optional<std::string>& text) {
    if (text) stringMember(name, *text);
}

// Each open container has one flag, true until its first item. The number of flags is also the
// depth that newline() indents by.
void JSONTextStreamWriter::open(char bracket) {
    out_.push_back(bracket);
    empty_.push_back(true);
}

// Needs a container still open. The flag is popped before the line break, so the closing bracket
// lines up with the line that opened it. An empty container gets no line break and stays {} or [].
void JSONTextStreamWriter::close(char bracket) {
    const bool wasEmpty = empty_.back();
    empty_.pop_back();
    if (!wasEmpty) newline();
    out_.push_back(bracket);
}

// Puts a comma before each item but the first, then starts a new line. It reads the top flag, so a
// container has to be open; a value at the root is written without key() or element().
void JSONTextStreamWriter::next() {
    if (!empty_.back()) out_.push_back(',');
    empty_.back() = false;
    newline();
}

void JSONTextStreamWriter::newline() {
    // Two spaces per open container: an indented {"a":1} has its member on a line of its own
    // behind two spaces, and its closing brace at the start of the next line.
    if (layout_ != Layout::indented) return;
    out_.push_back('\n');
    out_.append(2 * empty_.size(), ' ');
}

}  // namespace plovtern
