/*
 * Reads JSON text into a tree of nodes, turns nodes into values or typed C++ data, and writes
 * values and nodes back as compact JSON. A document runs the parser once over its text; the
 * resulting nodes view that text or an arena, so both must outlive them. Nodes also carry byte
 * offsets into the text: the typed readers turn these into a line and column when a check fails,
 * and the writer uses them to copy parts already spelled its own way. Writing goes through a
 * cursor that keeps its target oversized until its destructor trims it. A struct reader is given
 * its keys and handlers first, then read, then asked for missing fields.
 */
#include "runtime_core/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plovtern_runtime::json {

// ================================================================ values

Value Value::integer(std::int64_t i) {
    // A non-negative number goes into the unsigned alternative, as Value::assign also does, so 5
    // has one stored form wherever it came from. Equality compares the alternatives as they are
    // held and relies on this; the signed one is left for negative numbers.
    Value v;
    if (i >= 0)
        v.data_ = static_cast<std::uint64_t>(i);
    else
        v.data_ = i;
    return v;
}

Value Value::unsignedInteger(std::uint64_t u) {
    Value v;
    v.data_ = u;
    return v;
}

// The double is kept as one even when it is whole: 5.0 is written as 5.0 and does not equal the
// integer 5.
Value Value::floating(double f) {
    Value v;
    v.data_ = f;
    return v;
}

// Wraps a parsed node without copying it. The value keeps the node's address and a raw pointer to
// the source, so both must outlive it; the source is what lets the writer copy the node's
// spelling.
Value Value::asRead(const Node& node, std::string_view source) {
    Value v;
    v.data_ = ReadNode{&node, source.data(), source.size()};
    return v;
}

Value::Kind Value::kind() const {
    // The case numbers are the positions of the alternatives in data_, so reordering those means
    // changing this switch too. The three number alternatives share one kind, and a value that
    // wraps a node leaves the switch to be judged by that node.
    switch (data_.index()) {
        case 0: return Kind::null;
        case 1: return Kind::boolean;
        case 2:
        case 3:
        case 4: return Kind::number;
        case 5: return Kind::string;
        case 6: return Kind::array;
        case 7: return Kind::object;
        default: break;
    }
    switch (readNode()->kind) {
        case Node::Kind::null: return Kind::null;
        case Node::Kind::boolean: return Kind::boolean;
        case Node::Kind::string: return Kind::string;
        case Node::Kind::array: return Kind::array;
        case Node::Kind::object: return Kind::object;
        default: return Kind::number;
    }
}

// Two values that hold their own data are compared directly, where different alternatives are
// unequal. If either side wraps a node, it is first turned into a full value and the comparison
// starts again; toValue yields no wrapped nodes, so this happens at most once per call.
bool Value::operator==(const Value& other) const {
    const Node* mine = readNode();
    const Node* theirs = other.readNode();
    if (mine == nullptr && theirs == nullptr) return data_ == other.data_;
    return (mine ? toValue(*mine) : *this) == (theirs ? toValue(*theirs) : other);
}

bool Value::isNumber() const { return kind() == Kind::number; }

// Integers are converted to the nearest double, so those beyond 2^53 may lose their last digits:
// 9007199254740993 comes back as 9007199254740992.
std::optional<double> Value::number() const {
    if (auto u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
    if (auto i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
    if (auto f = std::get_if<double>(&data_)) return *f;
    return std::nullopt;
}

// Exact or nothing: an unsigned number above 9223372036854775807 gives no result instead of
// wrapping to a negative one, and a double is not converted, not even 3.0.
std::optional<std::int64_t> Value::asI64() const {
    if (auto u = std::get_if<std::uint64_t>(&data_)) {
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(*u);
        return std::nullopt;
    }
    if (auto i = std::get_if<std::int64_t>(&data_)) return *i;
    return std::nullopt;
}

// A negative number gives no result, and neither does a double.
std::optional<std::uint64_t> Value::asU64() const {
    if (auto u = std::get_if<std::uint64_t>(&data_)) return *u;
    if (auto i = std::get_if<std::int64_t>(&data_)) {
        if (*i >= 0) return static_cast<std::uint64_t>(*i);
    }
    return std::nullopt;
}

// ================================================================ writing

void writeF64(std::string& out, double value) {
    // JSON has no spelling for infinities and NaN, so they become null. This comes before the sign
    // test, which would otherwise put a minus in front of a negative infinity's null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The sign is read from its bit, not by comparing with zero, so negative zero comes out as
    // -0.0. From here on the value is not negative.
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    // Zero has no leading significant digit to place the point by, so it is written directly.
    if (value == 0) {
        out += "0.0";
        return;
    }

    // Shortest round-trip digits and exponent, then laid out the way the
    // core has always written numbers: plain up to 16 integer digits, down to
    // four leading zeros after the point, exponent notation beyond.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const auto e = text.find('e');
    char digitBuffer[32];
    std::size_t length = 0;
    for (char c : text.substr(0, e)) {
        if (c != '.') digitBuffer[length++] = c;
    }
    int exponent = 0;
    // from_chars does not accept a plus sign, so one after the e is stepped over: in 1.2345e+03 it
    // starts at 03 and reads 3.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    while (length > 1 && digitBuffer[length - 1] == '0') --length;
    const std::string_view digits(digitBuffer, length);

    // The digits are now taken as one whole number. For 1234.5 the text is 1.2345e+03, so the
    // digits are 12345, exponent is 3, k is 3 - 4 = -1 and kk is 4: four digits stand before the
    // point.
    const int k = exponent - (static_cast<int>(length) - 1);  // value = digits x 10^k
    const int kk = static_cast<int>(length) + k;              // position of the decimal point
    // Whole numbers get their missing zeros and a .0, so they read back as doubles. 1e15 has k 15
    // and kk 16 and is written out in full; 1e16 has kk 17 and falls through to the exponent form,
    // 1e16.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // kk is zero or negative here and counts the zeros after the point: 0.00001 has kk -4 and
        // gets four of them, while 0.000001 has kk -5 and becomes 1e-6.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // One digit goes before the point, so the exponent is kk - 1: for 1.5e300 the digits are
        // 15, kk is 301 and the exponent is 300. A single digit gets no point at all.
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        char exponentText[16];
        const auto written = std::to_chars(exponentText, exponentText + sizeof exponentText, kk - 1);
        out.append(exponentText, written.ptr);
    }
}

std::string formatF64(double value) {
    std::string out;
    writeF64(out, value);
    return out;
}

namespace {

// The bytes a JSON string holds as they are: everything but the quote, the
// backslash and the control characters. Bytes of 0x80 and up are plain here;
// the reader checks their UTF-8 separately.
constexpr std::array<bool, 256> plainBytes = [] {
    // The table starts all false, which leaves the bytes below 0x20 marked as special. The counter
    // is an int because an unsigned char could not reach the end value of 256.
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 256; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return table;
}();

constexpr std::uint64_t lowBits = 0x0101010101010101ULL;
constexpr std::uint64_t highBits = 0x8080808080808080ULL;

// Flags the bytes of `word` below `limit` (at most 0x80); the lowest flag is
// always a true one (a borrow only runs upward from a flagged byte).
constexpr std::uint64_t bytesBelow(std::uint64_t word, unsigned char limit) {
    // Subtracting the limit sets a byte's top bit if the byte was smaller: 0x0A - 0x20 gives 0xEA,
    // while 0x41 - 0x20 gives 0x21. Masking with ~word drops the bytes that had the top bit
    // already, so those of 0x80 and up are not taken for small ones.
    return (word - lowBits * limit) & ~word & highBits;
}
// Flags the quotes, backslashes and control characters among the eight bytes
// of `word` (read little-endian: the first byte lowest); zero when there are none.
constexpr std::uint64_t specialBytes(std::uint64_t word) {
    // The exclusive or turns each byte equal to the wanted character into zero, and zero is the
    // one byte below 1. The union keeps the promise about the lowest flag, as each of its three
    // parts does.
    return bytesBelow(word, 0x20) | bytesBelow(word ^ (lowBits * '"'), 1) | bytesBelow(word ^ (lowBits * '\\'), 1);
}
// The number of plain bytes before the first flagged one.
inline std::size_t plainPrefix(std::uint64_t flags) { return static_cast<std::size_t>(std::countr_zero(flags)) / 8; }

// Copied with memcpy because the address may have any alignment. On big-endian machines the bytes
// are swapped, since plainPrefix counts from the lowest byte and needs the first character there.
inline std::uint64_t load8(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

// Moves `at` over plain bytes sixteen at a time while sixteen remain, and
// says whether it stopped at a quote, backslash or control character (then
// `at` is its offset). `high` is set when a byte passed is 0x80 or up. Where
// the vector instructions are missing it passes nothing and says no. Most
// strings are shorter than sixteen bytes: one step finds their end.
inline bool skipPlain16(const char* data, std::size_t size, std::size_t& at, bool& high) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    while (at + 16 <= size) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        // SSE2 has no unsigned byte comparison, so the maximum stands in for one: max(byte, 0x1F)
        // equals 0x1F exactly when the byte is at most 0x1F. A signed comparison would take bytes
        // of 0x80 and up for control characters.
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, lastControl), lastControl);
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control);
        const auto flags = static_cast<unsigned>(_mm_movemask_epi8(special));
        // The mask takes the top bit of each byte, which is set just for bytes of 0x80 and up.
        const auto upper = static_cast<unsigned>(_mm_movemask_epi8(bytes));
        if (flags != 0) {
            const auto plain = static_cast<unsigned>(std::countr_zero(flags));
            // Bytes from the stop onwards are not part of the run, so their top bits are masked
            // away: a stop at byte 3 leaves the mask 0b111. The shift is at most 15.
            high = high || (upper & ((1U << plain) - 1)) != 0;
            at += plain;
            return true;
        }
        high = high || upper != 0;
        at += 16;
    }
