#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/AppTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "app/StartupSupport.hpp"

namespace plovtern {
namespace {

using namespace testing;

// The launched delegate's release update checks.
ReleaseUpdateChecks& updateChecksOf(const MacAppDelegate& delegate) {
    return *DelegateAccess::releaseUpdateChecks(delegate);
}

DesktopReleaseStatus statusOf(DesktopReleaseStatusState state, std::string title) {
    DesktopReleaseStatus status;
    status.state = state;
    status.title = std::move(title);
    status.checkedAt = "2026-03-05T08:09:10.123Z";
    return status;
}

ReleaseUpdateDownloadProgress stepOf(ReleaseUpdateDownloadState state, std::int64_t downloaded, std::int64_t total) {
    ReleaseUpdateDownloadProgress progress;
    progress.state = state;
    progress.version = "1.4.2";
    progress.required = true;
    progress.downloadedBytes = downloaded;
    progress.totalBytes = total;
    return progress;
}

// The update services as a script: each coordinator reports its statuses through the delegate's callback,
// as the real ones do, and everything that reaches them is recorded.
struct UpdateScript {
    struct Made {
        std::optional<std::filesystem::path> packageDirectory;
    };
    std::vector<Made> coordinators;
    std::vector<std::filesystem::path> reconcilerDirectories;
    int checks = 0;
    int checksFinished = 0;
    int downloads = 0;
    int reconciles = 0;
    bool reconciled = false;             // the reconciler's answer
    double checkSeconds = 0;             // virtual seconds between "checking" and the answer
    bool checkFails = false;             // the check fails after "checking"
    bool cancellationAsFailure = false;  // a cancelled check throws a failure of its own
    DesktopReleaseStatus answer = statusOf(DesktopReleaseStatusState::idle, "up to date");
    std::vector<ReleaseUpdateDownloadProgress> steps;

    ReleaseUpdateServices services(std::shared_ptr<UpdateScript> self) const {
        ReleaseUpdateServices result;
        result.makeCheckCoordinator = [self](const std::shared_ptr<RuntimeHostAPIClient>&,
                                             const std::optional<std::filesystem::path>& packageDirectory,
                                             const DesktopPolicyProvider&,
                                             ReleaseUpdateServices::StatusReported reported) {
            self->coordinators.push_back({packageDirectory});
            return std::make_shared<Coordinator>(self, std::move(reported));
        };
        result.makeReconciler = [self](const std::shared_ptr<RuntimeHostAPIClient>&,
                                       const std::filesystem::path& directory, const DesktopPolicyProvider&,
                                       ReleaseUpdateServices::StatusReported reported) {
            self->reconcilerDirectories.push_back(directory);
            return std::make_shared<Reconciler>(self, std::move(reported));
        };
        return result;
    }

    class Coordinator final : public StartupUpdateCheckCoordinating {
    public:
        Coordinator(std::shared_ptr<UpdateScript> script, ReleaseUpdateServices::StatusReported reported)
            : script_(std::move(script)), reported_(std::move(reported)) {}

        async::Task<DesktopReleaseStatus> performCheck(bool shouldReconcilePendingPackage) override {
            EXPECT_TRUE(shouldReconcilePendingPackage);
            const auto script = script_;
            script->checks += 1;
            co_await reported_();
            if (script->checkSeconds > 0) {
                bool cancelled = false;
                try {
                    co_await async::sleepFor(script->checkSeconds);
                } catch (const async::TaskCancelled&) {
                    if (!script->cancellationAsFailure) throw;
                    cancelled = true;
                }
                if (cancelled) throw DesktopBridgeFailure("request_cancelled", "The request was cancelled");
            }
            if (script->checkFails) {
                co_await reported_();
                throw DesktopBridgeFailure("network_unavailable", "The cloud API cannot be reached");
            }
            co_await reported_();
            script->checksFinished += 1;
            co_return script->answer;
        }

        async::Task<DesktopReleaseStatus> downloadOnDemand(ProgressHandler onProgress) override {
            const auto script = script_;
            script->downloads += 1;
            for (const auto& step : script->steps) {
                co_await onProgress(step);
                if (step.state == ReleaseUpdateDownloadState::ready) co_await reported_();
            }
            co_return statusOf(DesktopReleaseStatusState::ready, "ready");
        }

