#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace plovtern {

// The machine's memory and processors as a plain value, so code that sizes itself by the machine
// takes one and tests can hand it any machine they like.
struct SystemInfo {
    // Installed memory in bytes; 0 when nothing could tell.
    std::uint64_t physicalMemoryBytes = 0;
    // Processors this process may run on now; at least 1.
    unsigned activeProcessorCount = 1;

    bool operator==(const SystemInfo&) const = default;

    // This machine, read now. Memory as readInstalledMemory("/") finds it, else the page count
    // sysconf reports, else 0; processors as activeProcessors().
    static SystemInfo current();

    // Installed memory from the files under root ("/" for the live system): the online memory
    // blocks of sys/devices/system/memory, which add up to the installed amount, and MemTotal of
    // proc/meminfo, which falls short of it by what firmware and kernel keep for themselves. The
    // larger of the two, either alone when the other is unreadable; nullopt when neither is.
    static std::optional<std::uint64_t> readInstalledMemory(const std::filesystem::path& root);

    // The processors in this thread's affinity mask, else those online, else 1.
    static unsigned activeProcessors();

    // The "MemTotal:" line of /proc/meminfo text in bytes ("MemTotal:  16318480 kB"); nullopt
    // when the line is missing, malformed, zero or too large.
    static std::optional<std::uint64_t> parseMemTotal(std::string_view meminfo);
};

}  // namespace plovtern
