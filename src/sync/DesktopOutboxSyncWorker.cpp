#include "sync/DesktopOutboxSyncWorker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>

#include "platform/ISO8601.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

const JSONValue* replyMember(const JSONValue& value, std::string_view key) {
    const auto* object = value.object();
    if (object == nullptr) return nullptr;
    const auto it = object->find(std::string(key));
    return it == object->end() ? nullptr : &it->second;
}

std::optional<std::string> textMember(const JSONValue* value, std::string_view key) {
    if (value == nullptr) return std::nullopt;
    const JSONValue* found = replyMember(*value, key);
    if (found == nullptr || found->string() == nullptr) return std::nullopt;
    return *found->string();
}

// A JSON number as a whole 64-bit integer, truncated toward zero; none when it is no number, not finite or
// out of range.
std::optional<std::int64_t> replyInteger(const JSONValue* value, std::string_view key) {
    if (value == nullptr) return std::nullopt;
    const JSONValue* found = replyMember(*value, key);
    if (found == nullptr || found->number() == nullptr) return std::nullopt;
    const double number = std::trunc(*found->number());
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(number) || number < -9223372036854775808.0 || number >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
}

bool booleanMember(const JSONValue& value, std::string_view key) {
    const JSONValue* found = replyMember(value, key);
    return found != nullptr && found->boolean() != nullptr && *found->boolean();
}

std::string describeSyncFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DesktopBridgeFailure& bridgeFailure) {
        return bridgeFailure.errorDescription();
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown error";
    }
}

bool isTaskCancellation(const std::exception_ptr& failure) { return async::isCancellation(failure); }

double defaultUnitRandom() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

std::uint64_t saturatingShift(std::uint64_t value, unsigned shift) {
    if (value == 0) return 0;
    if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::numeric_limits<std::uint64_t>::max();
    return value << shift;
}

}  // namespace

struct DesktopOutboxSyncWorker::Context {
    std::shared_ptr<DesktopOutboxSyncStoring> store;
    std::shared_ptr<DesktopOutboxSyncing> syncClient;
    DesktopOutboxSyncWorkerConfiguration configuration;
    OnOutboxChanged onOutboxChanged;
    async::Executor* pool;
    async::Executor* main;
    Logger logger;
    Now now;
    UnitRandom unitRandom;

    // State of the one loop, touched only by it.
    // A failure that lasts is logged when it starts and again only when its text changes; a line says
    // when it has cleared.
    struct LastingFailureLog {
        std::string subject;
        std::optional<std::string> logged;

        void failed(const Logger& logger, const std::string& description) {
            if (logged == description) return;
            logged = description;
            logger("Plovtern " + subject + " failed: " + description);
        }
        void succeeded(const Logger& logger) {
            if (!logged) return;
            logged.reset();
            logger("Plovtern " + subject + " works again");
        }
    };
    LastingFailureLog sendLog{"outbox sync", {}};
    LastingFailureLog checkpointLog{"sync checkpoint refresh", {}};
    // Checkpoint refreshes that failed in a row; while the service cannot be reached they back off like a
    // failed batch, so a device with no network or no account does not ask every run.
    std::int64_t checkpointFailures = 0;

    void checkpointReached() {
        checkpointFailures = 0;
        checkpointLog.succeeded(logger);
    }
};

const std::set<std::string, std::less<>>& DesktopOutboxSyncWorker::allowedOperationTypes() {
    static const std::set<std::string, std::less<>> types{
        "select_pet",         "set_active_pets",
        "update_pet_profile", "update_pet_display",
        "set_pet_pinned",     "set_action_runtime_preference",
        "apply_action_version",
    };
    return types;
}

DesktopOutboxSyncWorker::Logger DesktopOutboxSyncWorker::systemLogger() {
    return [](const std::string& text) { log(text); };
}

