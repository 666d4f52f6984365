/*
 * Folds the cloud's JSON into local task records through small lookups that yield an absent value
 * for a missing or mistyped member, so odd input leads to a fallback and not an error. A whole
 * task object builds a new record, with the stored one filling most gaps. A stream event patches a
 * record in place instead, setting local status words directly and touching just status, progress,
 * finish time and error. It leaves updatedAt and lastEventId alone, so a caller that wants the
 * event's time as the finish time must set updatedAt before applying the event.
 */
#include "cloud/DesktopRemoteTaskRecordMapping.hpp"

#include <algorithm>
#include <vector>

namespace plovtern {

namespace {

// Null when object is no JSON object or lacks the key, so callers need no check of their own. The
// pointer looks into object and lives no longer than it does.
const JSONValue* recordMember(const JSONValue& object, const std::string& key) {
    const auto* members = object.object();
    if (!members) return nullptr;
    const auto found = members->find(key);
    return found == members->end() ? nullptr : &found->second;
}

// A member counts only with the expected JSON type; any other type reads as absent.
std::optional<std::string> textMember(const JSONValue& object, const std::string& key) {
    const auto* value = recordMember(object, key);
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

std::optional<double> numberMember(const JSONValue& object, const std::string& key) {
    const auto* value = recordMember(object, key);
    if (!value || !value->number()) return std::nullopt;
    return *value->number();
}

const JSONValue* objectMember(const JSONValue& object, const std::string& key) {
    const auto* value = recordMember(object, key);
    return value && value->object() ? value : nullptr;
}

// The least progress a leased job implies, from the event's details.
std::optional<double> leasedJobProgressFloor(const JSONValue* details) {
    if (!details) return std::nullopt;
    // Tested before jobType, so a processing job gives 80 whatever its type says. An absent member
    // compares unequal to the text and falls through.
    if (textMember(*details, "jobKind") == "processing_job") return 80.0;
    const auto jobType = textMember(*details, "jobType");
    if (!jobType) return std::nullopt;
    if (*jobType == "reference_analysis") return 10.0;
    if (*jobType == "design_candidates") return 35.0;
    if (*jobType == "action_sheet" || *jobType == "overlay_atlas") return 55.0;
    return std::nullopt;
}

// Keeps progress from moving backwards: a floor of 35 lifts 10 to 35 but leaves 80 at 80.
void raiseProgress(DesktopRemoteTaskRecord& record, double floor) {
    record.progressPercent = std::max(floor, record.progressPercent);
}

}  // namespace

std::string DesktopRemoteTaskRecordMapping::remoteTaskStatus(std::string_view generationStatus) {
    if (generationStatus == "ready" || generationStatus == "completed") return "completed";
    for (const std::string_view same :
         {"failed", "cancel_requested", "cancelled", "waiting_user_selection", "queued"}) {
        if (generationStatus == same) return std::string(same);
    }
    return "running";
}

std::optional<DesktopRemoteTaskRecord> DesktopRemoteTaskRecordMapping::remoteTaskRecord(
    const JSONValue& task, const std::optional<DesktopRemoteTaskRecord>& existing) {
    auto taskId = textMember(task, "taskId");
    if (!taskId) return std::nullopt;

    DesktopRemoteTaskRecord record;
    record.taskId = std::move(*taskId);
    // A missing status becomes "queued" here, before the mapping could turn it into "running". The
    // stored status is not consulted.
    record.status = remoteTaskStatus(textMember(task, "status").value_or("queued"));

    const auto intent = textMember(task, "intent");
    if (intent == "new_pet") {
        record.kind = "pet_generation";
    } else if (intent == "regenerate_action") {
        record.kind = "action_regeneration";
    } else {
        // An unknown or missing intent keeps the stored kind, so a sparse task object cannot turn
        // a regeneration into a pet generation.
        record.kind = existing ? existing->kind : "pet_generation";
    }

    // The task's own number wins even when it is lower, unlike the floors events apply: stored 55
    // and sent 40 gives 40, while nothing sent keeps 55.
    record.progressPercent = numberMember(task, "progressPercent").value_or(existing ? existing->progressPercent : 0);

    record.petId = textMember(task, "petId");
    if (!record.petId && existing) record.petId = existing->petId;

    // An array wins over a single "actionId", and both win over the stored list. Entries that are
    // not text are dropped, so ["a", 7, "b"] gives a and b, and an empty array replaces the stored
    // list with an empty one.
    if (const auto* ids = recordMember(task, "actionIds"); ids && ids->array()) {
        std::vector<std::string> actionIds;
        for (const auto& id : *ids->array()) {
            if (const auto* text = id.string()) actionIds.push_back(*text);
        }
        record.actionIds = std::move(actionIds);
    } else if (auto actionId = textMember(task, "actionId")) {
        record.actionIds = std::vector<std::string>{std::move(*actionId)};
    } else if (existing) {
        record.actionIds = existing->actionIds;
    }

    record.createdAt = textMember(task, "createdAt").value_or(existing ? existing->createdAt : "");
    record.updatedAt = textMember(task, "updatedAt").value_or(existing ? existing->updatedAt : "");

    record.finishedAt = textMember(task, "finishedAt");
    if (!record.finishedAt && existing) record.finishedAt = existing->finishedAt;

    // The task object is the whole truth about its error: without one the stored error is cleared.
    if (const auto* error = objectMember(task, "latestError")) record.latestError = textMember(*error, "message");

    // Nothing in the task object is read for this, so without the copy each merge would lose the
    // stored id.
    if (existing) record.lastEventId = existing->lastEventId;
    return record;
}

void DesktopRemoteTaskRecordMapping::applyGenerationEvent(const JSONValue& event, DesktopRemoteTaskRecord& record) {
    const auto eventType = textMember(event, "eventType");
    if (!eventType) return;
    // Null when the payload is missing or not an object; the branches that use it allow for that.
    const auto* details = objectMember(event, "payload");
    const auto& type = *eventType;

    if (type == "worker.job_leased") {
        record.status = "running";
        if (const auto floor = leasedJobProgressFloor(details)) raiseProgress(record, *floor);
    } else if (type == "candidate.selected") {
        record.status = "running";
        raiseProgress(record, 55);
        record.latestError.reset();
    } else if (type == "design_candidates.ready") {
        record.status = "waiting_user_selection";
        raiseProgress(record, 50);
    } else if (type == "task.retry_created" || type == "task.retry_resumed" || type == "worker.job_retry_scheduled" ||
               type == "worker.action_sheet_retry_scheduled") {
        record.status = "running";
        record.latestError.reset();
    } else if (type == "task.cancel_requested") {
        record.status = "cancel_requested";
    } else if (type == "task.cancelled") {
        record.status = "cancelled";
        record.finishedAt = record.updatedAt;
    } else if (type == "task.failed") {
        record.status = "failed";
        record.finishedAt = record.updatedAt;
        // "message" is preferred to "errorMessage". With neither, the error already in the record
        // stays.
        if (details) {
            if (auto message = textMember(*details, "message")) {
                record.latestError = std::move(message);
            } else if (auto errorMessage = textMember(*details, "errorMessage")) {
                record.latestError = std::move(errorMessage);
            }
        }
    } else if (type == "task.completed") {
        record.status = "completed";
        record.progressPercent = 100;
        record.finishedAt = record.updatedAt;
    }
}

}  // namespace plovtern
