// Action versions through the bridge host: installing and playing them, listing the installed ones and
// previewing them, over a real local cache in a temporary folder, the real installer fed real ZIP archives, a
// real preview registry and, for director packs, a real pack cache with its installer working offline.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "BridgeHostTesting.hpp"
#include "BridgeJSONTesting.hpp"
#include "app/DirectorCacheTesting.hpp"
#include "bridge/DesktopBridgeHost.hpp"
#include "bridge/DesktopBridgeInstalls.hpp"
#include "localcache/ZipArchiveExtractor.hpp"
#include "localcache_install/ActionVersionInstaller.hpp"
#include "localcache_install/InstallFixtures.hpp"
#include "platform/ISO8601.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "preview/LocalPreviewRegistry.hpp"
#include "support/CapturedLog.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BridgeHostHarness;
using testing::bridgeRequest;
using testing::CapturedLog;
using testing::DirectorPackCacheFixture;
using testing::FakeArtifactProvider;
using testing::TempDirectory;
using testing::value;

// The pet nearly all tests work on. It is also the first folder below the cache root, as
// versionDirectory() builds it.
const std::string pet = "pet_a";
// How the log line begins when switching a pet on gives up quietly. The failure's code, a colon
// and its message follow.
const std::string offlineSkip = "Plovtern skipped offline pet preview preparation: ";

// The manifest the fake cloud answers: idle bound to v1 (v2 also served), wave bound to its only version, and
// idle_mirror drawn as the mirror of idle.
json petManifest() {
    // idle_mirror has no binding of its own. It reaches its frames through sourceActionId, so the
    // tests below expect it to carry an idle version and to use the folder of idle_breathe.
    return {{"currentBindings", {{"idle_breathe", "av_idle_v1"}, {"wave", "av_wave_v1"}}},
            {"requiredActions",
             {{"idle_mirror",
               {{"assetKind", "derived_transform"},
                {"sourceActionId", "idle_breathe"},
                {"transform", "mirror_horizontal"}}}}}};
}

// What the page gets for one request.
struct ActionVersionOutcome {
    // The whole reply: `ok`, with `result` on success or `error` on failure. The accessors read
    // through at(), so asking for a part that is absent throws and fails the test instead of
    // yielding a null.
    json reply;

    bool ok() const { return reply.at("ok") == true; }
    const json& result() const { return reply.at("result"); }
    std::string code() const { return reply.at("/error/code"_json_pointer).get<std::string>(); }
    std::string message() const { return reply.at("/error/message"_json_pointer).get<std::string>(); }
};

