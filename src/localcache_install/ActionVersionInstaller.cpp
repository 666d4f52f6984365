#include "localcache_install/ActionVersionInstaller.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "animation/ActionFrameSequenceLoader.hpp"
#include "localcache/ActionVersionArtifactDescriptorPayload.hpp"
#include "localcache/ActionVersionArtifactLayoutNormalizer.hpp"
#include "localcache/ActionVersionCachePaths.hpp"
#include "localcache/ZipArchiveExtractor.hpp"
#include "localcache_install/LocalActionGeometryCacheMigrator.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Text.hpp"
#include "platform/UUID.hpp"
#include "platform/async/Awaitables.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failOutsideRoot() {
    throw DesktopBridgeFailure("invalid_cache_component", "Invalid local cache path component");
}

// Whether `path`, with every symbolic link on the way resolved, lies strictly below `root`; false
// when either cannot be resolved.
bool isStrictlyInside(const fs::path& root, const fs::path& path) {
    std::error_code error;
    const auto resolvedRoot = fs::weakly_canonical(root, error);
    if (error) return false;
    const auto resolvedPath = fs::weakly_canonical(path, error);
    if (error) return false;
    const auto relative = resolvedPath.lexically_relative(resolvedRoot);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// Every path the installer writes or removes goes through here first: safe ids cannot leave the
// cache, but a symbolic link planted inside it could.
void requireStrictlyInside(const fs::path& root, const fs::path& path) {
    if (!isStrictlyInside(root, path)) failOutsideRoot();
}

// A removal whose own failure is of no interest: the install's outcome is decided elsewhere.
void removeQuietly(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
}

void throwIfStopped(const std::stop_token& stopToken) {
    if (stopToken.stop_requested()) throw async::TaskCancelled{};
}

std::string hiddenSiblingName(const fs::path& target, const std::string& suffix) {
    return "." + target.filename().string() + "-" + UUID::random().uuidString() + suffix;
}

// A rename, or a copy and removal where the two lie on different volumes (a staging area given
// elsewhere).
void moveItem(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (!error) return;
    if (error != std::errc::cross_device_link) throw fs::filesystem_error("cannot move item", from, to, error);
    fs::copy(from, to, fs::copy_options::recursive);
    fs::remove_all(from);
}

// Swaps `replacement` into `target`'s place and deletes what was there. A reader of `target`
// sees the old directory or the new one, never a mix, and never nothing.
void replaceItem(const fs::path& target, const fs::path& replacement) {
    exchangeDirectories(replacement, target, target.parent_path() / hiddenSiblingName(target, ".replaced"));
    removeQuietly(replacement);  // now the old version
}

void report(const ActionVersionInstallProgressHandler& onProgress, const std::string& petId,
            const std::string& actionId, const std::string& actionVersionId, const char* state) {
    if (onProgress) onProgress(ActionVersionInstallProgress{petId, actionId, actionVersionId, state});
}

}  // namespace

ActionVersionInstaller::ActionVersionInstaller(std::shared_ptr<ActionVersionArtifactProviding> api,
                                               LocalActionVersionCache cache,
                                               std::shared_ptr<ActionVersionArchiveExtracting> extractor,
                                               std::shared_ptr<async::Executor> backgroundExecutor,
                                               std::optional<fs::path> stagingRootDirectory,
                                               DesktopPolicyProvider policyProvider,
                                               std::shared_ptr<InstalledActionVersionAnswerCache> installedAnswers)
    : api_(std::move(api)),
      cache_(std::move(cache)),
      extractor_(std::move(extractor)),
      backgroundExecutor_(std::move(backgroundExecutor)),
      stagingRootDirectory_(std::move(stagingRootDirectory)),
      policyProvider_(std::move(policyProvider)),
      installedAnswers_(installedAnswers ? std::move(installedAnswers)
                                         : std::make_shared<InstalledActionVersionAnswerCache>()) {}

fs::path ActionVersionInstaller::stagingRootDirectory() const {
    if (stagingRootDirectory_) return *stagingRootDirectory_;
    return appendingPathComponent(cache_.paths.rootDirectory,
                                  policyProvider_.policy.installSafety.staging.directoryName);
}

async::Task<ActionVersionInstallResult> ActionVersionInstaller::install(std::string petId, std::string actionId,
                                                                        std::string actionVersionId) {
    return run(*this, Request{std::move(petId), std::move(actionId), std::move(actionVersionId)}, {});
}

async::Task<ActionVersionInstallResult> ActionVersionInstaller::install(
    std::string petId, std::string actionId, std::string actionVersionId,
    ActionVersionInstallProgressHandler onProgress) {
    return run(*this, Request{std::move(petId), std::move(actionId), std::move(actionVersionId)},
               std::move(onProgress));
}

