/*
 * Launches a delegate whose release update services are a script, then checks what the start-up
 * does about updates and what the control panel and the log receive. The fixture's launch puts the
 * script and a recording panel into the context before the delegate is made, and the tests read
 * the counts those two collect. Start-up reconciles first, and only when that finds no finished
 * update does it run a check. The last two tests need no delegate: they pin the JSON of a release
 * status and of a download's progress.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/AppTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "app/ReleaseUpdateTesting.hpp"
#include "app/StartupSupport.hpp"

namespace plovtern {
namespace {

using namespace testing;

// The launched delegate's release update checks.
ReleaseUpdateChecks& updateChecksOf(const MacAppDelegate& delegate) {
    return *DelegateAccess::releaseUpdateChecks(delegate);
}

class ReleaseUpdateTest : public ::testing::Test {
protected:
    // The context is moved into the delegate, so the panel and the script must be in place before
    // make. The closing settle lets the start-up work run, which is why tests can read the
    // script's counts straight after this returns.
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
    // A test that launches a delegate of its own leaves this member null, and then there is
    // nothing to quit here.
    void TearDown() override {
        if (delegate) h.quit(delegate);
    }
    int releaseStatusEvents() const { return panel->count("shell.changed", "release_status"); }
    // Matches by prefix, so a line that carries details after the prefix is counted as well.
    int logLines(std::string_view prefix) const {
        int n = 0;
        for (const auto& line : h.log.lines()) n += line.starts_with(prefix) ? 1 : 0;
        return n;
    }
    // Works the directory out from the delegate's own context, so it needs launch() to have run:
    // before that the delegate is null.
    std::filesystem::path releasesDirectory() const {
        const auto scope = DesktopPersistenceScopes::current(DelegateAccess::context(*delegate).mainBundle,
                                                             DelegateAccess::context(*delegate).environment);
        return *releaseUpdatesDirectory(h.dataHome(), scope);
    }
    template <class T>
    async::TaskHandle<T> start(async::Task<T> task) {
        return async::spawn(*h.slots.window.main, std::move(task));
    }

    // Declared first and so destroyed last: the delegate, panel and script are released while the
    // harness still exists.
    AppHarness h;
    std::shared_ptr<UpdateScript> script = std::make_shared<UpdateScript>();
    std::shared_ptr<RecordingControlPanel> panel = std::make_shared<RecordingControlPanel>();
    std::shared_ptr<MacAppDelegate> delegate;
};

// With reconciled set, the finished update is the whole story of the start-up: one status event,
// one log line and no check.
TEST_F(ReleaseUpdateTest, AnUpdateFinishedSinceTheLastRunIsReportedOnceAndNothingIsChecked) {
    script->reconciled = true;
    launch();
    // Comparing the whole list also shows that a reconciler was asked for exactly once.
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
    // A service-ready signal that comes after the start-up check must not start another one, so
    // the count of checks stays at 1.
    makeDelegateControlPanelWindowCommands(*delegate, DelegateAccess::services(*delegate).apiClient,
                                           releasesDirectory())
        .onServiceReady();
    h.settle();
    EXPECT_EQ(script->checks, 1);
    EXPECT_EQ(logLines("Plovtern update check"), 0);
}

TEST_F(ReleaseUpdateTest, AQuitCancelsTheStartUpCheckAndLogsWhy) {
    // The other ways a start-up check ends early are the release update checks' own (ReleaseUpdateChecksTests).
    AppHarness local;
    // The check is scripted to last 10 s and the quit comes after 1 s, so it is certain to be
    // still running when it is cancelled.
    auto localScript = std::make_shared<UpdateScript>();
    localScript->checkSeconds = 10;
    auto context = local.context();
    context.releaseUpdates = localScript->services(localScript);
    const auto launched = MacAppDelegate::make(std::move(context));
    launched->applicationDidFinishLaunching();
    local.advanceBy(1);
    // The handle is taken before the quit so that the same task can be asked afterwards whether it
    // was cancelled.
    const auto first = updateChecksOf(*launched).startupUpdateTask();
    ASSERT_TRUE(first.valid());
    ASSERT_FALSE(first.isDone());
    local.quit(launched);
    EXPECT_TRUE(first.isCancelled());
    local.advanceBy(1);
    // Two counters, because one cancelled line is not enough: no other line about the check, such
    // as a failure, may appear beside it.
    int matching = 0, others = 0;
    for (const auto& line : local.log.lines()) {
        if (!line.starts_with("Plovtern update check")) continue;
        (line == "Plovtern update check cancelled" ? matching : others) += 1;
    }
    EXPECT_EQ(matching, 1);
    EXPECT_EQ(others, 0);
}
TEST(ReleaseUpdateValues, StatusJSONLeavesAbsentMembersOut) {
    DesktopReleaseStatus status;
    status.state = DesktopReleaseStatusState::available;
    status.title = "t";
    status.message = "m";
    status.required = true;
    // The comparison covers the whole object, so version, checkedAt and packageReadyAt must be
    // missing, not present as null.
    EXPECT_EQ(status.jsonValue(), JSONValue(JSONValue::Object{{"state", JSONValue("available")},
                                                              {"title", JSONValue("t")},
                                                              {"message", JSONValue("m")},
                                                              {"required", JSONValue(true)}}));
    status.version = "1.4.2";
    status.checkedAt = "2026-03-05T08:09:10.123Z";
    status.packageReadyAt = "2026-03-05T08:10:00.000Z";
    const auto object = *status.jsonValue().object();
    // Four members from the first comparison plus the three set since.
    EXPECT_EQ(object.size(), 7U);
    EXPECT_EQ(object.at("packageReadyAt"), JSONValue("2026-03-05T08:10:00.000Z"));
    for (const auto state :
         {DesktopReleaseStatusState::idle, DesktopReleaseStatusState::checking, DesktopReleaseStatusState::available,
          DesktopReleaseStatusState::ready, DesktopReleaseStatusState::completed, DesktopReleaseStatusState::failed}) {
        EXPECT_EQ(desktopReleaseStatusStateFromString(toString(state)), state);
    }
    // Names are matched by exact case: each state survives the round trip above, while "Idle"
    // gives no state.
    EXPECT_EQ(desktopReleaseStatusStateFromString("Idle"), std::nullopt);
}

TEST(ReleaseUpdateValues, DownloadProgressPayloadKeepsThePercentageInRange) {
    struct Case {
        std::int64_t downloaded, total;
        double percent;
    };
    // A total of 0 or -1 gives 0 percent. 256 of 1024 gives 25, 2048 of 1024 would be 200 and is
    // held at 100, and -5 bytes is raised to 0.
    const Case cases[] = {{0, 0, 0}, {5, 0, 0}, {5, -1, 0}, {256, 1024, 25}, {2048, 1024, 100}, {-5, 1024, 0}};
    for (const auto& c : cases) {
        const auto payload =
            releaseDownloadProgressPayload(stepOf(ReleaseUpdateDownloadState::downloading, c.downloaded, c.total));
        EXPECT_EQ(*payload.object()->at("progressPercent").number(), c.percent) << c.downloaded << "/" << c.total;
        EXPECT_FALSE(payload.object()->contains("errorCode"));
    }
    // A failed step carries its error members next to the usual ones, and the total of 10 bytes is
    // still reported. The loop above showed that a step without an error has no errorCode at all.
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
