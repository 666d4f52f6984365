#include "runtimehost/RuntimeActionCoordinator.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include "localcache/DesktopPetActionPlaybackResolver.hpp"
#include "localcache/DesktopPetInstallManifest.hpp"
#include "platform/ISO8601.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

// A first-come, first-served lock whose waiters are suspended tasks, not threads: an event holds it from
// reading the memory to merging the decision's writes, across the awaits in between. A waiter that is
// cancelled leaves the line; a holder that is cancelled or torn down passes the turn on.
class RuntimeActionCoordinator::MemoryTurnstile : public std::enable_shared_from_this<MemoryTurnstile> {
    struct Grant {
        std::atomic<bool> owned{false};  // set once the turn was handed to this waiter
        std::uint64_t id = 0;
    };
    struct Waiter {
        std::shared_ptr<Grant> grant;
        std::shared_ptr<async::detail::Resumption> resumption;
        async::detail::KeepAlive keepAlive;
    };

public:
    // Released on destruction, whether the holder finished, failed or was cancelled.
    class Turn {
    public:
        explicit Turn(std::shared_ptr<MemoryTurnstile> turnstile) : turnstile_(std::move(turnstile)) {}
        Turn(Turn&& other) noexcept = default;
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (turnstile_) turnstile_->release();
        }

    private:
        std::shared_ptr<MemoryTurnstile> turnstile_;
    };

    class Awaiter : async::detail::ResumptionAwaiter {
    public:
        explicit Awaiter(std::shared_ptr<MemoryTurnstile> turnstile) : turnstile_(std::move(turnstile)) {}
        Awaiter(const Awaiter&) = delete;
        Awaiter& operator=(const Awaiter&) = delete;
        ~Awaiter() {
            // Handed the turn, but torn down before resuming to take it (its executor went away): pass it
            // on, or every later event would wait forever.
            if (grant_ && grant_->owned.load() && !taken_) turnstile_->release();
        }

        bool await_ready() {
            taken_ = turnstile_->tryAcquire();
            return taken_;
        }

        template <async::detail::RuntimePromise P>
        bool await_suspend(std::coroutine_handle<P> handle) {
            grant_ = std::make_shared<Grant>();
            // Once armed the task may resume on another thread: the registration touches only copies.
            return suspendOn(handle, [turnstile = turnstile_, grant = grant_](
                                         const std::shared_ptr<async::detail::Resumption>& resumption,
                                         async::detail::KeepAlive keepAlive, async::Executor&) {
                turnstile->enqueue(Waiter{grant, resumption, std::move(keepAlive)});
            });
        }

        Turn await_resume() {
            if (!taken_) {
                finishWait();  // throws when cancellation, not the turn, woke the task
                taken_ = true;
            }
            return Turn(turnstile_);
        }

    private:
        std::shared_ptr<MemoryTurnstile> turnstile_;
        std::shared_ptr<Grant> grant_;
        bool taken_ = false;
    };

    Awaiter acquire() { return Awaiter(shared_from_this()); }

