/*
 * Holds environment variables as an ordinary map, filled either by the caller or by process(),
 * which copies the C environ array once. Lookups then read the map alone.
 */
#include "platform/Environment.hpp"

#include <unistd.h>

#include <utility>

namespace plovtern {

Environment::Environment(std::map<std::string, std::string> values) : values_(std::move(values)) {}

Environment::Environment(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}

Environment Environment::process() {
    std::map<std::string, std::string> values;
    // environ itself can be null, for example after clearenv().
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // The first '=' separates, so "A=b=c" gives the name "A" and the value "b=c".
        const auto separator = text.find('=');
        if (separator == std::string_view::npos) {
            continue;
        }
        // emplace keeps the first of duplicated names, which is the one getenv() returns.
        values.emplace(std::string(text.substr(0, separator)), std::string(text.substr(separator + 1)));
    }
    return Environment(std::move(values));
}

std::optional<std::string> Environment::value(std::string_view name) const {
    const auto found = values_.find(std::string(name));
    if (found == values_.end()) {
        // An unset variable gives nullopt, while one set to nothing gives an empty string.
        return std::nullopt;
    }
    return found->second;
}

}  // namespace plovtern