#else
    (void)data;
    (void)size;
    (void)at;
    (void)high;
#endif
    return false;
}

// The length of the run of plain bytes at the start of `text`.
inline std::size_t plainRun(std::string_view text) {
    std::size_t i = 0;
    bool high = false;
    // What the vector loop leaves, at most fifteen bytes after it ran to its end, is taken eight
    // at a time and then singly. The `high` result is of no use here: the writer copies bytes of
    // 0x80 and up unchanged.
    if (skipPlain16(text.data(), text.size(), i, high)) return i;
    for (; i + 8 <= text.size(); i += 8) {
        // Each flag is the top bit of its byte, so the lowest flag gives the offset: a flag at bit
        // 23 means 23 / 8 = 2 plain bytes before the stop.
        if (const std::uint64_t flags = specialBytes(load8(text.data() + i))) return i + plainPrefix(flags);
    }
    while (i < text.size() && plainBytes[static_cast<unsigned char>(text[i])]) ++i;
    return i;
}

// Appends to a string or a buffer through a raw cursor: the target is grown
// ahead in large steps and cut to what was written when the writer is done,
// so each piece costs a bounds check and a copy.
class Writer {
public:
    // Both targets (std::string, Buffer) keep their room past their size.
    template <class Target>
    explicit Writer(Target& out)
        : used_(out.size()), resizeTarget_([](void* target, std::size_t size) {
              auto& out = *static_cast<Target*>(target);
              out.resize(size);
              return out.data();
          }), target_(&out) {
        // Whatever room the target already has is used before it grows.
        begin_ = resizeTarget_(target_, out.capacity());
        // From here until the destructor runs, the target's own size covers its whole room, not
        // just the bytes written, so nothing else may read or append to it while a writer is at
        // work on it.
        end_ = begin_ + out.capacity();
    }
    // Cuts the target back to the bytes written. It also runs when an exception leaves the
    // writing, so the target does not keep its inflated size.
    ~Writer() { resizeTarget_(target_, used_); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Room for `count` more bytes; returns where they go.
    char* reserve(std::size_t count) {
        // The returned pointer is good only until the next reserve or put, since growing may move
        // the block. Nothing counts as written before commit is called, so a caller may ask for
        // more than it uses.
        if (begin_ + used_ + count > end_) grow(count);
        return begin_ + used_;
    }
    void commit(std::size_t count) { used_ += count; }
    void put(char c) {
        *reserve(1) = c;
        ++used_;
    }
    void put(std::string_view text) {
        std::memcpy(reserve(text.size()), text.data(), text.size());
        used_ += text.size();
    }

private:
    void grow(std::size_t count) {
        // At least doubling keeps the number of moves small over a long text. The second term
        // covers a piece larger than that: with 15 bytes of room, 10 used and 20 asked for, the
        // new size is max(30, 286) = 286.
        const std::size_t size = std::max(static_cast<std::size_t>(end_ - begin_) * 2, used_ + count + 256);
        begin_ = resizeTarget_(target_, size);
        end_ = begin_ + size;
    }

    // Bytes written so far, counting what the target held before. The cursor is kept as this count
    // and not as a pointer, so it survives a move of the block.
    std::size_t used_;
    // Resizes the target and returns its data. This pointer is the one place that knows the
    // target's type, so the functions that write values need no template parameter for it.
    char* (*resizeTarget_)(void*, std::size_t);
    void* target_;
    char* begin_ = nullptr;
    char* end_ = nullptr;
};

// `firstSpecial` is the offset of the first byte that needs an escape, as plainRun found it, so
// the plain start of the text is not scanned a second time.
void writeEscaped(Writer& out, std::string_view text, std::size_t firstSpecial) {
    static constexpr char hex[] = "0123456789abcdef";
    out.put('"');
    std::size_t start = 0;
    // Each round stands on a special byte and jumps over the plain run behind it. For a"bc
    // followed by a newline it starts at 1, writes a and the escaped quote, then moves by 1 + 2 to
    // the newline at 4 and writes bc before that escape.
    for (std::size_t i = firstSpecial; i < text.size(); i += 1 + plainRun(text.substr(i + 1))) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        out.put(text.substr(start, i - start));
        start = i + 1;
        switch (c) {
            case '"': out.put("\\\""); break;
            case '\\': out.put("\\\\"); break;
            case '\b': out.put("\\b"); break;
            case '\f': out.put("\\f"); break;
            case '\n': out.put("\\n"); break;
            case '\r': out.put("\\r"); break;
            case '\t': out.put("\\t"); break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0x0F]};
                out.put(std::string_view(escape, sizeof escape));
            }
        }
    }
    out.put(text.substr(start));
    out.put('"');
}

