#pragma once

// The records of the release exchange with the cloud: what the running application says about itself when it
// asks for a release, the release the cloud announces, and the reply of a check.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JSONValue.hpp"

namespace plovtern {

class Bundle;

struct DesktopReleaseContract {
    struct Channel {
        // The channel names the application accepts from its own configuration: "dev", "stable", "beta".
        static const std::set<std::string>& all();
    };
};

// The bundle's information-dictionary string for `key`, trimmed of white space and line breaks; nothing when
// the key is missing, its value is not a string, or nothing is left after trimming.
std::optional<std::string> sanitizedInfoString(const Bundle& bundle, std::string_view key);

// The information-dictionary key that names the release channel a build follows.
inline constexpr std::string_view releaseChannelInfoKey = "PlovternReleaseChannel";

// The running application as a release check describes it.
struct DesktopUpdateCheckInput {
    std::string platform = "macos";
    std::string architecture;
    std::string channel;
    std::string currentVersion = "0.1.0";
    std::string currentBuild = "1";

    // The input for `bundle`; never fails. Without a bundle (a bare build) the channel is "dev" and the
    // version and build take their defaults.
    static DesktopUpdateCheckInput currentMac(const Bundle* bundle);
    static DesktopUpdateCheckInput currentMac(const Bundle& bundle) { return currentMac(&bundle); }
    // The architecture name of this build: "x64" on x86-64, "arm64" on 64-bit ARM.
    static std::string_view buildArchitecture();

    // {"platform", "architecture", "channel", "currentVersion", "currentBuild"}, all strings.
    JSONValue jsonValue() const;
    bool operator==(const DesktopUpdateCheckInput&) const = default;
};

// One release as the cloud announces it.
struct DesktopUpdateRelease {
    std::string version;
    std::string build;
    std::string channel;
    std::string minimumSupportedVersion;
    std::string releasedAt;
    std::string downloadUrl;
    std::int64_t sizeBytes = 0;
    std::string sha256;
    std::vector<std::string> notes;

    // Throws DesktopBridgeFailure "release_update_invalid": "Release update payload is invalid" for a value
    // that is not an object, a member that is missing or of the wrong type, or a sizeBytes that is not a whole
    // number within the signed 64-bit range; "Release update note is invalid" for a note that is not a string.
    static DesktopUpdateRelease fromJSON(const JSONValue& json);
    bool operator==(const DesktopUpdateRelease&) const = default;
};

// The reply of a release check. Not checked for consistency: the callers decide what an available update
// without a release means.
struct DesktopUpdateCheckResult {
    bool updateAvailable = false;
    bool required = false;
    std::optional<DesktopUpdateRelease> release;  // none when the cloud sent null

    // Throws DesktopBridgeFailure "release_update_invalid" "Release update response is invalid" for a value that
    // is not an object, "updateAvailable" or "required" missing or not Boolean, or no "release" member; the
    // release's own failures pass through.
    static DesktopUpdateCheckResult fromJSON(const JSONValue& json);
    bool operator==(const DesktopUpdateCheckResult&) const = default;
};

}  // namespace plovtern