void ActionVersionInstaller::cacheInstallManifest(const std::string& petId, const JSONValue& json) {
    cache_.writeInstallManifest(petId, json);
}

void ActionVersionInstaller::requireSafeIds(const Request& request) const {
    // The download directory, the staging directory and the version directory are all made from
    // these ids, so they pass the cache's path rule before any of them is composed.
    const auto& rule = cache_.paths.policyProvider;
    (void)rule.safeCacheComponent(request.petId);
    (void)rule.safeCacheComponent(request.actionId);
    (void)rule.safeCacheComponent(request.actionVersionId);
}

fs::path ActionVersionInstaller::downloadsRootDirectory() const { return stagingRootDirectory() / "downloads"; }

fs::path ActionVersionInstaller::downloadDirectory(const Request& request) const {
    auto directory = downloadsRootDirectory();
    for (const auto* id : {&request.petId, &request.actionId, &request.actionVersionId}) {
        directory /= safePathComponent(*id);
    }
    return directory;
}

void ActionVersionInstaller::removeDownload(const fs::path& downloadDirectory) const {
    removeQuietly(downloadDirectory);
    removeEmptyWorkingFolders(stagingRootDirectory(), downloadDirectory);
}

fs::path ActionVersionInstaller::versionDirectory(const Request& request) const {
    return cache_.paths.versionDirectory(request.petId, request.actionId, request.actionVersionId);
}

fs::path ActionVersionInstaller::manifestURL(const fs::path& versionDirectory) const {
    return appendingPathComponent(versionDirectory, policyProvider_.policy.cache.actionVersionManifestFileName);
}

fs::path ActionVersionInstaller::geometryFileURL(const fs::path& versionDirectory) const {
    return appendingPathComponent(versionDirectory, policyProvider_.policy.frameGeometry.fileName);
}

ActionVersionManifestPayload ActionVersionInstaller::readManifest(const fs::path& manifestURL) const {
    return ActionVersionManifestPayload::fromJSON(cache_.jsonFileCache->readJSONObject(manifestURL),
                                                  cache_.policyProvider);
}

ActionVersionInstallResult ActionVersionInstaller::makeResult(const Request& request, const fs::path& versionDirectory,
                                                              const fs::path& manifestURL) {
    ActionVersionInstallResult result;
    result.petId = request.petId;
    result.actionId = request.actionId;
    result.actionVersionId = request.actionVersionId;
    result.actionVersionDirectory = versionDirectory;
    result.manifestURL = manifestURL;
    return result;
}

