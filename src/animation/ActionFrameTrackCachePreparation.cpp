// Filling the track cache in the background: first frames, decoded tracks and geometries, one
// job per key and kind however many callers ask.
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "animation/ActionFrameDecoder.hpp"
#include "animation/ActionFrameGeometryCache.hpp"
#include "animation/ActionFrameTrackCache.hpp"
#include "animation/SharedDecodedFrames.hpp"
#include "localcache/ActionVersionCachePaths.hpp"
#include "platform/DoubleFormat.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Log.hpp"

namespace plovtern {

namespace {

constexpr double slowOperationSeconds = 0.03;
constexpr double slowFrameDecodeSeconds = 0.008;

std::string milliseconds(double seconds) { return formatDouble(seconds * 1000); }

void logSlowOperationIfNeeded(std::string_view operation, const ActionFrameSequence& sequence, double start,
                              double end) {
    const double elapsed = end - start;
    if (!(elapsed > slowOperationSeconds)) return;
    log("Plovtern action playback slow " + std::string(operation) + ": action=" + sequence.actionId + "/" +
        sequence.actionVersionId + ", frames=" + std::to_string(sequence.frameURLs.size()) +
        ", durationMs=" + milliseconds(elapsed));
}

// Whatever the work threw, as the failure its waiters receive.
template <class T, class Work>
ActionFramePreparationResult<T> outcomeOf(Work& work) {
    using Result = ActionFramePreparationResult<T>;
    try {
        return Result(std::in_place_index<0>, work());
    } catch (const DesktopBridgeFailure& failure) {
        return Result(std::in_place_index<1>, failure);
    } catch (const std::exception& error) {
        return Result(std::in_place_index<1>, DesktopBridgeFailure("frame_playback_failed", error.what()));
    } catch (...) {
        return Result(std::in_place_index<1>, DesktopBridgeFailure("frame_playback_failed", "Unknown error"));
    }
}

}  // namespace

struct ActionFrameTrackCache::Jobs {
    using Cache = ActionFrameTrackCache;
    template <class T>
    using Completion = std::function<void(ActionFramePreparationResult<T>)>;
    template <class T>
    using PreparationsMember = Preparations<T> Cache::*;

    // Under the lock: joins the running preparation of the key, or starts one and returns its identity.
    // One running under an older decode size limit is taken over: its waiters get the new decode, and
    // the old job, no longer current, finishes without a word.
    template <class T>
    static std::optional<UUID> registerLocked(const Cache& cache, Preparations<T>& preparations, const Key& key,
                                              Completion<T> completion) {
        auto [entry, started] = preparations.try_emplace(key);
        entry->second.completions.push_back(std::move(completion));
        if (!started && entry->second.sizeGeneration == sizeGenerationOf<T>(cache)) return std::nullopt;
        entry->second.id = UUID::random();
        entry->second.sizeGeneration = sizeGenerationOf<T>(cache);
        return entry->second.id;
    }

    // Geometry does not depend on the size frames are decoded at; frames do.
    template <class T>
    static std::uint64_t sizeGenerationOf(const Cache& cache) {
        return std::is_same_v<T, ActionFrameTrackGeometry> ? 0 : cache.sizeGeneration_;
    }

    template <class T>
    static bool isCurrentLocked(const Preparations<T>& preparations, const Key& key, const UUID& id) {
        const auto found = preparations.find(key);
        return found != preparations.end() && found->second.id == id;
    }

    // One job of the common protocol: identity check, the work outside the lock, then, while the
    // identity still holds, the store and the waiting completions, which are called after the lock
    // is released with the one result they share. A job whose cache is gone or whose identity was
    // dropped stores nothing and calls nothing.
    template <class T, class Work, class Store>
    static void run(const std::weak_ptr<Cache>& weak, PreparationsMember<T> preparations, const Key& key,
                    const UUID& id, const ActionFrameSequence& sequence, const async::Clock& clock,
                    std::string_view operation, Work work, Store store) {
        {
            const auto cache = weak.lock();
            if (!cache) return;
            std::lock_guard guard(cache->lock_);
            if (!isCurrentLocked((*cache).*preparations, key, id)) return;
        }

        const bool diagnostics = diagnosticsOn();
        const double start = diagnostics ? clock.now() : 0;
        const auto result = outcomeOf<T>(work);
        if (diagnostics) logSlowOperationIfNeeded(operation, sequence, start, clock.now());

        const auto cache = weak.lock();
        if (!cache) return;
        std::vector<Completion<T>> completions;
        {
            std::lock_guard guard(cache->lock_);
            auto& running = (*cache).*preparations;
            const auto found = running.find(key);
            if (found == running.end() || found->second.id != id) return;
            completions = std::move(found->second.completions);
            // Decoded under a limit that has changed since: good for its waiters, not for keeping.
            const bool storable = found->second.sizeGeneration == sizeGenerationOf<T>(*cache);
            running.erase(found);
            if (const auto* value = std::get_if<T>(&result); value && storable) store(*cache, *value);
        }
        for (auto& completion : completions) completion(result);
    }

