/*
 * Checks that callers asking for the same version share one install while different versions
 * install independently. A fake provider serves archives written under a temporary directory, a
 * coordinator wraps a real installer, and the provider's counts of descriptor requests and
 * downloads show how many installs really ran. Three tests drive a manual executor, so the overlap
 * of the callers is set exactly by when it is run or its clock is moved; the last test repeats the
 * question on a real pool of four threads.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "localcache/ZipArchiveExtractor.hpp"
#include "localcache_install/ActionVersionInstallCoordinator.hpp"
#include "localcache_install/InstallFixtures.hpp"
#include "localcache_install/InstallTargetIds.hpp"
#include "platform/async/Async.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using namespace plovtern::testing;
namespace fs = std::filesystem;

namespace {

// googletest builds a new fixture object for each test, so the provider's counts and the cache
// root start fresh there, but they carry on across the cases looped over inside one test.
class ActionVersionInstallCoordinatorTest : public ::testing::Test {
protected:
    TempDirectory temp;
    fs::path root = temp / "DesktopCache";
    std::shared_ptr<async::ManualExecutor> executor = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<FakeArtifactProvider> provider = std::make_shared<FakeArtifactProvider>();
    LocalJSONFileCache jsonCache;

    // The background executor is a parameter so that the same wiring serves the manual executor
    // and the thread pool. The cache gets the address of the fixture's jsonCache, so an installer
    // made here belongs inside the test body.
    ActionVersionInstaller makeInstaller(std::shared_ptr<async::Executor> background) {
        return ActionVersionInstaller(
            provider,
            LocalActionVersionCache{ActionVersionCachePaths{root, DesktopPolicyProvider::fallback()}, &jsonCache,
                                    DesktopPolicyProvider::fallback()},
            std::make_shared<ZipArchiveExtractor>(), std::move(background));
    }

    // Served archives lie beside root, not below it, so clearing the cache root between cases does
    // not remove them.
    ActionArchive serve(const std::string& version) {
        const auto archive = writeActionArchive(temp / "served" / (version + ".zip"), action, version);
        provider->serveArchive(pet, action, version, archive);
        return archive;
    }
};

TEST_F(ActionVersionInstallCoordinatorTest, CallersOfOneVersionShareOneInstallAndItsOutcome) {
    struct Case {
        std::string name;
        bool servesGoodDigest;
        std::string expectedCode;  // "" for a result
    };
    for (const auto& c : std::vector<Case>{{"result", true, ""}, {"failure", false, "artifact_checksum_mismatch"}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        const auto version = "rev-" + c.name;
        auto archive = serve(version);
        if (!c.servesGoodDigest) {
            auto descriptor = descriptorFor(pet, action, version, archive, "https://cdn.example/bad");
            // Serving the version again replaces the good descriptor. The size still fits the
            // file, so the install gets as far as the digest comparison and fails there.
            descriptor["sha256"] = std::string(64, 'f');
            provider->serve(pet, action, version, descriptor, archive.file);
        }
        // The count runs on from case to case, so only the difference from here is compared.
        const auto requestsBefore = provider->descriptorRequests();
        ActionVersionInstallCoordinator coordinator(makeInstaller(executor));

        // Both requests are spawned before the executor is run, which makes them overlap.
        auto first = async::spawn(*executor, coordinator.install(pet, action, version));
        auto second = async::spawn(*executor, coordinator.install(pet, action, version));
        executor->runUntilIdle();
        ASSERT_TRUE(first.isDone() && second.isDone());
        EXPECT_EQ(provider->descriptorRequests() - requestsBefore, 1);

        if (c.expectedCode.empty()) {
            EXPECT_EQ(first.result(), second.result());
            ASSERT_TRUE(first.result().preparedFrameSequence);
            EXPECT_EQ(first.result().actionVersionDirectory, root / pet / "actions" / action / version);
        } else {
            // The one failure has to reach both callers, not just the one whose request began the
            // install.
            EXPECT_EQ(failureCodeOf([&] { first.result(); }), c.expectedCode);
            EXPECT_EQ(failureCodeOf([&] { second.result(); }), c.expectedCode);
        }

        // Once ended, the install is gone: the next request starts afresh, answered from the cache
        // after a success and asking the cloud again after a failure.
        auto later = async::spawn(*executor, coordinator.install(pet, action, version));
        executor->runUntilIdle();
        ASSERT_TRUE(later.isDone());
        // The count includes the shared install: 1 + 0 after the success, 1 + 1 after the failure.
        EXPECT_EQ(provider->descriptorRequests() - requestsBefore, c.expectedCode.empty() ? 1 : 2);
    }
}

TEST_F(ActionVersionInstallCoordinatorTest, DifferentVersionsInstallSideBySide) {
    serve("rev-1");
    serve("rev-2");
    // A download lasting one second of the executor's clock keeps both installs in flight
    // together.
    provider->downloadSeconds = 1;
    ActionVersionInstallCoordinator coordinator(makeInstaller(executor));

    auto first = async::spawn(*executor, coordinator.install(pet, action, "rev-1"));
    auto second = async::spawn(*executor, coordinator.install(pet, action, "rev-2"));
    // Runs everything that is ready without moving the clock: both downloads have begun and
    // neither can end.
    executor->runUntilIdle();
    EXPECT_EQ(provider->downloads().size(), 2u);
    EXPECT_EQ(provider->maxConcurrentDownloads(), 2);
    EXPECT_FALSE(first.isDone() || second.isDone());

    executor->advanceBy(1);
    ASSERT_TRUE(first.isDone() && second.isDone());
    EXPECT_EQ(first.result().actionVersionId, "rev-1");
    EXPECT_EQ(second.result().actionVersionId, "rev-2");
}

TEST_F(ActionVersionInstallCoordinatorTest, AWaiterThatIsCancelledLeavesTheInstallRunningForOthers) {
    serve("rev-1");
    provider->downloadSeconds = 1;
    ActionVersionInstallCoordinator coordinator(makeInstaller(executor));

    auto leaving = async::spawn(*executor, coordinator.install(pet, action, "rev-1"));
    executor->runUntilIdle();
    // Cancels this caller's task only; the install it began has to go on without it.
    leaving.cancel();
    executor->runUntilIdle();
    ASSERT_TRUE(leaving.isDone());
    EXPECT_THROW(leaving.result(), async::TaskCancelled);

    // Still the same install: a caller arriving now joins it instead of starting a second one
    // over the same download file.
    auto staying = async::spawn(*executor, coordinator.install(pet, action, "rev-1"));
    // One second completes the download begun for the caller that left, so the newcomer gets its
    // result from that one.
    executor->advanceBy(1);
    ASSERT_TRUE(staying.isDone());
    EXPECT_TRUE(staying.result().preparedFrameSequence);
    EXPECT_EQ(provider->downloads().size(), 1u);
}

TEST_F(ActionVersionInstallCoordinatorTest, ManyThreadsAskingForAFewVersionsCauseOneDownloadEach) {
    async::ThreadPool pool("ActionVersionInstallCoordinatorTests", 4);
    const std::vector<std::string> versions{"rev-1", "rev-2", "rev-3"};
    for (const auto& version : versions) serve(version);
    // The pool is a local object, lent through borrowed where the installer takes a shared
    // pointer. It is declared before the coordinator and the callers, so it is destroyed after
    // them.
    ActionVersionInstallCoordinator coordinator(makeInstaller(borrowed(pool)));

    std::vector<async::TaskHandle<ActionVersionInstallResult>> callers;
    for (int round = 0; round < 4; ++round) {
        for (const auto& version : versions)
            callers.push_back(async::spawn(pool, coordinator.install(pet, action, version)));
    }
    for (std::size_t i = 0; i < callers.size(); ++i) {
        const auto result = callers[i].wait();
        // Callers were added round by round: twelve in all, and callers[4] asked for versions[4 %
        // 3], which is rev-2.
        EXPECT_EQ(result.actionVersionId, versions[i % versions.size()]);
        EXPECT_TRUE(result.preparedFrameSequence);
    }
    // A caller that came after its version's install had ended was answered from the cache.
    EXPECT_EQ(provider->downloads().size(), versions.size());
}

}  // namespace
