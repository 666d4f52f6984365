// Any bytes as a pet's runtime memory file, loaded by its store. A file that is no memory document is set aside
// and the memory starts empty; otherwise its durable part is what the store holds. A durable write saves the
// file whole, and that file loads again, with nothing set aside or left behind, to the same durable memory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "FuzzSupport.hpp"
#include "platform/async/Async.hpp"
#include "runtimehost/RuntimeMemoryStore.hpp"

namespace {

plovtern::JSONObject snapshotOf(plovtern::RuntimeMemoryStore& store, plovtern::async::ManualExecutor& executor) {
    auto task = store.snapshot();
    auto handle = plovtern::async::spawn(executor, std::move(task));
    executor.runUntilIdle();
    return handle.result();
}

void run(plovtern::async::Task<void> task, plovtern::async::ManualExecutor& executor) {
    auto handle = plovtern::async::spawn(executor, std::move(task));
    executor.runUntilIdle();
    handle.result();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    fuzz::silenceLog();
    static const auto executor = std::make_shared<async::ManualExecutor>();
    const auto now = [] { return 1'800'000'000.0; };
    const auto folder = fuzz::freshScratchDirectory("pet");
    const auto file = fuzz::writeScratchFile("pet/runtime-memory.v1.json", fuzz::bytesOf(data, size));
    JSONObject durable;
    {
        RuntimeMemoryStore store(file, 0, executor, now);
        const auto loaded = snapshotOf(store, *executor);
        if (RuntimeMemoryStore::durableMemory(loaded) != loaded) fuzz::contractBroken();
        JSONObject writes;
        writes["drive.sleepiness.value"] = JSONValue(0.25);
        run(store.merge(writes), *executor);
        run(store.flush(), *executor);
        durable = RuntimeMemoryStore::durableMemory(snapshotOf(store, *executor));
    }
    fuzz::keepOnly(file);
    RuntimeMemoryStore reloaded(file, 0, executor, now);
    if (fuzz::entryNames(folder) != std::set<std::string>{file.filename()}) fuzz::contractBroken();
    if (snapshotOf(reloaded, *executor) != durable) fuzz::contractBroken();
    return 0;
}
