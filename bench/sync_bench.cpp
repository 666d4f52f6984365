// The local stores' file work.
// The device state is measured at 50, 100 and 200 pets with ten action overrides per pet (2,000 at 200 pets): a
// save (normalize, encode, write, sync, rename), the encoding alone, and a load (read, decode, normalize), so that
// growth with the size of the state shows apart from the disk's sync; the last one is the sync's own cost, an
// atomic write of a tiny file.
// The sync store with an outbox of 10,000 operations: one enqueue into it (merge and whole-file save), a save of
// the unchanged state, and a load at start-up.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "sync/DesktopLocalSyncStore.hpp"
#include "platform/FileSystem.hpp"
#include "platform/UUID.hpp"
#include "platform/async/Async.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;

namespace {

// A device state the size a heavy user reaches: every pet installed, configured and pinned, five actions each
// with a runtime preference and a binding.
DesktopLocalDeviceState deviceState(std::int64_t pets) {
    auto state = DesktopLocalDeviceState::empty();
    state.selectedPetId = "pet-0";
    state.activePetIds.emplace();
    state.appearanceOverrides = {{"petsHidden", JSONValue(false)}, {"theme", JSONValue("dusk")}};
    state.behaviorOverrides = {{"wanders", JSONValue(true)}, {"activity", JSONValue(0.5)}};
    for (std::int64_t p = 0; p < pets; ++p) {
        const std::string petId = "pet-" + std::to_string(p);
        if (p < 8) state.activePetIds->push_back(petId);
        state.localAvailabilityByPetId[petId] = p % 3 == 0 ? "cloud_only" : "installed";
        state.petConfigOverridesByPetId[petId] = {{"displayName", JSONValue("Pet number " + std::to_string(p))},
                                                  {"scale", JSONValue(1.25)},
                                                  {"opacity", JSONValue(0.9)},
                                                  {"updatedAt", JSONValue("2026-12-14T10:00:00Z")}};
        state.petPinnedOverridesByPetId[petId] = p % 2 == 0;
        for (int a = 0; a < 5; ++a) {
            const auto key = DesktopLocalDeviceState::actionKey(petId, "action-" + std::to_string(a));
            state.actionRuntimePreferenceOverridesByKey[key] = a % 2 == 0;
            state.actionBindingOverridesByKey[key] = "00000000-0000-4000-8000-00000000000" + std::to_string(a);
        }
    }
    return state;
}

struct StateFile {
    explicit StateFile(std::int64_t pets) : path(folder / "desktop-local-device-state.v1.json") {
        writeAtomically(path, deviceState(pets).encode());
    }
    plovtern::testing::TempDirectory folder;
    std::filesystem::path path;
};

void BM_DeviceStateSave(benchmark::State& state) {
    const StateFile file(state.range(0));
    const auto store = std::make_shared<DesktopLocalDeviceStateStore>(file.path);
    double scale = 1.0;
    for (auto _ : state) {
        scale += 0.001;  // a change that always writes
        auto merged = store->setPetConfigOverride("pet-0", {{"scale", JSONValue(scale)}}, "t");
        benchmark::DoNotOptimize(merged);
    }
    state.SetComplexityN(state.range(0));
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(file.path));
}
BENCHMARK(BM_DeviceStateSave)->Arg(50)->Arg(100)->Arg(200)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void BM_DeviceStateEncode(benchmark::State& state) {
    const auto device = deviceState(state.range(0));
    for (auto _ : state) {
        auto text = device.normalized().encode();
        benchmark::DoNotOptimize(text);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DeviceStateEncode)->Arg(50)->Arg(100)->Arg(200)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void BM_DeviceStateLoad(benchmark::State& state) {
    const StateFile file(state.range(0));
    for (auto _ : state) {
        DesktopLocalDeviceStateStore store(file.path);
        auto snapshot = store.snapshot();
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DeviceStateLoad)->Arg(50)->Arg(100)->Arg(200)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// What the disk alone costs a save: the same atomic write of a file of a few bytes.
void BM_AtomicWriteFloor(benchmark::State& state) {
    const plovtern::testing::TempDirectory folder;
    const auto path = folder / "floor.json";
    for (auto _ : state) writeAtomically(path, "{}", AtomicTemporaryName::hidden);
}
BENCHMARK(BM_AtomicWriteFloor)->Unit(benchmark::kMillisecond);

}  // namespace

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
