/*
 * Checks how service task objects and stream events turn into local task records, and how those
 * records are written to and read from JSON. A task object builds a new record and takes what it
 * lacks from the stored one, while an event changes a given record in place. Service data is read
 * leniently, with wrongly typed members treated as absent, but stored records are read strictly
 * and broken ones throw. The tables write their records as stored JSON, so their comparisons lean
 * on the reader that the last tests check.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudJSONTesting.hpp"
#include "cloud/DesktopRemoteTaskRecord.hpp"
#include "cloud/DesktopRemoteTaskRecordMapping.hpp"

using namespace plovtern;
using plovtern::testing::json;
using Mapping = DesktopRemoteTaskRecordMapping;

namespace {

// Records are written in their stored JSON form, which keeps the tables readable.
DesktopRemoteTaskRecord record(const std::string& text) {
    // Throws on a broken record, which the reading tests at the end depend on; a slip in a table's
    // JSON therefore ends that test with an exception.
    return DesktopRemoteTaskRecord::fromJSON(json(text));
}

// A null pointer stands for no record, so one table column can hold either a JSON text or its
// absence.
std::optional<DesktopRemoteTaskRecord> optionalRecord(const char* text) {
    if (!text) return std::nullopt;
    return record(text);
}

std::string written(const std::optional<DesktopRemoteTaskRecord>& value) {
    return value ? plovtern::testing::text(value->json()) : "(none)";
}

// Fills every field, so a case shows which ones survive a merge: status and latestError do not,
// the others do when the object lacks them.
constexpr const char* stored = R"({"taskId": "t1", "kind": "action_regeneration", "status": "running",
    "progressPercent": 40, "petId": "p-old", "actionIds": ["old"], "createdAt": "2026-01-01T00:00:00Z",
    "updatedAt": "2026-01-01T00:05:00Z", "finishedAt": "2026-01-01T00:06:00Z", "latestError": "old error",
    "lastEventId": "ev-9"})";

}  // namespace

TEST(DesktopRemoteTaskRecordMapping, ServiceStatusWordsMapOntoLocalOnes) {
    // Of the known words only ready is renamed. The match is exact, so Ready with a capital and
    // canceled with one l are treated like any unknown word and count as running.
    const struct {
        const char* service;
        const char* local;
    } cases[] = {
        {"ready", "completed"},
        {"completed", "completed"},
        {"failed", "failed"},
        {"cancel_requested", "cancel_requested"},
        {"cancelled", "cancelled"},
        {"waiting_user_selection", "waiting_user_selection"},
        {"queued", "queued"},
        {"running", "running"},
        {"", "running"},
        {"Ready", "running"},
        {"canceled", "running"},
        {"processing", "running"},
    };
    for (const auto& c : cases) EXPECT_EQ(Mapping::remoteTaskStatus(c.service), c.local) << c.service;
}

TEST(DesktopRemoteTaskRecordMapping, TaskObjectsMergeWithTheStoredRecord) {
    // A status that is absent or no text gives queued, while an unknown word gives running. The
    // stored status is not used, so a bare object moves a running task back to queued. latestError
    // comes from the object alone, and only from a message member that is text; a plain text in
    // its place leaves no error. The event id is carried over from the stored record.
    const struct {
        const char* label;
        const char* task;
        const char* existing;  // nullptr: first seen
        const char* expected;  // nullptr: no record
    } cases[] = {
        {"no task id", R"({"status": "running"})", stored, nullptr},
        {"a task id that is no text", R"({"taskId": 12})", stored, nullptr},
        {"a null task id", R"({"taskId": null})", nullptr, nullptr},
        {"first seen, bare", R"({"taskId": "t1"})", nullptr,
         R"({"taskId": "t1", "kind": "pet_generation", "status": "queued", "progressPercent": 0,
             "createdAt": "", "updatedAt": ""})"},
        {"stored fields fill what the object lacks, except status and error", R"({"taskId": "t1"})", stored,
         R"({"taskId": "t1", "kind": "action_regeneration", "status": "queued", "progressPercent": 40,
             "petId": "p-old", "actionIds": ["old"], "createdAt": "2026-01-01T00:00:00Z",
             "updatedAt": "2026-01-01T00:05:00Z", "finishedAt": "2026-01-01T00:06:00Z", "lastEventId": "ev-9"})"},
        {"the object's members win",
         R"({"taskId": "t1", "intent": "new_pet", "status": "ready", "progressPercent": 100, "petId": "p-new",
             "actionIds": [1, "idle", null, "wave"], "actionId": "ignored", "createdAt": "c", "updatedAt": "u",
             "finishedAt": "f", "latestError": {"message": "boom", "code": "x"}})",
         stored,
         R"({"taskId": "t1", "kind": "pet_generation", "status": "completed", "progressPercent": 100,
             "petId": "p-new", "actionIds": ["idle", "wave"], "createdAt": "c", "updatedAt": "u",
             "finishedAt": "f", "latestError": "boom", "lastEventId": "ev-9"})"},
        {"wrongly typed members read as absent",
         R"({"taskId": "t1", "intent": 3, "status": 5, "progressPercent": "50", "petId": 9, "actionIds": "wave",
             "actionId": 4, "createdAt": 1, "updatedAt": false, "finishedAt": {}, "latestError": "plain text"})",
         stored,
         R"({"taskId": "t1", "kind": "action_regeneration", "status": "queued", "progressPercent": 40,
             "petId": "p-old", "actionIds": ["old"], "createdAt": "2026-01-01T00:00:00Z",
             "updatedAt": "2026-01-01T00:05:00Z", "finishedAt": "2026-01-01T00:06:00Z", "lastEventId": "ev-9"})"},
        {"regenerate intent, single action id, an empty status word",
         R"({"taskId": "t2", "intent": "regenerate_action", "status": "", "actionIds": {"a": 1}, "actionId": "wave",
             "latestError": {"message": 5}})",
         nullptr,
         R"({"taskId": "t2", "kind": "action_regeneration", "status": "running", "progressPercent": 0,
             "actionIds": ["wave"], "createdAt": "", "updatedAt": ""})"},
        {"an unknown intent keeps the stored kind; an empty list stays a list",
         R"({"taskId": "t1", "intent": "other", "actionIds": []})", stored,
         R"({"taskId": "t1", "kind": "action_regeneration", "status": "queued", "progressPercent": 40,
             "petId": "p-old", "actionIds": [], "createdAt": "2026-01-01T00:00:00Z",
             "updatedAt": "2026-01-01T00:05:00Z", "finishedAt": "2026-01-01T00:06:00Z", "lastEventId": "ev-9"})"},
        {"an unknown intent on a first-seen task", R"({"taskId": "t3", "intent": "NEW_PET"})", nullptr,
         R"({"taskId": "t3", "kind": "pet_generation", "status": "queued", "progressPercent": 0,
             "createdAt": "", "updatedAt": ""})"},
    };
    // Action ids are settled in steps. A list wins and loses its non-text entries, so [1, "idle",
    // null, "wave"] becomes idle and wave; without a list, a text actionId gives a list of one;
    // without either, the stored list stays. An empty list is still a list and replaces the stored
    // one.
    for (const auto& c : cases) {
        // Without a usable task id the result is none, even when a stored record is passed in. An
        // unknown intent leaves the stored kind in place, and without a stored record the kind is
        // pet_generation.
        const auto result = Mapping::remoteTaskRecord(json(c.task), optionalRecord(c.existing));
        EXPECT_EQ(result, optionalRecord(c.expected))
            << c.label << "\n  actual:   " << written(result) << "\n  expected: " << written(optionalRecord(c.expected));
    }
}

TEST(DesktopRemoteTaskRecordMapping, EventsMoveTheRecordAlong) {
    // Has an error and an updatedAt that differs from createdAt, so a case can show whether an
    // event clears the error and where a finishedAt comes from.
    constexpr const char* base = R"({"taskId": "t", "kind": "pet_generation", "status": "queued",
        "progressPercent": 20, "createdAt": "c", "updatedAt": "2026-03-03T03:03:03Z", "latestError": "old"})";
    // Events leave updatedAt alone, and those that end a task copy it into finishedAt instead of
    // reading a clock. A lease raises progress to a floor: 20 becomes 80 for processing_job, but
    // 90 stays 90 when the floor is 55. Completion sets 100 outright, so even 140 comes down.
    // Selecting a candidate clears the old error; a lease keeps it.
    const struct {
        const char* label;
        const char* start;  // nullptr: the base record
        const char* event;
        const char* expected;  // nullptr: unchanged
    } cases[] = {
        {"no event type", nullptr, R"({"type": "task.completed"})", nullptr},
        {"an event type that is no text", nullptr, R"({"eventType": 1})", nullptr},
        {"an unknown event type", nullptr, R"({"eventType": "task.exploded", "payload": {"message": "x"}})", nullptr},
        {"a job leased without details", nullptr, R"({"eventType": "worker.job_leased"})",
         R"({"taskId": "t", "kind": "pet_generation", "status": "running", "progressPercent": 20, "createdAt": "c",
             "updatedAt": "2026-03-03T03:03:03Z", "latestError": "old"})"},
        {"the job kind wins over the job type", nullptr,
         R"({"eventType": "worker.job_leased", "payload": {"jobKind": "processing_job", "jobType": "reference_analysis"}})",
         R"({"taskId": "t", "kind": "pet_generation", "status": "running", "progressPercent": 80, "createdAt": "c",
             "updatedAt": "2026-03-03T03:03:03Z", "latestError": "old"})"},
        {"progress never drops",
         R"({"taskId": "t", "kind": "pet_generation", "status": "queued", "progressPercent": 90, "createdAt": "c",
             "updatedAt": "u"})",
         R"({"eventType": "worker.job_leased", "payload": {"jobType": "action_sheet"}})",
         R"({"taskId": "t", "kind": "pet_generation", "status": "running", "progressPercent": 90, "createdAt": "c",
             "updatedAt": "u"})"},
        {"candidates selected", nullptr, R"({"eventType": "candidate.selected"})",
         R"({"taskId": "t", "kind": "pet_generation", "status": "running", "progressPercent": 55, "createdAt": "c",
             "updatedAt": "2026-03-03T03:03:03Z"})"},
        {"candidates ready", nullptr, R"({"eventType": "design_candidates.ready", "payload": "ignored"})",
         R"({"taskId": "t", "kind": "pet_generation", "status": "waiting_user_selection", "progressPercent": 50,
             "createdAt": "c", "updatedAt": "2026-03-03T03:03:03Z", "latestError": "old"})"},
        {"cancel requested", nullptr, R"({"eventType": "task.cancel_requested"})",
         R"({"taskId": "t", "kind": "pet_generation", "status": "cancel_requested", "progressPercent": 20,
             "createdAt": "c", "updatedAt": "2026-03-03T03:03:03Z", "latestError": "old"})"},
        {"cancelled", nullptr, R"({"eventType": "task.cancelled"})",
         R"({"taskId": "t", "kind": "pet_generation", "status": "cancelled", "progressPercent": 20, "createdAt": "c",
             "updatedAt": "2026-03-03T03:03:03Z", "finishedAt": "2026-03-03T03:03:03Z", "latestError": "old"})"},
        {"failed with only an error message", nullptr,
         R"({"eventType": "task.failed", "payload": {"errorMessage": "quota"}})",
         R"({"taskId": "t", "kind": "pet_generation", "status": "failed", "progressPercent": 20, "createdAt": "c",
             "updatedAt": "2026-03-03T03:03:03Z", "finishedAt": "2026-03-03T03:03:03Z", "latestError": "quota"})"},
        {"failed with both messages", nullptr,
         R"({"eventType": "task.failed", "payload": {"message": "first", "errorMessage": "second"}})",
         R"({"taskId": "t", "kind": "pet_generation", "status": "failed", "progressPercent": 20, "createdAt": "c",
             "updatedAt": "2026-03-03T03:03:03Z", "finishedAt": "2026-03-03T03:03:03Z", "latestError": "first"})"},
        {"failed with a non-text message", nullptr,
         R"({"eventType": "task.failed", "payload": {"message": 3, "errorMessage": "second"}})",
         R"({"taskId": "t", "kind": "pet_generation", "status": "failed", "progressPercent": 20, "createdAt": "c",
             "updatedAt": "2026-03-03T03:03:03Z", "finishedAt": "2026-03-03T03:03:03Z", "latestError": "second"})"},
        {"failed without details keeps the old error", nullptr, R"({"eventType": "task.failed"})",
         R"({"taskId": "t", "kind": "pet_generation", "status": "failed", "progressPercent": 20, "createdAt": "c",
             "updatedAt": "2026-03-03T03:03:03Z", "finishedAt": "2026-03-03T03:03:03Z", "latestError": "old"})"},
        {"completed", nullptr, R"({"eventType": "task.completed"})",
         R"({"taskId": "t", "kind": "pet_generation", "status": "completed", "progressPercent": 100,
             "createdAt": "c", "updatedAt": "2026-03-03T03:03:03Z", "finishedAt": "2026-03-03T03:03:03Z",
             "latestError": "old"})"},
        {"completed lowers a progress above 100",
         R"({"taskId": "t", "kind": "k", "status": "running", "progressPercent": 140, "createdAt": "", "updatedAt": ""})",
         R"({"eventType": "task.completed"})",
         R"({"taskId": "t", "kind": "k", "status": "completed", "progressPercent": 100, "createdAt": "",
             "updatedAt": "", "finishedAt": ""})"},
    };
    // A failure takes its text from message, then errorMessage, then the error already in the
    // record. A message that is no text is passed over, so 3 and "second" give second.
    for (const auto& c : cases) {
        auto subject = record(c.start ? c.start : base);
        // The event changes the subject in place, so the copy has to be taken first; it is the
        // expected value for events that must be ignored.
        const auto before = subject;
        Mapping::applyGenerationEvent(json(c.event), subject);
        const auto expected = c.expected ? record(c.expected) : before;
        EXPECT_EQ(subject, expected) << c.label << "\n  actual:   " << written(subject)
                                     << "\n  expected: " << written(expected);
    }
}

TEST(DesktopRemoteTaskRecordMapping, LeasedJobTypesSetTheirProgressFloors) {
    // Starting from 0, the resulting progress is the floor itself. The kind processing_job gives
    // 80 whatever the type; another kind leaves the choice to the type, so other_job with
    // design_candidates gives 35. Unknown types, non-text members and a payload that is a list
    // give no floor.
    const struct {
        const char* details;
        double progress;  // from 0
    } cases[] = {
        {R"({"jobType": "reference_analysis"})", 10},
        {R"({"jobType": "design_candidates"})", 35},
        {R"({"jobType": "action_sheet"})", 55},
        {R"({"jobType": "overlay_atlas"})", 55},
        {R"({"jobType": "something_new"})", 0},
        {R"({"jobKind": "other_job", "jobType": "design_candidates"})", 35},
        {R"({"jobKind": "processing_job"})", 80},
        {R"({"jobKind": 1, "jobType": 2})", 0},
        {R"(["jobKind", "processing_job"])", 0},
    };
    for (const auto& c : cases) {
        auto subject = record(R"({"taskId": "t", "kind": "k", "status": "queued", "progressPercent": 0,
                                  "createdAt": "", "updatedAt": ""})");
        // The details are spliced in as raw JSON, not as a quoted string, so a row can also make
        // the payload a list.
        Mapping::applyGenerationEvent(json(std::string(R"({"eventType": "worker.job_leased", "payload": )") +
                                           c.details + "}"),
                                      subject);
        EXPECT_EQ(subject.progressPercent, c.progress) << c.details;
        // The lease itself marks the task as running, even when its details give no floor.
        EXPECT_EQ(subject.status, "running") << c.details;
    }
}

TEST(DesktopRemoteTaskRecordMapping, RetryEventsResumeAndClearTheError) {
    for (const auto* type : {"task.retry_created", "task.retry_resumed", "worker.job_retry_scheduled",
                             "worker.action_sheet_retry_scheduled"}) {
        // Starts from a failed record with an error and a finish time, to show what a retry resets
        // and what it leaves.
        auto subject = record(R"({"taskId": "t", "kind": "k", "status": "failed", "progressPercent": 30,
                                  "createdAt": "", "updatedAt": "u", "finishedAt": "f", "latestError": "boom"})");
        Mapping::applyGenerationEvent(json(std::string(R"({"eventType": ")") + type + R"("})"), subject);
        // The status returns to running and the error goes, while the progress of 30 and the
        // finishedAt stay as they were.
        EXPECT_EQ(subject, record(R"({"taskId": "t", "kind": "k", "status": "running", "progressPercent": 30,
                                      "createdAt": "", "updatedAt": "u", "finishedAt": "f"})"))
            << type;
    }
}

TEST(DesktopRemoteTaskRecord, StoredJSONLeavesAbsentOptionalsOut) {
    // Members are filled by position, so a field inserted in the middle of the struct would shift
    // the values after it.
    DesktopRemoteTaskRecord bare{"t", "pet_generation", "queued", 12.5, {}, {}, "", "", {}, {}, {}};
    EXPECT_EQ(bare.json(), json(R"({"taskId": "t", "kind": "pet_generation",
        "status": "queued", "progressPercent": 12.5, "createdAt": "", "updatedAt": ""})"));

    // An action list that is present but empty is a value of its own: it is written as [] and read
    // back as a list, whereas an absent one leaves its key out.
    DesktopRemoteTaskRecord full{"t", "k", "failed", 100, "p", std::vector<std::string>{}, "c", "u", "f", "e", "ev"};
    const auto written = full.json();
    EXPECT_EQ(written, json(R"({"taskId": "t", "kind": "k", "status": "failed",
        "progressPercent": 100, "petId": "p", "actionIds": [], "createdAt": "c", "updatedAt": "u",
        "finishedAt": "f", "latestError": "e", "lastEventId": "ev"})"));
    // Reading must undo writing, with the optionals filled as well as without them, or a record
    // would change by being saved and loaded.
    EXPECT_EQ(DesktopRemoteTaskRecord::fromJSON(written), full);
    EXPECT_EQ(DesktopRemoteTaskRecord::fromJSON(bare.json()), bare);
}

TEST(DesktopRemoteTaskRecord, ReadingTreatsNullOptionalsAsAbsentAndRefusesBrokenRecords) {
    // Null in an optional member reads the same as a missing key, and a key the reader does not
    // know is ignored.
    const auto read = record(R"({"taskId": "t", "kind": "k", "status": "s", "progressPercent": 1, "petId": null,
        "actionIds": null, "createdAt": "", "updatedAt": "", "finishedAt": null, "latestError": null,
        "lastEventId": null, "unknown": true})");
    EXPECT_EQ(read, (DesktopRemoteTaskRecord{"t", "k", "s", 1, {}, {}, "", "", {}, {}, {}}));

    // Each text breaks one thing: a required member is missing or has the wrong type, an optional
    // member has the wrong type, or the value is no object. A list with a non-text entry is
    // refused here, while the same list in a service object is filtered. The value true is not
    // taken for the number 1.
    for (const auto* broken : {
             R"({"kind": "k", "status": "s", "progressPercent": 1, "createdAt": "", "updatedAt": ""})",
             R"({"taskId": "t", "kind": "k", "status": "s", "createdAt": "", "updatedAt": ""})",
             R"({"taskId": "t", "kind": "k", "status": "s", "progressPercent": true, "createdAt": "", "updatedAt": ""})",
             R"({"taskId": 1, "kind": "k", "status": "s", "progressPercent": 1, "createdAt": "", "updatedAt": ""})",
             R"({"taskId": "t", "kind": "k", "status": "s", "progressPercent": 1, "createdAt": "", "updatedAt": "",
                 "actionIds": ["a", 2]})",
             R"({"taskId": "t", "kind": "k", "status": "s", "progressPercent": 1, "createdAt": "", "updatedAt": "",
                 "petId": 5})",
             R"(["taskId", "t"])",
         }) {
        // The common base class is named because missing keys and wrong types throw different
        // derived exceptions.
        EXPECT_THROW(record(broken), nlohmann::json::exception) << broken;
    }
}

TEST(DesktopRemoteTaskRecord, ABrokenRecordFailsInTheParserTreesWords) {
    // Has no braces and leaves out taskId and progressPercent, so each case can omit, break or
    // complete the record itself.
    const std::string rest = R"("kind": "k", "status": "s", "createdAt": "", "updatedAt": "")";
    // The whole message is compared, so its wording counts. A missing taskId gives 403, but a null
    // one gives 302, because the key is there and its value is no text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{" + rest + R"(, "progressPercent": 1})", "[json.exception.out_of_range.403] key 'taskId' not found"},
        {"{" + rest + R"(, "taskId": "t"})", "[json.exception.out_of_range.403] key 'progressPercent' not found"},
        {"{" + rest + R"(, "taskId": null, "progressPercent": 1})",
         "[json.exception.type_error.302] type must be string, but is null"},
        {"{" + rest + R"(, "taskId": "t", "progressPercent": true})",
         "[json.exception.type_error.302] \"progressPercent\" is not a number"},
        {"{" + rest + R"(, "taskId": "t", "progressPercent": 1, "petId": 5})",
         "[json.exception.type_error.302] type must be string, but is number"},
        {"{" + rest + R"(, "taskId": "t", "progressPercent": 1, "actionIds": "a"})",
         "[json.exception.type_error.302] type must be array, but is string"},
        {"{" + rest + R"(, "taskId": "t", "progressPercent": 1, "actionIds": ["a", {}]})",
         "[json.exception.type_error.302] type must be string, but is object"},
        {R"(["taskId", "t"])", "[json.exception.type_error.302] remote task record is not an object"},
    };
    for (const auto& [text, expected] : cases) {
        // Caught by hand because the message has to be checked as well as the type.
        try {
            (void)record(text);
            // Reached only when the read did not throw, which would otherwise pass unnoticed.
            ADD_FAILURE() << "read " << text;
        } catch (const nlohmann::json::exception& error) {
            EXPECT_EQ(std::string(error.what()), expected) << text;
        }
    }
}