private:
    bool tryAcquire() {
        std::lock_guard lock(mutex_);
        if (held_) return false;
        held_ = true;
        return true;
    }

    // Runs with the waiter's resumption armed.
    void enqueue(Waiter waiter) {
        {
            std::unique_lock lock(mutex_);
            if (held_) {
                auto& queued = waiters_.emplace_back(std::move(waiter));
                queued.grant->id = nextId_++;
                const auto id = queued.grant->id;
                const auto resumption = queued.resumption;
                lock.unlock();
                resumption->setCancelAction([weak = weak_from_this(), id] {
                    if (auto turnstile = weak.lock()) turnstile->leave(id);
                });
                return;
            }
            held_ = true;  // released between the first try and now
        }
        if (!handOver(waiter)) release();
    }

    // False when the waiter was cancelled first. The waiter's task is kept alive until its grant is
    // marked, so a task torn down instead of resumed sees the turn it has to pass on.
    static bool handOver(Waiter& waiter) {
        const auto keepAlive = waiter.keepAlive;
        if (!waiter.resumption->complete(std::move(waiter.keepAlive))) return false;
        waiter.grant->owned = true;
        return true;
    }

    void leave(std::uint64_t id) {
        Waiter removed;  // dropped after the lock: its keep-alive may destroy a task chain
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(waiters_.begin(), waiters_.end(),
                                        [id](const Waiter& waiter) { return waiter.grant->id == id; });
        if (found == waiters_.end()) return;
        removed = std::move(*found);
        waiters_.erase(found);
    }

    // Hands the turn to the first waiter still waiting, or frees it.
    void release() {
        for (;;) {
            Waiter next;
            {
                std::lock_guard lock(mutex_);
                if (waiters_.empty()) {
                    held_ = false;
                    return;
                }
                next = std::move(waiters_.front());
                waiters_.pop_front();
            }
            if (handOver(next)) return;
        }
    }

    std::mutex mutex_;
    bool held_ = false;
    std::deque<Waiter> waiters_;
    std::uint64_t nextId_ = 1;
};

namespace {

// One turnstile per memory store, however many coordinators are built over it.
template <class T>
std::shared_ptr<T> turnstileForStore(const std::shared_ptr<RuntimeMemoryStoring>& store) {
    if (!store) return std::make_shared<T>();
    static std::mutex mutex;
    static std::map<std::weak_ptr<RuntimeMemoryStoring>, std::weak_ptr<T>, std::owner_less<>> byStore;
    std::lock_guard lock(mutex);
    std::erase_if(byStore, [](const auto& entry) { return entry.first.expired() || entry.second.expired(); });
    auto& slot = byStore[store];
    if (auto existing = slot.lock()) return existing;
    auto created = std::make_shared<T>();
    slot = created;
    return created;
}

double clampedSample(double value) {
    if (!std::isfinite(value)) return 0;
    return std::clamp(value, 0.0, 1.0);
}

double defaultRandomSample() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

std::string occurredAtText(const std::function<double()>& dateProvider) {
    using namespace std::chrono;
    if (!dateProvider) return formatISO8601(system_clock::now(), true);
    // To the microsecond first: a double of today's seconds is a hair off its milliseconds (x.123 may be
    // x.12299999), and the format truncates.
    const auto sinceEpoch = round<microseconds>(duration<double>(dateProvider()));
    return formatISO8601(system_clock::time_point(duration_cast<system_clock::duration>(sinceEpoch)), true);
}

// The snapshot's signals, 8 random samples unless it brings its own, then the host signals over them.
JSONObject runtimeSignals(const DesktopRuntimeSnapshotPayload& snapshot, const JSONObject& hostSignals,
                          const std::function<double()>& randomSampleProvider) {
    JSONObject signals = snapshot.runtimeSignals;
    if (!signals.contains("runtime.randomSample")) {
        JSONValue::Array samples;
        samples.reserve(8);
        for (int i = 0; i < 8; ++i) {
            samples.emplace_back(clampedSample(randomSampleProvider ? randomSampleProvider() : defaultRandomSample()));
        }
        signals["runtime.randomSample"] = JSONValue(std::move(samples));
    }
    for (const auto& [key, value] : hostSignals) signals.insert_or_assign(key, value);
    return signals;
}

struct NormalizedRuntimeInputState {
    std::string state;
    std::optional<std::string> currentActionId;
};

// The memory knows the latest state and action; the snapshot only what was last reported.
NormalizedRuntimeInputState normalizedRuntimeInputState(const DesktopRuntimeSnapshotPayload& snapshot,
                                                        const JSONObject& memory) {
    NormalizedRuntimeInputState normalized{snapshot.state, snapshot.currentActionId};
    if (const auto state = memory.find("runtime.state"); state != memory.end() && state->second.string()) {
        normalized.state = *state->second.string();
    }
    if (const auto current = memory.find("runtime.currentActionId"); current != memory.end()) {
        // A null here means "nothing playing", whatever the snapshot says.
        normalized.currentActionId =
            current->second.string() ? std::optional<std::string>(*current->second.string()) : std::nullopt;
    }
    return normalized;
}

}  // namespace

