#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace plovtern {

// The process environment as a plain value, so code that reads variables can be handed any
// set of them in tests instead of depending on the real process state.
class Environment {
public:
    Environment() = default;
    explicit Environment(std::map<std::string, std::string> values);
    // Environment({{"HOME", "/home/pet"}}) in tests; a lone pair is ambiguous with the map alone.
    explicit Environment(std::initializer_list<std::pair<const std::string, std::string>> values);

    // A snapshot of the current process environment; later setenv() calls do not show.
    static Environment process();

    std::optional<std::string> value(std::string_view name) const;
    const std::map<std::string, std::string>& values() const { return values_; }

private:
    std::map<std::string, std::string> values_;
};

}  // namespace plovtern
