// The release check and the on-demand download against the fake cloud service, with real files.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "policy/DesktopBridgeFailure.hpp"
#include "updates/ReleaseUpdateTesting.hpp"
#include "updates/StartupUpdateCheckCoordinator.hpp"

using namespace plovtern;
using namespace plovtern::testing;
using Kind = StartupUpdateCheckStatus::Kind;
using nlohmann::json;

namespace {

// A free coroutine with by-value parameters: both are copied into the coroutine frame. The logger
// lambda only calls it. If the lambda were itself the coroutine, its captures would live in the
// closure and could be gone before the body runs.
async::Task<void> recordLine(std::shared_ptr<Recorded<std::string>> lines, std::string line) {
    lines->add(std::move(line));
    co_return;
}

// Same shape as recordLine, for the same lifetime reason. The progress handlers below return its
// task.
async::Task<void> recordProgress(std::shared_ptr<Recorded<ReleaseUpdateDownloadProgress>> steps,
                                 ReleaseUpdateDownloadProgress progress) {
    steps->add(std::move(progress));
    co_return;
}

// Built from sys_days, so the instant is UTC and does not depend on the machine's time zone. It
// differs from the preparedAt text of the pending packages, which lets the tests tell a kept
// package from one recorded during the run.
std::chrono::system_clock::time_point fixedTime() {
    using namespace std::chrono;
    return sys_days{year{2026} / 3 / 5} + hours{8} + minutes{9} + seconds{10} + milliseconds{123};
}

// The failure a task ended with, as a bridge failure's message or what() of anything else.
template <class F>
std::optional<std::string> failureOf(F&& run) {
    // The result of run is dropped, so a caller that needs it assigns it inside the lambda.
    // Something thrown that is neither a bridge failure nor a std::exception passes through to the
    // test.
    try {
        run();
    } catch (const DesktopBridgeFailure& failure) {
        return failure.message;
    } catch (const std::exception& failure) {
        return std::string(failure.what());
    }
    // Nothing was thrown. Comparing this empty value with an expected message is unequal, so a
    // missing failure is noticed as well as a wrong one.
    return std::nullopt;
}

// Wires a coordinator to the base fixture's fake server and records what its callbacks receive.
// The recorders and the server's request list keep growing through a test, so tests that loop over
// cases note the sizes first and look only at what a case added.
class StartupUpdateCheckCoordinatorTest : public ReleaseCycleTest {
protected:
    // The defaults give a signed-in check with a reporter and no package directory. Tests that
    // involve a pending or downloaded package turn withStore on.
    struct Options {
        bool withStore = false;
        bool signedIn = true;
        bool withReporter = true;
    };

    // Returns a new coordinator on each call, so a case in a loop starts without anything an
    // earlier coordinator remembered. What does carry over is the fake server, the recorders and
    // the updates directory, which the tests reset or measure themselves.
    std::shared_ptr<StartupUpdateCheckCoordinator> coordinator(Options options) {
        auto result = std::make_shared<StartupUpdateCheckCoordinator>();
        const auto api = client();
        result->updateChecker = api;
        // Signed out, the reporter has no access token.
        if (options.withReporter) result->statusReporter = options.signedIn ? api : client(false);
        // The running application is build 141 of 1.4.1, while the release announced in these
        // tests is build 142 of 1.4.2.
        result->inputProvider = [] {
            DesktopUpdateCheckInput input;
            input.architecture = "x64";
            input.channel = "stable";
            input.currentVersion = "1.4.1";
            input.currentBuild = "141";
            return input;
        };
        // With a constant clock, checkedAt and preparedAt can be compared for equality with now
        // instead of within a tolerance.
        result->dateProvider = fixedTime;
        // The init-capture copies the shared pointer instead of capturing this, so the recorder
        // stays alive as long as the logger does, even in work that is still unwinding after a
        // cancellation.
        result->logger = [lines = lines](std::string line) { return recordLine(lines, std::move(line)); };
        result->onStatusReported = [calls = reportedCalls] { return recordCall(calls); };
        result->workExecutor = work;
        // The downloader and the hand-off store are set together: one puts the package into
        // updates, the other keeps the record describing it, and the tests expect both in that one
        // directory.
        if (options.withStore) {
            result->packageDownloader =
                ReleaseUpdatePackageDownloader{api, updates, DesktopPolicyProvider::fallback(), work};
            result->installHandoffStore = store();
        }
        return result;
    }

