// The local stores' file work. The device state is measured at 50, 100 and 200 pets with ten action overrides
// per pet (2,000 at 200 pets): a save (normalize, encode, write, sync, rename), the encoding alone, and a load
// (read, decode, normalize), so that growth with the size of the state shows apart from the disk's sync; the
// last one is the sync's own cost, an atomic write of a tiny file.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cloud/sync/DesktopLocalDeviceStateStore.hpp"
#include "platform/FileSystem.hpp"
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

BENCHMARK_MAIN();
