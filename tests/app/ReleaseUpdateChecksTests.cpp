#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/AppTesting.hpp"
#include "app/ReleaseUpdateChecks.hpp"
#include "app/ReleaseUpdateTesting.hpp"
#include "platform/FileSystem.hpp"
#include "updates/PendingReleaseUpdateStore.hpp"
#include "updates/ReleaseUpdateTesting.hpp"

// The release update checks on their own: scripted update services, a recording control panel, virtual time.

namespace plovtern {
namespace {

using namespace testing;

class ReleaseUpdateChecksTest : public ::testing::Test {
protected:
    std::shared_ptr<ReleaseUpdateChecks> make(bool withServices = true) {
        return ReleaseUpdateChecks::make(withServices ? script->services(script) : ReleaseUpdateServices{}, policy,
                                         h.window.main, h.background, h.window.desktop->bundle().workspace,
                                         [this] { return currentPanel; });
    }
    int releaseStatusEvents() const { return panel->count("shell.changed", "release_status"); }
    int logLines(std::string_view prefix) const {
        int n = 0;
        for (const auto& line : log.lines()) n += line.starts_with(prefix) ? 1 : 0;
        return n;
    }
    std::filesystem::path releasesDirectory() const { return folder.path() / "Releases"; }
    template <class T>
    async::TaskHandle<T> start(async::Task<T> task) {
        return async::spawn(*h.window.main, std::move(task));
    }

