#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace plovtern::testing {

// Writes the bytes straight to the path, not through the atomic writes under test.
inline void writePlain(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

}  // namespace plovtern::testing