RuntimeActionCoordinator::RuntimeActionCoordinator(Services services)
    : services_(std::move(services)), memoryTurnstile_(turnstileForStore<MemoryTurnstile>(services_.memoryStore)) {}

async::Task<std::optional<ActionVersionInstallResult>> RuntimeActionCoordinator::runEvent(RuntimeEventKind kind,
                                                                                          JSONObject payload,
                                                                                          JSONObject signalOverrides,
                                                                                          bool resolvePlayback) {
    const JSONValue snapshotJSON = co_await services_.stateProvider->getSnapshot();
    const auto snapshot =
        DesktopRuntimeSnapshotPayload::read(snapshotJSON, services_.petId, services_.policyProvider);
    const std::string petId = services_.petId.value_or(snapshot.selectedPetId);

    JSONValue capabilityReport =
        services_.capabilityReportProvider
            ? services_.capabilityReportProvider->capabilityReport(petId, snapshot.capabilityReport)
            : snapshot.capabilityReport;

    JSONObject hostSignals;
    if (services_.runtimeSignalProvider) hostSignals = co_await services_.runtimeSignalProvider();
    for (auto& [key, value] : signalOverrides) hostSignals.insert_or_assign(key, std::move(value));
    JSONObject signals = runtimeSignals(snapshot, hostSignals, services_.randomSampleProvider);

    const RuntimeEventInput event(kind, std::move(payload), occurredAtText(services_.dateProvider));

    NormalizedRuntimeInputState normalized;
    RuntimeDecision decision;
    {
        // From reading the memory to storing the writes, one event of this pet at a time: another event's
        // decision made from the same memory would otherwise overwrite these writes.
        const auto turn = co_await memoryTurnstile_->acquire();
        RuntimeMemorySnapshot memory =
            co_await services_.memoryStore->snapshotWithText(services_.decisionProvider->writesMemoryFromText());
        normalized = normalizedRuntimeInputState(snapshot, memory.memory);
        RuntimeDecisionInput input{normalized.state,        normalized.currentActionId,  event,
                                   std::move(signals),      std::move(memory.memory),    std::move(capabilityReport),
                                   std::move(memory.text)};
        decision = co_await services_.decisionProvider->decideRuntime(std::move(input));
        JSONObject writes = decision.memoryWrites;
        co_await services_.memoryStore->merge(std::move(writes));
    }

    // The report takes the decision over when nothing below reads it again.
    const bool decisionNeededAfterReport = resolvePlayback && decision.request;
    RuntimeDecisionReportInput decided{petId,
                                       event.type,
                                       event.occurredAt,
                                       decisionNeededAfterReport ? decision : std::move(decision),
                                       std::nullopt,
                                       std::nullopt};
    co_await services_.reportProvider->reportRuntimeDecision(std::move(decided));

    if (!decisionNeededAfterReport) co_return std::nullopt;
    if (decision.request->type == "playAction" && normalized.currentActionId == decision.request->actionId) {
        co_return std::nullopt;  // already playing
    }

    // The core has just recorded the action as playing. Unless it reaches the caller to play, the record would
    // hold the core's playback gate shut for lower-priority decisions: tell the core the playback is over.
    const auto recorded = recordedPlaybackActionId(decision);
    std::optional<ActionVersionInstallResult> playable;
    std::exception_ptr failure;
    try {
        auto resolving = resolvePlayable(petId, event, std::move(decision));
        playable = co_await std::move(resolving);
    } catch (...) {
        failure = std::current_exception();
    }
    const bool cancelled = failure && async::isCancellation(failure);
    if (!playable && recorded && !cancelled && !(co_await async::cancellationRequested())) {
        try {
            auto finished = runEvent(RuntimeEventKind::playbackFinished, completionPayload(recorded), JSONObject{},
                                     false);
            co_await std::move(finished);
        } catch (...) {
            // The event's own outcome is what the caller hears.
        }
    }
    if (failure) std::rethrow_exception(failure);
    co_return playable;
}