    // The stored first frame of the key, if the cache is still there and has one.
    static std::optional<ActionFrame> storedFirstFrame(const std::weak_ptr<Cache>& weak, const Key& key) {
        const auto cache = weak.lock();
        if (!cache) return std::nullopt;
        std::lock_guard guard(cache->lock_);
        if (const auto found = cache->firstFrames_.find(key); found != cache->firstFrames_.end()) return found->second;
        return std::nullopt;
    }

    // The frame at `position`, shared with another window that decoded the same file at the same size, else
    // decoded and offered for sharing. Frame decodes always go by the compiled-in policy, bounded by the
    // manifest's frame size; a file already read is not read again.
    static ActionFrame decodeOrShareFrame(const ActionFrameSequence& sequence, std::size_t position,
                                          const std::optional<std::string>& bytes, bool includesHitTestMask,
                                          const std::optional<DesktopRenderFrameSizeLimit>& sizeLimit) {
        const auto frameIndex = static_cast<std::int64_t>(position + 1);
        const auto& policy = DesktopPolicyProvider::fallback();
        // Unreadable: the decoder says what is wrong with the file.
        if (!bytes) return ActionFrameDecoder::decodeFrame(sequence, frameIndex, includesHitTestMask, policy, sizeLimit);
        auto& shared = SharedDecodedFrames::process();
        const auto key = SharedDecodedFrames::Key::of(sequence.frameURLs[position].string(), *bytes, includesHitTestMask,
                                                      sizeLimit, sequence.manifest.frameSize);
        if (auto frame = shared.find(key)) return std::move(*frame);
        auto frame = ActionFrameDecoder::decodeFrameBytes(*bytes, frameIndex, includesHitTestMask, policy, sizeLimit,
                                                          sequence.manifest.frameSize);
        shared.remember(key, frame);
        return frame;
    }

    static std::optional<std::string> frameBytes(const ActionFrameSequence& sequence, std::size_t position) {
        try {
            return readFileIfExists(sequence.frameURLs[position]);
        } catch (const std::exception&) {
            return std::nullopt;  // the decoder says what is wrong with the file
        }
    }

    static ActionFrame decodeFirstFrame(const ActionFrameSequence& sequence,
                                        const std::optional<DesktopRenderFrameSizeLimit>& sizeLimit) {
        if (sequence.frameURLs.empty()) {
            throw DesktopBridgeFailure("frame_index_out_of_range", "Frame index is outside sequence range");
        }
        return decodeOrShareFrame(sequence, 0, frameBytes(sequence, 0), true, sizeLimit);
    }

    // Every frame in order, reusing an already decoded first frame; the first failure ends it.
    static ActionFrameTrack decodeTrack(const ActionFrameSequence& sequence,
                                        std::optional<ActionFrame> preparedFirstFrame,
                                        const std::optional<DesktopRenderFrameSizeLimit>& sizeLimit,
                                        const async::Clock& clock) {
        const bool diagnostics = diagnosticsOn();
        const double start = diagnostics ? clock.now() : 0;
        const auto frameCount = sequence.frameURLs.size();
        std::vector<ActionFrame> frames;
        frames.reserve(frameCount);
        // Art often holds a pose for a few frames with the same file. Such a frame shares the image decoded
        // for its first copy: it costs no memory twice, and showing it after its twin draws nothing.
        std::map<std::string, std::size_t> decodedPositionByBytes;
        for (std::size_t position = 0; position < frameCount; ++position) {
            if (position == 0 && preparedFirstFrame) {
                frames.push_back(std::move(*preparedFirstFrame));
                continue;
            }
            auto bytes = frameBytes(sequence, position);
            if (bytes) {
                if (const auto twin = decodedPositionByBytes.find(*bytes); twin != decodedPositionByBytes.end()) {
                    frames.push_back(frames[twin->second]);
                    continue;
                }
            }
            const double frameStart = diagnostics ? clock.now() : 0;
            auto frame = decodeOrShareFrame(sequence, position, bytes, false, sizeLimit);
            if (diagnostics) {
                const double elapsed = clock.now() - frameStart;
                if (elapsed > slowFrameDecodeSeconds) {
                    log("Plovtern action playback slow frame decode: action=" + sequence.actionId + "/" +
                        sequence.actionVersionId + ", frame=" + std::to_string(position + 1) + "/" +
                        std::to_string(frameCount) + ", durationMs=" + milliseconds(elapsed));
                }
            }
            if (bytes) decodedPositionByBytes.emplace(std::move(*bytes), frames.size());
            frames.push_back(std::move(frame));
        }
        if (diagnostics) logSlowOperationIfNeeded("decode track", sequence, start, clock.now());
        return ActionFrameTrack{sequence, std::move(frames)};
    }