    // Runs the check to its end on the calling thread and lets its failure out as an exception.
    // Tests that must act in the middle of the work use async::spawn instead.
    StartupUpdateCheckOutcome check(const std::shared_ptr<StartupUpdateCheckCoordinator>& subject) {
        return run(subject->performCheckWithOutcome(true));
    }

    // Like check, but for the on-demand path, with each progress step kept in steps in the order
    // it arrived.
    DesktopReleaseStatus download(const std::shared_ptr<StartupUpdateCheckCoordinator>& subject) {
        StartupUpdateCheckCoordinating::ProgressHandler onProgress = [steps = steps](ReleaseUpdateDownloadProgress p) {
            return recordProgress(steps, std::move(p));
        };
        return run(subject->downloadOnDemand(onProgress));
    }

    // Counts since the start of the test, not since the last call. A case takes the difference: 0
    // means the package on disk was reused, 1 means it was fetched once.
    std::size_t packageRequests() const {
        std::size_t count = 0;
        for (const auto& request : server.requests()) count += request.path == packagePath ? 1 : 0;
        return count;
    }

    std::string recordName() const { return store().metadataFileName; }

    std::shared_ptr<Recorded<std::string>> lines = std::make_shared<Recorded<std::string>>();
    std::shared_ptr<Recorded<ReleaseUpdateDownloadProgress>> steps =
        std::make_shared<Recorded<ReleaseUpdateDownloadProgress>>();
    // The text form of the fixed clock. A timestamp equal to this was made during the test; one
    // equal to a case's preparedAt came from the stored record.
    const std::string now = releaseTimestamp(fixedTime());
};

// Builds an expected progress value for version 1.4.2. Fields not set here, such as errorCode and
// errorMessage, keep their defaults.
ReleaseUpdateDownloadProgress step(ReleaseUpdateDownloadState state, std::int64_t downloaded, std::int64_t total,
                                   bool required = false) {
    ReleaseUpdateDownloadProgress progress;
    progress.state = state;
    progress.version = "1.4.2";
    progress.required = required;
    progress.downloadedBytes = downloaded;
    progress.totalBytes = total;
    return progress;
}

TEST_F(StartupUpdateCheckCoordinatorTest, EachReplyGivesItsOutcomeAndItsStatusesInOrder) {
    // The returned JSON is kept so that a row can put a complete, valid release into a reply that
    // says no update is available.
    const auto releaseJSON = service.announceRelease(release());
    struct Case {
        const char* name;
        json reply;  // null: the announced release, mandatory when `required`
        bool required;
        std::optional<Kind> outcome;  // none: the check fails
        std::vector<std::string> states;
        std::string detail;  // the log line's end, or the failure's message
    };
    // A bare nullptr in the reply column becomes a JSON null and selects the announced release.
    // The second row shows which field decides: with updateAvailable false, neither the release
    // nor required true counts, and the answer is up to date and not required.
    const std::vector<Case> cases{
        {"no update",
         {{"updateAvailable", false}, {"required", false}, {"release", nullptr}},
         false,
         Kind::upToDate,
         {"checking", "idle"},
         "current app is up to date"},
        {"a release that is not available",
         {{"updateAvailable", false}, {"required", true}, {"release", releaseJSON}},
         false,
         Kind::upToDate,
         {"checking", "idle"},
         "current app is up to date"},
        {"available", nullptr, false, Kind::available, {"checking", "available"}, "version 1.4.2 is available"},
        {"mandatory", nullptr, true, Kind::required, {"checking", "available"}, "version 1.4.2 is required"},
        {"available without a release",
         {{"updateAvailable", true}, {"required", false}, {"release", nullptr}},
         false,
         std::nullopt,
         {"checking", "failed"},
         "Release update is missing release payload"},
        {"not a check reply",
         {{"updateAvailable", true}},
         false,
         std::nullopt,
         {"checking", "failed"},
         "Release update response is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row sets the service's reply anew, so no row depends on the one before it.
        if (c.reply.is_null()) {
            service.announceRelease(release("142", c.required));
        } else {
            service.answerReleaseCheck(c.reply);
        }
        const auto statusesBefore = service.releaseStatuses().size();
        const auto callsBefore = reportedCalls->values().size();
        const auto subject = coordinator({});
        std::optional<StartupUpdateCheckOutcome> outcome;
        // outcome is assigned only if the check returns, so after a failure it stays empty and
        // failure holds the message.
        const auto failure = failureOf([&] { outcome = check(subject); });

        const auto statuses = service.releaseStatuses();
        std::vector<std::string> states;
        // Takes only the states this row added. A status without a state becomes an empty string,
        // which shows up as a mismatch in the comparison below rather than as an exception.
        for (auto i = statusesBefore; i < statuses.size(); ++i) states.push_back(statuses[i].value("state", ""));
        EXPECT_EQ(states, c.states);
        // Every accepted report reached the control panel's callback.
        EXPECT_EQ(reportedCalls->values().size() - callsBefore, c.states.size());
        for (auto i = statusesBefore; i < statuses.size(); ++i) EXPECT_EQ(statuses[i]["checkedAt"], now);
        // A failing row has no outcome to inspect, so it ends here. The comparison also fails if
        // the check did not throw, because failure is then empty.
        if (!c.outcome) {
            EXPECT_EQ(failure, c.detail);
            continue;
        }
        // An assertion rather than an expectation, since the lines below dereference outcome,
        // which is empty if the check failed.
        ASSERT_EQ(failure, std::nullopt);
        EXPECT_EQ(outcome->updateStatus.kind, *c.outcome);
        EXPECT_EQ(lines->values().back(), "Plovtern update check finished: " + c.detail);
        // The status handed to the caller must be the same as the last one the cloud received,
        // field for field, so the two cannot drift apart.
        EXPECT_EQ(outcome->releaseStatus.jsonValue(), *JSONValue::fromAny(statuses.back()));
        EXPECT_EQ(outcome->releaseStatus.required, c.required);
        // The title is pinned only for a mandatory release, where it tells the user that the
        // application can be used again after the update.
        if (c.required) {
            EXPECT_EQ(outcome->releaseStatus.title, "需要更新后继续使用");
        }
    }
    // The check sent the running application's description.
    EXPECT_EQ(service.releaseChecks().back(), (json{{"platform", "macos"},
                                                    {"architecture", "x64"},
                                                    {"channel", "stable"},
                                                    {"currentVersion", "1.4.1"},
                                                    {"currentBuild", "141"}}));
}

TEST_F(StartupUpdateCheckCoordinatorTest, ACheckTheCloudRefusesReportsCheckFailedAndPassesTheFailureOn) {
    // Replaces the service's own handler for the check. The status route is left alone, so
    // "checking" and "failed" can still be recorded.
    server.route("POST", "/api/v1/desktop/releases/check", [](const FakeRequest&) {
        return FakeCloudServer::failure(503, "service_unavailable", "The release service is down");
    });
    const auto failure = failureOf([&] { check(coordinator({})); });
    // Only the presence of a failure is checked, not its text. What matters is that reporting
    // "failed" does not swallow it.
    EXPECT_NE(failure, std::nullopt);
    EXPECT_EQ(statusStates(), (std::vector<std::string>{"checking", "failed"}));
}

TEST_F(StartupUpdateCheckCoordinatorTest, WithoutAReporterNothingIsSentAndTheStatusIsStillAnswered) {
    service.announceRelease(release());
    // The two rounds are no reporter at all, and a reporter without an access token. signedIn is
    // the opposite of withReporter, so the first round has a signed-in checker and the second a
    // signed-out reporter.
    for (const bool withReporter : {false, true}) {
        SCOPED_TRACE(withReporter ? "signed out" : "no reporter");
        const auto callsBefore = reportedCalls->values().size();
        // Signed out, the reporter sends nothing but the callback still runs.
        const auto outcome = check(coordinator({.signedIn = !withReporter, .withReporter = withReporter}));
        EXPECT_EQ(outcome.releaseStatus.state, DesktopReleaseStatusState::available);
        // The two callbacks are for "checking" and "available". Without a reporter there is
        // nothing to call back about, hence 0.
        EXPECT_EQ(reportedCalls->values().size() - callsBefore, withReporter ? 2U : 0U);
    }
    // Covers both rounds: the callbacks counted above did not come from anything sent to the
    // cloud.
    EXPECT_TRUE(service.releaseStatuses().empty());
}

// The check reports "ready" only for a verified package of exactly the announced release; anything else
// pending is cleared and the plain outcome is reported.
TEST_F(StartupUpdateCheckCoordinatorTest, APendingPackageIsReadyOnlyWhenItIsTheAnnouncedReleaseAndVerified) {
    // Differs from the fixed clock, so a "ready" status shows whether packageReadyAt was taken
    // from the record or made anew.
    const std::string preparedAt = "2026-03-01T10:00:00.000Z";
    struct Case {
        const char* name;
        bool announce;  // false: no update
        bool required;
        // Receives the release as announced, so a case can prepare a matching package or spoil
        // exactly one aspect of it.
        std::function<void(const DesktopUpdateRelease&)> arrange;
        std::string state;
        std::vector<std::string> left;  // what stays in the directory; "record" is the hand-off record
    };
    const std::vector<Case> cases{
        {"verified package of the release",
         true,
         false,
         [&](const DesktopUpdateRelease& r) { pendingPackage(r, preparedAt); },
         "ready",
         {packageName, "record"}},
        {"verified package of a mandatory release",
         true,
         true,
         [&](const DesktopUpdateRelease& r) { pendingPackage(r, preparedAt, true); },
         "ready",
         {packageName, "record"}},
        {"package of another build",
         true,
         false,
         [&](DesktopUpdateRelease r) {
             // The release is taken by value, so the change stays out of the announced one. The
             // record then has the same version but build 141 instead of 142, which is enough to
             // refuse it.
             r.build = "141";
             pendingPackage(r, preparedAt);
         },
         "available",
         {}},
        {"truncated package",
         true,
         false,
         [&](const DesktopUpdateRelease& r) {
             pendingPackage(r, preparedAt);
             // The record still describes the full package, but only the first 1000 bytes are on
             // disk, so the size no longer fits.
             writeAtomically(updates / packageName, packageBytes.substr(0, 1000));
         },
         "available",
         {}},
        {"package with other bytes",
         true,
         false,
         [&](const DesktopUpdateRelease& r) {
             pendingPackage(r, preparedAt);
             // The length is kept the same on purpose: a size comparison would pass, so only the
             // content can give this package away.
             writeAtomically(updates / packageName, patternedBytes(packageBytes.size(), 7));
         },
         "available",
         {}},
        {"package removed by hand",
         true,
         false,
         [&](const DesktopUpdateRelease& r) {
             pendingPackage(r, preparedAt);
             // Leaves a record pointing to a file that is gone. The record must be cleared too,
             // hence the empty directory expected below.
             std::filesystem::remove(updates / packageName);
         },
         "available",
         {}},
        {"undecodable record",
         true,
         false,
         [&](const DesktopUpdateRelease& r) {
             pendingPackage(r, preparedAt);
             // The one case where the package file stays behind: the record is removed, but as it
             // cannot be read the file it named is not cleared with it.
             writeAtomically(store().metadataURL(), "{ not a record");
         },
         "available",
         {packageName}},
        {"no update any more",
         false,
         false,
         [&](const DesktopUpdateRelease& r) { pendingPackage(r, preparedAt); },
         "idle",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, since both the expected state and the directory
        // listing depend on it.
        std::filesystem::remove_all(updates);
        const auto announcedRelease = announced(release("142", c.required));
        // The release is announced first even for this case, because arrange needs one to build
        // the pending package from. The later call then turns the reply into "no update".
        if (!c.announce) service.announceNoUpdate();
        c.arrange(announcedRelease);

        const auto outcome = check(coordinator({.withStore = true}));

        EXPECT_EQ(toString(outcome.releaseStatus.state), c.state);
        EXPECT_EQ(service.releaseStatuses().back().value("state", ""), c.state);
        EXPECT_EQ(outcome.releaseStatus.required, c.required);
        if (c.state == "ready") {
            // The two times have different sources: packageReadyAt is when the package was
            // prepared, from the record, and checkedAt is the time of this check.
            EXPECT_EQ(outcome.releaseStatus.packageReadyAt, preparedAt);
            EXPECT_EQ(outcome.releaseStatus.checkedAt, now);
        }
        std::vector<std::string> left;
        // The rows write "record" as a placeholder, because the real file name comes from the
        // store. Sorting makes the comparison independent of the order used in a row.
        for (const auto& name : c.left) left.push_back(name == "record" ? recordName() : name);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(entriesOf(updates), left);
    }
}

TEST_F(StartupUpdateCheckCoordinatorTest, ACancelledCheckReportsNothingAfterChecking) {
    server.route("POST", "/api/v1/desktop/releases/check", [](const FakeRequest&) {
        auto reply = FakeCloudServer::ok({{"updateAvailable", false}, {"required", false}, {"release", nullptr}});
        // Long enough that the reply cannot arrive first on a normal run, so the cancellation
        // meets a request that is still waiting.
        reply.delaySeconds = 20;
        return reply;
    });
    const auto subject = coordinator({});
    const auto handle = async::spawn(caller, subject->performCheckWithOutcome(true));
    // Waits for the check request itself. Cancelling earlier could stop the work before "checking"
    // was reported, and the expected list would then vary from run to run.
    ASSERT_TRUE(eventually([&] {
        for (const auto& request : server.requests()) {
            if (request.path == "/api/v1/desktop/releases/check") return true;
        }
        return false;
    }));
    handle.cancel();
    EXPECT_THROW(handle.wait(), async::TaskCancelled);
    // A cancellation is not a failure: neither "failed" nor "idle" may follow, or the control
    // panel would show the result of a check that nobody finished.
    EXPECT_EQ(statusStates(), (std::vector<std::string>{"checking"}));
    EXPECT_EQ(reportedCalls->values().size(), 1U);
}

// ---- On-demand download ----

TEST_F(StartupUpdateCheckCoordinatorTest, AFreshDownloadReportsItsProgressAndRecordsTheVerifiedPackage) {
    for (const bool required : {false, true}) {
        SCOPED_TRACE(required ? "mandatory" : "optional");
        // Without this the second round would find the package of the first and could reuse it
        // instead of downloading.
        std::filesystem::remove_all(updates);
        const auto callsBefore = reportedCalls->values().size();
        const auto statusesBefore = service.releaseStatuses().size();
        const auto stepsBefore = steps->values().size();
        const auto releaseValue = announced(release("142", required));
        const auto size = releaseValue.sizeBytes;

        const auto status = download(coordinator({.withStore = true}));

        // Both times are now, since the package was prepared and the status made under the same
        // fixed clock.
        EXPECT_EQ(status, DesktopReleaseStatus::ready(releaseValue, required, now, now));
        // No "checking": the only status is "ready", and it reached the control panel.
        const auto statuses = service.releaseStatuses();
        ASSERT_EQ(statuses.size(), statusesBefore + 1);
        EXPECT_EQ(*JSONValue::fromAny(statuses.back()), status.jsonValue());
        EXPECT_EQ(reportedCalls->values().size(), callsBefore + 1);

        auto progress = steps->values();
        progress.erase(progress.begin(), progress.begin() + static_cast<std::ptrdiff_t>(stepsBefore));
        // The smallest valid sequence has four steps: downloading at 0 bytes, one with bytes
        // counted, verifying and ready. It also guards the index from the end used below.
        ASSERT_GE(progress.size(), 4U);
        EXPECT_EQ(progress.front(), step(ReleaseUpdateDownloadState::downloading, 0, size, required));
        std::int64_t last = 0;
        // Covers the steps between the first and the last two. With 4 steps only index 1 is
        // visited. Writing i + 2 on the left avoids an unsigned subtraction that would wrap for a
        // short list.
        for (std::size_t i = 1; i + 2 < progress.size(); ++i) {
            EXPECT_EQ(progress[i].state, ReleaseUpdateDownloadState::downloading);
            EXPECT_EQ(progress[i].required, required);
            EXPECT_EQ(progress[i].totalBytes, size);
            // Equal values are allowed, so a repeated count is fine, but the count may not go back
            // or pass the total.
            EXPECT_GE(progress[i].downloadedBytes, last);
            EXPECT_LE(progress[i].downloadedBytes, size);
            last = progress[i].downloadedBytes;
        }
        EXPECT_EQ(progress[progress.size() - 2], step(ReleaseUpdateDownloadState::verifying, size, size, required));
        EXPECT_EQ(progress.back(), step(ReleaseUpdateDownloadState::ready, size, size, required));

        // Read back through a store rather than taken from the answer, to show that the record was
        // really saved.
        const auto record = store().load();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->version, "1.4.2");
        EXPECT_EQ(record->build, "142");
        EXPECT_EQ(record->required, required);
        EXPECT_EQ(record->packageFileName, packageName);
        EXPECT_EQ(record->preparedAt, now);
        EXPECT_EQ(readFile(updates / packageName), packageBytes);
        EXPECT_EQ(entriesOf(updates), (std::vector<std::string>{packageName, recordName()}));
        const auto logged = lines->values();
        EXPECT_NE(std::find(logged.begin(), logged.end(), "Plovtern update package verified: Plovtern-1.4.2.dmg"),
                  logged.end());
        // The hand-off line comes last, so the record is saved after the package has been
        // verified.
        EXPECT_EQ(logged.back(), "Plovtern update handoff saved: Plovtern-1.4.2.dmg");
    }
}

TEST_F(StartupUpdateCheckCoordinatorTest, OnlyAVerifiedPackageOfTheReleaseIsReusedAndAnythingElseIsDownloadedAgain) {
    const std::string preparedAt = "2026-03-01T10:00:00.000Z";
    struct Case {
        const char* name;
        std::function<void(const DesktopUpdateRelease&)> arrange;
        // Decides all expectations of a row: the ready time, the number of package requests and
        // the shape of the progress.
        bool reused;
    };
    const std::vector<Case> cases{
        {"verified package", [&](const DesktopUpdateRelease& r) { pendingPackage(r, preparedAt); }, true},
        {"truncated package",
         [&](const DesktopUpdateRelease& r) {
             pendingPackage(r, preparedAt);
             writeAtomically(updates / packageName, packageBytes.substr(0, packageBytes.size() / 2));
         },
         false},
        {"undecodable record",
         [&](const DesktopUpdateRelease& r) {
             pendingPackage(r, preparedAt);
             // Valid JSON, but an array instead of a record, so it gets past a parser and must be
             // refused when the fields are read.
             writeAtomically(store().metadataURL(), "[]");
         },
         false},
        {"package of another channel",
         [&](DesktopUpdateRelease r) {
             // Version and build still match the announced release here; the channel alone makes
             // it a different one.
             r.channel = "beta";
             pendingPackage(r, preparedAt);
         },
         false},
    };
    // Announced once, as the reply is the same for each row; only the contents of the directory
    // change.
    const auto releaseValue = announced(release());
    const auto size = releaseValue.sizeBytes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(updates);
        c.arrange(releaseValue);
        const auto requestsBefore = packageRequests();
        const auto stepsBefore = steps->values().size();

        const auto status = download(coordinator({.withStore = true}));

        EXPECT_EQ(status.state, DesktopReleaseStatusState::ready);
        EXPECT_EQ(status.packageReadyAt, c.reused ? preparedAt : now);
        EXPECT_EQ(packageRequests() - requestsBefore, c.reused ? 0U : 1U);
        auto progress = steps->values();
        progress.erase(progress.begin(), progress.begin() + static_cast<std::ptrdiff_t>(stepsBefore));
        if (c.reused) {
            // The complete list: a reused package goes straight to verifying with its full size,
            // with no downloading step, because it is still checked before it is offered.
            EXPECT_EQ(progress, (std::vector<ReleaseUpdateDownloadProgress>{
                                    step(ReleaseUpdateDownloadState::verifying, size, size),
                                    step(ReleaseUpdateDownloadState::ready, size, size)}));
            EXPECT_EQ(lines->values().back(), "Plovtern reused verified update package: Plovtern-1.4.2.dmg");
        } else {
            EXPECT_EQ(progress.front().state, ReleaseUpdateDownloadState::downloading);
            EXPECT_EQ(progress.back(), step(ReleaseUpdateDownloadState::ready, size, size));
        }
        // Either way the directory holds the verified package and its record, and nothing else.
        EXPECT_EQ(readFile(updates / packageName), packageBytes);
        EXPECT_EQ(store().load()->preparedAt, c.reused ? preparedAt : now);
        EXPECT_EQ(entriesOf(updates), (std::vector<std::string>{packageName, recordName()}));
    }
}

TEST_F(StartupUpdateCheckCoordinatorTest, AFailedDownloadEndsInFailedProgressAndADownloadFailedStatus) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // True when the check reply carried a release. Only then can the progress and the status
        // name a version.
        bool releaseKnown;
        std::optional<std::string> errorCode;
        std::optional<std::string> message;  // none: whatever the failure says
    };
    const std::vector<Case> cases{
        {"no update", [&] { service.announceNoUpdate(); }, false, std::nullopt,
         "No release update is currently available"},
        {"available without a release",
         [&] {
             service.answerReleaseCheck({{"updateAvailable", true}, {"required", false}, {"release", nullptr}});
         },
         false, std::nullopt, "Release update is missing release payload"},
        {"digest mismatch",
         [&] {
             auto fake = release();
             // Has the length of a SHA-256 digest in hexadecimal, so it is refused because it does
             // not match the bytes, not because it is malformed.
             fake.sha256 = std::string(64, 'a');
             service.announceRelease(fake);
         },
         true, "release_checksum_mismatch", std::nullopt},
        {"size mismatch",
         [&] {
             auto fake = release();
             // One byte more than is served: the transfer itself completes, and the difference
             // shows only when the sizes are compared.
             fake.sizeBytes = static_cast<std::int64_t>(packageBytes.size()) + 1;
             service.announceRelease(fake);
         },
         true, "release_size_mismatch", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(updates);
        c.arrange();
        const auto stepsBefore = steps->values().size();
        std::optional<DesktopBridgeFailure> failure;
        // failureOf would give just the message, while the code is needed below as well. Another
        // type of exception is not caught and fails the test.
        try {
            download(coordinator({.withStore = true}));
        } catch (const DesktopBridgeFailure& thrown) {
            failure = thrown;
        }
        ASSERT_TRUE(failure);
        if (c.message) {
            EXPECT_EQ(failure->message, *c.message);
        }

        auto progress = steps->values();
        progress.erase(progress.begin(), progress.begin() + static_cast<std::ptrdiff_t>(stepsBefore));
        const auto status = service.releaseStatuses().back();
        EXPECT_EQ(status.value("state", ""), "failed");
        EXPECT_EQ(status.value("title", ""), "暂时无法下载更新");
        // The failure came before a download could start, so no progress is sent, and the status
        // has no version and says not required.
        if (!c.releaseKnown) {
            EXPECT_TRUE(progress.empty());
            EXPECT_FALSE(status.contains("version"));
            EXPECT_EQ(status["required"], false);
            continue;
        }
        EXPECT_EQ(status["version"], "1.4.2");
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front().state, ReleaseUpdateDownloadState::downloading);
        const auto& failed = progress.back();
        EXPECT_EQ(failed.state, ReleaseUpdateDownloadState::failed);
        // The failed step goes back to 0 rather than keeping the count reached, so refused bytes
        // are not shown as progress.
        EXPECT_EQ(failed.downloadedBytes, 0);
        EXPECT_EQ(failed.errorCode, c.errorCode);
        EXPECT_EQ(failed.errorMessage, failure->message);
        // Both rows that get this far set errorCode, so the dereference is valid. The same code
        // must reach the progress handler and the caller.
        EXPECT_EQ(failure->code, *c.errorCode);
        // The refused package is not kept.
        EXPECT_TRUE(entriesOf(updates).empty());
    }
}

