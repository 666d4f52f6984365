/*
 * Maintains two capped lists in the local state, remote tasks and local jobs, along with the id of
 * the last event read from the task stream. Remote tasks are kept sorted by creation time, while
 * local jobs keep the order in which they were last upserted. The methods that take an event id
 * store it in the same mutate call as the task change, so the position in the stream and the tasks
 * it stands for are saved together. Where nothing differs, those methods return false to report
 * that there is no change.
 */
#include <algorithm>
#include <cmath>

#include "sync/DesktopLocalSyncStore.hpp"

namespace plovtern {

namespace {

// Empty text and no id mean the same. Folding them into one form keeps the comparisons with the
// stored id from seeing a change where there is none.
std::optional<std::string> normalizedEventId(std::optional<std::string> id) {
    if (id && id->empty()) return std::nullopt;
    return id;
}

// Newest first by creation time text, then by the greater task id.
void sortAndCap(std::vector<DesktopRemoteTaskRecord>& tasks) {
    std::stable_sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) {
        if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
        return a.taskId > b.taskId;
    });
    // The list is sorted by now, so the cut removes the oldest tasks. A task that has just been
    // added can be among them.
    if (tasks.size() > DesktopLocalSyncStore::maximumRemoteTasks) tasks.resize(DesktopLocalSyncStore::maximumRemoteTasks);
}

// Replaces by task id, then sorts and caps. If a batch names an id twice, its later record wins.
std::vector<DesktopRemoteTaskRecord> rebuiltTasks(std::vector<DesktopRemoteTaskRecord> tasks,
                                                  const std::vector<DesktopRemoteTaskRecord>& incoming) {
    for (const auto& record : incoming) {
        std::erase_if(tasks, [&](const auto& task) { return task.taskId == record.taskId; });
        tasks.push_back(record);
    }
    sortAndCap(tasks);
    return tasks;
}

bool isInProgressStatus(const std::string& status) {
    return status == "running" || status == "downloading" || status == "verifying" || status == "installing";
}

bool isFinishingStatus(const std::string& status) {
    return status == "ready" || status == "completed" || status == "failed" || status == "cancelled";
}

}  // namespace

// Reports a change even for an identical record, and leaves the stream's event id alone.
void DesktopLocalSyncStore::upsertRemoteTask(const DesktopRemoteTaskRecord& record) {
    mutate([&](DesktopLocalSyncState& state) {
        state.remoteTasks = rebuiltTasks(std::move(state.remoteTasks), {record});
        return true;
    });
}

void DesktopLocalSyncStore::upsertRemoteTasksBlocking(const std::vector<DesktopRemoteTaskRecord>& records,
                                                      std::optional<std::string> lastEventId) {
    mutate([&](DesktopLocalSyncState& state) {
        // Copied rather than moved, because the stored list is still needed for the comparison
        // below. The fixed sort order lets a repeated batch compare equal to a stored list in that
        // order.
        auto tasks = rebuiltTasks(state.remoteTasks, records);
        auto id = normalizedEventId(std::move(lastEventId));
        if (tasks == state.remoteTasks && id == state.generationTaskStreamLastEventId) return false;
        state.remoteTasks = std::move(tasks);
        // A missing or empty event id clears the stored one.
        state.generationTaskStreamLastEventId = std::move(id);
        return true;
    });
}

void DesktopLocalSyncStore::removeRemoteTask(const std::string& taskId) {
    mutate([&](DesktopLocalSyncState& state) {
        return std::erase_if(state.remoteTasks, [&](const auto& task) { return task.taskId == taskId; }) > 0;
    });
}

