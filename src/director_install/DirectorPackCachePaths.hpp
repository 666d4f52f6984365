#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "policy/DesktopPersistenceScope.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// Every name director pack installation keeps on disk, below one root. Writers and readers (installer,
// cleanup, the control panel's pack preview) go through this value so they agree on each name.
//
// Two conversions, never mixed: pet and version directories use the policy's safe component rules (a pet id
// the pet id rule, so it never names an entry the root keeps for itself) and refuse an unusable id; objects,
// extracted actions, staging and download names use localActionComponent, which rewrites instead of refusing.
struct DirectorPackCachePaths {
    static constexpr std::string_view stateFileName = "install-state.v1.json";
    static constexpr std::string_view packArchiveFileName = "director-pack.zip";
    static constexpr std::string_view extractedDirectoryName = "extracted";
    static constexpr std::string_view manifestFileName = "director-pack.json";
    static constexpr std::string_view installedActionsDirectoryName = ".installed-actions";
    static constexpr std::string_view stagingDirectoryName = ".staging";

    std::filesystem::path rootDirectory;
    DesktopPolicyProvider policyProvider;

    // Application Support / <applicationSupportDirectoryName> / <desktopCacheDirectoryName> with the scope
    // folder ("Production" or "Development") put in front of the cache name's last component, then
    // "director-packs". Creates the Application Support folder when missing, nothing else; throws
    // std::filesystem::filesystem_error when it cannot.
    static std::filesystem::path defaultRootDirectory(const std::filesystem::path& applicationSupportDirectory,
                                                      const DesktopPolicyProvider& policyProvider,
                                                      DesktopPersistenceScope scope);
    // The same for this process: the XDG data folder, the main bundle's scope and the process environment.
    static std::filesystem::path defaultRootDirectory(const DesktopPolicyProvider& policyProvider);

    // Letters, marks and numbers of any script, ".", "_" and "-" are kept; every other Unicode scalar (an
    // ill-formed UTF-8 byte included) becomes one "_". Empty input gives "_". Never fails.
    static std::string localActionComponent(std::string_view identifier);

    // root / install-state.v1.json
    std::filesystem::path stateFileURL() const;
    // root / safe(pet); throws "invalid_cache_component" (DesktopPolicyProvider::safePetCacheComponent).
    std::filesystem::path petDirectory(const std::string& petId) const;
    // root / safe(pet) / safe(version); the pet id is checked first. Throws "invalid_cache_component".
    std::filesystem::path packDirectory(const std::string& petId, const std::string& versionId) const;
    // packDirectory / director-pack.zip
    std::filesystem::path packArchiveURL(const std::string& petId, const std::string& versionId) const;
    // packDirectory / extracted
    std::filesystem::path extractedDirectory(const std::string& petId, const std::string& versionId) const;
    // packDirectory / extracted / director-pack.json
    std::filesystem::path manifestURL(const std::string& petId, const std::string& versionId) const;
    // packDirectory / extracted / .installed-actions / local(action)
    std::filesystem::path installedActionDirectory(const std::string& petId, const std::string& versionId,
                                                   const std::string& actionId) const;

    // root / objects / sha256
    std::filesystem::path objectsDirectory() const;
    // root / objects / sha256 / local(lower-cased sha) "." local(extension); the extension keeps its case.
    std::filesystem::path objectURL(const std::string& sha256, const std::string& fileExtension) const;
    // root / extracted-actions / sha256
    std::filesystem::path extractedActionsDirectory() const;
    // root / extracted-actions / sha256 / local(lower-cased sha)
    std::filesystem::path extractedActionDirectory(const std::string& archiveSha256) const;

    // root / .staging: the staging root when the installer configures none.
    std::filesystem::path defaultStagingRootDirectory() const;
    // root / .staging / downloads (always below the root's own staging folder).
    std::filesystem::path downloadsDirectory() const;
    // root / .staging / downloads / local(pet)
    std::filesystem::path petDownloadsDirectory(const std::string& petId) const;
    // root / .staging / downloads / local(pet) / local(version)
    std::filesystem::path downloadDirectory(const std::string& petId, const std::string& versionId) const;

    // Below a staging root; `uuid` is the canonical upper-case UUID text of the attempt.
    // stagingRoot / local(version) "-" uuid
    static std::filesystem::path stagingDirectory(const std::filesystem::path& stagingRoot,
                                                  const std::string& versionId, const std::string& uuid);
    // stagingRoot / objects / local(objectId) "-" uuid "." extension
    static std::filesystem::path stagingObjectURL(const std::filesystem::path& stagingRoot,
                                                  const std::string& objectId, const std::string& uuid,
                                                  const std::string& fileExtension);
    // stagingRoot / extracted-actions / local(sha) "-" uuid
    static std::filesystem::path stagingExtractedActionDirectory(const std::filesystem::path& stagingRoot,
                                                                 const std::string& archiveSha256,
                                                                 const std::string& uuid);
};

}  // namespace plovtern