std::optional<std::string> RuntimeActionCoordinator::recordedPlaybackActionId(const RuntimeDecision& decision) {
    const auto written = decision.memoryWrites.find("runtime.activePlayback");
    if (written == decision.memoryWrites.end() || !written->second.object()) return std::nullopt;
    const auto& record = *written->second.object();
    const auto actionId = record.find("actionId");
    if (actionId != record.end() && actionId->second.string()) return *actionId->second.string();
    return decision.request ? std::optional<std::string>(decision.request->actionId) : std::nullopt;
}

async::Task<std::optional<ActionVersionInstallResult>> RuntimeActionCoordinator::resolvePlayable(
    std::string petId, RuntimeEventInput event, RuntimeDecision decision) {
    const RuntimePlayRequest request = *decision.request;
    if (request.type != "playAction") {
        throw DesktopBridgeFailure("runtime_request_unsupported", "Runtime request is not supported");
    }

    const JSONValue manifestJSON = co_await services_.stateProvider->getInstallManifest(petId);
    if (services_.installManifestCache) services_.installManifestCache->cacheInstallManifest(petId, manifestJSON);
    // Manifests are read with the compiled-in policy, whatever policy this pet's runtime was given.
    auto manifest = DesktopPetInstallManifest::fromJSON(manifestJSON, DesktopPolicyProvider::fallback());

    const DesktopPetActionPlaybackResolver resolver{services_.installer};
    const auto installed =
        co_await resolver.installPlayableAction(petId, std::move(manifest), request.actionId, request.fallbackAction);
    if (!installed) co_return std::nullopt;
    auto playable = installed->withRuntimePlayback(request, decision.effects);

    RuntimeDecisionReportInput played{petId,    event.type, event.occurredAt, std::move(decision), playable.actionId,
                                      playable.actionVersionId};
    co_await services_.reportProvider->reportRuntimeDecision(std::move(played));
    co_return playable;
}

JSONObject RuntimeActionCoordinator::locomotionSignalOverrides(const std::string& direction, double distance,
                                                               double duration) {
    const auto notNegative = [](double value) { return std::isfinite(value) && value >= 0 ? value : 0.0; };
    const double directionX = direction == "left" ? -1 : 1;
    return {
        {"locomotion.directionX", JSONValue(directionX)},
        {"locomotion.distance", JSONValue(notNegative(distance))},
        {"locomotion.duration", JSONValue(notNegative(duration))},
        {"locomotion.canMoveLeft", JSONValue(directionX < 0 ? 1.0 : 0.0)},
        {"locomotion.canMoveRight", JSONValue(directionX > 0 ? 1.0 : 0.0)},
    };
}

JSONObject RuntimeActionCoordinator::completionPayload(const std::optional<std::string>& actionId) {
    if (!actionId || actionId->empty()) return {};
    return {{"actionId", JSONValue(*actionId)}};
}

async::Task<void> RuntimeActionCoordinator::updateMemory(
    std::shared_ptr<RuntimeMemoryStoring> store, std::function<JSONObject(const JSONObject& memory)> writesFor) {
    const auto turnstile = turnstileForStore<MemoryTurnstile>(store);
    const auto turn = co_await turnstile->acquire();
    const JSONObject memory = co_await store->snapshot();
    JSONObject writes = writesFor(memory);
    if (!writes.empty()) co_await store->merge(std::move(writes));
}

}  // namespace plovtern
