/*
 * Turns a value into JSON text by walking it recursively: appendValue picks a function by kind,
 * and objects and arrays call it again for each member. All output goes to the end of one
 * caller-owned string, so nested values need no strings of their own. A failure deep inside leaves
 * as an exception through every level. The text functions start from an empty string and return it
 * only when the whole walk succeeds.
 */
#include "policy/JSONTextWriter.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/Text.hpp"

namespace plovtern::jsontext {

// Copies unescaped text in runs rather than byte by byte: runStart marks the first byte not yet
// written, and index moves ahead until an escape or the end forces a flush.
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
            // A length of 0 marks a malformed sequence. A valid one is stepped over whole and
            // stays in the run, so its bytes are copied unchanged.
            const std::size_t length = utf8SequenceLength(text, index);
            if (length == 0) throw JSONTextUnwritable("text is not UTF-8");
            index += length;
            continue;
        }
        // The pending run must go out before the escape, or the text would come out in the wrong
        // order.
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
        // The next run starts after the escaped byte, which would otherwise be copied raw as well.
        runStart = index;
    }
    flushRun();
    out.push_back('"');
}

void appendNumber(std::string& out, double number) {
    // JSON has no spelling for NaN or infinity, and the integer cast below needs a finite value.
    if (!std::isfinite(number)) throw JSONTextUnwritable("number is not finite");
    char buffer[64];
    char* end = buffer;
    // Within 2^53 the cast to int64_t is exact and in range: 5.0 is written as "5", and negative
    // zero as "0". A whole number beyond it, such as 1e300, takes the other branch.
    if (std::trunc(number) == number && std::fabs(number) <= 9007199254740992.0) {
        end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(number)).ptr;
    } else {
        // The parser library's own shortest-digits routine, so the digits are the ones its writer prints.
        end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, number);
    }
    out.append(buffer, static_cast<std::size_t>(end - buffer));
}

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

void appendValue(std::string& out, const JSONValue& value) {
    // Each accessor is dereferenced only under its own kind, so a new kind needs its own case
    // here.
    switch (value.kind()) {
        case JSONValue::Kind::string:
            appendString(out, *value.string());
            return;
        case JSONValue::Kind::number:
            appendNumber(out, *value.number());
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

}  // namespace plovtern::jsontext