TEST_F(StartupUpdateCheckCoordinatorTest, ACancelledDownloadSendsNoFailureAndKeepsNoPackage) {
    service.announceRelease(release());
    FakeFileOptions stalling;
    // The server sends 64 KiB and then holds the rest back, which keeps the download from
    // finishing before it is cancelled.
    stalling.stallAfter = 64 * 1024;
    server.serveFile(packagePath, packageBytes, stalling);
    const auto subject = coordinator({.withStore = true});
    StartupUpdateCheckCoordinating::ProgressHandler onProgress = [steps = steps](ReleaseUpdateDownloadProgress p) {
        return recordProgress(steps, std::move(p));
    };
    const auto handle = async::spawn(caller, subject->downloadOnDemand(onProgress));
    // Waits for a step with bytes counted, not just the first one at 0, so the cancellation
    // arrives in the middle of the transfer.
    ASSERT_TRUE(eventually([&] {
        const auto seen = steps->values();
        return !seen.empty() && seen.back().downloadedBytes > 0;
    }));
    handle.cancel();
    EXPECT_THROW(handle.wait(), async::TaskCancelled);
    // No verifying, ready or failed step may appear. Together with the empty status list below,
    // this means a cancelled download looks neither finished nor broken to the user.
    for (const auto& seen : steps->values()) EXPECT_EQ(seen.state, ReleaseUpdateDownloadState::downloading);
    EXPECT_TRUE(service.releaseStatuses().empty());
    EXPECT_TRUE(entriesOf(updates).empty());
}

