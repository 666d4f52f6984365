/*
 * Turns the JSON description of one action archive into a typed payload, or throws at the first
 * check that fails. fromJSON works in stages: presence and type of the fields, then the range of
 * the size, then the key names of the manifest, and last the manifest reader, so the earliest
 * failing stage decides which error the caller sees. The manifest ends up in the payload twice,
 * parsed and as raw JSON, both taken from the same value.
 */
#include "localcache/ActionVersionArtifactDescriptorPayload.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

[[noreturn]] void failDescriptor(const char* message) {
    throw DesktopBridgeFailure("artifact_descriptor_invalid", message);
}

// The thirteen keys of the action version manifest format.
constexpr std::array<std::string_view, 13> productionManifestKeys{"artifactSchemaVersion",
                                                                  "rendererKind",
                                                                  "rendererVersion",
                                                                  "petSchemaVersion",
                                                                  "runtimeProtocolVersion",
                                                                  "actionId",
                                                                  "actionVersionId",
                                                                  "frameFormat",
                                                                  "frameSize",
                                                                  "frameCount",
                                                                  "fps",
                                                                  "loopType",
                                                                  "framePathPattern"};

// Null means only that the key is absent. A key holding JSON null still yields a pointer, so
// callers test the type as well. The pointer leads into the object and is good only while that
// object lives unchanged.
const JSONValue* field(const JSONValue::Object& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

// A missing key and a value of another type fail alike, while an empty string passes.
const std::string& requiredDescriptorString(const JSONValue::Object& object, const std::string& key) {
    const auto* value = field(object, key);
    const auto* text = value ? value->string() : nullptr;
    if (!text) failDescriptor("Artifact descriptor is invalid");
    return *text;
}

}  // namespace

// Looks at top-level key names only: an extra "notes" key fails, but a missing "fps" or one of the
// wrong type gets through here.
void ActionVersionArtifactDescriptorPayload::validateProductionManifestObject(const JSONValue::Object& manifest) {
    for (const auto& [key, value] : manifest) {
        if (std::find(productionManifestKeys.begin(), productionManifestKeys.end(), key) ==
            productionManifestKeys.end()) {
            failDescriptor("Artifact descriptor manifest is not production-shaped");
        }
    }
}

ActionVersionArtifactDescriptorPayload ActionVersionArtifactDescriptorPayload::fromJSON(
    const JSONValue& json, const DesktopPolicyProvider& policyProvider) {
    const auto& names = policyProvider.policy.installSafety.descriptor;
    const auto* object = json.object();
    if (!object) failDescriptor("Artifact descriptor is invalid");

    ActionVersionArtifactDescriptorPayload payload;
    payload.petId = requiredDescriptorString(*object, "petId");
    payload.actionId = requiredDescriptorString(*object, "actionId");
    payload.actionVersionId = requiredDescriptorString(*object, "actionVersionId");

    // The range of the size is tested only after the remaining fields, so a size of -1 together
    // with a missing digest reports the general descriptor error.
    const auto* sizeValue = field(*object, names.sizeBytesFieldName);
    const auto* size = sizeValue ? sizeValue->number() : nullptr;
    if (!size) failDescriptor("Artifact descriptor is invalid");
    payload.sha256 = requiredDescriptorString(*object, names.sha256FieldName);
    payload.downloadUrl = requiredDescriptorString(*object, names.downloadUrlFieldName);
    const auto* manifestValue = field(*object, names.manifestFieldName);
    const auto* manifest = manifestValue ? manifestValue->object() : nullptr;
    if (!manifest) failDescriptor("Artifact descriptor is invalid");

    // 2^63 is the first whole double that no longer fits.
    if (!(*size >= 0 && std::trunc(*size) == *size && *size < 9223372036854775808.0))
        failDescriptor("Artifact size is invalid");
    // The cast is defined only because of the test before it: 1024.0 becomes 1024, 10.5 was
    // refused, and NaN fails the comparison with zero.
    payload.sizeBytes = static_cast<std::int64_t>(*size);

    // Runs before the manifest reader so that an unknown key is reported as a descriptor error.
    validateProductionManifestObject(*manifest);
    payload.manifest = ActionVersionManifestPayload::fromJSON(*manifestValue, policyProvider);
    payload.manifestJSON = *manifestValue;
    return payload;
}

}  // namespace plovtern
