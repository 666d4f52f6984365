/*
 * Finds out whether an installed action version has a frame-geometry file that fits its manifest,
 * and builds one where it does not. Ids become a version directory and a manifest path, the loader
 * turns those into a frame sequence, and the geometry file is read against that sequence. The
 * boolean checks work on the calling thread and turn an exception into false. A preparation runs
 * the same load and read on the utility executor, lets a failed load through to its caller, and
 * decodes and writes when the geometry file is missing or its read fails. Between calls, the state
 * that counts is the files on disk.
 */
#include "localcache_install/LocalActionGeometryCacheMigrator.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <system_error>
#include <utility>

#include "animation/ActionFrameGeometryCache.hpp"
#include "animation/ActionFrameSequenceLoader.hpp"
#include "localcache/ActionVersionCachePaths.hpp"
#include "platform/async/Awaitables.hpp"
#include "platform/SHA256.hpp"
#include "platform/async/ThreadPool.hpp"

namespace plovtern {

namespace fs = std::filesystem;

namespace {

// The error_code overload reports trouble without throwing, so a path that cannot be examined, for
// instance for lack of permission, counts as absent just like a missing one.
bool fileExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// By value: the task may outlive the migrator and the arguments it was started from.
async::Task<LocalActionGeometryCacheMigrationResult> runPreparation(
    std::shared_ptr<async::Executor> executor, std::function<LocalActionGeometryCacheMigrationResult()> work) {
    // The caller's cancellation is not handed to the work: once started it writes its file.
    co_return co_await async::runBlocking(*executor, std::move(work));
}

}  // namespace

LocalActionGeometryCacheMigrator::LocalActionGeometryCacheMigrator(LocalActionVersionCache cache,
                                                                   DesktopPolicyProvider policyProvider,
                                                                   std::shared_ptr<async::Executor> utilityExecutor,
                                                                   DesktopRenderPerformanceProfile performanceProfile)
    : cache_(std::move(cache)),
      policyProvider_(std::move(policyProvider)),
      utilityExecutor_(std::move(utilityExecutor)),
      performanceProfile_(std::move(performanceProfile)) {}

// The function-local static is built once even if several threads make the first call together,
// and later callers share that same pool.
std::shared_ptr<async::Executor> LocalActionGeometryCacheMigrator::sharedUtilityExecutor() {
    initializeHashingLibrary();  // preparations hash manifests on this pool
    // Wide enough for one preparation to decode on every processor.
    static const std::shared_ptr<async::Executor> pool = [] {
        // Two threads are the floor: a detected count of 1 gives max(1, 2) = 2, while a count of 8
        // gives 8.
        const auto processors = DesktopRenderPerformanceProfile::detected().activeProcessorCount;
        return std::make_shared<async::ThreadPool>("Plovtern.LocalActionGeometryCacheMigrator",
                                                   static_cast<std::size_t>(std::max<std::int64_t>(processors, 2)));
    }();
    return pool;
}

LocalActionGeometryCacheMigrator::VersionLocation LocalActionGeometryCacheMigrator::locate(
    const std::string& petId, const std::string& actionId, const std::string& actionVersionId) const {
    // The directory's sanitising follows the cache's paths; the file names follow this migrator's policy.
    auto versionDirectory = cache_.paths.versionDirectory(petId, actionId, actionVersionId);
    auto manifestURL =
        appendingPathComponent(versionDirectory, policyProvider_.policy.cache.actionVersionManifestFileName);
    return {std::move(versionDirectory), std::move(manifestURL)};
}

fs::path LocalActionGeometryCacheMigrator::geometryFileURL(const fs::path& versionDirectory) const {
    return appendingPathComponent(versionDirectory, policyProvider_.policy.frameGeometry.fileName);
}

// Fills in the ids and the two paths and leaves any other field at its default. No install takes
// place; the result merely gives the loader the form of input it accepts.
ActionVersionInstallResult LocalActionGeometryCacheMigrator::probeInstallResult(const std::string& petId,
                                                                                const std::string& actionId,
                                                                                const std::string& actionVersionId,
                                                                                const fs::path& versionDirectory,
                                                                                const fs::path& manifestURL) {
    ActionVersionInstallResult result;
    result.petId = petId;
    result.actionId = actionId;
    result.actionVersionId = actionVersionId;
    result.actionVersionDirectory = versionDirectory;
    result.manifestURL = manifestURL;
    return result;
}

bool LocalActionGeometryCacheMigrator::isGeometryPrepared(const std::string& petId, const std::string& actionId,
                                                          const std::string& actionVersionId) const {
    try {
        const auto location = locate(petId, actionId, actionVersionId);
        const ActionFrameSequenceLoader loader{policyProvider_};
        // Loaded before the geometry file is looked for, because the read below needs the sequence
        // to check against. A version whose manifest does not load is therefore unprepared even
        // when a geometry file lies beside it.
        const auto sequence = loader.load(
            probeInstallResult(petId, actionId, actionVersionId, location.versionDirectory, location.manifestURL));
        const auto geometryFile = geometryFileURL(location.versionDirectory);
        if (!fileExists(geometryFile)) return false;
        (void)ActionFrameGeometryCache::read(sequence, geometryFile, petId, policyProvider_);
        return true;
    } catch (...) {
        return false;
    }
}

bool LocalActionGeometryCacheMigrator::hasInstalledActionVersion(const std::string& petId, const std::string& actionId,
                                                                 const std::string& actionVersionId) const {
    try {
        // Tests the manifest's presence alone, without parsing it, so a version with a damaged
        // manifest still counts as installed. An id that locate rejects ends in the catch and
        // gives false.
        return fileExists(locate(petId, actionId, actionVersionId).manifestURL);
    } catch (...) {
        return false;
    }
}

async::Task<std::optional<LocalActionGeometryCacheMigrationResult>>
LocalActionGeometryCacheMigrator::prepareInstalledActionIfAvailable(const std::string& petId,
                                                                    const std::string& actionId,
                                                                    const std::string& actionVersionId) const {
    // This is a plain function, not a coroutine: the migrator and the ids are copied into the
    // parameters of prepareIfInstalled during this call, so the caller's references need not live
    // until the task finishes.
    return prepareIfInstalled(*this, petId, actionId, actionVersionId);
}

async::Task<std::optional<LocalActionGeometryCacheMigrationResult>>
LocalActionGeometryCacheMigrator::prepareIfInstalled(LocalActionGeometryCacheMigrator self, std::string petId,
                                                     std::string actionId, std::string actionVersionId) {
    // Unlike in the boolean checks, a rejected id is not swallowed here: the exception reaches
    // whoever awaits the task.
    const auto location = self.locate(petId, actionId, actionVersionId);
    if (!fileExists(location.manifestURL)) co_return std::nullopt;
    co_return co_await self.prepareActionGeometry(petId, actionId, actionVersionId, location.versionDirectory,
                                                  location.manifestURL);
}

async::Task<LocalActionGeometryCacheMigrationResult> LocalActionGeometryCacheMigrator::prepareActionGeometry(
    const std::string& petId, const std::string& actionId, const std::string& actionVersionId,
    const fs::path& actionVersionDirectory, const fs::path& manifestURL) const {
    // The lambda copies its captures before this function returns, which is what lets the
    // parameters be references. Turning this into a coroutine, or capturing by reference, would
    // leave the work reading arguments that may be gone. The migrator's copy also keeps the
    // utility executor alive through its shared pointer.
    return runPreparation(
        utilityExecutor_, [migrator = *this, petId, actionId, actionVersionId, actionVersionDirectory, manifestURL] {
            return migrator.prepareNow(petId, actionId, actionVersionId, actionVersionDirectory, manifestURL);
        });
}

LocalActionGeometryCacheMigrationResult LocalActionGeometryCacheMigrator::prepareNow(
    const std::string& petId, const std::string& actionId, const std::string& actionVersionId,
    const fs::path& versionDirectory, const fs::path& manifestURL) const {
    const ActionFrameSequenceLoader loader{policyProvider_};
    // Kept outside the try below: if the version itself cannot be loaded there are no frames to
    // rebuild from, so the failure goes to the caller. Only a failed read of the geometry file
    // leads to a rebuild.
    const auto sequence =
        loader.load(probeInstallResult(petId, actionId, actionVersionId, versionDirectory, manifestURL));
    const auto geometryFile = geometryFileURL(versionDirectory);

    if (fileExists(geometryFile)) {
        try {
            (void)ActionFrameGeometryCache::read(sequence, geometryFile, petId, policyProvider_);
            return {petId, actionId, actionVersionId, false};
        } catch (...) {
            // Damaged, stale or another pet's: rebuilt below.
        }
    }
    // Every frame decoded afresh, several at once on the utility executor, this thread included;
    // a failure leaves whatever file was there.
    const auto limit = ConcurrentFrameMaskDecoder::concurrentDecodeLimit(sequence, performanceProfile_, policyProvider_);
    const ConcurrentFrameMaskDecoder decoder(utilityExecutor_, limit);
    // The whole payload is in memory before the write begins, so a frame that fails to decode
    // throws while the old file is still untouched. Writing piece by piece during decoding would
    // lose that.
    const auto payload = ActionFrameGeometryCache::makePayload(petId, sequence, decoder, policyProvider_);
    ActionFrameGeometryCache::write(payload, geometryFile, policyProvider_);
    return {petId, actionId, actionVersionId, true};
}

}  // namespace plovtern
