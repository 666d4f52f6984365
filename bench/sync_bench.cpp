// The local sync store with an outbox of 10,000 operations: one enqueue into it (merge and whole-file save), a
// save of the unchanged state, and a load at start-up.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cloud/sync/DesktopLocalSyncStore.hpp"
#include "platform/FileSystem.hpp"
#include "platform/UUID.hpp"
#include "platform/async/Async.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;

namespace {

constexpr int outboxSize = 10'000;

std::string profileScope(int index) { return "pet.pet_" + std::to_string(index) + ".profile"; }

// A sync state file holding `outboxSize` pending profile changes, one per pet.
std::filesystem::path writeOutboxFile(const plovtern::testing::TempDirectory& folder) {
    DesktopLocalSyncState state;
    state.outboxOperations.reserve(outboxSize);
    for (int i = 0; i < outboxSize; ++i) {
        DesktopOutboxOperationRecord operation;
        operation.operationId = "op_" + UUID::random().lowercasedString();
        operation.operationType = "update_pet_profile";
        operation.petId = "pet_" + std::to_string(i);
        operation.payload = JSONValue(JSONValue::Object{{"displayName", "Pet " + std::to_string(i)}, {"scale", 1.25}});
        operation.scope = {profileScope(i), operation.petId};
        operation.createdAt = "2026-12-14T10:00:00Z";
        operation.updatedAt = operation.createdAt;
        operation.sequence = i + 1;
        state.outboxOperations.push_back(std::move(operation));
    }
    const auto file = folder / "desktop-local-sync.v1.json";
    writeAtomically(file, encodeDesktopLocalSyncState(state.normalized()));
    return file;
}

struct Fixture {
    Fixture() : file(writeOutboxFile(folder)) {}
    plovtern::testing::TempDirectory folder;
    std::filesystem::path file;
    async::ManualExecutor executor;
};

void BM_OutboxEnqueueIntoTenThousand(benchmark::State& state) {
    Fixture fixture;
    DesktopLocalSyncStore store(fixture.file, fixture.executor);
    const JSONValue payload(JSONValue::Object{{"displayName", "Renamed"}});
    int next = 0;
    for (auto _ : state) {
        // Replaces the pending change of one pet, so the outbox stays at its size.
        const int index = next++ % outboxSize;
        store.enqueueOutboxOperation("update_pet_profile", "pet_" + std::to_string(index), payload,
                                     {profileScope(index)}, "replace_by_scope", std::nullopt);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutboxEnqueueIntoTenThousand)->Unit(benchmark::kMillisecond);

void BM_OutboxSaveTenThousand(benchmark::State& state) {
    Fixture fixture;
    DesktopLocalSyncStore store(fixture.file, fixture.executor);
    for (auto _ : state) {
        // Marking an id that is not queued saves the unchanged outbox.
        store.markOutboxOperationSynced("op_missing");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(fixture.file)));
}
BENCHMARK(BM_OutboxSaveTenThousand)->Unit(benchmark::kMillisecond);

void BM_OutboxLoadTenThousand(benchmark::State& state) {
    Fixture fixture;
    for (auto _ : state) {
        DesktopLocalSyncStore store(fixture.file, fixture.executor);
        benchmark::DoNotOptimize(store.snapshot());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(fixture.file)));
}
BENCHMARK(BM_OutboxLoadTenThousand)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
