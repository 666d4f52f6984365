#include "platform/UserDefaults.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/Base64.hpp"
#include "platform/DoubleFormat.hpp"
#include "platform/FileSystem.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/Log.hpp"
#include "platform/StandardDirectories.hpp"

namespace plovtern {
namespace {

using json = nlohmann::json;

constexpr const char* dataKey = "$data";

// 2^63 as a double; every double in [-2^63, 2^63) truncates to an int64.
constexpr double int64Bound = 9223372036854775808.0;

std::optional<std::int64_t> truncated(double value) {
    if (!std::isfinite(value) || value >= int64Bound || value < -int64Bound) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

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

std::string serialise(const json& values) {
    // Invalid UTF-8 in a stored string must not make the whole file unwritable.
    return values.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

json load(const std::filesystem::path& file) {
    std::string reason;
    std::optional<std::string> text;
    try {
        text = readFileIfExists(file);
        if (!text) {
            return json::object();
        }
        json parsed = parseJSON(*text);
        if (parsed.is_object()) {
            return parsed;
        }
        reason = "not a JSON object";
    } catch (const std::filesystem::filesystem_error& error) {
        reason = error.code().message();
    } catch (const json::exception& error) {
        reason = error.what();
    }
    const std::string unreadable = "Plovtern user defaults unreadable at " + file.string() + ": " + reason;
    // Keep the damaged file for a person to look at instead of overwriting it on the next set(), beside the
    // copies earlier damage left.
    if (text) {
        if (const auto copy = keepCorruptStoreFileAside(file, *text); !copy.failure) {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);  // should it stay, the next save replaces it: the copy has it
            log(unreadable + "; kept at " + copy.aside.string());
            return json::object();
        }
    }
    // Nothing to copy, or no room for a copy: the file itself steps aside.
    if (const auto moved = moveStoreFileAside(file); moved.failure) {
        log(unreadable + "; it could not be moved aside: " + *moved.failure);
    } else {
        log(unreadable + "; moved to " + moved.aside.string());
    }
    return json::object();
}

}  // namespace

namespace {

// A kill during a save leaves its temporary beside the file; nothing else would ever remove it.
const std::filesystem::path& sweptOfAbandonedTemporaries(const std::filesystem::path& file) {
    sweepAbandonedAtomicTemporaries(file, AtomicTemporaryName::plain, "user defaults");
    return file;
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file)
    : file_(std::move(file)), values_(std::make_unique<json>(load(sweptOfAbandonedTemporaries(file_)))) {}

UserDefaults::~UserDefaults() = default;

std::filesystem::path UserDefaults::standardFile(const StandardDirectories& directories, std::string_view suiteName) {
    return directories.configHome() / "Plovtern" / (std::string(suiteName) + ".json");
}

void UserDefaults::reload() {
    json fresh = load(file_);
    std::lock_guard lock(mutex_);
    *values_ = std::move(fresh);
}

std::optional<json> UserDefaults::stored(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto found = values_->find(key);
    if (found == values_->end()) {
        return std::nullopt;
    }
    return *found;
}

bool UserDefaults::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_->contains(key);
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    const auto value = stored(key);
    if (!value) {
        return std::nullopt;
    }
    switch (value->type()) {
        case json::value_t::string:
            return value->get<std::string>();
        case json::value_t::number_integer:
            return std::to_string(value->get<std::int64_t>());
        case json::value_t::number_unsigned:
            return std::to_string(value->get<std::uint64_t>());
        case json::value_t::number_float: {
            // Like NSNumber's stringValue: 2.0 reads "2", 2.5 reads "2.5".
            const double number = value->get<double>();
            if (const auto whole = truncated(number); whole && static_cast<double>(*whole) == number) {
                return std::to_string(*whole);
            }
            return formatDouble(number);
        }
        default:
            return std::nullopt;
    }
}

std::optional<double> UserDefaults::doubleValue(std::string_view key) const {
    const auto value = stored(key);
    if (!value) {
        return std::nullopt;
    }
    if (value->is_number()) {
        return value->get<double>();
    }
    if (value->is_boolean()) {
        return value->get<bool>() ? 1.0 : 0.0;
    }
    if (value->is_string()) {
        return parseWhole<double>(value->get_ref<const std::string&>());
    }
    return std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
    const auto value = stored(key);
    if (!value) {
        return std::nullopt;
    }
    switch (value->type()) {
        case json::value_t::number_integer:
            return value->get<std::int64_t>();
        case json::value_t::number_unsigned: {
            const auto number = value->get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(number);
        }
        case json::value_t::number_float:
            return truncated(value->get<double>());
        case json::value_t::boolean:
            return value->get<bool>() ? 1 : 0;
        case json::value_t::string: {
            const auto& text = value->get_ref<const std::string&>();
            if (const auto whole = parseWhole<std::int64_t>(text)) {
                return whole;
            }
            if (const auto number = parseWhole<double>(text)) {
                return truncated(*number);
            }
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    const auto value = stored(key);
    if (!value) {
        return std::nullopt;
    }
    if (value->is_boolean()) {
        return value->get<bool>();
    }
    if (value->is_number()) {
        return value->get<double>() != 0;
    }
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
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
    if (!value || !value->is_object() || value->size() != 1) {
        return std::nullopt;
    }
    const auto encoded = value->find(dataKey);
    if (encoded == value->end() || !encoded->is_string()) {
        return std::nullopt;
    }
    return base64Decode(encoded->get_ref<const std::string&>());
}

std::optional<std::vector<std::string>> UserDefaults::stringArray(std::string_view key) const {
    const auto value = stored(key);
    if (!value || !value->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> strings;
    strings.reserve(value->size());
    for (const json& item : *value) {
        if (!item.is_string()) {
            return std::nullopt;
        }
        strings.push_back(item.get<std::string>());
    }
    return strings;
}

void UserDefaults::set(std::string_view key, std::string value) { store(key, json(std::move(value))); }

void UserDefaults::set(std::string_view key, std::string_view value) { store(key, json(std::string(value))); }

void UserDefaults::set(std::string_view key, const char* value) {
    store(key, json(std::string(value != nullptr ? value : "")));
}

void UserDefaults::set(std::string_view key, double value) {
    if (!std::isfinite(value)) {
        throw std::invalid_argument("user defaults cannot store a non-finite number for key " + std::string(key));
    }
    store(key, json(value));
}

void UserDefaults::set(std::string_view key, std::int64_t value) { store(key, json(value)); }

void UserDefaults::set(std::string_view key, int value) { store(key, json(static_cast<std::int64_t>(value))); }

void UserDefaults::set(std::string_view key, bool value) { store(key, json(value)); }

void UserDefaults::set(std::string_view key, const std::vector<std::string>& value) { store(key, json(value)); }

void UserDefaults::setData(std::string_view key, std::span<const std::uint8_t> bytes) {
    store(key, json{{dataKey, base64Encode(bytes)}});
}

void UserDefaults::store(std::string_view key, json value) {
    std::uint64_t generation = 0;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        (*values_)[std::string(key)] = std::move(value);
        generation = ++generation_;
        text = serialise(*values_);
    }
    persist(generation, text);
}

void UserDefaults::remove(std::string_view key) {
    std::uint64_t generation = 0;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        const auto found = values_->find(key);
        if (found == values_->end()) {
            return;
        }
        values_->erase(found);
        generation = ++generation_;
        text = serialise(*values_);
    }
    persist(generation, text);
}

void UserDefaults::persist(std::uint64_t generation, const std::string& text) {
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
