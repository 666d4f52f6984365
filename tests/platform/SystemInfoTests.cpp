/*
 * Checks how the amount of installed memory and the number of usable processors are found. Memory
 * is tested in layers: first the parser on plain strings, then the reader on a fake root
 * directory, and last the real machine, where only lower bounds can be stated. The fake root is
 * described by a FakeSystem, which lay() turns into files under a temporary directory. The
 * processor test narrows the affinity of a separate thread and compares the count seen there.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileSystem.hpp"
#include "platform/SystemInfo.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using testing::TempDirectory;

// The first table case expects 16318480 * 1024 = 16710123520 bytes from this text, because the
// kernel's kB stands for 1024 bytes.
constexpr const char* typicalMeminfo =
    "MemTotal:       16318480 kB\n"
    "MemFree:         9183412 kB\n"
    "MemAvailable:   12571968 kB\n"
    "Buffers:          409284 kB\n"
    "HugePages_Total:       0\n";

// An answer needs the exact key, a positive whole number and the unit kB; everything else gives
// nullopt, zero included. The overflow rows cover two separate steps: 18014398509481984 is 2^54
// and fits 64 bits, but times 1024 it becomes 2^64, one more than the type holds, while the longer
// number does not even fit before it is multiplied. The binary row passes its length of 11, since
// the leading NUL would otherwise end the string at once.
TEST(SystemInfoTest, ParsesMemTotalFromMeminfo) {
    const struct {
        const char* name;
        std::string text;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"typical", typicalMeminfo, 16318480ull * 1024},
        {"not the first line", "MemFree: 1 kB\nMemTotal: 2048 kB\n", 2048ull * 1024},
        {"tab separated, no final newline", "MemTotal:\t8 kB", 8ull * 1024},
        {"missing", "MemFree:         9183412 kB\nBuffers:          409284 kB\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"only a longer key", "XMemTotal:  2048 kB\nMemTotalX: 2048 kB\n", std::nullopt},
        {"no number", "MemTotal:  kB\n", std::nullopt},
        {"not a number", "MemTotal:  lots kB\n", std::nullopt},
        {"negative", "MemTotal:  -5 kB\n", std::nullopt},
        {"another unit", "MemTotal:  16 GB\n", std::nullopt},
        {"no unit", "MemTotal:  16318480\n", std::nullopt},
        {"zero", "MemTotal:  0 kB\n", std::nullopt},
        {"overflowing bytes", "MemTotal:  18014398509481984 kB\n", std::nullopt},
        {"overflowing number", "MemTotal:  99999999999999999999999 kB\n", std::nullopt},
        {"binary garbage", std::string("\0\xff\x13MemTotal", 11), std::nullopt},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(SystemInfo::parseMemTotal(testCase.text), testCase.bytes) << testCase.name;
    }
}

// A stand-in for the files under "/": proc/meminfo and the memory blocks of sys.
struct FakeSystem {
    // An unset optional means that the file is not created at all, which differs from a file with
    // unusable text.
    std::optional<std::string> meminfo;
    std::optional<std::string> blockSize;
    std::vector<std::string> blockStates;
};

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The memory directory and its neighbours are created even for a system without blocks, so "no
// memory blocks" here means an existing directory with no block in it.
void lay(const std::filesystem::path& root, const FakeSystem& system) {
    std::filesystem::create_directories(root / "proc");
    if (system.meminfo) {
        writeText(root / "proc/meminfo", *system.meminfo);
    }
    const std::filesystem::path memory = root / "sys/devices/system/memory";
    std::filesystem::create_directories(memory);
    if (system.blockSize) {
        writeText(memory / "block_size_bytes", *system.blockSize);
    }
    for (std::size_t index = 0; index < system.blockStates.size(); ++index) {
        // Multiplying by 3 leaves gaps (memory0, memory3, memory6), so a reader that counts
        // upwards until a number is missing would find only the first block.
        const std::filesystem::path block = memory / ("memory" + std::to_string(index * 3));
        std::filesystem::create_directories(block);
        writeText(block / "state", system.blockStates[index]);
    }
    // Neighbours that are not memory blocks.
    std::filesystem::create_directories(memory / "power");
    writeText(memory / "auto_online_blocks", "online\n");
}

// The expected answer is the larger of the two sources. Two online blocks of 128 MiB give 256 MiB
// and beat a MemTotal of 100 MiB, while a MemTotal of 1 GiB beats a single block. The size file is
// hexadecimal without a prefix: "8000000" has to be read as 0x8000000. Offline blocks add nothing,
// and a source that is absent or cannot be parsed leaves the other to decide.
TEST(SystemInfoTest, InstalledMemoryPrefersTheMemoryBlocksOverMemTotal) {
    constexpr std::uint64_t block = 0x8000000;  // 128 MiB
    const std::string memTotal100MiB = "MemTotal: 102400 kB\n";
    const struct {
        const char* name;
        FakeSystem system;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"blocks add up to more than MemTotal", {memTotal100MiB, "8000000\n", {"online\n", "online\n", "offline\n"}},
         2 * block},
        {"MemTotal larger than the blocks", {"MemTotal: 1048576 kB\n", "8000000\n", {"online\n"}}, 1024ull * 1024 * 1024},
        {"no memory blocks", {memTotal100MiB, std::nullopt, {}}, 100ull * 1024 * 1024},
        {"no block online", {memTotal100MiB, "8000000\n", {"offline\n"}}, 100ull * 1024 * 1024},
        {"unreadable block size", {memTotal100MiB, "many\n", {"online\n"}}, 100ull * 1024 * 1024},
        {"blocks without meminfo", {std::nullopt, "8000000", {"online", "online", "online"}}, 3 * block},
        {"garbage meminfo, no blocks", {"MemTotal: ???\n", std::nullopt, {}}, std::nullopt},
        {"nothing at all", {std::nullopt, std::nullopt, {}}, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A new root for each case keeps the blocks laid for one from being counted in the next.
        TempDirectory root;
        lay(root.path(), testCase.system);
        EXPECT_EQ(SystemInfo::readInstalledMemory(root.path()), testCase.bytes);
    }
    EXPECT_EQ(SystemInfo::readInstalledMemory("/nonexistent/root"), std::nullopt);
}

TEST(SystemInfoTest, CurrentReportsAtLeastTheKernelsMemTotal) {
    const SystemInfo info = SystemInfo::current();
    EXPECT_GT(info.physicalMemoryBytes, 0u);
    EXPECT_GE(info.activeProcessorCount, 1u);
    if (const auto meminfo = readFileIfExists("/proc/meminfo")) {
        if (const auto memTotal = SystemInfo::parseMemTotal(*meminfo)) {
            EXPECT_GE(info.physicalMemoryBytes, *memTotal);
        }
    }
}

TEST(SystemInfoTest, ActiveProcessorsFollowTheAffinityMask) {
    // Written by the thread and read only after join(). If an ASSERT fails inside the lambda it
    // leaves just the lambda, so the value stays 0 and the comparison with 1 fails too.
    unsigned restricted = 0;
    // On a thread of its own, so the test program keeps its processors.
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
        int first = 0;
        // Ends within the set, because a running thread is allowed at least one processor.
        while (!CPU_ISSET(first, &set)) {
            ++first;
        }
        cpu_set_t single;
        CPU_ZERO(&single);
        CPU_SET(first, &single);
        ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof single, &single), 0);
        restricted = SystemInfo::activeProcessors();
    }).join();
    EXPECT_EQ(restricted, 1u);
    // hardware_concurrency() may return 0 when the number is unknown, hence the floor of 1.
    EXPECT_LE(SystemInfo::activeProcessors(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace plovtern
