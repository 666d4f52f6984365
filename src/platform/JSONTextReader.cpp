/*
 * Turns JSON text into a JSONValue in up to two passes. readJSONText first runs FastReader, a
 * recursive descent that reports failure only as false or an empty optional. When that gives up,
 * the text is checked for nesting and read again from the start by nlohmann's event parser, which
 * feeds ValueBuilder; this pass either yields the value or throws. Both passes have to agree on
 * the documents they accept, so a change to grammar or number handling in one must hold for the
 * other.
 */
#include "platform/JSONTextReader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/JSONParsing.hpp"
#include "platform/Text.hpp"

namespace plovtern {

namespace {

// Builds the value as the parser reports it: a stack of the open containers, each with the key its next
// member goes under.
class ValueBuilder {
public:
    using json = nlohmann::json;

    // Meant for after the parse has finished: the root is moved out, so a second call would not
    // give the document again.
    JSONValue take() { return std::move(root_); }

    bool null() { return add(JSONValue()); }
    bool boolean(bool value) { return add(JSONValue(value)); }
    // The parser reports a whole number with a minus sign here and one without it as unsigned, so
    // -5 arrives here and 5 in number_unsigned. FastReader splits them the same way.
    bool number_integer(json::number_integer_t value) { return add(JSONValue(static_cast<long long>(value))); }
    bool number_unsigned(json::number_unsigned_t value) {
        return add(JSONValue(static_cast<unsigned long long>(value)));
    }
    bool number_float(json::number_float_t value, const std::string&) { return add(JSONValue(value)); }
    bool string(std::string& value) { return add(JSONValue(std::move(value))); }
    bool binary(json::binary_t&) { return false; }  // never in JSON text

    bool start_object(std::size_t) {
        open_.push_back(Open{JSONValue::Object{}, {}, {}, true});
        return true;
    }
    // The key waits in the innermost open object until add() receives the member's value. If that
    // value is itself a container, the key stays here while the inner containers sit above it on
    // the stack.
    bool key(std::string& key) {
        open_.back().key = std::move(key);
        return true;
    }
    // The finished map is moved out of the top entry before close() pops that entry; after the pop
    // there would be nothing left to read.
    bool end_object() { return close(JSONValue(std::move(open_.back().object))); }

    bool start_array(std::size_t) {
        open_.push_back(Open{{}, {}, {}, false});
        return true;
    }
    bool end_array() { return close(JSONValue(std::move(open_.back().array))); }

    // The parser's own exception, as its tree builder throws it.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        // Throwing by the template's type keeps the concrete exception class, so a caller can
        // still catch it as a parse_error or an out_of_range.
        throw error;
    }

private:
    // One open container. isObject tells which of object and array is being filled; key matters
    // for objects alone.
    struct Open {
        JSONValue::Object object;
        JSONValue::Array array;
        std::string key;
        bool isObject;
    };

    // Places a finished value: as the root when nothing is open, otherwise in the innermost
    // container. It returns true because a false would make the parser stop.
    bool add(JSONValue value) {
        if (open_.empty()) {
            root_ = std::move(value);
        } else if (Open& parent = open_.back(); parent.isObject) {
            // A repeated member replaces the earlier one, as in the parser's tree.
            parent.object.insert_or_assign(std::move(parent.key), std::move(value));
        } else {
            parent.array.push_back(std::move(value));
        }
        return true;
    }

    // The pop has to come before add(), so that the finished container lands in its parent. For
    // [[1]], closing the inner array leaves the outer entry on top, and add() pushes [1] into it.
    bool close(JSONValue value) {
        open_.pop_back();
        return add(std::move(value));
    }

    std::vector<Open> open_;
    JSONValue root_;
};

// A reader for well-formed documents only, in one pass over the text. It takes exactly the documents the
// parser takes and gives the same values; wherever it meets anything else (a malformed document, one nested too
// deep, a number out of range, a byte order mark) it gives up, and the parser reads the text again to say
// what is wrong in its own words.
class FastReader {
public:
    // Only a view is kept, so the text has to outlive the reader.
    explicit FastReader(std::string_view text) : text_(text) {}

