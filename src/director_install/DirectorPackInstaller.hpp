#pragma once

// The one value through which the application installs, restores, checks and removes director packs.
//
// A pack version is delivered content-addressed: the pack object is the pack's "director-pack.json" itself,
// and every file it names (action archives, rule, effect and motion documents, effect images) is an object of
// its own, fetched by its descriptor. Verified objects live once per digest in a shared object store, action
// archives are extracted once per digest into a shared extracted action store, and a pack version's directory
// is assembled from hard links to them in a private staging directory before it is swapped into place.
//
// The installer is a value: copies share its parts (the cloud, the stores, the coordinator). Its entry points
// may run concurrently from any task; one run exists per pet and pack version at a time.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "director/DirectorPackCloudPayloads.hpp"
#include "director/DirectorPackHostCapabilities.hpp"
#include "director/DirectorPackInstallResult.hpp"
#include "director/DirectorPackManifest.hpp"
#include "director_install/DesktopDirectorPackAPIProviding.hpp"
#include "director_install/DirectorPackCachePaths.hpp"
#include "director_install/DirectorPackInstallCoordinator.hpp"
#include "director_install/DirectorPackInstallReceiptReporter.hpp"
#include "director_install/DirectorPackInstallStateStore.hpp"
#include "director_install/DirectorPackSignatureVerifier.hpp"
#include "localcache/ActionVersionInstallResult.hpp"
#include "localcache/ActionVersionInstalling.hpp"
#include "localcache/ActionVersionManifestPayload.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/Task.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// What the control panel bridge and the director runtime hold of the installer.
class DirectorPackInstalling {
public:
    virtual ~DirectorPackInstalling() = default;

    // The pet's active pack as installed, re-verified, without the network; nothing when there is none or
    // the cache does not hold it intact. Fails only when the install state cannot be read.
    virtual async::Task<std::optional<DirectorPackInstallResult>> restoreActiveInstalledPackFromCache(
        std::string petId) const = 0;
    // Installs the pack the cloud currently binds to the pet; nothing when there is none, it is disabled or
    // the feature is off for this user.
    virtual async::Task<std::optional<DirectorPackInstallResult>> installActivePack(std::string petId) const = 0;
    // Installs (or reuses) the given binding's pack version. Concurrent calls for one pet and version share a run.
    virtual async::Task<DirectorPackInstallResult> install(std::string petId,
                                                           DesktopDirectorPackBindingPayload binding) const = 0;
    // The cloud's answer on updates for the installed packs: {"updates": [...], "generatedAt": ...}.
    virtual async::Task<JSONValue> checkUpdates() const = 0;
    // Removes the pet's packs, downloads and install record, then every shared file no other pack needs.
    virtual async::Task<void> removeInstalledPack(std::string petId) const = 0;
};

// Counts the installs that are writing to the shared stores, so that a cleanup never deletes what a running
// install has stored but not yet recorded. Shared by every copy of one installer.
class DirectorPackSharedStoreActivity {
public:
    class InstallScope {
    public:
        explicit InstallScope(std::shared_ptr<DirectorPackSharedStoreActivity> activity)
            : activity_(std::move(activity)) {
            activity_->installs_.fetch_add(1);
        }
        ~InstallScope() {
            if (activity_) activity_->installs_.fetch_sub(1);
        }
        InstallScope(InstallScope&& other) noexcept = default;
        InstallScope(const InstallScope&) = delete;
        InstallScope& operator=(const InstallScope&) = delete;
        InstallScope& operator=(InstallScope&&) = delete;

    private:
        std::shared_ptr<DirectorPackSharedStoreActivity> activity_;
    };

    int installsInFlight() const { return installs_.load(); }

private:
    std::atomic<int> installs_{0};
};

// One lock per content digest, process-wide: whoever verifies-and-deletes, fills or clears the shared store
// entry of a digest (object file or extracted action directory) holds it for that synchronous step. Recursive,
// so a step may call another step on the same digest. Never held across a suspension.
class DirectorPackDigestLock {
public:
    explicit DirectorPackDigestLock(const std::string& sha256);  // compared in lower case
    DirectorPackDigestLock(const DirectorPackDigestLock&) = delete;
    DirectorPackDigestLock& operator=(const DirectorPackDigestLock&) = delete;

private:
    std::shared_ptr<std::recursive_mutex> mutex_;
    std::unique_lock<std::recursive_mutex> lock_;
};

class DirectorPackInstaller final : public DirectorPackInstalling {
public:
    // One object the manifest needs at one path below the pack's extracted directory.
    struct ManifestAssetReference {
        DirectorPackObjectDescriptorPayload descriptor;
        std::string path;
        bool operator==(const ManifestAssetReference&) const = default;
    };
    // Every path one object id must lie at, with the first descriptor seen for it.
    struct ManifestAssetReferenceGroup {
        DirectorPackObjectDescriptorPayload descriptor;
        std::vector<std::string> paths;  // in reference order, repeats kept
        bool operator==(const ManifestAssetReferenceGroup&) const = default;
    };
    // One action placed into the staging pack.
    struct StagingActionInstall {
        DirectorPackManifestActionPayload action;
        std::string actionVersionId;  // as the installed action version's manifest names it
    };