    private:
        std::shared_ptr<UpdateScript> script_;
        ReleaseUpdateServices::StatusReported reported_;
    };

    class Reconciler final : public CompletedReleaseUpdateReconciling {
    public:
        Reconciler(std::shared_ptr<UpdateScript> script, ReleaseUpdateServices::StatusReported reported)
            : script_(std::move(script)), reported_(std::move(reported)) {}
        async::Task<bool> reconcile() override {
            const auto script = script_;
            script->reconciles += 1;
            if (!script->reconciled) co_return false;
            co_await reported_();
            co_return true;
        }

    private:
        std::shared_ptr<UpdateScript> script_;
        ReleaseUpdateServices::StatusReported reported_;
    };
};

class ReleaseUpdateTest : public ::testing::Test {
protected:
    std::shared_ptr<MacAppDelegate> launch(bool withServices = true) {
        auto context = h.context();
        context.makeControlPanel = [this](auto&&...) { return panel; };
        if (withServices) context.releaseUpdates = script->services(script);
        delegate = MacAppDelegate::make(std::move(context));
        delegate->applicationDidFinishLaunching();
        // Asked for at once: the control panel hears everything from the start.
        delegate->openControlPanelFromPetMenu();
        h.settle();
        return delegate;
    }
    void TearDown() override {
        if (delegate) h.quit(delegate);
    }
    int releaseStatusEvents() const { return panel->count("shell.changed", "release_status"); }
    int logLines(std::string_view prefix) const {
        int n = 0;
        for (const auto& line : h.log.lines()) n += line.starts_with(prefix) ? 1 : 0;
        return n;
    }
    std::filesystem::path releasesDirectory() const {
        const auto scope = DesktopPersistenceScopes::current(DelegateAccess::context(*delegate).mainBundle,
                                                             DelegateAccess::context(*delegate).environment);
        return *releaseUpdatesDirectory(h.dataHome(), scope);
    }
    template <class T>
    async::TaskHandle<T> start(async::Task<T> task) {
        return async::spawn(*h.slots.window.main, std::move(task));
    }

