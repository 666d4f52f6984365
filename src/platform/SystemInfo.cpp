/*
 * Measures the machine's memory and usable processors, trying one source after another until one
 * gives a usable figure. Memory comes from kernel text files, which are read, trimmed and parsed
 * strictly, with sysconf as the fallback. A source that is missing or malformed yields nullopt
 * instead of an exception or a guess, and that is what moves the search on to the next one.
 */
#include "platform/SystemInfo.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "platform/FileSystem.hpp"

namespace plovtern {
namespace {

bool isBlank(char character) { return character == ' ' || character == '\t'; }

// The result views the caller's text, so that text must outlive it.
std::string_view trimmedSystemValue(std::string_view text) {
    while (!text.empty() && (isBlank(text.front()) || text.front() == '\n')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The whole text must be the number.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, int base) {
    std::uint64_t value = 0;
    // from_chars takes no leading blanks, sign or "0x" and reports overflow as an error, so
    // callers trim first. The end check turns away trailing characters such as the "x" in "12x".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Turns only filesystem errors into nullopt; other exceptions still reach the caller.
std::optional<std::string> readIfPossible(const std::filesystem::path& path) {
    try {
        return readFile(path);
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
}

// Online memory blocks times the block size (hexadecimal in block_size_bytes). Blocks exist only
// where the kernel manages memory hot-plug; elsewhere the folder is missing and this is nullopt.
std::optional<std::uint64_t> onlineMemoryBlockBytes(const std::filesystem::path& folder) {
    const std::optional<std::string> blockSizeText = readIfPossible(folder / "block_size_bytes");
    if (!blockSizeText) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> blockSize = parseUnsigned(trimmedSystemValue(*blockSizeText), 16);
    if (!blockSize || *blockSize == 0) {
        return std::nullopt;
    }
    std::uint64_t onlineBlocks = 0;
    std::error_code error;
    // The error_code overloads keep a failing listing from throwing. An error ends the loop and is
    // checked after it, so a partial count is never returned.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // Accepts names such as "memory12" and passes over "memory" alone or other entries whose
        // rest is not a decimal number.
        if (name.size() <= 6 || name.compare(0, 6, "memory") != 0 ||
            !parseUnsigned(std::string_view(name).substr(6), 10)) {
            continue;
        }
        const std::optional<std::string> state = readIfPossible(entry->path() / "state");
        if (state && trimmedSystemValue(*state) == "online") {
            ++onlineBlocks;
        }
    }
    // Dividing the maximum by the block size tests for overflow before multiplying. With a block
    // size text of "8000000" (134217728 bytes) and 128 online blocks the result is 17179869184.
    if (error || onlineBlocks == 0 || onlineBlocks > std::numeric_limits<std::uint64_t>::max() / *blockSize) {
        return std::nullopt;
    }
    return onlineBlocks * *blockSize;
}

std::optional<std::uint64_t> sysconfMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, which would become a huge number when cast, so the signs are
    // checked first.
    if (pages <= 0 || pageSize <= 0 ||
        static_cast<std::uint64_t>(pages) > std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(pageSize)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace

SystemInfo SystemInfo::current() {
    SystemInfo info;
    std::optional<std::uint64_t> memory = readInstalledMemory("/");
    if (!memory) {
        memory = sysconfMemory();
    }
    info.physicalMemoryBytes = memory.value_or(0);
    info.activeProcessorCount = activeProcessors();
    return info;
}

std::optional<std::uint64_t> SystemInfo::readInstalledMemory(const std::filesystem::path& root) {
    const std::optional<std::uint64_t> blocks = onlineMemoryBlockBytes(root / "sys/devices/system/memory");
    const std::optional<std::string> meminfo = readIfPossible(root / "proc/meminfo");
    const std::optional<std::uint64_t> memTotal = meminfo ? parseMemTotal(*meminfo) : std::nullopt;
    // With 17179869184 bytes in blocks and a MemTotal of 16710123520, the block sum is returned.
    if (blocks && memTotal) {
        return std::max(*blocks, *memTotal);
    }
    return blocks ? blocks : memTotal;
}

unsigned SystemInfo::activeProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails on machines with more processors than a cpu_set_t holds; the online count serves then.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        if (const int count = CPU_COUNT(&set); count > 0) {
            return static_cast<unsigned>(count);
        }
    }
    if (const long online = ::sysconf(_SC_NPROCESSORS_ONLN); online > 0) {
        // Clamps before the cast, as a long can hold more than an unsigned.
        return static_cast<unsigned>(std::min<long>(online, std::numeric_limits<unsigned>::max()));
    }
    // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

// Goes line by line, and the first line that starts with the key decides: if it is malformed,
// later lines are not tried.
std::optional<std::uint64_t> SystemInfo::parseMemTotal(std::string_view meminfo) {
    constexpr std::string_view key = "MemTotal:";
    std::string_view rest = meminfo;
    while (!rest.empty()) {
        const std::size_t lineEnd = rest.find('\n');
        const std::string_view line = rest.substr(0, lineEnd);
        // A last line without a newline is still parsed; rest then becomes empty, which ends the
        // loop.
        rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 1);
        if (!line.starts_with(key)) {
            continue;
        }
        // "MemTotal:       16318480 kB": the kernel always writes kibibytes.
        std::string_view value = trimmedSystemValue(line.substr(key.size()));
        if (!value.ends_with("kB")) {
            return std::nullopt;
        }
        // Removing the unit leaves the blank before it, so the number is trimmed again for the
        // strict parser. "16318480 kB" becomes 16318480 and then 16710123520 bytes.
        value = trimmedSystemValue(value.substr(0, value.size() - 2));
        const std::optional<std::uint64_t> kibibytes = parseUnsigned(value, 10);
        if (!kibibytes || *kibibytes == 0 || *kibibytes > std::numeric_limits<std::uint64_t>::max() / 1024) {
            return std::nullopt;
        }
        return *kibibytes * 1024;
    }
    return std::nullopt;
}

}  // namespace plovtern