// Once the package is verified and recorded it is ready, whatever the cloud makes of the status report.
TEST_F(StartupUpdateCheckCoordinatorTest, ARefusedReadyReportStillAnswersReady) {
    service.announceRelease(release());
    // Refuses the status reports for both rounds, while the check and the package download keep
    // working.
    server.route("PUT", "/api/v1/desktop/releases/status", [](const FakeRequest&) {
        return FakeCloudServer::failure(500, "internal_error", "The status store is down");
    });
    // The order matters: the directory is not cleared between rounds, so the second one finds the
    // package that the first downloaded.
    for (const bool reused : {false, true}) {
        SCOPED_TRACE(reused ? "reused package" : "fresh download");
        const auto callsBefore = reportedCalls->values().size();
        const auto status = download(coordinator({.withStore = true}));
        EXPECT_EQ(status.state, DesktopReleaseStatusState::ready);
        EXPECT_EQ(steps->values().back().state, ReleaseUpdateDownloadState::ready);
        EXPECT_TRUE(store().load());
        // The callback stands for an accepted report, so a refused one must leave the count
        // unchanged.
        EXPECT_EQ(reportedCalls->values().size(), callsBefore);
        const auto logged = lines->values();
        // Only the start of the line is compared, as what follows depends on the failure. The
        // refusal is logged instead of being thrown at the caller.
        EXPECT_NE(std::find_if(logged.begin(), logged.end(),
                               [](const std::string& line) {
                                   return line.starts_with("Plovtern update ready status was not reported: ");
                               }),
                  logged.end());
    }
    EXPECT_EQ(readFile(updates / packageName), packageBytes);
}

