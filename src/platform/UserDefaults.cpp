/*
 * Keeps typed settings in a map in memory and mirrors them to one JSON file. The constructor
 * sweeps leftover temporaries and then loads the file, setting a damaged one aside. Getters copy a
 * value out through stored() and convert the copy. Setters meet in store(), which changes the map
 * and serialises a numbered snapshot under mutex_; persist() then writes it under writeMutex_,
 * dropping a snapshot older than the one on disk. remove() takes the same path.
 */
#include "platform/UserDefaults.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/Base64.hpp"
#include "platform/DoubleFormat.hpp"
#include "platform/FileSystem.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/JSONTextWriter.hpp"
#include "platform/Log.hpp"
#include "platform/StandardDirectories.hpp"

namespace plovtern {
namespace {

// setData() wraps the Base64 text in an object with this single key, and data() recognises bytes
// by it. Changing the key would make byte values in existing files unreadable.
constexpr const char* dataKey = "$data";

// 2^63 as a double; every double in [-2^63, 2^63) truncates to an int64.
constexpr double int64Bound = 9223372036854775808.0;

// The range is checked first because casting a double that does not fit is undefined behaviour.
// Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2. NaN and infinities give nullopt.
std::optional<std::int64_t> truncated(double value) {
    if (!std::isfinite(value) || value >= int64Bound || value < -int64Bound) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

// The number must fill the whole text. "12" is accepted, "12px" stops before the end, and " 12"
// fails because from_chars skips no white space. A value out of range for Number also gives
// nullopt.
template <class Number>
std::optional<Number> parseWhole(std::string_view text) {
    Number value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Only text is folded, and only its ASCII letters, so expected must be given in lower case. The
// result does not depend on the locale.
bool equalsIgnoringCase(std::string_view text, std::string_view expected) {
    if (text.size() != expected.size()) {
        return false;
    }
    for (std::size_t index = 0; index < text.size(); ++index) {
        char character = text[index];
        if (character >= 'A' && character <= 'Z') {
            character = static_cast<char>(character - 'A' + 'a');
        }
        if (character != expected[index]) {
            return false;
        }
    }
    return true;
}

// store() and remove() call this with mutex_ held, so the map cannot change while it is being
// written out.
std::string serialise(const JSONValue::Object& values) {
    // Invalid UTF-8 in a stored string must not make the whole file unwritable. A real number keeps its
    // fraction (2.0), as the file has always held it.
    JSONTextStreamWriter writer(JSONTextStreamWriter::Layout::indented, 0, JSONInvalidUTF8::replace);
    writer.beginObject();
    for (const auto& [key, value] : values) {
        writer.key(key);
        writer.value(value, JSONRealNumbers::keepFraction);
    }
    writer.endObject();
    return writer.take() + "\n";
}

JSONValue::Object load(const std::filesystem::path& file) {
    std::string reason;
    // Declared outside the try so the code after it can tell a file that was read but did not
    // parse, which can be copied, from one that could not be read at all.
    std::optional<std::string> text;
    try {
        text = readFileIfExists(file);
        if (!text) {
            return {};
        }
        JSONValue parsed = readJSONText(*text);
        if (const auto* object = parsed.object()) {
            return *object;
        }
        reason = "not a JSON object";
    } catch (const std::filesystem::filesystem_error& error) {
        // This handler has to stand before the one for std::exception, its base class, which would
        // otherwise catch the error first. The code's message is used alone because the path is
        // added to the log text below.
        reason = error.code().message();
    } catch (const std::exception& error) {
        reason = error.what();  // the reader's parse error
    }
    const std::string unreadable = "Plovtern user defaults unreadable at " + file.string() + ": " + reason;
    // Keep the damaged file for a person to look at instead of overwriting it on the next set(), beside the
    // copies earlier damage left.
    if (text) {
        // The original is removed only once the copy has succeeded. If the copy fails, control
        // falls through to the move below, so the contents are not dropped on either path.
        if (const auto copy = keepCorruptStoreFileAside(file, *text); !copy.failure) {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);  // should it stay, the next save replaces it: the copy has it
            log(unreadable + "; kept at " + copy.aside.string());
            return {};
        }
    }
    // Nothing to copy, or no room for a copy: the file itself steps aside.
    if (const auto moved = moveStoreFileAside(file); moved.failure) {
        log(unreadable + "; it could not be moved aside: " + *moved.failure);
    } else {
        log(unreadable + "; moved to " + moved.aside.string());
    }
    return {};
}

}  // namespace

namespace {

// A kill during a save leaves its temporary beside the file; nothing else would ever remove it.
const std::filesystem::path& sweptOfAbandonedTemporaries(const std::filesystem::path& file) {
    sweepAbandonedAtomicTemporaries(file, AtomicTemporaryName::plain, "user defaults");
    return file;
}

}  // namespace

// values_ is built from file_, so file_ must stay declared before it in the class: members are
// initialised in declaration order, whatever this list says. The sweep runs while the argument is
// evaluated, and so before load() reads the file.
UserDefaults::UserDefaults(std::filesystem::path file)
    : file_(std::move(file)), values_(load(sweptOfAbandonedTemporaries(file_))) {}

UserDefaults::~UserDefaults() = default;

std::filesystem::path UserDefaults::standardFile(const StandardDirectories& directories, std::string_view suiteName) {
    return directories.configHome() / "Plovtern" / (std::string(suiteName) + ".json");
}

// Reads the file before locking and holds mutex_ only for the swap, so getters do not wait for the
// disk. A missing or damaged file leaves the store empty, as in the constructor.
void UserDefaults::reload() {
    JSONValue::Object fresh = load(file_);
    std::lock_guard lock(mutex_);
    values_ = std::move(fresh);
}

std::optional<JSONValue> UserDefaults::stored(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(std::string(key));
    if (found == values_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool UserDefaults::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.contains(std::string(key));
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    const auto value = stored(key);
    if (!value) {
        return std::nullopt;
    }
    if (const auto* text = value->string()) {
        return *text;
    }
    // The two integer forms are tried before the double, so a large whole number prints with all
    // its digits.
    if (const auto exact = value->exactInteger()) {
        return std::to_string(*exact);
    }
    if (const auto exact = value->exactUnsignedInteger()) {
        return std::to_string(*exact);
    }
    if (const auto* number = value->number()) {
        // Like NSNumber's stringValue: 2.0 reads "2", 2.5 reads "2.5".
        if (const auto whole = truncated(*number); whole && static_cast<double>(*whole) == *number) {
            return std::to_string(*whole);
        }
        // Reached by fractions and by numbers too large for the int64 cast, such as 1e300.
        return formatDouble(*number);
    }
    return std::nullopt;
}

std::optional<double> UserDefaults::doubleValue(std::string_view key) const {
    const auto value = stored(key);
    if (!value) {
        return std::nullopt;
    }
    if (const auto* number = value->number()) {
        return *number;
    }
    if (const auto* flag = value->boolean()) {
        return *flag ? 1.0 : 0.0;
    }
    if (const auto* text = value->string()) {
        // Text that is only partly a number is refused: "1.5" gives 1.5, but "1.5s" gives nullopt.
        return parseWhole<double>(*text);
    }
    return std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
    const auto value = stored(key);
    if (!value) {
        return std::nullopt;
    }
    // Exact integers go first because a double cannot hold every 64-bit one: 9007199254740993,
    // which is 2^53 + 1, would come back as 9007199254740992.
    if (const auto exact = value->exactInteger()) {
        return exact;
    }
    if (value->exactUnsignedInteger()) {
        return std::nullopt;  // beyond what 64 signed bits hold
    }
    if (const auto* number = value->number()) {
        return truncated(*number);
    }
    if (const auto* flag = value->boolean()) {
        return *flag ? 1 : 0;
    }
    if (const auto* text = value->string()) {
        if (const auto whole = parseWhole<std::int64_t>(*text)) {
            return whole;
        }
        // Text that is no whole integer gets a second try as a double: "2.9" stops the integer
        // parse at the point, then reads as 2.9 and is cut to 2. "1e30" parses here too, but
        // truncated() refuses it.
        if (const auto number = parseWhole<double>(*text)) {
            return truncated(*number);
        }
    }
    return std::nullopt;
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    const auto value = stored(key);
    if (!value) {
        return std::nullopt;
    }
    if (const auto* flag = value->boolean()) {
        return *flag;
    }
    if (const auto* number = value->number()) {
        return *number != 0;
    }
    if (const auto* stringValue = value->string()) {
        const std::string& text = *stringValue;
        // Among digits only "1" and "0" count as text, so the string "2" gives nullopt although
        // the stored number 2 reads as true.
        if (equalsIgnoringCase(text, "yes") || equalsIgnoringCase(text, "true") || text == "1") {
            return true;
        }
        if (equalsIgnoringCase(text, "no") || equalsIgnoringCase(text, "false") || text == "0") {
            return false;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> UserDefaults::data(std::string_view key) const {
    const auto value = stored(key);
    const auto* object = value ? value->object() : nullptr;
    // An object with other keys beside the marker is taken as ordinary JSON and not as bytes.
    if (!object || object->size() != 1) {
        return std::nullopt;
    }
    const auto encoded = object->find(dataKey);
    if (encoded == object->end() || !encoded->second.string()) {
        return std::nullopt;
    }
    return base64Decode(*encoded->second.string());
}

std::optional<std::vector<std::string>> UserDefaults::stringArray(std::string_view key) const {
    const auto value = stored(key);
    const auto* array = value ? value->array() : nullptr;
    if (!array) {
        return std::nullopt;
    }
    std::vector<std::string> strings;
    strings.reserve(array->size());
    for (const JSONValue& item : *array) {
        // One item that is not a string rejects the whole array, so a caller does not receive a
        // silently shortened list.
        if (!item.string()) {
            return std::nullopt;
        }
        strings.push_back(*item.string());
    }
    return strings;
}

void UserDefaults::set(std::string_view key, std::string value) { store(key, JSONValue(std::move(value))); }

void UserDefaults::set(std::string_view key, std::string_view value) { store(key, JSONValue(std::string(value))); }

// Without this overload a string literal would pick the bool one, since pointer to bool is a
// built-in conversion and beats the conversions to the string classes. A null pointer is stored as
// an empty string.
void UserDefaults::set(std::string_view key, const char* value) {
    store(key, JSONValue(std::string(value != nullptr ? value : "")));
}

void UserDefaults::set(std::string_view key, double value) {
    // Checked before store() is called, so a refused value changes neither the map nor the file.
    if (!std::isfinite(value)) {
        throw std::invalid_argument("user defaults cannot store a non-finite number for key " + std::string(key));
    }
    store(key, JSONValue(value));
}

void UserDefaults::set(std::string_view key, std::int64_t value) {
    store(key, JSONValue(static_cast<long long>(value)));
}

void UserDefaults::set(std::string_view key, int value) { store(key, JSONValue(value)); }

void UserDefaults::set(std::string_view key, bool value) { store(key, JSONValue(value)); }

void UserDefaults::set(std::string_view key, const std::vector<std::string>& value) {
    store(key, JSONValue(JSONValue::Array(value.begin(), value.end())));
}

void UserDefaults::setData(std::string_view key, std::span<const std::uint8_t> bytes) {
    store(key, JSONValue(JSONValue::Object{{dataKey, base64Encode(bytes)}}));
}

// The change, its generation number and the serialised text are made under one lock, so a snapshot
// with a higher number was always taken later. persist() relies on that order. It is called after
// mutex_ is released, so getters can go on during the disk write.
void UserDefaults::store(std::string_view key, JSONValue value) {
    std::uint64_t generation = 0;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        values_[std::string(key)] = std::move(value);
        generation = ++generation_;
        text = serialise(values_);
    }
    persist(generation, text);
}

void UserDefaults::remove(std::string_view key) {
    std::uint64_t generation = 0;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        const auto found = values_.find(std::string(key));
        // An unknown key returns before a generation is taken, so the file is not rewritten for
        // nothing.
        if (found == values_.end()) {
            return;
        }
        values_.erase(found);
        generation = ++generation_;
        text = serialise(values_);
    }
    persist(generation, text);
}

// Threads may arrive here in a different order from their snapshots. If 6 is written before 5 gets
// writeMutex_, writtenGeneration_ is already 6 and 5 returns without putting the older text over
// the newer.
void UserDefaults::persist(std::uint64_t generation, const std::string& text) {
    // Held outside the locked block so that logging happens after writeMutex_ is released.
    std::string failure;
    {
        std::lock_guard lock(writeMutex_);
        // A later snapshot already on disk contains this change too.
        if (generation <= writtenGeneration_) {
            return;
        }
        try {
            if (file_.has_parent_path()) {
                std::filesystem::create_directories(file_.parent_path());
            }
            writeAtomically(file_, text);
            // Advanced only after the write has succeeded, so a failed snapshot does not count as
            // being on disk. Each snapshot holds the whole map, so the next successful save also
            // carries the missed change, unless reload() has dropped it.
            writtenGeneration_ = generation;
            return;
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    // Settings stay in memory; like Foundation, a failed save is not the caller's problem.
    log("Plovtern user defaults not saved at " + file_.string() + ": " + failure);
}

}  // namespace plovtern