    // The installer's parts. `api` and `receiptReporter` are required; every other absent part takes its
    // default, as the application builds it.
    struct Parts {
        std::shared_ptr<const DesktopDirectorPackAPIProviding> api;
        DirectorPackCachePaths paths;
        std::shared_ptr<ActionVersionArchiveExtracting> packExtractor;    // default: a ZipArchiveExtractor
        std::shared_ptr<ActionVersionArchiveExtracting> actionExtractor;  // default: a ZipArchiveExtractor
        std::optional<std::filesystem::path> stagingRootDirectory;        // default: root/".staging"
        std::optional<DesktopPolicyProvider> policyProvider;              // default: the compiled-in policy
        std::optional<DirectorHostCapabilityPolicy> capabilityPolicy;     // default: current()
        std::shared_ptr<const DirectorPackSignatureVerifier> signatureVerifier;  // default: current()
        std::shared_ptr<DirectorPackInstallReceiptReporting> receiptReporter;
        std::shared_ptr<DirectorPackInstallStateStoring> stateStore;  // default: install-state.v1.json in the root
        std::shared_ptr<DirectorPackInstallCoordinator> installCoordinator;  // default: new, on the install pool
    };

    // Throws std::invalid_argument without `api` or `receiptReporter`.
    explicit DirectorPackInstaller(Parts parts);

    // The process-wide pool the default coordinator runs installs on.
    static std::shared_ptr<async::Executor> sharedInstallExecutor();

    const std::shared_ptr<const DesktopDirectorPackAPIProviding>& api() const { return api_; }
    const DirectorPackCachePaths& paths() const { return paths_; }
    const std::shared_ptr<ActionVersionArchiveExtracting>& packExtractor() const { return packExtractor_; }
    const std::shared_ptr<ActionVersionArchiveExtracting>& actionExtractor() const { return actionExtractor_; }
    const std::optional<std::filesystem::path>& stagingRootDirectory() const { return stagingRootDirectory_; }
    const DesktopPolicyProvider& policyProvider() const { return policyProvider_; }
    const DirectorHostCapabilityPolicy& capabilityPolicy() const { return capabilityPolicy_; }
    const DirectorPackSignatureVerifier& signatureVerifier() const { return *signatureVerifier_; }
    const std::shared_ptr<DirectorPackInstallReceiptReporting>& receiptReporter() const { return receiptReporter_; }
    const std::shared_ptr<DirectorPackInstallStateStoring>& stateStore() const { return stateStore_; }
    const std::shared_ptr<DirectorPackInstallCoordinator>& installCoordinator() const { return installCoordinator_; }
    const std::shared_ptr<DirectorPackSharedStoreActivity>& sharedStoreActivity() const { return activity_; }

    // ---- entry points

    async::Task<std::optional<DirectorPackInstallResult>> restoreActiveInstalledPackFromCache(
        std::string petId) const override;
    async::Task<std::optional<DirectorPackInstallResult>> installActivePack(std::string petId) const override;
    async::Task<DirectorPackInstallResult> install(std::string petId,
                                                   DesktopDirectorPackBindingPayload binding) const override;
    async::Task<JSONValue> checkUpdates() const override;
    async::Task<void> removeInstalledPack(std::string petId) const override;

    // ---- the steps the entry points are made of (called by the installer itself and by its tests)

    // The restore's rebuild of a binding from the install record; nothing on any damage or mismatch.
    std::optional<DirectorPackInstallResult> cachedInstallResult(const std::string& petId,
                                                                 const DirectorPackInstallStateRecord& record,
                                                                 const DirectorPackInstalledVersionRecord& version) const;

    // The install run of one binding: reuse, download, verification, staging, promotion, frames.
    async::Task<DirectorPackInstallResult> performInstall(std::string petId,
                                                          DesktopDirectorPackBindingPayload binding) const;

    // Cache reuse: the installed version of the binding when it is intact and still passes every check.
    // Throws only when the pack directory cannot be formed, or TaskCancelled.
    std::optional<DirectorPackInstallResult> cachedInstallResult(const std::string& petId,
                                                                 const DesktopDirectorPackBindingPayload& binding) const;
    // A pack's "director-pack.json" as JSON; a document the JSON model cannot hold fails with "invalid_json".
    // Read and parse failures throw.
    static JSONValue readPackManifestJSON(const std::filesystem::path& file);
    // Whether the file's SHA-256 (lower-case hex) equals the expected hex in any case. A read failure throws.
    static bool verifySHA256(const std::filesystem::path& fileURL, const std::string& expectedHex);
    // The installed action entry of one pack action whose version lies in `actionVersionDirectory` (no frames).
    ActionVersionInstallResult installedActionEntry(const std::string& petId,
                                                    const DesktopDirectorPackBindingPayload& binding,
                                                    const DirectorPackManifestActionPayload& action,
                                                    const std::filesystem::path& actionVersionDirectory,
                                                    const std::string& actionVersionId) const;
    // Reads an action version directory for a pack action: its manifest (through the process-wide JSON file
    // cache), checked against the action, then the entry with its frames loaded. Throws on any failure.
    ActionVersionInstallResult readActionVersionDirectory(const std::string& petId,
                                                          const DesktopDirectorPackBindingPayload& binding,
                                                          const DirectorPackManifestActionPayload& action,
                                                          const std::filesystem::path& directory) const;

