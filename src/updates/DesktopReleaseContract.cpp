#include "updates/DesktopReleaseContract.hpp"

#include <cmath>
#include <utility>

#include "platform/Bundle.hpp"
#include "platform/Text.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DesktopPersistenceScope.hpp"

namespace plovtern {

namespace {

DesktopBridgeFailure invalidPayload() {
    return DesktopBridgeFailure("release_update_invalid", "Release update payload is invalid");
}

const std::string& requiredString(const JSONValue::Object& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->second.string()) throw invalidPayload();
    return *found->second.string();
}

// A whole number that a signed 64-bit integer holds exactly as it is: larger values are refused rather than
// wrapped or clamped.
std::int64_t requiredWholeNumber(const JSONValue::Object& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->second.number()) throw invalidPayload();
    const double value = *found->second.number();
    if (!std::isfinite(value) || value != std::round(value)) throw invalidPayload();
    // 2^63 is the first double past the range; -2^63 is the last one inside it.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit || value < -limit) throw invalidPayload();
    return static_cast<std::int64_t>(value);
}

}  // namespace

const std::set<std::string>& DesktopReleaseContract::Channel::all() {
    static const std::set<std::string> channels{"dev", "stable", "beta"};
    return channels;
}

std::optional<std::string> sanitizedInfoString(const Bundle& bundle, std::string_view key) {
    const auto value = bundle.infoString(key);
    if (!value) return std::nullopt;
    std::string trimmed = trimmingWhitespaceAndNewlines(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string_view DesktopUpdateCheckInput::buildArchitecture() {
#if defined(__x86_64__)
    return "x64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "x86";
#else
    return "unknown";
#endif
}

DesktopUpdateCheckInput DesktopUpdateCheckInput::currentMac(const Bundle* bundle) {
    DesktopUpdateCheckInput input;
    input.architecture = std::string(buildArchitecture());
    input.channel = "dev";
    if (!bundle) return input;

    const auto configured = bundle->infoString(releaseChannelInfoKey);
    if (configured && DesktopReleaseContract::Channel::all().contains(*configured)) {
        input.channel = *configured;
    } else if (bundle->bundleIdentifier() == std::string(productionBundleIdentifier)) {
        input.channel = "stable";
    }
    if (auto version = sanitizedInfoString(*bundle, "CFBundleShortVersionString")) input.currentVersion = *version;
    if (auto build = sanitizedInfoString(*bundle, "CFBundleVersion")) input.currentBuild = *build;
    return input;
}

JSONValue DesktopUpdateCheckInput::jsonValue() const {
    return JSONValue(JSONValue::Object{{"platform", JSONValue(platform)},
                                       {"architecture", JSONValue(architecture)},
                                       {"channel", JSONValue(channel)},
                                       {"currentVersion", JSONValue(currentVersion)},
                                       {"currentBuild", JSONValue(currentBuild)}});
}

DesktopUpdateRelease DesktopUpdateRelease::fromJSON(const JSONValue& json) {
    const auto* object = json.object();
    if (!object) throw invalidPayload();
    DesktopUpdateRelease release;
    release.version = requiredString(*object, "version");
    release.build = requiredString(*object, "build");
    release.channel = requiredString(*object, "channel");
    release.minimumSupportedVersion = requiredString(*object, "minimumSupportedVersion");
    release.releasedAt = requiredString(*object, "releasedAt");
    release.downloadUrl = requiredString(*object, "downloadUrl");
    release.sizeBytes = requiredWholeNumber(*object, "sizeBytes");
    release.sha256 = requiredString(*object, "sha256");
    const auto notes = object->find("notes");
    if (notes == object->end() || !notes->second.array()) throw invalidPayload();
    for (const auto& note : *notes->second.array()) {
        if (!note.string()) throw DesktopBridgeFailure("release_update_invalid", "Release update note is invalid");
        release.notes.push_back(*note.string());
    }
    return release;
}

DesktopUpdateCheckResult DesktopUpdateCheckResult::fromJSON(const JSONValue& json) {
    const auto invalidResponse = [] {
        return DesktopBridgeFailure("release_update_invalid", "Release update response is invalid");
    };
    const auto* object = json.object();
    if (!object) throw invalidResponse();
    const auto updateAvailable = object->find("updateAvailable");
    const auto required = object->find("required");
    const auto release = object->find("release");
    if (updateAvailable == object->end() || !updateAvailable->second.boolean()) throw invalidResponse();
    if (required == object->end() || !required->second.boolean()) throw invalidResponse();
    if (release == object->end()) throw invalidResponse();

    DesktopUpdateCheckResult result;
    result.updateAvailable = *updateAvailable->second.boolean();
    result.required = *required->second.boolean();
    if (!release->second.isNull()) result.release = DesktopUpdateRelease::fromJSON(release->second);
    return result;
}

}  // namespace plovtern
