/*
 * Keeps installer answers in a map and guards each one with signatures of the paths it rests on.
 * `store` examines those paths after the check that built the answer and keeps it only when their
 * dates are old enough; `answer` examines them again and returns a copy, or drops the entry at the
 * first difference. The map and the recency list change together under one mutex, because each
 * slot holds an iterator into the list. A caller takes `checkStarted` before reading any file and
 * passes that moment to `store`.
 */
#include "localcache_install/InstalledActionVersionAnswerCache.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "localcache/LocalJSONFileCache.hpp"

namespace plovtern {

namespace fs = std::filesystem;

namespace {

// File dates come from the kernel's coarse clock, a few milliseconds a tick on the file systems we
// run on; whole-second dates mean a file system that counts in seconds (or two, for FAT).
constexpr std::int64_t fineDateMargin = 100'000'000;      // ns
constexpr std::int64_t wholeSecondDateMargin = 2'000'000'000;  // ns

std::int64_t nanosecondsSinceEpoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Whether a change made after `checkStartedAt` must leave dates that differ from these: the latest
// of them lies further back than the clock's tick.
bool settledBefore(const std::vector<FileSignature>& signatures, std::chrono::system_clock::time_point checkStartedAt) {
    std::int64_t latest = 0;
    bool wholeSeconds = false;
    for (const auto& signature : signatures) {
        for (const auto date : {signature.birthTimeNanoseconds, signature.modificationTimeNanoseconds,
                                signature.statusChangeTimeNanoseconds}) {
            latest = std::max(latest, date);
            // One whole-second date is enough to choose the wider margin, and a date of 0 counts
            // as one. The wider margin only delays keeping an answer, so a chance hit does no
            // harm.
            if (date % 1'000'000'000 == 0) wholeSeconds = true;
        }
    }
    const auto margin = wholeSeconds ? wholeSecondDateMargin : fineDateMargin;
    // With fine dates and a check begun at 10.0 s the limit is 9.9 s: a latest date of 9.85 s
    // passes, 9.95 s does not. With a whole-second date the limit is 8 s, and exactly 8 s still
    // fails.
    return latest < nanosecondsSinceEpoch(checkStartedAt) - margin;
}

}  // namespace

// A capacity of 0 becomes 1, so `store` never evicts the entry it has just added.
InstalledActionVersionAnswerCache::InstalledActionVersionAnswerCache(std::size_t capacity, WallClock now)
    : capacity_(std::max<std::size_t>(capacity, 1)), now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::chrono::system_clock::time_point InstalledActionVersionAnswerCache::checkStarted() const { return now_(); }

std::string InstalledActionVersionAnswerCache::keyOf(const fs::path& versionDirectory) {
    // Trailing slashes are cut so that "/a/b/" and "/a/b" share one entry; a lone "/" stays.
    auto path = LocalJSONFileCache::standardizedPath(versionDirectory);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::vector<fs::path> InstalledActionVersionAnswerCache::watchedPaths(const ActionVersionInstallResult& result,
                                                                      const fs::path& geometryFile) {
    std::vector<fs::path> paths{result.actionVersionDirectory, result.manifestURL, geometryFile};
    // A frame appears or disappears only by a change of the folder that holds it.
    std::set<fs::path> frameFolders;
    if (result.preparedFrameSequence) {
        for (const auto& frame : result.preparedFrameSequence->frameURLs) frameFolders.insert(frame.parent_path());
    }
    for (const auto& folder : frameFolders) {
        // The version folder already heads the list, so frames lying directly in it add nothing.
        if (folder != result.actionVersionDirectory) paths.push_back(folder);
    }
    return paths;
}

std::optional<ActionVersionInstallResult> InstalledActionVersionAnswerCache::answer(
    const ActionVersionInstallResult& request, const fs::path& geometryFile) const {
    const auto key = keyOf(request.actionVersionDirectory);
    std::optional<Entry> entry;
    {
        std::lock_guard guard(lock_);
        const auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        // Copied out so that the files can be examined after the lock is released.
        entry = found->second.entry;
    }
    const auto& kept = entry->result;
    // A request that differs in ids or paths gets no answer, but the entry stays for requests that
    // match.
    if (kept.petId != request.petId || kept.actionId != request.actionId ||
        kept.actionVersionId != request.actionVersionId || kept.manifestURL != request.manifestURL ||
        entry->geometryFile != geometryFile) {
        return std::nullopt;
    }
    for (const auto& watched : entry->watched) {
        // A path that can no longer be examined gives an empty signature, which differs from every
        // kept one.
        if (fileSignature(watched.path) != watched.signature) {
            std::lock_guard guard(lock_);
            // Looked up again because another thread may have removed the entry while the files
            // were examined.
            if (const auto found = entries_.find(key); found != entries_.end()) {
                order_.erase(found->second.position);
                entries_.erase(found);
            }
            return std::nullopt;
        }
    }
    std::lock_guard guard(lock_);
    if (const auto found = entries_.find(key); found != entries_.end()) {
        // Splicing moves the node without invalidating its iterator, so the slot's `position`
        // stays correct.
        order_.splice(order_.begin(), order_, found->second.position);
    }
    return std::move(entry->result);
}

void InstalledActionVersionAnswerCache::store(const ActionVersionInstallResult& result, const fs::path& geometryFile,
                                              std::chrono::system_clock::time_point checkStartedAt) {
    // Examined after the check: when nothing changed since shortly before it began, these are the
    // files the check read.
    Entry entry{result, geometryFile, {}};
    std::vector<FileSignature> signatures;
    for (auto& path : watchedPaths(result, geometryFile)) {
        const auto signature = fileSignature(path);
        // Leaves without touching an earlier entry of this version; `answer` still checks that one
        // before serving it.
        if (!signature) return;
        signatures.push_back(*signature);
        entry.watched.push_back(Watched{std::move(path), *signature});
    }
    if (!settledBefore(signatures, checkStartedAt)) return;

    const auto key = keyOf(result.actionVersionDirectory);
    std::lock_guard guard(lock_);
    if (const auto found = entries_.find(key); found != entries_.end()) {
        // The old entry goes first: `emplace` would not overwrite it, and the list would hold the
        // key twice.
        order_.erase(found->second.position);
        entries_.erase(found);
    }
    order_.push_front(key);
    entries_.emplace(key, Slot{std::move(entry), order_.begin()});
    while (entries_.size() > capacity_) {
        // The map entry goes before the list node, since the key is read from that node.
        entries_.erase(order_.back());
        order_.pop_back();
    }
}

void InstalledActionVersionAnswerCache::invalidate(const fs::path& versionDirectory) {
    const auto key = keyOf(versionDirectory);
    std::lock_guard guard(lock_);
    if (const auto found = entries_.find(key); found != entries_.end()) {
        order_.erase(found->second.position);
        entries_.erase(found);
    }
}

std::size_t InstalledActionVersionAnswerCache::count() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace plovtern
