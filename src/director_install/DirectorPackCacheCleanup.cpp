#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "director_install/DirectorPackInstaller.hpp"
#include "platform/FileSystem.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/Log.hpp"
#include "platform/Text.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t digestLength = 64;

bool directoryExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error) && !error;
}

// Whether the entry itself is a directory; a link is not followed, and an entry that cannot be examined
// answers nothing so the caller leaves it alone.
std::optional<bool> isDirectoryEntry(const fs::directory_entry& entry) {
    std::error_code error;
    const auto status = entry.symlink_status(error);
    if (error) return std::nullopt;
    return fs::is_directory(status);
}

// The direct children, hidden ones included, listed before anything is removed; a listing failure throws.
std::vector<fs::directory_entry> children(const fs::path& directory) {
    std::vector<fs::directory_entry> entries;
    for (const auto& child : fs::directory_iterator(directory)) entries.push_back(child);
    return entries;
}

// Removes every child directory not named in `retained`; files and unreadable entries stay. A missing
// directory holds nothing to prune; a listing failure throws.
void pruneChildDirectories(const fs::path& directory, const std::set<std::string>& retained) {
    if (!directoryExists(directory)) return;
    for (const auto& child : children(directory)) {
        const auto isDirectory = isDirectoryEntry(child);
        if (!isDirectory || !*isDirectory) continue;
        if (retained.contains(child.path().filename().string())) continue;
        DirectorPackInstaller::removeIgnoringErrors(child.path());
    }
}

// The digest an object file is named after: its first 64 characters in lower case. Shorter names, and
// names whose first 64 bytes are not plain ASCII, are not object files this store wrote.
std::optional<std::string> objectNameDigest(const std::string& name) {
    if (name.size() < digestLength) return std::nullopt;
    const auto prefix = name.substr(0, digestLength);
    for (const unsigned char byte : prefix) {
        if (byte >= 0x80) return std::nullopt;
    }
    return lowercased(prefix);
}

