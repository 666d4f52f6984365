#pragma once

// The generation-task vocabulary: how the cloud's task objects, status words and task events become local
// remote task records. Pure: reads only its arguments and never fails.

#include <optional>
#include <string>
#include <string_view>

#include "cloud/DesktopRemoteTaskRecord.hpp"
#include "platform/JSONValue.hpp"

namespace plovtern {

struct DesktopRemoteTaskRecordMapping {
    // The service's status word as a local one; unknown words (the empty one included) are "running".
    static std::string remoteTaskStatus(std::string_view generationStatus);
    // A record from a task object merged with the stored record for that task; none without a text "taskId".
    static std::optional<DesktopRemoteTaskRecord> remoteTaskRecord(const JSONValue& task,
                                                                   const std::optional<DesktopRemoteTaskRecord>& existing);
    // Applies one stream event; unknown event types leave the record untouched.
    static void applyGenerationEvent(const JSONValue& event, DesktopRemoteTaskRecord& record);
};

}  // namespace plovtern