    // Reads one value with whitespace allowed on both sides. Anything left after it, as in "1 2",
    // makes the result empty, and so does a text without a value.
    std::optional<JSONValue> document() {
        JSONValue value;
        skipSpace();
        if (!readValue(value, 0)) return std::nullopt;
        skipSpace();
        if (at_ != text_.size()) return std::nullopt;
        return value;
    }

private:
    // Chooses by the first character, with whitespace already skipped. depth counts the containers
    // around this value: it is 0 for the root, so the outermost bracket gets 1 and the 128th level
    // is the last one accepted, the same limit checkJSONNestingDepth applies by default.
    bool readValue(JSONValue& value, std::size_t depth) {
        if (at_ >= text_.size()) return false;
        switch (text_[at_]) {
            case '{':
                return readObject(value, depth + 1);
            case '[':
                return readArray(value, depth + 1);
            case '"': {
                std::string string;
                if (!readString(string)) return false;
                value = JSONValue(std::move(string));
                return true;
            }
            case 't':
                return readLiteral("true", JSONValue(true), value);
            case 'f':
                return readLiteral("false", JSONValue(false), value);
            case 'n':
                return readLiteral("null", JSONValue(), value);
            default:
                // Any other character lands here too; readNumber refuses it unless it is a digit
                // or a minus sign with a digit behind it.
                return readNumber(value);
        }
    }

    // What follows the word is not looked at: for "truex" this succeeds, and the caller fails on
    // finding x where a comma, a closing bracket or the end has to be.
    bool readLiteral(std::string_view literal, JSONValue literalValue, JSONValue& value) {
        if (text_.substr(at_, literal.size()) != literal) return false;
        at_ += literal.size();
        value = std::move(literalValue);
        return true;
    }

    bool readObject(JSONValue& value, std::size_t depth) {
        if (depth > maximumJSONNestingDepth) return false;
        ++at_;
        JSONValue::Object object;
        skipSpace();
        // The empty object is handled apart because the loop below demands a key on each turn.
        // That same demand refuses the trailing comma in {"a":1,}.
        if (peek() == '}') {
            ++at_;
            value = JSONValue(std::move(object));
            return true;
        }
        for (;;) {
            std::string key;
            if (peek() != '"' || !readString(key)) return false;
            skipSpace();
            if (peek() != ':') return false;
            ++at_;
            skipSpace();
            JSONValue member;
            if (!readValue(member, depth)) return false;
            // A repeated member replaces the earlier one, as in the parser's tree. Members mostly come in key
            // order, so the end is the first place to look.
            object.insert_or_assign(object.end(), std::move(key), std::move(member));
            skipSpace();
            // At the end of the text peek() gives a zero character, which is neither a brace nor a
            // comma, so the step past the end is followed at once by a failure.
            const char next = peek();
            ++at_;
            if (next == '}') break;
            if (next != ',') return false;
            skipSpace();
        }
        value = JSONValue(std::move(object));
        return true;
    }

    bool readArray(JSONValue& value, std::size_t depth) {
        if (depth > maximumJSONNestingDepth) return false;
        ++at_;
        JSONValue::Array array;
        skipSpace();
        if (peek() == ']') {
            ++at_;
            value = JSONValue(std::move(array));
            return true;
        }
        for (;;) {
            JSONValue element;
            // A value is required after a comma, so [1,] fails here: the closing bracket goes to
            // readNumber, which finds no digit.
            if (!readValue(element, depth)) return false;
            array.push_back(std::move(element));
            skipSpace();
            const char next = peek();
            ++at_;
            if (next == ']') break;
            if (next != ',') return false;
            skipSpace();
        }
        value = JSONValue(std::move(array));
        return true;
    }

    // Decodes from the opening quote to just past the closing one. Plain ASCII is copied in runs;
    // quotes, backslashes, control characters and bytes from 0x80 up end a run and are handled one
    // at a time. On failure out may hold part of the string, which the callers drop.
    bool readString(std::string& out) {
        ++at_;  // the opening quote
        for (;;) {
            const std::size_t runStart = at_;
            while (at_ < text_.size()) {
                const auto byte = static_cast<unsigned char>(text_[at_]);
                if (byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80) break;
                ++at_;
            }
            out.append(text_.data() + runStart, at_ - runStart);
            if (at_ >= text_.size()) return false;
            const auto byte = static_cast<unsigned char>(text_[at_]);
            if (byte == '"') {
                ++at_;
                return true;
            }
            // JSON allows control characters in a string only as escapes, so a raw line break is
            // refused.
            if (byte < 0x20) return false;
            if (byte >= 0x80) {
                const std::size_t length = utf8SequenceLength(text_, at_);
                // A length of zero is taken as ill-formed UTF-8; a sequence with a length is
                // copied whole.
                if (length == 0) return false;
                out.append(text_.data() + at_, length);
                at_ += length;
                continue;
            }
            if (!readEscape(out)) return false;
        }
    }