// Holds a bridge host whose cloud, download source and window are fakes, while the cache,
// installer and preview registry are real. SetUp() fills in the services but does not build the
// host, so a test first changes the services it cares about, then calls h.build(), and only then
// uses h.host.
class ActionVersionBridgeTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the cache root and the served archives lie inside it,
    // and the members below work on those files.
    TempDirectory temp;
    fs::path root = temp / "cache";
    LocalActionVersionCache cache{ActionVersionCachePaths{root, DesktopPolicyProvider::fallback()},
                                  &LocalJSONFileCache::shared(), DesktopPolicyProvider::fallback()};
    std::shared_ptr<FakeArtifactProvider> provider = std::make_shared<FakeArtifactProvider>();
    BridgeHostHarness h;
    // Built from the provider, the cache and the harness's executor. Members are initialised in
    // the order of declaration, so those three must stay above this one.
    std::shared_ptr<ActionVersionInstaller> installer =
        std::make_shared<ActionVersionInstaller>(provider, cache, std::make_shared<ZipArchiveExtractor>(), h.executor);
    // Kept here as well as in the services, so a test can turn a preview URL back into the file it
    // stands for.
    std::shared_ptr<LocalPreviewRegistry> registry =
        std::make_shared<LocalPreviewRegistry>(DesktopPolicyProvider::fallback());
    // The cloud's install manifest; none answers as an offline cloud does.
    std::optional<json> cloudManifest = petManifest();
    // What the application was asked to play.
    std::vector<ActionVersionInstallResult> played;
    // What the application was asked to preview, each with its length in seconds.
    std::vector<std::pair<ActionVersionInstallResult, double>> previewed;
    // The fake window's answer to a preview request. It is read at the moment of the request and
    // ends up as `started` in the reply.
    bool windowStartsPreviews = true;

    void SetUp() override {
        // The frame counts 2, 4 and 3 all differ, so the number of frames alone tells which
        // version a test was given.
        for (const auto& [action, version, frames] : std::vector<std::tuple<std::string, std::string, int>>{
                 {"idle_breathe", "av_idle_v1", 2}, {"idle_breathe", "av_idle_v2", 4}, {"wave", "av_wave_v1", 3}}) {
            serve(action, version, frames);
        }
        // Reads cloudManifest at each request, so a test can take the cloud offline between two
        // requests. Methods other than getInstallManifest get the same network_unavailable failure
        // as an offline cloud gives.
        h.invoker->answer = [this](DesktopBridgeRequest request) -> async::Task<JSONValue> {
            if (request.method != "getInstallManifest" || !cloudManifest) {
                throw DesktopBridgeFailure("network_unavailable", "The desktop service is unreachable");
            }
            co_return value(*cloudManifest);
        };
        // One installer fills both roles. It was built over `cache`, so a test can read back from
        // `cache` the manifest that a request caused to be stored.
        h.services.actionVersionInstaller = installer;
        h.services.installManifestCache = installer;
        h.services.actionVersionCache = cache;
        h.services.previewRegistry = registry;
        // The two callbacks only record what reaches them. A test sees from the vectors what was
        // asked for, and nothing is drawn.
        h.commands().onPlayInstalledActionVersion = [this](const ActionVersionInstallResult& result) {
            played.push_back(result);
        };
        h.commands().onPreviewInstalledAction = [this](const ActionVersionInstallResult& result, double seconds) {
            previewed.emplace_back(result, seconds);
            return windowStartsPreviews;
        };
    }

    // Makes a version downloadable without installing it. The archive is written beside the cache
    // root, not inside it, so a test may delete the root and still install the version again.
    void serve(const std::string& action, const std::string& version, int frames) {
        const auto archive = testing::writeActionArchive(temp / "served" / (version + ".zip"), action, version,
                                                         testing::sampleFrames(frames));
        provider->serveArchive(pet, action, version, archive);
    }

    // The place where an installed version is expected, such as pet_a/actions/wave/av_wave_v1
    // below the root. For a derived action pass the source's id, since the frames are kept there.
    fs::path versionDirectory(const std::string& action, const std::string& version) const {
        return root / pet / "actions" / action / version;
    }

    // Counts attempts, not successes: a request that the offline cloud refuses counts as one. A
    // test that loops over rows must clear h.invoker->calls to count afresh.
    int manifestFetches() const {
        int count = 0;
        for (const auto& call : h.invoker->calls) count += call.method == "getInstallManifest" ? 1 : 0;
        return count;
    }

    // Runs the task to its end on the harness's executor; work of other threads (the director pack state
    // store) comes back by posting to it.
    template <class T>
    T finish(async::Task<T> task) {
        auto handle = async::spawn(*h.executor, std::move(task));
        // This limit runs on real time. The executor's own clock is not moved here, so a task
        // waiting on that clock, such as a download with downloadSeconds set, would reach the
        // deadline and throw.
        const auto deadline = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(20);
        while (true) {
            h.executor->runUntilIdle();
            // Tested before the deadline, so a task that completes in the last round still hands
            // over its result even when the time is up.
            if (handle.isDone()) break;
            if (std::chrono::steady_clock::now() > deadline) throw std::logic_error("the task did not finish");
            // Lets other threads run and post their work back, instead of spinning on an empty
            // queue.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Throws again whatever the task failed with, which is what failureOf() depends on.
        return handle.result();
    }

    // Takes the same way as a request from the page, so a failure comes back as a reply with `ok`
    // false. Tests that call a handler directly get the exception itself and read it with
    // failureOf().
    ActionVersionOutcome call(const std::string& method, std::vector<JSONValue> params) {
        return ActionVersionOutcome{
            finish(h.host->handle(bridgeRequest(method, std::move(params)))).reply.foundationValue()};
    }

    // The code of the failure the task ends with; "" when it ends normally.
    std::string failureOf(async::Task<void> task) {
        try {
            finish(std::move(task));
        } catch (const DesktopBridgeFailure& failure) {
            // Only a bridge failure is turned into a code. Any other exception, the timeout in
            // finish() included, passes through and fails the test.
            return failure.code;
        }
        return "";
    }

    // Installs through the installer itself, not through the host. It therefore works before
    // h.build(), asks the cloud for no manifest and plays nothing.
    ActionVersionInstallResult installed(const std::string& action, const std::string& version) {
        return finish(installer->install(pet, action, version));
    }
};

// ---- a pet switched on