std::int64_t ActionVersionInstaller::fileSize(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

std::string ActionVersionInstaller::safePathComponent(std::string_view id) { return plovtern::safePathComponent(id); }

void ActionVersionInstaller::discardDownload(const fs::path& downloadedFile, const fs::path& downloadDirectory) const {
    // A range-resuming download would otherwise keep building on the bad file; the next attempt
    // must fetch the archive afresh.
    std::error_code error;
    if (isStrictlyInside(stagingRootDirectory(), downloadedFile)) fs::remove(downloadedFile, error);
    removeQuietly(downloadDirectory);
}

async::Task<ActionVersionInstallResult> ActionVersionInstaller::run(ActionVersionInstaller self, Request request,
                                                                    ActionVersionInstallProgressHandler onProgress) {
    self.requireSafeIds(request);
    if (auto cached = co_await self.cachedInstallResult(request, onProgress)) co_return std::move(*cached);

    report(onProgress, request.petId, request.actionId, request.actionVersionId, "downloading");
    const auto descriptorJSON =
        co_await self.api_->getActionVersionArtifact(request.petId, request.actionId, request.actionVersionId);
    const auto descriptor = ActionVersionArtifactDescriptorPayload::fromJSON(descriptorJSON, self.policyProvider_);
    if (descriptor.petId != request.petId || descriptor.actionId != request.actionId ||
        descriptor.actionVersionId != request.actionVersionId || descriptor.manifest.actionId != request.actionId ||
        descriptor.manifest.actionVersionId != request.actionVersionId) {
        throw DesktopBridgeFailure("artifact_descriptor_mismatch", "Artifact descriptor does not match request");
    }

    auto& background = *self.backgroundExecutor_;
    const auto stagingRoot = self.stagingRootDirectory();
    const auto downloadDirectory = self.downloadDirectory(request);
    const auto archiveURL =
        appendingPathComponent(downloadDirectory, self.policyProvider_.policy.installSafety.staging.zipFileName);
    co_await async::runBlocking(background, [&] {
        // Checked under the working folders' lock: another action of the pet may be removing the pet's download
        // folder it left empty, and resolving a path whose parent goes away halfway fails.
        createWorkingFolder(downloadDirectory, [&] {
            requireStrictlyInside(stagingRoot, downloadDirectory);
            requireStrictlyInside(downloadDirectory, archiveURL);
        });
    });

    std::optional<ActionVersionInstallResult> result;
    std::exception_ptr failure;
    try {
        const auto downloadedFile = co_await self.api_->downloadFile(
            descriptor.downloadUrl, archiveURL, descriptor.sizeBytes, "artifact_download_failed", "Artifact", true, 0);
        const bool sizeMatches = co_await async::runBlocking(background, [&] {
            if (fileSize(downloadedFile) == descriptor.sizeBytes) return true;
            self.discardDownload(downloadedFile, downloadDirectory);
            return false;
        });
        if (!sizeMatches) {
            throw DesktopBridgeFailure("artifact_size_mismatch", "Downloaded artifact size does not match");
        }

        const auto stagingDirectory =
            appendingPathComponent(stagingRoot, request.actionVersionId + "-" + UUID::random().uuidString());
        std::exception_ptr installFailure;
        try {
            result.emplace(co_await self.installDownloaded(request, descriptor, downloadedFile, downloadDirectory,
                                                           stagingDirectory, onProgress));
        } catch (...) {
            installFailure = std::current_exception();
        }
        // Whatever happened, and cancelled or not, the staging directory goes.
        co_await async::runBlocking(background, [&] {
            removeQuietly(stagingDirectory);
            self.cache_.jsonFileCache->invalidateUnder(stagingDirectory);
        });
        if (installFailure) std::rethrow_exception(installFailure);
    } catch (...) {
        failure = std::current_exception();
    }
    // And so do the download folders the install leaves empty, the downloads folder itself included: the next
    // install makes it again under the same lock.
    co_await async::runBlocking(background, [&] { removeEmptyWorkingFolders(stagingRoot, downloadDirectory); });
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

async::Task<std::optional<ActionVersionInstallResult>> ActionVersionInstaller::cachedInstallResult(
    const Request& request, const ActionVersionInstallProgressHandler& onProgress) const {
    struct Found {
        ActionVersionInstallResult result;  // with its frames
        bool geometryPrepared = false;
    };
    const LocalActionGeometryCacheMigrator migrator(cache_, policyProvider_, backgroundExecutor_);
    std::optional<ActionVersionInstallResult> answer;
    bool cancelled = false;
    try {
        auto found = co_await async::runBlocking(*backgroundExecutor_, [&]() -> std::optional<Found> {
            const auto directory = versionDirectory(request);
            requireStrictlyInside(cache_.paths.rootDirectory, directory);
            const auto manifest = manifestURL(directory);
            const auto geometryFile = geometryFileURL(directory);
            auto result = makeResult(request, directory, manifest);
            // Asked again and again (prewarms, every played action): the geometry file and the
            // frames are read once while nothing of the version changes.
            if (auto kept = installedAnswers_->answer(result, geometryFile)) return Found{std::move(*kept), true};
            const auto checkStarted = installedAnswers_->checkStarted();
            const auto payload = readManifest(manifest);
            if (payload.actionId != request.actionId || payload.actionVersionId != request.actionVersionId) {
                return std::nullopt;
            }
            auto sequence = ActionFrameSequenceLoader{policyProvider_}.load(result);
            const bool prepared = migrator.isGeometryPrepared(request.petId, request.actionId, request.actionVersionId);
            auto loaded = result.withPreparedFrameSequence(std::move(sequence));
            if (prepared) installedAnswers_->store(loaded, geometryFile, checkStarted);
            // An install of this version cut short (a kill, a crash) between putting it in place and clearing its
            // download left folders that no run of it removes any more: the answer read from the installed copy
            // takes away those left empty. Only empty ones: whatever a folder still holds stays.
            const auto download = downloadDirectory(request);
            if (isStrictlyInside(stagingRootDirectory(), download)) {
                removeEmptyWorkingFolders(stagingRootDirectory(), download);
            }
            return Found{std::move(loaded), prepared};
        });
        if (found) {
            // A file the check has just accepted would only be read and kept again.
            if (!found->geometryPrepared) {
                report(onProgress, request.petId, request.actionId, request.actionVersionId, "preparing");
                (void)co_await migrator.prepareActionGeometry(request.petId, request.actionId, request.actionVersionId,
                                                              found->result.actionVersionDirectory,
                                                              found->result.manifestURL);
            }
            answer = std::move(found->result);
        }
    } catch (const async::TaskCancelled&) {
        cancelled = true;
    } catch (...) {
        // Missing, damaged or stale: the full install replaces it.
    }
    if (cancelled) throw async::TaskCancelled{};
    co_return answer;
}

async::Task<ActionVersionInstallResult> ActionVersionInstaller::installDownloaded(
    const Request& request, const ActionVersionArtifactDescriptorPayload& descriptor, const fs::path& downloadedFile,
    const fs::path& downloadDirectory, const fs::path& stagingDirectory,
    const ActionVersionInstallProgressHandler& onProgress) const {
    auto& background = *backgroundExecutor_;
    const auto extractedDirectory =
        appendingPathComponent(stagingDirectory, policyProvider_.policy.installSafety.staging.extractedDirectoryName);
    co_await async::runBlocking(background, [&](std::stop_token stopToken) {
        stageArchive(request, descriptor, downloadedFile, downloadDirectory, stagingDirectory, extractedDirectory,
                     std::move(stopToken));
    });
    co_await async::checkCancellation();

    report(onProgress, request.petId, request.actionId, request.actionVersionId, "preparing");
    // Built inside the extracted directory, so the geometry file moves in with the version.
    const LocalActionGeometryCacheMigrator migrator(cache_, DesktopPolicyProvider::fallback(), backgroundExecutor_);
    const auto extractedManifest = manifestURL(extractedDirectory);
    (void)co_await migrator.prepareActionGeometry(request.petId, request.actionId, request.actionVersionId,
                                                  extractedDirectory, extractedManifest);
    // Last point at which a cancellation leaves the cache exactly as it was.
    co_await async::checkCancellation();

    const auto target = versionDirectory(request);
    co_await async::runBlocking(background, [&] {
        requireStrictlyInside(cache_.paths.rootDirectory, target);
        installedAnswers_->invalidate(target);
        promoteInstalledDirectory(extractedDirectory, target);
        // The swapped-in manifest may share size and dates with a parse of the one it replaced.
        cache_.jsonFileCache->invalidateUnder(target);
        // The download has served its purpose: it goes with the folders it leaves empty in the same step, so a kill
        // while the frames load afterwards leaves nothing of it behind.
        removeDownload(downloadDirectory);
    });

    auto result = makeResult(request, target, manifestURL(target));
    auto sequence = co_await async::runBlocking(
        background, [&] { return ActionFrameSequenceLoader{policyProvider_}.load(result); });
    co_return result.withPreparedFrameSequence(std::move(sequence));
}

void ActionVersionInstaller::stageArchive(const Request& request,
                                          const ActionVersionArtifactDescriptorPayload& descriptor,
                                          const fs::path& downloadedFile, const fs::path& downloadDirectory,
                                          const fs::path& stagingDirectory, const fs::path& extractedDirectory,
                                          std::stop_token stopToken) const {
    requireStrictlyInside(stagingRootDirectory(), extractedDirectory);
    fs::create_directories(stagingDirectory);

    // Streamed: the archive is never held in memory whole.
    if (!LocalActionVersionCache::verifySHA256(downloadedFile, descriptor.sha256)) {
        discardDownload(downloadedFile, downloadDirectory);
        throw DesktopBridgeFailure("artifact_checksum_mismatch", "Downloaded artifact checksum does not match");
    }
    throwIfStopped(stopToken);

    fs::create_directories(extractedDirectory);
    if (const auto* zip = dynamic_cast<const ZipArchiveExtractor*>(extractor_.get())) {
        zip->extractArchive(downloadedFile, extractedDirectory, stopToken);
    } else {
        extractor_->extractArchive(downloadedFile, extractedDirectory);
    }
    throwIfStopped(stopToken);

    const auto extractedManifest = manifestURL(extractedDirectory);
    const auto sourceManifest = readManifest(extractedManifest);
    const ActionVersionArtifactLayoutNormalizer normalizer{policyProvider_, cache_.jsonFileCache};
    normalizer.normalize(extractedDirectory, sourceManifest, descriptor.manifest, descriptor.manifestJSON);

    const auto normalized = readManifest(extractedManifest);
    if (normalized.actionId != request.actionId || normalized.actionVersionId != request.actionVersionId) {
        throw DesktopBridgeFailure("artifact_manifest_mismatch", "Action manifest does not match request");
    }
}

void ActionVersionInstaller::promoteInstalledDirectory(const fs::path& source, const fs::path& target) const {
    // Same directory as the target, so that the final step is one rename on one volume.
    const auto parent = target.parent_path();
    const auto temporary =
        parent / hiddenSiblingName(target, policyProvider_.policy.installSafety.staging.promotionTemporarySuffix);
    requireStrictlyInside(cache_.paths.rootDirectory, temporary);
    fs::create_directories(parent);
    moveItem(source, temporary);
    if (existsAt(target)) {
        replaceItem(target, temporary);
    } else {
        fs::rename(temporary, target);
    }
}

}  // namespace plovtern
