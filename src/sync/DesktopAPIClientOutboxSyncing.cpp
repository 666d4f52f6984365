/*
 * Passes the three outbox sync calls straight on to a shared cloud client. Each call is a
 * coroutine that holds its own reference to the client while it awaits the answer, and hands back
 * the client's JSON unchanged.
 */
#include "sync/DesktopAPIClientOutboxSyncing.hpp"

#include <stdexcept>
#include <utility>

namespace plovtern {

DesktopAPIClientOutboxSyncing::DesktopAPIClientOutboxSyncing(std::shared_ptr<const DesktopAPIClient> client)
    : client_(std::move(client)) {
    // Tests the member, because the parameter has already been moved from and is empty here.
    if (!client_) throw std::invalid_argument("the outbox sync needs a cloud client");
}

async::Task<JSONValue> DesktopAPIClientOutboxSyncing::syncOutboxOperations(
    std::vector<DesktopOutboxOperationRecord> operations) {
    // The client stays alive through the request: the adapter may be dropped while the call is in flight.
    const auto client = client_;
    co_return co_await client->syncOutboxOperations(std::move(operations));
}

async::Task<JSONValue> DesktopAPIClientOutboxSyncing::fetchDesktopSyncState(std::optional<std::int64_t> since) {
    // Once the coroutine suspends, only its own frame is sure to live on, so the client is read
    // from this local afterwards, not from the member.
    const auto client = client_;
    co_return co_await client->fetchDesktopSyncState(since);
}

async::Task<JSONValue> DesktopAPIClientOutboxSyncing::updateDesktopSyncCheckpoint(std::int64_t lastSeenServerSyncVersion,
                                                                                  std::string idempotencyKey) {
    const auto client = client_;
    co_return co_await client->updateDesktopSyncCheckpoint(lastSeenServerSyncVersion, std::move(idempotencyKey));
}

}  // namespace plovtern
