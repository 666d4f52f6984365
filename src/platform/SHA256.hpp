#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace plovtern {

// The 32-byte SHA-256 of a file, read as a stream in 64 KiB pieces. A file that cannot be opened
// or read throws std::filesystem::filesystem_error naming it.
std::vector<std::uint8_t> sha256OfFile(const std::filesystem::path& file);

// Lower-case hexadecimal, two digits per byte.
std::string lowercaseHex(const std::vector<std::uint8_t>& bytes);

// Initialises the crypto library (with its configuration) on the calling thread. Call it before
// creating a process-wide worker pool that hashes: the library's exit-time cleanup then runs after
// that pool has ended, and the per-thread state of its workers is released instead of leaked.
void initializeHashingLibrary();

}  // namespace plovtern
