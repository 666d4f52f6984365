#pragma once

// What the generation-task stream coordinator needs of the local sync store: the mirrored remote tasks and the
// stream's last event id. The store runs its reads and writes on its own queue, away from the main thread; the
// snapshot is an in-memory copy that is safe to take on the main thread.

#include <optional>
#include <string>
#include <vector>

#include "cloud/DesktopRemoteTaskRecord.hpp"
#include "platform/async/Task.hpp"

namespace plovtern {

class DesktopLocalSyncStoring {
public:
    virtual ~DesktopLocalSyncStoring() = default;

    // The stored remote tasks in stored order, at most one per taskId. May throw.
    virtual std::vector<DesktopRemoteTaskRecord> remoteTasksSnapshot() const = 0;
    // The persisted last event id of the generation-task stream.
    virtual async::Task<std::optional<std::string>> generationTaskStreamLastEventId() = 0;
    // Replaces the records with the incoming tasks' ids, adds the rest, keeps the store's order and bound, and sets
    // the last event id (an absent or empty id stores none).
    virtual async::Task<void> upsertRemoteTasks(std::vector<DesktopRemoteTaskRecord> records,
                                                std::optional<std::string> generationTaskStreamLastEventId) = 0;
    virtual async::Task<void> removeRemoteTask(std::string taskId,
                                               std::optional<std::string> generationTaskStreamLastEventId) = 0;
    virtual async::Task<void> updateGenerationTaskStreamLastEventId(std::optional<std::string> lastEventId) = 0;
};

}  // namespace plovtern
