/*
 * Turns JSON answers about director packs into typed payloads. Each reader gathers pointers to the
 * members it needs, tests them together under one message, and only then copies the values out.
 * The projection reader calls the binding reader, which hands the pack object and the manifest to
 * their own readers, and the asset result reader does the same for its entries. A failure in a
 * nested reader therefore ends the whole read.
 */
#include "director/DirectorPackCloudPayloads.hpp"

#include <limits>
#include <set>
#include <string_view>

#include "director/DirectorJSONReading.hpp"
#include "director/DirectorRuntimeMode.hpp"
#include "policy/DownloadAddress.hpp"

namespace plovtern {

namespace {

using namespace DirectorJSONReading;

constexpr std::int64_t int64Maximum = std::numeric_limits<std::int64_t>::max();

// An address the downloader would refuse in every scope is refused here already, with the payload's own
// message; the downloader applies the running scope's rule (plain http only in development) itself.
const std::string* downloadAddressAt(const JSONValue::Object& object) {
    // A missing address and a refused one both come back as null, so callers report them with the
    // same message.
    const auto* url = stringAt(object, "downloadUrl");
    return url != nullptr && isPermittedDownloadAddress(*url, DesktopPersistenceScope::development) ? url : nullptr;
}

}  // namespace

DesktopDirectorPackProjectionPayload DesktopDirectorPackProjectionPayload::read(const JSONValue& json) {
    const auto* object = json.object();
    // The conditionals avoid dereferencing a null object; the test below then reports JSON that is
    // not an object like a missing member.
    const auto* projectionKind = object ? stringAt(*object, "projectionKind") : nullptr;
    const auto* petId = object ? stringAt(*object, "petId") : nullptr;
    const auto* generatedAt = object ? stringAt(*object, "generatedAt") : nullptr;
    if (!projectionKind || !petId || !generatedAt) failSchema("Director pack projection is invalid");
    if (*projectionKind != "director_pack") failSchema("Director pack projection kind is unsupported");
    std::optional<DesktopDirectorPackBindingPayload> binding;
    // A binding that is absent or not an object leaves the projection unbound without a failure.
    // One that is an object must pass the binding reader in full.
    if (const auto* member = memberAt(*object, "binding"); member && member->object()) {
        binding = DesktopDirectorPackBindingPayload::read(*member);
    }
    return {
        .projectionKind = *projectionKind, .petId = *petId, .binding = std::move(binding), .generatedAt = *generatedAt};
}

DesktopDirectorPackBindingPayload DesktopDirectorPackBindingPayload::read(const JSONValue& json) {
    const auto* object = json.object();
    if (object == nullptr) failSchema("Director pack binding is invalid");
    const auto* bindingId = stringAt(*object, "bindingId");
    const auto* status = stringAt(*object, "status");
    const auto* projectId = stringAt(*object, "projectId");
    const auto* packId = stringAt(*object, "packId");
    const auto* versionId = stringAt(*object, "versionId");
    // No sign rule: only whole and inside 64 bits.
    const auto versionNo = integerIn(*object, "versionNo", std::numeric_limits<std::int64_t>::min(), int64Maximum);
    const auto* displayName = stringAt(*object, "displayName");
    const auto* runtimeMode = stringAt(*object, "runtimeMode");
    const auto* packObject = memberAt(*object, "packObject");
    const auto* manifest = memberAt(*object, "manifest");
    const auto* updatedAt = stringAt(*object, "updatedAt");
    // versionNo is an optional, so this tests whether a number was read, not its value: 0 and
    // negative versions pass.
    if (!bindingId || !status || !projectId || !packId || !versionId || !versionNo || !displayName || !runtimeMode ||
        !packObject || !manifest || !updatedAt) {
        failSchema("Director pack binding is invalid");
    }
    // The order of checks decides which failure is reported: missing members first, then the
    // status and mode words, then the nested pack object and manifest.
    if (*status != "active" && *status != "disabled") failSchema("Director pack binding status is unsupported");
    // The conversion serves only as a vocabulary test; the payload keeps the text as received.
    if (!directorRuntimeModeFromString(*runtimeMode)) failSchema("Director pack runtime mode is unsupported");
    auto descriptor = DirectorPackObjectDescriptorPayload::read(*packObject);
    // The same member is parsed here and copied whole into manifestJSON below, so the typed and
    // the raw form describe one manifest.
    auto manifestPayload = DirectorPackManifestPayload::read(*manifest);
    return {.bindingId = *bindingId,
            .status = *status,
            .projectId = *projectId,
            .packId = *packId,
            .versionId = *versionId,
            .versionNo = *versionNo,
            .displayName = *displayName,
            .runtimeMode = *runtimeMode,
            .packObject = std::move(descriptor),
            .manifest = std::move(manifestPayload),
            .manifestJSON = *manifest,
            .updatedAt = *updatedAt};
}

DirectorPackDownloadURLPayload DirectorPackDownloadURLPayload::read(const JSONValue& json) {
    const auto* object = json.object();
    const auto* versionId = object ? stringAt(*object, "versionId") : nullptr;
    const auto* downloadUrl = object ? downloadAddressAt(*object) : nullptr;
    const auto* expiresAt = object ? stringAt(*object, "expiresAt") : nullptr;
    // Zero bytes is accepted for a pack archive, while an asset entry needs at least 1.
    const auto sizeBytes = object ? integerIn(*object, "sizeBytes", 0, int64Maximum) : std::nullopt;
    const auto* sha256 = object ? stringAt(*object, "sha256") : nullptr;
    // The digest test comes last because it dereferences sha256, which the null test before it
    // must have passed.
    if (!versionId || !downloadUrl || !expiresAt || !sizeBytes || !sha256 || !isHexDigest(*sha256)) {
        failSchema("Director pack download URL payload is invalid");
    }
    // Lowering the digest gives it one spelling, so the defaulted equality does not depend on
    // letter case.
    return {.versionId = *versionId,
            .downloadUrl = *downloadUrl,
            .expiresAt = *expiresAt,
            .sizeBytes = *sizeBytes,
            .sha256 = lowercasedASCII(*sha256)};
}

DirectorPackAssetDownloadURLPayload DirectorPackAssetDownloadURLPayload::read(const JSONValue& json) {
    const auto* object = json.object();
    const auto* objectId = object ? stringAt(*object, "objectId") : nullptr;
    const auto* downloadUrl = object ? downloadAddressAt(*object) : nullptr;
    const auto* expiresAt = object ? stringAt(*object, "expiresAt") : nullptr;
    const auto* contentType = object ? stringAt(*object, "contentType") : nullptr;
    const auto sizeBytes = object ? integerIn(*object, "sizeBytes", 1, int64Maximum) : std::nullopt;
    const auto* sha256 = object ? stringAt(*object, "sha256") : nullptr;
    // An empty objectId fails like a missing one, since the result reader uses it as the key that
    // tells assets apart. A size of 0 fails as well, through the lower bound of 1 above.
    if (!objectId || objectId->empty() || !downloadUrl || !expiresAt || !contentType || !sizeBytes || !sha256 ||
        !isHexDigest(*sha256)) {
        failSchema("Director pack asset download URL payload is invalid");
    }
    return {.objectId = *objectId,
            .downloadUrl = *downloadUrl,
            .expiresAt = *expiresAt,
            .contentType = *contentType,
            .sizeBytes = *sizeBytes,
            .sha256 = lowercasedASCII(*sha256)};
}

// An empty asset array gives a valid result without entries, but a single bad entry makes the
// whole result fail.
DirectorPackAssetDownloadURLResultPayload DirectorPackAssetDownloadURLResultPayload::read(const JSONValue& json) {
    const auto* object = json.object();
    const auto* versionId = object ? stringAt(*object, "versionId") : nullptr;
    const auto* assets = object ? arrayAt(*object, "assets") : nullptr;
    if (!versionId || !assets) failSchema("Director pack asset download URL result is invalid");
    DirectorPackAssetDownloadURLResultPayload result{.versionId = *versionId, .assets = {}};
    result.assets.reserve(assets->size());
    for (const auto& asset : *assets) result.assets.push_back(DirectorPackAssetDownloadURLPayload::read(asset));
    // The set holds views of the strings inside result.assets, so that vector must not grow or
    // change while the set is in use. The loop that fills it has ended by this point.
    std::set<std::string_view> objectIds;
    for (const auto& asset : result.assets) {
        // insert reports false for an id it already holds: ids "a", "b", "a" fail at the third
        // entry, even if both "a" entries are otherwise equal.
        if (!objectIds.insert(asset.objectId).second) {
            failSchema("Director pack asset download URL result contains duplicate assets");
        }
    }
    return result;
}

}  // namespace plovtern