TEST_F(ActionVersionBridgeTest, SwitchingAPetOnPlaysItsFirstActionUnlessItHasNothingToInstallOrCannot) {
    // The pack stays cached for all the rows. A row without a director pack is made by withholding
    // the director installer from the host, not by deleting the pack.
    DirectorPackCacheFixture director;
    director.cachePack({}, pet);
    struct Row {
        const char* name;
        bool active;
        bool cachedDirectorPack;
        bool online;
        bool withInstaller;
        std::string code;  // "" for a normal return
        int fetches;
        std::optional<std::string> playedVersion;
        bool logsSkip;
    };
    // The rows also fix the order of the checks. "Switched off" has no installer and still returns
    // normally, so the switch is looked at before the installer. "A cached director pack" is
    // online with an installer and yet fetches nothing. Being offline is logged and forgiven after
    // one attempt, while a missing installer is a failure.
    const std::vector<Row> rows{
        {"switched off", false, false, true, false, "", 0, std::nullopt, false},
        {"a cached director pack", true, true, true, true, "", 0, std::nullopt, false},
        {"online", true, false, true, true, "", 1, "av_idle_v1", false},
        {"offline without a cached manifest", true, false, false, true, "", 1, std::nullopt, true},
        {"no installer", true, false, true, false, "cache_unavailable", 0, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts with an empty cache. The online row stores a manifest and installs
        // av_idle_v1, and without this line the offline row would find both, and the checks that
        // nothing was installed would fail.
        fs::remove_all(root);
        played.clear();
        h.invoker->calls.clear();
        cloudManifest = row.online ? std::optional<json>(petManifest()) : std::nullopt;
        h.services.actionVersionInstaller = row.withInstaller ? installer : nullptr;
        h.services.directorPackInstaller = row.cachedDirectorPack ? director.installer() : nullptr;
        h.build();
        // A new log for each row, so a skip logged for one row cannot satisfy the check of
        // another.
        CapturedLog log;

        const auto request = bridgeRequest("setPetActive", {value({{"petId", pet}, {"active", row.active}})});
        // Runs this one step on its handler and not through call(), so the code compared is the
        // one the step itself ends with.
        EXPECT_EQ(failureOf(h.host->handlers().installs->installSelectedPetPreviewAction(request)), row.code);

        EXPECT_EQ(manifestFetches(), row.fetches);
        // Checks both directions: the offline row must log the very failure the fake cloud throws,
        // and the other rows must not log it.
        EXPECT_EQ(log.contains(offlineSkip + "network_unavailable: The desktop service is unreachable"), row.logsSkip);
        if (row.playedVersion) {
            ASSERT_EQ(played.size(), 1u);
            EXPECT_EQ(played[0].actionId, "idle_breathe");
            EXPECT_EQ(played[0].actionVersionId, *row.playedVersion);
            // Playing is not enough: the version must be on disk too, under the source of the
            // frames.
            EXPECT_TRUE(fs::exists(versionDirectory("idle_breathe", *row.playedVersion) / "manifest.json"));
        } else {
            EXPECT_TRUE(played.empty());
            EXPECT_FALSE(fs::exists(root / pet / "actions"));
        }
    }
}

TEST_F(ActionVersionBridgeTest, SwitchingAPetOnWithUnreadableParametersFailsBeforeAnythingElse) {
    // With no installer, an active switch fails with cache_unavailable, as the test above shows.
    // Getting invalid_params here proves that the parameters, which lack `active`, are read first.
    h.services.actionVersionInstaller = nullptr;
    h.build();
    const auto outcome = call("setPetActive", {value({{"petId", pet}})});
    ASSERT_FALSE(outcome.ok()) << outcome.reply;
    EXPECT_EQ(outcome.code(), "invalid_params");
    EXPECT_EQ(outcome.message(), "Invalid pet active input");
    EXPECT_EQ(manifestFetches(), 0);
}

// ---- an applied version

TEST_F(ActionVersionBridgeTest, AnAppliedVersionIsInstalledAndPlayedAndADerivedActionPlaysItsSourcesFrames) {
    h.build();
    struct Row {
        const char* action;
        const char* version;
        const char* installedAction;  // whose folder holds the frames
        std::optional<std::string> sourceActionId;
        std::optional<std::string> renderTransform;
    };
    // The first two rows ask for v2 although the manifest binds v1, so the request decides and not
    // the binding. For idle_mirror the result keeps its own id, names idle_breathe and av_idle_v2
    // as its source, and points at the folder idle_breathe/av_idle_v2.
    const std::vector<Row> rows{
        {"idle_breathe", "av_idle_v2", "idle_breathe", std::nullopt, std::nullopt},
        {"idle_mirror", "av_idle_v2", "idle_breathe", "idle_breathe", "mirror_horizontal"},
        {"wave", "av_wave_v1", "wave", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.action);
        // The vector lives as long as the test, so without this the second row would find two
        // entries.
        played.clear();
        EXPECT_EQ(failureOf(h.host->handlers().installs->installAndPlayActionVersion({pet, row.action, row.version})),
                  "");
        ASSERT_EQ(played.size(), 1u);
        const auto& result = played[0];
        EXPECT_EQ(result.petId, pet);
        EXPECT_EQ(result.actionId, row.action);
        EXPECT_EQ(result.actionVersionId, row.version);
        EXPECT_EQ(result.sourceActionId, row.sourceActionId);
        // A source version is present exactly when there is a source action. It equals the
        // requested version, because a derived action has no versions of its own.
        EXPECT_EQ(result.sourceActionVersionId,
                  row.sourceActionId ? std::optional<std::string>(row.version) : std::nullopt);
        EXPECT_EQ(result.renderTransform, row.renderTransform);
        EXPECT_EQ(result.actionVersionDirectory, versionDirectory(row.installedAction, row.version));
    }
    // The fetched manifest was cached on the way.
    EXPECT_EQ(cache.readInstallManifest(pet), value(petManifest()));
}

TEST_F(ActionVersionBridgeTest, AnAppliedVersionThatCannotBeHadFailsAndPlaysNothing) {
    struct Row {
        const char* name;
        ActionVersionBridgeBinding binding;
        bool online;
        bool withInstaller;
        std::string code;
    };
    // Each row fails at another step: "dance" is not in the manifest, av_wave_v9 belongs to a
    // known action but has no archive, the offline row cannot reach the cloud, and the last has
    // nothing to install with. No earlier row installs av_wave_v1, so the offline row has no
    // finished copy to fall back on.
    const std::vector<Row> rows{
        {"an action the manifest lacks", {pet, "dance", "av_dance_v1"}, true, true, "action_version_unavailable"},
        {"a version the cloud does not serve", {pet, "wave", "av_wave_v9"}, true, true, "not_found"},
        {"offline", {pet, "wave", "av_wave_v1"}, false, true, "network_unavailable"},
        {"no installer", {pet, "wave", "av_wave_v1"}, true, false, "cache_unavailable"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        cloudManifest = row.online ? std::optional<json>(petManifest()) : std::nullopt;
        h.services.actionVersionInstaller = row.withInstaller ? installer : nullptr;
        h.build();
        const auto outcome = call("applyActionVersion", {value({{"petId", row.binding.petId},
                                                                {"actionId", row.binding.actionId},
                                                                {"actionVersionId", row.binding.actionVersionId}})});
        ASSERT_FALSE(outcome.ok()) << outcome.reply;
        EXPECT_EQ(outcome.code(), row.code);
        // Never cleared between the rows, as none of them may add an entry.
        EXPECT_TRUE(played.empty());
    }
}

TEST_F(ActionVersionBridgeTest, AnAppliedVersionWhoseRequestIsCancelledDuringTheInstallIsNotPlayed) {
    provider->downloadSeconds = 1;  // on the executor's clock
    h.build();
    // Spawned by hand because finish() would wait for the end, and this test has to step in while
    // the download is still running.
    auto handle = async::spawn(*h.executor,
                               h.host->handlers().installs->installAndPlayActionVersion({pet, "wave", "av_wave_v1"}));
    // Runs what is ready without moving the clock, so the task starts and then stops at the
    // one-second download.
    h.executor->runUntilIdle();
    ASSERT_FALSE(handle.isDone()) << "the download is under way";
    handle.cancel();
    // Two seconds are more than the download takes. If the cancellation were ignored, the version
    // would be installed and played by now, and the last check would catch it.
    h.executor->advanceBy(2);
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.result(), async::TaskCancelled);
    EXPECT_TRUE(played.empty());
}

// ---- the pet's director pack

TEST_F(ActionVersionBridgeTest, ADirectorActionIsFoundInTheCachedPackOnly) {
    DirectorPackCacheFixture director;
    const auto pack = director.cachePack({}, pet);
    // Taken from the pack itself, so the test does not depend on which actions the fixture puts
    // in.
    const auto first = pack.actionIds().front();
    struct Row {
        const char* name;
        bool withDirector;
        std::string petId;
        std::string actionId;
        bool found;
    };
    // idle_breathe is in the cloud's manifest but not in the pack, and must not be found: the
    // lookup has no second source. The last two rows ask for an action that does exist, so only
    // the pet or the missing installer can explain the empty result.
    const std::vector<Row> rows{
        {"an action of the pack", true, pet, first, true},
        {"an action the pack lacks", true, pet, "idle_breathe", false},
        {"a pet without a pack", true, "pet_b", first, false},
        {"no director installer", false, pet, first, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        h.services.directorPackInstaller = row.withDirector ? director.installer() : nullptr;
        h.build();
        const auto result = finish(h.host->handlers().installs->installedDirectorAction(row.petId, row.actionId));
        // Finding nothing is an empty result and not a failure, even without a director installer;
        // a failure would be thrown by finish() above.
        ASSERT_EQ(result.has_value(), row.found);
        if (result) {
            EXPECT_EQ(result->actionId, first);
            EXPECT_TRUE(fs::exists(result->manifestURL));
        }
    }
}

// ---- installed versions

TEST_F(ActionVersionBridgeTest, InstalledVersionsAreListedNewestFirstWithTheirNumbersAndFacts) {
    // Two ids without a number and one with, each with its own frame count, so an entry in the
    // wrong place shows up in several fields.
    serve("idle_breathe", "rev_a", 3);
    serve("idle_breathe", "rev_b", 5);
    serve("idle_breathe", "av_idle_v3", 2);
    const auto now = fs::file_time_type::clock::now();
    // Newest first: rev_b, then av_idle_v3, then rev_a.
    const std::vector<std::pair<std::string, int>> ages{{"rev_b", 1}, {"av_idle_v3", 2}, {"rev_a", 3}};
    for (const auto& [version, age] : ages) {
        (void)installed("idle_breathe", version);
        // Set after the install, which writes the folder itself. The versions are installed in the
        // order rev_b, av_idle_v3, rev_a, so without these times rev_b would be the oldest and the
        // list would come out the other way round.
        fs::last_write_time(versionDirectory("idle_breathe", version), now - std::chrono::hours(age));
    }
    h.build();

    const auto outcome = call("getInstalledActionVersions", {JSONValue(pet), JSONValue("idle_breathe")});
    ASSERT_TRUE(outcome.ok()) << outcome.reply;
    const auto& list = outcome.result();
    ASSERT_EQ(list.size(), 3u);
    struct Expected {
        std::string version;
        // Not unique within a list: av_idle_v3 and rev_a both end up with 3, so versions must be
        // told apart by their ids.
        int versionNo;
        int frameCount;
    };
    // The third has no number in its id and gets its place; the second's id says 3 wherever it stands.
    const std::vector<Expected> expected{{"rev_b", 1, 5}, {"av_idle_v3", 3, 2}, {"rev_a", 3, 3}};
    // Supplies the sizes and times, which cannot be known beforehand. Comparing by index also
    // requires the reply to keep the cache's order.
    const auto listed = cache.listInstalledActionVersions(pet, "idle_breathe");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].version);
        const auto& ref = list[i];
        EXPECT_EQ(ref.at("actionVersionId"), expected[i].version);
        EXPECT_EQ(ref.at("versionNo"), expected[i].versionNo);
        // Follows the reported number and not the place: av_idle_v3 stands second but is shown
        // with 3.
        EXPECT_EQ(ref.at("displayName"), "版本 " + std::to_string(expected[i].versionNo));
        EXPECT_EQ(ref.at("frameCount"), expected[i].frameCount);
        EXPECT_EQ(ref.at("actionId"), "idle_breathe");
        EXPECT_EQ(ref.at("fps"), 12);
        EXPECT_EQ(ref.at("loopType"), "loop");
        EXPECT_EQ(ref.at("rendererKind"), "frame2d");
        EXPECT_EQ(ref.at("status"), "available");
        EXPECT_EQ(ref.at("sizeBytes"), listed[i].sizeBytes);
        EXPECT_EQ(ref.at("createdAt"), formatISO8601(listed[i].createdAt));
        // The cache keeps no digest of what it installed, so none is named.
        EXPECT_FALSE(ref.contains("sha256"));
        // Guards the fields not checked by name: adding or dropping one changes the count.
        EXPECT_EQ(ref.size(), 16u);
    }

    // An action without installed versions lists none.
    const auto none = call("getInstalledActionVersions", {JSONValue(pet), JSONValue("wave")});
    ASSERT_TRUE(none.ok()) << none.reply;
    // The cloud serves a version of wave, but it is not on disk. The list covers installed
    // versions only, and an empty one is a success with an empty array.
    EXPECT_EQ(none.result(), json::array());
}

