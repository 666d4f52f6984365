// The install run of one binding: reuse of an intact installed version, else the pack object from the shared
// store or a signed download, its verification, a private staging directory with the manifest's objects and
// actions, promotion into the pack directory and the frames of every installed action. Each stage is written
// to the install state and queued as a receipt.

#include "director_install/DirectorPackInstaller.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "animation/ActionFrameSequenceLoader.hpp"
#include "director_install/DirectorPackExecutablePayloadPolicy.hpp"
#include "director_install/DirectorPackInstallReceiptRecord.hpp"
#include "platform/FileSystem.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/UUID.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace fs = std::filesystem;

namespace {

// Deletes the run's staging directory however the run ends: success, failure, or the task's frame being
// destroyed after a cancellation.
class StagingDirectoryGuard {
public:
    explicit StagingDirectoryGuard(fs::path directory) : directory_(std::move(directory)) {}
    ~StagingDirectoryGuard() { DirectorPackInstaller::removeIgnoringErrors(directory_); }
    StagingDirectoryGuard(const StagingDirectoryGuard&) = delete;
    StagingDirectoryGuard& operator=(const StagingDirectoryGuard&) = delete;

private:
    fs::path directory_;
};

// Removes the run's download folder when it holds nothing (a kept partial download stays for the next run to
// resume) and the parents it leaves empty up to the downloads folder itself, however the run ends, like the
// staging directory's guard.
class DownloadFoldersGuard {
public:
    DownloadFoldersGuard(fs::path downloadsRoot, fs::path directory)
        : downloadsRoot_(std::move(downloadsRoot)), directory_(std::move(directory)) {}
    ~DownloadFoldersGuard() { removeEmptyWorkingFolders(downloadsRoot_.parent_path(), directory_); }
    DownloadFoldersGuard(const DownloadFoldersGuard&) = delete;
    DownloadFoldersGuard& operator=(const DownloadFoldersGuard&) = delete;

private:
    fs::path downloadsRoot_;
    fs::path directory_;
};

[[noreturn]] void fail(std::string code, std::string message, std::optional<JSONValue> details = std::nullopt) {
    throw DesktopBridgeFailure(std::move(code), std::move(message), std::move(details));
}

bool isSignatureFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DesktopBridgeFailure& failure) {
        return failure.code == "director_pack_signature_invalid";
    } catch (...) {
        return false;
    }
}

}  // namespace

