// Generation tasks commanded through cloud requests: the reply mirrored into a real sync store in a temporary
// folder and announced with the reply, through the dispatcher as the page calls it.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "BridgeHostTesting.hpp"
#include "BridgeJSONTesting.hpp"
#include "bridge/DesktopBridgeGenerationTasks.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"
#include "sync/DesktopLocalSyncStore.hpp"

namespace plovtern::testing {
namespace {

using nlohmann::json;

// Each case builds its own TaskHost, so nothing stored by one case can satisfy or spoil the next.
// The harness is declared before the store because the store is made with the harness's executor.
struct TaskHost {
    BridgeHostHarness h;
    TempDirectory folder;
    std::shared_ptr<DesktopLocalSyncStore> store;

    // With `false` the store pointer stays null and the services get none. storedTasks() and
    // stored() dereference the pointer unchecked, so call them just on a host made with a store.
    explicit TaskHost(bool withStore = true) {
        if (withStore) {
            store = std::make_shared<DesktopLocalSyncStore>(folder / "desktop-local-sync.v1.json", *h.executor);
            h.services.localSyncStore = store;
        }
        // The store is already in the services when the harness is built, so the built host starts
        // out with it. Further services belong above this call too.
        h.build();
    }

    // The page's cloud request, answered by the cloud with `result`.
    DesktopBridgeReply send(const std::string& method, const std::string& path, const json& result) {
        // The answer is converted once and captured by value, because the invoker keeps the lambda
        // after send() has returned. The coroutine reads the capture out of the lambda object
        // itself, so that object has to stay in place until the task has finished; holding it in
        // the invoker does that.
        const JSONValue answer = value(result);
        h.invoker->answer = [answer](DesktopBridgeRequest) -> async::Task<JSONValue> { co_return answer; };
        return h.handle(bridgeRequest("cloudRequest", {value(json{{"method", method}, {"path", path}, {"body", {}}})}));
    }

