#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "director_install/DirectorPackInstallReceiptRecord.hpp"
#include "platform/JSONValue.hpp"
#include "platform/StandardDirectories.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/Task.hpp"
#include "policy/DesktopPersistenceScope.hpp"

namespace plovtern {

// Where receipts go: one POST of the input to the version's receipts endpoint. Any failure (network,
// refused envelope, authentication) is thrown.
class DirectorPackInstallReceiptSending {
public:
    virtual ~DirectorPackInstallReceiptSending() = default;
    virtual async::Task<void> reportDirectorPackInstallReceipt(std::string versionId, JSONValue input) const = 0;
};

// The installer's view of the reporter.
class DirectorPackInstallReceiptReporting {
public:
    virtual ~DirectorPackInstallReceiptReporting() = default;
    // Queues the receipt and schedules a flush; never fails (problems are logged).
    virtual async::Task<void> record(DirectorPackInstallReceiptRecord receipt) = 0;
    // Posts every receipt that is due now, oldest first, regardless of any scheduled flush.
    virtual async::Task<void> flushPending() = 0;
};

// Keeps install receipts in a queue file so they survive an offline machine and a restart, and posts them
// in the background one at a time: a receipt the service accepted leaves the queue, one that failed waits
// 10, 20, 40, 80, 160, then 300 seconds before its next attempt, with no limit on attempts. The file is the
// only state: every operation reads it afresh, so work done meanwhile by another operation is kept.
//
// The queue holds at most `maximumQueuedReceipts`: beyond that the oldest are dropped (and logged), so a
// long offline spell keeps the latest state of each install. A queue file that cannot be decoded is moved
// aside to "<file>.corrupt" and logged, and the queue starts empty. The first read of a run removes the
// temporaries that saves cut short by a crash left beside the file.
//
// An actor: every operation runs on its own strand over the executor, one at a time between suspensions.
// The queue file is read and written on that strand, so the executor should be a background one. Timers
// run on the executor's clock; time stamps come from `now` (the system clock unless given).
class DirectorPackInstallReceiptReporter final : public DirectorPackInstallReceiptReporting {
public:
    static constexpr std::string_view fileName = "director-install-receipts.v1.json";
    static constexpr std::size_t maximumQueuedReceipts = 200;

    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // Without a file address, the default location of the storage scope of the main bundle and the process
    // environment. Reads and writes nothing, starts nothing.
    DirectorPackInstallReceiptReporter(std::shared_ptr<const DirectorPackInstallReceiptSending> api,
                                       std::optional<std::filesystem::path> fileURL,
                                       std::shared_ptr<async::Executor> executor, WallClock now = nullptr);
    // Stops the scheduled flushes; a send in flight is abandoned (the receipt stays queued).
    ~DirectorPackInstallReceiptReporter() override;
    DirectorPackInstallReceiptReporter(const DirectorPackInstallReceiptReporter&) = delete;
    DirectorPackInstallReceiptReporter& operator=(const DirectorPackInstallReceiptReporter&) = delete;

    // Application Support (created if missing; the temporary folder when that fails) / "Plovtern" /
    // "Production" or "Development" / fileName.
    static std::filesystem::path defaultFileURL(const StandardDirectories& directories, DesktopPersistenceScope scope);
    // min(5 x 2^min(n, 6), 300) seconds after the n-th failed attempt.
    static double retryDelay(std::int64_t failedAttempts);

    async::Task<void> record(DirectorPackInstallReceiptRecord receipt) override;
    async::Task<void> flushPending() override;

    const std::filesystem::path& fileURL() const;
    // Whether a flush is scheduled or running.
    bool hasScheduledFlush() const;

private:
    struct State;

    static async::Task<void> recordOn(std::shared_ptr<State> state, DirectorPackInstallReceiptRecord receipt);
    static async::Task<void> drainReadyReceipts(std::shared_ptr<State> state);
    static async::Task<void> flushAfter(std::weak_ptr<State> weak, double delay);
    static void scheduleFlush(const std::shared_ptr<State>& state, double delay);

    std::shared_ptr<State> state_;
};

}  // namespace plovtern