TEST_F(ActionVersionBridgeTest, AVersionsNumberComesFromItsIdElseItsPlaceAndItsSizeIsNeverBelowOne) {
    // Its version id "x" differs from the ids in the rows, so a number taken from the manifest
    // instead of the installed version's own id would fail the test.
    const auto manifest = ActionVersionManifestPayload::fromJSON(
        value(testing::versionManifest("idle_breathe", "x", 2)), DesktopPolicyProvider::fallback());
    struct Row {
        std::string versionId;
        // The place in the list counted from 1, used when the id yields no number.
        std::int64_t fallback;
        std::int64_t sizeBytes;
        double versionNo;
        double reportedSize;
    };
    // The id is split at its underscores. "v3_x_v0" gives v3, x and v0: v0 is not positive and x
    // names no number, so v3 decides and the place 1 is not used. "idle_V2" at place 4 has no
    // usable piece and becomes 4. For "rev" at -3 with size -7, both numbers are raised to 1.
    const std::vector<Row> rows{
        {"av_idle_v12", 2, 10, 12, 10},  // the id's number wins over the place
        {"v3_x_v0", 1, 10, 3, 10},       // the last piece that names a positive number
        {"idle_V2", 4, 10, 4, 10},       // "V" is no version piece
        {"idle_v", 5, 10, 5, 10},        // nor a bare "v"
        {"rev", 0, 0, 1, 1},             // a place below 1 counts as 1, and so does an empty size
        {"rev", -3, -7, 1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.versionId + " at " + std::to_string(row.fallback));
        // The empty braces leave the creation time at the clock's epoch, which is why the loop
        // expects the first second of 1970.
        const InstalledLocalActionVersion version{"idle_breathe", row.versionId, manifest, row.sizeBytes, {}};
        // A static function of its two arguments, so this test builds no host.
        const auto ref = DesktopBridgeInstalls::installedActionVersionRef(version, row.fallback).foundationValue();
        EXPECT_EQ(ref.at("versionNo"), row.versionNo);
        EXPECT_EQ(ref.at("displayName"), "版本 " + std::to_string(static_cast<int>(row.versionNo)));
        EXPECT_EQ(ref.at("sizeBytes"), row.reportedSize);
        EXPECT_EQ(ref.at("createdAt"), "1970-01-01T00:00:00Z");
    }
}

