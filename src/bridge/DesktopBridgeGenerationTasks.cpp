// Generation tasks the control panel starts, steers and deletes through cloud requests: the cloud's reply is
// mirrored into the local sync store at once and announced to the page, without waiting for the task event
// stream to report the same change.
#include "bridge/DesktopBridgeGenerationTasks.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/DesktopBridgeCloudRequestTarget.hpp"
#include "cloud/DesktopAPIPathIds.hpp"
#include "cloud/DesktopRemoteTaskRecordMapping.hpp"
#include "platform/ISO8601.hpp"
#include "sync/DesktopLocalSyncStore.hpp"

namespace plovtern {

namespace {

// Turns the reply to a cloud request into a store write and a "generationTask.changed" event.
// recordCloudRequestTaskRef is the way in: it sorts the request by method and path, then either
// removes the task or builds a record from the reply, settles it against the stored one and
// describes the winner. Requests of neither sort, and replies without a usable task, write nothing
// and give no event. The store step is awaited before the event is made; without a store the event
// still comes, from the request and reply alone.
constexpr std::string_view generationTasksPath = "/api/v1/desktop/generation-tasks";
constexpr std::string_view generationTasksPathPrefix = "/api/v1/desktop/generation-tasks/";
constexpr std::string_view petGenerationTasksPath = "/api/v1/desktop/pet-generation/tasks";
constexpr std::string_view cloudRequestSource = "cloud_request";

const JSONValue* member(const JSONValue::Object& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

// Null both for a missing key and for a value that is not text, so callers treat the two alike.
// The pointer reaches into the object and must not outlive it.
const std::string* textMember(const JSONValue::Object& object, const std::string& key) {
    const auto* value = member(object, key);
    return value ? value->string() : nullptr;
}

const JSONValue::Object* objectMember(const JSONValue::Object& object, const std::string& key) {
    const auto* value = member(object, key);
    return value ? value->object() : nullptr;
}

// The task object of a cloud reply: under "body", else at the top of the result.
const JSONValue::Object* replyTask(const JSONValue& result) {
    const auto* object = result.object();
    if (!object) return nullptr;
    if (const auto* body = objectMember(*object, "body")) {
        // A "body" without a "task" object does not end the search; the top level is still tried.
        if (const auto* task = objectMember(*body, "task")) return task;
    }
    return objectMember(*object, "task");
}

// Whether the stored record of a task is to stay in place of the one a cloud reply made. The event stream
// may already have stored a later state of the task by the time the reply is recorded. A reply that gave no
// time of its own cannot show that it is the later one; with times on both sides the strictly newer wins.
bool storedRecordIsNewer(const DesktopRemoteTaskRecord& stored, const DesktopRemoteTaskRecord& reply,
                         bool replyHasUpdatedAt) {
    if (!replyHasUpdatedAt) return true;
    // An unreadable time on either side, or equal times, lets the reply be written. Stored
    // 10:00:05 against reply 10:00:03 keeps the stored record; 10:00:03 on both sides takes the
    // reply.
    const auto storedTime = parseISO8601(stored.updatedAt);
    const auto replyTime = parseISO8601(reply.updatedAt);
    return storedTime && replyTime && *storedTime > *replyTime;
}

}  // namespace

// services_ is read through context_, not the parameter, which the move has emptied. This relies
// on context_ being declared first in the class.
DesktopBridgeGenerationTasks::DesktopBridgeGenerationTasks(std::shared_ptr<DesktopBridgeContext> context)
    : context_(std::move(context)), services_(context_->services()) {}

// Request and result are taken by value because the coroutine can suspend on the store's queue
// after the caller's own objects are gone.
async::Task<std::optional<DesktopBridgeEvent>> DesktopBridgeGenerationTasks::recordCloudRequestTaskRef(
    DesktopBridgeRequest request, JSONValue result) {
    const auto target = DesktopBridgeCloudRequestTarget::from(request);
    if (!target) co_return std::nullopt;
    const std::string source(cloudRequestSource);

    if (target->method == "DELETE") {
        // A DELETE whose path holds no single task id falls through to the mutation check, which
        // accepts only POST, and so ends without an event.
        if (const auto taskId = generationTaskDeleteTaskId(target->path)) {
            if (const auto store = services_.localSyncStore) {
                auto remove = [id = *taskId](DesktopLocalSyncStore& sync) { sync.removeRemoteTask(id); };
                co_await store->performIO(std::move(remove));
            }
            // Sent without asking whether the store held the task, so the page also drops one that
            // was never mirrored.
            co_return generationTaskDeletedEvent(*taskId, source);
        }
    }

    std::optional<std::string> kind;
    // This path is not among those isGenerationTaskMutation accepts, so it needs its own branch;
    // the path alone settles the kind here.
    if (target->method == "POST" && target->path == petGenerationTasksPath) {
        kind = "pet_generation";
    } else if (!isGenerationTaskMutation(target->method, target->path)) {
        co_return std::nullopt;
    }

    const auto* task = replyTask(result);
    if (!task) co_return std::nullopt;
    // For the other paths the reply's intent decides: a retry of a "new_pet" task stays
    // "pet_generation", while a missing or different intent gives "action_regeneration".
    if (!kind) {
        const auto* intent = textMember(*task, "intent");
        kind = intent && *intent == "new_pet" ? "pet_generation" : "action_regeneration";
    }
    auto record = remoteTaskRecord(*task, *kind);
    if (!record) co_return std::nullopt;

    if (const auto store = services_.localSyncStore) {
        // Taken from the raw reply, because remoteTaskRecord fills a missing time with the present
        // one and the record no longer shows the difference.
        const bool replyHasUpdatedAt = textMember(*task, "updatedAt") != nullptr;
        // One step on the store's queue, which the event stream's writes also go through: nothing lands
        // between the look at the stored record and the write.
        auto upsert = [incoming = *record, replyHasUpdatedAt](DesktopLocalSyncStore& sync) -> DesktopRemoteTaskRecord {
            for (auto& stored : sync.remoteTasksSnapshot()) {
                if (stored.taskId == incoming.taskId && storedRecordIsNewer(stored, incoming, replyHasUpdatedAt)) {
                    return stored;
                }
            }
            sync.upsertRemoteTask(incoming);
            return incoming;
        };
        // The record that won replaces the reply's, so the event below never shows the page an
        // older state than the store kept.
        record = co_await store->performIO(std::move(upsert));
    }
    co_return generationTaskChangedEvent(*record, source);
}

bool DesktopBridgeGenerationTasks::isGenerationTaskMutation(const std::string& method, const std::string& path) {
    if (method != "POST") return false;
    if (path == generationTasksPath) return true;
    // Accepted under any leading path, unlike the steering suffixes below, which count only
    // beneath the generation tasks prefix.
    if (path.ends_with("/actions/regenerate")) return true;
    return path.starts_with(generationTasksPathPrefix) &&
           (path.ends_with("/retry") || path.ends_with("/select-candidate") || path.ends_with("/cancel"));
}

std::optional<std::string> DesktopBridgeGenerationTasks::generationTaskDeleteTaskId(const std::string& path) {
    return desktopAPIPathId(path, generationTasksPathPrefix, "");
}

std::optional<DesktopRemoteTaskRecord> DesktopBridgeGenerationTasks::remoteTaskRecord(const JSONValue::Object& task,
                                                                                      const std::string& kind) {
    const auto* taskId = textMember(task, "taskId");
    if (!taskId) return std::nullopt;
    // Read once, so a reply without either time gets the same createdAt and updatedAt.
    const std::string now = DesktopBridgeContext::bridgeTimestamp();

    DesktopRemoteTaskRecord record;
    record.taskId = *taskId;
    record.kind = kind;
    const auto* status = textMember(task, "status");
    // A missing status is taken as "queued" before the mapping, so it passes through the same
    // translation as a given one.
    record.status = remoteTaskStatus(status ? *status : "queued");
    const auto* progress = member(task, "progressPercent");
    record.progressPercent = progress && progress->number() ? *progress->number() : 0.0;
    if (const auto* petId = textMember(task, "petId")) record.petId = *petId;
    // An array wins over a single "actionId". Entries that are not text are skipped: ["a", 3]
    // becomes ["a"], and an array without text leaves an empty list, not an absent one.
    if (const auto* ids = member(task, "actionIds"); ids && ids->array()) {
        std::vector<std::string> actionIds;
        for (const auto& id : *ids->array()) {
            if (const auto* text = id.string()) actionIds.push_back(*text);
        }
        record.actionIds = std::move(actionIds);
    } else if (const auto* actionId = textMember(task, "actionId")) {
        record.actionIds = std::vector<std::string>{*actionId};
    }
    const auto* createdAt = textMember(task, "createdAt");
    record.createdAt = createdAt ? *createdAt : now;
    const auto* updatedAt = textMember(task, "updatedAt");
    record.updatedAt = updatedAt ? *updatedAt : now;
    if (const auto* error = objectMember(task, "latestError")) {
        if (const auto* message = textMember(*error, "message")) record.latestError = *message;
    }
    return record;
}

std::string DesktopBridgeGenerationTasks::remoteTaskStatus(const std::string& generationStatus) {
    return DesktopRemoteTaskRecordMapping::remoteTaskStatus(generationStatus);
}

DesktopBridgeEvent DesktopBridgeGenerationTasks::generationTaskChangedEvent(const DesktopRemoteTaskRecord& record,
                                                                            const std::string& source) {
    JSONValue::Object payload{{"source", JSONValue(source)},
                              {"taskId", JSONValue(record.taskId)},
                              {"kind", JSONValue(record.kind)},
                              {"status", JSONValue(record.status)},
                              {"progressPercent", JSONValue(record.progressPercent)}};
    if (record.petId) payload.emplace("petId", JSONValue(*record.petId));
    // An empty list is still sent as an empty array; only an absent one leaves the key out.
    if (record.actionIds) {
        JSONValue::Array ids;
        for (const auto& id : *record.actionIds) ids.emplace_back(id);
        payload.emplace("actionIds", JSONValue(std::move(ids)));
    }
    if (record.latestError) payload.emplace("latestError", JSONValue(*record.latestError));
    return DesktopBridgeEvent{"generationTask.changed", JSONValue(std::move(payload))};
}

DesktopBridgeEvent DesktopBridgeGenerationTasks::generationTaskDeletedEvent(const std::string& taskId,
                                                                            const std::string& source) {
    JSONValue::Object payload{
        {"source", JSONValue(source)}, {"taskId", JSONValue(taskId)}, {"deleted", JSONValue(true)}};
    // Shares its name with the change event; a listener tells a deletion by "deleted", and finds
    // no kind, status or progress in it.
    return DesktopBridgeEvent{"generationTask.changed", JSONValue(std::move(payload))};
}

}  // namespace plovtern
