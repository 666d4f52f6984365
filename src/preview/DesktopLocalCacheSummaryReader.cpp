/*
 * Measures the visible regular files under a cache folder and keeps the total for a short time.
 * summary answers from the kept size when it is fresh; otherwise it walks the folder, after a
 * cleanup walk the first time. Two locks split the work: one admits a single measurement at a
 * time, the other guards the kept result so that invalidate can run during a walk. A generation
 * counter links them and tells summary whether its result may be stored.
 */
#include "preview/DesktopLocalCacheSummaryReader.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace plovtern {

namespace fs = std::filesystem;

namespace {

// Looks at the last path component only, so a cache root that itself lies under a hidden folder is
// still walked.
bool isHidden(const fs::path& path) { return path.filename().native().starts_with('.'); }

bool isTemporaryLeftover(const fs::path& path) {
    const fs::path name = path.filename();  // kept: a view of a temporary's text would dangle
    const std::string_view text = name.native();
    return text.ends_with(".download") || text.ends_with(".installing");
}

// Every visible entry below `root`; hidden folders are not entered. Unreadable folders are skipped.
template <class Visit>
void walkVisible(const fs::path& root, Visit visit) {
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    // A root that does not exist ends here too, so it measures as 0 bytes.
    if (error) return;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            error.clear();
            continue;
        }
        if (isHidden(it->path())) {
            // Must come before the increment, which would otherwise step into the hidden folder.
            it.disable_recursion_pending();
            continue;
        }
        visit(*it);
    }
}

}  // namespace

JSONValue DesktopLocalCacheSummary::jsonValue() const {
    // JSON numbers are doubles here, which hold whole numbers exactly up to 2^53, far above the
    // limit.
    return JSONValue::Object{
        {"petCount", static_cast<double>(petCount)},
        {"totalBytes", static_cast<double>(totalBytes)},
        {"limitBytes", static_cast<double>(limitBytes)},
    };
}

DesktopLocalCacheSummaryReader::DesktopLocalCacheSummaryReader(fs::path cacheRootDirectory)
    : cacheRootDirectory_(std::move(cacheRootDirectory)) {}

DesktopLocalCacheSummary DesktopLocalCacheSummaryReader::summary(std::int64_t petCount, TimePoint now) {
    const std::lock_guard work(workLock_);
    std::optional<std::uint64_t> size;
    std::uint64_t generation = 0;
    {
        const std::lock_guard state(stateLock_);
        // With a size stored at second 100, a call at 129 reuses it and a call at 130 measures
        // again. The generation is read under the same lock, before the walk, to be compared
        // afterwards.
        if (cachedTotalBytes_ && refreshedAt_ && now - *refreshedAt_ < freshness) size = cachedTotalBytes_;
        generation = generation_;
    }
    if (!size) {
        if (!didCleanupStaleTemporaryFiles_) {
            // Runs before the measurement so that removed leftovers are not counted. The flag is
            // set even if some removals failed, so this reader does not try again.
            cleanupStaleTemporaryFiles(now);
            didCleanupStaleTemporaryFiles_ = true;
        }
        size = directorySize(cacheRootDirectory_);
        const std::lock_guard state(stateLock_);
        // An invalidation during the walk means the cache changed under it: answer, but do not keep.
        if (generation == generation_) {
            cachedTotalBytes_ = size;
            refreshedAt_ = now;
        }
    }
    return DesktopLocalCacheSummary{std::max<std::int64_t>(petCount, 0), *size, DesktopLocalCacheSummary::limit};
}

void DesktopLocalCacheSummaryReader::invalidate() {
    const std::lock_guard state(stateLock_);
    cachedTotalBytes_.reset();
    refreshedAt_.reset();
    ++generation_;
}

std::uint64_t DesktopLocalCacheSummaryReader::directorySize(const fs::path& directory) const {
    std::uint64_t total = 0;
    walkVisible(directory, [&](const fs::directory_entry& entry) {
        std::error_code error;
        // is_regular_file follows links, so the separate symlink test is what keeps a link's
        // target from being added to the total.
        if (!entry.is_regular_file(error) || error || entry.is_symlink(error)) return;
        const auto size = entry.file_size(error);
        if (!error) total += size;
    });
    return total;
}

void DesktopLocalCacheSummaryReader::cleanupStaleTemporaryFiles(TimePoint now) const {
    std::vector<fs::path> stale;
    walkVisible(cacheRootDirectory_, [&](const fs::directory_entry& entry) {
        if (!isTemporaryLeftover(entry.path())) return;
        std::error_code error;
        const auto modified = entry.last_write_time(error);
        if (error) return;
        const auto modifiedAt = std::chrono::time_point_cast<TimePoint::duration>(
            std::chrono::file_clock::to_sys(modified));
        if (now - modifiedAt >= staleTemporaryAge) stale.push_back(entry.path());
    });
    // Removal waits until the walk is over, because deleting entries under a live directory
    // iterator would disturb it. A stale folder and a stale entry inside it may both be listed;
    // the second remove_all then simply finds nothing.
    for (const auto& path : stale) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

}  // namespace plovtern