TEST_F(ActionVersionBridgeTest, ADerivedActionListsTheVersionsOfItsSource) {
    (void)installed("idle_breathe", "av_idle_v1");
    (void)installed("idle_breathe", "av_idle_v2");
    // No request in this test fetches a manifest, so it is stored by hand. It is what links
    // idle_mirror to idle_breathe.
    installer->cacheInstallManifest(pet, value(petManifest()));
    (void)installed("wave", "av_wave_v1");  // every bound action installed: the manifest is a prepared one
    // Made over the same root and the same JSON cache as `cache`, so it sees the manifest and the
    // versions stored above. SetUp() does not provide this service.
    h.services.localAvailabilityAuthority =
        LocalPetAvailabilityAuthority{ActionVersionCachePaths{root, DesktopPolicyProvider::fallback()},
                                      &LocalJSONFileCache::shared(), DesktopPolicyProvider::fallback()};
    h.build();

    const auto outcome = call("getInstalledActionVersions", {JSONValue(pet), JSONValue("idle_mirror")});
    ASSERT_TRUE(outcome.ok()) << outcome.reply;
    // A set, because the versions are installed one right after the other and their order is not
    // what is tested.
    std::set<std::string> versions;
    for (const auto& ref : outcome.result()) {
        // The entries name the source action, not the idle_mirror that was asked for.
        EXPECT_EQ(ref.at("actionId"), "idle_breathe");
        versions.insert(ref.at("actionVersionId").get<std::string>());
    }
    // v2 is listed although only v1 is bound, and the installed version of wave stays out.
    EXPECT_EQ(versions, (std::set<std::string>{"av_idle_v1", "av_idle_v2"}));
}

