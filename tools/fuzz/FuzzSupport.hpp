#pragma once

// What the reader targets share: one scratch folder per process for the readers that take a
// path, removed when the process ends normally.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <set>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "platform/Log.hpp"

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

// An empty scratchDirectory()/relativePath, whatever an earlier input left there.
inline std::filesystem::path freshScratchDirectory(const std::filesystem::path& relativePath) {
    const auto directory = scratchDirectory() / relativePath;
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    return directory;
}

// The names in a folder.
inline std::set<std::string> entryNames(const std::filesystem::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
    return names;
}

// Removes everything in the file's folder but the file: what a store kept aside or left behind.
inline void keepOnly(const std::filesystem::path& file) {
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        if (entry.path() != file) std::filesystem::remove_all(entry.path());
    }
}

// Whether the folder holds a copy set aside ("<name>.corrupt...") or a temporary file ("....tmp").
inline bool holdsSetAsideOrTemporary(const std::filesystem::path& directory) {
    for (const auto& name : entryNames(directory)) {
        if (name.find(".corrupt") != std::string::npos || name.ends_with(".tmp")) return true;
    }
    return false;
}

// Keeps the readers' log lines (a damaged file is logged every time) out of the fuzzer's output for the
// rest of the process; they would only slow it down.
inline void silenceLog() {
    struct Quiet final : LogSink {
        void write(std::string_view) override {}
    };
    static Quiet sink;
    static const ScopedLogSink scope(sink);
}

// Stops the run with a crash libFuzzer records, for a broken contract rather than a fault.
[[noreturn]] inline void contractBroken() { __builtin_trap(); }

}  // namespace plovtern::fuzz
