#pragma once

// What a kill in the middle of a store's atomic save leaves beside the store's file, planted for the store to
// find at its next start, with its look-alikes.

#include <filesystem>
#include <vector>

#include "platform/FileSystem.hpp"

namespace plovtern::testing {

struct PlantedTemporaries {
    // Named as a save of the file names its temporary, and unchanged for longer than any save takes.
    std::filesystem::path abandoned;
    // Named the same way but just written: a save that may still be under way.
    std::filesystem::path inFlight;
    // Old files with names close to a temporary of the file that no save of it makes.
    std::vector<std::filesystem::path> lookAlikes;
};

// Creates the file's folder when missing and plants the three kinds beside `file`.
PlantedTemporaries plantAtomicTemporaries(const std::filesystem::path& file, AtomicTemporaryName naming);

// Only the abandoned temporary is gone.
void expectOnlyTheAbandonedTemporaryRemoved(const PlantedTemporaries& planted);

}  // namespace plovtern::testing
