#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "localcache/ActionVersionInstallResult.hpp"
#include "platform/FileSystem.hpp"

namespace plovtern {

// The answers the installer gave for versions that were already installed: the frames found and the
// geometry file read once, instead of at every ask. An answer is served only while every file it was
// built from is the very file it was checked against (device, inode, size and all three dates of the
// version folder, its manifest, its geometry file and each folder holding its frames): a reinstall
// swaps in another folder, a removal leaves nothing to examine, a frame added or removed changes its
// folder, an edit changes the file. Files changed so shortly before the check that a later change
// could carry the same dates are never kept. Holds at most `capacity` answers, least recently used
// go first. Thread-safe; no file is examined under the lock.
class InstalledActionVersionAnswerCache {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::size_t defaultCapacity = 64;

    explicit InstalledActionVersionAnswerCache(std::size_t capacity = defaultCapacity, WallClock now = {});

    // The moment a check starts, for `store`.
    std::chrono::system_clock::time_point checkStarted() const;

    // The kept answer of this version, when its files are unchanged.
    std::optional<ActionVersionInstallResult> answer(const ActionVersionInstallResult& request,
                                                     const std::filesystem::path& geometryFile) const;

    // Keeps `result`, built by a check that began at `checkStartedAt`, unless its files changed too
    // recently or cannot be examined now.
    void store(const ActionVersionInstallResult& result, const std::filesystem::path& geometryFile,
               std::chrono::system_clock::time_point checkStartedAt);

    // Drops the answer of the version in `versionDirectory`.
    void invalidate(const std::filesystem::path& versionDirectory);

    std::size_t count() const;

private:
    struct Watched {
        std::filesystem::path path;
        FileSignature signature;
    };
    struct Entry {
        ActionVersionInstallResult result;
        std::filesystem::path geometryFile;
        std::vector<Watched> watched;
    };

    static std::string keyOf(const std::filesystem::path& versionDirectory);
    static std::vector<std::filesystem::path> watchedPaths(const ActionVersionInstallResult& result,
                                                           const std::filesystem::path& geometryFile);

    std::size_t capacity_;
    WallClock now_;
    mutable std::mutex lock_;
    // Most recently used first.
    mutable std::list<std::string> order_;
    struct Slot {
        Entry entry;
        std::list<std::string>::iterator position;
    };
    mutable std::map<std::string, Slot> entries_;
};

}  // namespace plovtern
