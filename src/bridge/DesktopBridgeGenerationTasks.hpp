#pragma once

// Generation tasks started, steered and deleted through cloud requests, recorded in the local sync store with
// the events that tell the page (DesktopBridgeGenerationTasks.cpp).

#include <memory>
#include <optional>
#include <string>

#include "bridge/DesktopBridgeContext.hpp"
#include "cloud/DesktopRemoteTaskRecord.hpp"

namespace plovtern {

class DesktopBridgeGenerationTasks {
public:
    explicit DesktopBridgeGenerationTasks(std::shared_ptr<DesktopBridgeContext> context);

    // The task a cloud request's reply started or changed, or the one it deleted, written to the sync store;
    // the event that tells the page, if any.
    async::Task<std::optional<DesktopBridgeEvent>> recordCloudRequestTaskRef(DesktopBridgeRequest request,
                                                                             JSONValue result);

    // A POST that creates, retries, cancels or steers a generation task, or regenerates actions.
    static bool isGenerationTaskMutation(const std::string& method, const std::string& path);
    // The percent-decoded task id of .../generation-tasks/<id>, read as desktopAPIPathId reads an id: the query
    // and fragment cut off first, one segment before and after decoding.
    static std::optional<std::string> generationTaskDeleteTaskId(const std::string& path);
    static DesktopBridgeEvent generationTaskChangedEvent(const DesktopRemoteTaskRecord& record,
                                                         const std::string& source);

private:
    // The record of a task object of a cloud reply; none without a text "taskId". Missing times are now.
    static std::optional<DesktopRemoteTaskRecord> remoteTaskRecord(const JSONValue::Object& task,
                                                                   const std::string& kind);
    static std::string remoteTaskStatus(const std::string& generationStatus);
    static DesktopBridgeEvent generationTaskDeletedEvent(const std::string& taskId, const std::string& source);

    std::shared_ptr<DesktopBridgeContext> context_;
    const DesktopBridgeHostServices& services_;
};

}  // namespace plovtern
