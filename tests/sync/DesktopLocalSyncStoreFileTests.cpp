/*
 * Tests the JSON coding of the desktop sync state and the store that keeps this state in a file.
 * The coding tests take a JSON document or a state built by hand through decode, normalize and
 * encode, then compare the text, the values or the error raised. The store tests use a fixture
 * whose open() builds a store on file(); they damage that file or make a filesystem step fail,
 * then check the store's memory and the bytes on disk. Cases that need fewer rights or a resource
 * limit run in a child process, whose result is 0 for the expected outcome, 100 when the setup
 * failed, and a small number naming the check that failed otherwise.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <random>
#include <thread>

#include "DesktopLocalSyncStoreTesting.hpp"
#include "platform/Environment.hpp"
#include "platform/StandardDirectories.hpp"
#include "support/CapturedLog.hpp"
#include "support/ChildProcess.hpp"

namespace plovtern::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Other tests edit this document by key and by index [0], so each list needs at least one element,
// and the fields those edits erase or replace must stay. A field that the decoder or encoder loses
// shows up as a difference in the round trip.
json fullDocument() {
    json document = emptyDocument();
    // Differs on purpose from the 1 that is written out, so the round trip shows the version being
    // set and not copied.
    document["schemaVersion"] = 7;
    // The payload is free-form JSON: its null must come back as null, unlike an absent optional of
    // the record, which is left out. Sequence 3 on the only operation shows that a stored sequence
    // is kept and not renumbered to 1.
    document["outboxOperations"] = json::array({
        {{"operationId", "op_1"},
         {"operationType", "update_pet_display"},
         {"petId", "pet/1"},
         {"payload", {{"scale", 1.5}, {"url", "https://x/y"}, {"nothing", nullptr}}},
         {"mergePolicy", "replace_by_scope"},
         {"scope", {{"scopeKey", "pet.pet/1.display"}, {"petId", "pet/1"}, {"actionId", "wave"},
                    {"fieldPath", {"display", "scale"}}}},
         {"baseSyncVersion", 4},
         {"createdAt", "2026-01-01T00:00:00Z"},
         {"updatedAt", "2026-01-01T00:00:01Z"},
         {"retryCount", 2},
         {"status", "failed"},
         {"latestError", "conflict"},
         {"receiptStatus", "conflict"},
         {"receiptCode", "version_mismatch"},
         {"retryable", false},
         {"serverSyncVersion", 9},
         {"nextRetryAt", "2026-01-01T00:05:00Z"},
         {"sequence", 3}},
    });
    // Progress is a fraction here and the whole number 100 in the local job below, because the two
    // are written differently.
    document["remoteTasks"] = json::array({
        {{"taskId", "task_1"}, {"kind", "pet_generation"}, {"status", "running"}, {"progressPercent", 12.5},
         {"petId", "pet_1"}, {"actionIds", {"a", "b"}}, {"createdAt", "2026-01-01T00:00:00Z"},
         {"updatedAt", "2026-01-01T00:00:02Z"}, {"finishedAt", "2026-01-01T00:00:03Z"}, {"latestError", "slow"},
         {"lastEventId", "evt_9"}},
    });
    document["localJobs"] = json::array({
        {{"jobId", "job_1"}, {"kind", "pet_install"}, {"status", "ready"}, {"progressPercent", 100},
         {"petId", "pet_1"}, {"actionId", "wave"}, {"actionVersionId", "v2"}, {"createdAt", "2026-01-01T00:00:00Z"},
         {"updatedAt", "2026-01-01T00:00:04Z"}, {"finishedAt", "2026-01-01T00:00:04Z"}, {"latestError", "none"},
         {"retryable", true}},
    });
    document["syncCheckpoint"] = {{"serverSyncVersion", 12},
                                  {"lastSeenServerSyncVersion", 10},
                                  {"updatedAt", "2026-01-01T00:00:05Z"},
                                  {"lastPulledAt", "2026-01-01T00:00:06Z"},
                                  {"lastConfirmedAt", "2026-01-01T00:00:07Z"}};
    // The second scope has a null "current" and no "updatedByDeviceId". The null is a value and
    // must be written again, while the missing key must stay missing.
    document["syncScopes"] = json::array({
        {{"scopeKey", "desktop.activePetIds"}, {"scopeType", "desktop"}, {"syncVersion", 3},
         {"current", {"pet_1", "pet_2"}}, {"updatedAt", "2026-01-01T00:00:08Z"}, {"updatedByDeviceId", "dev_1"}},
        {{"scopeKey", "desktop.selectedPetId"}, {"scopeType", "desktop"}, {"syncVersion", 4}, {"current", nullptr},
         {"updatedAt", "2026-01-01T00:00:09Z"}},
    });
    document["generationTaskStreamLastEventId"] = "evt_9";
    return document;
}

TEST(DesktopLocalSyncStateCodingTest, EveryFieldSurvivesARoundTripInSortedPrettyText) {
    const json document = fullDocument();
    const auto state = decodeDesktopLocalSyncState(document.dump()).normalized();
    const std::string text = encodeDesktopLocalSyncState(state);

    // The version is the one expected difference: 7 goes in and 1 comes out.
    json expected = document;
    expected["schemaVersion"] = 1;
    // Compares parsed trees, which ignores spacing and treats 100 and 100.0 as equal. The text
    // checks below cover what this comparison cannot see.
    EXPECT_EQ(json::parse(text), expected);
    // Byte-stable: equal states give equal documents.
    EXPECT_EQ(encodeDesktopLocalSyncState(decodeDesktopLocalSyncState(text).normalized()), text);
    EXPECT_NE(text.find("\"url\": \"https://x/y\""), std::string::npos) << "slashes are not escaped";
    // The comma is part of the check: it rules out "100.0". It is there because the sorted keys
    // put "retryable" after "progressPercent" in a job, as they put "status" after it in a task.
    EXPECT_NE(text.find("\"progressPercent\": 100,"), std::string::npos) << "a whole number has no fraction";
    EXPECT_NE(text.find("\"progressPercent\": 12.5,"), std::string::npos);
    EXPECT_NE(text.find("\"nothing\": null"), std::string::npos);
    EXPECT_LT(text.find("\"generationTaskStreamLastEventId\""), text.find("\"localJobs\"")) << "keys are sorted";
    EXPECT_NE(text.find("\n  \"localJobs\""), std::string::npos) << "pretty-printed";
    // nlohmann's default object is sorted by key, so this single comparison fixes key order,
    // indentation and escapes at all depths, plus one newline at the end.
    EXPECT_EQ(text, json::parse(text).dump(2) + "\n") << "the same text as the parser tree's own dump";
}

TEST(DesktopLocalSyncStateCodingTest, TextIsEscapedAsJSONWantsAndMustBeUTF8) {
    DesktopLocalSyncState state;
    // Holds a quote, a backslash followed by the letter n, a real newline, a tab, two control
    // characters that have no short escape in JSON, and UTF-8 characters of more than one byte.
    // The comparison with dump(2) expects those last ones unescaped.
    state.generationTaskStreamLastEventId = std::string("q\"b\\n\nt\tc\x01\x1f é 🐈 /");
    DesktopOutboxOperationRecord operation;
    // Key "z" is given before "a" although sorted text needs "a" first, and the empty object and
    // array must be written without a line break inside. The numbers cover a fraction, a negative
    // and a large exponent.
    operation.payload = JSONValue(JSONValue::Object{{"z", 1}, {"a", JSONValue::Array{0.1, -2, 1e300, true, nullptr}},
                                                    {"m", JSONValue::Object{}}, {"n", JSONValue::Array{}}});
    state.outboxOperations.push_back(operation);
    const std::string text = encodeDesktopLocalSyncState(state);
    EXPECT_EQ(text, json::parse(text).dump(2) + "\n");
    EXPECT_EQ(*decodeDesktopLocalSyncState(text).generationTaskStreamLastEventId, *state.generationTaskStreamLastEventId);

    // In order: a byte that UTF-8 does not use, a lead byte with nothing after it, an encoded
    // surrogate (U+D800), and an overlong form of "/". A check that only counted continuation
    // bytes would let the last two through.
    for (const char* invalid : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        state.generationTaskStreamLastEventId = std::string("x") + invalid;
        EXPECT_THROW(encodeDesktopLocalSyncState(state), std::domain_error) << invalid;
    }
}

TEST(DesktopLocalSyncStateCodingTest, NormalizationFillsDefaultsAndDropsWhatTheFormatDoesNotKeep) {
    json document = emptyDocument();
    document["schemaVersion"] = 7;
    document["futureKey"] = {{"x", 1}};
    document["generationTaskStreamLastEventId"] = "";
    // Leaves out mergePolicy, scope, sequence and updatedAt, so what the written operation has for
    // them comes from normalization.
    const json bare = {{"operationId", "op_b"}, {"operationType", "set_pet_pinned"}, {"petId", "pet_1"},
                       {"payload", true}, {"createdAt", "t"}, {"retryCount", 0}, {"status", "pending"},
                       {"unknown", 5}};
    // The delete_pet operation sits between two that are kept, so dropping it must also close the
    // gap in order and numbering.
    json deleted = bare;
    deleted["operationId"] = "op_d";
    deleted["operationType"] = "delete_pet";
    json last = bare;
    last["operationId"] = "op_c";
    document["outboxOperations"] = {bare, deleted, last};

    const auto state = decodeDesktopLocalSyncState(document.dump()).normalized();
    const json written = json::parse(encodeDesktopLocalSyncState(state));

    EXPECT_EQ(written["schemaVersion"], 1);
    EXPECT_FALSE(written.contains("futureKey"));
    EXPECT_FALSE(written.contains("generationTaskStreamLastEventId"));
    EXPECT_FALSE(written.contains("syncCheckpoint"));
    EXPECT_EQ(written["syncScopes"], json::array());
    ASSERT_EQ(written["outboxOperations"].size(), 2u);
    const auto& first = written["outboxOperations"][0];
    EXPECT_EQ(first["operationId"], "op_b");
    EXPECT_EQ(written["outboxOperations"][1]["operationId"], "op_c");
    EXPECT_EQ(first["mergePolicy"], "replace_by_scope");
    // The scope is built from the operation's petId: "pet_1" becomes both scopeKey and petId. The
    // comparison is exact, so an added null actionId or fieldPath would fail it.
    EXPECT_EQ(first["scope"], json({{"scopeKey", "pet_1"}, {"petId", "pet_1"}}));
    EXPECT_FALSE(first.contains("unknown"));
    EXPECT_FALSE(first.contains("updatedAt")) << "absent optionals are left out, never null";
    // Sequences follow the list order when the file has none.
    EXPECT_EQ(first["sequence"], 1);
    // op_c is third in the file but gets 2, because numbers are given after delete_pet has been
    // dropped.
    EXPECT_EQ(written["outboxOperations"][1]["sequence"], 2);
}

TEST(DesktopLocalSyncStateCodingTest, AnyMisshapenValueFailsTheWholeDocument) {
    // Each function makes one edit to a document that otherwise decodes, so the error can only
    // come from that edit. Booleans and numbers do not stand in for each other: 1 is refused for
    // "retryable" and true for "progressPercent".
    const std::vector<std::pair<const char*, std::function<void(json&)>>> cases = {
        {"empty text", nullptr},
        {"top level array", [](json& d) { d = json::array(); }},
        {"no schemaVersion", [](json& d) { d.erase("schemaVersion"); }},
        {"schemaVersion as text", [](json& d) { d["schemaVersion"] = "1"; }},
        {"fractional schemaVersion", [](json& d) { d["schemaVersion"] = 1.5; }},
        {"no localJobs", [](json& d) { d.erase("localJobs"); }},
        {"operation without status", [](json& d) { d["outboxOperations"][0].erase("status"); }},
        {"operation without payload", [](json& d) { d["outboxOperations"][0].erase("payload"); }},
        {"retryable as number", [](json& d) { d["outboxOperations"][0]["retryable"] = 1; }},
        {"scope not an object", [](json& d) { d["outboxOperations"][0]["scope"] = "x"; }},
        {"fieldPath of numbers", [](json& d) { d["outboxOperations"][0]["scope"]["fieldPath"] = {1}; }},
        {"progress as text", [](json& d) { d["remoteTasks"][0]["progressPercent"] = "12"; }},
        {"progress as boolean", [](json& d) { d["localJobs"][0]["progressPercent"] = true; }},
        {"checkpoint without lastSeen", [](json& d) { d["syncCheckpoint"].erase("lastSeenServerSyncVersion"); }},
        {"scope without current", [](json& d) { d["syncScopes"][0].erase("current"); }},
        {"event id as number", [](json& d) { d["generationTaskStreamLastEventId"] = 5; }},
        {"task element not an object", [](json& d) { d["remoteTasks"][0] = 3; }},
    };
    for (const auto& [name, change] : cases) {
        // Stays empty for the case whose function is nullptr; a std::function made from nullptr
        // tests false below.
        std::string text;
        if (change) {
            json document = fullDocument();
            change(document);
            text = document.dump();
        }
        EXPECT_THROW(decodeDesktopLocalSyncState(text), DesktopLocalSyncDecodingError) << name;
    }
}

TEST(DesktopLocalSyncStateCodingTest, AMisshapenValueIsNamedInTheFilesOwnWords) {
    // The two large versions have the same size but fail differently. 10000000000000000000 is
    // written as an integer above the signed 64-bit maximum of about 9.22e18, so it is out of
    // range; 1e19 is written with an exponent and is not an integer at all. An array element has
    // no key of its own, so its error names the array: 3 inside remoteTasks gives "remoteTasks is
    // not an object".
    const std::vector<std::pair<std::function<void(json&)>, std::string>> cases = {
        {[](json& d) { d = json::array(); }, "document is not an object"},
        {[](json& d) { d.erase("schemaVersion"); }, "missing \"schemaVersion\""},
        {[](json& d) { d["schemaVersion"] = "1"; }, "\"schemaVersion\" is not an integer"},
        {[](json& d) { d["schemaVersion"] = 1.5; }, "\"schemaVersion\" is not an integer"},
        {[](json& d) { d["schemaVersion"] = 10000000000000000000u; }, "\"schemaVersion\" is out of range"},
        {[](json& d) { d["schemaVersion"] = 1e19; }, "\"schemaVersion\" is not an integer"},
        {[](json& d) { d["localJobs"] = json::object(); }, "\"localJobs\" is not an array"},
        {[](json& d) { d["outboxOperations"][0].erase("payload"); }, "missing \"payload\""},
        {[](json& d) { d["outboxOperations"][0]["retryable"] = 1; }, "\"retryable\" is not a boolean"},
        {[](json& d) { d["outboxOperations"][0]["scope"] = "x"; }, "scope is not an object"},
        {[](json& d) { d["outboxOperations"][0]["scope"]["fieldPath"] = {1}; }, "\"fieldPath\" is not a string"},
        {[](json& d) { d["outboxOperations"][0]["scope"]["fieldPath"] = "x"; }, "\"fieldPath\" is not an array"},
        {[](json& d) { d["remoteTasks"][0]["progressPercent"] = "12"; }, "\"progressPercent\" is not a number"},
        {[](json& d) { d["remoteTasks"][0] = 3; }, "remoteTasks is not an object"},
        {[](json& d) { d["syncCheckpoint"] = 3; }, "syncCheckpoint is not an object"},
        {[](json& d) { d["generationTaskStreamLastEventId"] = 5; },
         "\"generationTaskStreamLastEventId\" is not a string"},
    };
    for (const auto& [change, expected] : cases) {
        json document = fullDocument();
        change(document);
        try {
            (void)decodeDesktopLocalSyncState(document.dump());
            // Reached only when decoding did not throw. It records the failure without ending the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << "decoded: " << expected;
        } catch (const DesktopLocalSyncDecodingError& error) {
            EXPECT_EQ(std::string(error.what()), expected);
        }
    }
}

TEST(DesktopLocalSyncStateCodingTest, AFailedWriteSaysWhatCouldNotBeWritten) {
    // Turns the outcome into text: the error's message, or "written" when nothing was thrown, so a
    // missing error also shows up as a plain mismatch.
    const auto failure = [](const DesktopLocalSyncState& state) {
        try {
            (void)encodeDesktopLocalSyncState(state);
        } catch (const std::domain_error& error) {
            return std::string(error.what());
        }
        return std::string("written");
    };
    DesktopLocalSyncState state;
    state.localJobs.push_back(DesktopLocalJobRecord{.jobId = "j", .progressPercent = INFINITY});
    EXPECT_EQ(failure(state), "a number to be written is not finite");
    // The number has to be finite again, or its error could hide the one about the text.
    state.localJobs[0].progressPercent = 1;
    // 0xC3 announces a second byte, but the string ends there.
    state.localJobs[0].latestError = "bad \xC3";
    EXPECT_EQ(failure(state), "text to be written is not UTF-8");
}

// JSON has no form for NaN or infinity, and nlohmann's dump would put null in their place,
// silently losing the value. The encoder has to refuse instead.
TEST(DesktopLocalSyncStateCodingTest, ANumberThatIsNotFiniteFailsTheWrite) {
    DesktopLocalSyncState state;
    state.localJobs.push_back(DesktopLocalJobRecord{.jobId = "j", .progressPercent = NAN});
    EXPECT_THROW(encodeDesktopLocalSyncState(state), std::domain_error);
    // Removes the NaN, so the second throw can only come from the payload.
    state.localJobs.clear();
    DesktopOutboxOperationRecord operation;
    // The infinity is nested in an array, so the check must reach into free-form payloads and not
    // just the typed fields.
    operation.payload = JSONValue(JSONValue::Array{JSONValue(INFINITY)});
    state.outboxOperations.push_back(operation);
    EXPECT_THROW(encodeDesktopLocalSyncState(state), std::domain_error);
}

using DesktopLocalSyncStoreFileTest = DesktopLocalSyncStoreTest;

TEST_F(DesktopLocalSyncStoreFileTest, WithoutAFileItStartsEmptyAndTheFirstChangeCreatesFoldersAndFile) {
    auto& syncStore = open();
    // Opening alone must leave the disk untouched; the folders appear with the first save.
    EXPECT_FALSE(existsAt(file().parent_path()));
    const auto snapshot = syncStore.snapshot();
    EXPECT_EQ(snapshot.outboxStatus.object()->at("pendingCount"), JSONValue(0));
    EXPECT_TRUE(snapshot.remoteTasks.empty());

    syncStore.upsertLocalJob({.jobId = "job_1", .kind = "pet_install", .status = "queued"});

    ASSERT_TRUE(existsAt(file()));
    EXPECT_EQ(fileJSON()["localJobs"][0]["jobId"], "job_1");
    // No temporary sibling stays behind.
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
        EXPECT_EQ(entry.path().filename(), file().filename());
    }
}

TEST_F(DesktopLocalSyncStoreFileTest, AStoredStateComesBackAfterARestart) {
    writeFile(fullDocument());
    open();
    // Read after the first open and not taken from fullDocument(), so only what the second start
    // does to the file is compared.
    const std::string before = readFile(file());
    auto& reopened = open();
    EXPECT_EQ(readFile(file()), before) << "a clean file is not rewritten at start-up";
    const auto snapshot = reopened.snapshot();
    ASSERT_EQ(snapshot.syncScopes.size(), 2u);
    EXPECT_EQ(snapshot.syncScopes[0].current, JSONValue(JSONValue::Array{"pet_1", "pet_2"}));
    EXPECT_EQ(snapshot.remoteTasks.at(0).lastEventId, "evt_9");
    EXPECT_EQ(reopened.storedGenerationTaskStreamLastEventId(), "evt_9");
    EXPECT_EQ(reopened.syncCheckpoint()->serverSyncVersion, 12);
}

TEST_F(DesktopLocalSyncStoreFileTest, ACorruptFileIsCopiedAsideWithALogLineAndReplacedOnlyByTheNextSave) {
    // Valid JSON up to the point where it stops, with the array and the object left open, like a
    // file that was cut short.
    const std::string garbage = "{\"schemaVersion\": 1, \"outboxOperations\": [";
    writeFile(garbage);
    // Created before open(), because the line it looks for is logged while the store is being
    // built.
    CapturedLog log;
    auto& syncStore = open();

    fs::path aside = file();
    aside += ".corrupt";
    EXPECT_EQ(readFile(aside), garbage);
    EXPECT_EQ(readFile(file()), garbage) << "left in place until a change replaces it";
    EXPECT_TRUE(log.contains("Plovtern sync store: desktop-local-sync.v1.json is unreadable"));
    EXPECT_TRUE(syncStore.snapshot().localJobs.empty());

    syncStore.updateGenerationTaskStreamLastEventIdBlocking("evt_1");
    EXPECT_EQ(fileJSON()["generationTaskStreamLastEventId"], "evt_1");
    EXPECT_EQ(readFile(aside), garbage);
}

// Differs from a corrupt file, whose bytes can be read and copied. Here the contents are unknown,
// and a store that started empty would replace them at its next save, so construction has to
// throw.
TEST_F(DesktopLocalSyncStoreFileTest, AFileThatExistsButCannotBeReadFailsConstructionWithALogLine) {
    const struct {
        const char* name;
        std::function<void()> make;
        bool asUser;  // only permissions stand in the way, which bind no root: the store opens in a child as a user
    } cases[] = {
        {"a folder in its place", [&] { fs::create_directories(file() / "inside"); }, false},
        {"no permission to read it",
         [&] {
             writeFile(fullDocument());
             fs::permissions(file(), fs::perms::none);
         },
         true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The first case leaves a folder where the file belongs, which would stop the next case
        // from writing its file.
        fs::remove_all(folder / "Plovtern");
        // Has to come before make(), which writes the file into this folder.
        if (testCase.asUser) folderForUnprivilegedUse(folder / "Plovtern", "Production");
        testCase.make();

        // Gives 0 when opening threw and logged, 1 when it did not throw, and 2 when it threw
        // without the log line. The log is captured in here because a child's log lines do not
        // reach the parent's memory.
        const auto run = [&] {
            CapturedLog log;
            try {
                open();
            } catch (const fs::filesystem_error&) {
                return log.contains("Plovtern sync store: desktop-local-sync.v1.json could not be opened (") ? 0 : 2;
            }
            return 1;
        };
        // 100 means that the child could not give up root, so the permission case was not really
        // tried.
        EXPECT_EQ(testCase.asUser ? runInChild([&] { return giveUpRoot() ? run() : 100; }) : run(), 0);
        if (testCase.asUser) {
            // Without the read bit a parent that is not root could not look at the file either.
            // The contents must be just as they were written.
            fs::permissions(file(), fs::perms::owner_read);
            EXPECT_EQ(json::parse(readFile(file())), fullDocument());
        } else {
            EXPECT_TRUE(fs::is_directory(file() / "inside"));
        }
    }
}

TEST_F(DesktopLocalSyncStoreFileTest, AnUnreadableFileThatCannotBeCopiedAsideIsKeptAndNeverSavedOver) {
    // Larger than the child may write, while a fresh state is far smaller: the copy fails and a save would not.
    const std::string garbage = "{\"outboxOperations\": [" + std::string(64 * 1024, ' ');
    writeFile(garbage);

    const int result = runInChild([&] {
        // Set in the child because the limit holds for the whole process and would also bind the
        // parent. Going over it raises SIGXFSZ, which ends a process by default; with the signal
        // ignored, the write returns an error that the store can handle.
        const rlimit limit{16 * 1024, RLIM_INFINITY};
        ::signal(SIGXFSZ, SIG_IGN);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
        CapturedLog log;
        try {
            auto& syncStore = open();
            // Not reached when open() throws as expected. If it did not throw, this save would fit
            // under the limit and replace the file, which the checks after the child would then
            // show.
            syncStore.updateGenerationTaskStreamLastEventIdBlocking("evt_1");
            return 1;
        } catch (const std::exception&) {
        }
        return log.contains("could not be copied aside") && log.contains("could not be opened") ? 0 : 2;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(readFile(file()), garbage);
    // A copy that broke off halfway must not stay behind, since it would look like a full copy of
    // the damaged file.
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
        EXPECT_EQ(entry.path().filename(), file().filename());
    }
}

TEST_F(DesktopLocalSyncStoreFileTest, EachDamagedFileIsKeptInACopyOfItsOwn) {
    const std::string first = "{\"schemaVersion\": 1, \"outboxOperations\": [";
    const std::string second = "[\"another damage\"]";
    fs::path aside = file();
    aside += ".corrupt";
    fs::path nextAside = file();
    nextAside += ".corrupt.2";

    writeFile(first);
    open();
    open();  // the same damage seen again at the next start is the copy already made
    EXPECT_FALSE(fs::exists(nextAside));
    // Different bytes from those in ".corrupt", so the copy needs a new name; reusing the old one
    // would lose the first damaged file.
    writeFile(second);
    CapturedLog log;
    open();

    EXPECT_EQ(readFile(aside), first);
    EXPECT_EQ(readFile(nextAside), second);
    EXPECT_TRUE(log.contains("copied aside to desktop-local-sync.v1.json.corrupt.2"));
}

TEST_F(DesktopLocalSyncStoreFileTest, ASaveWhoseFolderCannotBeSyncedKeepsMemoryAndFileInAgreement) {
    const auto store = folderForUnprivilegedUse(folder / "Plovtern", "Production");
    writeFile(fullDocument());
    // The store's folder can take new entries but cannot be opened to sync them.
    fs::permissions(store, fs::perms::owner_write | fs::perms::owner_exec);
    // Read permission is enough for a file that is replaced by a rename, which needs write
    // permission on the folder and not on the file. The bit for others lets the child read it even
    // if another user owns it.
    fs::permissions(file(), fs::perms::owner_read | fs::perms::others_read);

    const int result = runInChild([&] {
        if (!giveUpRoot()) return 100;
        CapturedLog log;
        auto& syncStore = open();
        // The sync of the folder comes after the rename, so by then the file already holds evt_10.
        // An exception here would leave memory at evt_9 and the two would disagree; the failure is
        // therefore only logged. Results 1, 2 and 3 stand for a throw, a stale value in memory and
        // a missing log line.
        try {
            syncStore.updateGenerationTaskStreamLastEventIdBlocking("evt_10");
        } catch (const std::exception&) {
            return 1;
        }
        if (syncStore.storedGenerationTaskStreamLastEventId() != "evt_10") return 2;
        return log.contains("could not open its folder to sync it") ? 0 : 3;
    });
    EXPECT_EQ(result, 0);
    fs::permissions(store, fs::perms::owner_all);
    EXPECT_EQ(fileJSON()["generationTaskStreamLastEventId"], "evt_10");
}

TEST_F(DesktopLocalSyncStoreFileTest, AFailedSaveKeepsTheOldStateInMemoryAndOnDisk) {
    auto& syncStore = open();
    syncStore.updateGenerationTaskStreamLastEventIdBlocking("evt_1");
    syncStore.enqueueOutboxOperation("select_pet", "pet_1", JSONValue("pet_1"), {"desktop.selectedPetId"},
                                     "replace_by_scope", std::nullopt);

    // The save's last step fails: a folder now sits where the temporary would be renamed to.
    fs::remove(file());
    // A file cannot be renamed over a folder, so everything up to the rename works and only that
    // step fails.
    fs::create_directories(file());
    EXPECT_THROW(syncStore.updateGenerationTaskStreamLastEventIdBlocking("evt_2"), fs::filesystem_error);
    EXPECT_EQ(syncStore.storedGenerationTaskStreamLastEventId(), "evt_1");
    // Claiming moves operations from pending to syncing and saves that. The caller gets nothing
    // when the save throws, so operations left as syncing in memory would be held by nobody.
    EXPECT_THROW(syncStore.claimPendingOutboxOperations(5), fs::filesystem_error);
    const auto status = syncStore.snapshot().outboxStatus;
    EXPECT_EQ(status.object()->at("pendingCount"), JSONValue(1)) << "a claim that was not saved claims nothing";
    EXPECT_EQ(status.object()->at("syncingCount"), JSONValue(0));
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
        EXPECT_EQ(entry.path().filename(), file().filename()) << "the failed write's temporary is removed";
    }
}

TEST_F(DesktopLocalSyncStoreFileTest, DevelopmentAndProductionNeverShareAFile) {
    // Built by hand with HOME alone, so the paths come from the test's folder and not from the
    // variables of the machine running it.
    const Environment environment({{"HOME", folder.path().string()}});
    const StandardDirectories directories(environment, folder.path());
    const auto production = DesktopLocalSyncStore::defaultFileURL(directories, DesktopPersistenceScope::production);
    const auto development = DesktopLocalSyncStore::defaultFileURL(directories, DesktopPersistenceScope::development);
    EXPECT_EQ(production, directories.applicationSupport() / "Plovtern" / "Production" / "desktop-local-sync.v1.json");
    EXPECT_EQ(development, directories.applicationSupport() / "Plovtern" / "Development" / "desktop-local-sync.v1.json");
}

// A child saves in a loop and is killed at a random moment; the file must still read whole.
TEST_F(DesktopLocalSyncStoreFileTest, ASaveKilledMidWriteLeavesAWholeFile) {
    std::mt19937 random(std::random_device{}());
    // The rounds share one file, so each later child opens what the previous kill left behind.
    for (int round = 0; round < 4; ++round) {
        // Lets the child tell the parent that its first save is done. Without it the kill could
        // come before there is a file to check.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The loop below has no exit, so the child is ended by the parent's SIGKILL and does not
        // go on into the rest of the test.
        if (child == 0) {
            ::close(ready[0]);
            async::ManualExecutor childExecutor;
            DesktopLocalSyncStore childStore(file(), childExecutor);
            // A large payload makes each save take longer, which raises the chance that the kill
            // lands in the middle of one.
            const JSONValue payload(std::string(20000, 'x'));
            for (int i = 0;; ++i) {
                childStore.enqueueOutboxOperation("update_pet_profile", "pet_" + std::to_string(i), payload,
                                                  {"pet.pet_" + std::to_string(i) + ".profile"}, "replace_by_scope",
                                                  std::nullopt);
                // Sent once, after the first enqueue has returned and its save is complete. The
                // "!" is there because some compilers still warn about an unused result behind a
                // plain cast to void.
                if (i == 0) (void)!::write(ready[1], "x", 1);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        // The parent has closed its own write end, so if the child dies early this read returns 0
        // and the assertion fails instead of waiting forever.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        // Waits 0 to 19999 microseconds, so the kill falls at a different point of the save loop
        // from round to round.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(child, SIGKILL);
        // Waiting for the child also makes sure that it has ended, so nothing is still writing
        // when the file is read.
        int status = 0;
        ::waitpid(child, &status, 0);

        CapturedLog log;
        // Read before open(), because opening a store may itself act on a damaged file. The bytes
        // checked here are the ones the kill left.
        const std::string text = readFile(file());
        ASSERT_NO_THROW(decodeDesktopLocalSyncState(text)) << "round " << round;
        auto& reopened = open();
        EXPECT_FALSE(log.contains("unreadable"));
        // The first operation was saved before the kill was possible, so at least one must be
        // pending; an empty but readable file would not be enough.
        EXPECT_GE(reopened.snapshot().outboxStatus.object()->at("pendingCount").number()[0], 1.0);
    }
}

}  // namespace
}  // namespace plovtern::testing
