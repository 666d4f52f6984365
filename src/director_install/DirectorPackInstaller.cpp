/*
 * Fills in the installer's parts and supplies the synchronous groundwork for the other install
 * steps: per-digest locks, hash and size checks, reading an action version, listing the manifest's
 * assets and placing files. The constructor settles every default once, so later code can use the
 * parts without null checks. Reading an action version goes manifest first, then the check against
 * the pack action, then the frames. Placement prefers hard links and falls back to copies. The
 * digest lock table and the default thread pool are process-wide and shared by all installers.
 */
#include "director_install/DirectorPackInstaller.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <system_error>

#include "animation/ActionFrameSequenceLoader.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "localcache/ZipArchiveExtractor.hpp"
#include "platform/FileSystem.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/SHA256.hpp"
#include "platform/Text.hpp"
#include "platform/async/ThreadPool.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace fs = std::filesystem;

// ---- digest locks

namespace {

// The map holds only weak references; the shared pointers handed out keep a mutex alive. Two
// callers naming the same digest at the same time therefore get the same mutex, and once the last
// of them lets go the entry is expired and can be swept.
struct DigestLockTable {
    std::mutex lock;
    std::map<std::string, std::weak_ptr<std::recursive_mutex>> mutexes;

    std::shared_ptr<std::recursive_mutex> mutexFor(const std::string& digest) {
        // Guards the lookup only. The digest's own mutex is locked by the caller after this
        // returns, so waiting on one busy digest does not hold up lookups for others.
        std::lock_guard guard(lock);
        // Forget the locks nobody holds any more, so the table stays as small as the work in flight.
        std::erase_if(mutexes, [](const auto& entry) { return entry.second.expired(); });
        // A digest seen for the first time gets an empty weak pointer here, whose lock() yields
        // null just like an expired one, so both cases lead to a new mutex.
        auto& slot = mutexes[digest];
        auto mutex = slot.lock();
        if (!mutex) {
            mutex = std::make_shared<std::recursive_mutex>();
            slot = mutex;
        }
        return mutex;
    }
};

DigestLockTable& digestLockTable() {
    static auto* const table = new DigestLockTable();  // never destroyed: installs may still run at exit
    return *table;
}

}  // namespace

// Lower-casing makes "AB12" and "ab12" contend for one mutex. The member order matters: mutex_ is
// declared before lock_, so it is set first and destroyed last, and the unlock happens while the
// mutex still exists.
DirectorPackDigestLock::DirectorPackDigestLock(const std::string& sha256)
    : mutex_(digestLockTable().mutexFor(lowercased(sha256))), lock_(*mutex_) {}

// ---- the value

DirectorPackInstaller::DirectorPackInstaller(Parts parts)
    : api_(std::move(parts.api)),
      paths_(std::move(parts.paths)),
      packExtractor_(std::move(parts.packExtractor)),
      actionExtractor_(std::move(parts.actionExtractor)),
      stagingRootDirectory_(std::move(parts.stagingRootDirectory)),
      policyProvider_(parts.policyProvider ? std::move(*parts.policyProvider) : DesktopPolicyProvider::fallback()),
      capabilityPolicy_(parts.capabilityPolicy ? std::move(*parts.capabilityPolicy)
                                               : DirectorHostCapabilityPolicy::current()),
      signatureVerifier_(std::move(parts.signatureVerifier)),
      receiptReporter_(std::move(parts.receiptReporter)),
      stateStore_(std::move(parts.stateStore)),
      installCoordinator_(std::move(parts.installCoordinator)),
      activity_(std::make_shared<DirectorPackSharedStoreActivity>()) {
    // The checks and defaults below read the members, because the fields of parts have already
    // been moved from.
    if (!api_) throw std::invalid_argument("DirectorPackInstaller needs the cloud service");
    if (!receiptReporter_) throw std::invalid_argument("DirectorPackInstaller needs a receipt reporter");
    if (!packExtractor_) packExtractor_ = std::make_shared<ZipArchiveExtractor>(DesktopPolicyProvider::fallback());
    if (!actionExtractor_) actionExtractor_ = std::make_shared<ZipArchiveExtractor>(DesktopPolicyProvider::fallback());
    if (!signatureVerifier_) {
        // The process-wide verifier lives for the whole run; the pointer only borrows it.
        signatureVerifier_ = std::shared_ptr<const DirectorPackSignatureVerifier>(
            std::shared_ptr<const DirectorPackSignatureVerifier>(), &DirectorPackSignatureVerifier::current());
    }
    // Depends on paths_, so the default state file lies under the same cache root as the packs
    // this installer writes.
    if (!stateStore_) stateStore_ = std::make_shared<DirectorPackInstallStateStore>(paths_.stateFileURL());
    if (!installCoordinator_) {
        installCoordinator_ = std::make_shared<DirectorPackInstallCoordinator>(sharedInstallExecutor());
    }
}