// Whether every pack on disk is one the state names as a pet's active version: each pet folder of the cache
// has its record, and each version folder in it is that record's active version. Only then does the state
// account for every pack whose shared files a cleanup could delete. Anything that cannot be listed or named
// answers no.
bool stateNamesEveryPackOnDisk(const DirectorPackCachePaths& paths, const DirectorPackInstallStateIndex& index) {
    try {
        // The root's folders that hold the shared stores.
        std::set<fs::path> sharedStores;
        for (const auto& store : {paths.objectsDirectory(), paths.extractedActionsDirectory()}) {
            const auto relative = store.lexically_relative(paths.rootDirectory);
            if (!relative.empty()) sharedStores.insert(paths.rootDirectory / *relative.begin());
        }
        for (const auto& child : children(paths.rootDirectory)) {
            const auto name = child.path().filename().string();
            if (name.starts_with('.') || sharedStores.contains(child.path())) continue;
            const auto isDirectory = isDirectoryEntry(child);
            if (!isDirectory) return false;
            if (!*isDirectory) continue;  // the state file and its companions
            const DirectorPackInstallStateRecord* owner = nullptr;
            for (const auto& record : index.pets) {
                try {
                    if (paths.petDirectory(record.petId) == child.path()) owner = &record;
                } catch (const std::exception&) {
                    // An id the cache would refuse owns no folder.
                }
            }
            if (!owner) return false;
            for (const auto& version : children(child.path())) {
                const auto isVersion = isDirectoryEntry(version);
                if (!isVersion) return false;
                if (!*isVersion) continue;
                if (!owner->activeVersionId ||
                    paths.packDirectory(owner->petId, *owner->activeVersionId) != version.path()) {
                    return false;
                }
            }
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Deletes from the object and extracted action stores what no recorded pack needs, unless the state cannot tell:
// a state rebuilt from nothing may have lost other pets' records, and an install in flight besides the caller's
// own (`callerInstalls`) may have stored files it has not recorded yet. Failures are thrown.
//
// A state rebuilt from nothing stays suspect across restarts (the store keeps that on disk) until it is seen to
// name every pack on disk again: the pets that lost their records have installed again, or their folders are
// gone. Until then no shared file is deleted; it may belong to a pack the state no longer knows.
async::Task<void> cleanupSharedStores(const DirectorPackInstaller& installer, const DirectorPackInstallStateIndex& index,
                                      int callerInstalls) {
    const auto stateStore = installer.stateStore();
    if (co_await stateStore->recoveredEmpty()) {
        if (!stateNamesEveryPackOnDisk(installer.paths(), index)) {
            log("Plovtern Director shared cache cleanup skipped: the install state was recovered empty and does not "
                "yet name every installed pack");
            co_return;
        }
        co_await stateStore->clearRecoveredEmpty();
        log("Plovtern Director install state names every installed pack again after its recovery");
    }
    if (installer.sharedStoreActivity()->installsInFlight() > callerInstalls) {
        log("Plovtern Director shared cache cleanup skipped: another install is in progress");
        co_return;
    }
    const auto retained = installer.retainedSharedCacheSHA256s(index);
    if (!retained) co_return;
    installer.cleanupObjectStore(*retained);
    installer.cleanupExtractedActionStore(*retained);
}

}  // namespace

async::Task<void> DirectorPackInstaller::cleanupRetiredInstalledVersions(std::string petId) const {
    std::exception_ptr failure;
    try {
        const auto index = co_await stateStore_->snapshot();
        const DirectorPackInstallStateRecord* record = nullptr;
        for (const auto& candidate : index.pets) {
            if (candidate.petId == petId) {
                record = &candidate;
                break;
            }
        }
        if (!record) co_return;

        std::set<std::string> retainedComponents;
        if (record->activeVersionId) {
            retainedComponents.insert(DirectorPackCachePaths::localActionComponent(*record->activeVersionId));
        }
        cleanupPackDirectories(petId, retainedComponents);
        cleanupResumeDirectories(petId, retainedComponents);

        // This install counts itself.
        auto shared = cleanupSharedStores(*this, index, 1);
        co_await std::move(shared);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) log("Plovtern Director install cleanup failed for " + petId + ": " + failureDescription(failure));
}

async::Task<void> DirectorPackInstaller::cleanupUnreferencedSharedCaches() const {
    std::exception_ptr failure;
    try {
        const auto index = co_await stateStore_->snapshot();
        auto shared = cleanupSharedStores(*this, index, 0);
        co_await std::move(shared);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) log("Plovtern Director shared cache cleanup failed: " + failureDescription(failure));
}

void DirectorPackInstaller::cleanupPackDirectories(const std::string& petId,
                                                   const std::set<std::string>& retainedComponents) const {
    pruneChildDirectories(paths_.petDirectory(petId), retainedComponents);
}

void DirectorPackInstaller::cleanupResumeDirectories(const std::string& petId,
                                                     const std::set<std::string>& retainedComponents) const {
    pruneChildDirectories(paths_.petDownloadsDirectory(petId), retainedComponents);
}

std::optional<std::set<std::string>> DirectorPackInstaller::retainedSharedCacheSHA256s(
    const DirectorPackInstallStateIndex& snapshot) const {
    std::set<std::string> retained;
    for (const auto& record : snapshot.pets) {
        // A pet keeps its active pack whatever its last attempt did, so that pack's files stay too.
        if (!record.activeVersionId) continue;
        const DirectorPackInstalledVersionRecord* version = nullptr;
        for (const auto& candidate : record.installedVersions) {
            if (candidate.versionId == *record.activeVersionId) {
                version = &candidate;
                break;
            }
        }
        if (!version) continue;
        retained.insert(lowercased(version->packSha256));

        const auto manifestFile = paths_.packDirectory(record.petId, *record.activeVersionId) /
                                  DirectorPackCachePaths::extractedDirectoryName /
                                  DirectorPackCachePaths::manifestFileName;
        // One installed pack that cannot be read means nothing shared can be judged unneeded.
        if (!existsAt(manifestFile)) return std::nullopt;
        const auto manifest = DirectorPackManifestPayload::read(readPackManifestJSON(manifestFile));
        for (const auto& reference : manifestAssetReferences(manifest)) {
            retained.insert(lowercased(reference.descriptor.sha256));
        }
    }
    return retained;
}

void DirectorPackInstaller::cleanupObjectStore(const std::set<std::string>& retainedSHA256s) const {
    const auto directory = paths_.objectsDirectory();
    if (!directoryExists(directory)) return;
    for (const auto& child : children(directory)) {
        const auto digest = objectNameDigest(child.path().filename().string());
        if (!digest || retainedSHA256s.contains(*digest)) continue;
        const DirectorPackDigestLock digestLock(*digest);
        removeIgnoringErrors(child.path());
    }
}

void DirectorPackInstaller::cleanupExtractedActionStore(const std::set<std::string>& retainedSHA256s) const {
    const auto directory = paths_.extractedActionsDirectory();
    if (!directoryExists(directory)) return;
    for (const auto& child : children(directory)) {
        const auto name = child.path().filename().string();
        if (name.starts_with('.')) continue;
        const auto isDirectory = isDirectoryEntry(child);
        if (!isDirectory || !*isDirectory) continue;
        const auto digest = lowercased(name);
        if (retainedSHA256s.contains(digest)) continue;
        const DirectorPackDigestLock digestLock(digest);
        removeIgnoringErrors(child.path());
    }
}

}  // namespace plovtern
