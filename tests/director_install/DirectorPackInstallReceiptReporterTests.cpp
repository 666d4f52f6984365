/*
 * Runs the receipt reporter against a real queue file, a fake cloud end and virtual time. A
 * recorded receipt is saved to the file first, then a flush sends what is due, removes what was
 * accepted and sets a timer for what failed. The reporter, its wall clock and the fake sender all
 * follow the fixture's one manual executor, so time passes only when a test advances it. Tests
 * plant a queue or record into it, drive the executor, and judge the outcome from the file on
 * disk, the noted sends and the log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "director_install/DirectorPackInstallReceiptReporter.hpp"
#include "director_install/BorrowedExecutor.hpp"
#include "director_install/DirectorPackInstallReceiptFixtures.hpp"
#include "platform/FileSystem.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/AbandonedTemporaries.hpp"
#include "support/AsyncTesting.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

#include <nlohmann/json.hpp>

using namespace plovtern;
using namespace plovtern::testing;
namespace fs = std::filesystem;
using Reporter = DirectorPackInstallReceiptReporter;

namespace {

// The cloud end in virtual time: notes each send and its instant, takes `sendSeconds`, then fails with the
// next scripted failure, else with `failure`, else accepts.
class FakeReceiptSender final : public DirectorPackInstallReceiptSending {
public:
    // `at` is the instant the send began, before any sendSeconds pass. localId() reads the id back
    // from the idempotencyKey, so the input must be an object holding that string.
    struct Call {
        std::string versionId;
        JSONValue input;
        double at = 0;
        std::string localId() const { return *input.object()->at("idempotencyKey").string(); }
    };

    // Keeps only a reference, so the executor must outlive the sender.
    explicit FakeReceiptSender(async::Executor& clock) : clock_(clock) {}

    // The interface method is const, hence the cast; it is sound because the fixture creates the
    // sender as a non-const object. The parameters are taken by value so that they live in the
    // coroutine while it sleeps. The call is noted before the sleep, so a send that is cut short
    // still counts as one call.
    async::Task<void> reportDirectorPackInstallReceipt(std::string versionId, JSONValue input) const override {
        auto* self = const_cast<FakeReceiptSender*>(this);
        self->calls.push_back(Call{versionId, input, clock_.now()});
        if (sendSeconds > 0) co_await async::sleepFor(sendSeconds);
        if (!self->scripted.empty()) {
            // Copied and popped before the rethrow, because the throw leaves the function and the
            // same failure would otherwise be used again.
            const auto next = self->scripted.front();
            self->scripted.pop_front();
            std::rethrow_exception(next);
        }
        // Unlike a scripted failure, this one is not used up: it meets each further send until a
        // test clears it.
        if (failure) std::rethrow_exception(failure);
    }

    std::vector<double> callTimes() const {
        std::vector<double> times;
        for (const auto& call : calls) times.push_back(call.at);
        return times;
    }

    std::vector<Call> calls;
    std::deque<std::exception_ptr> scripted;
    std::exception_ptr failure;
    double sendSeconds = 0;

private:
    async::Executor& clock_;
};

// Member order matters here: the file path is built from temp, and the sender holds a reference to
// the executor, so both must be declared after what they depend on. Destruction runs the other way
// round.
class DirectorPackInstallReceiptReporterTest : public ::testing::Test {
protected:
    TempDirectory temp;
    fs::path file = temp / "Plovtern" / "Development" / std::string(Reporter::fileName);
    async::ManualExecutor executor;
    std::shared_ptr<FakeReceiptSender> sender = std::make_shared<FakeReceiptSender>(executor);
    CapturedLog log;

    // Lets the flushes of reporters gone during the test see their cancellation.
    void TearDown() override { executor.runUntilIdle(); }

    // The reporter's wall clock is the epoch plus the executor's seconds, so receiptTime(10) in
    // the file and a timer deadline of 10 mean the same instant. The clock captures the fixture
    // and the executor is only borrowed, so a reporter must not outlive the test.
    std::unique_ptr<Reporter> makeReporter() {
        return std::make_unique<Reporter>(sender, file, borrowed(executor), [this] {
            return receiptEpoch() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                        std::chrono::duration<double>(executor.now()));
        });
    }

    // The local id depends on the attempt and the status, so two calls with the same arguments
    // give the same receipt and a different attempt id gives a separate one. Creation time is the
    // epoch, whatever the executor says.
    static DirectorPackInstallReceiptRecord receipt(const std::string& attemptId,
                                                    const std::string& status = "installed") {
        return DirectorPackInstallReceiptFactory::make(receiptBinding(), status, attemptId, "stage", false, nullptr,
                                                       {}, "1.0.0", receiptEpoch());
    }

    // Returns when the given task is done, which can be before the flush it started is: with a
    // send of one second, record() is over while its receipt is still queued. Virtual time has not
    // moved by then.
    void run(async::Task<void> task) { runToCompletion(executor, std::move(task)); }

    // Reads the file, not the reporter's state, so it shows what a restart would find. The file
    // must hold an array of readable records, as nothing is checked before it is dereferenced. A
    // drained queue is therefore expected to be an empty array on disk, not a missing file.
    std::vector<DirectorPackInstallReceiptRecord> queue() const {
        const auto document = JSONValue::fromAny(parseJSON(readFile(file)));
        std::vector<DirectorPackInstallReceiptRecord> records;
        for (const auto& item : *document->array()) records.push_back(*DirectorPackInstallReceiptRecord::fromJSON(item));
        return records;
    }

    // Creates the folder first, because the tests call this before a reporter has saved anything.
    void writeQueue(const std::vector<DirectorPackInstallReceiptRecord>& records) const {
        JSONValue::Array list;
        for (const auto& record : records) list.push_back(record.json());
        fs::create_directories(file.parent_path());
        writeAtomically(file, JSONValue(std::move(list)).foundationValue().dump(2));
    }

    static std::vector<std::string> localIds(const std::vector<DirectorPackInstallReceiptRecord>& records) {
        std::vector<std::string> ids;
        for (const auto& record : records) ids.push_back(record.localId);
        return ids;
    }
};

// Plants a back-off without going through failed sends, so the retry count stays at zero. With
// nullopt the receipt is due at once.
DirectorPackInstallReceiptRecord withNextRetry(DirectorPackInstallReceiptRecord record,
                                               std::optional<std::string> nextRetryAt) {
    record.nextRetryAt = std::move(nextRetryAt);
    return record;
}

// A kill during a save leaves the save's hidden temporary beside the queue file; the first read of the next run
// removes it, and nothing else.
TEST_F(DirectorPackInstallReceiptReporterTest, TheFirstReadRemovesWhatAnInterruptedSaveLeft) {
    writeQueue({receipt("a1")});
    // Planted before the reporter exists, since its first read does the clearing. The failing
    // sender set up next keeps the receipt from being accepted and taken off the queue.
    const auto planted = plantAtomicTemporaries(file, AtomicTemporaryName::hidden);
    sender->failure = std::make_exception_ptr(DesktopBridgeFailure("network_error", "offline"));

    auto reporter = makeReporter();
    run(reporter->flushPending());
    EXPECT_EQ(sender->calls.size(), 1u) << "the queue was read";
    expectOnlyTheAbandonedTemporaryRemoved(planted);
    EXPECT_TRUE(log.contains(planted.abandoned.filename().string()));
}

TEST_F(DirectorPackInstallReceiptReporterTest, ARecordedReceiptIsWrittenAtOnceThenSentAndRemoved) {
    // A send that takes a second leaves the receipt in flight after record() returns, so the file
    // can be examined between the save and the acceptance.
    sender->sendSeconds = 1;
    auto reporter = makeReporter();
    EXPECT_FALSE(fs::exists(file.parent_path())) << "building the reporter touches no file";

    auto installed = receipt("a1");
    // A value with a slash lets the byte check below prove that slashes are written plainly and
    // not as "\/".
    installed.input = JSONValue::Object{{"idempotencyKey", installed.localId}, {"path", "signatures/pack.sig"}};
    run(reporter->record(installed));

    // Queued in a new folder, before the send has ended.
    ASSERT_EQ(queue().size(), 1u);
    EXPECT_EQ(queue()[0], installed);
    const std::string bytes = readFile(file);
    EXPECT_NE(bytes.find("\"path\": \"signatures/pack.sig\""), std::string::npos) << bytes;
    EXPECT_LT(bytes.find("\"createdAt\""), bytes.find("\"input\"")) << "keys are sorted";
    EXPECT_LT(bytes.find("\"input\""), bytes.find("\"localId\""));
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
        << "no temporary is left behind";
    ASSERT_EQ(sender->calls.size(), 1u);
    EXPECT_EQ(sender->calls[0].versionId, "dv_1");
    EXPECT_EQ(sender->calls[0].input, installed.input);
    // A flush whose send is still running counts as scheduled, not just one that waits on a timer.
    EXPECT_TRUE(reporter->hasScheduledFlush());

    executor.advanceBy(1);
    EXPECT_TRUE(queue().empty());
    EXPECT_FALSE(reporter->hasScheduledFlush());
    EXPECT_EQ(executor.timerCount(), 0u);
}

TEST_F(DirectorPackInstallReceiptReporterTest, AReceiptAlreadyQueuedIsNotAddedAgainButAFlushIsStillScheduled) {
    // Has the same local id as the receipt recorded below but differs in its retry time. The
    // unchanged bytes show that duplicates are matched by id and that the waiting copy wins, so
    // recording again does not cut a back-off short.
    writeQueue({withNextRetry(receipt("a1"), receiptTime(30))});
    const std::string before = readFile(file);
    auto reporter = makeReporter();

    run(reporter->record(receipt("a1")));
    EXPECT_EQ(readFile(file), before);
    EXPECT_TRUE(sender->calls.empty());
    // The flush found nothing due and waits for the queued receipt's turn.
    EXPECT_TRUE(reporter->hasScheduledFlush());
    EXPECT_EQ(executor.nextTimerDeadline(), 30);
    executor.advanceBy(30);
    EXPECT_EQ(sender->callTimes(), std::vector<double>{30});
    EXPECT_TRUE(queue().empty());
}

TEST_F(DirectorPackInstallReceiptReporterTest, FailedSendsBackOffExponentiallyUpToFiveMinutesUntilAccepted) {
    sender->failure = std::make_exception_ptr(DesktopBridgeFailure("network_unavailable", "The service is offline"));
    auto reporter = makeReporter();
    run(reporter->record(receipt("a1")));

    auto queued = queue();
    ASSERT_EQ(queued.size(), 1u);
    // The first failure at second 0 counts as attempt one and puts the next try ten seconds on.
    // The stored error joins the failure's code and message with a colon.
    EXPECT_EQ(queued[0].retryCount, 1);
    EXPECT_EQ(queued[0].nextRetryAt, receiptTime(10));
    EXPECT_EQ(queued[0].latestError, "network_unavailable: The service is offline");
    EXPECT_EQ(queued[0].updatedAt, receiptTime(0));
    EXPECT_EQ(queued[0].createdAt, receiptTime(0));

    executor.advanceBy(1000);
    // The gaps are 10, 20, 40, 80 and 160 seconds, then 300 each. The eighth send fails at 910,
    // which puts the ninth at 1210, beyond the 1000 seconds run so far.
    EXPECT_EQ(sender->callTimes(), (std::vector<double>{0, 10, 30, 70, 150, 310, 610, 910}));
    queued = queue();
    EXPECT_EQ(queued[0].retryCount, 8);
    EXPECT_EQ(queued[0].nextRetryAt, receiptTime(1210));
    EXPECT_EQ(queued[0].updatedAt, receiptTime(910));

    sender->failure = nullptr;
    executor.advanceBy(300);
    EXPECT_EQ(sender->callTimes().back(), 1210);
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(executor.timerCount(), 0u);
}

TEST_F(DirectorPackInstallReceiptReporterTest, RetryDelaysFollowTheScheduleForAnyAttemptCount) {
    // The delay is 10 seconds doubled for each attempt after the first: attempt 5 gives 160, and
    // attempt 6 would give 320 but is held at 300. The count of 1000 makes sure that the doubling
    // cannot overflow past the cap.
    const std::vector<std::pair<std::int64_t, double>> expected{{1, 10},  {2, 20},  {3, 40},  {4, 80},
                                                                {5, 160}, {6, 300}, {7, 300}, {1000, 300}};
    for (const auto& [attempts, delay] : expected) EXPECT_EQ(Reporter::retryDelay(attempts), delay) << attempts;
}

TEST_F(DirectorPackInstallReceiptReporterTest, AReporterBuiltOnTheSameFileAfterARestartDeliversWhatWasLeft) {
    sender->failure = std::make_exception_ptr(DesktopBridgeFailure("network_unavailable", "offline"));
    {
        auto before = makeReporter();
        run(before->record(receipt("a1", "installing")));   // sent at once, failed: next try at 10 s
        run(before->record(receipt("a1", "installed")));    // waits for the scheduled flush
    }
    // Stops halfway through the ten-second back-off, so that the new reporter starts while one
    // receipt is waiting and the other is due.
    executor.advanceBy(5);
    EXPECT_EQ(sender->calls.size(), 1u) << "the old reporter's flush went with it";
    EXPECT_EQ(localIds(queue()), (std::vector<std::string>{"director-install:dv_1:a1:installing",
                                                           "director-install:dv_1:a1:installed"}));

    sender->failure = nullptr;
    auto after = makeReporter();
    run(after->flushPending());
    // The due receipt goes now; the one backing off keeps its time.
    ASSERT_EQ(sender->calls.size(), 2u);
    // The installed receipt has no retry time and goes at once, although it stands second in the
    // file; a receipt that is backing off does not hold up those behind it.
    EXPECT_EQ(sender->calls[1].localId(), "director-install:dv_1:a1:installed");
    EXPECT_EQ(sender->calls[1].at, 5);
    executor.advanceBy(5);
    ASSERT_EQ(sender->calls.size(), 3u);
    EXPECT_EQ(sender->calls[2].localId(), "director-install:dv_1:a1:installing");
    // The retry time was read from the file, so the wait ends at second 10 as the old reporter had
    // set it, not ten seconds after the new one started at 5.
    EXPECT_EQ(sender->calls[2].at, 10);
    EXPECT_TRUE(queue().empty());
}

TEST_F(DirectorPackInstallReceiptReporterTest, ADrainSendsDueReceiptsOldestFirstAndWaitsForTheEarliestOfTheRest) {
    // Times are seconds after the case starts; each case runs later than the one before.
    using Queued = std::vector<std::pair<std::string, std::optional<double>>>;  // attempt id, next retry
    struct Case {
        std::string name;
        Queued queued;
        double flushAfter;
        std::vector<std::string> sent;
        std::optional<double> nextFlushAt;
        std::string nextRetryText = "";  // instead of a time
    };
    // In the "earliest" case c has no retry time and is sent, while a at 50 and b at 20 stay, so
    // the timer is set for 20. In the last case the flush comes at 0.5 for a receipt due at 1; the
    // half second left is raised to a full one, giving 1.5. The 1000 beside "tomorrow" only makes
    // the optional non-empty, and the text replaces it.
    const std::vector<Case> cases{
        {"two due", {{"a", std::nullopt}, {"b", std::nullopt}}, 0, {"a", "b"}, std::nullopt},
        {"a time that is no date is due", {{"a", 1000}}, 0, {"a"}, std::nullopt, "tomorrow"},
        {"due exactly now", {{"a", 4}}, 4, {"a"}, std::nullopt},
        {"earliest of the rest", {{"a", 50}, {"b", 20}, {"c", std::nullopt}}, 0, {"c"}, 20},
        {"at least a second away", {{"a", 1}}, 0.5, {}, 1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The executor is shared by all the cases and does not go back to zero, so retry times and
        // deadlines are counted from here.
        const double start = executor.now();
        std::vector<DirectorPackInstallReceiptRecord> records;
        for (const auto& [attempt, next] : c.queued) {
            std::optional<std::string> text;
            if (next) text = c.nextRetryText.empty() ? receiptTime(start + *next) : c.nextRetryText;
            records.push_back(withNextRetry(receipt(attempt), text));
        }
        writeQueue(records);
        sender->calls.clear();
        executor.advanceBy(c.flushAfter);

        auto reporter = makeReporter();
        run(reporter->flushPending());
        std::vector<std::string> sent;
        for (const auto& call : sender->calls) sent.push_back(call.localId());
        std::vector<std::string> expected;
        for (const auto& attempt : c.sent) expected.push_back(receipt(attempt).localId);
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(queue().size(), c.queued.size() - c.sent.size());
        const auto deadline = executor.nextTimerDeadline();
        EXPECT_EQ(deadline ? std::optional<double>(*deadline - start) : std::nullopt, c.nextFlushAt);
        // The reporter goes first and the executor is run afterwards, so that a flush left waiting
        // by this case cannot send or rewrite the next case's queue.
        reporter.reset();
        executor.runUntilIdle();
    }
}

TEST_F(DirectorPackInstallReceiptReporterTest, AFullQueueDropsItsOldestReceipts) {
    sender->failure = std::make_exception_ptr(DesktopBridgeFailure("network_unavailable", "offline"));
    std::vector<DirectorPackInstallReceiptRecord> full;
    for (std::size_t i = 0; i < Reporter::maximumQueuedReceipts; ++i) {
        // Put 600 seconds off so that none of the old receipts is due, and the only one the flush
        // tries is the new one.
        full.push_back(withNextRetry(receipt("old-" + std::to_string(i)), receiptTime(600)));
    }
    writeQueue(full);
    auto reporter = makeReporter();
    run(reporter->record(receipt("new")));

    const auto ids = localIds(queue());
    ASSERT_EQ(ids.size(), Reporter::maximumQueuedReceipts);
    // The new receipt makes the queue one too long, so old-0 is dropped from the front and old-1
    // becomes the first.
    EXPECT_EQ(ids.front(), "director-install:dv_1:old-1:installed");
    EXPECT_EQ(ids.back(), "director-install:dv_1:new:installed");
    EXPECT_TRUE(log.contains("Plovtern Director install receipt queue is full: dropped the 1 oldest receipt(s)"));
    // The newest was still tried and its failure noted.
    EXPECT_EQ(queue().back().retryCount, 1);
}

TEST_F(DirectorPackInstallReceiptReporterTest, AnUndecodableQueueFileIsKeptAsideAndTheQueueStartsEmpty) {
    // The first two are not JSON, the third is JSON but no list, and the last two are lists whose
    // element fromJSON refuses. One unreadable record is thus enough to set the whole file aside.
    const std::vector<std::string> contents{"", "{not json", R"({"localId": "x"})", R"([{"localId": 1}])",
                                            R"([{"localId": "x", "versionId": "v"}])"};
    // Keeps the new receipt in flight, so that it is still in the file when the queue is checked.
    sender->sendSeconds = 1;
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        fs::create_directories(file.parent_path());
        writeAtomically(file, content);
        fs::path aside = file;
        aside += ".corrupt";
        fs::remove(aside);  // an earlier case's copy would be kept, and this one go beside it
        auto reporter = makeReporter();
        run(reporter->record(receipt("a1")));

        EXPECT_EQ(localIds(queue()), std::vector<std::string>{"director-install:dv_1:a1:installed"});
        EXPECT_EQ(readFile(aside), content);
        EXPECT_TRUE(log.contains("Plovtern Director install receipt queue could not be decoded ("));
        EXPECT_TRUE(log.contains("kept a copy at " + aside.string()));
        // Cancels the send in flight before the next case writes its own file at the same path.
        reporter.reset();
        executor.runUntilIdle();
    }
}

TEST_F(DirectorPackInstallReceiptReporterTest, AQueueThatCannotBeReadIsLoggedAndNothingIsScheduled) {
    // Unlike a missing file, which counts as an empty queue, or an undecodable one, which is set
    // aside, a path that cannot be read stops the work: the receipt is not queued, nothing is sent
    // and no timer is left to try again.
    fs::create_directories(file);  // a folder where the file should be
    auto reporter = makeReporter();

    run(reporter->record(receipt("a1")));
    EXPECT_TRUE(log.contains("Plovtern Director install receipt enqueue failed: "));
    EXPECT_FALSE(reporter->hasScheduledFlush());

    run(reporter->flushPending());
    EXPECT_TRUE(log.contains("Plovtern Director install receipt queue read failed: "));
    EXPECT_FALSE(reporter->hasScheduledFlush());
    EXPECT_TRUE(sender->calls.empty());
    EXPECT_EQ(executor.timerCount(), 0u);
}

TEST_F(DirectorPackInstallReceiptReporterTest, ReceiptsRecordedDuringASendAreKeptAndSentByTheSameDrain) {
    sender->sendSeconds = 1;
    // Fails the first send only; the later ones are accepted.
    sender->scripted.push_back(std::make_exception_ptr(DesktopBridgeFailure("service_unavailable", "Busy")));
    auto reporter = makeReporter();
    run(reporter->record(receipt("a", "discovered")));
    // Written to the file while the first send is out. When that send fails, its retry state must
    // be saved without putting back the queue as it was before the send, or this receipt would be
    // lost.
    run(reporter->record(receipt("a", "download_started")));  // while the first send is out

    executor.advanceBy(1);
    // The first failed and ended that drain; the second was due, so a new drain sent it straight after.
    ASSERT_EQ(sender->calls.size(), 2u);
    EXPECT_EQ(sender->calls[1].localId(), "director-install:dv_1:a:download_started");
    executor.advanceBy(1);
    EXPECT_EQ(localIds(queue()), std::vector<std::string>{"director-install:dv_1:a:discovered"});
    EXPECT_EQ(queue()[0].retryCount, 1);
    // The first send failed at second 1, so its retry is due at 11 and takes a second; this
    // advance from 2 ends at 12, just as it is accepted.
    executor.advanceBy(10);
    EXPECT_TRUE(queue().empty());
}

TEST_F(DirectorPackInstallReceiptReporterTest, ARetryStateThatCannotBeWrittenStillWaitsOutTheBackOff) {
    // Readable, but no sibling temporary can be made: its name would pass the file system's limit.
    file = temp / (std::string(240, 'q') + ".json");
    {
        // Written directly, because an atomic write would need the very temporary that cannot be
        // made here. The block closes the stream, so the content is on disk before the reporter
        // reads it.
        std::ofstream out(file);
        out << JSONValue(JSONValue::Array{receipt("a1").json()}).foundationValue().dump(2);
    }
    sender->failure = std::make_exception_ptr(DesktopBridgeFailure("network_unavailable", "offline"));
    auto reporter = makeReporter();

    // Bounded, so that a reporter that spins fails here instead of hanging.
    auto flushing = async::spawn(executor, reporter->flushPending());
    // Runs one step at a time without advancing the clock by hand, and stops early once there is
    // nothing left to run.
    for (int step = 0; step < 200 && executor.runOne(); ++step) {
    }
    ASSERT_TRUE(flushing.isDone());
    ASSERT_EQ(sender->callTimes(), std::vector<double>{0});
    EXPECT_TRUE(log.contains("Plovtern Director install receipt retry state write failed: "));
    // The count on disk is still zero because the write failed, so the wait checked next can only
    // come from the reporter's own memory.
    EXPECT_EQ(queue()[0].retryCount, 0);
    // Still due on file, yet the next attempt waits for the first back-off step instead of coming at once.
    ASSERT_EQ(executor.nextTimerDeadline(), 10);
    executor.advanceBy(10);
    EXPECT_EQ(sender->callTimes(), (std::vector<double>{0, 10}));
}

TEST_F(DirectorPackInstallReceiptReporterTest, AReporterThatGoesDuringASendLeavesTheReceiptAsItWas) {
    sender->sendSeconds = 5;
    auto reporter = makeReporter();
    run(reporter->record(receipt("a1")));
    ASSERT_EQ(sender->calls.size(), 1u);

    reporter.reset();
    // Well past the five-second send and the longest back-off of 300 seconds, so a retry left
    // behind by the old reporter would have shown up as a second call.
    executor.advanceBy(600);
    EXPECT_EQ(sender->calls.size(), 1u);
    ASSERT_EQ(queue().size(), 1u);
    // Equality covers the retry count, the retry time and the error, so the next reporter on this
    // file finds the receipt due at once, with no back-off to wait out.
    EXPECT_EQ(queue()[0], receipt("a1")) << "a send cut short is no failed attempt";
}

TEST(DirectorPackInstallReceiptReporterDefaults, TheQueueLivesUnderApplicationSupportByScope) {
    TempDirectory home;
    // HOME points to the temporary folder, so the paths resolve there and nothing is created in
    // the real home.
    const StandardDirectories directories(Environment({{"HOME", home.path().string()}}), home.path());
    EXPECT_EQ(Reporter::defaultFileURL(directories, DesktopPersistenceScope::production),
              directories.applicationSupport() / "Plovtern" / "Production" / "director-install-receipts.v1.json");
    EXPECT_EQ(Reporter::defaultFileURL(directories, DesktopPersistenceScope::development),
              directories.applicationSupport() / "Plovtern" / "Development" / "director-install-receipts.v1.json");
    // Only the application support folder has to exist at this point; the folders below it are
    // made when a receipt is first saved.
    EXPECT_TRUE(fs::is_directory(directories.applicationSupport()));
}

}  // namespace