namespace {

// Never destroyed: a run that ends on one of its threads may release the last installer, and a pool cannot be
// joined from its own thread. Its idle workers end with the program.
async::ThreadPool& installPool() {
    // The initialiser runs once, on first use, even when several threads arrive together. The exit
    // handler has to be a plain function and cannot capture the pointer, so it calls installPool()
    // again, which by then returns the finished pool.
    static auto* const pool = [] {
        auto* created = new async::ThreadPool("Plovtern.DirectorInstall", 2);
        std::atexit([] { installPool().shutDown(); });
        return created;
    }();
    return *pool;
}

}  // namespace

std::shared_ptr<async::Executor> DirectorPackInstaller::sharedInstallExecutor() {
    // Borrowed: the pool outlives every installer.
    return std::shared_ptr<async::Executor>(std::shared_ptr<async::Executor>(), &installPool());
}

// ---- small shared steps

bool DirectorPackInstaller::verifySHA256(const fs::path& fileURL, const std::string& expectedHex) {
    return lowercaseHex(sha256OfFile(fileURL)) == lowercased(expectedHex);
}

JSONValue DirectorPackInstaller::readPackManifestJSON(const fs::path& file) { return readJSONText(readFile(file)); }

std::int64_t DirectorPackInstaller::fileSize(const fs::path& at) {
    std::error_code error;
    const auto size = fs::file_size(at, error);
    // A size of -1 cannot belong to a real file, so an unreadable or missing file stays distinct
    // from an empty one, which gives 0.
    if (error) return -1;
    return static_cast<std::int64_t>(size);
}

void DirectorPackInstaller::removeIgnoringErrors(const fs::path& path) {
    std::error_code ignored;
    // A path that does not exist is no error here, so callers may use this for cleanup without
    // checking first.
    fs::remove_all(path, ignored);
}

fs::path DirectorPackInstaller::stagingRoot() const {
    return stagingRootDirectory_ ? *stagingRootDirectory_ : paths_.defaultStagingRootDirectory();
}

// Only fills in fields and touches no file. The source ids name the pack version, not the action
// version: version "v7" with action "wave" gives the source action id "director:v7:wave" and the
// source version id "v7".
ActionVersionInstallResult DirectorPackInstaller::installedActionEntry(const std::string& petId,
                                                                       const DesktopDirectorPackBindingPayload& binding,
                                                                       const DirectorPackManifestActionPayload& action,
                                                                       const fs::path& actionVersionDirectory,
                                                                       const std::string& actionVersionId) const {
    ActionVersionInstallResult entry;
    entry.petId = petId;
    entry.actionId = action.actionId;
    entry.actionVersionId = actionVersionId;
    entry.actionVersionDirectory = actionVersionDirectory;
    entry.manifestURL = actionVersionDirectory / policyProvider_.policy.cache.actionVersionManifestFileName;
    entry.sourceActionId = "director:" + binding.versionId + ":" + action.actionId;
    entry.sourceActionVersionId = binding.versionId;
    entry.playbackLoopType = action.playbackMode;
    return entry;
}

ActionVersionInstallResult DirectorPackInstaller::readActionVersionDirectory(
    const std::string& petId, const DesktopDirectorPackBindingPayload& binding,
    const DirectorPackManifestActionPayload& action, const fs::path& directory) const {
    const auto manifestFile = directory / policyProvider_.policy.cache.actionVersionManifestFileName;
    const auto manifest = ActionVersionManifestPayload::fromJSON(LocalJSONFileCache::shared().readJSONObject(manifestFile),
                                                                 policyProvider_);
    // Checked before the frames are loaded, so a directory that belongs to a different action
    // fails early. The action version id below is taken from this manifest, since the entry must
    // name what really lies in the directory.
    validateActionManifest(manifest, action);
    const auto entry = installedActionEntry(petId, binding, action, directory, manifest.actionVersionId);
    const ActionFrameSequenceLoader loader{policyProvider_};
    // The loader works from the entry, so the entry is built without frames first and then
    // returned with them added.
    return entry.withPreparedFrameSequence(loader.load(entry));
}