    // Gives the records in their JSON form, so a comparison also covers which optional fields are
    // written out at all. If the snapshot comes back by value, binding the loop to its data member
    // keeps the whole snapshot alive until the loop ends.
    std::vector<json> storedTasks() const {
        std::vector<json> tasks;
        for (const auto& record : store->snapshot().remoteTasks) tasks.push_back(tree(record.json()));
        return tasks;
    }
    // Returns a copy of the first record with this id, or nothing. The copy stays as it was when
    // later requests change the store, so it can serve as a before or after state.
    std::optional<DesktopRemoteTaskRecord> stored(const std::string& taskId) const {
        for (const auto& record : store->snapshot().remoteTasks) {
            if (record.taskId == taskId) return record;
        }
        return std::nullopt;
    }
};

// The name check is a non-fatal EXPECT, so an event of another kind is reported and its payload
// still lands in the list. Comparing the returned list with an expected one then also checks the
// number and order of the events.
std::vector<json> taskEvents(const DesktopBridgeReply& reply) {
    std::vector<json> events;
    for (const auto& event : reply.events) {
        EXPECT_EQ(event.name, "generationTask.changed");
        events.push_back(tree(event.payload));
    }
    return events;
}

// The complete payload for a removed task. Tests compare it as a whole, so an added field such as
// a status would fail them.
json deletion(const std::string& taskId) {
    return {{"source", "cloud_request"}, {"taskId", taskId}, {"deleted", true}};
}

// Nests the task as body.task under status 200. The argument may be any JSON, which lets a case
// pass a plain string where an object is expected.
json inBody(const json& task) { return {{"status", 200}, {"body", {{"task", task}}}}; }

// Builds the state a task has before a request. Progress is 40 while the replies sent against such
// records carry no progress, which counts as 0, so a record that was partly overwritten differs
// visibly from this one.
DesktopRemoteTaskRecord storedRecord(const std::string& taskId, const std::string& status,
                                     const std::string& updatedAt) {
    DesktopRemoteTaskRecord record;
    record.taskId = taskId;
    record.kind = "pet_generation";
    record.status = status;
    record.progressPercent = 40;
    record.createdAt = "2026-12-15T10:00:00Z";
    record.updatedAt = updatedAt;
    return record;
}

// Sends each table row through the dispatcher and compares the store and the event with one
// expected record. Rows expecting null show that the cloud's answer still reaches the page as a
// success when nothing is mirrored.
TEST(DesktopBridgeGenerationTasks, ACommandedTaskIsStoredAndAnnouncedWithTheReply) {
    struct Case {
        std::string name;
        std::string method;
        std::string path;
        json result;
        json stored;  // the stored record without its two times; null when nothing is stored
    };
    // Reused in rows that expect nothing stored: the first row shows that this very task is stored
    // after a creating POST, so in the archive, GET and candidate deletion rows it must be the
    // method or path that keeps it out.
    const json readyNewPet = {{"taskId", "t1"}, {"status", "ready"}, {"intent", "new_pet"}};
    // The rows fix how a record is derived. The kind is pet_generation for intent new_pet or for
    // the pet generation path, whatever the intent there, and action_regeneration otherwise.
    // Status "ready" becomes "completed", an unknown "leasing" becomes "running", and a missing
    // one "queued". Missing progress is 0, even for a completed task. In actionIds the non-string
    // 3 is dropped, giving a1 and a2, and the list wins over a single actionId. An error is kept
    // from an object's message, while plain error text is left out.
    const std::vector<Case> cases = {
        {"new pet",
         "POST",
         "/api/v1/desktop/generation-tasks",
         inBody(readyNewPet),
         {{"taskId", "t1"}, {"kind", "pet_generation"}, {"status", "completed"}, {"progressPercent", 0}}},
        {"other intent",
         "POST",
         "/api/v1/desktop/generation-tasks",
         inBody({{"taskId", "t1"}, {"status", "running"}, {"intent", "regenerate_action"}, {"progressPercent", 35}}),
         {{"taskId", "t1"}, {"kind", "action_regeneration"}, {"status", "running"}, {"progressPercent", 35}}},
        {"no intent, unknown status",
         "POST",
         "/api/v1/desktop/generation-tasks",
         inBody({{"taskId", "t1"}, {"status", "leasing"}}),
         {{"taskId", "t1"}, {"kind", "action_regeneration"}, {"status", "running"}, {"progressPercent", 0}}},
        {"pet generation path",
         "POST",
         "/api/v1/desktop/pet-generation/tasks",
         inBody({{"taskId", "t1"}, {"intent", "regenerate_action"}}),
         {{"taskId", "t1"}, {"kind", "pet_generation"}, {"status", "queued"}, {"progressPercent", 0}}},
        {"retry, task at the top",
         "POST",
         "/api/v1/desktop/generation-tasks/t1/retry",
         {{"status", 200}, {"body", nullptr}, {"task", {{"taskId", "t1"}, {"status", "queued"}}}},
         {{"taskId", "t1"}, {"kind", "action_regeneration"}, {"status", "queued"}, {"progressPercent", 0}}},
        {"lower-case post",
         "post",
         "/api/v1/desktop/generation-tasks/t1/cancel",
         inBody({{"taskId", "t1"}, {"status", "cancel_requested"}}),
         {{"taskId", "t1"}, {"kind", "action_regeneration"}, {"status", "cancel_requested"}, {"progressPercent", 0}}},
        {"select candidate",
         "POST",
         "/api/v1/desktop/generation-tasks/t1/select-candidate",
         inBody({{"taskId", "t1"}, {"status", "waiting_user_selection"}, {"petId", "p1"}}),
         {{"taskId", "t1"},
          {"kind", "action_regeneration"},
          {"status", "waiting_user_selection"},
          {"progressPercent", 0},
          {"petId", "p1"}}},
        {"regenerate with action ids",
         "POST",
         "/api/v1/desktop/pets/p1/actions/regenerate",
         inBody({{"taskId", "t2"}, {"actionIds", {"a1", 3, "a2"}}, {"actionId", "ignored"}}),
         {{"taskId", "t2"},
          {"kind", "action_regeneration"},
          {"status", "queued"},
          {"progressPercent", 0},
          {"actionIds", {"a1", "a2"}}}},
        {"one action id",
         "POST",
         "/api/v1/desktop/pets/p1/actions/regenerate",
         inBody({{"taskId", "t2"}, {"actionId", "a1"}}),
         {{"taskId", "t2"},
          {"kind", "action_regeneration"},
          {"status", "queued"},
          {"progressPercent", 0},
          {"actionIds", {"a1"}}}},
        {"error object",
         "POST",
         "/api/v1/desktop/generation-tasks/t1/retry",
         inBody({{"taskId", "t1"}, {"status", "failed"}, {"latestError", {{"message", "Out of credits"}}}}),
         {{"taskId", "t1"},
          {"kind", "action_regeneration"},
          {"status", "failed"},
          {"progressPercent", 0},
          {"latestError", "Out of credits"}}},
        {"error text",
         "POST",
         "/api/v1/desktop/generation-tasks/t1/retry",
         inBody({{"taskId", "t1"}, {"status", "failed"}, {"latestError", "Out of credits"}}),
         {{"taskId", "t1"}, {"kind", "action_regeneration"}, {"status", "failed"}, {"progressPercent", 0}}},
        {"archive", "POST", "/api/v1/desktop/generation-tasks/t1/archive", inBody(readyNewPet), nullptr},
        {"not a command", "GET", "/api/v1/desktop/generation-tasks", inBody(readyNewPet), nullptr},
        {"no task id", "POST", "/api/v1/desktop/generation-tasks", inBody({{"status", "ready"}}), nullptr},
        {"task not an object", "POST", "/api/v1/desktop/generation-tasks", inBody("t1"), nullptr},
        {"result not an object", "POST", "/api/v1/desktop/generation-tasks", json::array({readyNewPet}), nullptr},
        {"candidate deletion", "DELETE", "/api/v1/desktop/generation-tasks/t1/candidates/c2", inBody(readyNewPet),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskHost host;

        const auto reply = host.send(c.method, c.path, c.result);

        // An ASSERT here leaves the whole test, not just this row, so later rows do not run after
        // such a failure. The trace names the row that stopped it.
        ASSERT_EQ(tree(reply.reply)["ok"], true) << tree(reply.reply);
        const auto tasks = host.storedTasks();
        // Nothing stored must also mean nothing announced; an event without a record would tell
        // the page of a task the store does not have.
        if (c.stored.is_null()) {
            EXPECT_TRUE(tasks.empty());
            EXPECT_TRUE(reply.events.empty());
            continue;
        }
        // Must be fatal, since the next line indexes the first element.
        ASSERT_EQ(tasks.size(), 1u);
        json record = tasks[0];
        // Without times in the reply both are the moment of recording, in the host's own form.
        ASSERT_TRUE(parseISO8601(record.at("createdAt").get<std::string>()));
        // Equal texts show that one moment is used for both fields. Two separate clock readings
        // could fall in different seconds.
        EXPECT_EQ(record.at("createdAt"), record.at("updatedAt"));
        // Comparing lengths pins the form without knowing the time: 20 characters leave no room
        // for a fraction, as ".250Z" would make it 24, nor for an offset such as "+00:00" in place
        // of "Z".
        EXPECT_EQ(record.at("createdAt").get<std::string>().size(), std::string("2026-12-15T10:00:00Z").size());
        // The times differ from run to run, so they are removed once checked. What remains is
        // compared whole, which also catches fields that should be absent, such as an empty petId.
        record.erase("createdAt");
        record.erase("updatedAt");
        EXPECT_EQ(record, c.stored);

        // The event carries the record's fields plus its source, without the two times, so the
        // expected payload can be built from the same table entry.
        json payload = c.stored;
        payload["source"] = "cloud_request";
        EXPECT_EQ(taskEvents(reply), std::vector<json>{payload});
    }
}

// The two times differ by five minutes, so swapping them, copying one into the other or putting in
// the current time would all show. Fields the reply does not mention stay unset instead of being
// filled from these times.
TEST(DesktopBridgeGenerationTasks, TheReplysOwnTimesAreKept) {
    TaskHost host;
    host.send("POST", "/api/v1/desktop/generation-tasks",
              inBody({{"taskId", "t1"}, {"createdAt", "2026-12-15T10:00:00Z"}, {"updatedAt", "2026-12-15T10:05:00Z"}}));
    const auto record = host.stored("t1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->createdAt, "2026-12-15T10:00:00Z");
    EXPECT_EQ(record->updatedAt, "2026-12-15T10:05:00Z");
    EXPECT_FALSE(record->finishedAt);
    EXPECT_FALSE(record->lastEventId);
}

// The id of a deleted task comes from the request path, since the 204 answer has no task in it.
// The path is cut at the query or fragment and then percent-decoded: "t%201?force=1" gives "t 1".
TEST(DesktopBridgeGenerationTasks, ADeletedTaskLeavesTheStore) {
    struct Case {
        std::string path;
        std::string taskId;
    };
    const std::vector<Case> cases = {
        {"/api/v1/desktop/generation-tasks/t1", "t1"},
        {"/api/v1/desktop/generation-tasks/t%201?force=1", "t 1"},
        // The fragment goes with the query, as for a pet deletion.
        {"/api/v1/desktop/generation-tasks/t1#details", "t1"},
        {"/api/v1/desktop/generation-tasks/t1?force=1#details", "t1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TaskHost host;
        host.store->upsertRemoteTask(storedRecord(c.taskId, "running", "2026-12-15T10:00:00Z"));
        // A second task that must survive, so clearing the whole store would not pass.
        host.store->upsertRemoteTask(storedRecord("t2", "running", "2026-12-15T10:00:00Z"));

        // The method is sent in lower case on purpose: the dispatcher has to recognise it as a
        // deletion all the same.
        const auto reply = host.send("delete", c.path, {{"status", 204}, {"body", nullptr}});

        ASSERT_EQ(tree(reply.reply)["ok"], true);
        EXPECT_FALSE(host.stored(c.taskId));
        EXPECT_TRUE(host.stored("t2"));
        EXPECT_EQ(taskEvents(reply), std::vector<json>{deletion(c.taskId)});
    }

    // An id whose escape does not decode names no task.
    TaskHost host;
    host.store->upsertRemoteTask(storedRecord("t1", "running", "2026-12-15T10:00:00Z"));
    // The cloud reports success here, yet no event goes out and t1 stays, because without a
    // readable id there is no telling which task was removed.
    const auto reply = host.send("DELETE", "/api/v1/desktop/generation-tasks/%zz", {{"status", 204}});
    EXPECT_TRUE(reply.events.empty());
    EXPECT_TRUE(host.stored("t1"));
}

// The command has already taken effect in the cloud when the local write fails, so the failure may
// cost the event and a log line but must not turn the reply into an error, which could lead the
// page to send the command again.
TEST(DesktopBridgeGenerationTasks, AStoreThatCannotBeWrittenAfterTheCloudSucceededStillAnswersSuccess) {
    BridgeHostHarness h;
    TempDirectory folder;
    // The store is constructed while "taken" does not exist yet. Once that name is a regular file,
    // nothing can be created beneath it, so the order of these steps matters.
    h.services.localSyncStore = std::make_shared<DesktopLocalSyncStore>(folder / "taken" / "sync.json", *h.executor);
    // The store's folder is then taken by a file: every write fails, whoever runs the program.
    writeAtomically(folder / "taken", "a file");
    h.build();
    h.invoker->answer = [](DesktopBridgeRequest) -> async::Task<JSONValue> {
        co_return value(inBody({{"taskId", "t1"}, {"status", "running"}}));
    };
    // Capturing starts after the host is built, so the count of one line below covers the request
    // alone.
    CapturedLog log;

    const auto reply = h.handle(bridgeRequest(
        "cloudRequest", {value(json{{"method", "POST"}, {"path", "/api/v1/desktop/generation-tasks"}, {"body", {}}})}));

    // One call means the failed local write did not send the command to the cloud a second time.
    EXPECT_EQ(h.invoker->calls.size(), 1u);
    EXPECT_EQ(tree(reply.reply)["ok"], true) << tree(reply.reply);
    EXPECT_EQ(tree(reply.reply)["result"]["body"]["task"]["taskId"], "t1");
    EXPECT_TRUE(reply.events.empty());  // the stream brings the task later
    ASSERT_EQ(log.lines().size(), 1u);
    // Just the beginning is compared, because the error text that follows may depend on the
    // platform.
    EXPECT_TRUE(log.lines()[0].starts_with(
        "Plovtern control bridge local task record failed after the cloud succeeded: cloudRequest id=1 error="))
        << log.lines()[0];
}

// Both kinds of event must come from the reply and the path when there is no store to read back
// from. The status still goes through the usual mapping, from "ready" to "completed".
TEST(DesktopBridgeGenerationTasks, WithoutASyncStoreTheEventsStillGoOut) {
    TaskHost host(false);
    const auto changed = host.send("POST", "/api/v1/desktop/generation-tasks",
                                   inBody({{"taskId", "t1"}, {"status", "ready"}, {"intent", "new_pet"}}));
    ASSERT_EQ(changed.events.size(), 1u);
    EXPECT_EQ(tree(changed.events[0].payload)["status"], "completed");
    const auto deleted = host.send("DELETE", "/api/v1/desktop/generation-tasks/t1", {{"status", 204}});
    EXPECT_EQ(taskEvents(deleted), std::vector<json>{deletion("t1")});
}

// The event stream may have stored a later state of the task before the command's reply is recorded: a reply
// never puts an older state back.
TEST(DesktopBridgeGenerationTasks, AReplyNeverOverwritesANewerStoredState) {
    struct Case {
        std::string name;
        std::optional<std::string> storedUpdatedAt;  // none: nothing stored before the reply
        json replyTask;
        std::string expectedStatus;  // stored afterwards, and sent in the event
    };
    // Times are compared as instants, not as text: "11:01:00+01:00" is 10:01 UTC and so older than
    // 10:05, though it sorts after it as text. On equal times the reply wins. A reply without a
    // time loses to a stored record, but is stored when there is none. A time that is present but
    // unreadable does not hold the reply back.
    const std::vector<Case> cases = {
        {"stored is newer",
         "2026-12-15T10:05:00Z",
         {{"taskId", "t1"}, {"status", "queued"}, {"updatedAt", "2026-12-15T10:01:00Z"}},
         "waiting_user_selection"},
        {"stored is newer, other offset",
         "2026-12-15T10:05:00Z",
         {{"taskId", "t1"}, {"status", "queued"}, {"updatedAt", "2026-12-15T11:01:00+01:00"}},
         "waiting_user_selection"},
        {"reply is newer",
         "2026-12-15T10:05:00Z",
         {{"taskId", "t1"}, {"status", "cancel_requested"}, {"updatedAt", "2026-12-15T10:06:00.250Z"}},
         "cancel_requested"},
        {"same time",
         "2026-12-15T10:05:00Z",
         {{"taskId", "t1"}, {"status", "cancel_requested"}, {"updatedAt", "2026-12-15T10:05:00Z"}},
         "cancel_requested"},
        {"reply without a time",
         "2026-12-15T10:05:00Z",
         {{"taskId", "t1"}, {"status", "queued"}},
         "waiting_user_selection"},
        {"reply time not readable",
         "2026-12-15T10:05:00Z",
         {{"taskId", "t1"}, {"status", "cancel_requested"}, {"updatedAt", "yesterday"}},
         "cancel_requested"},
        {"nothing stored, reply without a time", std::nullopt, {{"taskId", "t1"}, {"status", "queued"}}, "queued"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskHost host;
        std::optional<DesktopRemoteTaskRecord> before;
        if (c.storedUpdatedAt) {
            before = storedRecord("t1", "waiting_user_selection", *c.storedUpdatedAt);
            // The replies in the table have no petId, so this field would be lost if a losing
            // reply replaced the record.
            before->petId = "p1";
            host.store->upsertRemoteTask(*before);
        }

        const auto reply = host.send("POST", "/api/v1/desktop/generation-tasks/t1/cancel", inBody(c.replyTask));

        const auto after = host.stored("t1");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->status, c.expectedStatus);
        // When the stored state wins, the whole record has to be untouched, progress and petId
        // included, not just its status. In the rows where the reply wins the expected status
        // differs from the stored one, so this check is skipped.
        if (before && c.expectedStatus == before->status) {
            EXPECT_EQ(*after, *before);
        }
        ASSERT_EQ(reply.events.size(), 1u);
        // The expected event is built from the record as stored after the request. When the reply
        // loses, the page is therefore told the newer stored state and not the outdated one the
        // cloud returned.
        EXPECT_EQ(tree(reply.events[0].payload),
                  tree(DesktopBridgeGenerationTasks::generationTaskChangedEvent(*after, "cloud_request").payload));
    }
}

// Calls the two path functions directly, which allows for inputs that are awkward to tell apart
// through a request, such as a method in the wrong case.
TEST(DesktopBridgeGenerationTasks, TaskCommandsAndDeletedIds) {
    struct Command {
        std::string method;
        std::string path;
        bool command;
    };
    // The collection path must match exactly, so a trailing slash is refused. Retry,
    // select-candidate and cancel count under generation-tasks but not under another resource,
    // while "/actions/regenerate" is accepted after an unrelated prefix.
    for (const auto& c : std::vector<Command>{
             {"POST", "/api/v1/desktop/generation-tasks", true},
             {"POST", "/api/v1/desktop/generation-tasks/t1/retry", true},
             {"POST", "/api/v1/desktop/generation-tasks/t1/select-candidate", true},
             {"POST", "/api/v1/desktop/generation-tasks/t1/cancel", true},
             {"POST", "/anything/actions/regenerate", true},
             {"POST", "/api/v1/desktop/generation-tasks/t1/archive", false},
             {"POST", "/api/v1/desktop/other/t1/retry", false},
             {"POST", "/api/v1/desktop/generation-tasks/", false},
             {"post", "/api/v1/desktop/generation-tasks", false},  // the caller upper-cases
             {"PUT", "/api/v1/desktop/generation-tasks", false},
         }) {
        SCOPED_TRACE(c.method + " " + c.path);
        EXPECT_EQ(DesktopBridgeGenerationTasks::isGenerationTaskMutation(c.method, c.path), c.command);
    }

    struct Deletion {
        std::string path;
        std::optional<std::string> taskId;
    };
    // The query and fragment are cut off before the path is judged, so the slash in "t1?next=/x"
    // does no harm. What is left must be a single, non-empty segment that decodes: an escaped
    // slash, a deeper candidate path and "%zz" all give no id.
    for (const auto& c : std::vector<Deletion>{
             {"/api/v1/desktop/generation-tasks/t1", "t1"},
             {"/api/v1/desktop/generation-tasks/t%201?force=1", "t 1"},
             {"/api/v1/desktop/generation-tasks/t1?next=/x", "t1"},
             {"/api/v1/desktop/generation-tasks/t1#x", "t1"},
             {"/api/v1/desktop/generation-tasks/t1#/x", "t1"},
             {"/api/v1/desktop/generation-tasks/t%2F1", std::nullopt},
             {"/api/v1/desktop/generation-tasks/?id=t1", std::nullopt},
             {"/api/v1/desktop/generation-tasks/t1/candidates/c2", std::nullopt},
             {"/api/v1/desktop/generation-tasks/%zz", std::nullopt},
             {"/api/v1/desktop/pets/t1", std::nullopt},
         }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(DesktopBridgeGenerationTasks::generationTaskDeleteTaskId(c.path), c.taskId);
    }
}

}  // namespace
}  // namespace plovtern::testing