void writeText(Writer& out, std::string_view text) {
    const std::size_t plain = plainRun(text);
    if (plain != text.size()) return writeEscaped(out, text, plain);
    // Nearly every text needs no escape: one copy between its quotes.
    char* p = out.reserve(text.size() + 2);
    *p = '"';
    std::memcpy(p + 1, text.data(), text.size());
    p[text.size() + 1] = '"';
    out.commit(text.size() + 2);
}

template <class Integer>
void writeInteger(Writer& out, Integer value) {
    // The longest 64-bit integers, 18446744073709551615 and -9223372036854775808, take 20
    // characters, so the conversion cannot run out of room and its error code needs no check.
    char* p = out.reserve(24);
    out.commit(static_cast<std::size_t>(std::to_chars(p, p + 24, value).ptr - p));
}

void writeObject(Writer& out, const Object& object);

void writeNode(Writer& out, const Node& node, std::string_view source);

void writeValue(Writer& out, const Value& value) {
    // A value that wraps a node is sent on before the switch. kind() would answer for the node as
    // well, but the cases below need data the value holds itself.
    if (const Node* node = value.readNode()) return writeNode(out, *node, value.readSource());
    switch (value.kind()) {
        case Value::Kind::null: out.put("null"); return;
        case Value::Kind::boolean: out.put(*value.boolean() ? "true" : "false"); return;
        case Value::Kind::number: {
            if (const auto* u = value.unsignedNumber()) {
                writeInteger(out, *u);
            } else if (const auto* i = value.signedNumber()) {
                writeInteger(out, *i);
            } else {
                // writeF64 appends to a string, and the writer's target has an inflated size at
                // this moment, so the number is built aside and then copied in.
                std::string text;
                writeF64(text, *value.number());
                out.put(text);
            }
            return;
        }
        case Value::Kind::string: writeText(out, *value.string()); return;
        case Value::Kind::array: {
            out.put('[');
            bool first = true;
            for (const auto& element : *value.array()) {
                if (!first) out.put(',');
                first = false;
                writeValue(out, element);
            }
            out.put(']');
            return;
        }
        case Value::Kind::object: writeObject(out, *value.object()); return;
    }
}

void writeObject(Writer& out, const Object& object) {
    out.put('{');
    bool first = true;
    for (const auto& [key, member] : object) {
        if (!first) out.put(',');
        first = false;
        writeText(out, key);
        out.put(':');
        writeValue(out, member);
    }
    out.put('}');
}

// One member of an object, "key":value. A member whose key has no escape
// (its text is a view of the source right before its closing quote) and
// whose value is in written form right after the colon is copied as it stands.
void writeMember(Writer& out, const Node::Member& member, std::string_view source) {
    // The key's text and its two quotes. In {"ab":1} the key ends at offset 5, just past its
    // closing quote, so it begins at 5 - 4 = 1 and its text at 2.
    const std::size_t keyLength = member.key.size() + 2;
    // The length test comes first so that the unsigned subtraction cannot wrap. A key with an
    // escape was decoded into the store, so its address differs from the one in the source.
    const bool keySpelled = member.keyEnd >= keyLength &&
                            member.key.data() == source.data() + (member.keyEnd - keyLength + 1);
    // The value must begin right after the colon, otherwise whitespace would be copied along. In
    // {"ab":1} it begins at 6 = 5 + 1, and the bytes from 1 to 7, "ab":1, go out in one piece.
    if (keySpelled && member.value.written && member.value.begin == member.keyEnd + 1) {
        const std::size_t begin = member.keyEnd - keyLength;
        return out.put(source.substr(begin, member.value.end - begin));
    }
    writeText(out, member.key);
    out.put(':');
    writeNode(out, member.value, source);
}

// A node written as toValue(node) would be: the same number forms, and an
// object's members in key order with the last of a repeated key winning. A
// node the parser found in that form already is copied as it stands.
void writeNode(Writer& out, const Node& node, std::string_view source) {
    // `source` must be the very text the node was parsed from, because begin and end are offsets
    // into it. One such copy can cover a whole subtree.
    if (node.written) return out.put(source.substr(node.begin, node.end - node.begin));
    switch (node.kind) {
        case Node::Kind::null: out.put("null"); return;
        case Node::Kind::boolean: out.put(node.boolean ? "true" : "false"); return;
        case Node::Kind::unsignedInteger: writeInteger(out, node.u); return;
        case Node::Kind::signedInteger: writeInteger(out, node.i); return;
        case Node::Kind::floating: {
            std::string text;
            writeF64(text, node.f);
            out.put(text);
            return;
        }
        case Node::Kind::string: writeText(out, node.text); return;
        case Node::Kind::array: {
            out.put('[');
            for (std::size_t i = 0; i < node.elements.size(); ++i) {
                if (i != 0) out.put(',');
                writeNode(out, node.elements[i], source);
            }
            out.put(']');
            return;
        }
        case Node::Kind::object: {
            // In key order; of a repeated key, the last one. Members live in
            // one block, so their addresses keep document order among equal keys.
            std::vector<const Node::Member*, arena::Allocator<const Node::Member*>> order;
            // The pointers are sorted, not the members: the node stays as parsed, and the
            // addresses can still settle ties.
            order.reserve(node.members.size());
            for (const auto& member : node.members) order.push_back(&member);
            std::sort(order.begin(), order.end(), [](const Node::Member* a, const Node::Member* b) {
                const int byKey = a->key.compare(b->key);
                return byKey != 0 ? byKey < 0 : std::less<const Node::Member*>()(a, b);
            });
            out.put('{');
            bool first = true;
            for (std::size_t i = 0; i < order.size(); ++i) {
                // Equal keys stand next to each other in document order, so a key followed by
                // itself is passed over. {"a":1,"a":2} comes out as {"a":2}.
                if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
                if (!first) out.put(',');
                first = false;
                writeMember(out, *order[i], source);
            }
            out.put('}');
            return;
        }
    }
}

}  // namespace

// Appends to what the string already holds, quotes included. The string has its right size again
// once the writer is destroyed at the end of the function.
void writeString(std::string& out, std::string_view text) {
    Writer writer(out);
    writeText(writer, text);
}

void writeString(Buffer& out, std::string_view text) {
    Writer writer(out);
    writeText(writer, text);
}

void write(Buffer& out, const Value& value) {
    Writer writer(out);
    writeValue(writer, value);
}

void write(Buffer& out, const Object& object) {
    Writer writer(out);
    writeObject(writer, object);
}

void Buffer::reserve(std::size_t capacity) {
    // This never shrinks. When realloc fails it leaves the old block alone, so the result is
    // checked before data_ is replaced and the buffer still owns its bytes when the exception
    // leaves.
    if (capacity <= capacity_) return;
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
}

