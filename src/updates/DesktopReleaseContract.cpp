/*
 * Builds the description that the running application sends with a release check, and turns the
 * cloud's JSON reply into typed records. The input side starts from fixed defaults and replaces
 * them with what the bundle states, so it has an answer even without a bundle. The reply side is
 * strict: the check result is read first, hands a non-null release on to the release reader, and
 * the first bad field ends the whole parse with an exception.
 */
#include "updates/DesktopReleaseContract.hpp"

#include <utility>

#include "platform/Bundle.hpp"
#include "platform/JSONFields.hpp"
#include "platform/Text.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DesktopPersistenceScope.hpp"

namespace plovtern {

namespace {

DesktopBridgeFailure invalidPayload() {
    return DesktopBridgeFailure("release_update_invalid", "Release update payload is invalid");
}

DesktopBridgeFailure invalidResponse() {
    return DesktopBridgeFailure("release_update_invalid", "Release update response is invalid");
}

// JSONFields gets these two handlers to call on a bad field. They drop the problem's details and
// throw, so a missing member and one of the wrong type look the same to the caller; only the
// message tells a bad release from a bad reply.
void payloadFailure(const JSONFieldProblem&) { throw invalidPayload(); }
void responseFailure(const JSONFieldProblem&) { throw invalidResponse(); }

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

// Fixed by the compile target, not by the processor: an x86-64 build running translated on an ARM
// Mac still answers "x64".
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
    // A known channel name in the configuration wins over the bundle identifier, and it is
    // compared exactly as stored, without trimming. The production bundle with "beta" follows
    // "beta"; with "nightly", or no entry, it falls to "stable". Another bundle with "nightly"
    // stays on "dev".
    if (configured && DesktopReleaseContract::Channel::all().contains(*configured)) {
        input.channel = *configured;
    } else if (bundle->bundleIdentifier() == std::string(productionBundleIdentifier)) {
        input.channel = "stable";
    }
    // A missing or blank entry leaves the default in place, so the version and build sent are not
    // empty.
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
    const JSONFields fields(*object, payloadFailure);
    DesktopUpdateRelease release;
    release.version = fields.requiredString("version");
    release.build = fields.requiredString("build");
    release.channel = fields.requiredString("channel");
    release.minimumSupportedVersion = fields.requiredString("minimumSupportedVersion");
    release.releasedAt = fields.requiredString("releasedAt");
    release.downloadUrl = fields.requiredString("downloadUrl");
    // A whole number that a signed 64-bit integer holds exactly as it is: larger values are refused rather than
    // wrapped or clamped.
    release.sizeBytes = fields.requiredInteger("sizeBytes");
    release.sha256 = fields.requiredString("sha256");
    // Notes keep the order of the array, and an empty array is accepted. One bad note rejects the
    // whole release.
    for (const auto& note : fields.requiredArray("notes")) {
        if (!note.string()) throw DesktopBridgeFailure("release_update_invalid", "Release update note is invalid");
        release.notes.push_back(*note.string());
    }
    return release;
}

DesktopUpdateCheckResult DesktopUpdateCheckResult::fromJSON(const JSONValue& json) {
    const auto* object = json.object();
    if (!object) throw invalidResponse();
    const JSONFields fields(*object, responseFailure);
    DesktopUpdateCheckResult result;
    result.updateAvailable = fields.requiredBool("updateAvailable");
    result.required = fields.requiredBool("required");
    // The member has to be there, but may be null: {"updateAvailable": false, "required": false,
    // "release": null} gives a result without a release.
    if (const auto& release = fields.required("release"); !release.isNull()) {
        result.release = DesktopUpdateRelease::fromJSON(release);
    }
    return result;
}

}  // namespace plovtern
