#pragma once

// What the reader targets share: one scratch folder per process for the readers that take a
// path, removed when the process ends normally.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace plovtern::fuzz {

inline std::string_view bytesOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Reused by every input: libFuzzer runs one input at a time.
inline const std::filesystem::path& scratchDirectory() {
    struct Directory {
        std::filesystem::path path;
        Directory() {
            path = std::filesystem::temp_directory_path() / ("plovtern-fuzz-" + std::to_string(::getpid()));
            std::filesystem::create_directories(path);
        }
        ~Directory() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Directory directory;
    return directory.path;
}

// The bytes as the content of scratchDirectory()/relativePath, folders created.
inline std::filesystem::path writeScratchFile(const std::filesystem::path& relativePath, std::string_view bytes) {
    const auto file = scratchDirectory() / relativePath;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::filesystem::filesystem_error("cannot write the scratch file", file, std::error_code());
    return file;
}

// Stops the run with a crash libFuzzer records, for a broken contract rather than a fault.
[[noreturn]] inline void contractBroken() { __builtin_trap(); }

}  // namespace plovtern::fuzz
