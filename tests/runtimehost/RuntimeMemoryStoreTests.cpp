/*
 * Checks that a pet's runtime memory survives restarts without ever losing an older file: which
 * keys are saved and when, how a file is loaded, and what happens when it is corrupt, unreadable
 * or in the way. The fixture gives each test a temporary folder, a captured log and a manual
 * executor whose virtual time also drives the store's clock, so nothing sleeps. Store operations
 * are coroutines; the helpers run each to its end, and the test then looks at the file directly.
 * The store loads its file on its executor before its first operation, so tests that need it
 * loaded, or set aside, ask for a snapshot first. Saves can go to a second executor, which some
 * tests hold back to see what waits for the disk. The last test replaces virtual time with a real
 * thread pool.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileSystem.hpp"
#include "runtimehost/RuntimeMemoryStore.hpp"
#include "support/AbandonedTemporaries.hpp"
#include "support/AsyncTesting.hpp"
#include "support/CapturedLog.hpp"
#include "support/ChildProcess.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::runToCompletion;
using testing::writeFile;

// The store is given wall-clock seconds, so virtual time is added to a fixed start. A plain 0
// would not resemble the timestamps it compares in real use.
constexpr double epoch = 1'760'000'000;  // seconds since 1970 at virtual time 0
constexpr const char* fileName = "runtime-memory.v1.json";

// The document must be a JSON object. The result is returned by value, so it does not refer to the
// temporary JSONValue it came from.
JSONObject objectOf(const json& document) { return *JSONValue::fromAny(document)->object(); }
json jsonOf(const JSONObject& object) { return JSONValue(object).foundationValue(); }

// Directory iteration includes hidden names, so a leftover temporary shows up in the set even if
// its name starts with a dot.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Tests that run several cases in one body reset pet_a and the executor themselves, because the
// fixture is only rebuilt between tests.
class RuntimeMemoryStoreTest : public ::testing::Test {
protected:
    plovtern::testing::TempDirectory folder;
    plovtern::testing::CapturedLog log;
    std::shared_ptr<async::ManualExecutor> executor = std::make_shared<async::ManualExecutor>();

    fs::path file() const { return folder / "pet_a" / fileName; }

    // Passing no url means the usual file, so this helper cannot make a store without a location;
    // tests that need one construct it directly.
    std::unique_ptr<RuntimeMemoryStore> makeStore(double throttle = 60,
                                                  std::optional<fs::path> url = std::nullopt) {
        // The clock holds its own copy of the pointer. When a case replaces the executor member, a
        // store made earlier keeps reading the time of the executor it runs on.
        return std::make_unique<RuntimeMemoryStore>(url ? url : std::optional<fs::path>(file()), throttle, executor,
                                                    [executor = executor] { return epoch + executor->now(); });
    }

    // The "memory" member of the file; nullopt when there is no file.
    std::optional<json> savedMemory() const {
        const auto text = readFileIfExists(file());
        if (!text) return std::nullopt;
        // at() throws when "memory" is missing, so a badly shaped file fails the test and is not
        // taken for a missing one.
        return json::parse(*text).at("memory");
    }

    JSONObject snapshot(RuntimeMemoryStore& store) { return runToCompletion(*executor, store.snapshot()); }
    // Runs until the merge is complete. No separate write executor is given by makeStore, and the
    // tests read the file right after this returns, so a save that is due must have run by then.
    void merge(RuntimeMemoryStore& store, const json& writes) {
        runToCompletion(*executor, store.merge(objectOf(writes)));
    }
    void flush(RuntimeMemoryStore& store) { runToCompletion(*executor, store.flush()); }
};

// ---- durable writes and the throttle ----

struct Step {
    // Counted from the start of the case, and must not go down from one step to the next because
    // virtual time only moves forward.
    double at;         // virtual seconds
    json writes;       // merged; null means flush
    json savedMemory;  // the file's memory afterwards; null means no file
};

struct ThrottleCase {
    const char* name;
    double throttle;
    // An empty object still creates a file, one without drive keys; nullopt leaves no file at all.
    std::optional<json> fileBefore;  // a "memory" already on disk at launch
    std::vector<Step> steps;
};

// Each case is a timeline: move the time, merge or flush, then compare what is on disk. Checking
// after every step catches a save that comes too early as well as one that never comes.
TEST_F(RuntimeMemoryStoreTest, DurableWritesAreSavedAtOnceOrAtMostOncePerThrottleInterval) {
    // The value and updatedAt keys are the pair that may wait for the throttle; nextSleepAllowedAt
    // is saved at once.
    const json drive1 = {{"drive.sleepiness.value", 0.25}, {"drive.sleepiness.updatedAt", 100}};
    const json drive2 = {{"drive.sleepiness.value", 0.5}, {"drive.sleepiness.updatedAt", 110}};
    const json drive3 = {{"drive.sleepiness.value", 0.75}, {"drive.sleepiness.updatedAt", 170}};
    const json nextSleep = {{"drive.sleepiness.nextSleepAllowedAt", 500}};
    // Neither key belongs to drive.sleepiness, so they live in memory only and must not reach the
    // file.
    const json plain = {{"runtime.state", "idle"}, {"action.wave.lastAt", "2026-01-01T00:00:00.000Z"}};
    // The same null means flush in the writes column and no file in the last one, so {1, none,
    // none} flushes and expects nothing on disk.
    const json none = nullptr;
    // The first argument is a copy, so the shared constants stay unchanged; where both have a key,
    // the second wins.
    auto joined = [](json a, const json& b) {
        a.update(b);
        return a;
    };

    // With a throttle of 60, the save at 0 makes the write at 10 wait, and a flush at 11 writes it
    // without waiting for 60. A write at 70 is past the interval and saves. Loading a drive starts
    // the interval as a save would, so the write at 30 waits and the one at 61 goes through. A key
    // outside the pair saves the whole durable state, which takes the waiting change along.
    const std::vector<ThrottleCase> cases = {
        {"second throttled write within the interval stays pending until flush",
         60,
         std::nullopt,
         {{0, drive1, drive1}, {10, drive2, drive1}, {11, none, drive2}}},
        {"a rarely changing drive key is saved at once, 1 s after the last save",
         60,
         std::nullopt,
         {{0, drive1, drive1}, {1, nextSleep, joined(drive1, nextSleep)}}},
        {"a write of rarely changing key also saves the pending throttled change",
         60,
         std::nullopt,
         {{0, drive1, drive1}, {5, drive2, drive1}, {6, nextSleep, joined(drive2, nextSleep)}}},
        {"the next throttled write after the interval saves",
         60,
         std::nullopt,
         {{0, drive1, drive1}, {10, drive2, drive1}, {70, drive3, drive3}}},
        {"no drive key: nothing on disk changes and the pending change stays pending",
         60,
         std::nullopt,
         {{0, drive1, drive1}, {10, drive2, drive1}, {20, plain, drive1}, {21, none, drive2}}},
        {"no drive key and nothing pending: flush writes nothing",
         60,
         std::nullopt,
         {{0, plain, none}, {1, none, none}}},
        {"a throttle of 0 saves every durable write",
         0,
         std::nullopt,
         {{0, drive1, drive1}, {0, drive2, drive2}, {1, drive3, drive3}}},
        {"a loaded drive counts as just saved: the first throttled write waits",
         60,
         json{{"drive.sleepiness.value", 0.1}},
         {{30, drive1, json{{"drive.sleepiness.value", 0.1}}}, {61, drive2, drive2}}},
        {"a file without drive keys does not hold the first write back",
         60,
         json::object(),
         {{0, drive1, drive1}}},
    };

    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The file of the case before would otherwise be loaded as this one's past.
        fs::remove_all(folder / "pet_a");
        // A new executor starts at virtual time 0 again; the old one already stands at the last
        // step's time.
        executor = std::make_shared<async::ManualExecutor>();
        if (testCase.fileBefore) {
            writeFile(file(), json{{"memory", *testCase.fileBefore}, {"schemaVersion", 1}}.dump());
        }
        // Made after the file is written and before time moves, so the load is counted from the
        // start of the case.
        auto store = makeStore(testCase.throttle);
        for (const auto& step : testCase.steps) {
            executor->advanceTo(step.at);
            if (step.writes.is_null()) {
                flush(*store);
            } else {
                merge(*store, step.writes);
            }
            const auto saved = savedMemory();
            if (step.savedMemory.is_null()) {
                EXPECT_EQ(saved, std::nullopt) << "at " << step.at;
            } else {
                // A missing file becomes a JSON null here, which fails the comparison with a
                // readable message instead of an exception.
                EXPECT_EQ(saved.value_or(json()), step.savedMemory) << "at " << step.at;
            }
        }
    }
    // The log covers all the cases together, so a failed save or a file taken for corrupt in any
    // of them fails here.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RuntimeMemoryStoreTest, MergeReplacesKeepsNullsAndSavesOnlyDurableKeys) {
    auto store = makeStore(0);
    // A throttle of 0 means that a missing durable key cannot be explained by a save that is still
    // waiting.
    merge(*store, {{"runtime.state", "idle"}, {"drive.sleepiness", 1}, {"drive.sleepinessLegacy", 2}});
    merge(*store, {{"runtime.state", "sleep"}, {"runtime.activePlayback", nullptr}});

    // Merging replaces a key that is already there and leaves the others alone. A null is stored
    // as a value and does not erase its key.
    EXPECT_EQ(jsonOf(snapshot(*store)), (json{{"runtime.state", "sleep"},
                                              {"runtime.activePlayback", nullptr},
                                              {"drive.sleepiness", 1},
                                              {"drive.sleepinessLegacy", 2}}));
    // "drive.sleepiness" itself is durable; a key that merely starts with its letters is not.
    EXPECT_EQ(savedMemory(), (json{{"drive.sleepiness", 1}}));
}

TEST_F(RuntimeMemoryStoreTest, FileIsPrettyPrintedWithSortedKeysAndNoTemporaryLeftBehind) {
    auto store = makeStore(0);
    // The keys are given out of order to show that the file sorts them. The text "a/b" shows that
    // a slash is not escaped, and 12 stays an integer with no fraction.
    merge(*store, {{"drive.sleepiness.value", 0.5}, {"drive.sleepiness.nextSleepAllowedAt", 12},
                   {"drive.sleepiness.lastInterruptedSleepAt", "a/b"}});

    // Compared byte for byte, including the two-space indent and the absence of a newline at the
    // end.
    EXPECT_EQ(readFile(file()),
              "{\n"
              "  \"memory\": {\n"
              "    \"drive.sleepiness.lastInterruptedSleepAt\": \"a/b\",\n"
              "    \"drive.sleepiness.nextSleepAllowedAt\": 12,\n"
              "    \"drive.sleepiness.value\": 0.5\n"
              "  },\n"
              "  \"schemaVersion\": 1\n"
              "}");
    EXPECT_EQ(entries(file().parent_path()), std::set<std::string>{fileName});
}

// ---- saving off the callers' path ----

// Counts the saves of one file: each atomic save moves exactly one finished file into place.
class SaveCounter {
public:
    SaveCounter(const fs::path& folder, std::string name) : name_(std::move(name)) {
        // A watch can only be put on a folder that exists, and it has to be in place before the
        // first save or that save would be missed.
        fs::create_directories(folder);
        // Non-blocking, so that reading an empty queue returns at once; saves() relies on this to
        // end its loop.
        descriptor_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (descriptor_ < 0 || inotify_add_watch(descriptor_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
            throw std::runtime_error("inotify is not available");
        }
    }
    ~SaveCounter() { ::close(descriptor_); }
    // A copy would close the same descriptor a second time.
    SaveCounter(const SaveCounter&) = delete;
    SaveCounter& operator=(const SaveCounter&) = delete;

    // Drains the events queued so far and adds them to the total, so a second call returns the
    // running count and does not start from zero.
    int saves() {
        // The buffer is read as inotify_event structs, so it needs their alignment. It has room
        // for many events, and the outer loop fetches the rest.
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            const auto length = ::read(descriptor_, buffer, sizeof buffer);
            // Covers both an empty queue and a failed read; either way the count so far is the
            // answer.
            if (length <= 0) return saves_;
            for (auto* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // Close events arrive too but do not count: a temporary that is written and closed
                // is not yet a save. Only a move onto the watched name is, and an event about the
                // folder itself has no name, so len is checked before the name is read.
                if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && name_ == event->name) ++saves_;
                // Events vary in length: the header is followed by len bytes of padded name, and
                // the next event starts after them.
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

private:
    std::string name_;
    int descriptor_ = -1;
    int saves_ = 0;
};

struct CoalesceCase {
    const char* name;
    // Each round's merges are started together and run before the next round starts.
    std::vector<std::vector<json>> rounds;
    int saves;
    json savedMemory;
};

// The number of saves matters as much as the final file. Saving after every merge would leave the
// right contents in each case, so only the counter can tell that saves were joined or skipped.
TEST_F(RuntimeMemoryStoreTest, SavesFollowChangesOfTheDriveNeverMoreOftenAndOnlyTheLatestState) {
    const auto value = [](double v) { return json{{"drive.sleepiness.value", v}}; };
    const auto nextSleep = [](double at) { return json{{"drive.sleepiness.nextSleepAllowedAt", at}}; };
    const auto state = [](const char* name) { return json{{"runtime.state", name}}; };
    const json both = {{"drive.sleepiness.value", 0.1}, {"drive.sleepiness.nextSleepAllowedAt", 5}};
    json bothAndState = both;
    bothAndState["runtime.state"] = "idle";
    // The third merge of the first case sets both keys. Its 0.3 is replaced by later merges but
    // its 7 is not, so the last state is value 0.5 with nextSleepAllowedAt 7.
    json third = value(0.3);
    third.update(nextSleep(7));
    json lastOfFive = value(0.5);
    lastOfFive.update(nextSleep(7));

    // Merges in one round all land before the writer takes the state, so five give one save. In
    // the second case the new round adds only runtime.state, the durable part stays the same and
    // nothing is written. Going 5, 6, 5 within one round also leaves nothing to do, while the same
    // changes in rounds of their own give three saves.
    const std::vector<CoalesceCase> cases = {
        {"five changes in a row: one save of the last",
         {{value(0.1), value(0.2), third, value(0.4), value(0.5)}},
         1,
         lastOfFive},
        {"the same drive written again: no second save", {{both}, {bothAndState}}, 1, both},
        {"changed and changed back before the writer came: nothing new to save",
         {{nextSleep(5)}, {nextSleep(6), nextSleep(5)}},
         1,
         nextSleep(5)},
        {"every change on its own is saved", {{nextSleep(5)}, {nextSleep(6)}, {nextSleep(5)}}, 3, nextSleep(5)},
        {"no drive key: no save", {{state("idle")}, {state("sleep")}}, 0, nullptr},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(folder / "pet_a");
        executor = std::make_shared<async::ManualExecutor>();
        // The watch belongs to the folder that exists now, so the counter is made after the old
        // one was removed and before the store can save.
        SaveCounter counter(file().parent_path(), fileName);
        auto store = makeStore(0);
        for (const auto& round : testCase.rounds) {
            std::vector<async::TaskHandle<>> merges;
            // Spawning only queues a merge, because the manual executor runs nothing until told
            // to. That is what puts the whole round in front of the writer.
            for (const auto& writes : round) merges.push_back(async::spawn(*executor, store->merge(objectOf(writes))));
            executor->runUntilIdle();
            // A merge that is still waiting would make the save count meaningless, so the test
            // stops here.
            for (const auto& handle : merges) ASSERT_TRUE(handle.isDone());
        }
        // Nothing is left pending, so a flush saves nothing more.
        flush(*store);
        EXPECT_EQ(counter.saves(), testCase.saves);
        if (testCase.savedMemory.is_null()) {
            EXPECT_EQ(savedMemory(), std::nullopt);
        } else {
            EXPECT_EQ(savedMemory().value_or(json()), testCase.savedMemory);
        }
    }
    EXPECT_TRUE(log.lines().empty());
}

// A merge hands the drive to the writer and returns; a read sees the merge at once, a flush waits for the
// writer, and the file then holds the latest drive.
TEST_F(RuntimeMemoryStoreTest, AMergeDoesNotWaitForTheDiskAndAFlushDoes) {
    // The writer gets its own executor. As long as the test does not run it, the disk is in effect
    // infinitely slow.
    auto disk = std::make_shared<async::ManualExecutor>();
    RuntimeMemoryStore store(file(), 0, executor, [] { return epoch; }, disk);
    // This returns although the disk executor has not run, which is the point: a merge that waited
    // for its save could not finish here.
    merge(store, {{"drive.sleepiness.nextSleepAllowedAt", 5}});
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(jsonOf(snapshot(store)), (json{{"drive.sleepiness.nextSleepAllowedAt", 5}}));

    // Changes the drive while the save for 5 is still waiting, so the writer has to take the
    // latest state when it runs and not the one from when it was asked.
    merge(store, {{"drive.sleepiness.nextSleepAllowedAt", 6}});
    auto flushing = async::spawn(*executor, store.flush());
    executor->runUntilIdle();
    EXPECT_FALSE(flushing.isDone());  // the writer has not run yet
    // The order matters: the disk executor writes first, and only then does the store's executor
    // have something to resume the flush with.
    disk->runUntilIdle();
    executor->runUntilIdle();
    ASSERT_TRUE(flushing.isDone());
    EXPECT_EQ(savedMemory(), (json{{"drive.sleepiness.nextSleepAllowedAt", 6}}));
    // Nothing is left queued for the disk, so the second merge did not leave a save of its own
    // behind.
    EXPECT_EQ(disk->runUntilIdle(), 0u);
}

// Work the store hands to an executor holds nothing that holds the executor: a store dropped while its load or
// a save still waits on executors that never run lets them, and itself, go. A save handed over before the drop
// is still written when the write executor does run.
TEST_F(RuntimeMemoryStoreTest, WorkWaitingOnAnExecutorKeepsNeitherTheStoreNorTheExecutorAlive) {
    // The weak pointer watches the executor without keeping it alive. If queued work held the
    // store, and the store the executor, the executor would own itself through its queue and never
    // be freed.
    auto idle = std::make_shared<async::ManualExecutor>();
    const std::weak_ptr<async::ManualExecutor> idleWatch = idle;
    { RuntimeMemoryStore waitingToLoad(file(), 0, idle, [] { return epoch; }); }
    // The store is already gone, so this drops the test's own reference, which should be the last.
    idle.reset();
    EXPECT_TRUE(idleWatch.expired()) << "the load job kept its own strand's owner alive";

    auto disk = std::make_shared<async::ManualExecutor>();
    const std::weak_ptr<async::ManualExecutor> diskWatch = disk;
    {
        // Here the store's executor runs and the merge completes; only the save is left waiting on
        // the disk.
        RuntimeMemoryStore store(file(), 0, executor, [] { return epoch; }, disk);
        merge(store, {{"drive.sleepiness.nextSleepAllowedAt", 7}});
    }
    EXPECT_FALSE(fs::exists(file()));
    // The store no longer exists, so the queued save must carry all it needs: the state, the path
    // and whatever it reports to.
    disk->runUntilIdle();
    EXPECT_EQ(savedMemory(), (json{{"drive.sleepiness.nextSleepAllowedAt", 7}}));

    {
        RuntimeMemoryStore store(file(), 0, executor, [] { return epoch; }, disk);
        merge(store, {{"drive.sleepiness.nextSleepAllowedAt", 8}});
    }
    // The executor is dropped with the save of 8 still queued. The job is destroyed without
    // running, which is why the file below still says 7.
    disk.reset();
    EXPECT_TRUE(diskWatch.expired()) << "a save never written kept the write executor alive";
    EXPECT_EQ(savedMemory(), (json{{"drive.sleepiness.nextSleepAllowedAt", 7}}));
}

// The memory's text that requests are written from is the memory's own after every kind of change.
TEST_F(RuntimeMemoryStoreTest, TheKeptTextAlwaysSaysWhatTheMemorySays) {
    writeFile(file(), R"({"memory": {"drive.sleepiness.value": 0.25}, "schemaVersion": 1})");
    auto store = makeStore(60);
    // Returns the text pointer, so a caller can tell whether the store kept the same string or
    // built a new one.
    const auto check = [&](const char* step) -> std::shared_ptr<const std::string> {
        SCOPED_TRACE(step);
        const auto read = runToCompletion(*executor, store->snapshotWithText(false));
        EXPECT_TRUE(read.text);
        // The kept text must match a fresh dump of the same memory exactly, byte for byte. The
        // fallback to an empty string avoids dereferencing null after the check above has failed.
        EXPECT_EQ(read.text ? *read.text : "", JSONValue(read.memory).foundationValue().dump());
        EXPECT_EQ(read.memory, snapshot(*store));
        // Given instead of the memory, the text is the same and the map keeps only what an event reads first.
        const auto instead = runToCompletion(*executor, store->snapshotWithText(true));
        // Shared pointers compare by address, so this demands the very same string and not just
        // equal contents.
        EXPECT_EQ(instead.text, read.text);
        JSONObject expected;
        for (const char* key : {"runtime.state", "runtime.currentActionId"}) {
            // A key that is not in the memory is left out, not set to null: right after loading
            // there is only a drive value, so the expected map is empty.
            if (read.memory.contains(key)) expected.emplace(key, read.memory.at(key));
        }
        EXPECT_EQ(instead.memory, expected);
        return read.text;
    };
    const auto loaded = check("loaded");
    // Again a comparison of addresses: a read with no change in between must not rebuild the text.
    EXPECT_EQ(check("unchanged"), loaded);  // kept, not written again
    // The values are chosen to be awkward to write: a nested object, a fraction, and a quote
    // inside a text that has to be escaped.
    merge(*store, {{"runtime.activePlayback", {{"actionId", "wave"}, {"startedAt", 1.5}}},
                   {"runtime.state", "a\"b"},
                   {"runtime.currentActionId", "wave"}});
    check("merged");
    // This changes the memory by a path other than merge, so it has to renew the kept text too.
    runToCompletion(*executor, store->finishActivePlayback("wave"));
    check("playback finished");
    merge(*store, {{"drive.sleepiness.value", 0.5}});
    check("drive merged");
}

// ---- loading ----

struct LoadCase {
    const char* name;
    std::string contents;
    json loaded;  // the memory the store starts with
    bool corrupt;
};

TEST_F(RuntimeMemoryStoreTest, LoadsDriveKeysAndMovesACorruptFileAsideWithALogLine) {
    // A missing schema version is accepted and 1.0 counts as 1, but any other value, null
    // included, makes the file corrupt. Of the durable keys, the known ones must be numbers or
    // null; one bad value refuses the whole file, so the good 0.4 beside a bad updatedAt is not
    // loaded either. Keys with other names are not checked for type.
    const std::vector<LoadCase> cases = {
        {"unknown members and non-drive keys dropped",
         R"({"schemaVersion": 1, "extra": [1], "memory": {"drive.sleepiness.value": 0.4, "runtime.state": "idle",
             "drive.sleepiness.updatedAt": 1.5e9}})",
         {{"drive.sleepiness.value", 0.4}, {"drive.sleepiness.updatedAt", 1.5e9}},
         false},
        {"no schema version", R"({"memory": {"drive.sleepiness": 3}})", {{"drive.sleepiness", 3}}, false},
        {"the schema version written as a fraction",
         R"({"schemaVersion": 1.0, "memory": {"drive.sleepiness": 3}})",
         {{"drive.sleepiness", 3}},
         false},
        {"another schema version", R"({"schemaVersion": 7, "memory": {"drive.sleepiness.value": 0.4}})", json::object(),
         true},
        {"a schema version of another type", R"({"schemaVersion": "1", "memory": {}})", json::object(), true},
        {"schema version null", R"({"schemaVersion": null, "memory": {}})", json::object(), true},
        {"no memory", R"({"schemaVersion": 1})", json::object(), true},
        {"not JSON", "{\"memory\": {\"drive.sleepiness.value\": 0.4", json::object(), true},
        {"empty file", "", json::object(), true},
        {"not an object", "[1, 2]", json::object(), true},
        {"memory not an object", R"({"memory": ["drive.sleepiness.value"]})", json::object(), true},
        {"memory null", R"({"memory": null, "schemaVersion": 1})", json::object(), true},
        // The drive's values are numbers; one that cannot be written is saved as null.
        {"drive values null",
         R"({"memory": {"drive.sleepiness.value": null, "drive.sleepiness": null}})",
         {{"drive.sleepiness.value", nullptr}, {"drive.sleepiness", nullptr}},
         false},
        {"a drive value written as text", R"({"memory": {"drive.sleepiness.value": "0.4"}})", json::object(), true},
        {"a drive time that is an array",
         R"({"memory": {"drive.sleepiness.value": 0.4, "drive.sleepiness.updatedAt": [1.5e9]}})", json::object(), true},
        {"a drive time that is an object", R"({"memory": {"drive.sleepiness.nextSleepAllowedAt": {"at": 1}}})",
         json::object(), true},
        {"a drive time that is a truth value", R"({"memory": {"drive.sleepiness.lastSleepInterruptedAt": true}})",
         json::object(), true},
        {"the old drive value as text", R"({"memory": {"drive.sleepiness": "0.7"}})", json::object(), true},
        // What this version does not read may be another version's: kept (durable) or dropped (not), never damage.
        {"a drive key this version does not know",
         R"({"memory": {"drive.sleepiness.value": 0.4, "drive.sleepiness.mood": {"tired": [true]}}})",
         {{"drive.sleepiness.value", 0.4}, {"drive.sleepiness.mood", {{"tired", {true}}}}},
         false},
        {"a non-drive key of any type", R"({"memory": {"runtime.state": 3, "drive.sleep_yawn": "x"}})", json::object(),
         false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(folder / "pet_a");
        writeFile(file(), testCase.contents);
        // Each case has its own log, so the count of one line below holds per case.
        plovtern::testing::CapturedLog caseLog;

        auto store = makeStore();
        // Asking for the snapshot is what makes the store load; before this the file is still in
        // place even if it is corrupt.
        EXPECT_EQ(jsonOf(snapshot(*store)), testCase.loaded);

        auto aside = file();
        // Appending with += extends the file name; using / would look for a file inside a folder
        // of that name.
        aside += ".corrupt";
        if (testCase.corrupt) {
            EXPECT_FALSE(fs::exists(file()));
            // The moved file has to hold the original bytes, since they may be the only copy of
            // the pet's drive.
            EXPECT_EQ(readFileIfExists(aside), testCase.contents);
            ASSERT_EQ(caseLog.lines().size(), 1u);
            EXPECT_TRUE(caseLog.lines()[0].starts_with("Plovtern runtime memory file was corrupt: "))
                << caseLog.lines()[0];
            EXPECT_NE(caseLog.lines()[0].find(file().string()), std::string::npos) << caseLog.lines()[0];
        } else {
            // Loading does not rewrite a good file, even when keys were dropped or the schema
            // version was missing.
            EXPECT_EQ(readFileIfExists(file()), testCase.contents);
            EXPECT_FALSE(fs::exists(aside));
            EXPECT_TRUE(caseLog.lines().empty());
        }
    }
}

TEST_F(RuntimeMemoryStoreTest, AfterACorruptFileTheNextSaveWritesAFreshFileAndKeepsTheOldBytes) {
    writeFile(file(), "{\"memory\": {\"drive.sleepiness.value\": 0.9,");
    auto store = makeStore(60);
    // The value key is normally throttled, but a corrupt file loads no drive and so does not start
    // the interval. The first write is saved at once.
    merge(*store, {{"drive.sleepiness.value", 0.1}});

    EXPECT_EQ(savedMemory(), (json{{"drive.sleepiness.value", 0.1}}));
    EXPECT_EQ(readFile(folder / "pet_a" / (std::string(fileName) + ".corrupt")),
              "{\"memory\": {\"drive.sleepiness.value\": 0.9,");

    // A later launch reads the fresh file and leaves the old bytes alone.
    plovtern::testing::CapturedLog laterLog;
    // With a copy already set aside and a valid file in place, a new launch finds nothing to
    // report.
    auto later = makeStore(60);
    EXPECT_EQ(jsonOf(snapshot(*later)), (json{{"drive.sleepiness.value", 0.1}}));
    EXPECT_TRUE(laterLog.lines().empty());
}

TEST_F(RuntimeMemoryStoreTest, ACorruptFileNeverReplacesAnEarlierCopyAndIsKeptWhenItCannotBeMoved) {
    // The plain suffix is the first choice. When that name is taken the next one is ".corrupt.2",
    // so earlier copies keep their names and contents.
    const auto aside = [&](const std::string& suffix) { return folder / "pet_a" / (fileName + (".corrupt" + suffix)); };
    writeFile(aside(""), "an earlier damage");
    writeFile(file(), "{\"memory\": ");
    // The store is a temporary that lives to the end of this statement, long enough to load the
    // file and move it aside.
    snapshot(*makeStore());  // the store reads its file before its first operation
    EXPECT_EQ(readFile(aside("")), "an earlier damage");
    EXPECT_EQ(readFile(aside(".2")), "{\"memory\": ");
    EXPECT_FALSE(fs::exists(file()));

    // Larger than the child may write, while the memory it saves is far smaller: the copy fails, a save would not.
    const std::string large = "{\"memory\": " + std::string(64 * 1024, ' ');
    writeFile(file(), large);
    // The size limit applies to the whole process, so it is set in a child, where it cannot affect
    // the other tests.
    const int result = plovtern::testing::runInChild([&] {
        // The limit is 16 KiB, and the file to set aside is a little over 64 KiB. Going over the
        // limit raises SIGXFSZ, which ends the process by default; with the signal ignored the
        // write fails with an error the store can handle.
        const rlimit limit{16 * 1024, RLIM_INFINITY};
        ::signal(SIGXFSZ, SIG_IGN);
        // 100 marks a setup that did not work, to tell it from 1, where the store ran but did not
        // log the expected line.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
        plovtern::testing::CapturedLog childLog;
        auto store = makeStore();
        // This key is normally saved at once. The unchanged file below shows that neither this
        // merge nor the flush replaced bytes that have no copy.
        merge(*store, {{"drive.sleepiness.nextSleepAllowedAt", 9}});
        flush(*store);
        return childLog.contains("it could not be moved aside") ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(readFile(file()), large);
    // No ".corrupt.3" is listed, so the copy that failed halfway was cleaned up.
    EXPECT_EQ(entries(folder / "pet_a"),
              (std::set<std::string>{fileName, std::string(fileName) + ".corrupt", std::string(fileName) + ".corrupt.2"}));
}

TEST_F(RuntimeMemoryStoreTest, ARestartedStoreGetsBackTheDriveAndNothingElse) {
    // The long fraction and the large times would come back changed if numbers were written with
    // too few digits.
    const json drive = {{"drive.sleepiness.value", 0.123456789012345},
                        {"drive.sleepiness.updatedAt", 1760000123.25},
                        {"drive.sleepiness.nextSleepAllowedAt", 1760000999}};
    {
        auto store = makeStore(60);
        // Saves 0.5 at time 0, which starts the interval; the writes five seconds later still
        // reach the disk because they include nextSleepAllowedAt.
        merge(*store, {{"runtime.state", "idle"}, {"drive.sleepiness.value", 0.5}});
        executor->advanceBy(5);
        json writes = drive;
        writes["runtime.activePlayback"] = {{"actionId", "wave"}};
        merge(*store, writes);
        flush(*store);
    }
    // The first store is gone by now, so whatever this one knows comes from the file. The state
    // and the active playback are absent because they were never saved.
    auto restarted = makeStore(60);
    EXPECT_EQ(jsonOf(snapshot(*restarted)), drive);
}

// Whoever makes the store (the main thread, for a new pet) does not touch the file: the store reads it on its
// own executor, before its first operation. Bytes that change between the two are the ones it loads.
TEST_F(RuntimeMemoryStoreTest, TheFileIsReadOnTheStoresExecutorNotByItsMaker) {
    writeFile(file(), R"({"memory": {"drive.sleepiness.value": 0.25}, "schemaVersion": 1})");
    auto store = makeStore();
    // Replaced after the store is made but before its executor runs. Reading in the constructor
    // would give 0.25.
    writeFile(file(), R"({"memory": {"drive.sleepiness.value": 0.75}, "schemaVersion": 1})");
    EXPECT_EQ(jsonOf(snapshot(*store)), (json{{"drive.sleepiness.value", 0.75}}));

    // A corrupt file is moved aside on the executor too, not while the store is made.
    writeFile(file(), "{");
    auto another = makeStore();
    // These two checks come before the snapshot, while the load is still only queued; the same
    // file is gone once the snapshot has run.
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(snapshot(*another).empty());
    EXPECT_FALSE(fs::exists(file()));
}

// A document this store did not write (another version's, or one without the memory) may still hold a pet's
// drive in a form this version does not know: it is kept aside for good, never read as empty and saved over.
TEST_F(RuntimeMemoryStoreTest, ADocumentOfAnotherShapeIsKeptAsideNotSavedOver) {
    const std::string other = R"({"schemaVersion": 2, "drive": {"sleepiness": 0.8}})";
    writeFile(file(), other);
    // A throttle of 0 makes the merge save at once, giving the store every chance to overwrite the
    // document if it had not been moved away.
    auto store = makeStore(0);
    merge(*store, {{"drive.sleepiness.value", 0.1}});
    flush(*store);

    EXPECT_EQ(savedMemory(), (json{{"drive.sleepiness.value", 0.1}}));
    EXPECT_EQ(readFile(folder / "pet_a" / (std::string(fileName) + ".corrupt")), other);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("Plovtern runtime memory file was corrupt: " + file().string()))
        << log.lines()[0];
}

// A kill during a save leaves the save's hidden temporary in the pet's folder; the store removes it when it reads
// its file, before it has handed any save of its own to the writer.
TEST_F(RuntimeMemoryStoreTest, ReadingTheFileRemovesWhatAnInterruptedSaveLeft) {
    writeFile(file(), R"({"memory": {"drive.sleepiness.value": 0.25}, "schemaVersion": 1})");
    // Plants several temporaries in the folder, of which only the abandoned one may be removed;
    // the helper below checks the others are still there.
    const auto planted = plovtern::testing::plantAtomicTemporaries(file(), AtomicTemporaryName::hidden);

    auto store = makeStore(0);
    EXPECT_EQ(jsonOf(snapshot(*store)), (json{{"drive.sleepiness.value", 0.25}}));
    plovtern::testing::expectOnlyTheAbandonedTemporaryRemoved(planted);
    EXPECT_TRUE(log.contains(planted.abandoned.filename().string()));

    // A save after the cleanup still works, so removing the leftovers did not disturb the writer's
    // own temporaries.
    merge(*store, {{"drive.sleepiness.value", 0.5}});
    flush(*store);
    EXPECT_EQ(savedMemory(), (json{{"drive.sleepiness.value", 0.5}}));
}

TEST_F(RuntimeMemoryStoreTest, MissingFileIsAFirstLaunchNotACorruption) {
    auto store = makeStore();
    EXPECT_TRUE(snapshot(*store).empty());
    EXPECT_TRUE(log.lines().empty());
    // Reading alone does not create the pet's folder.
    EXPECT_FALSE(fs::exists(folder / "pet_a"));
}

// ---- failures and the missing location ----

TEST_F(RuntimeMemoryStoreTest, AFileThatCannotBeReadIsKeptAsItIsAndNeverSavedOver) {
    // Holds 0.9, while the store below only ever merges 0.1, so a save over the file could not go
    // unnoticed.
    const std::string saved = R"({"memory": {"drive.sleepiness.value": 0.9}, "schemaVersion": 1})";
    const struct {
        const char* name;
        std::function<void()> make;
        bool asUser;  // only permissions stand in the way, which bind no root: the store runs in a child as a user
    } cases[] = {
        {"a folder in its place", [&] { fs::create_directories(file() / "inside"); }, false},
        {"a link to itself", [&] { fs::create_symlink(fileName, file()); }, false},
        {"no permission to read it",
         [&] {
             writeFile(file(), saved);
             fs::permissions(file(), fs::perms::none);
         },
         true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(folder / "pet_a");
        if (testCase.asUser) {
            // The child gives up root, so it needs a folder it may still enter and write to.
            // Otherwise the folder and not the file would be what stops it.
            plovtern::testing::folderForUnprivilegedUse(folder.path(), "pet_a");
        } else {
            fs::create_directories(folder / "pet_a");
        }
        testCase.make();
        // Looks at the link itself. Following a link that points to itself would only give an
        // error.
        const auto type = fs::symlink_status(file()).type();

        // 0 when the store logged the file, kept running on memory and never saved over it.
        const auto run = [&] {
            plovtern::testing::CapturedLog caseLog;
            auto store = makeStore();
            snapshot(*store);  // the store reads its file before its first operation
            if (!caseLog.contains("Plovtern runtime memory file could not be read: ")) return 1;
            merge(*store, {{"drive.sleepiness.nextSleepAllowedAt", 9}});
            // Goes past the default throttle of 60 seconds, so the next write would be due for
            // saving if saving were still allowed.
            executor->advanceBy(120);
            merge(*store, {{"drive.sleepiness.value", 0.1}});
            flush(*store);
            // Both merges must be there: an unreadable file stops the saving, not the memory. The
            // old 0.9 is absent because it could not be read.
            if (jsonOf(snapshot(*store)) != json{{"drive.sleepiness.nextSleepAllowedAt", 9}, {"drive.sleepiness.value", 0.1}})
                return 2;
            if (caseLog.contains("persistence failed")) return 3;  // no save was even tried
            return 0;
        };
        if (testCase.asUser) {
            // Giving up root would affect every later test, so it happens in a child. The exit
            // code tells the outcomes apart: 100 for a failed setup, 1 to 3 for the check inside
            // run() that did not hold.
            EXPECT_EQ(plovtern::testing::runInChild([&] { return plovtern::testing::giveUpRoot() ? run() : 100; }), 0);
        } else {
            EXPECT_EQ(run(), 0);
        }

        EXPECT_EQ(fs::symlink_status(file()).type(), type);
        if (type == fs::file_type::regular) {
            // The file was left without any permission, so the owner gets reading back before its
            // contents can be compared.
            fs::permissions(file(), fs::perms::owner_read);
            EXPECT_EQ(readFileIfExists(file()), saved);
        }
        if (type == fs::file_type::symlink) {
            std::error_code error;
            EXPECT_EQ(fs::read_symlink(file(), error), fileName);
        }
        EXPECT_EQ(entries(folder / "pet_a"), (std::set<std::string>{fileName})) << "nothing was set aside or left";
    }
}

TEST_F(RuntimeMemoryStoreTest, FailedSaveIsLoggedAndStaysPendingUntilASaveSucceeds) {
    auto store = makeStore(60);
    snapshot(*store);  // loaded (nothing there) before anything gets in the way
    // A file where the pet's folder should be: the folder cannot be created.
    writeFile(folder / "pet_a", "in the way");
    merge(*store, {{"drive.sleepiness.value", 0.3}});
    // Exactly one line: the failed save is reported once and not retried in a loop.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("Plovtern runtime memory persistence failed: ")) << log.lines()[0];

    fs::remove(folder / "pet_a");
    // The failed save did not count as one: a throttled write right after it is saved.
    executor->advanceBy(1);
    // updatedAt alone is a throttled key, and only one second has passed. It is saved because no
    // save has succeeded yet, and it brings the 0.3 that was still pending.
    merge(*store, {{"drive.sleepiness.updatedAt", 42}});
    EXPECT_EQ(savedMemory(), (json{{"drive.sleepiness.value", 0.3}, {"drive.sleepiness.updatedAt", 42}}));
}

TEST_F(RuntimeMemoryStoreTest, FlushRetriesAFailedSave) {
    auto store = makeStore(60);
    snapshot(*store);  // loaded (nothing there) before anything gets in the way
    writeFile(folder / "pet_a", "in the way");
    // Saved at once by its key, so the failure happens here and not at the flush.
    merge(*store, {{"drive.sleepiness.nextSleepAllowedAt", 9}});
    EXPECT_EQ(log.lines().size(), 1u);
    fs::remove(folder / "pet_a");
    // Nothing new was merged since, so the flush has only the failed change to write; a store that
    // had marked it as saved would leave no file.
    flush(*store);
    EXPECT_EQ(savedMemory(), (json{{"drive.sleepiness.nextSleepAllowedAt", 9}}));
}

TEST_F(RuntimeMemoryStoreTest, APetFolderRemovedWhileTheStoreRunsIsNotMadeAgain) {
    struct Case {
        const char* name;
        bool folderAtStart;
    };
    // A pet whose files are restored while it runs has no folder when its store starts: the restore makes it.
    for (const Case row : {Case{"the folder was there when the store started", true},
                           Case{"the folder came after the store started", false}}) {
        SCOPED_TRACE(row.name);
        fs::remove_all(file().parent_path());
        if (row.folderAtStart) fs::create_directories(file().parent_path());
        const auto store = makeStore();
        snapshot(*store);  // loaded
        // Does nothing in the first row, where the folder is already there. In the second it plays
        // the part of the restore that makes it.
        fs::create_directories(file().parent_path());
        // The baseline key is outside the throttled pair, so it is saved at once despite the
        // throttle of 60, and the store has now seen the folder in use.
        runToCompletion(*executor, store->merge(objectOf({{"drive.sleepiness.baseline", 0.25}})));
        ASSERT_TRUE(savedMemory());
        // The pet's local copy is removed while its runtime still runs: later saves and the flush at its stop
        // leave nothing behind.
        fs::remove_all(file().parent_path());
        // Succeeds in memory only. Once the folder has been seen, its absence means the pet was
        // removed, and making it again would bring back part of a deleted copy.
        runToCompletion(*executor, store->merge(objectOf({{"drive.sleepiness.baseline", 0.5}})));
        runToCompletion(*executor, store->flush());
        EXPECT_FALSE(fs::exists(file().parent_path()));
        // Installed again, it saves as before.
        fs::create_directories(file().parent_path());
        runToCompletion(*executor, store->merge(objectOf({{"drive.sleepiness.baseline", 0.75}})));
        ASSERT_TRUE(savedMemory());
        // The default of 0.0 differs from every value merged here, so a missing key cannot pass.
        EXPECT_EQ(savedMemory()->value("drive.sleepiness.baseline", 0.0), 0.75);
    }
}

TEST_F(RuntimeMemoryStoreTest, WithoutALocationMemoryWorksAndEverySaveSucceeds) {
    // No location is not an error: the store works from memory alone and treats its saves as done,
    // so nothing stays pending and nothing is logged.
    RuntimeMemoryStore store(std::nullopt, 60, executor, [] { return epoch; });
    merge(store, {{"drive.sleepiness.value", 0.2}, {"runtime.state", "idle"}});
    flush(store);
    EXPECT_EQ(jsonOf(snapshot(store)), (json{{"drive.sleepiness.value", 0.2}, {"runtime.state", "idle"}}));
    // The static save reports success without a path too, which is why the store above has no
    // failure to log.
    EXPECT_TRUE(RuntimeMemoryStore::savePersistedMemory(objectOf({{"drive.sleepiness", 1}}), std::nullopt));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(entries(folder.path()).empty());
}

TEST(RuntimeMemoryStoreKeysTest, ImmediatePersistenceIsForAnyKeyOutsideTheThrottledPair) {
    struct Case {
        std::vector<std::string> keys;
        bool immediate;
    };
    // One key outside the pair is enough to make the whole write immediate, as in the fourth row.
    // No keys at all means nothing to save, hence false. The bare "drive.sleepiness" is not one of
    // the two, so it is saved at once.
    const std::vector<Case> cases = {
        {{}, false},
        {{"drive.sleepiness.value"}, false},
        {{"drive.sleepiness.value", "drive.sleepiness.updatedAt"}, false},
        {{"drive.sleepiness.value", "drive.sleepiness.nextSleepAllowedAt"}, true},
        {{"drive.sleepiness"}, true},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(RuntimeMemoryStore::requiresImmediatePersistence(testCase.keys), testCase.immediate)
            << ::testing::PrintToString(testCase.keys);
    }
}

// ---- the active playback ----

TEST_F(RuntimeMemoryStoreTest, FinishActivePlaybackClearsOnlyTheMatchingRecord) {
    struct Case {
        const char* name;
        json memory;
        std::optional<std::string> actionId;
        json after;
    };
    const json greet = {{"actionId", "greet"}, {"startedAt", 5}};
    // A record is cleared by setting it to null, not by removing the key, and its action id moves
    // to runtime.lastFinishedActionId. If an id is given it must equal the record's own, so an
    // empty record does not match "greet". Without an id any object is cleared, but a value that
    // is not an object is left alone, and a missing record adds no keys.
    const std::vector<Case> cases = {
        {"another action leaves the record", {{"runtime.activePlayback", greet}}, "wave",
         {{"runtime.activePlayback", greet}}},
        {"the same action clears it", {{"runtime.activePlayback", greet}}, "greet",
         {{"runtime.activePlayback", nullptr}, {"runtime.lastFinishedActionId", "greet"}}},
        {"no action id clears any record", {{"runtime.activePlayback", greet}, {"runtime.lastFinishedActionId", "x"}},
         std::nullopt, {{"runtime.activePlayback", nullptr}, {"runtime.lastFinishedActionId", "greet"}}},
        {"a record without a text action id is cleared without a last finished action",
         {{"runtime.activePlayback", {{"actionId", 3}}}}, std::nullopt, {{"runtime.activePlayback", nullptr}}},
        {"with an action id, an empty record stays", {{"runtime.activePlayback", json::object()}}, "greet",
         {{"runtime.activePlayback", json::object()}}},
        {"a record that is not an object stays", {{"runtime.activePlayback", "greet"}}, std::nullopt,
         {{"runtime.activePlayback", "greet"}}},
        {"no record: nothing is added", {{"runtime.state", "idle"}}, std::nullopt, {{"runtime.state", "idle"}}},
        {"empty memory stays empty", json::object(), std::nullopt, json::object()},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // No location, so the cases cannot affect each other through a file.
        RuntimeMemoryStore store(std::nullopt, 60, executor);
        merge(store, testCase.memory);
        runToCompletion(*executor, store.finishActivePlayback(testCase.actionId));
        EXPECT_EQ(jsonOf(snapshot(store)), testCase.after);
    }
}

// ---- several tasks on real threads ----

TEST(RuntimeMemoryStoreConcurrencyTest, MergesFromManyTasksOnAPoolAreAllKept) {
    plovtern::testing::TempDirectory folder;
    const auto file = folder / "pet" / fileName;
    auto pool = std::make_shared<async::ThreadPool>("memory-test", 4);
    {
        // With a throttle of 0 each merge also asks for a save, which puts the writer under load
        // along with the memory.
        auto store = std::make_shared<RuntimeMemoryStore>(file, 0, pool, [] { return epoch; });
        constexpr int tasks = 8;
        constexpr int mergesPerTask = 40;
        std::vector<async::TaskHandle<>> handles;
        for (int task = 0; task < tasks; ++task) {
            // The store and the task number are parameters and not captures. A coroutine keeps its
            // parameters in its own frame, while captures belong to the lambda object, which is
            // gone at the end of this loop pass although the coroutine is still running.
            auto body = [](std::shared_ptr<RuntimeMemoryStore> store, int task) -> async::Task<> {
                for (int index = 0; index < mergesPerTask; ++index) {
                    // Each merge adds a key of its own and overwrites the one durable key of its
                    // task, so the test sees both kept additions and the order of replacements.
                    JSONObject writes{{"task." + std::to_string(task) + "." + std::to_string(index), JSONValue(index)},
                                      {"drive.sleepiness.task" + std::to_string(task), JSONValue(index)}};
                    co_await store->merge(std::move(writes));
                    // Flushes at 0, 10, 20 and 30, mixing waiting for the writer with merges from
                    // the other tasks.
                    if (index % 10 == 0) co_await store->flush();
                }
            };
            handles.push_back(async::spawn(*pool, body(store, task)));
        }
        for (const auto& handle : handles) handle.wait();

        const auto memory = async::spawn(*pool, store->snapshot()).wait();
        // 8 tasks with 40 keys each give 320, and one durable key per task makes it 328.
        ASSERT_EQ(memory.size(), static_cast<std::size_t>(tasks * mergesPerTask + tasks));
        for (int task = 0; task < tasks; ++task) {
            for (int index = 0; index < mergesPerTask; ++index) {
                EXPECT_TRUE(memory.contains("task." + std::to_string(task) + "." + std::to_string(index)));
            }
            // A task awaits each merge before starting the next, so its durable key must end at
            // the last index, 39.
            EXPECT_EQ(memory.at("drive.sleepiness.task" + std::to_string(task)), JSONValue(mergesPerTask - 1));
        }
        // After a flush the file holds the last state of every durable key.
        async::spawn(*pool, store->flush()).wait();
        // durableMemory picks out the part of the memory that belongs on disk, here the eight
        // drive keys, so the file is compared with the store's own rule and not with a second copy
        // of it.
        EXPECT_EQ(json::parse(readFile(file)).at("memory"), jsonOf(RuntimeMemoryStore::durableMemory(memory)));
        EXPECT_EQ(entries(file.parent_path()), std::set<std::string>{fileName});
    }
}

}  // namespace
}  // namespace plovtern
