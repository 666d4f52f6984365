// Any bytes as the user defaults file. Loading never fails (a malformed file is moved aside);
// what loads must be written back by the next change and load again to the same file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.hpp"
#include "platform/FileSystem.hpp"
#include "platform/UserDefaults.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    const auto file = fuzz::writeScratchFile("defaults.json", fuzz::bytesOf(data, size));
    std::string written;
    {
        UserDefaults defaults(file);
        for (const char* key : {"Plovtern.activePetIds", "Plovtern.petWindow.frame", "runtime.memory"}) {
            (void)defaults.string(key);
            (void)defaults.doubleValue(key);
            (void)defaults.integer(key);
            (void)defaults.boolean(key);
            (void)defaults.data(key);
            (void)defaults.stringArray(key);
        }
        // Any change rewrites the whole file.
        defaults.set("fuzz.roundTrip", true);
        written = readFile(file);
    }
    auto movedAside = file;
    movedAside += ".corrupt";
    std::filesystem::remove(movedAside);
    UserDefaults reloaded(file);
    if (std::filesystem::exists(movedAside)) fuzz::contractBroken();
    reloaded.set("fuzz.roundTrip", true);
    if (readFile(file) != written) fuzz::contractBroken();
    return 0;
}