    AppHarness h;
    std::shared_ptr<UpdateScript> script = std::make_shared<UpdateScript>();
    std::shared_ptr<RecordingControlPanel> panel = std::make_shared<RecordingControlPanel>();
    std::shared_ptr<MacAppDelegate> delegate;
};

TEST_F(ReleaseUpdateTest, AnUpdateFinishedSinceTheLastRunIsReportedOnceAndNothingIsChecked) {
    script->reconciled = true;
    launch();
    EXPECT_EQ(script->reconcilerDirectories, (std::vector<std::filesystem::path>{releasesDirectory()}));
    EXPECT_EQ(script->reconciles, 1);
    EXPECT_EQ(script->checks, 0);
    EXPECT_EQ(releaseStatusEvents(), 1);
    EXPECT_EQ(logLines("Plovtern completed update reconciled"), 1);
}

TEST_F(ReleaseUpdateTest, WithoutAFinishedUpdateTheStartUpChecksOnceAndEachStatusReachesThePanel) {
    launch();
    EXPECT_EQ(script->reconciles, 1);
    EXPECT_EQ(script->checks, 1);
    EXPECT_EQ(script->checksFinished, 1);
    // "checking", then the answer; the workflows started the check once.
    EXPECT_EQ(releaseStatusEvents(), 2);
    ASSERT_EQ(script->coordinators.size(), 1U);
    // The check looks for a verified package of the announced release in the releases directory.
    EXPECT_EQ(script->coordinators[0].packageDirectory, releasesDirectory());
    EXPECT_NE(updateChecksOf(*delegate).startupUpdateCheckCoordinator(), nullptr);
    DelegateAccess::startDesktopWorkflowsIfNeeded(*delegate, DelegateAccess::apiClient(*delegate), releasesDirectory());
    h.settle();
    EXPECT_EQ(script->checks, 1);
    EXPECT_EQ(logLines("Plovtern update check"), 0);
}

TEST_F(ReleaseUpdateTest, WithoutAReleasesDirectoryTheStartUpStillChecksWithoutReconciling) {
    launch();
    const int reconciles = script->reconciles;
    updateChecksOf(*delegate).startUpdateCheck(DelegateAccess::apiClient(*delegate), std::nullopt);
    h.settle();
    EXPECT_EQ(script->reconciles, reconciles);
    EXPECT_EQ(script->checks, 2);
}

TEST_F(ReleaseUpdateTest, AStartUpCheckThatEndsEarlyLogsWhy) {
    struct Case {
        const char* name;
        double checkSeconds;
        bool checkFails;
        bool cancellationAsFailure;
        bool quitInstead;  // else a second start
        const char* line;
    };
    const Case cases[] = {
        {"second start", 10, false, false, false, "Plovtern update check cancelled"},
        {"quit", 10, false, false, true, "Plovtern update check cancelled"},
        {"cancellation reported as a failure", 10, false, true, false, "Plovtern update check cancelled"},
        {"failure", 0, true, false, false,
         "Plovtern update check failed: network_unavailable: The cloud API cannot be reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness local;
        auto localScript = std::make_shared<UpdateScript>();
        localScript->checkSeconds = c.checkSeconds;
        localScript->checkFails = c.checkFails;
        localScript->cancellationAsFailure = c.cancellationAsFailure;
        auto context = local.context();
        context.releaseUpdates = localScript->services(localScript);
        const auto launched = MacAppDelegate::make(std::move(context));
        launched->applicationDidFinishLaunching();
        local.advanceBy(1);
        const auto first = updateChecksOf(*launched).startupUpdateTask();
        if (c.checkSeconds > 0) {
            ASSERT_TRUE(first.valid());
            ASSERT_FALSE(first.isDone());
            if (c.quitInstead) {
                local.quit(launched);
            } else {
                localScript->checkSeconds = 0;
                updateChecksOf(*launched).startUpdateCheck(DelegateAccess::apiClient(*launched), std::nullopt);
            }
            EXPECT_TRUE(first.isCancelled());
        }
        local.advanceBy(1);
        int matching = 0, others = 0;
        for (const auto& line : local.log.lines()) {
            if (!line.starts_with("Plovtern update check")) continue;
            (line == c.line ? matching : others) += 1;
        }
        EXPECT_EQ(matching, 1);
        EXPECT_EQ(others, 0);
        if (!c.quitInstead) {
            // The second start's check ran on to its answer.
            EXPECT_EQ(localScript->checksFinished, c.checkFails ? 0 : 1);
            local.quit(launched);
        }
    }
}

TEST_F(ReleaseUpdateTest, ACheckFromThePanelWhileTheStartUpCheckRunsIsASecondIndependentCheck) {
    script->checkSeconds = 5;
    launch();
    const auto startup = updateChecksOf(*delegate).startupUpdateTask();
    ASSERT_FALSE(startup.isDone());
    h.advanceBy(2);
    script->answer = statusOf(DesktopReleaseStatusState::available, "available");
    const auto asked = start(updateChecksOf(*delegate).checkForReleaseUpdate(DelegateAccess::apiClient(*delegate)));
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

TEST_F(ReleaseUpdateTest, ADownloadSendsEachStepAndStatusToThePanelInOrder) {
    launch();
    script->steps = {stepOf(ReleaseUpdateDownloadState::downloading, 512, 1024),
                     stepOf(ReleaseUpdateDownloadState::ready, 1024, 1024)};
    panel->events.clear();
    const auto download = start(
        updateChecksOf(*delegate).downloadReleaseUpdate(DelegateAccess::apiClient(*delegate), releasesDirectory()));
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

TEST_F(ReleaseUpdateTest, ADownloadWithoutAReleasesDirectoryFailsBeforeAnyRequest) {
    launch();
    const auto made = script->coordinators.size();
    const auto download =
        start(updateChecksOf(*delegate).downloadReleaseUpdate(DelegateAccess::apiClient(*delegate), std::nullopt));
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

TEST_F(ReleaseUpdateTest, WithoutTheUpdateServicesNothingIsCheckedAndThePanelsRequestsFail) {
    launch(false);
    EXPECT_FALSE(updateChecksOf(*delegate).startupUpdateTask().valid());
    EXPECT_EQ(updateChecksOf(*delegate).startupUpdateCheckCoordinator(), nullptr);
    EXPECT_EQ(logLines("Plovtern update check"), 0);
    const auto check = start(updateChecksOf(*delegate).checkForReleaseUpdate(DelegateAccess::apiClient(*delegate)));
    const auto download = start(
        updateChecksOf(*delegate).downloadReleaseUpdate(DelegateAccess::apiClient(*delegate), releasesDirectory()));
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

TEST_F(ReleaseUpdateTest, TheCallbacksNeverKeepTheControlPanelAlive) {
    launch();
    const auto reported = updateChecksOf(*delegate).releaseStatusReportedHandler();
    const std::weak_ptr<RecordingControlPanel> weakPanel = panel;
    DelegateAccess::useControlPanelForTesting(*delegate, nullptr);
    panel = std::make_shared<RecordingControlPanel>();
    // The coordinator of the start-up check still holds its callback.
    EXPECT_TRUE(weakPanel.expired());
    const auto afterwards = start(reported());
    h.settle();
    EXPECT_TRUE(afterwards.isDone());
    EXPECT_EQ(releaseStatusEvents(), 0);
}

TEST(ReleaseUpdateValues, StatusJSONLeavesAbsentMembersOut) {
    DesktopReleaseStatus status;
    status.state = DesktopReleaseStatusState::available;
    status.title = "t";
    status.message = "m";
    status.required = true;
    EXPECT_EQ(status.jsonValue(), JSONValue(JSONValue::Object{{"state", JSONValue("available")},
                                                              {"title", JSONValue("t")},
                                                              {"message", JSONValue("m")},
                                                              {"required", JSONValue(true)}}));
    status.version = "1.4.2";
    status.checkedAt = "2026-03-05T08:09:10.123Z";
    status.packageReadyAt = "2026-03-05T08:10:00.000Z";
    const auto object = *status.jsonValue().object();
    EXPECT_EQ(object.size(), 7U);
    EXPECT_EQ(object.at("packageReadyAt"), JSONValue("2026-03-05T08:10:00.000Z"));
    for (const auto state :
         {DesktopReleaseStatusState::idle, DesktopReleaseStatusState::checking, DesktopReleaseStatusState::available,
          DesktopReleaseStatusState::ready, DesktopReleaseStatusState::completed, DesktopReleaseStatusState::failed}) {
        EXPECT_EQ(desktopReleaseStatusStateFromString(toString(state)), state);
    }
    EXPECT_EQ(desktopReleaseStatusStateFromString("Idle"), std::nullopt);
}

TEST(ReleaseUpdateValues, DownloadProgressPayloadKeepsThePercentageInRange) {
    struct Case {
        std::int64_t downloaded, total;
        double percent;
    };
    const Case cases[] = {{0, 0, 0}, {5, 0, 0}, {5, -1, 0}, {256, 1024, 25}, {2048, 1024, 100}, {-5, 1024, 0}};
    for (const auto& c : cases) {
        const auto payload =
            releaseDownloadProgressPayload(stepOf(ReleaseUpdateDownloadState::downloading, c.downloaded, c.total));
        EXPECT_EQ(*payload.object()->at("progressPercent").number(), c.percent) << c.downloaded << "/" << c.total;
        EXPECT_FALSE(payload.object()->contains("errorCode"));
    }
    auto failed = stepOf(ReleaseUpdateDownloadState::failed, 0, 10);
    failed.errorCode = "release_download_failed";
    failed.errorMessage = "Release package download failed";
    failed.errorDetails = JSONValue(JSONValue::Object{{"status", JSONValue(404)}});
    const auto payload = *releaseDownloadProgressPayload(failed).object();
    EXPECT_EQ(payload.at("kind"), JSONValue("release.download"));
    EXPECT_EQ(payload.at("state"), JSONValue("failed"));
    EXPECT_EQ(payload.at("errorCode"), JSONValue("release_download_failed"));
    EXPECT_EQ(payload.at("errorDetails"), JSONValue(JSONValue::Object{{"status", JSONValue(404)}}));
    EXPECT_EQ(payload.at("totalBytes"), JSONValue(10));
}

}  // namespace
}  // namespace plovtern