    // The geometry's track when the caller had none: the cached one, else a decode that is stored
    // while the geometry preparation is still current.
    static ActionFrameTrack cachedOrDecodeTrack(const std::weak_ptr<Cache>& weak, const ActionFrameSequence& sequence,
                                                const Key& key, const UUID& geometryPreparationID,
                                                const std::optional<DesktopRenderFrameSizeLimit>& sizeLimit,
                                                const async::Clock& clock) {
        if (const auto cache = weak.lock()) {
            std::lock_guard guard(cache->lock_);
            if (auto track = cache->cachedTrackLocked(key)) return std::move(*track);
        }
        const bool diagnostics = diagnosticsOn();
        const double start = diagnostics ? clock.now() : 0;
        auto track = decodeTrack(sequence, storedFirstFrame(weak, key), sizeLimit, clock);
        if (diagnostics) logSlowOperationIfNeeded("geometry fallback track decode", sequence, start, clock.now());
        if (const auto cache = weak.lock()) {
            std::lock_guard guard(cache->lock_);
            if (isCurrentLocked(cache->geometryPreparations_, key, geometryPreparationID) &&
                cache->frameDecodeSizeLimit_ == sizeLimit) {
                cache->storeDecodedTrackLocked(track, key);
            }
        }
        return track;
    }

