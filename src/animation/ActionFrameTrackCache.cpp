/*
 * Keeps decoded tracks, first frames and track geometries in maps that share one key type, and
 * hands out copies of what it finds. Methods build their keys first, then take the one mutex and
 * leave the work to the *Locked helpers. Each change to the stored tracks also updates the running
 * total, because eviction trusts that total and not the map. A generation number marks which
 * decode size a track belongs to. Completions of dropped preparations are collected under the lock
 * and called after it is released.
 */
#include "animation/ActionFrameTrackCache.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include "animation/ActionFrameSequenceLoader.hpp"
#include "platform/Environment.hpp"
#include "platform/SHA256.hpp"
#include "platform/async/ThreadPool.hpp"

namespace plovtern {

namespace {

constexpr std::int64_t largestInteger = std::numeric_limits<std::int64_t>::max();

// Both operands are costs, so never negative.
std::int64_t saturatingAdd(std::int64_t total, std::int64_t cost) {
    // Comparing against the remaining room avoids the overflow itself: with 10 left below the
    // maximum, a cost of 20 gives the maximum, while a cost of 10 still adds exactly.
    return total > largestInteger - cost ? largestInteger : total + cost;
}

// -1: the process environment decides; 0 or 1: forced by a test.
std::atomic<int> diagnosticsOverride{-1};

bool processDiagnosticsSwitch() {
    // The static is set on the first call, so a later change to the environment variable has no
    // effect in this process.
    static const bool enabled = ActionFrameTrackCache::frameDiagnosticsEnabled(Environment::process());
    return enabled;
}

template <class Completion>
void cancel(std::vector<Completion>& completions) {
    // Runs foreign code, so callers must have released the cache's lock first: a completion may
    // call straight back into the cache.
    for (auto& completion : completions) completion(ActionFrameTrackCache::cancellationFailure());
}

// Moves the completions of every preparation whose key `drop` selects into `into`, and forgets the
// preparations, so their running work finds its identity gone.
template <class T, class Map, class Drop>
void takePreparations(Map& preparations, std::vector<std::function<void(ActionFramePreparationResult<T>)>>& into,
                      Drop drop) {
    for (auto entry = preparations.begin(); entry != preparations.end();) {
        if (!drop(entry->first)) {
            ++entry;
            continue;
        }
        // The completions must be moved out before the erase, which destroys the entry that owns
        // them. The erase returns the next entry, so the loop does not advance again.
        for (auto& completion : entry->second.completions) into.push_back(std::move(completion));
        entry = preparations.erase(entry);
    }
}

}  // namespace

namespace {

// The pools are kept under their own type because stopping them needs ThreadPool, while the caches
// see only executors. The queues member must stay last: its initialiser copies the three pointers
// declared before it.
struct SharedTrackPools {
    std::shared_ptr<async::ThreadPool> firstFrame, track, geometry;
    ActionFrameTrackQueues queues{firstFrame, track, geometry};
};

// Stays null until the shared queues are first asked for, which lets the shutdown functions see
// that there is nothing to stop without creating the pools.
std::atomic<SharedTrackPools*> sharedTrackPools{nullptr};

}  // namespace

const ActionFrameTrackQueues& ActionFrameTrackQueues::shared() {
    initializeHashingLibrary();  // geometry preparation hashes manifests on these threads
    // Never destroyed: a cache released on one of these threads may hold the last reference to its
    // queues, and a pool cannot be joined from its own thread.
    static auto* const pools = [] {
        auto* created = new SharedTrackPools{
            std::make_shared<async::ThreadPool>("Plovtern.ActionFrameTrackCache.firstFrame", 2),
            std::make_shared<async::ThreadPool>("Plovtern.ActionFrameTrackCache.track", 1),
            std::make_shared<async::ThreadPool>("Plovtern.ActionFrameTrackCache.geometry", 1),
        };
        // Published before the exit handler is registered, so the handler finds the pools. The
        // enclosing static initialiser runs once even when several threads arrive together.
        sharedTrackPools.store(created);
        // Idle workers still alive at exit would only get in the way of whatever inspects the process then
        // (a leak checker stops every thread); a program that shut them down already is not affected.
        std::atexit(&ActionFrameTrackQueues::shutDownShared);
        return created;
    }();
    return pools->queues;
}

void ActionFrameTrackQueues::shutDownShared() {
    // The pointer is not cleared, so after an explicit shutdown the exit handler calls shutDown on
    // the same pools a second time.
    auto* pools = sharedTrackPools.load();
    if (!pools) return;
    pools->firstFrame->shutDown();
    pools->track->shutDown();
    pools->geometry->shutDown();
}

bool ActionFrameTrackQueues::shutDownSharedBy(std::chrono::steady_clock::time_point deadline) {
    auto* pools = sharedTrackPools.load();
    if (!pools) return true;
    // The three pools share one deadline, so the waits do not add up to three times the allowance.
    bool ended = pools->firstFrame->shutDownBy(deadline);
    // The call stands left of && so that this pool is stopped even when the one before it ran out
    // of time; swapping the operands would skip it.
    ended = pools->track->shutDownBy(deadline) && ended;
    return pools->geometry->shutDownBy(deadline) && ended;
}

std::shared_ptr<ActionFrameTrackCache> ActionFrameTrackCache::make(
    DesktopPolicyProvider policyProvider, std::optional<std::int64_t> decodedTrackCostLimit,
    std::optional<DesktopRenderFrameSizeLimit> frameDecodeSizeLimit, ActionFrameTrackQueues queues) {
    const auto limit =
        decodedTrackCostLimit.value_or(DesktopRenderPerformanceProfile::detected().decodedTrackCostLimit);
    // The constructor is private, which rules out make_shared. A limit of 0 is valid: a track with
    // any cost is then evicted in the call that stores it, unless it is pinned.
    return std::shared_ptr<ActionFrameTrackCache>(
        new ActionFrameTrackCache(std::move(policyProvider), std::max<std::int64_t>(0, limit),
                                  std::move(frameDecodeSizeLimit), std::move(queues)));
}

ActionFrameTrackCache::ActionFrameTrackCache(DesktopPolicyProvider policyProvider, std::int64_t decodedTrackCostLimit,
                                             std::optional<DesktopRenderFrameSizeLimit> frameDecodeSizeLimit,
                                             ActionFrameTrackQueues queues)
    : decodedTrackCostLimit_(decodedTrackCostLimit),
      queues_(std::move(queues)),
      policyProvider_(std::move(policyProvider)),
      frameDecodeSizeLimit_(std::move(frameDecodeSizeLimit)) {}

ActionFrameTrackCache::~ActionFrameTrackCache() {
    // Queued and running jobs hold the cache weakly and now find it gone; whoever waits on them
    // still hears back.
    DroppedCompletions dropped;
    {
        std::lock_guard guard(lock_);
        // Selects every key, so all three preparation maps are emptied and no waiting completion
        // is lost with the cache.
        const auto all = [](const Key&) { return true; };
        takePreparations<ActionFrameTrack>(trackPreparations_, dropped.tracks, all);
        takePreparations<ActionFrame>(firstFramePreparations_, dropped.firstFrames, all);
        takePreparations<ActionFrameTrackGeometry>(geometryPreparations_, dropped.geometries, all);
    }
    dropped.cancelAll();
}

void ActionFrameTrackCache::DroppedCompletions::cancelAll() {
    cancel(tracks);
    cancel(firstFrames);
    cancel(geometries);
}

ActionFrameTrackCache::Key ActionFrameTrackCache::keyFor(const ActionFrameSequence& sequence) {
    // The two source fields fall back independently: a sequence with a source action but no source
    // version is keyed by the source action and its own version.
    return Key{sequence.sourceActionId.value_or(sequence.actionId),
               sequence.sourceActionVersionId.value_or(sequence.actionVersionId), sequence.actionVersionDirectoryPath};
}

ActionFrameTrackCache::Key ActionFrameTrackCache::keyFor(const InstalledPetRuntimeAction& action) {
    // Must give the same key as the overload for sequences, because a reset compares the two. The
    // index holds a raw folder path, so it is standardised here as the loader does for sequences.
    return Key{action.sourceActionId.value_or(action.actionId),
               action.sourceActionVersionId.value_or(action.actionVersionId),
               standardizedDirectoryPath(action.actionVersionDirectory)};
}

bool ActionFrameTrackCache::frameDiagnosticsEnabled(const Environment& environment) {
    return environment.value("PLOVTERN_FRAME_DIAGNOSTICS") == "1";
}

void ActionFrameTrackCache::overrideFrameDiagnosticsForTesting(std::optional<bool> enabled) {
    // Maps true to 1, false to 0 and nullopt to -1, the value that hands the decision back to the
    // environment.
    diagnosticsOverride.store(enabled ? (*enabled ? 1 : 0) : -1);
}

bool ActionFrameTrackCache::diagnosticsOn() {
    const int forced = diagnosticsOverride.load();
    return forced >= 0 ? forced == 1 : processDiagnosticsSwitch();
}

void ActionFrameTrackCache::updatePolicyProvider(DesktopPolicyProvider policyProvider) {
    std::lock_guard guard(lock_);
    policyProvider_ = std::move(policyProvider);
}

bool ActionFrameTrackCache::setFrameDecodeSizeLimit(std::optional<DesktopRenderFrameSizeLimit> limit) {
    std::lock_guard guard(lock_);
    // An unchanged limit must leave early, or repeated calls with the same size would throw away
    // every unpinned track and force new decodes.
    if (limit == frameDecodeSizeLimit_) return false;
    frameDecodeSizeLimit_ = std::move(limit);
    // From here on, tracks stamped with the earlier generation no longer match, so the pinned ones
    // that survive below are not returned by lookups.
    ++sizeGeneration_;
    // The memory of the old size goes at once; geometry does not depend on the decoded size.
    std::erase_if(tracks_, [this](const auto& entry) { return !pinnedTrackCounts_.contains(entry.first); });
    // Many tracks may have gone at once, so the total is summed afresh from those that remain.
    totalDecodedTrackCost_ = saturatedSumOfTrackCostsLocked();
    firstFrames_.clear();
    trimTracksToCostLimitLocked();
    return true;
}

std::int64_t ActionFrameTrackCache::decodedTrackCostLimit() const {
    std::lock_guard guard(lock_);
    return decodedTrackCostLimitLocked();
}

std::int64_t ActionFrameTrackCache::decodedTrackCostLimitLocked() const {
    // Without a size limit the fixed budget applies unchanged. With a longest edge of 256 the
    // product is 160 * 256 * 256 * 4 = 41,943,040, which is used if it is below the fixed budget.
    // An edge of 0 or less gives a budget of 0.
    if (!frameDecodeSizeLimit_) return decodedTrackCostLimit_;
    // In doubles: a limit near the largest integers must not wrap.
    const double edge = static_cast<double>(std::max<std::int64_t>(0, frameDecodeSizeLimit_->maxLongEdge));
    const double frames = static_cast<double>(framesKeptAtSizeLimit) * edge * edge * 4;
    // The conversion back to an integer happens only when the value is below the fixed budget, so
    // it cannot leave the int64 range.
    return frames < static_cast<double>(decodedTrackCostLimit_) ? static_cast<std::int64_t>(frames)
                                                                : decodedTrackCostLimit_;
}

std::optional<DesktopRenderFrameSizeLimit> ActionFrameTrackCache::frameDecodeSizeLimit() const {
    std::lock_guard guard(lock_);
    return frameDecodeSizeLimit_;
}

std::optional<ActionFrameTrack> ActionFrameTrackCache::cachedTrack(const ActionFrameSequence& sequence) {
    // Keys copy strings, so they are built before locking to keep the time under the lock short.
    const auto key = keyFor(sequence);
    std::lock_guard guard(lock_);
    return cachedTrackLocked(key);
}

std::optional<ActionFrameTrackGeometry> ActionFrameTrackCache::cachedGeometry(const ActionFrameSequence& sequence) {
    const auto key = keyFor(sequence);
    std::lock_guard guard(lock_);
    if (const auto found = geometries_.find(key); found != geometries_.end()) return found->second;
    return std::nullopt;
}

std::optional<ActionFrame> ActionFrameTrackCache::cachedFirstFrame(const ActionFrameSequence& sequence) {
    const auto key = keyFor(sequence);
    std::lock_guard guard(lock_);
    // First frames need no generation check because a size change clears this map. A pinned track
    // can outlive such a change, so the fallback below does check.
    if (const auto found = firstFrames_.find(key); found != firstFrames_.end()) return found->second;
    // Looking at a track's first frame is not a use of the track.
    if (const auto found = tracks_.find(key); found != tracks_.end() && !found->second.track.frames.empty() &&
                                               found->second.sizeGeneration == sizeGeneration_) {
        return found->second.track.frames.front();
    }
    return std::nullopt;
}

void ActionFrameTrackCache::pinDecodedTracks(const std::vector<ActionFrameSequence>& sequences) {
    if (sequences.empty()) return;
    std::vector<Key> keys;
    keys.reserve(sequences.size());
    for (const auto& sequence : sequences) keys.push_back(keyFor(sequence));
    std::lock_guard guard(lock_);
    // Pins belong to keys, not to stored tracks, so a track may be pinned before it is decoded. A
    // key that occurs twice in the list, as with an action and one derived from it, is counted
    // twice.
    for (const auto& key : keys) ++pinnedTrackCounts_[key];
}

void ActionFrameTrackCache::unpinDecodedTracks(const std::vector<ActionFrameSequence>& sequences) {
    if (sequences.empty()) return;
    std::vector<Key> keys;
    keys.reserve(sequences.size());
    for (const auto& sequence : sequences) keys.push_back(keyFor(sequence));
    std::lock_guard guard(lock_);
    for (const auto& key : keys) {
        const auto found = pinnedTrackCounts_.find(key);
        // A key without a pin is skipped, which happens when a reset has already dropped its
        // count.
        if (found == pinnedTrackCounts_.end()) continue;
        // The last pin removes the entry instead of leaving a 0, since eviction asks only whether
        // the key is present. A count of 2 drops to 1 and the track stays pinned.
        if (found->second < 2) {
            pinnedTrackCounts_.erase(found);
        } else {
            --found->second;
        }
    }
    // Tracks held over budget by their pins can go now. Trimming waits until all the keys are
    // done, so the oldest of the released tracks goes first.
    trimTracksToCostLimitLocked();
}

void ActionFrameTrackCache::resetKeepingSourceActions(const InstalledPetRuntimeIndex& index) {
    // Built before locking, as standardising each action's folder path is not map work. An empty
    // index keeps nothing.
    std::set<Key> kept;
    for (const auto& [actionId, action] : index.actions) kept.insert(keyFor(action));
    const auto dropped = [&kept](const Key& key) { return !kept.contains(key); };

    // Declared outside the locked block so that the completions outlive it: calling them under the
    // lock would deadlock as soon as one asked the cache for something.
    DroppedCompletions cancelled;
    {
        std::lock_guard guard(lock_);
        std::erase_if(tracks_, [&](const auto& entry) { return dropped(entry.first); });
        // Pins go with their tracks; a count left behind would protect a later track stored under
        // the same key.
        std::erase_if(pinnedTrackCounts_, [&](const auto& entry) { return dropped(entry.first); });
        totalDecodedTrackCost_ = saturatedSumOfTrackCostsLocked();
        std::erase_if(firstFrames_, [&](const auto& entry) { return dropped(entry.first); });
        std::erase_if(geometries_, [&](const auto& entry) { return dropped(entry.first); });
        takePreparations<ActionFrameTrack>(trackPreparations_, cancelled.tracks, dropped);
        takePreparations<ActionFrame>(firstFramePreparations_, cancelled.firstFrames, dropped);
        takePreparations<ActionFrameTrackGeometry>(geometryPreparations_, cancelled.geometries, dropped);
    }
    // The total can only have fallen, so there is nothing to trim.
    cancelled.cancelAll();
}

std::int64_t ActionFrameTrackCache::totalDecodedTrackCost() const {
    std::lock_guard guard(lock_);
    return totalDecodedTrackCost_;
}

std::int64_t ActionFrameTrackCache::decodedTrackCost(const ActionFrameTrack& track) {
    std::int64_t total = 0;
    // For example, three frames of 400 bytes per row and height 100, two of them sharing an image,
    // cost 80,000 and not 120,000. Frames without an image cost nothing.
    std::set<const BitmapImage*> counted;  // frames sharing one image hold it once
    for (const auto& frame : track.frames) {
        if (!frame.image || !counted.insert(frame.image.get()).second) continue;
        std::int64_t bytes = 0;
        // A single image whose size does not fit makes the whole track cost the maximum, so it
        // counts as over any smaller budget instead of wrapping to a small or negative cost.
        if (__builtin_mul_overflow(frame.image->bytesPerRow, frame.image->height, &bytes)) return largestInteger;
        total = saturatingAdd(total, bytes);
    }
    return total;
}

std::optional<ActionFrameTrack> ActionFrameTrackCache::cachedTrackLocked(const Key& key) {
    const auto found = tracks_.find(key);
    // A pinned track of the old size stays for its pin, but whoever asks now wants the new size.
    if (found == tracks_.end() || found->second.sizeGeneration != sizeGeneration_) return std::nullopt;
    // The new stamp makes this the most recently used track, so it is evicted after the other
    // unpinned ones. A miss or an outdated track gets no stamp.
    found->second.accessOrder = ++nextTrackAccessOrder_;
    return found->second.track;
}

void ActionFrameTrackCache::storeTrackLocked(ActionFrameTrack track, const Key& key) {
    if (const auto found = tracks_.find(key); found != tracks_.end()) {
        // The old cost is read before the erase and subtracted after it, because a saturated total
        // is recounted from the tracks still in the map.
        const auto cost = found->second.cost;
        tracks_.erase(found);
        subtractRemovedCostLocked(cost);
    }
    // Must be computed before the track is moved into the map, which would leave no frames to
    // measure.
    const auto cost = decodedTrackCost(track);
    totalDecodedTrackCost_ = saturatingAdd(totalDecodedTrackCost_, cost);
    tracks_.insert_or_assign(key, StoredTrack{std::move(track), cost, ++nextTrackAccessOrder_, sizeGeneration_});
    // The new track can itself be evicted here. With a limit of 100, an unpinned track of 30 and a
    // new one of 150, the total of 180 drops to 150 and then to 0, so callers must not expect to
    // find what they just stored.
    trimTracksToCostLimitLocked();
}

void ActionFrameTrackCache::storeDecodedTrackLocked(const ActionFrameTrack& track, const Key& key) {
    storeTrackLocked(track, key);
    // The first frame is kept even when the track was evicted at once, so it can still be shown
    // while the track is decoded again. An existing first frame is left in place.
    if (!track.frames.empty()) firstFrames_.try_emplace(key, track.frames.front());
}

std::int64_t ActionFrameTrackCache::saturatedSumOfTrackCostsLocked() const {
    std::int64_t total = 0;
    // Saturating addition here keeps this sum consistent with the total built up one track at a
    // time.
    for (const auto& [key, stored] : tracks_) total = saturatingAdd(total, stored.cost);
    return total;
}

void ActionFrameTrackCache::subtractRemovedCostLocked(std::int64_t cost) {
    // A saturated total no longer knows what it holds: count the remaining tracks again.
    totalDecodedTrackCost_ = totalDecodedTrackCost_ == largestInteger
                                 ? saturatedSumOfTrackCostsLocked()
                                 : std::max<std::int64_t>(0, totalDecodedTrackCost_ - cost);
}

void ActionFrameTrackCache::trimTracksToCostLimitLocked() {
    // Read once, since the limit cannot change while the lock is held. A total equal to the limit
    // is within budget.
    const auto limit = decodedTrackCostLimitLocked();
    while (totalDecodedTrackCost_ > limit) {
        auto oldest = tracks_.end();
        for (auto entry = tracks_.begin(); entry != tracks_.end(); ++entry) {
            // Pinned tracks are passed over but still count. With a limit of 100, a pinned track
            // of 40 and unpinned ones of 50 and 30, the older 50 goes and the total falls from 120
            // to 70.
            if (pinnedTrackCounts_.contains(entry->first)) continue;
            if (oldest == tracks_.end() || entry->second.accessOrder < oldest->second.accessOrder) oldest = entry;
        }
        // Everything left is pinned: over budget until something is unpinned, reset or stored.
        if (oldest == tracks_.end()) return;
        // Copied first because the erase invalidates the iterator.
        const auto cost = oldest->second.cost;
        tracks_.erase(oldest);
        subtractRemovedCostLocked(cost);
    }
}

DesktopBridgeFailure ActionFrameTrackCache::cancellationFailure() {
    // The code string is what isCancellation recognises, so the two must change together; the
    // message is free text.
    return DesktopBridgeFailure("frame_preparation_cancelled", "Action frame preparation was cancelled");
}

bool ActionFrameTrackCache::isCancellation(const DesktopBridgeFailure& failure) {
    // Lets a completion tell a withdrawn request from a real failure to prepare, by the code
    // alone.
    return failure.code == "frame_preparation_cancelled";
}

}  // namespace plovtern
