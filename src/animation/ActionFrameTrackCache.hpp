#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "animation/ActionFrame.hpp"
#include "animation/DesktopRenderPerformanceProfile.hpp"
#include "localcache/ActionFrameSequence.hpp"
#include "localcache/InstalledPetRuntimeIndex.hpp"
#include "platform/UUID.hpp"
#include "platform/async/Executor.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

class Environment;

// A preparation's outcome: the prepared value or why there is none.
template <class T>
using ActionFramePreparationResult = std::variant<T, DesktopBridgeFailure>;

enum class ActionFrameTrackPreparePriority { interactive, background };

// The three background queues every track cache of the process shares.
struct ActionFrameTrackQueues {
    std::shared_ptr<async::Executor> firstFrame;  // interactive first frames, two wide
    std::shared_ptr<async::Executor> track;       // track decodes and background first frames, one wide
    std::shared_ptr<async::Executor> geometry;    // geometry files, one wide

    // "Plovtern.ActionFrameTrackCache.firstFrame", ".track", ".geometry"; created on first use.
    static const ActionFrameTrackQueues& shared();
    // Stops the shared queues' threads (what is queued is dropped): the program's last step before it
    // returns from main. Nothing is created when they never were.
    static void shutDownShared();
    // The same, waiting for running work only until `deadline`; false when some still ran then.
    static bool shutDownSharedBy(std::chrono::steady_clock::time_point deadline);
};

// One pet window's decoded frames: first frames, whole decoded tracks (within a byte budget,
// least recently used evicted first unless pinned) and track geometries, keyed by the source
// action version's folder. Thread-safe; its lock is held only for map work.
class ActionFrameTrackCache : public std::enable_shared_from_this<ActionFrameTrackCache> {
public:
    using FirstFrameCompletion = std::function<void(ActionFramePreparationResult<ActionFrame>)>;
    using TrackCompletion = std::function<void(ActionFramePreparationResult<ActionFrameTrack>)>;
    using GeometryCompletion = std::function<void(ActionFramePreparationResult<ActionFrameTrackGeometry>)>;

    // No cost limit: this machine's profile budget. A negative limit counts as 0.
    static std::shared_ptr<ActionFrameTrackCache> make(
        DesktopPolicyProvider policyProvider, std::optional<std::int64_t> decodedTrackCostLimit = std::nullopt,
        std::optional<DesktopRenderFrameSizeLimit> frameDecodeSizeLimit = std::nullopt,
        ActionFrameTrackQueues queues = ActionFrameTrackQueues::shared());
    // Completions still waiting are completed with a cancellation failure.
    ~ActionFrameTrackCache();

    void updatePolicyProvider(DesktopPolicyProvider policyProvider);

    // Frames decoded from now on are no larger than `limit` (nullopt: full size), so a window decodes
    // at the size it draws. On a change, the tracks and first frames decoded under the old limit are
    // dropped (a pinned track stays until it is unpinned or decoded again), and a preparation still
    // running under it stores nothing: whoever asks again gets a fresh decode, whoever waits already
    // gets that fresh decode too. False when the limit was already this one.
    bool setFrameDecodeSizeLimit(std::optional<DesktopRenderFrameSizeLimit> limit);

    // Lookups. cachedTrack counts as a use of the track; the others do not.
    std::optional<ActionFrameTrack> cachedTrack(const ActionFrameSequence& sequence);
    std::optional<ActionFrameTrackGeometry> cachedGeometry(const ActionFrameSequence& sequence);
    std::optional<ActionFrame> cachedFirstFrame(const ActionFrameSequence& sequence);

    // A pinned track is never evicted. Pins count; unpinning trims at once.
    void pinDecodedTracks(const std::vector<ActionFrameSequence>& sequences);
    void unpinDecodedTracks(const std::vector<ActionFrameSequence>& sequences);

    // Keeps only what belongs to the index's actions (or their sources). Completions waiting on
    // dropped entries are completed with a cancellation failure.
    void resetKeepingSourceActions(const InstalledPetRuntimeIndex& index);

    // Each answers at once from the cache (synchronously, on the caller's thread) or joins or
    // starts one background preparation per key; completions may run on any thread, never under
    // the cache's lock.
    void prepareFirstFrame(const ActionFrameSequence& sequence, ActionFrameTrackPreparePriority priority,
                           FirstFrameCompletion completion);
    void prepare(const ActionFrameSequence& sequence, ActionFrameTrackPreparePriority priority,
                 TrackCompletion completion);
    void prepareGeometry(const ActionFrameSequence& sequence, ActionFrameTrackPreparePriority priority,
                         std::optional<ActionFrameTrack> preparedTrack, GeometryCompletion completion);
    // Warms first frame, track and geometry of each sequence in the background; failures are dropped.
    void prepare(const std::vector<ActionFrameSequence>& sequences);

