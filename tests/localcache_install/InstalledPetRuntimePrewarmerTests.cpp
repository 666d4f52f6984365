/*
 * Runs the prewarmer with scripted installers on a manual executor, and in the last test with the
 * real installer, fed by a fake provider, on a thread pool. A test puts versions on disk, builds a
 * manifest, wraps an installer in a prewarmer and drives the resulting task. It then compares the
 * result lists, the progress records and the installer's call log. The scripted installers and the
 * prewarmer share one clock, so start times are virtual and repeatable. The geometry migrator
 * shares that executor too, unless a test swaps it before building the prewarmer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "localcache/ZipArchiveExtractor.hpp"
#include "localcache_install/ActionVersionInstallCoordinator.hpp"
#include "localcache_install/InstalledPetRuntimePrewarmer.hpp"
#include "localcache_install/InstallFixtures.hpp"
#include "localcache_install/InstallTargetIds.hpp"
#include "platform/async/Async.hpp"
#include "support/AsyncTesting.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using namespace plovtern::testing;
namespace fs = std::filesystem;

namespace {

using Progress = InstalledPetRuntimePrewarmProgress;
using Failure = InstalledPetRuntimePrewarmFailure;

// How a scripted install of one action behaves.
struct Script {
    // At zero the install does not suspend at all: it starts and ends in one go, so such installs
    // do not overlap one another.
    double seconds = 0;                      // virtual time it takes
    // Checked before nativeError, so a script that sets both throws this one. Either error comes
    // after the scripted time has passed.
    std::optional<std::string> failureCode;  // thrown as a DesktopBridgeFailure
    bool nativeError = false;                // thrown as some other error
    // Sent before the wait and only through a handler, so a script's reports are dropped when
    // install is called without one.
    std::vector<std::string> reports;        // progress states, when the installer reports
};

// Installs nothing: waits its script's virtual time on the executor that runs it and answers, or
// throws. Records every call. Single-threaded: for a manual executor.
template <class Base>
class ScriptedInstaller : public Base {
public:
    // One entry per install, in the order they started. endedAt is also set for an install that
    // fails by script, because the time is taken before the throw; it stays empty for a cancelled
    // one.
    struct Call {
        std::string actionId;
        std::string actionVersionId;
        double startedAt = 0;
        std::optional<double> endedAt;
        bool cancelled = false;
    };

    explicit ScriptedInstaller(std::shared_ptr<async::ManualExecutor> clock) : clock_(std::move(clock)) {}
    using Base::install;  // the overload with progress stays visible where Base has it

    // Looked up with operator[], so an id without a script gets a default one inserted: no
    // waiting, no failure, no reports.
    std::map<std::string, Script> scripts;  // by action id; none: instant success
    std::vector<Call> calls;
    // Goes up when an install starts and comes down on all three ways out: success, scripted
    // failure and cancellation. maxActive keeps its highest value, which is how the tests see the
    // concurrency limit at work.
    int active = 0;
    int maxActive = 0;

    // Passes an empty handler, which makes run skip the script's reports.
    async::Task<ActionVersionInstallResult> install(std::string petId, std::string actionId,
                                                    std::string actionVersionId) override {
        return run(std::move(petId), std::move(actionId), std::move(actionVersionId), {});
    }

protected:
    // Shared body of both install overloads. The arguments are taken by value so that they live in
    // the coroutine's own frame and are still there after the wait.
    async::Task<ActionVersionInstallResult> run(std::string petId, std::string actionId, std::string versionId,
                                                ActionVersionInstallProgressHandler onProgress) {
        const auto script = scripts[actionId];
        // The position is kept, not a reference: while this install waits, others append to calls,
        // and the vector may move its elements.
        const auto call = calls.size();
        calls.push_back({actionId, versionId, clock_->now(), std::nullopt, false});
        active += 1;
        maxActive = std::max(maxActive, active);
        if (onProgress) {
            for (const auto& state : script.reports) onProgress({petId, actionId, versionId, state});
        }
        try {
            if (script.seconds > 0) co_await async::sleepFor(script.seconds);
        } catch (const async::TaskCancelled&) {
            // Noted and counted down here because the lines after the wait are skipped. The
            // exception goes on to the prewarmer, which must see a cancellation and not an
            // ordinary failure.
            calls[call].cancelled = true;
            active -= 1;
            throw;
        }
        // Counted down before the scripted throws, so a failed install does not look as if it were
        // still running.
        active -= 1;
        calls[call].endedAt = clock_->now();
        if (script.failureCode) throw DesktopBridgeFailure(*script.failureCode, "scripted failure");
        if (script.nativeError) throw std::runtime_error("scripted error");
        ActionVersionInstallResult result;
        result.petId = petId;
        result.actionId = actionId;
        result.actionVersionId = versionId;
        co_return result;
    }

private:
    std::shared_ptr<async::ManualExecutor> clock_;
};

using PlainInstaller = ScriptedInstaller<ActionVersionInstalling>;

// Has the overload that takes a progress handler. Declaring that override would hide the
// three-argument install inherited from the base, so the using declaration brings it back.
class ReportingInstaller final : public ScriptedInstaller<ActionVersionProgressInstalling> {
public:
    using ScriptedInstaller::install;
    using ScriptedInstaller::ScriptedInstaller;
    async::Task<ActionVersionInstallResult> install(std::string petId, std::string actionId,
                                                    std::string actionVersionId,
                                                    ActionVersionInstallProgressHandler onProgress) override {
        return run(std::move(petId), std::move(actionId), std::move(actionVersionId), std::move(onProgress));
    }
};

// Binds each id to its own version v1. Callers may pass the ids in mixed order; the results are
// still expected in id order.
DesktopPetInstallManifest manifestOf(const std::vector<std::string>& actionIds) {
    DesktopPetInstallManifest manifest;
    for (const auto& id : actionIds) manifest.requiredActions[id] = ownVersion(id, "v1");
    return manifest;
}

class InstalledPetRuntimePrewarmerTest : public ::testing::Test {
protected:
    TempDirectory root;
    std::shared_ptr<async::ManualExecutor> executor = std::make_shared<async::ManualExecutor>();
    // The same object as executor by default, so driving one queue also drives the migrations. A
    // test that wants to hold a migration back replaces it before calling prewarmer(), which hands
    // over the pointer it finds at that moment.
    std::shared_ptr<async::ManualExecutor> geometryExecutor = executor;
    // Declared after root because its initializer reads root's path, and members are initialized
    // in the order of declaration.
    LocalActionVersionCache cache{ActionVersionCachePaths{root.path(), DesktopPolicyProvider::fallback()},
                                  &LocalJSONFileCache::shared(), DesktopPolicyProvider::fallback()};
    std::vector<Progress> records;

    InstalledPetRuntimePrewarmer prewarmer(std::shared_ptr<ActionVersionInstalling> installer, std::int64_t limit) {
        return InstalledPetRuntimePrewarmer(
            std::move(installer),
            LocalActionGeometryCacheMigrator(cache, DesktopPolicyProvider::fallback(), geometryExecutor), limit,
            executor);
    }
    // Not a coroutine: it passes both references straight on and returns the task. Tests hand it
    // temporaries that are gone once the spawn statement ends, before the executor is advanced.
    // The callback captures the fixture, which outlives the task.
    async::Task<InstalledPetRuntimePrewarmResult> prewarm(const InstalledPetRuntimePrewarmer& prewarmer,
                                                          const DesktopPetInstallManifest& manifest) {
        return prewarmer.prewarm(pet, manifest, [this](const Progress& record) { records.push_back(record); });
    }

    fs::path versionDirectory(const std::string& actionId) const { return root / pet / "actions" / actionId / "v1"; }
    // An installed version; with its geometry file when `prepared`.
    void installVersion(const std::string& actionId, bool prepared) {
        writeInstalledVersion(versionDirectory(actionId), actionId, "v1", sampleFrames());
        if (prepared) {
            // Uses executor and not geometryExecutor, because runToCompletion drives executor;
            // work queued on a swapped geometry executor would not be run by it.
            runToCompletion(*executor,
                            LocalActionGeometryCacheMigrator(cache, DesktopPolicyProvider::fallback(), executor)
                                .prepareInstalledActionIfAvailable(pet, actionId, "v1"));
        }
    }
};

// In the first case a, b, c and d start at 0 and fill the four slots; b ends at 1 and e starts at
// 1 without waiting for the 5-second ones. With limit 0 one runs at a time, so starts fall at 0,
// 2, 3, 4 and 5. With limit 8 the five targets all start at once and the maximum is 5.
TEST_F(InstalledPetRuntimePrewarmerTest, RunsAtMostTheLimitAtOnceAndStartsTheNextAsSoonAsOneFinishes) {
    struct Case {
        std::int64_t limit;
        std::vector<double> seconds;  // of a, b, c, d, e
        std::vector<double> expectedStarts;
        int expectedMaxActive;
    };
    for (const auto& c : std::vector<Case>{{4, {5, 1, 5, 5, 5}, {0, 0, 0, 0, 1}, 4},
                                           {1, {1, 1, 1, 1, 1}, {0, 1, 2, 3, 4}, 1},
                                           {0, {2, 1, 1, 1, 1}, {0, 2, 3, 4, 5}, 1},  // below 1 counts as 1
                                           {8, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}, 5}}) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        // The cases share the fixture's clock, which each moves on by 20 seconds, so start times
        // are measured from here.
        const double startedAt = executor->now();
        const std::vector<std::string> ids{"a", "b", "c", "d", "e"};
        auto installer = std::make_shared<PlainInstaller>(executor);
        for (std::size_t i = 0; i < ids.size(); ++i) installer->scripts[ids[i]].seconds = c.seconds[i];

        // The ids go in unsorted, while both the start order and the result are compared with the
        // sorted list. In the first case b finishes before a, so the result does not follow the
        // order of finishing.
        auto handle =
            async::spawn(*executor, prewarm(prewarmer(installer, c.limit), manifestOf({"e", "c", "a", "d", "b"})));
        // Enough for all cases: the longest need 6 virtual seconds, for example 2 + 1 + 1 + 1 + 1
        // with one slot.
        executor->advanceBy(20);
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(handle.result().installedActionIds, ids);

        std::vector<std::string> startOrder;
        std::vector<double> starts;
        for (const auto& call : installer->calls) {
            startOrder.push_back(call.actionId);
            starts.push_back(call.startedAt - startedAt);
        }
        EXPECT_EQ(startOrder, ids);
        EXPECT_EQ(starts, c.expectedStarts);
        EXPECT_EQ(installer->maxActive, c.expectedMaxActive);
    }
}

TEST_F(InstalledPetRuntimePrewarmerTest, SkipsMigratesOrInstallsEachBoundVersion) {
    installVersion("a_ready", true);
    installVersion("b_bare", false);
    installVersion("c_broken", false);
    // The manifest file is still there but a frame is gone, so geometry cannot be prepared from
    // disk and the target has to fall back to an install.
    fs::remove(versionDirectory("c_broken") / "frames/frame_0002.webp");

    DesktopPetInstallManifest manifest;
    for (const auto* id : {"a_ready", "b_bare", "c_broken", "e_checksum", "f_native"}) {
        manifest.requiredActions[id] = ownVersion(id, "v1");
    }
    // The current binding wins over the version in requiredActions: the installer is asked for
    // "new", not "old".
    manifest.requiredActions["d_rebound"] = ownVersion("d_rebound", "old");
    manifest.currentBindings["d_rebound"] = "new";
    // A derived action and one without a version give no target of their own. That leaves six of
    // the eight entries, the total in the progress records.
    manifest.requiredActions["g_mirror"] = derivedFrom("g_mirror", "a_ready", "v1");
    manifest.requiredActions["h_unbound"] = ownVersion("h_unbound");
    auto installer = std::make_shared<PlainInstaller>(executor);
    // A DesktopBridgeFailure keeps its own code in the failure list, while another exception is
    // listed as native_error. Neither stops the remaining targets.
    installer->scripts["e_checksum"].failureCode = "artifact_checksum_mismatch";
    installer->scripts["f_native"].nativeError = true;

    const auto result = runToCompletion(*executor, prewarm(prewarmer(installer, 4), manifest));

    EXPECT_EQ(result.petId, pet);
    EXPECT_EQ(result.skippedActionIds, (std::vector<std::string>{"a_ready"}));
    EXPECT_EQ(result.migratedActionIds, (std::vector<std::string>{"b_bare"}));
    EXPECT_EQ(result.installedActionIds, (std::vector<std::string>{"c_broken", "d_rebound"}));
    EXPECT_EQ(result.failures, (std::vector<Failure>{{"e_checksum", "v1", "artifact_checksum_mismatch"},
                                                     {"f_native", "v1", "native_error"}}));
    // Collected in a set because up to four targets run at once and the order of their calls is
    // not the point here. a_ready and b_bare must be missing from it.
    std::set<std::pair<std::string, std::string>> asked;
    for (const auto& call : installer->calls) asked.emplace(call.actionId, call.actionVersionId);
    EXPECT_EQ(asked, (std::set<std::pair<std::string, std::string>>{
                         {"c_broken", "v1"}, {"d_rebound", "new"}, {"e_checksum", "v1"}, {"f_native", "v1"}}));
    EXPECT_TRUE(fs::exists(versionDirectory("b_bare") / "frame-geometry.v1.bin"));

    // Each of the six targets is counted once, whatever became of it.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), (Progress{pet, "preparing", 6, 6, 100}));
    // The final count may appear in one record only; a target counted twice, or a repeated closing
    // record, would break this.
    EXPECT_EQ(
        std::count_if(records.begin(), records.end(), [](const Progress& r) { return r.completedActionCount == 6; }),
        1);

    // Prepared now, all but the failed and the rebound ones are skipped the next time.
    records.clear();
    installer->calls.clear();
    // b_bare moves from migrated to skipped because the first run wrote its geometry file.
    // c_broken is not skipped even though its install succeeded, since the scripted installer puts
    // nothing on disk.
    const auto again = runToCompletion(*executor, prewarm(prewarmer(installer, 4), manifest));
    EXPECT_EQ(again.skippedActionIds, (std::vector<std::string>{"a_ready", "b_bare"}));
    EXPECT_TRUE(again.migratedActionIds.empty());
}

// The records must match exactly, in number and order. A prepared version gives just the closing
// record; a migration first announces "preparing" at 0 of 1. A failed install still counts as
// completed, so it too ends at 1 of 1 and 100 percent.
TEST_F(InstalledPetRuntimePrewarmerTest, RecordsWhatEachTargetGoesThrough) {
    struct Case {
        std::string name;
        std::function<void()> prepareDisk;
        Script script;
        bool reportingInstaller;
        std::vector<Progress> expectedRecords;
    };
    const std::vector<Case> cases{
        {"prepared already", [&] { installVersion("wave", true); }, {}, true, {{pet, "preparing", 1, 1, 100}}},
        {"installed without geometry",
         [&] { installVersion("wave", false); },
         {},
         true,
         {{pet, "preparing", 0, 1, 0}, {pet, "preparing", 1, 1, 100}}},
        {"installed with reports",
         [] {},
         {0, std::nullopt, false, {"downloading", "preparing"}},
         true,
         {{pet, "downloading", 0, 1, 0}, {pet, "preparing", 0, 1, 0}, {pet, "preparing", 1, 1, 100}}},
        {"installer without reports",
         [] {},
         {0, std::nullopt, false, {"downloading"}},
         false,
         {{pet, "preparing", 1, 1, 100}}},
        {"install failed", [] {}, {0, "artifact_size_mismatch", false, {}}, true, {{pet, "preparing", 1, 1, 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use the same action id. Without this the version prepared by the first case
        // would still be there and the second would be skipped instead of migrated.
        fs::remove_all(root / pet);
        records.clear();
        c.prepareDisk();
        // Held by its base type, as the prewarmer takes it, so the prewarmer has to find out for
        // itself whether the installer can report. The plain one has a "downloading" report in its
        // script, and no record of it may appear.
        std::shared_ptr<ActionVersionInstalling> installer;
        if (c.reportingInstaller) {
            auto reporting = std::make_shared<ReportingInstaller>(executor);
            reporting->scripts["wave"] = c.script;
            installer = reporting;
        } else {
            auto plain = std::make_shared<PlainInstaller>(executor);
            plain->scripts["wave"] = c.script;
            installer = plain;
        }
        runToCompletion(*executor, prewarm(prewarmer(installer, 4), manifestOf({"wave"})));
        EXPECT_EQ(records, c.expectedRecords);
    }
}

// Three targets give 33.3, 66.7 and 100 percent, so 33, 67 and 100; cutting off the fraction would
// give 66 in the middle.
TEST_F(InstalledPetRuntimePrewarmerTest, PercentsRoundToTheNearestWholeNumber) {
    auto installer = std::make_shared<PlainInstaller>(executor);
    runToCompletion(*executor, prewarm(prewarmer(installer, 1), manifestOf({"a", "b", "c"})));
    std::vector<std::int64_t> percents;
    for (const auto& record : records) percents.push_back(record.progressPercent);
    EXPECT_EQ(percents, (std::vector<std::int64_t>{33, 67, 100}));
}

// A derived action and an unversioned one leave no targets. With a total of 0 there is nothing to
// divide by, and the single record says "ready" at 100 percent.
TEST_F(InstalledPetRuntimePrewarmerTest, NothingToPrewarmIsReportedReadyOnce) {
    DesktopPetInstallManifest manifest;
    manifest.requiredActions["walk_left"] = derivedFrom("walk_left", "walk_right", "v1");
    manifest.requiredActions["walk_up"] = ownVersion("walk_up");
    auto installer = std::make_shared<PlainInstaller>(executor);

    const auto result = runToCompletion(*executor, prewarm(prewarmer(installer, 4), manifest));
    EXPECT_EQ(result, (InstalledPetRuntimePrewarmResult{pet, {}, {}, {}, {}}));
    EXPECT_EQ(records, (std::vector<Progress>{{pet, "ready", 0, 0, 100}}));
    EXPECT_TRUE(installer->calls.empty());
}

TEST_F(InstalledPetRuntimePrewarmerTest, CancellingEndsThePrewarmOnceEveryRunningTargetHasEnded) {
    auto installer = std::make_shared<PlainInstaller>(executor);
    for (const auto* id : {"a", "b", "c", "d", "e"}) installer->scripts[id].seconds = 10;

    auto handle = async::spawn(*executor, prewarm(prewarmer(installer, 4), manifestOf({"a", "b", "c", "d", "e"})));
    // One second into installs of ten, so four are waiting and the fifth has no slot yet.
    executor->advanceBy(1);
    ASSERT_EQ(installer->active, 4);
    handle.cancel();
    // The clock is not moved here: the sleeping installs must be woken by the cancellation itself.
    // They then end as cancelled, without a completion record.
    executor->runUntilIdle();

    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.result(), async::TaskCancelled);
    EXPECT_EQ(installer->calls.size(), 4u);  // the fifth never started
    for (const auto& call : installer->calls) EXPECT_TRUE(call.cancelled) << call.actionId;
    EXPECT_TRUE(records.empty());
}

TEST_F(InstalledPetRuntimePrewarmerTest, ACancelledPrewarmWaitsForAMigrationThatHasStarted) {
    // A queue of its own lets the test decide when the migration runs. It has to be in place
    // before prewarmer() builds the migrator.
    geometryExecutor = std::make_shared<async::ManualExecutor>();
    installVersion("a_bare", false);
    auto installer = std::make_shared<PlainInstaller>(executor);
    for (const auto* id : {"b", "c", "d", "e"}) installer->scripts[id].seconds = 10;

    // The migration of a_bare takes one of the four slots and b, c and d take the others, which
    // leaves e waiting.
    auto handle = async::spawn(*executor, prewarm(prewarmer(installer, 4), manifestOf({"a_bare", "b", "c", "d", "e"})));
    executor->runUntilIdle();
    ASSERT_EQ(geometryExecutor->readyCount(), 1u);  // the migration of a_bare is under way
    handle.cancel();
    // The three installs end at once, but the task stays unfinished because the migration is still
    // queued on the other executor.
    executor->runUntilIdle();
    EXPECT_EQ(installer->active, 0);
    EXPECT_FALSE(handle.isDone());

    // The order matters: the first call does the migration's work, the second lets the prewarm
    // resume on its own executor and end as cancelled. The geometry file is written all the same.
    geometryExecutor->runUntilIdle();
    executor->runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.result(), async::TaskCancelled);
    EXPECT_TRUE(fs::exists(versionDirectory("a_bare") / "frame-geometry.v1.bin"));
    EXPECT_EQ(installer->calls.size(), 3u);  // b, c, d; e never started
}

TEST(InstalledPetRuntimePrewarmer, PrewarmsAPetFromItsArchivesOnAThreadPool) {
    // Declared first and so destroyed last, after the objects that were given the pool.
    async::ThreadPool threads("InstalledPetRuntimePrewarmerTests", 4);
    const auto pool = borrowed(threads);
    TempDirectory temp;
    const auto root = temp / "DesktopCache";
    auto provider = std::make_shared<FakeArtifactProvider>();
    const LocalActionVersionCache cache{ActionVersionCachePaths{root, DesktopPolicyProvider::fallback()},
                                        &LocalJSONFileCache::shared(), DesktopPolicyProvider::fallback()};
    auto coordinator = std::make_shared<ActionVersionInstallCoordinator>(
        ActionVersionInstaller(provider, cache, std::make_shared<ZipArchiveExtractor>(), pool));
    // The limit of 2 is below the pool's four threads, so the bound on simultaneous downloads
    // checked further down comes from the prewarmer and not from a lack of threads.
    const InstalledPetRuntimePrewarmer prewarmer(
        coordinator, LocalActionGeometryCacheMigrator(cache, DesktopPolicyProvider::fallback(), pool), 2, pool);

    const std::vector<std::string> ids{"idle_breathe", "jump", "sit", "sleep_breathe", "wave"};
    for (const auto& id : ids) {
        provider->serveArchive(pet, id, "v1", writeActionArchive(temp / "served" / (id + ".zip"), id, "v1"));
    }
    // The progress callback may run on pool threads, so the list is locked both when it is written
    // and when it is read.
    std::mutex recordsLock;
    std::vector<Progress> records;
    const auto record = [&](const Progress& progress) {
        std::lock_guard guard(recordsLock);
        records.push_back(progress);
    };

    const auto first = async::spawn(threads, prewarmer.prewarm(pet, manifestOf(ids), record)).wait();
    EXPECT_EQ(first.installedActionIds, ids);
    EXPECT_TRUE(first.failures.empty());
    EXPECT_LE(provider->maxConcurrentDownloads(), 2);
    EXPECT_EQ(provider->downloads().size(), ids.size());
    {
        std::lock_guard guard(recordsLock);
        EXPECT_EQ(records.size(), ids.size());
    }

    // Called without a progress callback, which is optional. The unchanged download count shows
    // that prepared versions are skipped without asking the provider again.
    const auto second = async::spawn(threads, prewarmer.prewarm(pet, manifestOf(ids))).wait();
    EXPECT_EQ(second.skippedActionIds, ids);
    EXPECT_EQ(provider->downloads().size(), ids.size());
}

}  // namespace
