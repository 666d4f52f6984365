#pragma once

#include <cstdint>
#include <string>

#include "localcache/ActionVersionManifestPayload.hpp"
#include "platform/JSONValue.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// What the cloud says about one action version's archive before it is downloaded: its size,
// digest and address, and the manifest the installed version must end up with. The key names of
// the last four come from policy installSafety.descriptor.
struct ActionVersionArtifactDescriptorPayload {
    std::string petId;
    std::string actionId;
    std::string actionVersionId;
    std::int64_t sizeBytes = 0;
    std::string sha256;       // as received; compared later ignoring case
    std::string downloadUrl;  // as received
    ActionVersionManifestPayload manifest;
    JSONValue manifestJSON;  // the manifest object exactly as received, for writing to disk

    // Throws DesktopBridgeFailure "artifact_descriptor_invalid" with "Artifact descriptor is invalid"
    // (not an object, a field missing or of the wrong type), "Artifact size is invalid" (negative,
    // fractional, or beyond 64 bits) or "Artifact descriptor manifest is not production-shaped" (a
    // manifest key the manifest format does not have); then the manifest reader's
    // "cache_manifest_schema_invalid". Ids are not checked here.
    static ActionVersionArtifactDescriptorPayload fromJSON(const JSONValue& json,
                                                           const DesktopPolicyProvider& policyProvider);

    bool operator==(const ActionVersionArtifactDescriptorPayload&) const = default;

private:
    static void validateProductionManifestObject(const JSONValue::Object& manifest);
};

}  // namespace plovtern