void Buffer::resize(std::size_t size) {
    // At least doubles, so that many small appends do not each move the block. Shrinking changes
    // the size alone and keeps the room; bytes gained by growing are not initialised.
    if (size > capacity_) reserve(std::max(size, capacity_ * 2));
    size_ = size;
}

void Buffer::append(std::string_view text) {
    // The old size is taken first, since resize overwrites it. `text` must not view this same
    // buffer: growing may move the block and leave the view dangling.
    const std::size_t at = size_;
    resize(size_ + text.size());
    if (!text.empty()) std::memcpy(data_ + at, text.data(), text.size());
}

std::string write(const Value& value) {
    std::string out;
    write(out, value);
    return out;
}

void write(std::string& out, const Value& value) {
    Writer writer(out);
    writeValue(writer, value);
}

void write(std::string& out, const Object& object) {
    Writer writer(out);
    writeObject(writer, object);
}

// ================================================================ errors

Error::Error(std::string message, std::size_t line, std::size_t column)
    : std::runtime_error(message + " at line " + std::to_string(line) + " column " + std::to_string(column)),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 with `errorLength`
// set to the length of the maximal invalid prefix (0 when the text ends inside it).
std::size_t utf8Sequence(std::string_view bytes, std::size_t i, std::size_t& errorLength) {
    const auto at = [&](std::size_t j) { return static_cast<unsigned char>(bytes[j]); };
    const unsigned char first = at(i);
    // A byte that cannot start a sequence is an invalid prefix of length one: a stray continuation
    // byte, 0xC0 and 0xC1, or anything above 0xF4.
    errorLength = 1;
    if (first < 0x80) return 1;
    std::size_t width = 0;
    // The range allowed for the second byte. The first byte narrows it to shut out overlong forms
    // (0xE0, 0xF0), surrogates (0xED) and code points above U+10FFFF (0xF4); later bytes have the
    // full range.
    unsigned char low = 0x80, high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        width = 3;
        if (first == 0xE0) low = 0xA0;
        if (first == 0xED) high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        width = 4;
        if (first == 0xF0) low = 0x90;
        if (first == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < width; ++k) {
        if (i + k >= bytes.size()) {
            errorLength = 0;  // incomplete
            return 0;
        }
        const unsigned char c = at(i + k);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi) {
            // k bytes were acceptable before this one: E2 28 gives 1, E2 82 28 gives 2.
            errorLength = k;
            return 0;
        }
    }
    return width;
}

}  // namespace

// Gives nothing for valid text, else a message with the byte index where the first bad sequence
// starts.
std::optional<std::string> utf8Error(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Plain ASCII needs no decoding; skip it four words at a time, then a word at a time.
        while (i + 32 <= bytes.size()) {
            std::uint64_t words[4];
            std::memcpy(words, bytes.data() + i, sizeof words);
            // A byte of 0x80 or up has its top bit set, so one test of the four words together
            // finds any of them. Byte order does not matter, as the question is whether there is
            // one, not where.
            if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) break;
            i += 32;
        }
        while (i + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= bytes.size()) break;
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t errorLength = 0;
        const std::size_t width = utf8Sequence(bytes, i, errorLength);
        if (width == 0) {
            // A length of zero means the text ended in the middle of a sequence that was good so
            // far, which is told apart from bytes that are wrong whatever follows.
            if (errorLength == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            return "invalid utf-8 sequence of " + std::to_string(errorLength) + " bytes from index " +
                   std::to_string(i);
        }
        i += width;
    }
    return std::nullopt;
}

// ================================================================ parsing

namespace {

// Containers nested this deep are refused: enter() counts first and then compares, so 127 open
// levels pass and the 128th fails. It bounds the recursion through parseValue.
constexpr int recursionLimit = 128;

// A recursive descent over the text with one index and no separate token step. parseValue picks
// the reader for each value, the array and object readers call it for their children, and the
// first error throws. While reading, each node also learns whether its source bytes are exactly
// what the writer would produce.
class Parser {
public:
    // Children and strings with escapes are stored in `store`; other strings view `text`.
    Parser(std::string_view text, arena::Arena* store) : text_(text), store_(store) {
        nodes_.reserve(64);
        members_.reserve(64);
    }

    Node parseDocument() {
        Node root;
        parseValue(root);
        skipWhitespace();
        if (index_ < text_.size()) failPeek("trailing characters");
        return root;
    }

    [[noreturn]] void failAt(std::string message, std::size_t offset) const {
        // Peek errors at the end of the text ask for one byte past it, so the offset is cut to the
        // size. Lines are counted here, when an error is reported, and parsing itself keeps just
        // the offset.
        offset = std::min(offset, text_.size());
        std::size_t line = 1;
        std::size_t lineStart = 0;
        for (std::size_t i = 0; i < offset; ++i) {
            if (text_[i] == '\n') {
                ++line;
                lineStart = i + 1;
            }
        }
        // The offset lies one past the byte in question, so the difference is already a column
        // counted from 1.
        throw Error(std::move(message), line, offset - lineStart);
    }

private:
    // Errors found at the byte just read point past it; errors about the
    // next byte point past that one, as the position of a peek.
    [[noreturn]] void fail(std::string message) const { failAt(std::move(message), index_); }
    [[noreturn]] void failPeek(std::string message) const { failAt(std::move(message), index_ + 1); }

    bool atEnd() const { return index_ >= text_.size(); }
    char peek() const { return text_[index_]; }

    void skipWhitespace() {
        // Most calls already stand on a value's or a delimiter's first byte.
        if (!atEnd() && static_cast<unsigned char>(peek()) > ' ') return;
        while (!atEnd()) {
            const char c = peek();
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
            ++index_;
        }
    }

    // Back to a fresh node, field by field: the array and object readers
    // reuse one node for all their children, since constructing a node whole
    // for each of them costs a block clear that dominates reading small values.
    static void reset(Node& node) {
        // begin and end are left out because parseValue sets both. A field added to the node must
        // be cleared here if a reader may leave it alone, or it would carry over from the sibling
        // before.
        node.kind = Node::Kind::null;
        node.boolean = false;
        node.written = false;
        node.u = 0;
        node.text = {};
        node.elements = {};
        node.members = {};
    }

    void parseValue(Node& node) {
        reset(node);
        skipWhitespace();
        if (atEnd()) failPeek("EOF while parsing a value");
        // Taken after the whitespace, so the span from begin to end holds the value's own bytes
        // alone.
        node.begin = index_;
        switch (peek()) {
            case 'n':
                ++index_;
                parseIdent("ull");
                node.kind = Node::Kind::null;
                node.written = true;
                break;
            case 't':
                ++index_;
                parseIdent("rue");
                node.kind = Node::Kind::boolean;
                node.boolean = true;
                node.written = true;
                break;
            case 'f':
                ++index_;
                parseIdent("alse");
                node.kind = Node::Kind::boolean;
                node.boolean = false;
                node.written = true;
                break;
            case '"':
                ++index_;
                node.kind = Node::Kind::string;
                node.text = parseString();
                // An escape always takes more bytes than what it stands for.
                node.written = index_ - node.begin == node.text.size() + 2;
                break;
            case '[':
                // The level is counted before the bracket is consumed, so a recursion error points
                // at the bracket itself.
                enter();
                ++index_;
                node.kind = Node::Kind::array;
                parseArray(node);
                --depth_;
                break;
            case '{':
                enter();
                ++index_;
                node.kind = Node::Kind::object;
                parseObject(node);
                --depth_;
                break;
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    parseNumber(node);
                } else {
                    failPeek("expected value");
                }
        }
        node.end = index_;
    }

