/*
 * Turns the launch-at-login status and the result of starting an install into JSON objects with
 * fixed keys, taking the login state's text from a small table.
 */
#include <array>
#include <utility>

#include "updates/LaunchAtLoginControlling.hpp"
#include "updates/ReleaseUpdateInstalling.hpp"

namespace plovtern {

namespace {

// These words are what readers of the JSON see, and they can differ from the enumerator, as
// "requires_approval" does. A new enumerator needs a row here and a larger array size.
constexpr std::array<std::pair<LaunchAtLoginState, std::string_view>, 5> launchAtLoginStateNames{{
    {LaunchAtLoginState::enabled, "enabled"},
    {LaunchAtLoginState::disabled, "disabled"},
    {LaunchAtLoginState::unavailable, "unavailable"},
    {LaunchAtLoginState::requiresApproval, "requires_approval"},
    {LaunchAtLoginState::unknown, "unknown"},
}};

}  // namespace

std::string_view toString(LaunchAtLoginState state) {
    for (const auto& [candidate, name] : launchAtLoginStateNames) {
        if (candidate == state) return name;
    }
    // A state without a row gives an empty view, which jsonValue writes as an empty "state" string
    // rather than failing.
    return {};
}

JSONValue LaunchAtLoginStatus::jsonValue() const {
    return JSONValue(JSONValue::Object{{"supported", JSONValue(supported)},
                                       {"enabled", JSONValue(enabled)},
                                       {"state", JSONValue(std::string(toString(state)))},
                                       {"message", JSONValue(message)}});
}

JSONValue StartReleaseUpdateInstallResult::jsonValue() const {
    return JSONValue(JSONValue::Object{{"state", JSONValue(state)},
                                       {"title", JSONValue(title)},
                                       {"message", JSONValue(message)},
                                       {"version", JSONValue(version)},
                                       {"required", JSONValue(required)}});
}

}  // namespace plovtern
