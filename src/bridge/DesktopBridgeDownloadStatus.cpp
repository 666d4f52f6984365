// The download status the page shows: the device's own pet install jobs as download entries, ahead of
// whatever the base status listed.
#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "bridge/DesktopBridgeLocalReads.hpp"
#include "sync/DesktopLocalSyncStore.hpp"

namespace plovtern {

// Merges the device's install jobs with a base status into one object of entries and counts.
// localDownloadStatus takes a snapshot of the sync store and passes each job through
// downloadEntry, which skips the jobs the page should not see and words the state of the others
// with downloadState. That mapping turns every status outside its own set into "installing", so it
// relies on downloadEntry having filtered first.
std::string DesktopBridgeLocalReads::downloadState(const std::string& localJobStatus) {
    static const std::set<std::string> kept = {"queued", "downloading", "verifying", "failed"};
    return kept.contains(localJobStatus) ? localJobStatus : "installing";
}

std::optional<JSONValue> DesktopBridgeLocalReads::downloadEntry(const DesktopLocalJobRecord& job) {
    // This set is the one in downloadState plus "installing". A finished job has to be stopped
    // here, or downloadState would show it as still installing.
    static const std::set<std::string> shown = {"queued", "downloading", "verifying", "installing", "failed"};
    if (job.kind != "pet_install" || !shown.contains(job.status) || !job.petId) return std::nullopt;
    const double fraction = job.progressPercent / 100.0;
    // 45 percent gives 0.45 and 150 gives 1.0. NaN is tested first because std::clamp would pass
    // it through: its comparisons with NaN are all false.
    const double progress = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    // An install job knows no digest of what it fetches, so the entry names none.
    JSONValue::Object entry{
        {"petId", JSONValue(*job.petId)},
        {"actionId", JSONValue("install")},
        {"actionVersionId", JSONValue(job.jobId)},
        {"state", JSONValue(downloadState(job.status))},
        {"progress", JSONValue(progress)},
        {"sizeBytes", JSONValue(0.0)},
        {"updatedAt", JSONValue(job.updatedAt)},
    };
    // Without an error the key is left out, not set to null.
    if (job.latestError) entry.insert_or_assign("errorMessage", JSONValue(*job.latestError));
    return JSONValue(std::move(entry));
}

JSONValue DesktopBridgeLocalReads::localDownloadStatus(const std::optional<JSONValue>& remote) const {
    // A missing remote status, or one that is not an object, counts as empty, so the defaults
    // further down apply.
    const JSONValue::Object base = remote && remote->object() ? *remote->object() : JSONValue::Object{};
    std::vector<DesktopLocalJobRecord> jobs;
    if (services_.localSyncStore) {
        try {
            jobs = services_.localSyncStore->snapshot().localJobs;
        } catch (const std::exception&) {
            jobs.clear();  // an unreadable sync state shows no local jobs
        }
    }
    JSONValue::Array entries;
    for (const auto& job : jobs) {
        if (auto entry = downloadEntry(job)) entries.push_back(std::move(*entry));
    }
    const auto baseValue = [&base](const char* key) -> std::optional<JSONValue> {
        const auto found = base.find(key);
        if (found == base.end()) return std::nullopt;
        return found->second;
    };
    // With no local job to show, the base's own counts pass on as given, without a recount; a
    // missing one becomes 0. Only these four keys are carried over.
    if (entries.empty()) {
        return JSONValue(JSONValue::Object{
            {"activeCount", baseValue("activeCount").value_or(JSONValue(0.0))},
            {"queuedCount", baseValue("queuedCount").value_or(JSONValue(0.0))},
            {"failedCount", baseValue("failedCount").value_or(JSONValue(0.0))},
            {"entries", baseValue("entries").value_or(JSONValue(JSONValue::Array{}))},
        });
    }
    if (const auto baseEntries = baseValue("entries"); baseEntries && baseEntries->array()) {
        entries.insert(entries.end(), baseEntries->array()->begin(), baseEntries->array()->end());
    }
    // Counted afresh over the merged list, since the base's counts know nothing of the local jobs:
    // a local "queued" and "verifying" with a base "failed" give 1 each.
    double active = 0, queued = 0, failed = 0;
    for (const auto& entry : entries) {
        const auto* object = entry.object();
        // Base entries can have any shape; one without a readable state stays in the list but adds
        // to no count.
        if (!object) continue;
        const auto state = object->find("state");
        if (state == object->end() || !state->second.string()) continue;
        const auto& text = *state->second.string();
        if (text == "downloading" || text == "verifying" || text == "installing") ++active;
        if (text == "queued") ++queued;
        if (text == "failed") ++failed;
    }
    return JSONValue(JSONValue::Object{
        {"activeCount", JSONValue(active)},
        {"queuedCount", JSONValue(queued)},
        {"failedCount", JSONValue(failed)},
        {"entries", JSONValue(std::move(entries))},
    });
}

}  // namespace plovtern
