#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/JSONValue.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// An action version's "manifest.json": its frames, their size and pace, and how its frame files
// are named. Refuses at the door whatever this build cannot play.
struct ActionVersionManifestPayload {
    std::string artifactSchemaVersion;
    std::string rendererKind;
    std::string rendererVersion;
    std::string petSchemaVersion;
    std::string runtimeProtocolVersion;
    std::string actionId;
    std::string actionVersionId;
    std::string frameFormat;
    std::array<std::int64_t, 2> frameSize{};  // width, height in pixels
    std::int64_t frameCount = 0;
    double fps = 0;
    std::string loopType;  // always a production loop type
    std::string framePathPattern;
    std::int64_t frameNumberingBase = 1;
    std::string framePathPlaceholder;

    // Throws DesktopBridgeFailure "cache_manifest_schema_invalid". Never reads files.
    static ActionVersionManifestPayload fromJSON(const JSONValue& json, const DesktopPolicyProvider& policyProvider);

    // The frame file of frameIndex (1 ... frameCount), relative to the version directory: the
    // pattern with every placeholder replaced by the frame number. Throws
    // "cache_manifest_schema_invalid" for an index outside the range.
    std::string framePath(std::int64_t frameIndex) const;
    // versionDirectory / framePath(frameIndex).
    std::filesystem::path frameURL(const std::filesystem::path& versionDirectory, std::int64_t frameIndex) const;

    bool operator==(const ActionVersionManifestPayload&) const = default;

private:
    void validateConstants(const DesktopPolicyProvider& policyProvider) const;
};

// number written as the integer placeholder says ("%04d" and 7 give "0007"). Interpreted here,
// never handed to printf: placeholders come from files. Supports "%d", "%Nd" and "%0Nd"; any
// other placeholder gives the plain decimal number.
std::string formatFrameNumber(const std::string& placeholder, std::int64_t number);

}  // namespace plovtern