void DesktopLocalSyncStore::removeRemoteTaskBlocking(const std::string& taskId,
                                                     std::optional<std::string> lastEventId) {
    mutate([&](DesktopLocalSyncState& state) {
        const auto removed =
            std::erase_if(state.remoteTasks, [&](const auto& task) { return task.taskId == taskId; });
        auto id = normalizedEventId(std::move(lastEventId));
        // A task that is already gone does not end the matter: with "41" stored and "42" passed
        // in, the new position still has to be saved.
        if (removed == 0 && id == state.generationTaskStreamLastEventId) return false;
        state.generationTaskStreamLastEventId = std::move(id);
        return true;
    });
}

void DesktopLocalSyncStore::updateGenerationTaskStreamLastEventIdBlocking(std::optional<std::string> lastEventId) {
    mutate([&](DesktopLocalSyncState& state) {
        auto id = normalizedEventId(std::move(lastEventId));
        if (id == state.generationTaskStreamLastEventId) return false;
        state.generationTaskStreamLastEventId = std::move(id);
        return true;
    });
}

void DesktopLocalSyncStore::upsertLocalJob(const DesktopLocalJobRecord& job) {
    mutate([&](DesktopLocalSyncState& state) {
        auto& jobs = state.localJobs;
        std::erase_if(jobs, [&](const auto& stored) { return stored.jobId == job.jobId; });
        // The job goes to the front even if it was already listed further down, so the cap drops
        // the jobs that have gone longest without an upsert.
        jobs.insert(jobs.begin(), job);
        if (jobs.size() > maximumLocalJobs) jobs.resize(maximumLocalJobs);
        return true;
    });
}

// Changes the job in place, so unlike an upsert it does not alter its position. An unknown id
// changes nothing, and passing no error clears the previous one.
void DesktopLocalSyncStore::updateLocalJob(const std::string& jobId, const std::string& status,
                                           double progressPercent, std::optional<std::string> latestError) {
    mutate([&](DesktopLocalSyncState& state) {
        auto& jobs = state.localJobs;
        const auto job = std::find_if(jobs.begin(), jobs.end(), [&](const auto& stored) { return stored.jobId == jobId; });
        if (job == jobs.end()) return false;
        job->status = status;
        // NaN needs its own case because std::clamp would pass it through. Otherwise 140 becomes
        // 100 and -5 becomes 0.
        job->progressPercent = std::isnan(progressPercent) ? 0.0 : std::clamp(progressPercent, 0.0, 100.0);
        job->updatedAt = nowText();
        job->latestError = std::move(latestError);
        if (isFinishingStatus(status)) job->finishedAt = job->updatedAt;
        return true;
    });
}

// Settles "pet_install" jobs that were cut off: those in progress go back to "queued" and
// completed ones become "ready". Neither result matches the conditions here, so a second run finds
// nothing to do. It must not run during a live install, which it would reset to the start of the
// queue state.
void DesktopLocalSyncStore::recoverInterruptedLocalInstallJobs() {
    const auto interrupted = [](const DesktopLocalSyncState& state) {
        return std::any_of(state.localJobs.begin(), state.localJobs.end(), [](const auto& job) {
            return job.kind == "pet_install" && (isInProgressStatus(job.status) || job.status == "completed");
        });
    };
    mutateIf(interrupted, [&](DesktopLocalSyncState& state) {
        const std::string now = nowText();
        bool changed = false;
        for (auto& job : state.localJobs) {
            if (job.kind != "pet_install") continue;
            if (isInProgressStatus(job.status)) {
                job.status = "queued";
                job.progressPercent = 0;
                job.updatedAt = now;
                job.finishedAt.reset();
                // An error already recorded says more than the general one, so it is kept.
                if (!job.latestError) job.latestError = std::string(interruptedInstallError);
                job.retryable = true;
                changed = true;
            } else if (job.status == "completed") {
                job.status = "ready";
                job.progressPercent = 100;
                job.updatedAt = now;
                // The original finishing time is kept if there is one; the time of recovery only
                // fills a gap.
                if (!job.finishedAt) job.finishedAt = now;
                changed = true;
            }
        }
        return changed;
    });
}

}  // namespace plovtern