async::Task<DirectorPackInstallResult> DirectorPackInstaller::performInstall(
    std::string petId, DesktopDirectorPackBindingPayload binding) const {
    // Cleanups from other tasks keep their hands off the shared stores while this run may be filling them.
    const DirectorPackSharedStoreActivity::InstallScope activityScope(activity_);
    const auto stateStore = stateStore_;
    const auto reporter = receiptReporter_;
    const auto attemptId = UUID::random().lowercasedString();
    std::string stage = "discovered";

    co_await stateStore->markDiscovered(petId, binding);
    {
        auto receipt = DirectorPackInstallReceiptFactory::make(binding, "discovered", attemptId, "discovered", false);
        co_await reporter->record(std::move(receipt));
    }

    std::exception_ptr failure;
    std::optional<DirectorPackInstallResult> installed;
    try {
        // Reuse of an intact installed version: no network, no staging.
        if (auto cached = cachedInstallResult(petId, binding)) {
            co_await stateStore->markInstalled(petId, binding);
            co_await cleanupRetiredInstalledVersions(petId);
            auto receipt = DirectorPackInstallReceiptFactory::make(binding, "installed", attemptId, "installed", true);
            co_await reporter->record(std::move(receipt));
            co_return std::move(*cached);
        }

        co_await stateStore->markStage(petId, binding, "downloading", "download_started");
        {
            auto receipt = DirectorPackInstallReceiptFactory::make(binding, "download_started", attemptId,
                                                                   "download_started", false);
            co_await reporter->record(std::move(receipt));
        }
        stage = "download_started";

        const auto downloadDirectory = paths_.downloadDirectory(petId, binding.versionId);
        createWorkingFolder(downloadDirectory);
        const DownloadFoldersGuard downloadFoldersGuard(paths_.downloadsDirectory(), downloadDirectory);

        const auto& descriptor = binding.packObject;
        std::optional<fs::path> packObjectFile = validCachedObjectURL(descriptor);
        if (!packObjectFile) {
            auto urlJSON = co_await api_->createDirectorPackDownloadUrl(binding.versionId);
            const auto downloadURL = DirectorPackDownloadURLPayload::read(urlJSON);
            if (downloadURL.versionId != binding.versionId || downloadURL.sizeBytes != descriptor.sizeBytes ||
                downloadURL.sha256 != descriptor.sha256) {
                fail("artifact_descriptor_mismatch", "Director pack download descriptor does not match binding");
            }
            auto download = api_->downloadFile(downloadURL.downloadUrl, downloadDirectory / "director-pack.json",
                                               downloadURL.sizeBytes, "artifact_download_failed", "Director pack",
                                               true, 0);
            const auto downloaded = co_await std::move(download);
            // A bad download is deleted: left in place, the next run's download would find a file of the
            // expected size, keep it without a request and fail the same way forever.
            if (fileSize(downloaded) != downloadURL.sizeBytes) {
                removeIgnoringErrors(downloadDirectory);
                fail("artifact_size_mismatch", "Director pack asset size does not match manifest");
            }
            if (!verifySHA256(downloaded, descriptor.sha256)) {
                removeIgnoringErrors(downloadDirectory);
                fail("artifact_checksum_mismatch", "Director pack asset checksum does not match manifest");
            }
            packObjectFile = storeCachedObject(downloaded, descriptor);
        }

        co_await stateStore->markStage(petId, binding, "downloaded", "downloaded");
        stage = "downloaded";

        if (fileSize(*packObjectFile) != descriptor.sizeBytes) {
            removeIgnoringErrors(downloadDirectory);
            fail("artifact_size_mismatch", "Director pack size does not match descriptor");
        }
        if (!verifySHA256(*packObjectFile, descriptor.sha256)) {
            removeIgnoringErrors(downloadDirectory);
            fail("artifact_checksum_mismatch", "Director pack checksum does not match descriptor");
        }
        {
            auto receipt = DirectorPackInstallReceiptFactory::make(binding, "downloaded", attemptId, "downloaded", false);
            co_await reporter->record(std::move(receipt));
        }

        co_await stateStore->markStage(petId, binding, "installing", "installing");
        {
            auto receipt = DirectorPackInstallReceiptFactory::make(binding, "installing", attemptId, "installing", false);
            co_await reporter->record(std::move(receipt));
        }
        stage = "installing";

        const auto stagingDirectory = makeStagingPackDirectory(binding.versionId);
        const StagingDirectoryGuard stagingGuard(stagingDirectory);
        fs::create_directories(stagingDirectory);

        const auto stagedArchive = stagingDirectory / "director-pack.zip";
        if (fs::exists(fs::symlink_status(stagedArchive))) fs::remove(stagedArchive);
        materializeFile(*packObjectFile, stagedArchive);
        const auto extractedDirectory = stagingDirectory / "extracted";
        fs::create_directories(extractedDirectory);
        const auto stagedManifest = extractedDirectory / "director-pack.json";
        materializeFile(*packObjectFile, stagedManifest);

        const auto manifestJSON = readPackManifestJSON(stagedManifest);
        const auto manifest = DirectorPackManifestPayload::read(manifestJSON);

        if (manifest.runtimeMode != binding.runtimeMode ||
            directorStableJSONString(manifestJSON) != directorStableJSONString(binding.manifestJSON)) {
            fail("artifact_manifest_mismatch", "Director pack manifest does not match binding projection");
        }
        if (manifest.scope.projectId != binding.projectId || manifest.scope.targetPetId != petId) {
            fail("director_pack_scope_mismatch", "Director pack scope does not match binding projection",
                 JSONValue(JSONValue::Object{{"projectId", JSONValue(manifest.scope.projectId)},
                                             {"targetPetId", JSONValue(manifest.scope.targetPetId)},
                                             {"bindingProjectId", JSONValue(binding.projectId)},
                                             {"petId", JSONValue(petId)}}));
        }

        try {
            signatureVerifier().verify(manifest, manifestJSON, extractedDirectory);
        } catch (...) {
            // A pack object whose signature fails is dropped with its download, so a corrected release is
            // fetched afresh rather than trusted from the store.
            if (isSignatureFailure(std::current_exception())) {
                removeIgnoringErrors(downloadDirectory);
                const DirectorPackDigestLock digestLock(descriptor.sha256);
                removeIgnoringErrors(*packObjectFile);
            }
            throw;
        }
        DirectorPackExecutablePayloadPolicy::validateManifest(manifest);
        capabilityPolicy_.validate(manifest);

        {
            auto assets = downloadManifestAssets(binding, manifest, extractedDirectory);
            co_await std::move(assets);
        }
        const auto stagedActions = installActions(petId, binding, extractedDirectory, manifest);

        promoteInstalledDirectory(stagingDirectory, paths_.packDirectory(petId, binding.versionId));
        removeIgnoringErrors(downloadDirectory);

        const auto packDirectory = paths_.packDirectory(petId, binding.versionId);
        DirectorPackInstallResult result{petId, binding, packDirectory, packDirectory / "extracted" / "director-pack.json",
                                         {}};
        const ActionFrameSequenceLoader loader{policyProvider_};
        result.installedActions.reserve(stagedActions.size());
        for (const auto& staged : stagedActions) {
            const auto entry = installedActionEntry(
                petId, binding, staged.action,
                paths_.installedActionDirectory(petId, binding.versionId, staged.action.actionId),
                staged.actionVersionId);
            result.installedActions.push_back(entry.withPreparedFrameSequence(loader.load(entry)));
        }
        installed.emplace(std::move(result));
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        // A cancelled run leaves the state of its last stage and queues no failure.
        if (async::isCancellation(failure) || co_await async::cancellationRequested()) throw async::TaskCancelled{};
        co_await stateStore->markFailed(petId, binding, stage, failure);
        auto receipt = DirectorPackInstallReceiptFactory::make(binding, "failed", attemptId, stage, false, failure);
        co_await reporter->record(std::move(receipt));
        std::rethrow_exception(failure);
    }

    co_await stateStore->markInstalled(petId, binding);
    co_await cleanupRetiredInstalledVersions(petId);
    {
        auto receipt = DirectorPackInstallReceiptFactory::make(binding, "installed", attemptId, "installed", false);
        co_await reporter->record(std::move(receipt));
    }
    co_return std::move(*installed);
}

}  // namespace plovtern
