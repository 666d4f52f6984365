/*
 * Checks, with tables of inputs and expected values, how a machine's memory and processor count
 * select a render profile, and what follows from that profile. The profile's byte budget and
 * processor count decide how many frames may be decoded at once, and its optional frame size limit
 * decides how far a frame is scaled down. The rows sit on and just beside the boundaries, so a
 * changed comparison or rounding shows up as a single failing row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "animation/DesktopRenderPerformanceProfile.hpp"
#include "platform/SystemInfo.hpp"

using namespace plovtern;

namespace {

constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
// The budgets are 512, 256 and 128 MiB, and the largest class has no frame size limit. The
// processor count is left out here; the comparisons still hold because equality ignores it.
const DesktopRenderPerformanceProfile large{std::nullopt, 536870912};
const DesktopRenderPerformanceProfile medium{DesktopRenderFrameSizeLimit{360, 480}, 268435456};
const DesktopRenderPerformanceProfile small{DesktopRenderFrameSizeLimit{256, 320}, 134217728};

}  // namespace

// Both values must reach a class's bound, and plenty of one does not make up for the other: 64 GiB
// with 4 processors is medium, and with 2 it is small. The bounds themselves count as reached, so
// 16 GiB with 8 processors is large while one byte less is medium.
TEST(DesktopRenderPerformanceProfile, ClassifiesByMemoryAndProcessorsBoundsIncluded) {
    struct Case {
        std::uint64_t memory;
        std::int64_t processors;
        DesktopRenderPerformanceProfile expected;
    };
    for (const auto& c : std::vector<Case>{{16 * GiB, 8, large},
                                           {64 * GiB, 32, large},
                                           {16 * GiB - 1, 8, medium},
                                           {static_cast<std::uint64_t>(15.9 * GiB), 8, medium},
                                           {16 * GiB, 6, medium},
                                           {8 * GiB, 4, medium},
                                           {64 * GiB, 4, medium},
                                           {8 * GiB - 1, 4, small},
                                           {64 * GiB, 2, small},
                                           {32 * GiB, 3, small},
                                           {0, 1, small}}) {
        EXPECT_EQ(DesktopRenderPerformanceProfile::forMachine(c.memory, c.processors), c.expected)
            << c.memory << " bytes, " << c.processors << " processors";
    }
}

TEST(DesktopRenderPerformanceProfile, DetectedIsThisMachinesClassComputedOnce) {
    const auto& first = DesktopRenderPerformanceProfile::detected();
    const auto machine = SystemInfo::current();
    EXPECT_EQ(first, DesktopRenderPerformanceProfile::forMachine(
                         machine.physicalMemoryBytes, static_cast<std::int64_t>(machine.activeProcessorCount)));
    // Compares addresses, not values: an equal profile computed afresh on each call would fail
    // here. Callers may thus hold on to the reference.
    EXPECT_EQ(&first, &DesktopRenderPerformanceProfile::detected());
}

TEST(DesktopRenderPerformanceProfile, CarriesTheProcessorCountWithoutItChangingTheClass) {
    const auto machine = SystemInfo::current();
    // The count needs its own check, since comparing profiles with == would not notice a wrong
    // one.
    EXPECT_EQ(DesktopRenderPerformanceProfile::detected().activeProcessorCount,
              static_cast<std::int64_t>(machine.activeProcessorCount));
    EXPECT_EQ(DesktopRenderPerformanceProfile::forMachine(64 * GiB, 32).activeProcessorCount, 32);
    EXPECT_EQ(DesktopRenderPerformanceProfile::forMachine(64 * GiB, 8).activeProcessorCount, 8);
    // The counts differ, 32 against 8, yet the profiles are equal.
    EXPECT_EQ(DesktopRenderPerformanceProfile::forMachine(64 * GiB, 32),
              DesktopRenderPerformanceProfile::forMachine(64 * GiB, 8));
}

// The expected number is the budget divided by width x height x 4 bytes, rounded down, capped by
// the processor count and never below 1. The floor matters because a result of 0 would leave no
// frame decodable.
TEST(DesktopRenderPerformanceProfile, DecodesOneFramePerProcessorWithinItsBudget) {
    struct Case {
        DesktopRenderPerformanceProfile profile;
        std::int64_t width, height;
        std::int64_t expected;
    };
    constexpr std::int64_t MiB = 1024 * 1024;
    // 4096 x 4096 takes 64 MiB, so 512 MiB hold 8; one more row adds 16 KiB to each frame and only
    // 7 fit. The row with -3 x -3 has a positive product, so each side must be checked for its
    // sign or the result would be 8. 2^40 x 2^40 is 2^80 and does not fit into 64 bits, so an
    // unguarded multiplication could pass for a small frame.
    for (const auto& c : std::vector<Case>{
             {DesktopRenderPerformanceProfile::forMachine(16 * GiB, 8), 256, 256, 8},  // processors bind
             {DesktopRenderPerformanceProfile::forMachine(16 * GiB, 12), 256, 256, 12},
             {DesktopRenderPerformanceProfile::forMachine(16 * GiB, 12), 4096, 4096, 8},  // 64 MiB each in 512
             {DesktopRenderPerformanceProfile::forMachine(16 * GiB, 12), 4096, 4097, 7},  // just over: one fewer
             {DesktopRenderPerformanceProfile::forMachine(4 * GiB, 2), 4096, 4096, 2},    // 128 MiB
             {DesktopRenderPerformanceProfile::forMachine(4 * GiB, 2), 8192, 8192, 1},    // over budget: still one
             {{std::nullopt, 10 * MiB, 1}, 100, 100, 1},
             {{std::nullopt, 10 * MiB, 0}, 100, 100, 1},  // no processors told
             {{std::nullopt, 0, 4}, 100, 100, 1},
             {DesktopRenderPerformanceProfile::forMachine(16 * GiB, 8), 0, 256, 1},
             {DesktopRenderPerformanceProfile::forMachine(16 * GiB, 8), -3, -3, 1},
             {DesktopRenderPerformanceProfile::forMachine(16 * GiB, 8), std::int64_t{1} << 40, std::int64_t{1} << 40,
              1}}) {
        EXPECT_EQ(c.profile.maxConcurrentFrameDecodes(c.width, c.height), c.expected)
            << c.width << " x " << c.height << " with " << c.profile.decodedTrackCostLimit << " bytes and "
            << c.profile.activeProcessorCount << " processors";
    }
}

// The scale is the smaller of short limit / shorter side and long limit / longer side, whichever
// way round the frame is. The result is the longer side times that scale, or nothing when the
// frame need not shrink.
TEST(DesktopRenderFrameSizeLimit, ThumbnailSizeBoundsTheLongerSide) {
    struct Case {
        DesktopRenderFrameSizeLimit limit;
        std::int64_t width, height;
        std::optional<std::int64_t> expected;
    };
    const DesktopRenderFrameSizeLimit mediumLimit{360, 480};
    const DesktopRenderFrameSizeLimit smallLimit{256, 320};
    // Results round up: 1002 x 1500 in (1000, 2000) has scale 1000 / 1002, which gives about
    // 1497.006 and so 1498. For 1001 the scale is about 0.99900, close enough to 1 to leave the
    // frame alone. A limit of 0 is raised to 1 so that the result stays a usable size, and a side
    // that is zero or negative yields no size at all.
    for (const auto& c :
         std::vector<Case>{{mediumLimit, 720, 960, 480},   // scale 0.5
                           {mediumLimit, 1000, 400, 480},  // min(0.9, 0.48)
                           {mediumLimit, 300, 400, std::nullopt},
                           {mediumLimit, 360, 480, std::nullopt},
                           {mediumLimit, 361, 481, 480},                                         // scale about 0.9972
                           {DesktopRenderFrameSizeLimit{1000, 2000}, 1001, 1500, std::nullopt},  // within a thousandth
                           {DesktopRenderFrameSizeLimit{1000, 2000}, 1002, 1500, 1498},
                           {smallLimit, 512, 512, 256},  // the shorter side binds: min(0.5, 0.625)
                           {smallLimit, 4000, 1, 320},   // min(256, 0.08)
                           {smallLimit, 1, 4000, 320},
                           {DesktopRenderFrameSizeLimit{1, 1}, 100000, 100000, 1},
                           {DesktopRenderFrameSizeLimit{0, 0}, 10, 10, 1},  // raised to 1
                           {mediumLimit, 0, 500, std::nullopt},
                           {mediumLimit, 500, -1, std::nullopt},
                           {mediumLimit, -720, -960, std::nullopt}}) {
        EXPECT_EQ(c.limit.thumbnailMaxPixelSize(c.width, c.height), c.expected)
            << c.width << " x " << c.height << " in (" << c.limit.maxShortEdge << ", " << c.limit.maxLongEdge << ")";
    }
}
