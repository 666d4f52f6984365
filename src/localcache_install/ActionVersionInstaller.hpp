#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "localcache/ActionVersionInstallResult.hpp"
#include "localcache/ActionVersionInstalling.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "localcache_install/InstalledActionVersionAnswerCache.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/Task.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

struct ActionVersionArtifactDescriptorPayload;

// Makes one action version of one pet present and playable in the local cache. A valid installed
// copy is reused; otherwise the version's archive is fetched into the staging area, checked by size
// and SHA-256, extracted, brought into the descriptor's layout, given its frame-geometry file and
// put in place with one same-directory swap. The answer carries the version's frames, loaded once.
//
// Keeps no state between calls but the answers for installed copies (shared by its copies, served
// only while their files are unchanged, dropped when a version is put in place); copies are
// interchangeable, and an install keeps its own copy, so it may outlive the installer it was started
// from. Concurrent installs of one version would share a download file and a target:
// ActionVersionInstallCoordinator keeps them apart.
//
// Failures of its own (DesktopBridgeFailure, no details):
//   "invalid_cache_component"      an id that is no safe path component (before anything is asked
//                                  or touched), or a cache path that resolves outside its root
//   "artifact_descriptor_mismatch" the descriptor, or its manifest, names another pet, action or version
//   "artifact_size_mismatch"       the download's size differs from the descriptor's; the download is deleted
//   "artifact_checksum_mismatch"   its SHA-256 differs; the download is deleted
//   "artifact_manifest_mismatch"   the extracted manifest names another action or version
// Everything else (descriptor reader, extractor, normalizer, manifest reader, geometry, frame
// loader, file system, the provider's own failures) is passed on unchanged. The staging directory is
// removed on every exit, and so are the download folders the install leaves empty (a kept download
// and the folders of other installs stay); an installed copy stays as it was unless the final swap
// succeeded. The first answer from an installed copy also removes the version's download folders
// that an install cut short after its swap left empty.
class ActionVersionInstaller final : public ActionVersionProgressInstalling, public InstallManifestCaching {
public:
    // Blocking file work (checks, hashing, extraction, promotion, frame loading) and geometry
    // preparation run on `backgroundExecutor`. The staging area defaults to
    // cache root / policy installSafety.staging.directoryName. Without `installedAnswers` the
    // installer keeps a cache of its own.
    ActionVersionInstaller(std::shared_ptr<ActionVersionArtifactProviding> api, LocalActionVersionCache cache,
                           std::shared_ptr<ActionVersionArchiveExtracting> extractor,
                           std::shared_ptr<async::Executor> backgroundExecutor,
                           std::optional<std::filesystem::path> stagingRootDirectory = std::nullopt,
                           DesktopPolicyProvider policyProvider = DesktopPolicyProvider::fallback(),
                           std::shared_ptr<InstalledActionVersionAnswerCache> installedAnswers = nullptr);

    async::Task<ActionVersionInstallResult> install(std::string petId, std::string actionId,
                                                    std::string actionVersionId) override;
    // Reports "downloading" before the descriptor request and "preparing" before the geometry
    // step; a cached copy reports "preparing" only when its geometry file still has to be built.
    // The handler is called on the installing task.
    async::Task<ActionVersionInstallResult> install(std::string petId, std::string actionId,
                                                    std::string actionVersionId,
                                                    ActionVersionInstallProgressHandler onProgress) override;

    // Writes the pet's install manifest through the cache.
    void cacheInstallManifest(const std::string& petId, const JSONValue& json) override;

    const LocalActionVersionCache& cache() const { return cache_; }
    const std::shared_ptr<async::Executor>& backgroundExecutor() const { return backgroundExecutor_; }
    const DesktopPolicyProvider& policyProvider() const { return policyProvider_; }
    // Where downloads and staging directories go.
    std::filesystem::path stagingRootDirectory() const;

private:
    struct Request {
        std::string petId;
        std::string actionId;
        std::string actionVersionId;
    };

    // The whole install; takes its own copy of the installer.
    static async::Task<ActionVersionInstallResult> run(ActionVersionInstaller self, Request request,
                                                       ActionVersionInstallProgressHandler onProgress);
    // A valid installed copy with its frames loaded and its geometry prepared, or nothing. Only a
    // cancellation is thrown; any other failure means "install afresh".
    async::Task<std::optional<ActionVersionInstallResult>> cachedInstallResult(
        const Request& request, const ActionVersionInstallProgressHandler& onProgress) const;
    // From the downloaded, size-checked archive to the promoted version with its frames.
    async::Task<ActionVersionInstallResult> installDownloaded(
        const Request& request, const ActionVersionArtifactDescriptorPayload& descriptor,
        const std::filesystem::path& downloadedFile, const std::filesystem::path& downloadDirectory,
        const std::filesystem::path& stagingDirectory, const ActionVersionInstallProgressHandler& onProgress) const;

    void requireSafeIds(const Request& request) const;
    // Where downloads go, and the folder of one version's download below it.
    std::filesystem::path downloadsRootDirectory() const;
    std::filesystem::path downloadDirectory(const Request& request) const;
    // Deletes the version's download folder and the parents it leaves empty (blocking).
    void removeDownload(const std::filesystem::path& downloadDirectory) const;
    std::filesystem::path versionDirectory(const Request& request) const;
    std::filesystem::path manifestURL(const std::filesystem::path& versionDirectory) const;
    std::filesystem::path geometryFileURL(const std::filesystem::path& versionDirectory) const;
    // Hashes, extracts, normalizes and re-reads the manifest inside the staging directory (blocking).
    void stageArchive(const Request& request, const ActionVersionArtifactDescriptorPayload& descriptor,
                      const std::filesystem::path& downloadedFile, const std::filesystem::path& downloadDirectory,
                      const std::filesystem::path& stagingDirectory, const std::filesystem::path& extractedDirectory,
                      std::stop_token stopToken) const;
    ActionVersionManifestPayload readManifest(const std::filesystem::path& manifestURL) const;
    void discardDownload(const std::filesystem::path& downloadedFile,
                         const std::filesystem::path& downloadDirectory) const;
    // Puts `source` in place at `target` with one swap; an existing target is replaced whole.
    void promoteInstalledDirectory(const std::filesystem::path& source, const std::filesystem::path& target) const;

    // The size of the file, or -1 when it cannot be read.
    static std::int64_t fileSize(const std::filesystem::path& file);
    // The download directory's name for an id: letters, marks and digits of any script and
    // ".", "_", "-" stay, anything else becomes "_"; never empty.
    static std::string safePathComponent(std::string_view id);
    static ActionVersionInstallResult makeResult(const Request& request, const std::filesystem::path& versionDirectory,
                                                 const std::filesystem::path& manifestURL);

    std::shared_ptr<ActionVersionArtifactProviding> api_;
    LocalActionVersionCache cache_;
    std::shared_ptr<ActionVersionArchiveExtracting> extractor_;
    std::shared_ptr<async::Executor> backgroundExecutor_;
    std::optional<std::filesystem::path> stagingRootDirectory_;
    DesktopPolicyProvider policyProvider_;
    std::shared_ptr<InstalledActionVersionAnswerCache> installedAnswers_;
};

}  // namespace plovtern
