#pragma once

// Whether the application starts when the user logs in, and the switch for it.

#include <string>
#include <string_view>

#include "platform/JSONValue.hpp"

namespace plovtern {

// `unknown`: the login item service answered something this code does not know.
enum class LaunchAtLoginState { enabled, disabled, unavailable, requiresApproval, unknown };

// "enabled", "disabled", "unavailable", "requires_approval", "unknown".
std::string_view toString(LaunchAtLoginState state);

struct LaunchAtLoginStatus {
    bool supported = false;
    bool enabled = false;
    LaunchAtLoginState state = LaunchAtLoginState::unavailable;
    std::string message;  // for the user

    // {"supported", "enabled", "state", "message"}.
    JSONValue jsonValue() const;
    bool operator==(const LaunchAtLoginStatus&) const = default;
};

class LaunchAtLoginControlling {
public:
    virtual ~LaunchAtLoginControlling() = default;
    virtual LaunchAtLoginStatus status() const = 0;
    // Registers or unregisters the application as a login item and answers the new status; throws when it
    // cannot.
    virtual LaunchAtLoginStatus setEnabled(bool enabled) = 0;
};

}  // namespace plovtern
