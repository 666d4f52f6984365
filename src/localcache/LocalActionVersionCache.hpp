#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "localcache/ActionVersionCachePaths.hpp"
#include "localcache/ActionVersionManifestPayload.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "platform/JSONValue.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// One installed version of one action, as the control panel lists it.
struct InstalledLocalActionVersion {
    std::string actionId;
    std::string actionVersionId;  // the version directory's name and the manifest's id
    ActionVersionManifestPayload manifest;
    std::int64_t sizeBytes = 1;  // regular files under the version directory; never below 1
    std::chrono::system_clock::time_point createdAt{};  // directory modification date, else 1970

    bool operator==(const InstalledLocalActionVersion&) const = default;
};

// Reads and changes what is installed for a pet: its install manifest, its action versions and
// whole pet directories. Holds no state of its own; every call blocks on the file system and
// throws on failure. Keeps the JSON file cache consistent with what it writes and removes.
// Whether another process may be writing in a cache while this one sweeps it.
enum class OtherCacheWriters {
    possible,  // another copy may be at work there: only what has long gone unchanged is abandoned
    none,      // this process holds the data folder's lock and nothing of its own writes yet: all of it is
};

struct LocalActionVersionCache {
    ActionVersionCachePaths paths;
    LocalJSONFileCache* jsonFileCache = &LocalJSONFileCache::shared();  // shared, never owned
    DesktopPolicyProvider policyProvider;

    // The pet's install manifest object, unvalidated. Throws "cache_manifest_missing",
    // "cache_manifest_invalid", or the read and parse errors.
    JSONValue readInstallManifest(const std::string& petId) const;
    // Creates the pet directory when missing, writes pretty-printed with sorted keys atomically,
    // then drops the file's cache entries.
    void writeInstallManifest(const std::string& petId, const JSONValue& json) const;
    // Removes the pet directory; nothing there is no error. The id passes the pet id rule
    // (DesktopPolicyProvider::safePetCacheComponent) first and its failure is thrown.
    void removePetCache(const std::string& petId) const;
    // Removes one version directory; nothing there is no error.
    void removeActionVersionCache(const std::string& petId, const std::string& actionId,
                                  const std::string& actionVersionId) const;
    // The playable installed versions of the action, newest first; empty when never installed.
    std::vector<InstalledLocalActionVersion> listInstalledActionVersions(const std::string& petId,
                                                                         const std::string& actionId) const;
    // Removes what work cut short by a crash left under the cache root, by the exact names that
    // work gives it and only once it has gone unchanged for abandonedAtomicTemporaryAge: the
    // temporaries of atomic writes by the rule every store sweeps its own with
    // (sweepAbandonedAtomicTemporary), and ".<name>-<UUID>.installing" and ".<name>-<UUID>.replaced"
    // folders of promotions and reseeds and "<version>-<UUID>" folders in the install staging
    // folder, UUIDs upper-case version 4, as written, a folder counting as changed when anything in
    // it did. Each removal is logged. Links are never followed nor removed, and kept downloads
    // stay for their resumption. Call it at start-up, before any install or seeding runs: a folder
    // of this process's running work looks the same. Answers what was removed; an item that cannot
    // be removed is left. With no other writers, every leftover goes whatever its age, and so do the
    // empty folders of the downloads folder (itself included), which only an install at work would be
    // about to fill.
    std::vector<std::filesystem::path> removeLeftoversOfInterruptedWork(
        OtherCacheWriters others = OtherCacheWriters::possible) const;
    // Whether the file's SHA-256 equals expectedHex, ignoring letter case. Streams the file;
    // throws std::filesystem::filesystem_error when it cannot be read.
    static bool verifySHA256(const std::filesystem::path& fileURL, const std::string& expectedHex);

private:
    std::filesystem::path installManifestURL(const std::string& petId) const;
    void removeDirectory(const std::filesystem::path& directory) const;
    static std::int64_t directorySize(const std::filesystem::path& directory);
};

}  // namespace plovtern
