#pragma once

// The behavior core's own JSON reader and writer. The core links nothing of
// the application, and its reading rules are exact: keys matched exactly,
// unknown keys skipped, repeated or missing required keys fail, at most 127
// levels of nesting, nothing but whitespace after the document, and error
// texts of the form "<message> at line L column C".

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime_core/arena.hpp"

namespace plovtern_runtime::json {

// ---------------------------------------------------------------- values

class Value;
struct Node;

// A JSON object: members sorted by key (byte order) in one contiguous block,
// with the lookups of a map. Records are small and arrive sorted, so this
// beats a node per member; a key is looked up by any text without a copy.
class Object {
public:
    using value_type = std::pair<std::string, Value>;
    using Storage = std::vector<value_type, arena::Allocator<value_type>>;
    using iterator = Storage::iterator;
    using const_iterator = Storage::const_iterator;

    Object() = default;
    Object(std::initializer_list<value_type> members);

    // (Defined after Value, which they need whole.)
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;
    std::size_t size() const;
    bool empty() const;
    void clear();
    void reserve(std::size_t count);

    iterator find(std::string_view key);
    const_iterator find(std::string_view key) const;
    bool contains(std::string_view key) const;
    std::size_t count(std::string_view key) const;
    // Throws std::out_of_range when absent.
    Value& at(std::string_view key);
    const Value& at(std::string_view key) const;
    // The member, added as null when absent.
    Value& operator[](std::string_view key);

    template <class V>
    std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& value);
    // Adds the member unless the key is present (then nothing changes).
    template <class V>
    std::pair<iterator, bool> emplace(std::string_view key, V&& value);
    std::size_t erase(std::string_view key);
    iterator erase(const_iterator at);

    // Appends a member whose key sorts after every present key (checked;
    // falls back to a sorted insertion).
    template <class V>
    void append(std::string_view key, V&& value);

    bool operator==(const Object& other) const;

private:
    iterator lowerBound(std::string_view key);
    Storage members_;
};

// A parsed node carried inside a Value as it was read (see Value::asRead).
struct ReadNode {
    const Node* node = nullptr;
    const char* source = nullptr;  // the text the node's offsets count in
    std::size_t sourceSize = 0;
    bool operator==(const ReadNode&) const = default;
};

// A generic JSON value. Objects keep their members sorted by key (byte
// order), so everything written from a Value comes out sorted. Numbers keep
// their form: an integer read stays an integer, a fraction stays a fraction.
// Containers take their memory from the thread's open arena (see arena.hpp).
class Value {
public:
    using Array = std::vector<Value, arena::Allocator<Value>>;
    using Object = json::Object;
    enum class Kind { null, boolean, number, string, array, object };

    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}
    static Value integer(std::int64_t i);
    static Value unsignedInteger(std::uint64_t u);
    // Written as the shortest text that reads back to the same double, with
    // ".0" when whole; not finite: written as null.
    static Value floating(double f);
    // A part of a document the engine only carries, kept as read instead of
    // being built: it is written exactly as toValue(node) would be and
    // compares equal to that, and kind() reports the node's kind, but the
    // typed accessors below see nothing in it (toValue builds it). It must not
    // outlive the node or the text the node views.
    // `source` is the text of the node's document.
    static Value asRead(const Node& node, std::string_view source);
    // The node of a value kept as read, or nullptr.
    const Node* readNode() const {
        const auto* read = std::get_if<ReadNode>(&data_);
        return read ? read->node : nullptr;
    }
    // Its document's text (valid with readNode()).
    std::string_view readSource() const {
        const auto* read = std::get_if<ReadNode>(&data_);
        return read ? std::string_view(read->source, read->sourceSize) : std::string_view();
    }

    Kind kind() const;
    bool isNull() const { return std::holds_alternative<std::monostate>(data_); }
    const bool* boolean() const { return std::get_if<bool>(&data_); }
    const std::string* string() const { return std::get_if<std::string>(&data_); }
    const Array* array() const { return std::get_if<Array>(&data_); }
    const Object* object() const { return std::get_if<Object>(&data_); }
    Array* array() { return std::get_if<Array>(&data_); }
    Object* object() { return std::get_if<Object>(&data_); }
    bool isNumber() const;
    // Any number as a double (integers converted), else nothing.
    std::optional<double> number() const;
    bool isFloat() const { return std::holds_alternative<double>(data_); }
    // An integer of either sign, as it was read or built.
    std::optional<std::int64_t> asI64() const;
    // The number in the form it is held: a non-negative integer, a negative one.
    const std::uint64_t* unsignedNumber() const { return std::get_if<std::uint64_t>(&data_); }
    const std::int64_t* signedNumber() const { return std::get_if<std::int64_t>(&data_); }
    std::optional<std::uint64_t> asU64() const;

    // Structural equality; integer and float forms differ (1 != 1.0), as they do on the wire.
    bool operator==(const Value& other) const;

    // Becomes the generic value of a parsed node, built in place (see toValue).
    void assign(const Node& node);

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object, ReadNode> data_;
};

inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::clear() { members_.clear(); }
inline void Object::reserve(std::size_t count) { members_.reserve(count); }
inline Object::iterator Object::erase(const_iterator at) { return members_.erase(at); }

inline Object::Object(std::initializer_list<value_type> members) {
    members_.reserve(members.size());
    for (const auto& member : members) insert_or_assign(member.first, member.second);
}

inline Object::iterator Object::lowerBound(std::string_view key) {
    return std::lower_bound(members_.begin(), members_.end(), key,
                            [](const value_type& member, std::string_view k) { return member.first < k; });
}

inline Object::iterator Object::find(std::string_view key) {
    // Records have a handful of members: comparing lengths first skips most texts.
    if (members_.size() <= 8) {
        return std::find_if(members_.begin(), members_.end(), [&](const value_type& member) {
            return member.first.size() == key.size() && std::string_view(member.first) == key;
        });
    }
    const auto at = lowerBound(key);
    return at != members_.end() && at->first == key ? at : members_.end();
}

inline Object::const_iterator Object::find(std::string_view key) const {
    return const_cast<Object*>(this)->find(key);
}

inline bool Object::contains(std::string_view key) const { return find(key) != end(); }
inline std::size_t Object::count(std::string_view key) const { return contains(key) ? 1 : 0; }

inline Value& Object::at(std::string_view key) {
    const auto found = find(key);
    if (found == end()) throw std::out_of_range("no member " + std::string(key));
    return found->second;
}

inline const Value& Object::at(std::string_view key) const { return const_cast<Object*>(this)->at(key); }

inline Value& Object::operator[](std::string_view key) {
    // Members read from a document usually come in key order: add at the end.
    if (members_.empty() || members_.back().first < key) return members_.emplace_back(std::string(key), Value()).second;
    const auto at = lowerBound(key);
    if (at != members_.end() && at->first == key) return at->second;
    return members_.emplace(at, std::string(key), Value())->second;
}

template <class V>
std::pair<Object::iterator, bool> Object::insert_or_assign(std::string_view key, V&& value) {
    const auto at = lowerBound(key);
    if (at != members_.end() && at->first == key) {
        at->second = Value(std::forward<V>(value));
        return {at, false};
    }
    return {members_.emplace(at, std::string(key), Value(std::forward<V>(value))), true};
}

template <class V>
std::pair<Object::iterator, bool> Object::emplace(std::string_view key, V&& value) {
    const auto at = lowerBound(key);
    if (at != members_.end() && at->first == key) return {at, false};
    return {members_.emplace(at, std::string(key), Value(std::forward<V>(value))), true};
}

template <class V>
void Object::append(std::string_view key, V&& value) {
    if (members_.empty() || std::string_view(members_.back().first) < key) {
        members_.emplace_back(std::string(key), Value(std::forward<V>(value)));
    } else {
        insert_or_assign(key, std::forward<V>(value));
    }
}

inline std::size_t Object::erase(std::string_view key) {
    const auto found = find(key);
    if (found == end()) return 0;
    members_.erase(found);
    return 1;
}

inline bool Object::operator==(const Object& other) const { return members_ == other.members_; }