    void enter() {
        if (++depth_ >= recursionLimit) failPeek("recursion limit exceeded");
    }

    // The first letter has been consumed by the caller. Text that stops short, such as nul, is
    // reported as an early end and a wrong letter as a bad identifier. What follows the word is
    // left to the caller.
    void parseIdent(std::string_view rest) {
        for (const char expected : rest) {
            if (atEnd()) fail("EOF while parsing a value");
            if (peek() != expected) failPeek("expected ident");
            ++index_;
        }
    }

    // Byte order of two keys; most differ in their first byte.
    static bool keyBefore(std::string_view a, std::string_view b) {
        // Compared as unsigned so that bytes of 0x80 and up sort last, which is also how the
        // string views compare below and in the writer's sort. The two orders must agree, or an
        // object would be copied in an order the writer does not use.
        if (!a.empty() && !b.empty() && a.front() != b.front()) {
            return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
        }
        return a < b;
    }

    // Whether a finished container (`index_` just past it) is spelled as the
    // writer spells it: every child is, and the bytes between them are only
    // the brackets, commas and colons, so no whitespace hides anywhere.
    bool arrayWritten(const Node& node) const {
        // Two brackets and one comma less than there are elements make n + 1. [1,2] gives 3 + 1 +
        // 1 = 5, its real length, while [1, 2] is 6 long and does not match.
        std::size_t length = 1 + node.elements.size();  // brackets and commas
        for (const auto& element : node.elements) {
            if (!element.written) return false;
            length += element.end - element.begin;
        }
        return length == index_ - node.begin;
    }