    // Starts on the backslash and, on success, leaves at_ just behind the whole escape. The short
    // escapes return from inside the switch; only the u form breaks out of it to the hex digits
    // below.
    bool readEscape(std::string& out) {
        ++at_;  // the backslash
        if (at_ >= text_.size()) return false;
        const char kind = text_[at_++];
        switch (kind) {
            case '"':
                out.push_back('"');
                return true;
            case '\\':
                out.push_back('\\');
                return true;
            case '/':
                out.push_back('/');
                return true;
            case 'b':
                out.push_back('\b');
                return true;
            case 'f':
                out.push_back('\f');
                return true;
            case 'n':
                out.push_back('\n');
                return true;
            case 'r':
                out.push_back('\r');
                return true;
            case 't':
                out.push_back('\t');
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        auto codePoint = readHex4();
        if (!codePoint) return false;
        if (*codePoint >= 0xDC00 && *codePoint <= 0xDFFF) return false;  // a low surrogate on its own
        // A high surrogate needs a low one right behind it. For D83D and DE00 the sum is 0x10000 +
        // (0x3D << 10) + 0x200, which is 0x1F600.
        if (*codePoint >= 0xD800 && *codePoint <= 0xDBFF) {
            if (text_.substr(at_, 2) != "\\u") return false;
            at_ += 2;
            const auto low = readHex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            *codePoint = 0x10000 + ((*codePoint - 0xD800) << 10) + (*low - 0xDC00);
        }
        appendUTF8(out, *codePoint);
        return true;
    }

    std::optional<std::uint32_t> readHex4() {
        // The subtraction is unsigned, so it relies on at_ not being past the end. That holds
        // because both calls come right after characters that were found in the text.
        if (text_.size() - at_ < 4) return std::nullopt;
        std::uint32_t value = 0;
        for (int digit = 0; digit < 4; ++digit) {
            const char c = text_[at_++];
            // Earlier digits move up four bits to make room for the new one, so 00e9 ends as 0xE9.
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return value;
    }

    // Splits the code point into groups of six bits behind a lead byte that tells the length: 0xE9
    // becomes C3 A9, and 0x1F600 becomes F0 9F 98 80. Surrogates do not get this far, as
    // readEscape has combined or refused them.
    static void appendUTF8(std::string& out, std::uint32_t codePoint) {
        if (codePoint < 0x80) {
            out.push_back(static_cast<char>(codePoint));
        } else if (codePoint < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        } else if (codePoint < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
        }
    }

    // The parser's grammar; whole numbers as it reads them (an exact 64-bit integer), others
    // correctly rounded as its strtod does. Anything out of range is left to the parser.
    bool readNumber(JSONValue& value) {
        const std::size_t start = at_;
        const bool negative = peek() == '-';
        if (negative) ++at_;
        if (!isDigit(peek())) return false;
        // A leading zero stands alone. For 01 the number ends after the 0, and the caller then
        // refuses the 1.
        if (peek() == '0') {
            ++at_;
        } else {
            while (isDigit(peek())) ++at_;
        }
        bool whole = true;
        if (peek() == '.') {
            whole = false;
            ++at_;
            if (!isDigit(peek())) return false;
            while (isDigit(peek())) ++at_;
        }
        if (peek() == 'e' || peek() == 'E') {
            whole = false;
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            if (!isDigit(peek())) return false;
            while (isDigit(peek())) ++at_;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + at_;
        // The sign picks the integer type, so 18446744073709551615 is still kept exactly. One more
        // does not fit, from_chars reports it, and the number falls through to the double
        // conversion below; so does a negative one under -2^63.
        if (whole) {
            if (negative) {
                std::int64_t integer = 0;
                const auto result = std::from_chars(first, last, integer);
                if (result.ec == std::errc() && result.ptr == last) {
                    value = JSONValue(static_cast<long long>(integer));
                    return true;
                }
            } else {
                std::uint64_t integer = 0;
                const auto result = std::from_chars(first, last, integer);
                if (result.ec == std::errc() && result.ptr == last) {
                    value = JSONValue(static_cast<unsigned long long>(integer));
                    return true;
                }
            }
        }
        double number = 0;
        const auto result = std::from_chars(first, last, number);
        // 1e400 fits no double, so it fails here and the second pass decides what the caller gets.
        if (result.ec != std::errc() || result.ptr != last || !std::isfinite(number)) return false;
        value = JSONValue(number);
        return true;
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    // The zero character stands for the end of the text. No token starts with it, so callers can
    // compare without a bounds check of their own, and a real zero byte between tokens is refused
    // as well.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    void skipSpace() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++at_;
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

JSONValue readJSONText(std::string_view text) {
    if (auto value = FastReader(text).document()) return std::move(*value);
    // The event parser sets no nesting limit itself, so this check has to come before it.
    checkJSONNestingDepth(text);
    ValueBuilder builder;
    // The result can be ignored because ValueBuilder throws on a parse error instead of returning
    // false.
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    return builder.take();
}

}  // namespace plovtern