TEST_F(ActionVersionBridgeTest, InstalledVersionsNeedTheCacheBeforeTheirParameters) {
    struct Row {
        const char* name;
        bool withCache;
        std::vector<JSONValue> params;
        std::string code;
        std::string message;
    };
    // The first row is wrong in two ways, with no cache and one parameter too few, and must report
    // the cache. The last row has the right names and values, but the method takes two strings by
    // position and so refuses an object.
    const std::vector<Row> rows{
        {"no cache, bad params", false, {JSONValue(pet)}, "cache_unavailable", "Local cache is unavailable"},
        {"no cache", false, {JSONValue(pet), JSONValue("wave")}, "cache_unavailable", "Local cache is unavailable"},
        {"an empty action id",
         true,
         {JSONValue(pet), JSONValue("")},
         "invalid_params",
         "Invalid installed action versions input"},
        {"an object",
         true,
         {value({{"petId", pet}, {"actionId", "wave"}})},
         "invalid_params",
         "Invalid installed action versions input"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty optional is how the host is told that there is no local cache.
        h.services.actionVersionCache = row.withCache ? std::optional<LocalActionVersionCache>(cache) : std::nullopt;
        h.build();
        const auto outcome = call("getInstalledActionVersions", row.params);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.code(), row.code);
        EXPECT_EQ(outcome.message(), row.message);
    }
}

// ---- version previews

