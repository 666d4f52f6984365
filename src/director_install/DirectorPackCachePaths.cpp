/*
 * Turns pack, digest and attempt identifiers into paths below one root, or below a staging root
 * the caller passes in. The root is worked out first, from the policy's folder names and the
 * persistence scope, and the remaining methods join names onto it. Pet and version folders go
 * through the policy provider, which can refuse an id, while the other outside names are rewritten
 * by localActionComponent. Cleanup compares these same paths and names with what it lists on disk,
 * so a changed name or conversion here changes what it keeps and deletes.
 */
#include "director_install/DirectorPackCachePaths.hpp"

#include <cstdint>
#include <system_error>

#include "localcache/ActionVersionCachePaths.hpp"
#include "platform/Bundle.hpp"
#include "platform/Environment.hpp"
#include "platform/StandardDirectories.hpp"
#include "platform/Text.hpp"

namespace plovtern {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view directorPacksDirectoryName = "director-packs";
// These two names are used twice: for the shared stores below the root and for their counterparts
// below a staging root.
constexpr std::string_view objectsDirectoryName = "objects";
constexpr std::string_view extractedActionsDirectoryName = "extracted-actions";
constexpr std::string_view sha256DirectoryName = "sha256";
constexpr std::string_view downloadsDirectoryName = "downloads";

}  // namespace

fs::path DirectorPackCachePaths::defaultRootDirectory(const fs::path& applicationSupportDirectory,
                                                      const DesktopPolicyProvider& policyProvider,
                                                      DesktopPersistenceScope scope) {
    std::error_code error;
    fs::create_directories(applicationSupportDirectory, error);
    // This catches a path that exists as something other than a folder when the creation call
    // reported no error. The last test keeps an error from the lookup itself instead of
    // overwriting it with not_a_directory.
    if (!error && !fs::is_directory(applicationSupportDirectory, error) && !error) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) throw fs::filesystem_error("cannot create Application Support", applicationSupportDirectory, error);

    const auto& cache = policyProvider.policy.cache;
    auto combined = appendingPathComponent(applicationSupportDirectory, cache.applicationSupportDirectoryName);
    combined = appendingPathComponent(combined, cache.desktopCacheDirectoryName);
    // A trailing separator names no component of its own; the scope goes before the real last one.
    while (!combined.has_filename() && combined.has_relative_path()) combined = combined.parent_path();
    // With a combined path of /data/App/cache and the Production scope, this gives
    // /data/App/Production/cache/director-packs.
    return combined.parent_path() / std::string(folderName(scope)) / combined.filename() /
           std::string(directorPacksDirectoryName);
}