void DirectorPackInstaller::validateActionManifest(const ActionVersionManifestPayload& manifest,
                                                   const DirectorPackManifestActionPayload& action) {
    // All differences are gathered before throwing, so one failure names every field that
    // disagrees.
    JSONValue::Array mismatches;
    if (manifest.actionId != action.actionId) mismatches.emplace_back("actionId");
    if (manifest.loopType != action.playbackMode) mismatches.emplace_back("playbackMode");
    // Tolerates rounding: 12.00005 against 12 passes, 12.01 does not. Written as a negated "less
    // than" so that a NaN on either side counts as a mismatch.
    if (!(std::fabs(manifest.fps - action.fps) < 0.0001)) mismatches.emplace_back("fps");
    // The pack may leave the frame count out, and then the artifact's own count is accepted.
    if (action.frameCount && *action.frameCount != manifest.frameCount) mismatches.emplace_back("frameCount");
    if (mismatches.empty()) return;
    throw DesktopBridgeFailure("artifact_manifest_mismatch", "Director action artifact manifest does not match pack manifest",
                               JSONValue(JSONValue::Object{{"mismatches", JSONValue(std::move(mismatches))}}));
}

// Lists one reference per use, not per object: two actions sharing an archive give two entries
// with the same descriptor. Optional documents are listed only when both their object and their
// path are present.
std::vector<DirectorPackInstaller::ManifestAssetReference> DirectorPackInstaller::manifestAssetReferences(
    const DirectorPackManifestPayload& manifest) {
    std::vector<ManifestAssetReference> references;
    for (const auto& action : manifest.actions) references.push_back({action.artifactObject, action.artifact});
    if (manifest.rulesObject && manifest.rules) references.push_back({*manifest.rulesObject, *manifest.rules});
    if (manifest.screenEffectsObject && manifest.screenEffects) {
        references.push_back({*manifest.screenEffectsObject, *manifest.screenEffects});
    }
    for (const auto& asset : manifest.screenEffectAssets) references.push_back({asset.object, asset.path});
    if (manifest.motionTimelinesObject && manifest.motionTimelines) {
        references.push_back({*manifest.motionTimelinesObject, *manifest.motionTimelines});
    }
    return references;
}

// ---- placement

void DirectorPackInstaller::materializeFile(const fs::path& source, const fs::path& destination) {
    fs::create_directories(destination.parent_path());
    // Looks at the link itself, so a dangling symbolic link is also cleared; anything left at the
    // destination would make the hard link fail. The source must not be the destination or lie
    // below it, as it would be deleted here.
    if (fs::exists(fs::symlink_status(destination))) fs::remove_all(destination);
    std::error_code linkError;
    // A hard link shares its bytes with the source. Editing the placed file in place would change
    // the stored object and every other pack linked to it, so replace such files instead of
    // writing into them.
    fs::create_hard_link(source, destination, linkError);
    if (!linkError) return;
    // Across volumes (or where links are refused) a full copy stands in; the link's own error is dropped.
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing);
}

void DirectorPackInstaller::materializeDirectory(const fs::path& source, const fs::path& destination) {
    // Starts from an empty directory, not a merge, so files from an earlier content cannot linger.
    // As with single files, the source must lie outside the destination.
    if (fs::exists(fs::symlink_status(destination))) fs::remove_all(destination);
    fs::create_directories(destination);
    for (const auto& child : fs::directory_iterator(source)) {
        std::error_code error;
        const bool isDirectory = child.is_directory(error);
        const auto target = destination / child.path().filename();
        // An entry whose type cannot be read is handled as a file, where a failed link followed by
        // a failed copy throws instead of leaving the entry out silently.
        if (!error && isDirectory) {
            materializeDirectory(child.path(), target);
        } else {
            materializeFile(child.path(), target);
        }
    }
}

}  // namespace plovtern