DesktopOutboxSyncWorker::DesktopOutboxSyncWorker(std::shared_ptr<DesktopOutboxSyncStoring> store,
                                                 std::shared_ptr<DesktopOutboxSyncing> syncClient,
                                                 DesktopOutboxSyncWorkerConfiguration configuration,
                                                 OnOutboxChanged onOutboxChanged, async::Executor& pool,
                                                 async::Executor& main, Logger logger, Now now,
                                                 UnitRandom unitRandom)
    : context_(std::make_shared<Context>()) {
    if (!store || !syncClient) throw std::invalid_argument("the outbox sync worker needs a store and a sync client");
    context_->store = std::move(store);
    context_->syncClient = std::move(syncClient);
    context_->configuration = configuration;
    context_->onOutboxChanged = std::move(onOutboxChanged);
    context_->pool = &pool;
    context_->main = &main;
    context_->logger = logger ? std::move(logger) : systemLogger();
    context_->now = now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); });
    context_->unitRandom = unitRandom ? std::move(unitRandom) : UnitRandom(defaultUnitRandom);
}

DesktopOutboxSyncWorker::~DesktopOutboxSyncWorker() { stop(); }

void DesktopOutboxSyncWorker::start() {
    if (!task_.isEmpty()) return;
    // Operations a previous process was sending are sent again; a failure here only delays them.
    try {
        context_->store->resetSyncingOutboxOperationsToPending();
    } catch (...) {
    }
    auto loop = runLoop(context_);
    task_.replace(*context_->pool, std::move(loop));
}

void DesktopOutboxSyncWorker::stop() { task_.cancel(); }

std::uint64_t DesktopOutboxSyncWorker::retryDelayNanoseconds(const DesktopOutboxSyncWorkerConfiguration& configuration,
                                                             std::int64_t retryCount, double unitRandom) {
    const auto k = static_cast<unsigned>(std::clamp<std::int64_t>(retryCount, 0, 8));
    const std::uint64_t delay =
        std::min(saturatingShift(configuration.retryBaseDelayNanoseconds, k), configuration.retryMaxDelayNanoseconds);
    double fraction = std::isfinite(configuration.retryJitterFraction) ? configuration.retryJitterFraction : 0.0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    const double draw = std::isfinite(unitRandom) ? std::clamp(unitRandom, 0.0, 1.0) : 0.0;
    const auto jitter = static_cast<std::uint64_t>(static_cast<double>(delay) * fraction * draw);
    return delay - std::min(jitter, delay);
}

bool DesktopOutboxSyncWorker::isPermanentRefusal(const std::exception_ptr& failure) {
    // Only an error reply of the service can refuse a batch; a transport error, a cancelled call or a reply
    // the client could not read says nothing about the batch. Of the error replies, those about the token
    // (the client already renewed it once), the rate or the service's own state clear up by themselves.
    static const std::set<std::string, std::less<>> requestFaults{
        "invalid_params", "invalid_request", "validation_failed", "payload_too_large", "unsupported_operation",
    };
    try {
        std::rethrow_exception(failure);
    } catch (const DesktopBridgeFailure& bridgeFailure) {
        if (bridgeFailure.details) {
            if (const auto status = replyInteger(&*bridgeFailure.details, "status")) {
                // A status the service gave with its error decides: 4xx except the token, timeout and rate ones.
                return *status >= 400 && *status < 500 && *status != 401 && *status != 403 && *status != 408 &&
                       *status != 429;
            }
        }
        return requestFaults.contains(bridgeFailure.code);
    } catch (...) {
        return false;
    }
}

async::Task<void> DesktopOutboxSyncWorker::announceChange(const Context& context) {
    if (!context.onOutboxChanged) co_return;
    co_await async::switchTo(*context.main);
    context.onOutboxChanged();
    co_await async::switchTo(*context.pool);
}

