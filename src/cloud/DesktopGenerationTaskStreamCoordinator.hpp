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
    ~DesktopGenerationTaskStreamCoordinator();
    DesktopGenerationTaskStreamCoordinator(const DesktopGenerationTaskStreamCoordinator&) = delete;
    DesktopGenerationTaskStreamCoordinator& operator=(const DesktopGenerationTaskStreamCoordinator&) = delete;

    // Starts the stream loop unless one runs.
    void start();
    // Cancels the loop; harmless when nothing runs. Dropping the coordinator stops it too.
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

    // What the loop works with. The loop's frames hold it, never the coordinator or its executor: a frame
    // whose resumption waits in the executor's queue must not keep that executor (or whoever stops the loop)
    // alive, or a stop that comes after the executor's last turn leaves the frames, the connection and the
    // coordinator holding each other for good.
    struct Context;

    void finishLoop(const UUID& taskId);

    std::shared_ptr<async::Executor> main_;
    std::shared_ptr<Context> context_;
    async::TaskSlot<> streamTask_;
    std::optional<UUID> streamTaskId_;
};

}  // namespace plovtern