fs::path DirectorPackCachePaths::defaultRootDirectory(const DesktopPolicyProvider& policyProvider) {
    // One environment value serves both the scope and the data folder, so the two are chosen from
    // the same settings.
    const auto environment = Environment::process();
    const auto scope = DesktopPersistenceScopes::current(Bundle::main(), environment);
    fs::path applicationSupport;
    // Whatever standard exception the lookup raises leaves as a filesystem_error, the type the
    // other overload also throws.
    try {
        applicationSupport = StandardDirectories(environment).applicationSupport();
    } catch (const std::exception&) {
        // No home folder at all: there is no Application Support either.
        throw fs::filesystem_error("no home folder for Application Support",
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return defaultRootDirectory(applicationSupport, policyProvider, scope);
}

// Different identifiers can end up with one name: "a/b" and "a:b" both become "a_b".
std::string DirectorPackCachePaths::localActionComponent(std::string_view identifier) {
    return safePathComponent(identifier);
}

fs::path DirectorPackCachePaths::stateFileURL() const { return rootDirectory / std::string(stateFileName); }

fs::path DirectorPackCachePaths::petDirectory(const std::string& petId) const {
    return rootDirectory / policyProvider.safePetCacheComponent(petId);
}

fs::path DirectorPackCachePaths::packDirectory(const std::string& petId, const std::string& versionId) const {
    // Separate statements fix the order of the checks; inside one joined expression either id
    // could be examined first.
    const auto& pet = policyProvider.safePetCacheComponent(petId);
    const auto& version = policyProvider.safeCacheComponent(versionId);
    return rootDirectory / pet / version;
}

fs::path DirectorPackCachePaths::packArchiveURL(const std::string& petId, const std::string& versionId) const {
    return packDirectory(petId, versionId) / std::string(packArchiveFileName);
}

fs::path DirectorPackCachePaths::extractedDirectory(const std::string& petId, const std::string& versionId) const {
    return packDirectory(petId, versionId) / std::string(extractedDirectoryName);
}

fs::path DirectorPackCachePaths::manifestURL(const std::string& petId, const std::string& versionId) const {
    return extractedDirectory(petId, versionId) / std::string(manifestFileName);
}

fs::path DirectorPackCachePaths::installedActionDirectory(const std::string& petId, const std::string& versionId,
                                                          const std::string& actionId) const {
    // An unusable pet or version id throws before the action is reached; the action id itself is
    // rewritten, not refused.
    return extractedDirectory(petId, versionId) / std::string(installedActionsDirectoryName) /
           localActionComponent(actionId);
}

fs::path DirectorPackCachePaths::objectsDirectory() const {
    // Cleanup takes the first part below the root, "objects" out of "objects/sha256", to tell this
    // store from a pet folder.
    return rootDirectory / std::string(objectsDirectoryName) / std::string(sha256DirectoryName);
}

fs::path DirectorPackCachePaths::objectURL(const std::string& sha256, const std::string& fileExtension) const {
    // Lower case gives one file per digest however it was spelled. The digest must stay in front:
    // for a 64-character digest and "png" the name has 68 characters, and cleanup reads the first
    // 64 back as the digest.
    return objectsDirectory() / (localActionComponent(lowercased(sha256)) + "." + localActionComponent(fileExtension));
}

fs::path DirectorPackCachePaths::extractedActionsDirectory() const {
    return rootDirectory / std::string(extractedActionsDirectoryName) / std::string(sha256DirectoryName);
}

fs::path DirectorPackCachePaths::extractedActionDirectory(const std::string& archiveSha256) const {
    // No extension or suffix may be added, because cleanup compares the whole lower-cased folder
    // name with the retained digests.
    return extractedActionsDirectory() / localActionComponent(lowercased(archiveSha256));
}

fs::path DirectorPackCachePaths::defaultStagingRootDirectory() const {
    // The leading dot keeps this folder from being taken for a pet's when cleanup checks the root
    // against the install state.
    return rootDirectory / std::string(stagingDirectoryName);
}

fs::path DirectorPackCachePaths::downloadsDirectory() const {
    return defaultStagingRootDirectory() / std::string(downloadsDirectoryName);
}

fs::path DirectorPackCachePaths::petDownloadsDirectory(const std::string& petId) const {
    return downloadsDirectory() / localActionComponent(petId);
}

fs::path DirectorPackCachePaths::downloadDirectory(const std::string& petId, const std::string& versionId) const {
    // Without a uuid, repeated attempts at one version share this folder. Cleanup retains the
    // active version's folder by its localActionComponent name, so the version must be converted
    // the same way here.
    return petDownloadsDirectory(petId) / localActionComponent(versionId);
}

fs::path DirectorPackCachePaths::stagingDirectory(const fs::path& stagingRoot, const std::string& versionId,
                                                  const std::string& uuid) {
    // The uuid keeps two attempts at the same version apart, and is appended unchanged.
    return stagingRoot / (localActionComponent(versionId) + "-" + uuid);
}

fs::path DirectorPackCachePaths::stagingObjectURL(const fs::path& stagingRoot, const std::string& objectId,
                                                  const std::string& uuid, const std::string& fileExtension) {
    // The extension comes from a manifest path: rewritten like every other outside name, so it cannot
    // carry a separator out of the staging folder.
    return stagingRoot / std::string(objectsDirectoryName) /
           (localActionComponent(objectId) + "-" + uuid + "." + localActionComponent(fileExtension));
}

fs::path DirectorPackCachePaths::stagingExtractedActionDirectory(const fs::path& stagingRoot,
                                                                 const std::string& archiveSha256,
                                                                 const std::string& uuid) {
    // The digest keeps the case it was given, unlike in extractedActionDirectory, so the two names
    // may differ by more than the uuid.
    return stagingRoot / std::string(extractedActionsDirectoryName) /
           (localActionComponent(archiveSha256) + "-" + uuid);
}

}  // namespace plovtern
