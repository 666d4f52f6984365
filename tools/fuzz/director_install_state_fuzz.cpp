// Any bytes as the director install state file, read by its store and changed by an install's stages. A file
// that does not decode is set aside and the store says it recovered from damage; the file's own coding reads back
// what it writes; a stage mark keeps every other pet's record, and the file it saves loads again, with nothing
// set aside or left behind, to the same index.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "FuzzSupport.hpp"
#include "director_install/DirectorPackInstallStateStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    fuzz::silenceLog();
    const auto text = fuzz::bytesOf(data, size);
    try {
        const auto index = DirectorPackInstallStateIndex::decode(text);
        if (DirectorPackInstallStateIndex::decode(index.encoded()) != index) fuzz::contractBroken();
    } catch (const DirectorPackInstallStateDecodingError&) {
    }

    const auto clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
    const auto folder = fuzz::freshScratchDirectory("director");
    const auto file = fuzz::writeScratchFile("director/install-state.v1.json", text);
    DesktopDirectorPackBindingPayload binding;
    binding.bindingId = "binding-1";
    binding.status = "active";
    binding.projectId = "project-1";
    binding.packId = "pack-1";
    binding.versionId = "version-2";
    binding.versionNo = 2;
    DirectorPackInstallStateIndex expected;
    {
        DirectorPackInstallStateStore store(file, clock);
        const auto before = store.snapshotNow();
        if (fuzz::holdsSetAsideOrTemporary(folder) && !store.recoveredEmptyNow()) fuzz::contractBroken();
        store.markStageNow("fuzz-pet", binding, "installing", "download");
        expected = store.snapshotNow();
        for (const auto& record : before.pets) {
            if (record.petId == "fuzz-pet") continue;
            if (std::find(expected.pets.begin(), expected.pets.end(), record) == expected.pets.end()) {
                fuzz::contractBroken();
            }
        }
    }
    fuzz::keepOnly(file);
    DirectorPackInstallStateStore reloaded(file, clock);
    if (reloaded.snapshotNow() != expected || fuzz::holdsSetAsideOrTemporary(folder)) fuzz::contractBroken();
    return 0;
}
