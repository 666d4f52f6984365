/*
 * Checks how a process's memory is sorted into categories by the path of each mapping. The first
 * test feeds hand-made smaps text to the parser, so every figure is known in advance. The second
 * measures this very process before and after a large allocation, so it compares growth against a
 * bound and not exact sizes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/ProcessStats.hpp"

namespace plovtern {
namespace {

using testing::mappedMemory;
using testing::mappedMemoryOf;

// One mapping of /proc/<pid>/smaps as the kernel writes it.
std::string smapsEntry(const std::string& path, int rss, int privateClean, int privateDirty) {
    // Size is written as twice rss so that the two cannot be confused: a parser that summed Size
    // would find 200 for a mapping where 100 is expected.
    std::ostringstream text;
    text << "7f78a9e84000-7f78a9f3e000 rw-p 00000000 fe:00 349027";
    if (!path.empty()) text << "                     " << path;
    text << "\nSize:               " << rss * 2 << " kB\nKernelPageSize:        4 kB\nRss:                " << rss
         << " kB\nPss:                " << rss << " kB\nShared_Clean:          0 kB\nShared_Dirty:          0 kB\n"
         << "Private_Clean:      " << privateClean << " kB\nPrivate_Dirty:      " << privateDirty
         << " kB\nAnonymous:          " << privateDirty << " kB\nVmFlags: rd wr mr mw me ac sd\n";
    return text.str();
}

TEST(ProcessStats, EachMappingCountsInTheCategoryOfItsPath) {
    struct Case {
        std::string path;
        std::string category;
    };
    const std::vector<Case> cases{
        {"", "heap_and_anonymous"},
        {"[heap]", "heap_and_anonymous"},
        {"[anon: glibc: malloc arena]", "heap_and_anonymous"},
        {"[stack]", "stack"},
        {"/SYSV00000000 (deleted)", "sysv_shm"},
        {"/memfd:WebKitSharedMemory (deleted)", "sysv_shm"},
        {"/work/build/PlovternMac.app/Contents/MacOS/PlovternMac", "our_code"},
        {"/work/build/PlovternMac.app/Contents/MacOS/PlovternMac (deleted)", "our_code"},
        {"/home/dri/build/PlovternMac.app/Contents/Frameworks/libplovtern_runtime_core.so", "our_code"},
        {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "mesa_llvm"},
        {"/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1", "mesa_llvm"},
        {"/usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0.0.0", "mesa_llvm"},
        {"/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.19.9", "webkit_jsc"},
        {"/usr/lib/x86_64-linux-gnu/libjavascriptcoregtk-4.1.so.0.9.11", "webkit_jsc"},
        {"/usr/lib/x86_64-linux-gnu/libglib-2.0.so.0.7400.6", "gtk_glib_cairo"},
        {"/usr/lib/x86_64-linux-gnu/libgtk-3.so.0.2406.32", "gtk_glib_cairo"},
        {"/usr/lib/x86_64-linux-gnu/libharfbuzz.so.0.60000.0", "gtk_glib_cairo"},
        {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30", "other_libraries"},
        {"/tmp/home/cache/mesa_shader_cache/index", "other_libraries"},
        {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "other_libraries"},
        {"[vdso]", "other_libraries"},
    };
    for (const auto& row : cases) {
        // A 1 kB library mapping comes first, so the parser has to change category when the second
        // header begins. That library belongs to other_libraries, which is why a row of that
        // category expects 1 + 100 = 101 and the others 100.
        std::istringstream smaps(smapsEntry("/usr/lib/x86_64-linux-gnu/libz.so.1", 1, 1, 0) +
                                 smapsEntry(row.path, 100, 30, 40));
        const auto memory = mappedMemory(smaps);
        const bool anonymous = row.category == "heap_and_anonymous";
        EXPECT_EQ(memory.residentByCategory.at(row.category), row.category == "other_libraries" ? 101 : 100)
            << row.path;
        EXPECT_EQ(memory.resident, 101) << row.path;
        // Private memory is clean plus dirty, 30 + 40 = 70, and counts here only for heap and
        // anonymous mappings. The library's 1 kB of private clean memory stays out, or the result
        // would be 71.
        EXPECT_EQ(memory.privateAnonymous, anonymous ? 70 : 0) << row.path;
        // Categories without a mapping are present too, so at() can be used for any of them.
        EXPECT_EQ(memory.residentByCategory.size(), testing::mappingCategories().size()) << row.path;
    }
}

TEST(ProcessStats, MemoryThisProcessWritesShowsAsPrivateAnonymousMemory) {
    const auto before = mappedMemoryOf(getpid());
    // 64 << 20 bytes are 65536 kB. The bound below, 60 << 10, is 61440 kB, which leaves 4096 kB
    // for other memory the process gives back meanwhile.
    const std::vector<char> block(64 << 20, 1);  // every page written
    const auto after = mappedMemoryOf(getpid());
    EXPECT_GE(after.privateAnonymous - before.privateAnonymous, 60 << 10);
    EXPECT_GE(after.residentByCategory.at("heap_and_anonymous") - before.residentByCategory.at("heap_and_anonymous"),
              60 << 10);
    // Each mapping belongs to exactly one category, so the categories add up to the total. Whole
    // kB values of this size are exact in a double, so plain equality works.
    double categorised = 0;
    for (const auto& [name, kB] : after.residentByCategory) categorised += kB;
    EXPECT_EQ(categorised, after.resident);
    EXPECT_EQ(block.back(), 1);
}

}  // namespace
}  // namespace plovtern