    // For diagnostics and tests.
    std::int64_t totalDecodedTrackCost() const;
    // The budget in force: the one given (or the machine's), and under a decode size limit no more than
    // framesKeptAtSizeLimit frames of that size, so a small window keeps a small working set.
    std::int64_t decodedTrackCostLimit() const;
    // About a pet's pinned actions and four or five more tracks: with fewer, most actions a pet plays were
    // decoded again each time (two pets cost half as much processor again).
    static constexpr std::int64_t framesKeptAtSizeLimit = 160;
    std::optional<DesktopRenderFrameSizeLimit> frameDecodeSizeLimit() const;

    // Bytes per row times height, summed over the frames' distinct images, saturating at the largest int64.
    static std::int64_t decodedTrackCost(const ActionFrameTrack& track);

    // What a completion dropped by a reset or by the cache's release receives: the question was
    // withdrawn, nothing failed to decode.
    static DesktopBridgeFailure cancellationFailure();
    static bool isCancellation(const DesktopBridgeFailure& failure);

    // The frame diagnostics switch: on only when PLOVTERN_FRAME_DIAGNOSTICS is exactly "1". The
    // caches read the process environment once; tests force the switch instead (nullopt goes back
    // to the environment's answer).
    static bool frameDiagnosticsEnabled(const Environment& environment);
    static void overrideFrameDiagnosticsForTesting(std::optional<bool> enabled);

    // Private state and operations: the implementation declares them below this line.
private:
    ActionFrameTrackCache(DesktopPolicyProvider policyProvider, std::int64_t decodedTrackCostLimit,
                          std::optional<DesktopRenderFrameSizeLimit> frameDecodeSizeLimit,
                          ActionFrameTrackQueues queues);

    // Tests store hand-made tracks through storeTrackLocked to check costs, eviction and pins.
    friend struct ActionFrameTrackCacheTestAccess;
    // The background jobs (ActionFrameTrackCachePreparation.cpp).
    struct Jobs;

    // Where a sequence's prepared data lives: the source action version and its folder, so a
    // derived action shares the entries of its source.
    struct Key {
        std::string sourceActionId;
        std::string sourceActionVersionId;
        std::string actionVersionDirectoryPath;

        auto operator<=>(const Key&) const = default;
    };

    struct StoredTrack {
        ActionFrameTrack track;
        std::int64_t cost = 0;
        std::uint64_t accessOrder = 0;  // larger is more recent
        std::uint64_t sizeGeneration = 0;  // the decode size limit it was decoded under
    };

    // The one running preparation of a key: its identity, the decode size limit's generation it
    // decodes under, and the completions waiting for it.
    template <class T>
    struct Preparation {
        UUID id;
        std::uint64_t sizeGeneration = 0;
        std::vector<std::function<void(ActionFramePreparationResult<T>)>> completions;
    };
    template <class T>
    using Preparations = std::map<Key, Preparation<T>>;

    // Completions taken out of the maps, to be completed as cancelled once the lock is released.
    struct DroppedCompletions {
        std::vector<TrackCompletion> tracks;
        std::vector<FirstFrameCompletion> firstFrames;
        std::vector<GeometryCompletion> geometries;

        void cancelAll();
    };

    static Key keyFor(const ActionFrameSequence& sequence);
    static Key keyFor(const InstalledPetRuntimeAction& action);
    static bool diagnosticsOn();

    // The *Locked operations expect lock_ to be held and never take it.
    // A hit counts as the most recent use of the track.
    std::optional<ActionFrameTrack> cachedTrackLocked(const Key& key);
    void storeTrackLocked(ActionFrameTrack track, const Key& key);
    // Stores a freshly decoded track and keeps its first frame when none is stored yet.
    void storeDecodedTrackLocked(const ActionFrameTrack& track, const Key& key);
    std::int64_t decodedTrackCostLimitLocked() const;
    void trimTracksToCostLimitLocked();
    std::int64_t saturatedSumOfTrackCostsLocked() const;
    // Call after the track is gone from tracks_.
    void subtractRemovedCostLocked(std::int64_t cost);

    const std::int64_t decodedTrackCostLimit_;
    // The last release of a cache may happen on one of these threads, so someone besides the cache
    // must keep them alive (the shared pools live for the whole process).
    const ActionFrameTrackQueues queues_;
    mutable std::mutex lock_;
    DesktopPolicyProvider policyProvider_;
    std::optional<DesktopRenderFrameSizeLimit> frameDecodeSizeLimit_;
    std::uint64_t sizeGeneration_ = 0;  // counts the limit's changes
    std::map<Key, StoredTrack> tracks_;
    std::map<Key, std::int64_t> pinnedTrackCounts_;  // only counts of 1 or more
    std::int64_t totalDecodedTrackCost_ = 0;         // saturating sum of the tracks' costs
    std::uint64_t nextTrackAccessOrder_ = 0;         // last stamp handed out; wraps
    std::map<Key, ActionFrame> firstFrames_;
    std::map<Key, ActionFrameTrackGeometry> geometries_;
    Preparations<ActionFrameTrack> trackPreparations_;
    Preparations<ActionFrame> firstFramePreparations_;
    Preparations<ActionFrameTrackGeometry> geometryPreparations_;
};

}  // namespace plovtern