TEST_F(ActionVersionBridgeTest, AVersionPreviewServesTheRequestedVersionsFramesWhateverThePetIsBoundTo) {
    h.build();
    struct Row {
        const char* action;
        const char* installedAction;
        std::optional<std::string> renderTransform;
    };
    // Both rows ask for v2 and should get the same four files. The mirrored action differs only in
    // its id and in the transform that the page has to apply.
    const std::vector<Row> rows{
        {"idle_breathe", "idle_breathe", std::nullopt},
        {"idle_mirror", "idle_breathe", "mirror_horizontal"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.action);
        const auto outcome =
            call("prepareActionVersionPreview",
                 {value({{"petId", pet}, {"actionId", row.action}, {"actionVersionId", "av_idle_v2"}})});
        ASSERT_TRUE(outcome.ok()) << outcome.reply;
        const auto& result = outcome.result();
        EXPECT_EQ(result.at("petId"), pet);
        EXPECT_EQ(result.at("actionId"), row.action);
        EXPECT_EQ(result.at("actionVersionId"), "av_idle_v2");
        EXPECT_EQ(result.at("previewFps"), 12);
        if (row.renderTransform) {
            EXPECT_EQ(result.at("previewRenderTransform"), *row.renderTransform);
        } else {
            // Without a transform the key is left out altogether, not sent as null.
            EXPECT_FALSE(result.contains("previewRenderTransform"));
        }
        // One URL per frame of v2 (four, where the bound v1 has two), each serving that frame's file.
        const auto& urls = result.at("previewFrameUrls");
        ASSERT_EQ(urls.size(), 4u);
        const auto prefix = std::string("plovtern-preview://frame/");
        for (std::size_t i = 0; i < urls.size(); ++i) {
            const auto url = urls[i].get<std::string>();
            ASSERT_TRUE(url.starts_with(prefix)) << url;
            // What follows the prefix is the key under which the registry knows the frame. An
            // unknown key gives an empty result, hence the check before the file is used.
            const auto file = registry->frameURL(url.substr(prefix.size()));
            ASSERT_TRUE(file) << url;
            // Going up twice leads from the frame's file through its folder to the version's
            // folder. For idle_mirror that must be the folder of idle_breathe.
            EXPECT_EQ(file->parent_path().parent_path(), versionDirectory(row.installedAction, "av_idle_v2"));
            EXPECT_TRUE(fs::exists(*file));
        }
    }
    // The binding stays as it was.
    EXPECT_EQ(cache.readInstallManifest(pet), value(petManifest()));
    // Showing a preview on the page must not start anything on the pet.
    EXPECT_TRUE(played.empty());
}

TEST_F(ActionVersionBridgeTest, AVersionPreviewFailsWithoutItsServicesOrAVersionToShow) {
    struct Row {
        const char* name;
        bool withInstaller;
        bool withRegistry;
        json params;
        std::string code;
        std::string message;
    };
    const json good = {{"petId", pet}, {"actionId", "wave"}, {"actionVersionId", "av_wave_v1"}};
    // The checks run in the order installer, registry, parameters, manifest. Each of the first two
    // rows has every later fault in the parameters as well, yet reports the earlier one.
    const std::vector<Row> rows{
        {"nothing, bad params", false, false, json{{"petId", pet}}, "cache_unavailable", "Local cache is unavailable"},
        {"no registry, bad params", true, false, json{{"petId", pet}}, "preview_unavailable",
         "Local preview is unavailable"},
        {"bad params", true, true, json{{"petId", pet}, {"actionId", "wave"}}, "invalid_params",
         "Invalid action preview input"},
        {"an action the manifest lacks", true, true,
         json{{"petId", pet}, {"actionId", "dance"}, {"actionVersionId", "av_dance_v1"}}, "action_preview_unavailable",
         "Action preview is unavailable"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        h.services.actionVersionInstaller = row.withInstaller ? installer : nullptr;
        h.services.previewRegistry = row.withRegistry ? registry : nullptr;
        h.build();
        const auto outcome = call("prepareActionVersionPreview", {value(row.params)});
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.code(), row.code);
        EXPECT_EQ(outcome.message(), row.message);
    }
    // Checked once after all the rows: a refused preview must not leave an installed version
    // behind.
    EXPECT_FALSE(fs::exists(root / pet / "actions"));
}

// ---- previews on the pet

TEST_F(ActionVersionBridgeTest, APetPreviewPlaysTheBoundVersionLoopingForTheAskedDuration) {
    h.build();
    struct Row {
        const char* name;
        json durationMs;             // null: absent
        std::optional<double> used;  // none: refused
    };
    // A whole number from 500 to 10000 is used as it is, both ends included, so 499 and 10001 are
    // refused. 1500.5 lies in the range but is not whole, and is refused too. A string is treated
    // like an absent value and gives the default of 8000.
    const std::vector<Row> rows{
        {"absent", nullptr, 8000}, {"499", 499, std::nullopt},     {"500", 500, 500},
        {"10000", 10000, 10000},   {"10001", 10001, std::nullopt}, {"1500.5", 1500.5, std::nullopt},
        {"a string", "x", 8000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        previewed.clear();
        json params = {{"petId", pet}, {"actionId", "idle_breathe"}};
        // Leaves the key out for the null row, so that row tests a missing duration and not a null
        // one.
        if (!row.durationMs.is_null()) params["durationMs"] = row.durationMs;
        const auto outcome = call("previewPetAction", {value(params)});
        if (!row.used) {
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.code(), "invalid_params");
            EXPECT_EQ(outcome.message(), "Invalid pet action preview duration");
            EXPECT_TRUE(previewed.empty());
            continue;
        }
        ASSERT_TRUE(outcome.ok()) << outcome.reply;
        EXPECT_EQ(outcome.result(),
                  (json{{"petId", pet}, {"actionId", "idle_breathe"}, {"started", true}, {"durationMs", *row.used}}));
        ASSERT_EQ(previewed.size(), 1u);
        // The reply speaks in milliseconds and the application in seconds: 500 in the request
        // reaches the callback as 0.5.
        EXPECT_EQ(previewed[0].second, *row.used / 1000);
        // The request names no version, so the one bound in the manifest is played, although v2 is
        // served as well.
        EXPECT_EQ(previewed[0].first.actionVersionId, "av_idle_v1");
        EXPECT_EQ(previewed[0].first.playbackLoopType, "loop");
    }
}