    // The same for an object, whose keys must also be unescaped (an escaped
    // key is longer than its text) and strictly ascending.
    bool objectWritten(const Node& node) const {
        const auto& members = node.members;
        std::size_t length = 1 + members.size();  // braces and commas
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (!members[i].value.written) return false;
            // Strictly ascending also rules out a repeated key, which the writer would reduce to
            // its last member.
            if (i != 0 && !keyBefore(members[i - 1].key, members[i].key)) return false;
            // The 3 stands for the key's two quotes and the colon. {"a":1} gives 2 + (1 + 3 + 1) =
            // 7, its real length.
            length += members[i].key.size() + 3 + (members[i].value.end - members[i].value.begin);
        }
        return length == index_ - node.begin;
    }

    // Copies the children parsed since `base` off the scratch stack into the store.
    template <class T>
    Children<T> keep(std::vector<T>& stack, std::size_t base) {
        const std::size_t count = stack.size() - base;
        auto* kept = static_cast<T*>(store_->allocate(count * sizeof(T), alignof(T)));
        std::uninitialized_copy(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end(), kept);
        // Cutting back to `base` leaves the siblings of the enclosing levels in place, so one
        // stack serves every depth without an allocation per container.
        stack.resize(base);
        return Children<T>(kept, count);
    }

    void parseArray(Node& node) {
        skipWhitespace();
        if (atEnd()) fail("EOF while parsing a list");
        if (peek() == ']') {
            ++index_;
            // The count in arrayWritten comes to 1 for no elements, so an empty array is checked
            // here: [] is two bytes, and anything longer has whitespace inside.
            node.written = index_ - node.begin == 2;
            return;
        }
        // Nested arrays push above this mark and cut back to their own before they return. In
        // [[1,2],3] the inner 1 and 2 are gone from the stack before the outer level pushes its
        // first element, so each level's siblings stay contiguous.
        const std::size_t base = nodes_.size();
        Node element;
        for (;;) {
            parseValue(element);
            // The copy on the stack is independent, so `element` can be reused for the next value.
            nodes_.push_back(element);
            skipWhitespace();
            if (atEnd()) fail("EOF while parsing a list");
            if (peek() == ']') {
                ++index_;
                node.elements = keep(nodes_, base);
                node.written = arrayWritten(node);
                return;
            }
            if (peek() != ',') failPeek("expected `,` or `]`");
            ++index_;
            skipWhitespace();
            // Checked here because parseValue would report the bracket as a missing value. Text
            // that ends after the comma is left for parseValue to report.
            if (!atEnd() && peek() == ']') failPeek("trailing comma");
        }
    }

    void parseObject(Node& node) {
        skipWhitespace();
        if (atEnd()) fail("EOF while parsing an object");
        if (peek() == '}') {
            ++index_;
            node.written = index_ - node.begin == 2;
            return;
        }
        const std::size_t base = members_.size();
        Node::Member member;
        for (;;) {
            if (atEnd()) fail("EOF while parsing an object");
            if (peek() != '"') failPeek("key must be a string");
            ++index_;
            member.key = parseString();
            // Recorded before whitespace is skipped: writeMember counts back from it to find the
            // key, and errors about a key point here.
            member.keyEnd = index_;
            skipWhitespace();
            if (atEnd()) fail("EOF while parsing an object");
            if (peek() != ':') failPeek("expected `:`");
            ++index_;
            parseValue(member.value);
            members_.push_back(member);
            skipWhitespace();
            if (atEnd()) fail("EOF while parsing an object");
            if (peek() == '}') {
                ++index_;
                node.members = keep(members_, base);
                node.written = objectWritten(node);
                return;
            }
            if (peek() != ',') failPeek("expected `,` or `}`");
            ++index_;
            skipWhitespace();
            if (!atEnd() && peek() == '}') failPeek("trailing comma");
        }
    }

    // Reads exactly four digits in either case: 00e9 gives 0xE9. The index moves before the digit
    // is judged, so an error points at the bad digit.
    unsigned hexEscape() {
        unsigned value = 0;
        for (int k = 0; k < 4; ++k) {
            if (atEnd()) fail("EOF while parsing a string");
            const char c = peek();
            ++index_;
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                fail("invalid escape");
        }
        return value;
    }

    // The code point is split into groups of six bits from the right: 0xE9 becomes C3 A9, 0x20AC
    // becomes E2 82 AC and 0x1F600 becomes F0 9F 98 80. Surrogates must be joined or refused
    // beforehand.
    static void appendUtf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // A string after its opening quote: most have no escape and are viewed where they stand.
    std::string_view parseString() {
        // index_ stays on this position until the quick way has succeeded, so the slow reader can
        // start the same string over.
        const std::size_t start = index_;
        const char* const data = text_.data();
        std::size_t at = index_;
        std::uint64_t high = 0;  // the plain bytes OR-ed together: a high bit asks for a UTF-8 check
        bool highSeen = false;   // the same for the bytes passed sixteen at a time
        for (bool stopped = skipPlain16(data, text_.size(), at, highSeen); !stopped;) {
            // Fewer than eight bytes remain and are taken one by one. A byte of 0x80 or up sets a
            // bit of highBits whether char is signed or not.
            if (at + 8 > text_.size()) {
                while (at < text_.size() && plainBytes[static_cast<unsigned char>(data[at])]) high |= data[at++];
                break;
            }
            const std::uint64_t word = load8(data + at);
            if (const std::uint64_t flags = specialBytes(word)) {
                const std::size_t plain = plainPrefix(flags);
                // Keeps the bytes before the stop: with 3 of them the shift is 40 and the low 24
                // bits remain. With none the shift would be 64, which the language leaves
                // undefined, so that case is left out.
                if (plain != 0) high |= word & (~std::uint64_t{0} >> (64 - 8 * plain));
                at += plain;
                break;
            }
            high |= word;
            at += 8;
        }
        // A closing quote and pure ASCII finish the string here. An escape, a control character, a
        // missing quote or a byte of 0x80 and up goes to the slow reader, which decodes, checks or
        // reports it.
        if (at < text_.size() && data[at] == '"' && !(high & highBits) && !highSeen) {
            index_ = at + 1;
            return text_.substr(start, at - start);
        }
        return parseStringSlowly();
    }

    // The same, decoding escapes and checking UTF-8, from the string's start.
    std::string_view parseStringSlowly() {
        std::string decoded;
        bool escaped = false;  // set at the first escape
        for (;;) {
            // Copy a run of plain bytes at once, checking its UTF-8.
            const std::size_t start = index_;
            unsigned char seen = 0;  // any byte of 0x80 and up: the run's UTF-8 needs a check
            const char* const data = text_.data();
            std::size_t at = index_;
            while (at < text_.size() && plainBytes[static_cast<unsigned char>(data[at])]) seen |= data[at++];
            index_ = at;
            const std::string_view run(data + start, at - start);
            // A run ends at an ASCII byte or the end of the text, so checking runs separately
            // cannot split a valid multi-byte character.
            if ((seen & 0x80) && utf8Error(run)) {
                // Point past the first bad byte of the run.
                std::size_t i = 0;
                // utf8Error yields a message with no usable position, so the valid sequences are
                // walked again to find the bad one. This costs time on the failing path alone.
                while (i < run.size()) {
                    std::size_t errorLength = 0;
                    const std::size_t width = utf8Sequence(run, i, errorLength);
                    if (width == 0) break;
                    i += width;
                }
                failAt("invalid unicode code point", start + i + 1);
            }
            if (atEnd()) fail("EOF while parsing a string");
            const char c = peek();
            ++index_;
            // Without an escape the run is the whole string, so it is returned as a view of the
            // text even when it holds non-ASCII characters.
            if (c == '"' && !escaped) return run;
            escaped = true;
            decoded += run;
            // `decoded` dies with this call, so its bytes are copied into the store before a view
            // of them is returned.
            if (c == '"') return stored(decoded);
            if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (atEnd()) fail("EOF while parsing a string");
            const char escape = peek();
            ++index_;
            switch (escape) {
                case '"': decoded.push_back('"'); break;
                case '\\': decoded.push_back('\\'); break;
                case '/': decoded.push_back('/'); break;
                case 'b': decoded.push_back('\b'); break;
                case 'f': decoded.push_back('\f'); break;
                case 'n': decoded.push_back('\n'); break;
                case 'r': decoded.push_back('\r'); break;
                case 't': decoded.push_back('\t'); break;
                case 'u': {
                    // A code point above U+FFFF is spelled as two escapes, a high surrogate and
                    // then a low one. Either half alone has no UTF-8 form, so a low one first, or
                    // a high one without its partner, is refused.
                    unsigned cp = hexEscape();
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (atEnd()) fail("EOF while parsing a string");
                        if (peek() != '\\') fail("lone leading surrogate in hex escape");
                        ++index_;
                        if (atEnd()) fail("EOF while parsing a string");
                        if (peek() != 'u') fail("unexpected end of hex escape");
                        ++index_;
                        const unsigned low = hexEscape();
                        if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
                        // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10)
                        // + 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    appendUtf8(decoded, cp);
                    break;
                }
                default: fail("invalid escape");
            }
        }
    }

    void parseNumber(Node& node) {
        const std::size_t start = index_;
        const bool negative = peek() == '-';
        if (negative) ++index_;
        if (atEnd()) fail("EOF while parsing a value");
        const std::size_t intStart = index_;
        // The integer part's value, read while scanning: exact up to 19 digits
        // (longer ones take the checked conversion below).
        std::uint64_t magnitude = 0;
        if (peek() == '0') {
            ++index_;
            // A zero must be the whole integer part: 0 and 0.5 pass, 01 is refused.
            if (!atEnd() && peek() >= '0' && peek() <= '9') failPeek("invalid number");
        } else if (peek() >= '1' && peek() <= '9') {
            const char* const data = text_.data();
            std::size_t at = index_;
            while (at < text_.size() && data[at] >= '0' && data[at] <= '9') {
                magnitude = magnitude * 10 + static_cast<std::uint64_t>(data[at] - '0');
                ++at;
            }
            index_ = at;
        } else {
            failPeek("invalid number");
        }
        const std::size_t intEnd = index_;
        bool isFloat = false;
        if (!atEnd() && peek() == '.') {
            isFloat = true;
            ++index_;
            if (atEnd()) fail("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9')) failPeek("invalid number");
            while (!atEnd() && peek() >= '0' && peek() <= '9') ++index_;
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            isFloat = true;
            ++index_;
            if (!atEnd() && (peek() == '+' || peek() == '-')) ++index_;
            if (atEnd()) fail("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9')) failPeek("invalid number");
            while (!atEnd() && peek() >= '0' && peek() <= '9') ++index_;
        }
        const std::string_view literal = text_.substr(start, index_ - start);
        if (!isFloat) {
            std::from_chars_result r{text_.data() + intEnd, std::errc()};
            // The largest 19-digit number, 9999999999999999999, is below 2^64, so the sum above is
            // exact. From 20 digits on it may have wrapped; the conversion replaces it, or reports
            // that the number does not fit.
            if (intEnd - intStart > 19) {
                // Up to 19 digits always fit; only longer ones need the checked conversion.
                r = std::from_chars(text_.data() + intStart, text_.data() + intEnd, magnitude);
            }
            if (r.ec == std::errc()) {
                if (!negative) {
                    node.kind = Node::Kind::unsignedInteger;
                    node.u = magnitude;
                    node.written = true;
                    return;
                }
                // Negative numbers reach one further than positive ones: 2^63 is allowed here so
                // that -9223372036854775808 stays an integer.
                if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                    node.kind = Node::Kind::signedInteger;
                    // The subtraction is done unsigned, where wrapping is defined, and then cast:
                    // 5 becomes 2^64 - 5, which is -5. Negating a signed 2^63 is not possible, as
                    // no int64 holds it.
                    node.i = magnitude == 0 ? 0 : static_cast<std::int64_t>(0 - magnitude);
                    // -0 is read as 0 and would be written so, thus its source bytes must not be
                    // copied.
                    node.written = magnitude != 0;
                    if (magnitude == 0) {
                        node.kind = Node::Kind::unsignedInteger;  // -0 reads as the integer 0
                        node.u = 0;
                    }
                    return;
                }
            }
            // Too large for a 64-bit integer: read as a double.
        }
        // `written` stays false for doubles, because 1.50 and 15e-1 are the same number with other
        // spellings. They are formatted anew, and a container that holds one is not copied as a
        // whole.
        node.kind = Node::Kind::floating;
        double value = 0;
        const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        // The same error code covers both ends of the range, so the literal itself has to tell
        // them apart: 1e400 is an error, while 1e-400 becomes a zero that keeps its sign.
        if (r.ec == std::errc::result_out_of_range) {
            if (overflows(literal)) fail("number out of range");
            value = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || !std::isfinite(value)) {
            fail("number out of range");
        }
        node.f = value;
    }

    // Whether an out-of-range literal is too large (rather than too small).
    static bool overflows(std::string_view literal) {
        long exponent = 0;
        const auto e = literal.find_first_of("eE");
        if (e != std::string_view::npos) {
            std::string_view digits = literal.substr(e + 1);
            bool negative = false;
            if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
                negative = digits[0] == '-';
                digits.remove_prefix(1);
            }
            for (char c : digits) {
                exponent = std::min<long>(exponent * 10 + (c - '0'), 1'000'000'000L);
            }
            if (negative) exponent = -exponent;
        }
        // Decimal exponent of the leading significant digit.
        const std::string_view mantissa = literal.substr(0, e);
        const auto dot = mantissa.find('.');
        const auto firstNonZero = mantissa.find_first_of("123456789");
        // All digits are zero, so no exponent can make the number large.
        if (firstNonZero == std::string_view::npos) return false;
        const std::size_t pointAt = dot == std::string_view::npos ? mantissa.size() : dot;
        // For digits before the point: in 12.5 the point is at 2 and the first digit at 0, giving
        // 1, the power of ten of that digit. Behind the point the next line applies: 0.001 has
        // them at 1 and 4, giving -3.
        long lead = static_cast<long>(pointAt) - static_cast<long>(firstNonZero) - 1;
        if (firstNonZero > pointAt) lead = static_cast<long>(pointAt) - static_cast<long>(firstNonZero);
        // The literal is already known to be out of range, so the sign of its magnitude decides:
        // 1e400 gives 0 + 400, 1e-400 gives 0 - 400.
        return lead + exponent > 0;
    }

    // The returned view lives as long as the store. The extra byte is room that the view does not
    // include.
    std::string_view stored(std::string_view text) {
        auto* kept = static_cast<char*>(store_->allocate(text.size() + 1, 1));
        std::memcpy(kept, text.data(), text.size());
        return {kept, text.size()};
    }

    std::string_view text_;
    arena::Arena* store_;
    // Both stacks are filled and cut back in step with the recursion. Finished children leave them
    // for the store, so no node ends up pointing into memory that a growing vector moves.
    std::vector<Node> nodes_;             // scratch: siblings being parsed, at every open level
    std::vector<Node::Member> members_;  // the same for object members
    std::size_t index_ = 0;
    int depth_ = 0;
};

}  // namespace

