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
// An actor: every operation runs on its own strand over `executor`.
class RuntimeMemoryStore final : public RuntimeMemoryStoring {
public:
    using NowProvider = std::function<double()>;  // seconds since 1970

    // Loads the durable memory on the store's strand, before any operation runs there; never fails: a
    // missing file gives empty memory, and so does a corrupt one, which is moved aside to "<name>.corrupt"
    // (an earlier copy is never replaced) and logged. A file that cannot be read at all, or not be moved
    // aside, is logged and left as it is: the store then runs on empty memory and never saves over it.
    RuntimeMemoryStore(std::optional<std::filesystem::path> persistenceURL, double persistenceThrottleSeconds,
                       std::shared_ptr<async::Executor> executor, NowProvider nowProvider = {});
    ~RuntimeMemoryStore() override;

    async::Task<JSONObject> snapshot() override;
    async::Task<void> merge(JSONObject writes) override;
    async::Task<void> flush() override;
    async::Task<void> finishActivePlayback(std::optional<std::string> actionId) override;

    static bool isDurableKey(const std::string& key);
    static JSONObject durableMemory(const JSONObject& memory);
    static bool requiresImmediatePersistence(const std::vector<std::string>& durableWriteKeys);
    // Writes {"memory", "schemaVersion": 1} atomically; no location succeeds at once. Logs a failure.
    static bool savePersistedMemory(const JSONObject& memory, const std::optional<std::filesystem::path>& url);

private:
    struct State;
    // The operations run on a copy of the state, so a task outlives neither it nor a dropped store.
    static async::Task<JSONObject> snapshotOn(std::shared_ptr<State> state);
    static async::Task<void> mergeOn(std::shared_ptr<State> state, JSONObject writes);
    static async::Task<void> flushOn(std::shared_ptr<State> state);
    static async::Task<void> finishActivePlaybackOn(std::shared_ptr<State> state, std::optional<std::string> actionId);

    std::shared_ptr<State> state_;
};

}  // namespace plovtern
