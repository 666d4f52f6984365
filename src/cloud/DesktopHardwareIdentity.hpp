#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/HardwareIdentity.hpp"

namespace plovtern {

// Put in front of the machine id before hashing, so the binding hash sent to the cloud cannot be
// compared with a hash of the bare id made by anything else.
inline constexpr std::string_view desktopHardwareBindingPrefix = "app.plovtern.device-binding.v1:";

struct DesktopHardwareIdentity {
    // The machine's identity; throws DesktopBridgeFailure "native_error" when it has none.
    static std::string ioPlatformUUID(const HardwareIdentity& identity = HardwareIdentity());
    // Lower-case hex SHA-256 of the prefix and the identity; nullopt when there is no identity.
    static std::optional<std::string> hardwareBindingHash(const HardwareIdentity& identity = HardwareIdentity());
};

}  // namespace plovtern