TEST_F(ActionVersionBridgeTest, APetPreviewThatPlaysNothingSaysSo) {
    // The callback reads this when it is called, so the window now turns down each preview.
    windowStartsPreviews = false;
    h.build();
    const auto outcome = call("previewPetAction", {value({{"petId", pet}, {"actionId", "idle_mirror"}})});
    ASSERT_TRUE(outcome.ok()) << outcome.reply;
    // A window that declines is no error: the reply is a success with `started` false, and it
    // still gives the default duration.
    EXPECT_EQ(outcome.result(),
              (json{{"petId", pet}, {"actionId", "idle_mirror"}, {"started", false}, {"durationMs", 8000}}));
    // The derived action was prepared as such: the source's bound version under the derived id.
    ASSERT_EQ(previewed.size(), 1u);
    EXPECT_EQ(previewed[0].first.actionId, "idle_mirror");
    EXPECT_EQ(previewed[0].first.sourceActionId, "idle_breathe");
    EXPECT_EQ(previewed[0].first.renderTransform, "mirror_horizontal");
    // v1 because idle_breathe is bound to it; idle_mirror has no binding that could say otherwise.
    EXPECT_EQ(previewed[0].first.actionVersionDirectory, versionDirectory("idle_breathe", "av_idle_v1"));
}

TEST_F(ActionVersionBridgeTest, APetPreviewOfADirectorActionNeedsNoInstaller) {
    DirectorPackCacheFixture director;
    const auto pack = director.cachePack({}, pet);
    const auto action = pack.actionIds().front();
    // Takes away the usual way to the frames, so the preview can only succeed through the cached
    // pack.
    h.services.actionVersionInstaller = nullptr;
    h.services.directorPackInstaller = director.installer();
    h.build();

    const auto outcome =
        call("previewPetAction", {value({{"petId", pet}, {"actionId", action}, {"durationMs", 1000}})});
    ASSERT_TRUE(outcome.ok()) << outcome.reply;
    EXPECT_EQ(outcome.result(), (json{{"petId", pet}, {"actionId", action}, {"started", true}, {"durationMs", 1000}}));
    ASSERT_EQ(previewed.size(), 1u);
    EXPECT_EQ(previewed[0].first.playbackLoopType, "loop");
    // The cloud is reachable in this test, so a count of zero shows that the pack was enough and
    // no manifest was asked for.
    EXPECT_EQ(manifestFetches(), 0);

    // Any other action of the pet needs the installer.
    const auto other = call("previewPetAction", {value({{"petId", pet}, {"actionId", "idle_breathe"}})});
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.code(), "cache_unavailable");
}

TEST_F(ActionVersionBridgeTest, APetPreviewFailsWithoutTheApplicationOrAnActionToPlay) {
    struct Row {
        const char* name;
        bool withPreview;
        json params;
        std::string code;
        std::string message;
    };
    // The application is checked first, then the parameters, then the manifest. The first and the
    // last row share one message and differ only in the code, so both have to be compared.
    const std::vector<Row> rows{
        {"no application, bad params", false, json{{"petId", pet}}, "preview_unavailable",
         "Action preview is unavailable"},
        {"bad params", true, json{{"petId", pet}}, "invalid_params", "Invalid pet action preview input"},
        {"an action the manifest lacks", true, json{{"petId", pet}, {"actionId", "dance"}},
         "action_preview_unavailable", "Action preview is unavailable"},
    };
    // Without the application's commands the host has no window to preview on.
    const auto application = h.services.commands;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        h.services.commands = row.withPreview ? application : nullptr;
        // Built anew for each row, after the change to the services, as in the other tests that
        // vary them.
        h.build();
        const auto outcome = call("previewPetAction", {value(row.params)});
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.code(), row.code);
        EXPECT_EQ(outcome.message(), row.message);
    }
    // Holds over all the rows: no refused request may reach the window, even when the application
    // is there.
    EXPECT_TRUE(previewed.empty());
}

}  // namespace
}  // namespace plovtern