// A growable run of bytes in memory from malloc, which can be handed over to
// a caller that frees it (the C interface's reply buffers).
class Buffer {
public:
    Buffer() = default;
    ~Buffer() { std::free(data_); }
    Buffer(Buffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Buffer& operator=(Buffer&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    char* data() { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_, size_}; }

    // Throws std::bad_alloc when the memory cannot be had.
    void reserve(std::size_t capacity);
    // Grows or cuts to `size` bytes; new bytes are unspecified.
    void resize(std::size_t size);
    void clear() { size_ = 0; }
    void append(std::string_view text);
    Buffer& operator+=(std::string_view text) {
        append(text);
        return *this;
    }
    void push_back(char c) { append(std::string_view(&c, 1)); }
    // Hands the memory over, to be freed with std::free; leaves the buffer empty.
    char* release() {
        size_ = capacity_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Compact text, no whitespace, object members in key order.
std::string write(const Value& value);
// The same, appended to `out`.
void write(std::string& out, const Value& value);
void write(std::string& out, const Object& object);
void write(Buffer& out, const Value& value);
void write(Buffer& out, const Object& object);
// The shortest round-trip text of a double as the core writes it: "5.0",
// "0.1", "1e21", "1.5e-7", "-0.0"; "null" when not finite.
std::string formatF64(double value);
// Appends formatF64(value) to `out`.
void writeF64(std::string& out, double value);
// Appends `text` as a JSON string literal (quotes and escapes included).
void writeString(std::string& out, std::string_view text);
void writeString(Buffer& out, std::string_view text);

// ---------------------------------------------------------------- errors

// A reading failure. what() is the full text, message + " at line L column C".
class Error : public std::runtime_error {
public:
    Error(std::string message, std::size_t line, std::size_t column);
    const std::string& message() const { return message_; }
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }

private:
    std::string message_;
    std::size_t line_;
    std::size_t column_;
};

// Rust-style UTF-8 check: nothing when valid, else "invalid utf-8 sequence of
// N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8Error(std::string_view bytes);

// ---------------------------------------------------------------- parsed documents

// A run of parsed nodes, in the document's storage.
template <class T>
class Children {
public:
    Children() = default;
    Children(const T* data, std::size_t size) : data_(data), size_(size) {}
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T& front() const { return data_[0]; }
    const T& back() const { return data_[size_ - 1]; }
    const T& operator[](std::size_t index) const { return data_[index]; }

private:
    const T* data_ = nullptr;
    std::size_t size_ = 0;
};

// A parsed value with its place in the text: `end` is the offset just past it.
// Object members keep document order and duplicates, for the typed readers.
// Texts view the document's text (or its store of unescaped strings) and
// children live in the document's storage, so a node lives no longer than
// its document; nodes are plain values, cheap to copy and to drop.
struct Node {
    enum class Kind : std::uint8_t { null, boolean, unsignedInteger, signedInteger, floating, string, array, object };
    struct Member;

    Kind kind = Kind::null;
    bool boolean = false;
    // Whether the node's text is already exactly what the writer makes of
    // it (no whitespace, no escape, no fraction or exponent, no "-0", keys
    // in strictly ascending order), so that it can be copied as it stands.
    bool written = false;
    union {  // the number, as `kind` says
        std::uint64_t u = 0;
        std::int64_t i;
        double f;
    };
    std::string_view text;     // string payload
    Children<Node> elements;   // array elements
    Children<Member> members;  // object members, document order
    std::size_t begin = 0;  // offsets of the node's first byte and just past its last
    std::size_t end = 0;

    bool isNumber() const {
        return kind == Kind::unsignedInteger || kind == Kind::signedInteger || kind == Kind::floating;
    }
    double asDouble() const;
};

struct Node::Member {
    std::string_view key;
    std::size_t keyEnd = 0;  // offset just past the key's closing quote
    Node value;
};

// One parsed text. Parsing checks syntax only; the typed readers below check shape.
// Its nodes live in the thread's open arena (see arena.hpp), or in storage of
// the document's own when none is open.
class Document {
public:
    // Throws Error: syntax, recursion limit (128 levels), trailing characters,
    // numbers out of range, bad escapes, control characters in strings.
    static Document parse(std::string_view text);
    // The same without copying the text, which must outlive the document.
    static Document parseInPlace(std::string_view text);

    const Node& root() const { return root_; }
    std::string_view text() const { return text_; }
    // Throws Error with `message` positioned at `offset`.
    [[noreturn]] void fail(std::string message, std::size_t offset) const;

private:
    std::unique_ptr<char[]> ownText_;          // the copy `text_` views, if any
    std::unique_ptr<arena::Arena> ownArena_;  // the nodes' storage when no arena was open
    std::string_view text_;
    Node root_;
};

// The generic value of a parsed node (a repeated key: the last one wins).
Value toValue(const Node& node);

// How a node is described in "invalid type" messages: "string \"x\"",
// "integer `1`", "floating point `1.5`", "boolean `true`", "null",
// "sequence", "map".
std::string unexpected(const Node& node);

// ---------------------------------------------------------------- typed reading

// "invalid type: <unexpected>, expected <expected>" positioned after the node.
[[noreturn]] void invalidType(const Document& document, const Node& node, std::string_view expected);

std::string readString(const Document& document, const Node& node);           // "a string"
bool readBool(const Document& document, const Node& node);                    // "a boolean"
double readF64(const Document& document, const Node& node);                   // "f64"; any number form
std::uint32_t readU32(const Document& document, const Node& node);            // "u32"
std::uint64_t readU64(const Document& document, const Node& node);            // "u64"
std::int64_t readI64(const Document& document, const Node& node);             // "i64"
Value::Object readMap(const Document& document, const Node& node);            // "a map"; values generic
Value readAny(const Node& node);                                              // any JSON value

// An array whose elements are read by `element`; "a sequence" otherwise.
template <class T, class F>
std::vector<T> readSeq(const Document& document, const Node& node, F&& element) {
    if (node.kind != Node::Kind::array) invalidType(document, node, "a sequence");
    std::vector<T> result;
    result.reserve(node.elements.size());
    for (const auto& e : node.elements) result.push_back(element(e));
    return result;
}
std::vector<std::string> readStrings(const Document& document, const Node& node);

// A closed vocabulary: its texts in declaration order.
struct Vocabulary {
    std::vector<std::string_view> texts;
};
// Index of the text in the vocabulary. Accepts the text, or an object whose
// only member is the text with a null value. Unknown text: "unknown variant
// `x`, expected one of `a`, `b`" ("expected `a`" for a one-text vocabulary).
std::size_t readVariant(const Document& document, const Node& node, const Vocabulary& vocabulary);
// The text of a vocabulary's value: an enum whose values follow the vocabulary's order.
template <class E>
std::string_view textOf(const Vocabulary& vocabulary, E value) {
    return vocabulary.texts.at(static_cast<std::size_t>(value));
}

// A callable with room for a handler's captures inline, so registering a
// key's handler does not allocate. Handlers capture by reference, so what
// they hold is copied as bytes and needs no destructor.
class Handler {
public:
    Handler() = default;
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, Handler>)
    Handler(F&& f) {  // NOLINT(google-explicit-constructor): handlers are written as lambdas
        using Stored = std::remove_cvref_t<F>;
        static_assert(sizeof(Stored) <= sizeof(storage_) && alignof(Stored) <= alignof(void*),
                      "handler captures too much to be stored inline");
        static_assert(std::is_trivially_copyable_v<Stored> && std::is_trivially_destructible_v<Stored>,
                      "handlers capture by reference");
        new (storage_) Stored(std::forward<F>(f));
        call_ = [](void* self, const Node& node) { (*static_cast<Stored*>(self))(node); };
    }

    void operator()(const Node& node) { call_(storage_, node); }

private:
    alignas(void*) unsigned char storage_[32];
    void (*call_)(void*, const Node&) = nullptr;
};

// Reads one struct: handlers are registered per known key, then read()
// walks the members in document order. A known key seen twice fails with
// "duplicate field `k`"; unknown keys are skipped; a missing required key
// fails with "missing field `k`" positioned after the object. Keys are
// expected to be literals (they are held as views).
class StructReader {
public:
    // Fails with "invalid type: ..., expected <expected>" unless the node is an object
    // (expected is for example "struct RuntimeInput").
    StructReader(const Document& document, const Node& node, std::string_view expected);
    StructReader(const StructReader&) = delete;
    StructReader& operator=(const StructReader&) = delete;

    StructReader& on(std::string_view key, Handler handler);
    void read();
    // After read(): whether the key was present (null counts as present).
    bool has(std::string_view key) const;
    // After read(): fails with "missing field `key`" when it was absent.
    void require(std::string_view key) const;

    const Document& document() const { return document_; }
    const Node& node() const { return node_; }

private:
    struct Entry {
        std::string_view key;
        Handler handler;
        bool seen = false;
    };
    static_assert(std::is_trivially_destructible_v<Entry>);
    // Inline, so reading a struct does not allocate; the largest record has 36 keys.
    static constexpr std::size_t capacity = 48;
    const Document& document_;
    const Node& node_;
    Entry* entries() { return std::launder(reinterpret_cast<Entry*>(storage_)); }
    const Entry* entries() const { return std::launder(reinterpret_cast<const Entry*>(storage_)); }
    alignas(Entry) unsigned char storage_[sizeof(Entry) * capacity];
    std::size_t count_ = 0;
};

}  // namespace plovtern_runtime::json
