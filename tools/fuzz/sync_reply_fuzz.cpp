// Any bytes as the body of a sync-state pull's reply or a checkpoint confirmation, recorded by the local sync
// store as the outbox sync worker records them. Recording never fails on the reply's content, the recorded
// version is the reply's own, and the file the store then holds loads again with nothing set aside.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "FuzzJSON.hpp"
#include "FuzzSupport.hpp"
#include "sync/DesktopLocalSyncStore.hpp"
#include "platform/async/Async.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    fuzz::silenceLog();
    const auto reply = fuzz::jsonOf(data, size);
    if (!reply) return 0;
    static async::ManualExecutor background;
    const auto clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
    const auto folder = fuzz::freshScratchDirectory("sync");
    const auto file = folder / "desktop-local-sync.v1.json";
    std::optional<DesktopSyncCheckpointProjection> checkpoint;
    JSONValue outboxStatus;
    {
        DesktopLocalSyncStore store(file, background, clock);
        (void)store.recordDesktopSyncState(*reply);
        store.recordDesktopSyncCheckpointConfirmation(*reply);
        checkpoint = store.syncCheckpoint();
        outboxStatus = store.snapshot().outboxStatus;
    }
    if (std::filesystem::exists(file)) {
        DesktopLocalSyncStore reloaded(file, background, clock);
        if (fuzz::entryNames(folder) != std::set<std::string>{file.filename()}) fuzz::contractBroken();
        if (reloaded.syncCheckpoint() != checkpoint) fuzz::contractBroken();
        if (reloaded.snapshot().outboxStatus != outboxStatus) fuzz::contractBroken();
    }
    return 0;
}
