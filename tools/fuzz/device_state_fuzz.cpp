// Any bytes as the local device state file, loaded by its store. A file that does not decode is set aside and
// the store starts empty; what loads is written whole by the next change, and that file loads again, with
// nothing set aside or left behind, to the same state with the change.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "FuzzSupport.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    fuzz::silenceLog();
    const auto text = fuzz::bytesOf(data, size);
    // The file's own coding: what decodes, encodes to text that decodes to the same state.
    try {
        const auto state = DesktopLocalDeviceState::decode(text).normalized();
        if (DesktopLocalDeviceState::decode(state.encode()) != state) fuzz::contractBroken();
    } catch (const std::exception&) {
    }

    const auto folder = fuzz::freshScratchDirectory("state");
    const auto file = fuzz::writeScratchFile("state/desktop-local-device-state.v1.json", text);
    DesktopLocalDeviceStateSnapshot expected;
    {
        const auto store = std::make_shared<DesktopLocalDeviceStateStore>(file);
        expected = store->snapshot();
        store->setBehaviorOverride("fuzz.roundTrip", JSONValue(true));
        expected.behaviorOverrides["fuzz.roundTrip"] = JSONValue(true);
        if (store->snapshot() != expected) fuzz::contractBroken();
    }
    fuzz::keepOnly(file);
    const auto reloaded = std::make_shared<DesktopLocalDeviceStateStore>(file);
    if (fuzz::entryNames(folder) != std::set<std::string>{file.filename()}) fuzz::contractBroken();
    if (reloaded->snapshot() != expected) fuzz::contractBroken();
    return 0;
}
