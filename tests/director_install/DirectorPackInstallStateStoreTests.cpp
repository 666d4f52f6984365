/*
 * Drives the store that keeps one install record per pet in a JSON file, and checks it both
 * through its snapshots and through the raw bytes and folder entries on disk. The fixture shares a
 * temporary folder, a hand-moved clock, a manual executor and one store; a test that needs the
 * state of a later run builds a second store on the same path. Mark calls report a failed save in
 * the log and carry on, while snapshots and removals throw. A file that does not decode is copied
 * aside and recorded in a marker before an empty index takes its place, and if either step fails
 * the file is left as it was.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "director_install/DirectorPackCachePaths.hpp"
#include "director_install/DirectorPackInstallStateStore.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/AbandonedTemporaries.hpp"
#include "support/AsyncTesting.hpp"
#include "support/CapturedLog.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CapturedLog;
using testing::expectOnlyTheAbandonedTemporaryRemoved;
using testing::plantAtomicTemporaries;
using testing::TempDirectory;

// Tests search the log for this text, and one counts the lines that begin with it, so it has to
// match the start of the store's message exactly.
constexpr std::string_view writeFailed = "Plovtern Director install state write failed: ";

// Builds a payload whose size and digests follow from the version number, so a record can be
// traced to its binding. `binding("v2", 2)` gives a size of 4098 and digests of 63 letters
// followed by "2".
DesktopDirectorPackBindingPayload binding(const std::string& versionId, std::int64_t versionNo = 1,
                                          bool signedManifest = true) {
    DesktopDirectorPackBindingPayload result;
    result.bindingId = "binding-" + versionId;
    result.status = "active";
    result.projectId = "project-1";
    result.packId = "pack-1";
    result.versionId = versionId;
    result.versionNo = versionNo;
    result.packObject.sizeBytes = 4096 + versionNo;
    // The last digit alone tells versions apart, so numbers that differ by a multiple of ten, such
    // as 1 and 11, share a digest.
    result.packObject.sha256 = std::string(63, 'a') + std::to_string(versionNo % 10);
    // Without a signature the payload has no manifest digest, and the record must then leave that
    // key out.
    if (signedManifest) {
        DirectorPackManifestSignaturePayload signature;
        signature.algorithm = "ed25519";
        signature.keyId = "key-1";
        signature.manifestSha256 = std::string(63, 'b') + std::to_string(versionNo % 10);
        signature.signaturePath = "signatures/director-pack.sig";
        result.manifest.signature = signature;
    }
    return result;
}

// A clock the test moves by hand, starting at 2026-03-01T08:15:30Z.
struct TestClock {
    // Atomic because the store may ask for the time from several worker threads at once in the
    // concurrency test.
    std::atomic<long long> offsetSeconds{0};
    std::chrono::system_clock::time_point now() const {
        return *parseISO8601("2026-03-01T08:15:30Z") + std::chrono::seconds(offsetSeconds.load());
    }
    std::string text() const { return formatISO8601(now()); }
    // Moves by whole seconds, the precision of the timestamps compared in these tests.
    void advance(long long seconds = 1) { offsetSeconds += seconds; }
};

// Gives each test its own folder and store. The state file's folder is named but not created, so a
// test starts as a first run would.
class DirectorPackInstallStateStoreTest : public ::testing::Test {
protected:
    DirectorPackInstallStateStoreTest()
        : file_(temp_ / "cache" / "director-packs" / "install-state.v1.json"),
          store_(file_, [this] { return clock_.now(); }) {}

    template <class T>
    T run(async::Task<T> task) {
        // Drives the task on the fixture's executor until it finishes, and hands back its result
        // or lets its exception out, which the throwing tests rely on.
        return testing::runToCompletion(executor_, std::move(task));
    }
    DirectorPackInstallStateIndex snapshot() { return run(storing().snapshot()); }
    // Calls made through this go by way of the interface, as a caller that knows just the abstract
    // store would make them.
    DirectorPackInstallStateStoring& storing() { return store_; }
    json fileJSON() const { return json::parse(readFile(file_)); }
    // Puts bytes on disk behind the store's back, replacing what was there. The stream is a
    // temporary, so it is flushed and closed before the function returns.
    void writeStateFile(const std::string& bytes) const {
        fs::create_directories(file_.parent_path());
        std::ofstream(file_, std::ios::binary) << bytes;
    }
    // Directory order is unspecified, so the names are sorted before they are compared. Hidden
    // entries are listed too, which is how a leftover temporary would show. The folder must exist,
    // or the iterator throws.
    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(file_.parent_path())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Members are built in this order and destroyed in reverse: the path needs the folder, the
    // store needs the path and calls the clock, and the folder is removed after the store is gone.
    TempDirectory temp_;
    fs::path file_;
    TestClock clock_;
    async::ManualExecutor executor_;
    DirectorPackInstallStateStore store_;
};

TEST_F(DirectorPackInstallStateStoreTest, FirstRunIsEmptyAndDiscoveryWritesABareRecord) {
    // A missing file with nothing beside it reads as schema version 1 and no pets.
    EXPECT_EQ(snapshot(), (DirectorPackInstallStateIndex{1, {}}));
    EXPECT_FALSE(fs::exists(file_.parent_path())) << "a read creates nothing";

    run(storing().markDiscovered("pet-1", binding("v1")));

    const auto document = fileJSON();
    EXPECT_EQ(document["schemaVersion"], 1);
    ASSERT_EQ(document["pets"].size(), 1u);
    const auto& record = document["pets"][0];
    // Unset optional values are left out of the file rather than written as null.
    for (const auto* absent : {"activeVersionId", "previousVersionId", "latestErrorCode", "latestErrorMessage", "installedAt"}) {
        EXPECT_FALSE(record.contains(absent)) << absent;
    }
    EXPECT_EQ(record["installedVersions"], json::array());
    EXPECT_EQ(record["petId"], "pet-1");
    EXPECT_EQ(record["bindingId"], "binding-v1");
    EXPECT_EQ(record["projectId"], "project-1");
    EXPECT_EQ(record["packId"], "pack-1");
    EXPECT_EQ(record["desiredVersionId"], "v1");
    EXPECT_EQ(record["status"], "discovered");
    EXPECT_EQ(record["stage"], "discovered");
    EXPECT_EQ(record["packSha256"], binding("v1").packObject.sha256);
    EXPECT_EQ(record["manifestSha256"], binding("v1").manifest.signature->manifestSha256);
    EXPECT_EQ(record["updatedAt"], "2026-03-01T08:15:30Z");
    // A first run is not a loss, so writing the first record must not raise the recovery flag.
    EXPECT_FALSE(run(storing().recoveredEmpty()));
}

// A kill during a save leaves its hidden temporary in the cache folder; the first use of the store in the next
// run removes it, a young one (another instance's save in flight) stays. The same holds for the record of a
// recovery kept beside the file.
TEST_F(DirectorPackInstallStateStoreTest, TheFirstUseRemovesWhatASaveCutShortLeftBehind) {
    // Makes the folder and a valid state file, and uses up this store's first use, so the cleanup
    // under test has to come from the second store.
    run(storing().markInstalled("pet-1", binding("v1")));
    const auto abandoned = file_.parent_path() / ".install-state.v1.json.3F2504E0-4F89-41D3-9A0C-0305E82C3301.tmp";
    const auto inFlight = file_.parent_path() / ".install-state.v1.json.7C9E6679-7425-40DE-944B-E07FC1F90AE7.tmp";
    for (const auto& path : {abandoned, inFlight}) std::ofstream(path) << "{\"pets\": [";
    // Age is what separates the two: this one is set back two hours, the other was written a
    // moment ago and could belong to a save still running.
    fs::last_write_time(abandoned, fs::file_time_type::clock::now() - std::chrono::hours(2));
    // Plants the same kind of leftovers around the recovery marker, which has a path of its own
    // and needs its own cleanup.
    const auto marker = plantAtomicTemporaries(store_.recoveredMarkerURL(), AtomicTemporaryName::hidden);

    DirectorPackInstallStateStore nextRun(file_, [this] { return clock_.now(); });
    // The snapshot is the first use here: a plain read is enough to start the cleanup.
    const auto index = run(static_cast<DirectorPackInstallStateStoring&>(nextRun).snapshot());
    EXPECT_EQ(index.pets.size(), 1u);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(inFlight));
    expectOnlyTheAbandonedTemporaryRemoved(marker);
}

TEST_F(DirectorPackInstallStateStoreTest, FileIsPrettyPrintedWithSortedKeysUnescapedSlashesAndNoTemporaryLeft) {
    auto withSlash = binding("v1");
    withSlash.packId = "packs/one";
    run(storing().markInstalled("pet-1", withSlash));

    const auto text = readFile(file_);
    // `rfind` with position 0 matches at the start alone, so this fixes the two-space indent from
    // the first byte on.
    EXPECT_EQ(text.rfind("{\n  \"pets\": [\n    {\n", 0), 0u) << text;
    EXPECT_NE(text.find("\"packId\": \"packs/one\""), std::string::npos);
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    // The record has no error and no previous version; both must be absent rather than null.
    EXPECT_EQ(text.find("null"), std::string::npos);
    // Sorted keys are checked at two levels: "pets" before "schemaVersion" in the outer object,
    // "activeVersionId" before "bindingId" in the record.
    EXPECT_LT(text.find("\"pets\""), text.find("\"schemaVersion\""));
    EXPECT_LT(text.find("\"activeVersionId\""), text.find("\"bindingId\""));
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"install-state.v1.json"});
    // What was written reads back as the same index.
    EXPECT_EQ(DirectorPackInstallStateIndex::decode(text), snapshot());
}

TEST_F(DirectorPackInstallStateStoreTest, InstallingAgainKeepsOnlyTheNewVersion) {
    run(storing().markInstalled("pet-1", binding("v1", 1)));
    // Sixty seconds turn 08:15:30 into 08:16:30, so a time left over from the first install would
    // be noticed.
    clock_.advance(60);
    run(storing().markInstalled("pet-1", binding("v2", 2)));

    const auto index = snapshot();
    ASSERT_EQ(index.pets.size(), 1u);
    const auto& record = index.pets[0];
    EXPECT_EQ(record.activeVersionId, "v2");
    EXPECT_EQ(record.desiredVersionId, "v2");
    EXPECT_EQ(record.status, "installed");
    EXPECT_EQ(record.stage, "installed");
    EXPECT_EQ(record.installedAt, "2026-03-01T08:16:30Z");
    // The size is 4096 + 2 = 4098, and a fresh install sets the installed and the last verified
    // time to the same moment.
    const DirectorPackInstalledVersionRecord expected{"v2",
                                                      "binding-v2",
                                                      "project-1",
                                                      "pack-1",
                                                      2,
                                                      4098,
                                                      binding("v2", 2).packObject.sha256,
                                                      binding("v2", 2).manifest.signature->manifestSha256,
                                                      "2026-03-01T08:16:30Z",
                                                      "2026-03-01T08:16:30Z"};
    // Compares the whole list, so an entry left from v1 would fail here even with v2 right.
    EXPECT_EQ(record.installedVersions, std::vector{expected});
}

TEST_F(DirectorPackInstallStateStoreTest, FailureAfterAnInstallKeepsTheInstalledVersionUntilTheNextInstall) {
    run(storing().markInstalled("pet-1", binding("v1", 1)));
    // A copy of the record from before the update attempt; the checks after the failure compare
    // against it.
    const auto installed = snapshot().pets.at(0);
    clock_.advance();
    // The status comes before the stage in this call. The two are stored separately, as the next
    // checks show.
    run(storing().markStage("pet-1", binding("v2", 2), "downloading", "download_started"));
    EXPECT_EQ(snapshot().pets.at(0).stage, "download_started");
    EXPECT_EQ(snapshot().pets.at(0).status, "downloading");
    clock_.advance();
    // Takes no status: the call sets "failed" itself, and its text argument is the stage at which
    // the install stopped.
    run(storing().markFailed("pet-1", binding("v2", 2), "downloaded",
                             std::make_exception_ptr(DesktopBridgeFailure("pack_sha256_mismatch", "Digest differs"))));

    auto failed = snapshot().pets.at(0);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.stage, "downloaded");
    // The record now points at two versions: v2 is wanted, while v1 stays active and listed as
    // installed.
    EXPECT_EQ(failed.desiredVersionId, "v2");
    EXPECT_EQ(failed.packSha256, binding("v2", 2).packObject.sha256);
    EXPECT_EQ(failed.latestErrorCode, "pack_sha256_mismatch");
    EXPECT_EQ(failed.latestErrorMessage, "Digest differs");
    // Two steps of one second since 08:15:30, so the failure moved the update time but not
    // `installedAt`.
    EXPECT_EQ(failed.updatedAt, "2026-03-01T08:15:32Z");
    EXPECT_EQ(failed.activeVersionId, installed.activeVersionId);
    EXPECT_EQ(failed.installedAt, installed.installedAt);
    EXPECT_EQ(failed.installedVersions, installed.installedVersions);

    // A successful install makes v2 active and clears the error, so an old failure doesn't linger
    // on a working record.
    run(storing().markInstalled("pet-1", binding("v2", 2)));
    const auto recovered = snapshot().pets.at(0);
    EXPECT_FALSE(recovered.latestErrorCode.has_value());
    EXPECT_FALSE(recovered.latestErrorMessage.has_value());
    EXPECT_EQ(recovered.activeVersionId, "v2");
}

TEST_F(DirectorPackInstallStateStoreTest, RecordsFailuresWithTheirCodeAndAMessageCutToAThousandCharacters) {
    std::string decomposedE;  // e + combining acute: one character, two scalars
    // Each round adds three bytes: one for the letter and two for the accent, so 1500 characters
    // take 4500 bytes.
    for (int i = 0; i < 1500; ++i) decomposedE += "e\xCC\x81";
    struct Case {
        std::string name;
        std::exception_ptr error;
        std::string code;
        std::string message;
    };
    // The limit holds for the message and not for the code. The accented case tells the ways of
    // counting apart: 1000 characters are 3000 bytes, while a cut at 1000 scalars would keep 500
    // characters in 1500 bytes. Errors other than a bridge failure get the code "native_error",
    // and a thrown value that is no exception gets a fixed text as well.
    const std::vector<Case> cases = {
        {"long message", std::make_exception_ptr(DesktopBridgeFailure("too_long", std::string(1500, 'm'))), "too_long",
         std::string(1000, 'm')},
        {"long code", std::make_exception_ptr(DesktopBridgeFailure(std::string(1500, 'c'), "short")),
         std::string(1500, 'c'), "short"},
        {"characters, not scalars",
         std::make_exception_ptr(DesktopBridgeFailure("combining", decomposedE)), "combining",
         decomposedE.substr(0, 3000)},
        {"other error", std::make_exception_ptr(std::runtime_error("disk on fire")), "native_error", "disk on fire"},
        {"not an exception", std::make_exception_ptr(42), "native_error", "unknown error"},
    };
    // The same pet is used each time, so a case replaces the error of the one before and the
    // record stays at index 0.
    for (const auto& [name, error, code, message] : cases) {
        run(storing().markFailed("pet-1", binding("v1"), "installing", error));
        const auto record = snapshot().pets.at(0);
        EXPECT_EQ(record.latestErrorCode, code) << name;
        EXPECT_EQ(record.latestErrorMessage, message) << name;
    }
}

TEST_F(DirectorPackInstallStateStoreTest, NewestRecordComesFirstAndEqualTimesKeepTheirOrder) {
    // Order is read through a snapshot, so it covers what was saved and loaded again, not an order
    // held in memory.
    const auto petOrder = [this] {
        std::vector<std::string> ids;
        for (const auto& record : snapshot().pets) ids.push_back(record.petId);
        return ids;
    };
    run(storing().markDiscovered("a", binding("v1")));
    run(storing().markDiscovered("b", binding("v1")));
    run(storing().markDiscovered("c", binding("v1")));
    EXPECT_EQ(petOrder(), (std::vector<std::string>{"a", "b", "c"})) << "same second: order of arrival";

    clock_.advance();
    // One second later "b" is the newest and moves to the front, while "a" and "c" still share a
    // time and keep their order.
    run(storing().markDiscovered("b", binding("v1")));
    EXPECT_EQ(petOrder(), (std::vector<std::string>{"b", "a", "c"}));
    clock_.advance();
    run(storing().markStage("c", binding("v1"), "installing", "installing"));
    EXPECT_EQ(petOrder(), (std::vector<std::string>{"c", "b", "a"}));
    // The clock has not moved since "c" was marked, so the two times are equal. "a" passes the
    // older "b" but stays behind "c", which was already ahead.
    run(storing().markStage("a", binding("v1"), "installing", "installing"));
    EXPECT_EQ(petOrder(), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(DirectorPackInstallStateStoreTest, UnknownSchemaVersionAndPreviousVersionAreKeptAndUnknownKeysDropped) {
    // Mixes what a reader has to tolerate: a higher schema version, unknown keys at two levels, an
    // explicit null, a whole number written as 3.0 and a missing pack size.
    writeStateFile(R"({"schemaVersion": 2, "extra": true, "pets": [
      {"petId": "pet-1", "bindingId": "b", "projectId": "p", "packId": "k", "activeVersionId": "v0",
       "desiredVersionId": "v0", "previousVersionId": "older", "status": "installed", "stage": "installed",
       "packSha256": "s", "manifestSha256": null, "installedAt": "2026-01-01T00:00:00Z", "somethingNew": 1,
       "updatedAt": "2026-01-01T00:00:00Z", "installedVersions": [
         {"versionId": "v0", "bindingId": "b", "projectId": "p", "packId": "k", "versionNo": 3.0,
          "packSha256": "s", "installedAt": "2026-01-01T00:00:00Z", "lastVerifiedAt": "2026-01-01T00:00:00Z"}]}]})");

    const auto loaded = snapshot();
    // The version is carried along as it was found, not reset to 1, and the save below writes it
    // back.
    EXPECT_EQ(loaded.schemaVersion, 2);
    ASSERT_EQ(loaded.pets.size(), 1u);
    EXPECT_EQ(loaded.pets[0].previousVersionId, "older");
    EXPECT_FALSE(loaded.pets[0].manifestSha256.has_value());
    EXPECT_EQ(loaded.pets[0].installedVersions.at(0).versionNo, 3);
    EXPECT_FALSE(loaded.pets[0].installedVersions.at(0).packSizeBytes.has_value());

    // A stage change rewrites the file from the decoded index. Unknown keys have no place in that
    // index and are lost, while the active and the previous version survive.
    run(storing().markStage("pet-1", binding("v1"), "downloading", "download_started"));
    auto document = fileJSON();
    EXPECT_EQ(document["schemaVersion"], 2);
    EXPECT_FALSE(document.contains("extra"));
    EXPECT_FALSE(document["pets"][0].contains("somethingNew"));
    EXPECT_EQ(document["pets"][0]["previousVersionId"], "older");
    EXPECT_EQ(document["pets"][0]["activeVersionId"], "v0");

    // An install keeps just the new version, so the pointer to a previous one goes too.
    run(storing().markInstalled("pet-1", binding("v1")));
    document = fileJSON();
    EXPECT_EQ(document["schemaVersion"], 2);
    EXPECT_FALSE(document["pets"][0].contains("previousVersionId"));
}

TEST_F(DirectorPackInstallStateStoreTest, UnsignedManifestLeavesTheManifestDigestOut) {
    // The last argument leaves the signature off, and with it the source of the manifest digest.
    run(storing().markInstalled("pet-1", binding("v1", 1, false)));
    const auto record = fileJSON()["pets"][0];
    EXPECT_FALSE(record.contains("manifestSha256"));
    ASSERT_EQ(record["installedVersions"].size(), 1u);
    EXPECT_FALSE(record["installedVersions"][0].contains("manifestSha256"));
    // 4096 + 1: the size comes from the pack object and does not depend on the signature.
    EXPECT_EQ(record["installedVersions"][0]["packSizeBytes"], 4097);
}

TEST_F(DirectorPackInstallStateStoreTest, RemovingAPetDropsOnlyItsRecordAndAnUnknownPetWritesNothing) {
    // The clock moves between the marks so that the order is certain: c, b, a, and c, a once "b"
    // is gone.
    run(storing().markDiscovered("a", binding("v1")));
    clock_.advance();
    run(storing().markDiscovered("b", binding("v1")));
    clock_.advance();
    run(storing().markDiscovered("c", binding("v1")));

    // Compact bytes the store would never write: any save would show.
    const auto compact = json::parse(readFile(file_)).dump();
    writeStateFile(compact);
    // An unknown pet must not cause a save, not even one that would write the same records in
    // another layout.
    run(storing().removePet("nobody"));
    EXPECT_EQ(readFile(file_), compact);

    run(storing().removePet("b"));
    const auto index = snapshot();
    ASSERT_EQ(index.pets.size(), 2u);
    EXPECT_EQ(index.pets[0].petId, "c");
    EXPECT_EQ(index.pets[1].petId, "a");
}

TEST_F(DirectorPackInstallStateStoreTest, UndecodableFileIsKeptAsideLoggedAndReportedAsRecoveredEmpty) {
    // The smallest text that decodes. It is checked first, so that a case below fails for its one
    // change and not for a fault they all share.
    const std::string valid = R"({"schemaVersion": 1, "pets": [{"petId": "x", "bindingId": "b", "projectId": "p",
      "packId": "k", "desiredVersionId": "v", "status": "s", "stage": "s", "packSha256": "h",
      "updatedAt": "t", "installedVersions": []}]})";
    ASSERT_EQ(DirectorPackInstallStateIndex::decode(valid).pets.size(), 1u);
    // Changes the first match only. If the text isn't found, `replace` throws instead of quietly
    // returning the valid text as a damaged case.
    const auto replace = [&](const std::string& from, const std::string& to) {
        auto text = valid;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The cases run from broken syntax to well-formed JSON of the wrong shape. In the last one the
    // added brace closes the object that replaced the array, so it still parses and fails on its
    // type alone.
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"not JSON", "{\"schemaVersion\": 1, \"pets\": ["},
        {"empty", ""},
        {"not an object", "[]"},
        {"required key missing", replace("\"stage\": \"s\",", "")},
        {"required key null", replace("\"packSha256\": \"h\"", "\"packSha256\": null")},
        {"wrong type", replace("\"status\": \"s\"", "\"status\": 5")},
        {"fractional integer", replace("\"schemaVersion\": 1", "\"schemaVersion\": 1.5")},
        {"optional key of wrong type", replace("\"packSha256\": \"h\"", "\"packSha256\": \"h\", \"installedAt\": 7")},
        {"pets not an array", replace("\"pets\": [", "\"pets\": {\"a\": [") + "}"},
    };
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        // A folder for each case, so that a copy or marker from one doesn't count for the next.
        TempDirectory folder;
        const auto file = folder / "install-state.v1.json";
        std::ofstream(file, std::ios::binary) << bytes;
        DirectorPackInstallStateStore store(file, [this] { return clock_.now(); });
        CapturedLog log;

        // Damage is no error to the caller: the snapshot gives the empty index, and the flag is
        // what tells it from a first run.
        EXPECT_EQ(run(store.snapshot()), (DirectorPackInstallStateIndex{1, {}}));
        EXPECT_TRUE(run(store.recoveredEmpty()));
        // The copy holds the original bytes exactly, so nothing is lost when the next mark
        // overwrites the file.
        EXPECT_EQ(readFile(folder / "install-state.v1.json.corrupt"), bytes);
        EXPECT_TRUE(log.contains("Plovtern Director install state")) << name;
        EXPECT_TRUE(log.contains("recovered empty"));

        // With the copy in place the store may save again. The new file holds this pet alone,
        // which is why the flag has to stay up afterwards.
        run(store.markDiscovered("pet-1", binding("v1")));
        const auto index = DirectorPackInstallStateIndex::decode(readFile(file));
        ASSERT_EQ(index.pets.size(), 1u);
        EXPECT_EQ(index.pets[0].petId, "pet-1");
        EXPECT_EQ(readFile(folder / "install-state.v1.json.corrupt"), bytes) << "the copy outlives the rewrite";
        EXPECT_TRUE(run(store.recoveredEmpty())) << "the loss is remembered after the file is whole again";
    }
}

// A state file that is missing while anything of a pack remains beside it (a pet's pack folder, or what the
// shared stores hold) was lost, not never written: it reads as recovered. Empty shared stores and hidden folders
// are no pack's.
TEST_F(DirectorPackInstallStateStoreTest, AMissingFileReadsRecoveredWhileAnythingOfAPackRemains) {
    // The cache root is the folder of the state file, so what a case leaves behind lies right
    // beside the missing file.
    const DirectorPackCachePaths paths{file_.parent_path(), DesktopPolicyProvider::fallback()};
    // These two folders may exist with no pack in them, so their presence alone must not count as
    // a loss.
    const auto emptySharedStores = [&] {
        fs::create_directories(paths.objectsDirectory());
        fs::create_directories(paths.extractedActionsDirectory());
    };
    // Each case sets up a folder and says whether the missing file should then read as lost. The
    // cases that differ only by a pet folder, an object or an action show that each is enough on
    // its own.
    const struct {
        const char* name;
        std::function<void()> leave;
        bool recovered;
    } cases[] = {
        {"nothing", [] {}, false},
        {"empty shared stores", emptySharedStores, false},
        {"a hidden folder beside empty shared stores",
         [&] {
             emptySharedStores();
             fs::create_directories(paths.rootDirectory / ".staging" / "dv_1");
         },
         false},
        {"a pet's pack folder beside empty shared stores",
         [&] {
             emptySharedStores();
             fs::create_directories(paths.petDirectory("pet-7") / "dv_1");
         },
         true},
        {"a pet's pack folder alone", [&] { fs::create_directories(paths.petDirectory("pet-7") / "dv_1"); }, true},
        {"an object",
         [&] {
             emptySharedStores();
             std::ofstream(paths.objectsDirectory() / "abc.json") << "{}";
         },
         true},
        {"an extracted action",
         [&] {
             emptySharedStores();
             fs::create_directories(paths.extractedActionsDirectory() / "abc");
         },
         true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Clears the markers and files of the previous case, since a marker left behind would make
        // the next one read as recovered.
        fs::remove_all(paths.rootDirectory);
        testCase.leave();
        // A fresh store for each case, because a store remembers what it has already found out.
        DirectorPackInstallStateStore store(file_, [this] { return clock_.now(); });
        CapturedLog log;

        // The index is empty in both outcomes; the flag, the log line and the marker carry the
        // difference.
        EXPECT_EQ(run(store.snapshot()), (DirectorPackInstallStateIndex{1, {}}));
        EXPECT_EQ(run(store.recoveredEmpty()), testCase.recovered);
        EXPECT_EQ(log.contains("Plovtern Director install state file is missing while installed pack files remain"),
                  testCase.recovered);
        EXPECT_EQ(fs::exists(store.recoveredMarkerURL()), testCase.recovered) << "a later run must know it too";
    }
}

TEST_F(DirectorPackInstallStateStoreTest, UndecodableFilesAreToldApartByTheirOwnWords) {
    // Unlike the text in the test above, this one has an installed version, so errors inside the
    // nested list can be reached as well.
    const std::string valid = R"({"schemaVersion": 1, "pets": [{"petId": "x", "bindingId": "b", "projectId": "p",
      "packId": "k", "desiredVersionId": "v", "status": "s", "stage": "s", "packSha256": "h",
      "updatedAt": "t", "installedVersions": [{"versionId": "v", "bindingId": "b", "projectId": "p",
      "packId": "k", "versionNo": 3, "packSha256": "h", "installedAt": "t", "lastVerifiedAt": "t"}]}]})";
    const auto replace = [&](const std::string& from, const std::string& to) {
        auto text = valid;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The large numbers take different paths. 10000000000000000000 is above the signed 64-bit
    // maximum of about 9.22e18 but is still parsed as an unsigned integer, so it "does not fit";
    // -1e19 is parsed as floating point and is refused as no integer. A boolean is not taken for a
    // number.
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"[]", "the install state is not an object"},
        {replace("\"stage\": \"s\",", ""), "install state key \"stage\" is missing"},
        {replace("\"packSha256\": \"h\"", "\"packSha256\": null"), "install state key \"packSha256\" is null"},
        {replace("\"status\": \"s\"", "\"status\": 5"), "install state key \"status\" is not text"},
        {replace("\"schemaVersion\": 1", "\"schemaVersion\": 1.5"),
         "install state key \"schemaVersion\" is not an integer"},
        {replace("\"schemaVersion\": 1", "\"schemaVersion\": \"1\""),
         "install state key \"schemaVersion\" is not a number"},
        {replace("\"versionNo\": 3", "\"versionNo\": 10000000000000000000"),
         "install state key \"versionNo\" does not fit an integer"},
        {replace("\"versionNo\": 3", "\"versionNo\": -1e19"), "install state key \"versionNo\" is not an integer"},
        {replace("\"versionNo\": 3", "\"versionNo\": true"), "install state key \"versionNo\" is not a number"},
        {replace("\"packSha256\": \"h\"", "\"packSha256\": \"h\", \"installedAt\": 7"),
         "install state key \"installedAt\" is not text"},
        {replace("\"pets\": [", "\"pets\": {\"a\": [") + "}", "install state key \"pets\" is not an array"},
        {replace("\"installedVersions\": [{", "\"installedVersions\": [7, {"), "an installed version is not an object"},
    };
    for (const auto& [bytes, expected] : damaged) {
        SCOPED_TRACE(bytes);
        try {
            (void)DirectorPackInstallStateIndex::decode(bytes);
            // Reached only if the damaged text decoded. The failure isn't fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "decoded";
        } catch (const DirectorPackInstallStateDecodingError& error) {
            // The whole message is compared: it has to name the key and the kind of fault.
            EXPECT_EQ(std::string(error.what()), expected);
        }
    }
}

TEST_F(DirectorPackInstallStateStoreTest, TheFileKeepsItsBytesThroughADecodeAndAnEncode) {
    // The parser library's indented form, as the file has always been written; the text that was not UTF-8 in an
    // error's description was mended on the way out.
    const std::string fixture = R"({
  "pets": [
    {
      "activeVersionId": "v2",
      "bindingId": "binding/1",
      "desiredVersionId": "v2",
      "installedAt": "2026-12-13T10:00:00Z",
      "installedVersions": [
        {
          "bindingId": "binding/1",
          "installedAt": "2026-12-13T10:00:00Z",
          "lastVerifiedAt": "2026-12-13T10:00:00Z",
          "manifestSha256": "m",
          "packId": "pack",
          "packSha256": "p",
          "packSizeBytes": 123456789012,
          "projectId": "project",
          "versionId": "v2",
          "versionNo": 2
        }
      ],
      "latestErrorCode": "network_error",
      "latestErrorMessage": "café \"quoted\"\n\u001f �",
      "packId": "pack",
      "packSha256": "p",
      "petId": "pet-1",
      "projectId": "project",
      "stage": "installed",
      "status": "ready",
      "updatedAt": "2026-12-13T10:00:00Z"
    },
    {
      "bindingId": "b",
      "desiredVersionId": "v",
      "installedVersions": [],
      "packId": "k",
      "packSha256": "h",
      "petId": "pet-2",
      "projectId": "p",
      "stage": "s",
      "status": "s",
      "updatedAt": "t"
    }
  ],
  "schemaVersion": 1
})";
    // Read by the parser library and written back by it, the fixture is unchanged.
    ASSERT_EQ(json::parse(fixture).dump(2), fixture);
    // The expected values below are read from the text, so encoding starts from a real decode
    // rather than from a record built by hand.
    const auto index = DirectorPackInstallStateIndex::decode(fixture);
    ASSERT_EQ(index.pets.size(), 2u);
    // Larger than 32 bits can hold, so a narrower integer on the way would change the bytes.
    EXPECT_EQ(index.pets[0].installedVersions.at(0).packSizeBytes, 123456789012);
    EXPECT_EQ(index.encoded(), fixture);

    auto mended = index;
    // The same message as raw bytes, ending in 0xC3, a UTF-8 lead byte with nothing after it.
    // Encoding turns that byte into the replacement character and escapes 0x1F, which gives the
    // fixture again.
    mended.pets[0].latestErrorMessage = "caf\xC3\xA9 \"quoted\"\n\x1f \xC3";
    EXPECT_EQ(mended.encoded(), fixture);
}

// Every removal and cleanup reads the state: a damaged file that stays as it is is set aside, recorded and logged
// once in a run, not at each read. A new damage, or the next run, is told again.
TEST_F(DirectorPackInstallStateStoreTest, DamageReadAgainIsKeptAsideRecordedAndLoggedOncePerRun) {
    // Counts the lines about damage by how they begin, so other messages in the same log don't
    // disturb the number.
    const auto toldLines = [](const CapturedLog& log) {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("Plovtern Director install state file did not decode");
        });
    };
    writeStateFile("{damaged");
    CapturedLog log;

    // Three rounds of a snapshot and a removal read the damaged file six times, yet one line is
    // expected.
    for (int read = 0; read < 3; ++read) {
        EXPECT_EQ(snapshot(), (DirectorPackInstallStateIndex{1, {}}));
        run(storing().removePet("pet-1"));
        // Time moves on so that a marker written again later would carry a later time than the one
        // checked below.
        clock_.advance();
    }
    EXPECT_EQ(toldLines(log), 1);
    EXPECT_TRUE(run(storing().recoveredEmpty()));
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"install-state.v1.json", "install-state.v1.json.corrupt",
                                                         "install-state.v1.json.recovered"}));
    EXPECT_EQ(json::parse(readFile(store_.recoveredMarkerURL()))["recoveredAt"], "2026-03-01T08:15:30Z")
        << "recorded at the first read only";
    // Reading and removing an unknown pet write no state, so the damaged file itself is still in
    // place.
    EXPECT_EQ(readFile(file_), "{damaged");

    // Other bytes count as a new damage: it is logged again and copied under the next number, and
    // the first copy is not overwritten.
    writeStateFile("{damaged differently");
    EXPECT_EQ(snapshot(), (DirectorPackInstallStateIndex{1, {}}));
    EXPECT_EQ(toldLines(log), 2);
    EXPECT_EQ(readFile(file_.string() + ".corrupt.2"), "{damaged differently");

    // What was already told is remembered by the store and not on disk, so a new one logs once
    // more, and its second read is silent.
    DirectorPackInstallStateStore nextRun(file_, [this] { return clock_.now(); });
    EXPECT_EQ(run(nextRun.snapshot()), (DirectorPackInstallStateIndex{1, {}}));
    EXPECT_EQ(run(nextRun.snapshot()), (DirectorPackInstallStateIndex{1, {}}));
    EXPECT_EQ(toldLines(log), 3);
    // The bytes match the second copy, so a restart adds no further one.
    EXPECT_FALSE(fs::exists(file_.string() + ".corrupt.3")) << "the copy of that damage is already kept";
}

TEST_F(DirectorPackInstallStateStoreTest, UndecodableFileThatCannotBeKeptAsideIsNeverOverwritten) {
    // Larger than the child may write, while a fresh state is far smaller: the copy fails and a save would not.
    const std::string garbage = "garbage" + std::string(64 * 1024, ' ');
    writeStateFile(garbage);

    // File size limits and signal handling belong to the whole process, so they are changed in a
    // child. Ignoring the signal lets a write past the limit fail with an error instead of ending
    // the process. The exit code names the step that went wrong: 100 for the setup, 1 for a read
    // that didn't throw, 2 for a missing log line, 3 for a recovery that was claimed.
    const int result = testing::runInChild([&] {
        const rlimit limit{16 * 1024, RLIM_INFINITY};
        ::signal(SIGXFSZ, SIG_IGN);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
        CapturedLog log;
        try {
            snapshot();
            return 1;
        } catch (const std::exception&) {
        }
        // A small save would fit under the limit, so it is the failed copy that has to stop this
        // one.
        run(storing().markDiscovered("pet-1", binding("v1")));
        if (!log.contains(writeFailed)) return 2;
        return run(storing().recoveredEmpty()) ? 3 : 0;
    });
    // Checked in the parent, without the limit: the original is whole, and no partial copy, marker
    // or temporary is left.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(readFile(file_), garbage);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"install-state.v1.json"});
}

TEST_F(DirectorPackInstallStateStoreTest, TheRecoveryIsRecordedBesideTheFileAndOutlivesARestart) {
    // One mark does the whole sequence: it reads the damage, keeps the copy, writes the marker and
    // then saves a new file.
    writeStateFile("{damaged");
    run(storing().markDiscovered("pet-1", binding("v1")));
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"install-state.v1.json", "install-state.v1.json.corrupt",
                                                         "install-state.v1.json.recovered"}));
    // The marker names the copy, so the saved bytes can be found from it.
    EXPECT_EQ(json::parse(readFile(store_.recoveredMarkerURL()))["corruptCopy"], "install-state.v1.json.corrupt");

    // The file on disk is valid by now, so this store can learn of the loss from the marker alone.
    DirectorPackInstallStateStore restarted(file_, [this] { return clock_.now(); });
    EXPECT_TRUE(restarted.recoveredEmptyNow()) << "the rebuilt file decodes, yet it may lack other pets' records";
    // Clearing must reach the disk as well as this store's memory, which the newly built store
    // below confirms.
    restarted.clearRecoveredEmptyNow();
    EXPECT_FALSE(restarted.recoveredEmptyNow());
    EXPECT_FALSE(DirectorPackInstallStateStore(file_).recoveredEmptyNow());
    EXPECT_FALSE(fs::exists(store_.recoveredMarkerURL()));
}

TEST_F(DirectorPackInstallStateStoreTest, UndecodableFileWhoseRecoveryCannotBeRecordedIsNeverOverwritten) {
    writeStateFile("{damaged");
    // A folder with something in it stands where the marker belongs, so no file can be put there.
    fs::create_directories(store_.recoveredMarkerURL() / "occupied");
    CapturedLog log;

    // Without a record of the loss the read has to fail: an empty index would pass for a first
    // run, and the next save would overwrite the damaged file.
    EXPECT_ANY_THROW(snapshot());
    run(storing().markDiscovered("pet-1", binding("v1")));
    EXPECT_EQ(readFile(file_), "{damaged");
    EXPECT_TRUE(log.contains(writeFailed));
}

TEST_F(DirectorPackInstallStateStoreTest, UnreadableFileFailsReadsAndRemovalsAndOnlyLogsForMarks) {
    // A folder at the state file's path can't be read as a file. That is a failure to read and not
    // damaged content, so it must not turn into an empty index.
    fs::create_directories(file_ / "a folder, not a file");
    CapturedLog log;

    EXPECT_THROW(snapshot(), fs::filesystem_error);
    EXPECT_THROW(run(storing().removePet("pet-1")), fs::filesystem_error);
    EXPECT_NO_THROW(run(storing().markDiscovered("pet-1", binding("v1"))));
    EXPECT_NO_THROW(run(storing().markInstalled("pet-1", binding("v1"))));
    // Passes an empty exception pointer too, which must not make the call throw.
    EXPECT_NO_THROW(run(storing().markFailed("pet-1", binding("v1"), "installing", {})));
    // One line for each of the three marks. The snapshot and the removal threw to their caller and
    // add none with this beginning.
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind(writeFailed, 0) == 0; }),
              3);
    EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(DirectorPackInstallStateStoreTest, SaveFailureLeavesThePreviousFileWhole) {
    if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind root";
    run(storing().markDiscovered("a", binding("v1")));
    const auto before = readFile(file_);
    // Without write permission on the folder no new file can be made or renamed there, although
    // the state file itself is still readable.
    fs::permissions(file_.parent_path(), fs::perms::owner_write, fs::perm_options::remove);
    CapturedLog log;

    run(storing().markDiscovered("b", binding("v1")));
    // The same failed save that a mark merely logs reaches the caller of a removal, who has to
    // know that the record is still there.
    EXPECT_THROW(run(storing().removePet("a")), fs::filesystem_error);
    // Given back so that the temporary folder can be emptied at the end.
    fs::permissions(file_.parent_path(), fs::perms::owner_write, fs::perm_options::add);

    EXPECT_EQ(readFile(file_), before);
    EXPECT_TRUE(log.contains(writeFailed));
}

TEST_F(DirectorPackInstallStateStoreTest, FolderThatCannotBeCreatedIsLoggedAsAWriteFailure) {
    // A dangling link where the folder should be: nothing to read, and no folder can be made there.
    fs::create_directories(temp_ / "cache");
    // The link exists but its target doesn't, so a read finds no file, while creating the folder
    // runs into the link.
    fs::create_symlink(temp_ / "missing", temp_ / "cache" / "director-packs");
    CapturedLog log;

    EXPECT_EQ(snapshot(), (DirectorPackInstallStateIndex{1, {}}));
    run(storing().markDiscovered("pet-1", binding("v1")));
    EXPECT_TRUE(log.contains(writeFailed));
    // The failed save must not have followed the link and made its target.
    EXPECT_FALSE(fs::exists(temp_ / "missing"));
    // With no record to drop there is no save, so the folder that can't be made doesn't matter
    // here.
    EXPECT_NO_THROW(run(storing().removePet("pet-1"))) << "nothing to remove, nothing to write";
}

TEST_F(DirectorPackInstallStateStoreTest, ConcurrentReportsFromManyThreadsLoseNoRecord) {
    // Four threads with eight pets each make the 32 records expected at the end.
    constexpr int threads = 4;
    constexpr int petsPerThread = 8;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value, since the loop changes it while the workers run.
        // The store is shared through `this`.
        workers.emplace_back([this, t] {
            // Each worker drives its tasks on an executor of its own, so the store is what the
            // threads contend for.
            async::ManualExecutor executor;
            for (int p = 0; p < petsPerThread; ++p) {
                // Ids differ across threads, so a save built from an outdated read would show as a
                // missing pet.
                const auto petId = "pet-" + std::to_string(t) + "-" + std::to_string(p);
                testing::runToCompletion(executor, storing().markDiscovered(petId, binding("v1")));
                testing::runToCompletion(executor, storing().markInstalled(petId, binding("v1")));
            }
        });
    }
    // The threads must be finished before the snapshot, and a thread object destroyed unjoined
    // would end the program.
    for (auto& worker : workers) worker.join();

    const auto index = snapshot();
    // Comparing the set with the list catches a pet recorded twice, which the total alone could
    // hide if another were lost.
    std::set<std::string> ids;
    for (const auto& record : index.pets) {
        ids.insert(record.petId);
        EXPECT_EQ(record.status, "installed");
    }
    EXPECT_EQ(index.pets.size(), static_cast<std::size_t>(threads * petsPerThread));
    EXPECT_EQ(ids.size(), index.pets.size());
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"install-state.v1.json"});
}

}  // namespace
}  // namespace plovtern
