#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "director/DirectorPackManifest.hpp"
#include "platform/JSONValue.hpp"

// The cloud service's answers about director packs: which pack version is bound to a pet and where a pack
// archive and the objects its manifest names may be downloaded. The readers check shape and vocabulary only
// and throw DesktopBridgeFailure "cache_manifest_schema_invalid" with the message and no details at the
// first failed check; failures of nested readers pass through unchanged.
namespace plovtern {

// One pack version bound to a pet.
struct DesktopDirectorPackBindingPayload {
    std::string bindingId;
    std::string status;  // "active" or "disabled"
    std::string projectId;
    std::string packId;
    std::string versionId;
    std::int64_t versionNo = 0;
    std::string displayName;
    std::string runtimeMode;  // "directorExclusive" or "directorOverlay"; not compared with the manifest's
    DirectorPackObjectDescriptorPayload packObject;
    DirectorPackManifestPayload manifest;
    JSONValue manifestJSON;  // the "manifest" member as received
    std::string updatedAt;
    bool operator==(const DesktopDirectorPackBindingPayload&) const = default;

    static DesktopDirectorPackBindingPayload read(const JSONValue& json);
};

// The pet's director pack binding, if it has one.
struct DesktopDirectorPackProjectionPayload {
    std::string projectionKind;  // "director_pack"
    std::string petId;           // not compared here with the pet asked about
    std::optional<DesktopDirectorPackBindingPayload> binding;
    std::string generatedAt;
    bool operator==(const DesktopDirectorPackProjectionPayload&) const = default;

    static DesktopDirectorPackProjectionPayload read(const JSONValue& json);
};

// Where a pack archive may be downloaded, until expiresAt.
struct DirectorPackDownloadURLPayload {
    std::string versionId;
    std::string downloadUrl;  // https, or http to this machine
    std::string expiresAt;
    std::int64_t sizeBytes = 0;
    std::string sha256;  // lower case
    bool operator==(const DirectorPackDownloadURLPayload&) const = default;

    static DirectorPackDownloadURLPayload read(const JSONValue& json);
};

// Where one manifest object may be downloaded, until expiresAt.
struct DirectorPackAssetDownloadURLPayload {
    std::string objectId;     // non-empty
    std::string downloadUrl;  // https, or http to this machine
    std::string expiresAt;
    std::string contentType;
    std::int64_t sizeBytes = 1;  // at least 1
    std::string sha256;          // lower case
    bool operator==(const DirectorPackAssetDownloadURLPayload&) const = default;

    static DirectorPackAssetDownloadURLPayload read(const JSONValue& json);
};

struct DirectorPackAssetDownloadURLResultPayload {
    std::string versionId;
    std::vector<DirectorPackAssetDownloadURLPayload> assets;  // objectIds unique
    bool operator==(const DirectorPackAssetDownloadURLResultPayload&) const = default;

    static DirectorPackAssetDownloadURLResultPayload read(const JSONValue& json);
};

}  // namespace plovtern
