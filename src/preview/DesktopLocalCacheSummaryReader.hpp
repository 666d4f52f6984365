#pragma once

// How much disk space the local pet cache uses, remembered for a short time. The first measurement of a
// process also removes leftovers of interrupted downloads and installs that are at least a day old.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/JSONValue.hpp"

namespace plovtern {

struct DesktopLocalCacheSummary {
    static constexpr std::int64_t limit = 9126805504;  // 8.5 GiB

    std::int64_t petCount = 0;
    std::uint64_t totalBytes = 0;
    std::int64_t limitBytes = limit;

    // {"petCount", "totalBytes", "limitBytes"}
    JSONValue jsonValue() const;
    bool operator==(const DesktopLocalCacheSummary&) const = default;
};

class DesktopLocalCacheSummaryReader {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    static constexpr std::chrono::seconds freshness{30};
    static constexpr std::chrono::seconds staleTemporaryAge{86400};

    explicit DesktopLocalCacheSummaryReader(std::filesystem::path cacheRootDirectory);

    // Blocks while the cache is measured (a cached size younger than 30 seconds answers at once).
    DesktopLocalCacheSummary summary(std::int64_t petCount, TimePoint now);
    // Forgets the cached size; does not wait for a measurement in progress (whose result is then not kept).
    void invalidate();

    const std::filesystem::path& cacheRootDirectory() const { return cacheRootDirectory_; }

private:
    void cleanupStaleTemporaryFiles(TimePoint now) const;
    std::uint64_t directorySize(const std::filesystem::path& directory) const;

    const std::filesystem::path cacheRootDirectory_;
    // Held for the whole measurement, so callers wait for one walk at a time; nothing else is taken under it.
    std::mutex workLock_;
    std::mutex stateLock_;  // guards the three fields below, never held across file-system work
    std::optional<std::uint64_t> cachedTotalBytes_;
    std::optional<TimePoint> refreshedAt_;
    std::uint64_t generation_ = 0;  // moves on every invalidate
    bool didCleanupStaleTemporaryFiles_ = false;  // under workLock_
};

}  // namespace plovtern
