#pragma once

// The one background loop that brings local changes to the cloud service and keeps the device's sync
// checkpoint current: a run at once, then one run a fixed pause after the end of each run. A run claims a
// batch of due outbox operations, sends them in one request and records per operation what the service's
// receipt said; a failed request puts the batch back with exponential, capped and jittered backoff, and a
// batch the service refuses for good stays failed instead of being sent forever. Runs that did not fail also
// pull the server's sync state and confirm the version seen as the checkpoint, no sooner than a fixed time
// after the last success, and never confirm a version below the one already confirmed. Refreshes that fail
// back off like a failed batch. A failure that lasts is logged once, again when it changes, and its end once.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync/DesktopOutboxSyncStoring.hpp"
#include "sync/DesktopOutboxSyncing.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Async.hpp"

namespace plovtern {

struct DesktopOutboxSyncWorkerConfiguration {
    // Most operations claimed and sent per run.
    int batchSize = 10;
    // Pause after the end of each run.
    std::uint64_t intervalNanoseconds = 5'000'000'000;
    // First retry delay after a failed request; doubles per earlier failure.
    std::uint64_t retryBaseDelayNanoseconds = 5'000'000'000;
    // Longest retry delay.
    std::uint64_t retryMaxDelayNanoseconds = 60'000'000'000;
    // Least time between two successful checkpoint refreshes.
    std::uint64_t checkpointIntervalNanoseconds = 30'000'000'000;
    // Up to this share of a retry delay is taken off at random, so devices that failed together (the service
    // was down) do not all come back in the same second. 0 gives the plain doubling.
    double retryJitterFraction = 0.2;

    // The application's values.
    static DesktopOutboxSyncWorkerConfiguration standard() { return {}; }
};

class DesktopOutboxSyncWorker {
public:
    using OnOutboxChanged = std::function<void()>;
    using Logger = std::function<void(const std::string&)>;
    using Now = std::function<std::chrono::system_clock::time_point()>;
    // A number in [0, 1), for the jitter.
    using UnitRandom = std::function<double()>;

    // The operation types the worker sends; others are marked failed without a request.
    static const std::set<std::string, std::less<>>& allowedOperationTypes();

    // Writes the text unchanged to the log.
    static Logger systemLogger();

    // `pool` runs the loop (and with it the store calls, which block it); `main` runs onOutboxChanged. Both
    // must outlive the worker's loop. `now` stamps retry times; `unitRandom` draws the jitter.
    DesktopOutboxSyncWorker(std::shared_ptr<DesktopOutboxSyncStoring> store,
                            std::shared_ptr<DesktopOutboxSyncing> syncClient,
                            DesktopOutboxSyncWorkerConfiguration configuration, OnOutboxChanged onOutboxChanged,
                            async::Executor& pool, async::Executor& main, Logger logger = systemLogger(),
                            Now now = [] { return std::chrono::system_clock::now(); }, UnitRandom unitRandom = {});
    // Cancels the loop.
    ~DesktopOutboxSyncWorker();
    DesktopOutboxSyncWorker(const DesktopOutboxSyncWorker&) = delete;
    DesktopOutboxSyncWorker& operator=(const DesktopOutboxSyncWorker&) = delete;

    // Returns operations left "syncing" to "pending" and starts the loop; does nothing while a loop exists.
    void start();
    // Cancels the loop and forgets it; harmless when none runs.
    void stop();
    bool isRunning() const { return !task_.isEmpty(); }

    // The delay before a batch that failed is sent again, for an operation that had failed `retryCount`
    // times before: base x 2^min(retryCount, 8), capped, less up to the jitter share (`unitRandom` of it).
    static std::uint64_t retryDelayNanoseconds(const DesktopOutboxSyncWorkerConfiguration& configuration,
                                               std::int64_t retryCount, double unitRandom);

    // Whether a failed batch was refused by the service for good: its error reply names a fault of the
    // request itself, not of the token, the rate, the service's health or the way there.
    static bool isPermanentRefusal(const std::exception_ptr& failure);

private:
    struct Context;

    static async::Task<void> runLoop(std::shared_ptr<Context> context);
    static async::Task<bool> runOnce(Context& context, bool refreshCheckpoint);
    static async::Task<bool> refreshCheckpointIfNeeded(Context& context, bool enabled);
    static void applyReceipts(const JSONValue& reply, const std::vector<DesktopOutboxSyncClaim>& operations,
                              DesktopOutboxSyncStoring& store);
    static async::Task<void> announceChange(const Context& context);

    std::shared_ptr<Context> context_;
    async::TaskSlot<> task_;
};

}  // namespace plovtern
