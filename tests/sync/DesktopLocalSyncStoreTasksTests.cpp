/*
 * Checks the task and job lists a sync store keeps, together with the event id of the task stream,
 * both in memory and in the JSON file. A test changes the store through its setters, then reads it
 * back through snapshots or through the file. The two lists are ordered differently: tasks by
 * creation time, jobs by their latest upsert, and both are capped at a hundred. Time moves only
 * when a test adds to the fixture's clock, so stamped times can be compared exactly. Reopening the
 * store over the same file stands for a restart.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "DesktopLocalSyncStoreTesting.hpp"
#include "support/AsyncTesting.hpp"

namespace plovtern::testing {
namespace {

using json = nlohmann::json;

// The creation time is a parameter because it decides a task's place in the list. The update time
// is fixed, so two calls with the same arguments give equal records, which the no-write checks
// rely on.
DesktopRemoteTaskRecord task(std::string id, std::string createdAt, std::string status = "running") {
    return DesktopRemoteTaskRecord{.taskId = std::move(id),
                                   .kind = "pet_generation",
                                   .status = std::move(status),
                                   .progressPercent = 10,
                                   .createdAt = std::move(createdAt),
                                   .updatedAt = "2026-01-01T00:00:00Z"};
}

// Progress starts at 40 so that a reset to 0 or a jump to 100 shows. The default kind is the one
// that recovery at start-up handles.
DesktopLocalJobRecord job(std::string id, std::string status, std::string kind = "pet_install") {
    return DesktopLocalJobRecord{.jobId = std::move(id),
                                 .kind = std::move(kind),
                                 .status = std::move(status),
                                 .progressPercent = 40,
                                 .petId = "pet_1",
                                 .createdAt = "2026-01-01T00:00:00Z",
                                 .updatedAt = "2026-01-01T00:00:00Z"};
}

class DesktopLocalSyncStoreTasksTest : public DesktopLocalSyncStoreTest {
public:
    // The file does not exist yet here, so a test starts from empty lists.
    void SetUp() override { open(); }

    std::vector<std::string> taskIds() const {
        std::vector<std::string> ids;
        for (const auto& record : store->remoteTasksSnapshot()) ids.push_back(record.taskId);
        return ids;
    }
    std::vector<std::string> jobIds() const {
        std::vector<std::string> ids;
        for (const auto& record : store->snapshot().localJobs) ids.push_back(record.jobId);
        return ids;
    }
    // Whether the file was rewritten by `change`.
    template <typename F>
    bool writes(F change) {
        // Only a write finished by the time `change` returns is seen, so this fits setters that
        // write before returning, not work still waiting on the executor.
        const auto before = fileSignature(file());
        change();
        return fileSignature(file()) != before;
    }
};

TEST_F(DesktopLocalSyncStoreTasksTest, RemoteTasksStayNewestFirstWithOneRecordPerTask) {
    store->upsertRemoteTask(task("task_a", "2026-01-01T00:00:01Z"));
    store->upsertRemoteTask(task("task_b", "2026-01-01T00:00:03Z"));
    store->upsertRemoteTask(task("task_c", "2026-01-01T00:00:02Z"));
    store->upsertRemoteTask(task("task_d", "2026-01-01T00:00:02Z"));
    // task_c and task_d share the second 02, and the one added later comes first. By time the rest
    // is plain: 03, then the two at 02, then 01.
    EXPECT_EQ(taskIds(), (std::vector<std::string>{"task_b", "task_d", "task_c", "task_a"}));

    // The same id with a new creation time replaces the record and sorts it again: 09 is now later
    // than task_b's 03, so task_a moves from last to first.
    store->upsertRemoteTask(task("task_a", "2026-01-01T00:00:09Z", "completed"));
    EXPECT_EQ(taskIds(), (std::vector<std::string>{"task_a", "task_b", "task_d", "task_c"}));
    EXPECT_EQ(store->remoteTasksSnapshot()[0].status, "completed");

    // Of two records of one task in one call, the later wins.
    store->upsertRemoteTasksBlocking({task("task_e", "2026-01-01T00:00:05Z", "queued"),
                                      task("task_e", "2026-01-01T00:00:05Z", "failed")},
                                     "evt_1");
    // Second 05 falls between task_a at 09 and task_b at 03, hence index 1.
    EXPECT_EQ(store->remoteTasksSnapshot()[1].status, "failed");
    EXPECT_EQ(taskIds().size(), 5u);
    EXPECT_EQ(fileJSON()["generationTaskStreamLastEventId"], "evt_1");
}

TEST_F(DesktopLocalSyncStoreTasksTest, TheHundredAndFirstTaskDropsTheOldestEvenWhenItIsTheNewcomer) {
    std::vector<DesktopRemoteTaskRecord> hundred;
    for (int i = 0; i < 100; ++i) {
        char createdAt[32];
        // Zero padding keeps the text in time order: i = 75 gives 00:01:15. So task_0 is the
        // oldest of the hundred and task_99 the newest.
        std::snprintf(createdAt, sizeof createdAt, "2026-01-01T00:%02d:%02dZ", i / 60, i % 60);
        hundred.push_back(task("task_" + std::to_string(i), createdAt));
    }
    store->upsertRemoteTasksBlocking(hundred, std::nullopt);
    // Older than task_0, this one would sort to place 101, so it is the one dropped and task_0
    // stays last.
    store->upsertRemoteTask(task("task_old", "2025-12-31T00:00:00Z"));
    EXPECT_EQ(taskIds().size(), 100u);
    EXPECT_EQ(taskIds().back(), "task_0");
    // This one sorts first, which pushes task_0 out and leaves task_1 at the end.
    store->upsertRemoteTask(task("task_new", "2027-01-01T00:00:00Z"));
    EXPECT_EQ(taskIds().size(), 100u);
    EXPECT_EQ(taskIds().front(), "task_new");
    EXPECT_EQ(taskIds().back(), "task_1");
}

TEST_F(DesktopLocalSyncStoreTasksTest, StreamOperationsWriteOnlyWhenTasksOrTheEventIdChange) {
    store->upsertRemoteTasksBlocking({task("task_a", "2026-01-01T00:00:01Z")}, "evt_1");
    EXPECT_FALSE(writes([&] { store->upsertRemoteTasksBlocking({}, "evt_1"); }));
    // A record equal to the stored one is no change, so sending the same event again costs no
    // write.
    EXPECT_FALSE(writes([&] { store->upsertRemoteTasksBlocking({task("task_a", "2026-01-01T00:00:01Z")}, "evt_1"); }));
    // A missing event id clears the stored one; it does not mean "leave it as it is". That is why
    // an empty task list still writes here.
    EXPECT_TRUE(writes([&] { store->upsertRemoteTasksBlocking({}, std::nullopt); }));
    EXPECT_FALSE(store->storedGenerationTaskStreamLastEventId());

    EXPECT_TRUE(writes([&] { store->updateGenerationTaskStreamLastEventIdBlocking("evt_2"); }));
    EXPECT_FALSE(writes([&] { store->updateGenerationTaskStreamLastEventIdBlocking("evt_2"); }));
    EXPECT_TRUE(writes([&] { store->updateGenerationTaskStreamLastEventIdBlocking(""); }));
    // With no id stored, the key is left out of the file.
    EXPECT_FALSE(fileJSON().contains("generationTaskStreamLastEventId"));

    EXPECT_FALSE(writes([&] { store->removeRemoteTask(std::string("task_missing")); }));
    // The task is still missing, but the event id goes from none to evt_3, and that alone is worth
    // a write. Repeating the call changes neither, so it writes nothing.
    EXPECT_TRUE(writes([&] { store->removeRemoteTaskBlocking("task_missing", "evt_3"); }));
    EXPECT_FALSE(writes([&] { store->removeRemoteTaskBlocking("task_missing", "evt_3"); }));
    EXPECT_TRUE(writes([&] { store->removeRemoteTask(std::string("task_a")); }));
    EXPECT_TRUE(taskIds().empty());
    EXPECT_EQ(store->storedGenerationTaskStreamLastEventId(), "evt_3") << "a plain removal keeps the id";
}

TEST_F(DesktopLocalSyncStoreTasksTest, TheStreamCoordinatorsAsynchronousEntriesReachTheFile) {
    // The calls go through the interface, so its asynchronous overloads are the ones tested. Each
    // task is run to its end before the next is made, which fixes the order: upsert, remove, then
    // evt_3 as the last id.
    DesktopLocalSyncStoring& seam = *store;
    auto upsert = seam.upsertRemoteTasks({task("task_a", "2026-01-01T00:00:01Z")}, "evt_1");
    runToCompletion(executor, std::move(upsert));
    auto remove = seam.removeRemoteTask("task_a", "evt_2");
    runToCompletion(executor, std::move(remove));
    auto update = seam.updateGenerationTaskStreamLastEventId("evt_3");
    runToCompletion(executor, std::move(update));
    EXPECT_TRUE(seam.remoteTasksSnapshot().empty());
    auto lastEventId = seam.generationTaskStreamLastEventId();
    EXPECT_EQ(runToCompletion(executor, std::move(lastEventId)), "evt_3");
    EXPECT_EQ(fileJSON()["generationTaskStreamLastEventId"], "evt_3");
}

TEST_F(DesktopLocalSyncStoreTasksTest, AnUpsertedJobGoesFirstAndTheListKeepsAHundred) {
    for (int i = 0; i < 100; ++i) store->upsertLocalJob(job("job_" + std::to_string(i), "queued"));
    EXPECT_EQ(jobIds().front(), "job_99");
    // Upserting a known job moves it to the front without adding a second record, so the count
    // stays at a hundred.
    store->upsertLocalJob(job("job_50", "downloading"));
    EXPECT_EQ(jobIds().front(), "job_50");
    EXPECT_EQ(jobIds().size(), 100u);
    // The list was full with job_0 last, so the newcomer pushes out job_0 and job_1 becomes the
    // end.
    store->upsertLocalJob(job("job_new", "queued"));
    EXPECT_EQ(jobIds().size(), 100u);
    EXPECT_EQ(jobIds().back(), "job_1") << "the last one goes";
}

TEST_F(DesktopLocalSyncStoreTasksTest, JobUpdatesClampProgressAndStampTheEndOfAFinishedJob) {
    store->upsertLocalJob(job("job_1", "queued"));
    store->upsertLocalJob(job("job_2", "queued"));
    // Progress is held between 0 and 100, and NaN becomes 0. A value inside the range, such as
    // 42.5, is kept without rounding. job_2 was added last, so job_1 sits at index 1.
    const std::vector<std::tuple<double, double>> progress = {{-5, 0}, {250, 100}, {NAN, 0}, {42.5, 42.5}};
    for (const auto& [given, stored] : progress) {
        store->updateLocalJob("job_1", "downloading", given, std::nullopt);
        EXPECT_EQ(store->snapshot().localJobs[1].progressPercent, stored) << given;
    }
    now += std::chrono::seconds(7);
    store->updateLocalJob("job_1", "failed", 50, "disk full");
    auto updated = store->snapshot().localJobs[1];
    EXPECT_EQ(updated.jobId, "job_1") << "an update keeps the job's place";
    EXPECT_EQ(updated.updatedAt, "2026-12-14T10:00:07Z");
    EXPECT_EQ(updated.finishedAt, "2026-12-14T10:00:07Z");
    EXPECT_EQ(updated.latestError, "disk full");

    now += std::chrono::seconds(7);
    // Reporting on a finished job again, 14 seconds after the start, keeps the end stamped at 7
    // seconds, while passing no error clears the earlier one.
    store->updateLocalJob("job_1", "downloading", 10, std::nullopt);
    updated = store->snapshot().localJobs[1];
    EXPECT_EQ(updated.finishedAt, "2026-12-14T10:00:07Z");
    EXPECT_FALSE(updated.latestError);

    // An unknown id is ignored: no job is created and the file is left alone.
    EXPECT_FALSE(writes([&] { store->updateLocalJob("job_missing", "ready", 100, std::nullopt); }));
}

TEST_F(DesktopLocalSyncStoreTasksTest, InterruptedInstallJobsAreQueuedAgainAtStartUp) {
    auto withError = job("job_error", "installing");
    withError.latestError = "checksum mismatch";
    auto completed = job("job_completed", "completed");
    completed.finishedAt = "2026-01-01T00:00:09Z";
    auto completedNoEnd = job("job_completed_2", "completed");
    const std::vector<DesktopLocalJobRecord> jobs = {job("job_verifying", "verifying"), withError, completed,
                                                     completedNoEnd, job("job_other", "running", "other_kind"),
                                                     job("job_failed", "failed")};
    // An upsert puts its job first, so going backwards leaves the stored list in the order of
    // `jobs`, and the indexes below match it.
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) store->upsertLocalJob(*it);

    now += std::chrono::seconds(60);
    open();
    // Reading the file and not the snapshot shows that the recovery was saved, not just made in
    // memory.
    const auto recovered = fileJSON()["localJobs"];
    ASSERT_EQ(recovered.size(), 6u);
    EXPECT_EQ(recovered[0]["status"], "queued");
    EXPECT_EQ(recovered[0]["progressPercent"], 0);
    EXPECT_EQ(recovered[0]["retryable"], true);
    EXPECT_EQ(recovered[0]["latestError"], "Install was interrupted and queued for retry");
    EXPECT_EQ(recovered[0]["updatedAt"], "2026-12-14T10:01:00Z");
    EXPECT_FALSE(recovered[0].contains("finishedAt"));
    // An error already on the job is kept; the interruption message only fills an empty place.
    EXPECT_EQ(recovered[1]["latestError"], "checksum mismatch");
    // A completed install needs no retry: it becomes ready at 100 and keeps its own end time. The
    // next job has no end time, so it gets the time of the reopening.
    EXPECT_EQ(recovered[2]["status"], "ready");
    EXPECT_EQ(recovered[2]["progressPercent"], 100);
    EXPECT_EQ(recovered[2]["finishedAt"], "2026-01-01T00:00:09Z");
    EXPECT_EQ(recovered[3]["finishedAt"], "2026-12-14T10:01:00Z");
    EXPECT_EQ(recovered[4]["status"], "running") << "only install jobs are recovered";
    EXPECT_EQ(recovered[5]["status"], "failed");

    EXPECT_FALSE(writes([&] { open(); })) << "nothing left to recover writes nothing";
}

}  // namespace
}  // namespace plovtern::testing