    // Cleanup: the pet's other versions and downloads, then the shared files no installed pack needs.
    // Never fails (failures are logged).
    async::Task<void> cleanupRetiredInstalledVersions(std::string petId) const;
    async::Task<void> cleanupUnreferencedSharedCaches() const;
    void cleanupPackDirectories(const std::string& petId, const std::set<std::string>& retainedComponents) const;
    void cleanupResumeDirectories(const std::string& petId, const std::set<std::string>& retainedComponents) const;
    // The digests the recorded packs still need; nothing when one of them cannot be read.
    std::optional<std::set<std::string>> retainedSharedCacheSHA256s(const DirectorPackInstallStateIndex& snapshot) const;
    void cleanupObjectStore(const std::set<std::string>& retainedSHA256s) const;
    void cleanupExtractedActionStore(const std::set<std::string>& retainedSHA256s) const;

    // Object store and placement.
    static std::string objectFileExtension(const DirectorPackObjectDescriptorPayload& descriptor);
    static std::int64_t fileSize(const std::filesystem::path& at);  // -1 when it cannot be read
    std::optional<std::filesystem::path> validCachedObjectURL(const DirectorPackObjectDescriptorPayload& descriptor) const;
    std::filesystem::path storeCachedObject(const std::filesystem::path& source,
                                            const DirectorPackObjectDescriptorPayload& descriptor) const;
    static void materializeFile(const std::filesystem::path& source, const std::filesystem::path& destination);
    static void materializeDirectory(const std::filesystem::path& source, const std::filesystem::path& destination);
    static void promoteInstalledDirectory(const std::filesystem::path& staging, const std::filesystem::path& destination);
    std::filesystem::path stagingRoot() const;  // stagingRootDirectory, else root/".staging"
    std::filesystem::path makeStagingPackDirectory(const std::string& versionId) const;
    std::filesystem::path makeTemporarySharedCacheFileURL(const DirectorPackObjectDescriptorPayload& descriptor) const;
    std::filesystem::path makeTemporaryExtractedActionDirectory(const DirectorPackManifestActionPayload& action) const;
    // Deletes whatever is at the path; errors are ignored.
    static void removeIgnoringErrors(const std::filesystem::path& path);

    // Manifest assets and pack actions.
    static std::vector<ManifestAssetReference> manifestAssetReferences(const DirectorPackManifestPayload& manifest);
    static std::vector<ManifestAssetReferenceGroup> groupedManifestAssetReferences(
        const DirectorPackManifestPayload& manifest);
    async::Task<void> downloadManifestAssets(DesktopDirectorPackBindingPayload binding,
                                             DirectorPackManifestPayload packManifest,
                                             std::filesystem::path extractedDirectory) const;
    std::vector<StagingActionInstall> installActions(const std::string& petId,
                                                     const DesktopDirectorPackBindingPayload& binding,
                                                     const std::filesystem::path& packExtractedDirectory,
                                                     const DirectorPackManifestPayload& packManifest) const;
    std::filesystem::path cachedOrExtractedActionDirectory(const std::string& petId,
                                                           const DesktopDirectorPackBindingPayload& binding,
                                                           const DirectorPackManifestActionPayload& action,
                                                           const std::filesystem::path& artifactURL) const;
    std::optional<std::filesystem::path> validCachedActionDirectory(
        const std::string& petId, const DesktopDirectorPackBindingPayload& binding,
        const DirectorPackManifestActionPayload& action) const;
    static void validateActionManifest(const ActionVersionManifestPayload& manifest,
                                       const DirectorPackManifestActionPayload& action);

private:
    std::shared_ptr<const DesktopDirectorPackAPIProviding> api_;
    DirectorPackCachePaths paths_;
    std::shared_ptr<ActionVersionArchiveExtracting> packExtractor_;
    std::shared_ptr<ActionVersionArchiveExtracting> actionExtractor_;
    std::optional<std::filesystem::path> stagingRootDirectory_;
    DesktopPolicyProvider policyProvider_;
    DirectorHostCapabilityPolicy capabilityPolicy_;
    std::shared_ptr<const DirectorPackSignatureVerifier> signatureVerifier_;
    std::shared_ptr<DirectorPackInstallReceiptReporting> receiptReporter_;
    std::shared_ptr<DirectorPackInstallStateStoring> stateStore_;
    std::shared_ptr<DirectorPackInstallCoordinator> installCoordinator_;
    std::shared_ptr<DirectorPackSharedStoreActivity> activity_;
};

}  // namespace plovtern
