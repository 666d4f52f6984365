// Recognising an installed update at start-up, against the fake cloud service and real files.

#include <gtest/gtest.h>

#include <functional>

#include "platform/async/Async.hpp"
#include "support/AbandonedTemporaries.hpp"
#include "support/CapturedLog.hpp"
#include "updates/CompletedReleaseUpdateReconciler.hpp"
#include "updates/ReleaseUpdateTesting.hpp"

using namespace plovtern;
using namespace plovtern::testing;

namespace {

// Builds reconcilers over the record store, fake service and folders that come from the base
// fixture. GoogleTest constructs a new fixture object for each TEST_F, so state builds up only
// between the rows of one table.
class CompletedReleaseUpdateReconcilerTest : public ReleaseCycleTest {
protected:
    // Each call wires a new reconciler to the same store, so calling it twice in a test acts as
    // two starts over the same files. With withReporter false, statusReporter keeps its default,
    // which is a different case from a reporter that is signed out.
    std::shared_ptr<CompletedReleaseUpdateReconciler> reconciler(std::string version, std::string build,
                                                                 bool signedIn = true, bool withReporter = true) {
        auto result = std::make_shared<CompletedReleaseUpdateReconciler>();
        result->store = store();
        if (withReporter) result->statusReporter = client(signedIn);
        // Version and build are captured by copy because the provider can run after this
        // function's parameters are gone.
        result->currentInputProvider = [version, build] {
            DesktopUpdateCheckInput input;
            input.architecture = "x64";
            input.channel = "stable";
            input.currentVersion = version;
            input.currentBuild = build;
            return input;
        };
        // The closure holds its own copy of the reportedCalls handle instead of capturing the
        // fixture.
        result->onStatusReported = [calls = reportedCalls] { return recordCall(calls); };
        result->workExecutor = work;
        return result;
    }

    // A pending package of 1.3.0 build 42, as the download before the install left it.
    void pendingInstall() {
        DesktopUpdateRelease installed;
        installed.version = "1.3.0";
        installed.build = "42";
        installed.channel = "stable";
        installed.sizeBytes = static_cast<std::int64_t>(packageBytes.size());
        // The digest is taken from a scratch file in the root folder, so the updates folder lists
        // only the package and its record.
        writeAtomically(root / "digest", packageBytes);
        installed.sha256 = lowercaseHex(sha256OfFile(root / "digest"));
        pendingPackage(installed, "2026-03-01T10:00:00.000Z");
    }

