#pragma once

// Keeps the local mirror of the user's cloud generation tasks current while the application runs: reads the
// generation-task event stream, applies each message to the local sync store, remembers the stream's last event
// id there (so a reconnect, also after a restart, resumes where the last connection stopped), reconnects with
// exponential backoff, logs failures sparingly and reports every changed task. Lives on the main executor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/DesktopGenerationTaskEventStream.hpp"
#include "cloud/DesktopLocalSyncStoring.hpp"
#include "cloud/DesktopRemoteTaskRecord.hpp"
#include "platform/UUID.hpp"
#include "platform/async/Async.hpp"

namespace plovtern {

class DesktopGenerationTaskStreamCoordinator
    : public std::enable_shared_from_this<DesktopGenerationTaskStreamCoordinator> {
public:
    using TaskChanged = std::function<void(const DesktopRemoteTaskRecord&)>;
    using Now = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::uint64_t reconnectBaseDelayNanoseconds = 2'000'000'000;
    static constexpr std::uint64_t reconnectMaxDelayNanoseconds = 30'000'000'000;

    // `main` is the main executor: the loop, the handlers and onTaskChanged run there.
    static std::shared_ptr<DesktopGenerationTaskStreamCoordinator> make(
        std::shared_ptr<async::Executor> main, std::shared_ptr<const DesktopGenerationTaskEventStreaming> streamer,
        std::shared_ptr<DesktopLocalSyncStoring> localSyncStore, TaskChanged onTaskChanged,
        Now now = [] { return std::chrono::system_clock::now(); });

    // Starts the stream loop unless one runs.
    void start();
    // Cancels the loop; harmless when nothing runs.
    void stop();
    bool isRunning() const { return !streamTask_.isEmpty(); }

    // The text a failure is counted under: a bridge failure's code (with ":<status>" when its details carry a
    // numeric "status"), else the transport error's domain and code.
    static std::string streamFailureFingerprint(const std::exception_ptr& error);

private:
    DesktopGenerationTaskStreamCoordinator(std::shared_ptr<async::Executor> main,
                                           std::shared_ptr<const DesktopGenerationTaskEventStreaming> streamer,
                                           std::shared_ptr<DesktopLocalSyncStoring> localSyncStore,
                                           TaskChanged onTaskChanged, Now now);

    using LastEventId = std::optional<std::string>;

    async::Task<void> runStreamLoop(UUID taskId);
    async::Task<LastEventId> initialLastEventId();
    async::Task<LastEventId> apply(const DesktopGenerationTaskStreamMessage& message, LastEventId current);
    async::Task<LastEventId> applyTasksSnapshot(const DesktopGenerationTaskStreamMessage& message, LastEventId current);
    async::Task<LastEventId> applyTaskSnapshot(const DesktopGenerationTaskStreamMessage& message, LastEventId current);
    async::Task<LastEventId> applyGenerationEventMessage(const DesktopGenerationTaskStreamMessage& message,
                                                         LastEventId current);
    async::Task<LastEventId> applyDeleted(const DesktopGenerationTaskStreamMessage& message, LastEventId current);
    async::Task<LastEventId> applyClosed(const DesktopGenerationTaskStreamMessage& message, LastEventId current);
    async::Task<void> removeLocalRemoteTask(DesktopRemoteTaskRecord record, std::string source, LastEventId lastEventId);
    std::string nowText() const;
    void finishLoop(const UUID& taskId);

    std::shared_ptr<async::Executor> main_;
    std::shared_ptr<const DesktopGenerationTaskEventStreaming> streamer_;
    std::shared_ptr<DesktopLocalSyncStoring> localSyncStore_;
    TaskChanged onTaskChanged_;
    Now now_;
    async::TaskSlot<> streamTask_;
    std::optional<UUID> streamTaskId_;
};

}  // namespace plovtern