// The caller's executor (the main one in the application) only starts the work and takes the answer back:
// the check, the reading and hashing of the pending package and the reports all run on the work pool, so
// the whole work is done before the caller's executor runs again.
TEST_F(StartupUpdateCheckCoordinatorTest, TheCheckAndThePendingPackageVerificationRunOffTheCallersExecutor) {
    // With a verified package already in place, both works below take the path that reads and
    // hashes it, and both end in "ready".
    pendingPackage(announced(release()), "2026-03-01T10:00:00.000Z");
    const auto subject = coordinator({.withStore = true});
    StartupUpdateCheckCoordinating::ProgressHandler onProgress = [steps = steps](ReleaseUpdateDownloadProgress p) {
        return recordProgress(steps, std::move(p));
    };
    // Held as functions so that each task is created in its own round, together with its own
    // executor.
    const std::vector<std::function<async::Task<DesktopReleaseStatus>()>> works{
        [&] { return subject->performCheck(true); },
        [&] { return subject->downloadOnDemand(onProgress); },
    };
    for (const auto& start : works) {
        // Runs nothing by itself, so work that wrongly needed this executor in the middle would
        // stop there instead of going unnoticed.
        async::ManualExecutor main;
        const auto handle = async::spawn(main, start());
        // The start alone: on a loaded machine the pool may finish before a run until idle looks again, and the
        // answer taken there would never come to the wait below.
        ASSERT_TRUE(main.runOne());
        // Only the answer's way back is left for the caller's executor.
        ASSERT_TRUE(eventually([&] { return main.readyCount() > 0; }));
        // Takes the answer back. If the work had more steps to do on the pool after this, the
        // handle would not be done and the next assertion would fail.
        main.runUntilIdle();
        ASSERT_TRUE(handle.isDone());
        EXPECT_EQ(handle.result().state, DesktopReleaseStatusState::ready);
    }
    // The reused package was hashed, not downloaded.
    EXPECT_EQ(packageRequests(), 0U);
}

}  // namespace
