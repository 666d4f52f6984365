#pragma once

// The records of the local sync state file "desktop-local-sync.v1.json" and its whole-document coding.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/DesktopOutboxOperationRecord.hpp"
#include "cloud/DesktopRemoteTaskRecord.hpp"
#include "platform/JSONValue.hpp"

namespace plovtern {

inline constexpr std::string_view desktopLocalSyncFileName = "desktop-local-sync.v1.json";

// Outbox statuses and merge policies.
inline constexpr std::string_view outboxStatusPending = "pending";
inline constexpr std::string_view outboxStatusSyncing = "syncing";
inline constexpr std::string_view outboxStatusFailed = "failed";
inline constexpr std::string_view outboxMergeReplaceByScope = "replace_by_scope";
inline constexpr std::string_view outboxMergeDropIfSuperseded = "drop_if_superseded";

// Work the application does itself, such as installing a pet ("pet_install").
struct DesktopLocalJobRecord {
    std::string jobId{};
    std::string kind{};
    std::string status{};
    double progressPercent = 0;
    std::optional<std::string> petId{};
    std::optional<std::string> actionId{};
    std::optional<std::string> actionVersionId{};
    std::string createdAt{};
    std::string updatedAt{};
    std::optional<std::string> finishedAt{};
    std::optional<std::string> latestError{};
    std::optional<bool> retryable{};

    bool operator==(const DesktopLocalJobRecord&) const = default;
};

// The device's sync checkpoint as last pulled and confirmed.
struct DesktopSyncCheckpointProjection {
    std::int64_t serverSyncVersion = 0;
    std::int64_t lastSeenServerSyncVersion = 0;
    std::optional<std::string> updatedAt{};
    std::optional<std::string> lastPulledAt{};
    std::optional<std::string> lastConfirmedAt{};

    bool operator==(const DesktopSyncCheckpointProjection&) const = default;
};

// The last known server state of one sync scope.
struct DesktopSyncScopeStateRecord {
    std::string scopeKey{};
    std::string scopeType{};
    std::int64_t syncVersion = 0;
    JSONValue current{};  // any value, null included
    std::string updatedAt{};
    std::optional<std::string> updatedByDeviceId{};
};

// The whole file. Private to the store apart from its coding, which tests and tools read.
struct DesktopLocalSyncState {
    std::int64_t schemaVersion = 1;
    std::vector<DesktopOutboxOperationRecord> outboxOperations;
    std::vector<DesktopRemoteTaskRecord> remoteTasks;
    std::vector<DesktopLocalJobRecord> localJobs;
    std::optional<DesktopSyncCheckpointProjection> syncCheckpoint{};
    std::optional<std::vector<DesktopSyncScopeStateRecord>> syncScopes{};
    std::optional<std::string> generationTaskStreamLastEventId{};

    // Version 1, no "delete_pet" operations, outbox sequences strictly increasing (renumbered in list order when
    // a file lacks them), a scope list present, an empty last event id absent.
    DesktopLocalSyncState normalized() const&;
    DesktopLocalSyncState normalized() &&;
};

// Raised for a document that is not this format; the store then starts empty.
struct DesktopLocalSyncDecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One document or DesktopLocalSyncDecodingError: not JSON, not an object, a required key missing or any value
// of the wrong type anywhere. Unknown keys are ignored. The result is not yet normalised.
DesktopLocalSyncState decodeDesktopLocalSyncState(std::string_view text);

// Pretty-printed, keys sorted, "/" unescaped, absent optionals left out. Throws std::domain_error for a number
// that is not finite.
std::string encodeDesktopLocalSyncState(const DesktopLocalSyncState& state);

}  // namespace plovtern