    SlotHarness h;
    TempDirectory folder;
    CapturedLog log;
    const DesktopPolicyProvider& policy = DesktopPolicyProvider::fallback();
    std::shared_ptr<UpdateScript> script = std::make_shared<UpdateScript>();
    std::shared_ptr<RecordingControlPanel> panel = std::make_shared<RecordingControlPanel>();
    // The control panel of the moment, as the application answers it; none once it is gone.
    std::shared_ptr<ControlPanelWindowControlling> currentPanel = panel;
    std::shared_ptr<RuntimeHostAPIClient> apiClient;  // the script needs none
};

TEST_F(ReleaseUpdateChecksTest, WithoutAReleasesDirectoryTheStartUpStillChecksWithoutReconciling) {
    const auto checks = make();
    checks->startUpdateCheck(apiClient, releasesDirectory());
    h.settle();
    const int reconciles = script->reconciles;
    checks->startUpdateCheck(apiClient, std::nullopt);
    h.settle();
    EXPECT_EQ(script->reconciles, reconciles);
    EXPECT_EQ(script->checks, 2);
}

TEST_F(ReleaseUpdateChecksTest, AStartUpCheckThatEndsEarlyLogsWhy) {
    struct Case {
        const char* name;
        double checkSeconds;
        bool checkFails;
        bool cancellationAsFailure;
        const char* line;
    };
    const Case cases[] = {
        {"second start", 10, false, false, "Plovtern update check cancelled"},
        {"cancellation reported as a failure", 10, false, true, "Plovtern update check cancelled"},
        {"failure", 0, true, false,
         "Plovtern update check failed: network_unavailable: The cloud API cannot be reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlotHarness local;
        CapturedLog localLog;
        auto localScript = std::make_shared<UpdateScript>();
        localScript->checkSeconds = c.checkSeconds;
        localScript->checkFails = c.checkFails;
        localScript->cancellationAsFailure = c.cancellationAsFailure;
        const auto checks =
            ReleaseUpdateChecks::make(localScript->services(localScript), policy, local.window.main, local.background,
                                      local.window.desktop->bundle().workspace, [] { return nullptr; });
        checks->startUpdateCheck(apiClient, releasesDirectory());
        local.advanceBy(1);
        const auto first = checks->startupUpdateTask();
        if (c.checkSeconds > 0) {
            ASSERT_TRUE(first.valid());
            ASSERT_FALSE(first.isDone());
            localScript->checkSeconds = 0;
            checks->startUpdateCheck(apiClient, std::nullopt);
            EXPECT_TRUE(first.isCancelled());
        }
        local.advanceBy(1);
        int matching = 0, others = 0;
        for (const auto& line : localLog.lines()) {
            if (!line.starts_with("Plovtern update check")) continue;
            (line == c.line ? matching : others) += 1;
        }
        EXPECT_EQ(matching, 1);
        EXPECT_EQ(others, 0);
        // The second start's check ran on to its answer.
        EXPECT_EQ(localScript->checksFinished, c.checkFails ? 0 : 1);
    }
}

TEST_F(ReleaseUpdateChecksTest, ACheckFromThePanelWhileTheStartUpCheckRunsIsASecondIndependentCheck) {
    script->checkSeconds = 5;
    const auto checks = make();
    checks->startUpdateCheck(apiClient, releasesDirectory());
    h.settle();
    const auto startup = checks->startupUpdateTask();
    ASSERT_FALSE(startup.isDone());
    h.advanceBy(2);
    script->answer = statusOf(DesktopReleaseStatusState::available, "available");
    const auto asked = start(checks->checkForReleaseUpdate(apiClient));
    h.advanceBy(3.5);
    // The start-up check ends first, untouched by the second.
    EXPECT_TRUE(startup.isDone());
    EXPECT_FALSE(startup.isCancelled());
    EXPECT_FALSE(asked.isDone());
    h.advanceBy(2);
    ASSERT_TRUE(asked.isDone());
    EXPECT_EQ(asked.result(), statusOf(DesktopReleaseStatusState::available, "available"));
    EXPECT_EQ(script->checksFinished, 2);
    EXPECT_EQ(releaseStatusEvents(), 4);
    EXPECT_EQ(logLines("Plovtern update check"), 0);
}

TEST_F(ReleaseUpdateChecksTest, ADownloadSendsEachStepAndStatusToThePanelInOrder) {
    const auto checks = make();
    checks->startUpdateCheck(apiClient, releasesDirectory());
    h.settle();
    script->steps = {stepOf(ReleaseUpdateDownloadState::downloading, 512, 1024),
                     stepOf(ReleaseUpdateDownloadState::ready, 1024, 1024)};
    panel->events.clear();
    const auto download = start(checks->downloadReleaseUpdate(apiClient, releasesDirectory()));
    h.settle();
    ASSERT_TRUE(download.isDone());
    EXPECT_EQ(download.result().state, DesktopReleaseStatusState::ready);
    ASSERT_EQ(script->coordinators.size(), 2U);
    EXPECT_EQ(script->coordinators[1].packageDirectory, releasesDirectory());
    std::vector<std::string> seen;
    for (const auto& [event, payload] : panel->events) {
        if (event == "download.changed") {
            seen.push_back(event + " " + *payload.object()->at("state").string() + " " +
                           std::to_string(*payload.object()->at("progressPercent").number()));
        } else if (event == "shell.changed" && RecordingControlPanel::sourceOf(payload) == "release_status") {
            seen.push_back(event + " release_status");
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"download.changed downloading 50.000000",
                                              "download.changed ready 100.000000", "shell.changed release_status"}));
}

TEST_F(ReleaseUpdateChecksTest, ADownloadWithoutAReleasesDirectoryFailsBeforeAnyRequest) {
    const auto checks = make();
    checks->startUpdateCheck(apiClient, releasesDirectory());
    h.settle();
    const auto made = script->coordinators.size();
    const auto download = start(checks->downloadReleaseUpdate(apiClient, std::nullopt));
    h.settle();
    ASSERT_TRUE(download.isDone());
    try {
        (void)download.result();
        ADD_FAILURE() << "the download answered";
    } catch (const DesktopBridgeFailure& failure) {
        EXPECT_EQ(failure.code, "release_check_unavailable");
        EXPECT_EQ(failure.message, "Release update download is unavailable");
        EXPECT_FALSE(failure.details);
    }
    EXPECT_EQ(script->coordinators.size(), made);
    EXPECT_EQ(script->downloads, 0);
}

TEST_F(ReleaseUpdateChecksTest, WithoutTheUpdateServicesNothingIsCheckedAndThePanelsRequestsFail) {
    const auto checks = make(false);
    checks->startUpdateCheck(apiClient, releasesDirectory());
    h.settle();
    EXPECT_FALSE(checks->startupUpdateTask().valid());
    EXPECT_EQ(checks->startupUpdateCheckCoordinator(), nullptr);
    EXPECT_EQ(logLines("Plovtern update check"), 0);
    const auto check = start(checks->checkForReleaseUpdate(apiClient));
    const auto download = start(checks->downloadReleaseUpdate(apiClient, releasesDirectory()));
    h.settle();
    const std::pair<async::TaskHandle<DesktopReleaseStatus>, const char*> expectations[] = {
        {check, "Release update check is unavailable"}, {download, "Release update download is unavailable"}};
    for (const auto& [handle, message] : expectations) {
        ASSERT_TRUE(handle.isDone());
        try {
            (void)handle.result();
            ADD_FAILURE() << message;
        } catch (const DesktopBridgeFailure& failure) {
            EXPECT_EQ(failure.code, "release_check_unavailable");
            EXPECT_EQ(failure.message, message);
        }
    }
    EXPECT_EQ(releaseStatusEvents(), 0);
}

TEST_F(ReleaseUpdateChecksTest, TheCallbacksNeverKeepTheControlPanelAlive) {
    const auto checks = make();
    checks->startUpdateCheck(apiClient, releasesDirectory());
    h.settle();
    const auto reported = checks->releaseStatusReportedHandler();
    const std::weak_ptr<RecordingControlPanel> weakPanel = panel;
    currentPanel = nullptr;
    panel = std::make_shared<RecordingControlPanel>();
    // The coordinator of the start-up check still holds its callback.
    EXPECT_TRUE(weakPanel.expired());
    const auto afterwards = start(reported());
    h.settle();
    EXPECT_TRUE(afterwards.isDone());
    EXPECT_EQ(releaseStatusEvents(), 0);
}

// The pending install at start-up is planned in the background and only a failure is logged; the installer the
// control panel gets opens a verified package through the workspace and refuses an altered one.
TEST_F(ReleaseUpdateChecksTest, ThePendingInstallPlanLogsOnlyAFailureAndTheInstallerOpensOnlyAVerifiedPackage) {
    const std::string packageName = "Plovtern-1.4.2.dmg";
    const std::string packageBytes = "a disk image of release 1.4.2";
    const std::string planFailure = "Plovtern pending update install plan failed: ";
    struct Case {
        const char* what;
        std::optional<std::string> onDisk;  // none: no pending record
        std::vector<std::string> logged;
        std::vector<std::string> opened;
    };
    const Case cases[] = {
        {"no pending record", std::nullopt, {}, {}},
        {"a verified package", packageBytes, {}, {packageName}},
        {"an altered package",
         "a disk image of release 1.4.3",
         {planFailure + "release_handoff_checksum_mismatch: Pending release update package checksum does not match"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SlotHarness local;
        CapturedLog localLog;
        TempDirectory releases;
        if (c.onDisk) {
            const auto package = verifiedPackage(releases.path(), packageName, packageBytes);
            PendingReleaseUpdateStore::make(releases.path(), policy).save(package, false, "2026-03-05T08:09:10.123Z");
            writeAtomically(package.packageURL, *c.onDisk);
        }
        const auto checks =
            ReleaseUpdateChecks::make(script->services(script), policy, local.window.main, local.background,
                                      local.window.desktop->bundle().workspace, [] { return nullptr; });
        EXPECT_FALSE(checks->logPendingReleaseInstallPlan(std::nullopt).valid()) << "no directory, nothing planned";
        const auto planning = async::spawn(*local.window.main, checks->logPendingReleaseInstallPlan(releases.path()));
        local.settle();
        ASSERT_TRUE(planning.isDone());
        std::vector<std::string> logged;
        for (const auto& line : localLog.lines()) {
            if (line.starts_with(planFailure)) logged.push_back(line);
        }
        EXPECT_EQ(logged, c.logged);

        EXPECT_EQ(checks->makeReleaseUpdateInstaller(std::nullopt, policy), nullptr);
        const auto installer = checks->makeReleaseUpdateInstaller(releases.path(), policy);
        ASSERT_NE(installer, nullptr);
        const auto install = async::spawn(*local.window.main, installer->startPendingInstall());
        local.settle();
        ASSERT_TRUE(install.isDone());
        std::vector<std::string> expectedURLs;
        for (const auto& name : c.opened) expectedURLs.push_back("file://" + (releases.path() / name).string());
        EXPECT_EQ(local.window.desktop->openedURLs(), expectedURLs);
        bool refused = false;
        try {
            (void)install.result();
        } catch (const DesktopBridgeFailure&) {
            refused = true;
        }
        EXPECT_EQ(refused, c.opened.empty());
    }
}

}  // namespace
}  // namespace plovtern