Document Document::parse(std::string_view text) {
    // The nodes view this copy, so the caller's text may go away after the call. Handing the
    // pointer to the document does not move the bytes, and the views stay valid.
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.data(), text.size());
    Document document = parseInPlace(std::string_view(copy.get(), text.size()));
    document.ownText_ = std::move(copy);
    return document;
}

// Parses without copying the text: the caller must keep it alive and unchanged as long as the
// document or any view from it is in use.
Document Document::parseInPlace(std::string_view text) {
    Document document;
    document.text_ = text;
    // The calling context's current arena is used if there is one, and then the tree must not
    // outlive that arena. Otherwise the document makes and owns one. It sits behind a pointer, so
    // its address stays the same when the document is moved.
    arena::Arena* store = arena::current();
    if (store == nullptr) {
        document.ownArena_ = std::make_unique<arena::Arena>();
        store = document.ownArena_.get();
    }
    Parser parser(document.text_, store);
    document.root_ = parser.parseDocument();
    return document;
}

void Document::fail(std::string message, std::size_t offset) const {
    // A parser is made just for its line counting. It gets no store, which is fine as long as
    // nothing is parsed with it.
    Parser(text_, nullptr).failAt(std::move(message), offset);  // (reports only; parses nothing)
}

// Anything that is not a number gives 0, so a caller that must tell the two apart checks isNumber
// first, as readF64 does.
double Node::asDouble() const {
    switch (kind) {
        case Kind::unsignedInteger: return static_cast<double>(u);
        case Kind::signedInteger: return static_cast<double>(i);
        case Kind::floating: return f;
        default: return 0;
    }
}

// Replaces this value with a deep copy of the node, strings included, so the result needs neither
// the text nor the arena any longer.
void Value::assign(const Node& node) {
    switch (node.kind) {
        case Node::Kind::null: data_.emplace<std::monostate>(); return;
        case Node::Kind::boolean: data_.emplace<bool>(node.boolean); return;
        case Node::Kind::unsignedInteger: data_.emplace<std::uint64_t>(node.u); return;
        case Node::Kind::signedInteger:
            // Folds non-negative numbers into the unsigned alternative, by the same rule as
            // Value::integer, so that equal numbers compare equal.
            if (node.i >= 0) {
                data_.emplace<std::uint64_t>(static_cast<std::uint64_t>(node.i));
            } else {
                data_.emplace<std::int64_t>(node.i);
            }
            return;
        case Node::Kind::floating: data_.emplace<double>(node.f); return;
        case Node::Kind::string: data_.emplace<std::string>(node.text); return;
        case Node::Kind::array: {
            // The elements are created empty and then filled where they stand, so no finished
            // subtree has to be moved into the array.
            auto& array = data_.emplace<Array>(node.elements.size());
            for (std::size_t i = 0; i < node.elements.size(); ++i) array[i].assign(node.elements[i]);
            return;
        }
        case Node::Kind::object: {
            auto& object = data_.emplace<Object>();
            object.reserve(node.members.size());
            // A repeated key: the last one wins.
            for (const auto& member : node.members) object[member.key].assign(member.value);
            return;
        }
    }
}

Value toValue(const Node& node) {
    Value value;
    value.assign(node);
    return value;
}

// ================================================================ typed reading