async::Task<void> DesktopOutboxSyncWorker::runLoop(std::shared_ptr<Context> context) {
    std::optional<double> lastRefresh;
    double refreshRetryAt = 0;
    try {
        for (;;) {
            co_await async::checkCancellation();
            const double runStart = context->pool->now();
            const bool refresh =
                (!lastRefresh || (runStart - *lastRefresh) * 1e9 >=
                                     static_cast<double>(context->configuration.checkpointIntervalNanoseconds)) &&
                runStart >= refreshRetryAt;
            const std::int64_t failuresBefore = context->checkpointFailures;
            if (co_await runOnce(*context, refresh)) lastRefresh = context->pool->now();
            if (context->checkpointFailures > failuresBefore) {
                // Measured from the run's start, so the first retry still falls on the next run.
                const std::uint64_t delay = retryDelayNanoseconds(
                    context->configuration, context->checkpointFailures - 1, context->unitRandom());
                refreshRetryAt = runStart + static_cast<double>(delay) / 1e9;
            }
            co_await async::sleepFor(static_cast<double>(context->configuration.intervalNanoseconds) / 1e9);
        }
    } catch (const async::TaskCancelled&) {
        // stop(): operations of a run cut short stay "syncing" until the next start returns them.
    }
}

async::Task<bool> DesktopOutboxSyncWorker::runOnce(Context& context, bool refreshCheckpoint) {
    DesktopOutboxSyncStoring& store = *context.store;
    std::vector<DesktopOutboxSyncClaim> claimed;
    try {
        claimed = store.claimPendingOutboxOperations(context.configuration.batchSize);
    } catch (...) {
        context.logger("Plovtern outbox claim failed: " + describeSyncFailure(std::current_exception()));
        co_return false;
    }
    if (claimed.empty()) co_return co_await refreshCheckpointIfNeeded(context, refreshCheckpoint);

    std::vector<DesktopOutboxSyncClaim> supported;
    for (auto& claim : claimed) {
        if (allowedOperationTypes().contains(claim.operation.operationType)) {
            supported.push_back(std::move(claim));
            continue;
        }
        try {
            store.markOutboxOperationFailed(claim.operation.operationId,
                                            "Unsupported production outbox operation: " + claim.operation.operationType,
                                            std::nullopt);
        } catch (...) {
        }
    }
    if (supported.empty()) {
        co_await announceChange(context);
        co_return co_await refreshCheckpointIfNeeded(context, refreshCheckpoint);
    }

    std::exception_ptr failure;
    try {
        std::vector<DesktopOutboxOperationRecord> records;
        records.reserve(supported.size());
        for (const auto& claim : supported) records.push_back(claim.operation);
        const JSONValue reply = co_await context.syncClient->syncOutboxOperations(std::move(records));
        applyReceipts(reply, supported, store);
    } catch (...) {
        failure = std::current_exception();
    }
    // A call cut short by stop() is no answer from the service: the batch stays "syncing" for the next start.
    if (failure && (isTaskCancellation(failure) || co_await async::cancellationRequested())) {
        throw async::TaskCancelled{};
    }

    if (failure) {
        const std::string description = describeSyncFailure(failure);
        if (isPermanentRefusal(failure)) {
            // Sending the same batch again would be refused again: keep it, failed and not retryable, with the
            // service's reason, until a newer change of the same scope replaces it.
            std::optional<std::string> code;
            try {
                std::rethrow_exception(failure);
            } catch (const DesktopBridgeFailure& bridgeFailure) {
                code = bridgeFailure.code;
            } catch (...) {
            }
            for (const auto& claim : supported) {
                try {
                    store.markOutboxOperationReceiptFailed(claim.operation.operationId, "rejected", description, code,
                                                           false, std::nullopt);
                } catch (...) {
                }
            }
        } else {
            const auto now = context.now();
            for (const auto& claim : supported) {
                const std::uint64_t delay =
                    retryDelayNanoseconds(context.configuration, claim.retryCount, context.unitRandom());
                const auto retryAt = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                               std::chrono::nanoseconds(delay));
                try {
                    store.markOutboxOperationFailed(claim.operation.operationId, description, formatISO8601(retryAt));
                } catch (...) {
                }
            }
        }
        context.sendLog.failed(context.logger, description);
    } else {
        context.sendLog.succeeded(context.logger);
    }

    co_await announceChange(context);
    if (failure) co_return false;
    co_return co_await refreshCheckpointIfNeeded(context, refreshCheckpoint);
}

