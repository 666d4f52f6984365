/*
 * Reads the machine identifier and gives it out raw or as a labelled hash; when it is absent the
 * raw call throws, while the hash call returns nullopt.
 */
#include "cloud/DesktopHardwareIdentity.hpp"

#include "platform/Crypto.hpp"
#include "platform/SHA256.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

std::string DesktopHardwareIdentity::ioPlatformUUID(const HardwareIdentity& identity) {
    auto identifier = identity.machineIdentifier();
    if (!identifier) throw DesktopBridgeFailure("native_error", "Mac hardware identity is unavailable");
    return std::move(*identifier);
}

std::optional<std::string> DesktopHardwareIdentity::hardwareBindingHash(const HardwareIdentity& identity) {
    const auto identifier = identity.machineIdentifier();
    if (!identifier) return std::nullopt;
    // Changing the prefix changes every hash, so values stored earlier would no longer match.
    const std::string labelled = std::string(desktopHardwareBindingPrefix) + *identifier;
    return lowercaseHex(sha256(bytesOf(labelled)));
}

}  // namespace plovtern
