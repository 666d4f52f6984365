// Any bytes as the local sync file, loaded by its store (which puts interrupted work back in line at once). A
// file that is not this format is set aside and the store starts empty; the file's own coding reads back what it
// writes; what loads is written whole by the next change, and that file loads again, with nothing set aside or
// left behind, to the same outbox, tasks and stream position.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "FuzzSupport.hpp"
#include "sync/DesktopLocalSyncRecords.hpp"
#include "sync/DesktopLocalSyncStore.hpp"
#include "platform/async/Async.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    fuzz::silenceLog();
    const auto text = fuzz::bytesOf(data, size);
    try {
        const auto encoded = encodeDesktopLocalSyncState(decodeDesktopLocalSyncState(text).normalized());
        if (encodeDesktopLocalSyncState(decodeDesktopLocalSyncState(encoded).normalized()) != encoded) {
            fuzz::contractBroken();
        }
    } catch (const DesktopLocalSyncDecodingError&) {
    }

    static async::ManualExecutor background;
    const auto clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
    const auto folder = fuzz::freshScratchDirectory("sync");
    const auto file = fuzz::writeScratchFile("sync/desktop-local-sync.v1.json", text);
    std::vector<DesktopRemoteTaskRecord> tasks;
    JSONValue outboxStatus;
    {
        DesktopLocalSyncStore store(file, background, clock);
        store.updateGenerationTaskStreamLastEventIdBlocking("fuzz-round-trip");
        tasks = store.remoteTasksSnapshot();
        outboxStatus = store.snapshot().outboxStatus;
    }
    fuzz::keepOnly(file);
    DesktopLocalSyncStore reloaded(file, background, clock);
    if (fuzz::entryNames(folder) != std::set<std::string>{file.filename()}) fuzz::contractBroken();
    if (reloaded.storedGenerationTaskStreamLastEventId() != "fuzz-round-trip") fuzz::contractBroken();
    if (reloaded.remoteTasksSnapshot() != tasks) fuzz::contractBroken();
    if (reloaded.snapshot().outboxStatus != outboxStatus) fuzz::contractBroken();
    return 0;
}
