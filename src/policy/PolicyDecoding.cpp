/*
 * Turns typed key reads on one JSON object into values, or into a DecodingError that says where
 * the read failed. A read such as text() first goes through value(), which demands a present,
 * non-null member, and then through the matching JSONFields conversion. A failed conversion is
 * thrown as UnreadMember; readAt catches it, words it with describe() and throws a DecodingError
 * at the full path. child() makes a reader one level down whose path extends this one, so nested
 * records report their whole position.
 */
#include "platform/DoubleFormat.hpp"
#include "policy/PolicyDecoding.hpp"

namespace plovtern {

// The base is built before the members, so it reads both arguments while they are still intact;
// the moves come after it. Path "a.b" with description "Bad." gives what() as "a.b: Bad.", and an
// empty path gives "Bad." alone.
DecodingError::DecodingError(std::string codingPath, std::string description)
    : std::runtime_error(codingPath.empty() ? description : codingPath + ": " + description),
      codingPath_(std::move(codingPath)),
      description_(std::move(description)) {}

namespace policy {

namespace {

// JSONFields reports through a plain function, which cannot know the coding path; the problem travels up to
// the read that asked, which knows it.
struct UnreadMember {
    JSONFieldProblem problem;
};

// UnreadMember has no std::exception base, so a read on fields_ has to run inside readAt for its
// failure to reach callers as a DecodingError.
[[noreturn]] void throwUnreadMember(const JSONFieldProblem& problem) { throw UnreadMember{problem}; }

// stringArray shares the wording of string. The any case, like a value outside the enum, falls
// through to the general phrase after the switch, so the result is never null.
const char* expectedName(JSONFieldType type) {
    switch (type) {
        case JSONFieldType::string:
        case JSONFieldType::stringArray:
            return "a string";
        case JSONFieldType::number:
            return "a number";
        case JSONFieldType::integer:
            return "an integer";
        case JSONFieldType::boolean:
            return "a boolean";
        case JSONFieldType::object:
            return "an object";
        case JSONFieldType::array:
            return "an array";
        case JSONFieldType::any:
            break;
    }
    return "a value";
}

std::string describe(const JSONFieldProblem& problem) {
    // Has to return before problem.value is dereferenced below, as a missing key has no value to
    // describe.
    if (problem.kind == JSONFieldProblem::Kind::missing) return "No value associated with key.";
    const JSONValue& found = *problem.value;
    if (problem.expected == JSONFieldType::integer) {
        // A whole number written as one but beyond 2^63 is too large; any other number is not an integer.
        if (found.exactUnsignedInteger()) return "Number does not fit in a 64-bit integer.";
        if (const auto* number = found.number()) return "Number " + formatDouble(*number) + " is not an integer.";
    }
    return std::string("Expected ") + expectedName(problem.expected) + " but found " + jsonTypeName(found) + ".";
}

// Runs one read of the member at `path`, giving what JSONFields could not read a decoding error there.
template <class Read>
auto readAt(const std::string& path, Read read) -> decltype(read()) {
    // Only UnreadMember is translated; a DecodingError thrown inside the read passes through with
    // its own path. The decltype return type keeps a reference result a reference.
    try {
        return read();
    } catch (const UnreadMember& unread) {
        throw DecodingError(path, describe(unread.problem));
    }
}

const JSONValue::Object& objectOf(const JSONValue& value, const std::string& path) {
    const auto* object = value.object();
    if (!object) throw DecodingError(path, std::string("Expected an object but found ") + jsonTypeName(value) + ".");
    return *object;
}

}  // namespace

// objectOf must see the path before it is moved away. That holds because fields_ is declared ahead
// of path_ in the class, and members are initialised in declaration order.
PolicyReader::PolicyReader(const JSONValue& object, std::string path)
    : fields_(objectOf(object, path), throwUnreadMember), path_(std::move(path)) {}

std::string PolicyReader::keyPath(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

const JSONValue& PolicyReader::value(std::string_view key) const {
    // The lambda spells out its reference return type. Without it the lambda would return a copy,
    // and this method would hand out a reference to a local.
    const auto& found = readAt(keyPath(key), [&]() -> const JSONValue& { return fields_.required(key); });
    // Null is refused here, ahead of the typed conversions, so it gets this message whatever type
    // the caller wanted.
    if (found.isNull()) throw DecodingError(keyPath(key), "Expected a value but found null.");
    return found;
}

void PolicyReader::fail(std::string_view key, std::string description) const {
    throw DecodingError(keyPath(key), std::move(description));
}

std::string PolicyReader::text(std::string_view key) const {
    const auto& found = value(key);
    return readAt(keyPath(key), [&] { return fields_.asString(found, key); });
}

std::int64_t PolicyReader::integer(std::string_view key) const {
    const auto& found = value(key);
    return readAt(keyPath(key), [&] { return fields_.asInteger(found, key); });
}

double PolicyReader::number(std::string_view key) const {
    const auto& found = value(key);
    return readAt(keyPath(key), [&] { return fields_.asNumber(found, key); });
}

bool PolicyReader::boolean(std::string_view key) const {
    const auto& found = value(key);
    return readAt(keyPath(key), [&] { return fields_.asBool(found, key); });
}

const JSONValue::Array& PolicyReader::arrayValue(std::string_view key) const {
    const auto& found = value(key);
    return readAt(keyPath(key), [&]() -> const JSONValue::Array& { return fields_.asArray(found, key); });
}

const JSONValue::Object& PolicyReader::objectValue(std::string_view key) const {
    const auto& found = value(key);
    return readAt(keyPath(key), [&]() -> const JSONValue::Object& { return fields_.asObject(found, key); });
}

std::vector<std::string> PolicyReader::texts(std::string_view key) const {
    const auto& array = arrayValue(key);
    std::vector<std::string> result;
    result.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        // Each element gets its own path: under path "a", key "sizes" and index 1 give
        // "a.sizes[1]". An empty array skips the loop and yields an empty list.
        const std::string path = keyPath(key) + "[" + std::to_string(i) + "]";
        result.push_back(readAt(path, [&] { return fields_.asString(array[i], key); }));
    }
    return result;
}

std::vector<double> PolicyReader::numbers(std::string_view key) const {
    const auto& array = arrayValue(key);
    std::vector<double> result;
    result.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        const std::string path = keyPath(key) + "[" + std::to_string(i) + "]";
        result.push_back(readAt(path, [&] { return fields_.asNumber(array[i], key); }));
    }
    return result;
}

std::map<std::string, std::string> PolicyReader::textMap(std::string_view key) const {
    std::map<std::string, std::string> result;
    for (const auto& [name, element] : objectValue(key)) {
        // The element is captured under a name of its own: clang 14 cannot capture a structured binding.
        result.emplace(
            name, readAt(keyPath(key) + "." + name, [&, &found = element] { return fields_.asString(found, key); }));
    }
    return result;
}

// value() refuses a missing or null member, and the constructor then refuses anything but an
// object; both failures name the same path.
PolicyReader PolicyReader::child(std::string_view key) const { return PolicyReader(value(key), keyPath(key)); }

}  // namespace policy
}  // namespace plovtern
