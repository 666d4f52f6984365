#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/Async.hpp"
#include "runtimehost/RuntimeHostServices.hpp"

namespace plovtern {

// A pet's runtime memory: the whole map in memory, its sleepiness drive saved to "runtime-memory.v1.json".
// An actor: every operation runs on its own strand over `executor`. Saves are written one at a time on the
// write executor, so no operation waits for the disk: a merge hands the drive over and returns, and the
// writer writes the latest drive it was handed (several changes in a row may become one write; a drive that
// did not change is not written again). A flush returns once the latest drive is on disk.
class RuntimeMemoryStore final : public RuntimeMemoryStoring {
public:
    using NowProvider = std::function<double()>;  // seconds since 1970

    // Loads the durable memory on the store's strand, before any operation runs there; never fails: a
    // missing file gives empty memory, and so does a corrupt one, which is moved aside to "<name>.corrupt"
    // (an earlier copy is never replaced) and logged. Corrupt is also a document this store did not write:
    // one without a "memory" object, of another schema version, or with a value of the sleepiness drive
    // that is neither a number nor null (how a number that cannot be written is saved). A file that cannot
    // be read at all, or not be moved aside, is logged and left as it is: the store then runs on empty
    // memory and never saves over it. Temporaries that saves cut short by a crash left beside the file are
    // removed first.
    // The file is written on `writeExecutor` when one is given, else on `executor` too.
    RuntimeMemoryStore(std::optional<std::filesystem::path> persistenceURL, double persistenceThrottleSeconds,
                       std::shared_ptr<async::Executor> executor, NowProvider nowProvider = {},
                       std::shared_ptr<async::Executor> writeExecutor = nullptr);
    ~RuntimeMemoryStore() override;

    async::Task<JSONObject> snapshot() override;
    // The memory's text is written once per change and kept until the next one.
    async::Task<RuntimeMemorySnapshot> snapshotWithText(bool textInsteadOfMemory) override;
    async::Task<void> merge(JSONObject writes) override;
    async::Task<void> flush() override;
    async::Task<void> finishActivePlayback(std::optional<std::string> actionId) override;

    static bool isDurableKey(const std::string& key);
    static JSONObject durableMemory(const JSONObject& memory);
    static bool requiresImmediatePersistence(const std::vector<std::string>& durableWriteKeys);
    // Writes {"memory", "schemaVersion": 1} atomically; no location succeeds at once. Logs a failure.
    static bool savePersistedMemory(const JSONObject& memory, const std::optional<std::filesystem::path>& url);

private:
    struct Disk;
    struct State;
    // The operations run on a copy of the state, so a task outlives neither it nor a dropped store.
    static async::Task<JSONObject> snapshotOn(std::shared_ptr<State> state);
    static async::Task<RuntimeMemorySnapshot> snapshotWithTextOn(std::shared_ptr<State> state,
                                                                 bool textInsteadOfMemory);
    static async::Task<void> mergeOn(std::shared_ptr<State> state, JSONObject writes);
    static async::Task<void> flushOn(std::shared_ptr<State> state);
    static async::Task<void> finishActivePlaybackOn(std::shared_ptr<State> state, std::optional<std::string> actionId);

    std::shared_ptr<State> state_;
};

}  // namespace plovtern