void DesktopOutboxSyncWorker::applyReceipts(const JSONValue& reply, const std::vector<DesktopOutboxSyncClaim>& operations,
                                            DesktopOutboxSyncStoring& store) {
    // The first receipt of an id counts; later ones for the same id are ignored.
    std::map<std::string, const JSONValue*, std::less<>> receipts;
    if (const JSONValue* list = replyMember(reply, "receipts"); list != nullptr && list->array() != nullptr) {
        for (const JSONValue& receipt : *list->array()) {
            if (receipt.object() == nullptr) continue;
            if (auto id = textMember(&receipt, "clientMutationId")) receipts.emplace(std::move(*id), &receipt);
        }
    }

    for (const auto& claim : operations) {
        const std::string& operationId = claim.operation.operationId;
        const auto found = receipts.find(operationId);
        const JSONValue* receipt = found == receipts.end() ? nullptr : found->second;
        const std::optional<std::string> status = textMember(receipt, "status");
        if (!status) {
            store.markOutboxOperationFailed(operationId, "Missing sync receipt", std::nullopt);
        } else if (*status == "applied" || *status == "duplicate") {
            store.markOutboxOperationSynced(operationId);
        } else if (*status == "conflict") {
            const JSONValue* conflict = replyMember(*receipt, "conflict");
            if (conflict != nullptr && conflict->object() == nullptr) conflict = nullptr;
            store.markOutboxOperationReceiptFailed(operationId, "conflict",
                                                   textMember(conflict, "message").value_or("Sync conflict"),
                                                   textMember(conflict, "code"), booleanMember(*receipt, "retryable"),
                                                   replyInteger(conflict, "serverSyncVersion"));
        } else if (*status == "rejected") {
            const std::optional<std::string> errorCode = textMember(receipt, "errorCode");
            store.markOutboxOperationReceiptFailed(operationId, "rejected", errorCode.value_or("Sync rejected"),
                                                   errorCode, booleanMember(*receipt, "retryable"),
                                                   replyInteger(receipt, "serverSyncVersion"));
        } else {
            store.markOutboxOperationFailed(operationId, "Unknown sync receipt status: " + *status, std::nullopt);
        }
    }
}

async::Task<bool> DesktopOutboxSyncWorker::refreshCheckpointIfNeeded(Context& context, bool enabled) {
    if (!enabled) co_return false;
    DesktopOutboxSyncStoring& store = *context.store;
    std::exception_ptr failure;
    try {
        const std::optional<std::int64_t> since = store.storedLastSeenServerSyncVersion();
        const JSONValue state = co_await context.syncClient->fetchDesktopSyncState(since);
        const std::optional<std::int64_t> version = store.recordDesktopSyncState(state);
        if (!version) {
            // The service answered: whatever kept it away has cleared, though there is nothing to confirm.
            context.checkpointReached();
            co_return false;
        }

        // The checkpoint only moves forward: a server version below the one already confirmed (a stale
        // replica, a reset) is recorded as pulled but never confirmed.
        std::optional<std::int64_t> confirmed = since;
        if (const auto reported = store.storedLastSeenServerSyncVersion()) {
            confirmed = confirmed ? std::max(*confirmed, *reported) : *reported;
        }
        if (!confirmed || *version >= *confirmed) {
            std::string idempotencyKey = "desktop-sync-checkpoint:" + std::to_string(*version);
            const JSONValue confirmation =
                co_await context.syncClient->updateDesktopSyncCheckpoint(*version, std::move(idempotencyKey));
            // Nor does a confirmation that reports a lower checkpoint than the one just sent take it back.
            const JSONValue* checkpoint = replyMember(confirmation, "checkpoint");
            const auto confirmedVersion =
                checkpoint != nullptr && checkpoint->object() != nullptr
                    ? replyInteger(checkpoint, "lastSeenServerSyncVersion")
                    : std::nullopt;
            if (!confirmedVersion || *confirmedVersion >= *version) {
                store.recordDesktopSyncCheckpointConfirmation(confirmation);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isTaskCancellation(failure) || co_await async::cancellationRequested()) throw async::TaskCancelled{};
        ++context.checkpointFailures;
        context.checkpointLog.failed(context.logger, describeSyncFailure(failure));
        co_return false;
    }
    context.checkpointReached();
    co_await announceChange(context);
    co_return true;
}

}  // namespace plovtern
