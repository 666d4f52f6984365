/*
 * Exercises the cache that cuts sprite atlas images into frames: which grids load, how frames are
 * ordered, what is remembered and what is evicted. Most tests spawn requests on one manual
 * executor and decode on another, so a decode can be held back while requests pile up. Every atlas
 * cell is painted in a colour derived from its column and row, which lets a test tell from a
 * frame's colour which cell it was cut from. The load count tells a real decode from an answer out
 * of memory, and comparing the returned pointers shows whether two requests share one atlas. The
 * remaining tests cover the key, the cost sum, the limits and the process-wide instance.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "AtlasFixtures.hpp"
#include "director_effects/DirectorScreenEffectAtlasCache.hpp"
#include "platform/async/Async.hpp"
#include "support/AsyncTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using testing::cellColour;
using testing::CellColour;
using testing::solidColour;
using testing::writeAtlasPNG;
using Atlas = std::shared_ptr<const DirectorPreparedScreenEffectAtlas>;

// Without a reading order the cells are read row by row. The frame count is separate from columns
// times rows, so a grid may leave trailing cells unread.
DirectorPackScreenEffectAssetAtlasPayload grid(std::int64_t columns, std::int64_t rows, std::int64_t frameCount,
                                               std::int64_t cellWidth, std::int64_t cellHeight,
                                               std::optional<std::string> readingOrder = std::nullopt) {
    return {columns, rows, frameCount, cellWidth, cellHeight, std::move(readingOrder)};
}

// In order: file bytes, width and height. Wide enough that the fixture's tests meet grid, entry
// and cost rules rather than these bounds, even with the 4100 pixel image.
constexpr DirectorScreenEffectAtlasLimits generousLimits{64 * 1024 * 1024, 8192, 8192};

// The colours of an atlas's frames in order; none for a frame that is not one solid colour.
std::vector<std::optional<CellColour>> frameColours(const DirectorPreparedScreenEffectAtlas& atlas) {
    // A cell cut at a wrong offset mixes neighbouring colours and comes out as none, so the
    // comparison catches shifted frames as well as swapped ones.
    std::vector<std::optional<CellColour>> colours;
    for (const auto& frame : atlas.frames) colours.push_back(solidColour(*frame));
    return colours;
}

// Requests run on `main`; decoding on `decode`, a second manual executor the test drives separately, so a
// test can hold requests while their decode waits.
class AtlasCacheTest : public ::testing::Test {
protected:
    // Nothing runs until the test pumps main, so several requests can be lined up before the first
    // one starts.
    async::TaskHandle<Atlas> request(const std::filesystem::path& file,
                                     const DirectorPackScreenEffectAssetAtlasPayload& layout) {
        return async::spawn(*main, cache->preparedAtlas(file, layout));
    }
    void runAll() {
        // The sum makes both executors run in each round; the loop stops after a round in which
        // neither had work, since a finished decode queues its answer on main.
        while (main->runUntilIdle() + decode->runUntilIdle() > 0) {
        }
    }
    // Drives one request to its end; a failed load comes back as a null atlas.
    Atlas prepare(const std::filesystem::path& file, const DirectorPackScreenEffectAssetAtlasPayload& layout) {
        auto handle = request(file, layout);
        runAll();
        EXPECT_TRUE(handle.isDone());
        return handle.result();
    }

    // Declared first so that it is destroyed last, after the cache and the executors that may
    // still refer to files in it.
    testing::TempDirectory folder;
    std::shared_ptr<async::ManualExecutor> main = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<async::ManualExecutor> decode = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<DirectorScreenEffectAtlasCache> cache =
        std::make_shared<DirectorScreenEffectAtlasCache>(decode, generousLimits);
};

TEST_F(AtlasCacheTest, ConcurrentRequestsShareOneDecodeAndALaterOneIsAnsweredFromMemory) {
    const auto file = writeAtlasPNG(folder / "effects/assets/burst.png", testing::atlasImage(4, 2, 16, 16));
    const auto layout = grid(4, 2, 8, 16, 16);

    auto first = request(file, layout);
    auto second = request(file, layout);
    // Only main is pumped: both requests are now waiting on a single queued decode. The count is
    // already 1, so it counts loads begun, not loads finished.
    main->runUntilIdle();
    EXPECT_EQ(cache->loadCount(), 1u);
    EXPECT_FALSE(first.isDone());
    EXPECT_FALSE(second.isDone());

    runAll();
    ASSERT_TRUE(first.isDone() && second.isDone());
    const Atlas atlas = first.result();
    ASSERT_TRUE(atlas);
    // Compares pointers: both requesters hold the same atlas, not equal copies.
    EXPECT_EQ(second.result(), atlas);
    EXPECT_EQ(atlas->frames.size(), 8u);
    EXPECT_EQ(cache->cachedCount(), 1u);
    // 8 frames of 16 x 16 pixels at 4 bytes each make 8192 bytes.
    EXPECT_EQ(cache->cachedCost(), 8 * 16 * 16 * 4);

    auto third = request(file, layout);
    // Decode is left alone here, so the third request can finish only if memory answers it.
    main->runUntilIdle();
    ASSERT_TRUE(third.isDone());
    EXPECT_EQ(third.result(), atlas);
    EXPECT_EQ(decode->readyCount(), 0u);
    EXPECT_EQ(cache->loadCount(), 1u);
}

TEST_F(AtlasCacheTest, AFailedLoadIsNotKeptAndTheNextRequestLoadsAgain) {
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> writeBroken;
    } cases[] = {
        {"missing file", [](const std::filesystem::path&) {}},
        {"not an image", [](const std::filesystem::path& file) { testing::writeFile(file, "not a picture at all"); }},
        // Four columns of 64 need 256 pixels; the fourth column's right edge is outside.
        {"cell outside", [](const std::filesystem::path& file) {
             writeAtlasPNG(file, testing::atlasImage(4, 2, 64, 64, 255, 128));
         }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own path, and so its own key, otherwise the good atlas of the previous
        // case would answer.
        const auto file = folder / ("atlas" + std::to_string(index++) + ".png");
        const auto layout = grid(4, 2, 8, 64, 64);
        const auto loadsBefore = cache->loadCount();
        const auto cachedBefore = cache->cachedCount();
        c.writeBroken(file);
        EXPECT_EQ(prepare(file, layout), nullptr);
        EXPECT_EQ(cache->cachedCount(), cachedBefore);

        // Same path and same layout, hence the same key: a remembered failure would show up here
        // as a null atlas.
        writeAtlasPNG(file, testing::atlasImage(4, 2, 64, 64));
        const Atlas atlas = prepare(file, layout);
        ASSERT_TRUE(atlas);
        EXPECT_EQ(atlas->frames.size(), 8u);
        // One load for the broken file and one for the repaired file.
        EXPECT_EQ(cache->loadCount(), loadsBefore + 2);
    }
}

TEST_F(AtlasCacheTest, CellsAreReadRowByRowUnlessTheReadingOrderNamesColumns) {
    const auto file = writeAtlasPNG(folder / "grid.png", testing::atlasImage(4, 2, 8, 8));
    const std::vector<std::optional<CellColour>> rowMajor{
        cellColour(0, 0), cellColour(1, 0), cellColour(2, 0), cellColour(3, 0),
        cellColour(0, 1), cellColour(1, 1), cellColour(2, 1), cellColour(3, 1)};
    const std::vector<std::optional<CellColour>> columnMajor{
        cellColour(0, 0), cellColour(0, 1), cellColour(1, 0), cellColour(1, 1),
        cellColour(2, 0), cellColour(2, 1), cellColour(3, 0), cellColour(3, 1)};
    // Column order is recognised without regard to case and from more than one spelling, and an
    // unknown word such as "diagonal" falls back to rows. In the 4 x 2 grid frame 1 is cell (1, 0)
    // by rows but cell (0, 1) by columns.
    const struct {
        std::optional<std::string> readingOrder;
        const std::vector<std::optional<CellColour>>* expected;
    } cases[] = {
        {std::nullopt, &rowMajor},  {"rowMajor", &rowMajor},       {"diagonal", &rowMajor},
        {"columnMajor", &columnMajor}, {"COLUMNS-first", &columnMajor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.readingOrder.value_or("(none)"));
        const Atlas atlas = prepare(file, grid(4, 2, 8, 8, 8, c.readingOrder));
        ASSERT_TRUE(atlas);
        EXPECT_EQ(frameColours(*atlas), *c.expected);
        for (const auto& frame : atlas->frames) {
            EXPECT_EQ(frame->width, 8u);
            EXPECT_EQ(frame->height, 8u);
            // 8 pixels of 4 bytes: rows are packed tightly, where a view into the 32 pixel wide
            // atlas would have a stride of 128.
            EXPECT_EQ(frame->bytesPerRow, 32u);
        }
    }
}

TEST_F(AtlasCacheTest, TheGridMustFitTheImageAndTheRestOfALargerImageIsIgnored) {
    // What counts is whether the cells actually read lie inside the image. Four frames of a 4 x 2
    // grid use just the first row, so a height of 64 is enough, while eight frames need all 128.
    const struct {
        const char* name;
        std::uint32_t imageWidth, imageHeight;
        DirectorPackScreenEffectAssetAtlasPayload layout;
        std::optional<std::size_t> frames;  // none: no atlas
    } cases[] = {
        {"one pixel short", 255, 128, grid(4, 2, 8, 64, 64), std::nullopt},
        {"one row short", 256, 127, grid(4, 2, 8, 64, 64), std::nullopt},
        {"exact", 256, 128, grid(4, 2, 8, 64, 64), 8},
        {"larger image", 300, 140, grid(4, 2, 8, 64, 64), 8},
        {"fewer frames than cells", 256, 128, grid(4, 2, 5, 64, 64), 5},
        // The cells that are read fit, even if the grid does not.
        {"unread row outside", 256, 64, grid(4, 2, 4, 64, 64), 4},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = writeAtlasPNG(folder / ("image" + std::to_string(index++) + ".png"),
                                        testing::atlasImage(4, 2, 64, 64, c.imageWidth, c.imageHeight));
        const Atlas atlas = prepare(file, c.layout);
        if (!c.frames) {
            EXPECT_EQ(atlas, nullptr);
            continue;
        }
        ASSERT_TRUE(atlas);
        ASSERT_EQ(atlas->frames.size(), *c.frames);
        // The grids here are four columns wide and read by rows, so frame 5 is column 5 % 4 = 1,
        // row 5 / 4 = 1.
        for (std::size_t i = 0; i < atlas->frames.size(); ++i)
            EXPECT_EQ(solidColour(*atlas->frames[i]), cellColour(i % 4, i / 4)) << "frame " << i;
    }
}

TEST_F(AtlasCacheTest, TheSameImageWithTwoLayoutsIsTwoEntries) {
    // The image is 128 x 64, which both layouts divide exactly: eight cells of 32 or two cells of
    // 64.
    const auto file = writeAtlasPNG(folder / "shared.png", testing::atlasImage(4, 2, 32, 32));
    const Atlas small = prepare(file, grid(4, 2, 8, 32, 32));
    const Atlas large = prepare(file, grid(2, 1, 2, 64, 64));
    ASSERT_TRUE(small && large);
    EXPECT_EQ(small->frames.size(), 8u);
    ASSERT_EQ(large->frames.size(), 2u);
    EXPECT_EQ(large->frames[0]->width, 64u);
    EXPECT_EQ(cache->cachedCount(), 2u);
    EXPECT_EQ(cache->loadCount(), 2u);
    // Going back to the first layout must still find its entry, so the second one was added beside
    // it and did not replace it.
    EXPECT_EQ(prepare(file, grid(4, 2, 8, 32, 32)), small);
    EXPECT_EQ(cache->loadCount(), 2u);
}

TEST(AtlasCacheKey, NamesTheStandardizedFileAndTheWholeLayout) {
    // After the path come columns, rows, frame count, cell width, cell height and order. A missing
    // order is written as rowMajor, so both spellings of the default share one entry, and dot
    // segments are folded so that one file has one key.
    const struct {
        std::filesystem::path file;
        DirectorPackScreenEffectAssetAtlasPayload layout;
        const char* expected;
    } cases[] = {
        {"/p/effects/assets/a.png", grid(4, 2, 8, 64, 64), "/p/effects/assets/a.png:4:2:8:64:64:rowMajor"},
        {"/p/effects/./assets/../assets/a.png", grid(4, 2, 8, 64, 64), "/p/effects/assets/a.png:4:2:8:64:64:rowMajor"},
        {"/p/a.webp", grid(3, 5, 13, 10, 20, "columnMajor"), "/p/a.webp:3:5:13:10:20:columnMajor"},
        {"/p/a.webp", grid(3, 5, 13, 10, 20, "rowMajor"), "/p/a.webp:3:5:13:10:20:rowMajor"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DirectorScreenEffectAtlasCache::cacheKey(c.file, c.layout), c.expected) << c.file;
}

TEST(AtlasCost, IsFourBytesAPixelAndSaturates) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    // No pixels are allocated, which is what makes frames of billions of pixels a side possible in
    // a test.
    const auto sized = [](std::uint32_t width, std::uint32_t height) {
        auto frame = std::make_shared<BitmapImage>();  // only the size counts
        frame->width = width;
        frame->height = height;
        return std::shared_ptr<const BitmapImage>(frame);
    };
    constexpr std::uint32_t huge = std::numeric_limits<std::uint32_t>::max();
    // The two-frame sum needs care: each frame costs nearly 3 x 2^61 bytes, which fits a signed
    // 64-bit value, but together they come near 3 x 2^62, past the largest value of just under
    // 2^63. The result must stop at that maximum, not turn negative.
    const struct {
        const char* name;
        std::vector<std::shared_ptr<const BitmapImage>> frames;
        std::int64_t expected;
    } cases[] = {
        {"none", {}, 0},
        {"three of 100 x 100", {sized(100, 100), sized(100, 100), sized(100, 100)}, 120000},
        {"one frame over the range", {sized(huge, huge)}, largest},
        // Each frame fits (about three quarters of the range); their sum does not.
        {"sum over the range", {sized(huge, 0x1800'0000), sized(huge, 0x1800'0000)}, largest},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DirectorPreparedScreenEffectAtlas{c.frames}.estimatedCost(), c.expected) << c.name;
}

TEST_F(AtlasCacheTest, TheLeastRecentlyUsedGoesPastEightEntries) {
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 10; ++i)
        files.push_back(writeAtlasPNG(folder / ("a" + std::to_string(i) + ".png"), testing::atlasImage(1, 1, 4, 4)));
    const auto layout = grid(1, 1, 1, 4, 4);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(prepare(files[i], layout));
    EXPECT_EQ(cache->cachedCount(), 8u);
    ASSERT_TRUE(prepare(files[0], layout));  // a hit: now the most recent
    // Still eight loads, so the request above was served from memory and merely refreshed the
    // entry's age.
    EXPECT_EQ(cache->loadCount(), 8u);

    ASSERT_TRUE(prepare(files[8], layout));  // the ninth pushes out files[1]
    EXPECT_EQ(cache->cachedCount(), 8u);
    // 512 bytes in all, far below any cost bound in play, so the eviction is due to the number of
    // entries.
    EXPECT_EQ(cache->cachedCost(), 8 * 4 * 4 * 4);
    // Asked for before files[1] because reloading files[1] evicts another entry in turn; the
    // unchanged count of 9 shows files[0] was kept.
    ASSERT_TRUE(prepare(files[0], layout));
    EXPECT_EQ(cache->loadCount(), 9u);
    ASSERT_TRUE(prepare(files[1], layout));
    EXPECT_EQ(cache->loadCount(), 10u);
}

TEST_F(AtlasCacheTest, AnAtlasOverTheCostLimitStaysAsTheOneNewestEntry) {
    const auto small = writeAtlasPNG(folder / "small.png", testing::atlasImage(1, 1, 8, 8));
    // 4100 x 4100 x 4 bytes is just over 64 MiB.
    const auto big = testing::writeLargeWhitePNG(folder / "big.png", 4100, 4100);
    ASSERT_TRUE(prepare(small, grid(1, 1, 1, 8, 8)));
    // 67,240,000 bytes of pixels against 67,108,864. The new atlas is stored and the small one
    // goes, since the newest entry is kept even when it alone exceeds the limit.
    const Atlas bigAtlas = prepare(big, grid(1, 1, 1, 4100, 4100));
    ASSERT_TRUE(bigAtlas);
    EXPECT_EQ(cache->cachedCount(), 1u);
    EXPECT_EQ(cache->cachedCost(), std::int64_t{4100} * 4100 * 4);
    // A second request gets the same atlas without a third load, so the oversized entry is really
    // held.
    EXPECT_EQ(prepare(big, grid(1, 1, 1, 4100, 4100)), bigAtlas);
    EXPECT_EQ(cache->loadCount(), 2u);
}

TEST_F(AtlasCacheTest, ACancelledRequesterLeavesTheDecodeToTheNextRequest) {
    const auto file = writeAtlasPNG(folder / "a.png", testing::atlasImage(2, 1, 8, 8));
    const auto layout = grid(2, 1, 2, 8, 8);
    auto abandoned = request(file, layout);
    // Lets the request start its decode before it is cancelled; cancelled earlier, it might never
    // have begun one.
    main->runUntilIdle();
    abandoned.cancel();
    // The cancellation reaches the requester on main, with decode still untouched.
    main->runUntilIdle();
    ASSERT_TRUE(abandoned.isDone());
    EXPECT_THROW(abandoned.result(), async::TaskCancelled);

    decode->runUntilIdle();  // the decode went on
    const Atlas atlas = prepare(file, layout);
    ASSERT_TRUE(atlas);
    EXPECT_EQ(atlas->frames.size(), 2u);
    // The later request used the decode that the cancelled one had started.
    EXPECT_EQ(cache->loadCount(), 1u);
    EXPECT_EQ(cache->cachedCount(), 1u);
}

TEST(AtlasCacheShutDown, ADecodeDroppedWithItsPoolIsAFailureAndNothingStaysInFlight) {
    testing::TempDirectory folder;
    const auto file = writeAtlasPNG(folder / "a.png", testing::atlasImage(1, 1, 8, 8));
    auto pool = std::make_shared<async::ThreadPool>("AtlasDecode", 1);
    pool->shutDown();  // as when the program ends
    DirectorScreenEffectAtlasCache cache(pool, generousLimits);
    async::ManualExecutor main;
    // The second attempt is the real check: if the dropped decode were still listed as in flight,
    // it would join that one and never be answered. The count rising to 2 shows that a new load
    // was tried.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_EQ(testing::runToCompletion(main, cache.preparedAtlas(file, grid(1, 1, 1, 8, 8))), nullptr);
        EXPECT_EQ(cache.loadCount(), std::size_t(attempt));
    }
    EXPECT_EQ(cache.cachedCount(), 0u);
}

TEST(AtlasLoad, SizeAndHeaderOverTheLimitsAreRefused) {
    testing::TempDirectory folder;
    // 128 x 32: four cells of 32.
    const auto file = writeAtlasPNG(folder / "strip.png", testing::atlasImage(4, 1, 32, 32));
    // Taken from the written file, so that the byte limit can be tested exactly at and one below
    // its size.
    const auto bytes = std::filesystem::file_size(file);
    // The limits are inclusive, and width and height are judged separately: 128 x 32 is refused by
    // 64 x 256 although 128 is below 256 and the area is smaller. Default limits refuse the file
    // instead of lifting the bounds.
    const struct {
        const char* name;
        DirectorScreenEffectAtlasLimits limits;
        bool loads;
    } cases[] = {
        {"at every limit", {bytes, 128, 32}, true},
        {"one byte over", {bytes - 1, 128, 32}, false},
        {"one pixel too wide", {bytes, 127, 32}, false},
        {"one pixel too high", {bytes, 128, 31}, false},
        // The longer side and the pixel count would pass a decoder's own edge and area bounds; the width
        // alone is over.
        {"too wide for a tall limit", {bytes, 64, 256}, false},
        {"no limits", {}, false},
    };
    for (const auto& c : cases) {
        // Called directly, without a cache or executor, so each row really reads the file under
        // its own limits.
        const auto atlas = DirectorScreenEffectAtlasCache::loadAtlas(file, grid(4, 1, 4, 32, 32), c.limits);
        EXPECT_EQ(atlas != nullptr, c.loads) << c.name;
    }

    // The stop is requested before the load begins; the file would pass these limits, so the null
    // result comes from the stop alone.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(DirectorScreenEffectAtlasCache::loadAtlas(file, grid(4, 1, 4, 32, 32), generousLimits,
                                                        stopped.get_token()),
              nullptr);
}

TEST(AtlasLimits, ComeFromTheArchiveEntryAndFrameSizeLimits) {
    DesktopPolicy policy = DesktopPolicy::fallback();
    const auto fallback = DirectorScreenEffectAtlasLimits::fromPolicy(policy);
    EXPECT_EQ(fallback.maxFileBytes, 67108864u);
    EXPECT_EQ(fallback.maxWidthPx, 8192u);
    EXPECT_EQ(fallback.maxHeightPx, 8192u);

    policy.installSafety.archive.maxEntryBytes = 1000;
    policy.manifestCompatibility.actionVersion.limits.maxFrameWidthPx = 300;
    // A negative policy value must end as 0; converted straight to unsigned it would become an
    // enormous limit.
    policy.manifestCompatibility.actionVersion.limits.maxFrameHeightPx = -5;
    const auto narrowed = DirectorScreenEffectAtlasLimits::fromPolicy(policy);
    EXPECT_EQ(narrowed.maxFileBytes, 1000u);
    EXPECT_EQ(narrowed.maxWidthPx, 300u);
    EXPECT_EQ(narrowed.maxHeightPx, 0u);
}

TEST(SharedAtlasCache, DecodesOnItsOwnPoolUnderTheCompiledInLimits) {
    testing::TempDirectory folder;
    const auto file = writeAtlasPNG(folder / "shared.png", testing::atlasImage(2, 2, 8, 8));
    const auto& shared = DirectorScreenEffectAtlasCache::shared();
    ASSERT_TRUE(shared);
    // Comparing addresses shows that each call hands out the same shared_ptr object, not a copy.
    EXPECT_EQ(&shared, &DirectorScreenEffectAtlasCache::shared());

    // Real threads here, so the order of the two requests is open. Whether the second joins the
    // running decode or finds it in memory, it must get the same atlas. The pool is declared after
    // the folder and so is destroyed before it.
    async::ThreadPool requesters("AtlasRequests", 2);
    auto first = async::spawn(requesters, shared->preparedAtlas(file, grid(2, 2, 4, 8, 8, "columnMajor")));
    auto second = async::spawn(requesters, shared->preparedAtlas(file, grid(2, 2, 4, 8, 8, "columnMajor")));
    const Atlas atlas = first.wait();
    ASSERT_TRUE(atlas);
    EXPECT_EQ(second.wait(), atlas);
    EXPECT_EQ(frameColours(*atlas), (std::vector<std::optional<CellColour>>{cellColour(0, 0), cellColour(0, 1),
                                                                             cellColour(1, 0), cellColour(1, 1)}));
}

}  // namespace
}  // namespace plovtern