    // The geometry file beside the frames when it is valid; otherwise rebuilt from a track and
    // written again (a write that fails costs only the next read).
    static ActionFrameTrackGeometry readOrBuildGeometry(const std::weak_ptr<Cache>& weak,
                                                        const ActionFrameSequence& sequence, const Key& key,
                                                        const UUID& id, const DesktopPolicyProvider& policyProvider,
                                                        const std::optional<ActionFrameTrack>& preparedTrack,
                                                        const std::optional<DesktopRenderFrameSizeLimit>& sizeLimit,
                                                        const async::Clock& clock) {
        const auto fileURL =
            appendingPathComponent(sequence.actionVersionDirectory, policyProvider.policy.frameGeometry.fileName);
        try {
            return ActionFrameGeometryCache::read(sequence, fileURL, std::nullopt, policyProvider);
        } catch (...) {
            // Missing, stale or damaged: rebuilt below.
        }
        const auto track =
            preparedTrack ? *preparedTrack : cachedOrDecodeTrack(weak, sequence, key, id, sizeLimit, clock);
        const auto payload =
            ActionFrameGeometryCache::makePayload(std::nullopt, sequence, track.frames, policyProvider);
        try {
            ActionFrameGeometryCache::write(payload, fileURL, policyProvider);
        } catch (...) {
            // The geometry is still good for this run.
        }
        return payload.trackGeometry();
    }
};

void ActionFrameTrackCache::prepareFirstFrame(const ActionFrameSequence& sequence,
                                              ActionFrameTrackPreparePriority priority,
                                              FirstFrameCompletion completion) {
    const auto key = keyFor(sequence);
    std::optional<ActionFrame> cached;
    std::optional<UUID> started;
    std::optional<DesktopRenderFrameSizeLimit> sizeLimit;
    {
        std::lock_guard guard(lock_);
        if (const auto found = firstFrames_.find(key); found != firstFrames_.end()) {
            cached = found->second;
        } else if (auto track = cachedTrackLocked(key); track && !track->frames.empty()) {
            cached = std::move(track->frames.front());
        } else {
            started = Jobs::registerLocked(*this, firstFramePreparations_, key, std::move(completion));
            sizeLimit = frameDecodeSizeLimit_;
        }
    }
    if (cached) {
        completion(std::move(*cached));
        return;
    }
    if (!started) return;

    // A background first frame queues behind track decodes; an interactive one has its own queue.
    auto& queue = priority == ActionFrameTrackPreparePriority::interactive ? *queues_.firstFrame : *queues_.track;
    queue.post(
        [weak = weak_from_this(), key, id = *started, sequence, sizeLimit, clock = &queue] {
            Jobs::run<ActionFrame>(
                weak, &ActionFrameTrackCache::firstFramePreparations_, key, id, sequence, *clock, "prepare first frame",
                [&] { return Jobs::decodeFirstFrame(sequence, sizeLimit); },
                [&](ActionFrameTrackCache& cache, const ActionFrame& frame) {
                    cache.firstFrames_.insert_or_assign(key, frame);
                });
        });
}

void ActionFrameTrackCache::prepare(const ActionFrameSequence& sequence, ActionFrameTrackPreparePriority,
                                    TrackCompletion completion) {
    const auto key = keyFor(sequence);
    std::optional<ActionFrameTrack> cached;
    std::optional<UUID> started;
    std::optional<DesktopRenderFrameSizeLimit> sizeLimit;
    {
        std::lock_guard guard(lock_);
        cached = cachedTrackLocked(key);
        if (!cached) started = Jobs::registerLocked(*this, trackPreparations_, key, std::move(completion));
        sizeLimit = frameDecodeSizeLimit_;
    }
    if (cached) {
        completion(std::move(*cached));
        return;
    }
    if (!started) return;

    auto& queue = *queues_.track;
    queue.post(
        [weak = weak_from_this(), key, id = *started, sequence, sizeLimit, clock = &queue] {
            Jobs::run<ActionFrameTrack>(
                weak, &ActionFrameTrackCache::trackPreparations_, key, id, sequence, *clock, "prepare track",
                [&] { return Jobs::decodeTrack(sequence, Jobs::storedFirstFrame(weak, key), sizeLimit, *clock); },
                [&](ActionFrameTrackCache& cache, const ActionFrameTrack& track) {
                    cache.storeDecodedTrackLocked(track, key);
                });
        });
}

void ActionFrameTrackCache::prepareGeometry(const ActionFrameSequence& sequence, ActionFrameTrackPreparePriority,
                                            std::optional<ActionFrameTrack> preparedTrack,
                                            GeometryCompletion completion) {
    const auto key = keyFor(sequence);
    std::optional<ActionFrameTrackGeometry> cached;
    std::optional<UUID> started;
    std::optional<DesktopPolicyProvider> policyProvider;
    std::optional<DesktopRenderFrameSizeLimit> sizeLimit;
    {
        std::lock_guard guard(lock_);
        if (const auto found = geometries_.find(key); found != geometries_.end()) {
            cached = found->second;
        } else {
            started = Jobs::registerLocked(*this, geometryPreparations_, key, std::move(completion));
            if (started) policyProvider = policyProvider_;
            sizeLimit = frameDecodeSizeLimit_;
        }
    }
    if (cached) {
        completion(std::move(*cached));
        return;
    }
    if (!started) return;

    auto& queue = *queues_.geometry;
    queue.post([weak = weak_from_this(), key, id = *started, sequence, policyProvider = std::move(*policyProvider),
                preparedTrack = std::move(preparedTrack), sizeLimit, clock = &queue] {
        Jobs::run<ActionFrameTrackGeometry>(
            weak, &ActionFrameTrackCache::geometryPreparations_, key, id, sequence, *clock, "prepare geometry",
            [&] {
                return Jobs::readOrBuildGeometry(weak, sequence, key, id, policyProvider, preparedTrack, sizeLimit,
                                                 *clock);
            },
            [&](ActionFrameTrackCache& cache, const ActionFrameTrackGeometry& geometry) {
                cache.geometries_.insert_or_assign(key, geometry);
            });
    });
}

void ActionFrameTrackCache::prepare(const std::vector<ActionFrameSequence>& sequences) {
    using Priority = ActionFrameTrackPreparePriority;
    // The chain holds the cache weakly, so waiting completions never keep it alive.
    for (const auto& sequence : sequences) {
        prepareFirstFrame(sequence, Priority::background,
                          [weak = weak_from_this(), sequence](ActionFramePreparationResult<ActionFrame> firstFrame) {
                              if (!std::holds_alternative<ActionFrame>(firstFrame)) return;
                              const auto cache = weak.lock();
                              if (!cache) return;
                              cache->prepare(sequence, Priority::background,
                                             [weak, sequence](ActionFramePreparationResult<ActionFrameTrack> track) {
                                                 auto* decoded = std::get_if<ActionFrameTrack>(&track);
                                                 if (!decoded) return;
                                                 const auto cache = weak.lock();
                                                 if (!cache) return;
                                                 cache->prepareGeometry(sequence, Priority::background,
                                                                        std::move(*decoded), [](auto) {});
                                             });
                          });
    }
}

}  // namespace plovtern