    // Capturing begins when the fixture is constructed, before the test body runs a reconciler.
    CapturedLog log;
};

// Version and build must both match: 1.3.0 build 41 and 1.2.9 build 42 each leave the 1.3.0 build
// 42 record alone. Reconciling does not depend on the report, since the signed-out and
// reporterless rows still return true.
TEST_F(CompletedReleaseUpdateReconcilerTest, OnlyARecordOfTheRunningVersionAndBuildIsReconciled) {
    struct Case {
        const char* name;
        bool pending;
        std::string version;
        std::string build;
        bool signedIn;
        bool withReporter;
        bool reconciled;
        std::vector<std::string> sent;  // the states the cloud received
        std::size_t callbacks;
    };
    // The last two columns part ways when signed out: no state reaches the cloud, yet the callback
    // runs once. Without a reporter there is neither a state nor a callback.
    const std::vector<Case> cases{
        {"no record", false, "1.3.0", "42", true, true, false, {}, 0},
        {"another build", true, "1.3.0", "41", true, true, false, {}, 0},
        {"another version", true, "1.2.9", "42", true, true, false, {}, 0},
        {"the installed update", true, "1.3.0", "42", true, true, true, {"completed"}, 1},
        {"the installed update, signed out", true, "1.3.0", "42", false, true, true, {}, 1},
        {"the installed update, no reporter", true, "1.3.0", "42", true, false, true, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so the folder is emptied first. The received statuses and
        // recorded calls cannot be reset this way, so their counts are noted and only the growth
        // is compared.
        std::filesystem::remove_all(updates);
        if (c.pending) pendingInstall();
        const auto before = entriesOf(updates);
        const auto sentBefore = service.releaseStatuses().size();
        const auto callsBefore = reportedCalls->values().size();

        // Waiting inside the same expression keeps the temporary shared_ptr, and with it the
        // reconciler, alive until the task has finished.
        const bool reconciled =
            async::spawn(caller, reconciler(c.version, c.build, c.signedIn, c.withReporter)->reconcile()).wait();

        EXPECT_EQ(reconciled, c.reconciled);
        // A reconciled update leaves nothing; any other record stays for the installer.
        EXPECT_EQ(entriesOf(updates), c.reconciled ? std::vector<std::string>{} : before);
        const auto statuses = service.releaseStatuses();
        std::vector<std::string> sent;
        // Starts at the count noted before the run, so states sent by earlier rows are not counted
        // again.
        for (auto i = sentBefore; i < statuses.size(); ++i) sent.push_back(statuses[i].value("state", ""));
        EXPECT_EQ(sent, c.sent);
        // A row that sent something also owns the last status, so back() is valid here and belongs
        // to this row.
        if (!c.sent.empty()) {
            EXPECT_EQ(statuses.back().value("title", ""), "更新已完成");
            EXPECT_EQ(statuses.back().value("message", ""), "当前已是 1.3.0");
            EXPECT_EQ(statuses.back()["version"], "1.3.0");
            EXPECT_EQ(statuses.back()["required"], false);
            EXPECT_FALSE(statuses.back().contains("packageReadyAt"));
        }
        EXPECT_EQ(reportedCalls->values().size() - callsBefore, c.callbacks);
    }
}

// A record that cannot be loaded is of no use to anyone: it is cleared and the start-up check goes on.
TEST_F(CompletedReleaseUpdateReconcilerTest, ARecordThatCannotBeLoadedIsClearedInsteadOfStoppingTheStartUp) {
    // spoil runs after a valid package and record are in place, and left lists what may remain in
    // the updates folder afterwards.
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::vector<std::string> left;
    };
    // Only the record is discarded. The package file stays wherever it still exists, so the row
    // that deletes the package ends with an empty folder.
    const std::vector<Case> cases{
        {"undecodable record", [&] { writeAtomically(store().metadataURL(), "{\"version\": "); }, {packageName}},
        {"package removed by hand", [&] { std::filesystem::remove(updates / packageName); }, {}},
        {"another schema version",
         [&] {
             auto text = readFile(store().metadataURL());
             // The pattern relies on the record's indented form, with one space after the colon. A
             // failed ASSERT_NE returns from this lambda only, so the loop would go on with the
             // record unchanged.
             const auto at = text.find("\"schemaVersion\": 1");
             ASSERT_NE(at, std::string::npos);
             // 18 is the length of the matched text: 15 characters for the quoted key, then the
             // colon, the space and the digit.
             text.replace(at, 18, "\"schemaVersion\": 9");
             writeAtomically(store().metadataURL(), text);
         },
         {packageName}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(updates);
        pendingInstall();
        c.spoil();

        const bool reconciled = async::spawn(caller, reconciler("1.3.0", "42")->reconcile()).wait();

        EXPECT_FALSE(reconciled);
        EXPECT_EQ(entriesOf(updates), c.left);
        EXPECT_TRUE(log.contains("Plovtern discarded unreadable update handoff: "));
    }
    // Checked once after the loop, because none of the three rows may report a completed update.
    EXPECT_TRUE(service.releaseStatuses().empty());
}

// The update is complete once its files are gone, whatever the cloud makes of the report.
TEST_F(CompletedReleaseUpdateReconcilerTest, ARefusedCompletedReportStillReconcilesTheUpdate) {
    // Makes the status endpoint answer 500, so the report fails after the client has sent it.
    server.route("PUT", "/api/v1/desktop/releases/status", [](const FakeRequest&) {
        return FakeCloudServer::failure(500, "internal_error", "The status store is down");
    });
    pendingInstall();

    const bool reconciled = async::spawn(caller, reconciler("1.3.0", "42")->reconcile()).wait();

    EXPECT_TRUE(reconciled);
    EXPECT_TRUE(entriesOf(updates).empty());
    // The callback stays silent after a refused report, although the update itself counts as
    // reconciled.
    EXPECT_TRUE(reportedCalls->values().empty());
    EXPECT_TRUE(log.contains("Plovtern completed update status was not reported: "));
    // The next start finds nothing to reconcile.
    EXPECT_FALSE(async::spawn(caller, reconciler("1.3.0", "42")->reconcile()).wait());
}

// A kill during a save of the hand-off record leaves the save's hidden temporary among the downloads; the start-up
// reconciliation, the record's first reader in a run, removes it and nothing else.
TEST_F(CompletedReleaseUpdateReconcilerTest, TheStartUpRemovesWhatAnInterruptedRecordSaveLeft) {
    pendingInstall();
    const auto planted = plantAtomicTemporaries(store().metadataURL(), AtomicTemporaryName::hidden);

    // Version and build both differ from the pending 1.3.0 build 42, so the run removes no package
    // or record of its own and any change in the folder comes from the clean-up alone.
    EXPECT_FALSE(async::spawn(caller, reconciler("1.2.9", "41")->reconcile()).wait());

    expectOnlyTheAbandonedTemporaryRemoved(planted);
    EXPECT_TRUE(log.contains(planted.abandoned.filename().string()));
    EXPECT_TRUE(store().load().has_value()) << "the record itself stays for the installer";
}

}  // namespace