namespace {

std::string debugString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (byte >> 4) out.push_back(hex[byte >> 4]);
                    out.push_back(hex[byte & 0x0F]);
                    out += "}";
                } else {
                    out.push_back(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

// Names what was found, with its value where that is short: integer `5`, boolean `true`.
// Containers are named by kind alone, so a large one does not swell the message.
std::string unexpected(const Node& node) {
    switch (node.kind) {
        case Node::Kind::null: return "null";
        case Node::Kind::boolean: return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
        case Node::Kind::unsignedInteger: return "integer `" + std::to_string(node.u) + "`";
        case Node::Kind::signedInteger: return "integer `" + std::to_string(node.i) + "`";
        case Node::Kind::floating: return "floating point `" + formatF64(node.f) + "`";
        case Node::Kind::string: return "string " + debugString(node.text);
        case Node::Kind::array: return "sequence";
        case Node::Kind::object: return "map";
    }
    return "value";
}

// The position is the end of the value. In {"a":true} the value ends at offset 9, so the error
// names column 9, its last letter. This always throws, and the readers below rely on that where
// they have no return after it.
void invalidType(const Document& document, const Node& node, std::string_view expected) {
    document.fail("invalid type: " + unexpected(node) + ", expected " + std::string(expected), node.end);
}

namespace {

// For a value of the right type but outside the range, where invalidType is for the wrong type.
[[noreturn]] void invalidValue(const Document& document, const Node& node, std::string_view expected) {
    document.fail("invalid value: " + unexpected(node) + ", expected " + std::string(expected), node.end);
}

}  // namespace

// Returns a copy, so the result does not depend on the document's text or arena.
std::string readString(const Document& document, const Node& node) {
    if (node.kind != Node::Kind::string) invalidType(document, node, "a string");
    return std::string(node.text);
}

bool readBool(const Document& document, const Node& node) {
    if (node.kind != Node::Kind::boolean) invalidType(document, node, "a boolean");
    return node.boolean;
}

double readF64(const Document& document, const Node& node) {
    // Integer literals are accepted as well, so 1 reads as 1.0.
    if (!node.isNumber()) invalidType(document, node, "f64");
    return node.asDouble();
}

std::uint32_t readU32(const Document& document, const Node& node) {
    if (node.kind == Node::Kind::unsignedInteger) {
        // 4294967296 is an integer but does not fit, so it is called an invalid value and not an
        // invalid type.
        if (node.u > std::numeric_limits<std::uint32_t>::max()) invalidValue(document, node, "u32");
        return static_cast<std::uint32_t>(node.u);
    }
    // The parser keeps signed nodes for negative numbers, so none of them can fit an unsigned
    // type. A double falls through to the type error, even a whole one such as 1.0.
    if (node.kind == Node::Kind::signedInteger) invalidValue(document, node, "u32");
    invalidType(document, node, "u32");
}

std::uint64_t readU64(const Document& document, const Node& node) {
    if (node.kind == Node::Kind::unsignedInteger) return node.u;
    if (node.kind == Node::Kind::signedInteger) invalidValue(document, node, "u64");
    invalidType(document, node, "u64");
}

std::int64_t readI64(const Document& document, const Node& node) {
    if (node.kind == Node::Kind::signedInteger) return node.i;
    if (node.kind == Node::Kind::unsignedInteger) {
        // Unsigned nodes reach up to 2^64 - 1, so the upper half is refused before the cast could
        // turn it negative.
        if (node.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            invalidValue(document, node, "i64");
        return static_cast<std::int64_t>(node.u);
    }
    invalidType(document, node, "i64");
}

Value::Object readMap(const Document& document, const Node& node) {
    if (node.kind != Node::Kind::object) invalidType(document, node, "a map");
    Value value;
    value.assign(node);
    // The temporary value is about to die, so its members are moved out instead of being copied.
    return std::move(*value.object());
}

Value readAny(const Node& node) { return toValue(node); }

std::vector<std::string> readStrings(const Document& document, const Node& node) {
    return readSeq<std::string>(document, node, [&](const Node& e) { return readString(document, e); });
}

// Returns the position of the text in the vocabulary, so the order of its texts is part of what
// callers rely on. Two spellings are taken: a plain string, or an object with one member whose key
// is the name and whose value is null.
std::size_t readVariant(const Document& document, const Node& node, const Vocabulary& vocabulary) {
    auto lookup = [&](std::string_view text, std::size_t offset) -> std::size_t {
        for (std::size_t i = 0; i < vocabulary.texts.size(); ++i) {
            if (vocabulary.texts[i] == text) return i;
        }
        std::string message = "unknown variant `" + std::string(text) + "`, expected ";
        if (vocabulary.texts.size() == 1) {
            message += "`" + std::string(vocabulary.texts[0]) + "`";
        } else {
            message += "one of ";
            for (std::size_t i = 0; i < vocabulary.texts.size(); ++i) {
                if (i) message += ", ";
                message += "`" + std::string(vocabulary.texts[i]) + "`";
            }
        }
        document.fail(std::move(message), offset);
    };
    if (node.kind == Node::Kind::string) return lookup(node.text, node.end);
    if (node.kind == Node::Kind::object && node.members.size() == 1) {
        const auto& member = node.members.front();
        // The name is looked up before the value is examined, so an unknown name is reported even
        // when its value is wrong too. The error points at the key and not at the whole object.
        const std::size_t index = lookup(member.key, member.keyEnd);
        if (member.value.kind != Node::Kind::null) invalidType(document, member.value, "unit variant");
        return index;
    }
    invalidType(document, node, "variant identifier");
}

StructReader::StructReader(const Document& document, const Node& node, std::string_view expected)
    : document_(document), node_(node) {
    // Checked on construction, so read() can take the node's members for granted. The reader keeps
    // references, and the document and node must outlive it.
    if (node.kind != Node::Kind::object) invalidType(document, node, expected);
}

// Registers one key and returns the reader, so calls can be chained. All keys must be in place
// before read(), which does not look back. If a key is added twice, the first entry takes every
// match.
StructReader& StructReader::on(std::string_view key, Handler handler) {
    if (count_ == capacity) throw std::logic_error("a struct reader holds at most 48 keys");
    // Entries are built in place in a fixed block within the reader's capacity, which is why the
    // count is checked first.
    new (entries() + count_) Entry{key, handler, false};
    ++count_;
    return *this;
}

// Runs the handlers in the order of the document, not in the order of registration, so a handler
// must not count on another key having been read. A second call would report the keys it saw
// before as duplicates, since the marks are not cleared.
void StructReader::read() {
    Entry* const begin = entries();
    Entry* const end = begin + count_;
    for (const auto& member : node_.members) {
        auto entry = std::find_if(begin, end, [&](const Entry& e) { return e.key == member.key; });
        // Keys nobody registered are skipped without an error, and repeats among them go
        // unnoticed.
        if (entry == end) continue;
        if (entry->seen) document_.fail("duplicate field `" + std::string(member.key) + "`", member.keyEnd);
        // Marked before the handler runs, so has() already answers yes for this key inside it.
        entry->seen = true;
        entry->handler(member.value);
    }
}

// True if read() met the key, whatever its value, null included. A key that was not registered is
// never marked, so it gives false even when the object holds it.
bool StructReader::has(std::string_view key) const {
    return std::any_of(entries(), entries() + count_, [&](const Entry& e) { return e.seen && e.key == key; });
}

// To be called after read(), since nothing is marked before then. A missing field has no place of
// its own in the text, so the error points at the end of the object.
void StructReader::require(std::string_view key) const {
    if (!has(key)) document_.fail("missing field `" + std::string(key) + "`", node_.end);
}

}  // namespace plovtern_runtime::json
