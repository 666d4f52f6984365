/*
 * Drives the track cache through queues that the tests run by hand, so the order of jobs,
 * completions, resets and releases is fixed instead of left to threads. The fixture writes real
 * WebP frames into a temporary folder and loads them as a sequence. A test then asks the cache for
 * a first frame, a track or a geometry, runs the queues and inspects the completions, the cached
 * entries and their cost. Budget and pin rules use hand-made tracks put straight into the cache,
 * which need neither files nor jobs. The last tests use the real process-wide pools.
 */
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "animation/ActionFrameGeometryCache.hpp"
#include "animation/ActionFrameSequenceLoader.hpp"
#include "animation/ActionFrameTrackCache.hpp"
#include "platform/Environment.hpp"
#include "platform/FileSystem.hpp"
#include "platform/async/Async.hpp"
#include "support/CapturedLog.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"

namespace fs = std::filesystem;

namespace plovtern {

// Stores hand-made tracks the way a finished preparation does, so the budget rules can be checked
// with tracks of any cost.
struct ActionFrameTrackCacheTestAccess {
    // Takes the cache's lock for the whole call, since the store works on the cache's shared
    // state. The key comes from the track's own sequence, so a later lookup with an equal sequence
    // finds the entry.
    static void store(ActionFrameTrackCache& cache, const ActionFrameTrack& track) {
        std::lock_guard guard(cache.lock_);
        cache.storeTrackLocked(track, ActionFrameTrackCache::keyFor(track.sequence));
    }
};

}  // namespace plovtern

using namespace plovtern;
using Priority = ActionFrameTrackPreparePriority;

namespace {

// ---------------------------------------------------------------------------------------------
// Queues the test runs by hand. Their clock moves one step each time it is read, so every piece
// of work a job measures takes exactly one step per reading; a test may also act at the next
// reading, which happens inside the running job, after its identity check.

class TestQueue final : public async::Executor {
public:
    static constexpr double step = 0.0625;  // 62.5 ms, exact in binary

    void post(async::Job job) override { inner_.post(std::move(job)); }
    async::TimerId postAfter(double seconds, async::Job job) override {
        return inner_.postAfter(seconds, std::move(job));
    }
    void cancelTimer(async::TimerId id) override { inner_.cancelTimer(id); }
    // The pending action is taken out before it runs, so it runs once even if it reads the clock
    // itself. The value is the count of earlier readings times the step: 0, then 0.0625, then
    // 0.125. Work timed with one reading before and one after therefore lasts 62.5 ms, whatever
    // the speed of the machine.
    double now() const override {
        if (auto action = std::exchange(atNextReading_, nullptr)) action();
        return step * static_cast<double>(readings_++);
    }

    bool runOne() { return inner_.runOne(); }
    std::size_t runUntilIdle() { return inner_.runUntilIdle(); }
    std::size_t readyCount() const { return inner_.readyCount(); }
    // Holds one action at a time, and setting another replaces the one that was waiting. A test
    // that depends on the action should check that it really ran.
    void atNextReading(std::function<void()> action) { atNextReading_ = std::move(action); }

private:
    // Does the actual queueing. Jobs run on the calling thread, inside runOne or runUntilIdle, so
    // nothing happens between two lines of a test unless the test asks for it.
    async::ManualExecutor inner_;
    // Mutable, like the counter below, because reading the clock is a const operation that still
    // has to use up the action and advance the count.
    mutable std::function<void()> atNextReading_;
    mutable std::int64_t readings_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Frames on disk.

// A transparent frame with an opaque block that moves with `seed`, so frames differ.
std::string webpFrame(int width, int height, int seed) {
    // Starts with every byte at zero, which makes all pixels transparent. The loop below fills in
    // the opaque ones.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height * 4), 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Keeps the columns from seed % width to half a width further, both included, and the
            // rows from a quarter of the height down. For a 12 x 8 frame with seed 1 that is
            // columns 1 to 7 and rows 2 to 7. A block that starts near the right edge is cut off
            // there.
            if (x < seed % width || x > seed % width + width / 2 || y < height / 4) continue;
            auto* pixel = &rgba[static_cast<std::size_t>((y * width + x) * 4)];
            // The cast keeps the low eight bits, so larger seeds wrap around: seed 7 gives 280,
            // stored as 24.
            pixel[0] = static_cast<std::uint8_t>(40 * seed);
            pixel[1] = 120;
            pixel[2] = 200;
            pixel[3] = 255;
        }
    }
    std::uint8_t* output = nullptr;
    // Lossless encoding keeps the opaque pixels exact, so frames that differ here still differ
    // once decoded. The fourth argument is the length of a row in bytes, four for each pixel.
    const auto size = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &output);
    std::string bytes(reinterpret_cast<const char*>(output), size);
    // The encoder allocated this buffer, so it goes back through the library's own function, after
    // the bytes were copied. Releasing it before the size check keeps the throwing path from
    // leaking it.
    WebPFree(output);
    if (size == 0) throw std::runtime_error("WebP encoding failed");
    return bytes;
}

// Tests name only the fields they change, and they must do so in the order declared here, as
// designated initializers require. With the defaults a frame decodes to 12 x 8 x 4 = 384 bytes and
// the whole track to 1152.
struct Version {
    std::string pet = "pet_a";
    std::string action = "idle";
    std::string version = "v1";
    int frames = 3;
    int width = 12;
    int height = 8;
};

// Records a test failure and returns a placeholder when the result holds a value, so the test goes
// on and reports its other checks instead of ending in a variant exception.
DesktopBridgeFailure preparationFailureOf(const auto& result) {
    if (const auto* failure = std::get_if<DesktopBridgeFailure>(&result)) return *failure;
    ADD_FAILURE() << "expected a failure";
    return DesktopBridgeFailure("(none)", "(none)");
}

// The reference points into the given result, which has to outlive it. If the result holds a
// failure, the test is marked as failed and an empty value comes back, so callers check the number
// of frames before they index into them.
template <class T>
const T& valueOf(const ActionFramePreparationResult<T>& result) {
    if (const auto* failure = std::get_if<DesktopBridgeFailure>(&result)) {
        ADD_FAILURE() << "unexpected failure " << failure->description();
        // Static, because the function returns a reference and the substitute has to outlive the
        // call.
        static const T empty{};
        return empty;
    }
    return std::get<T>(result);
}

// Everything a completion received, in arrival order, tagged by the caller.
template <class T>
struct Received {
    std::vector<std::pair<int, ActionFramePreparationResult<T>>> results;

    // The returned function keeps a pointer to this object. The object must stay where it is until
    // the requests it was handed to have been answered or cancelled.
    std::function<void(ActionFramePreparationResult<T>)> completion(int tag) {
        return [this, tag](ActionFramePreparationResult<T> result) { results.emplace_back(tag, std::move(result)); };
    }
    std::vector<int> tags() const {
        std::vector<int> tags;
        for (const auto& [tag, result] : results) tags.push_back(tag);
        return tags;
    }
};

class ActionFrameTrackCacheTest : public ::testing::Test {
protected:
    // Sets the diagnostics switch explicitly, so that the environment of the test run does not
    // decide whether slow decodes are logged.
    void SetUp() override { ActionFrameTrackCache::overrideFrameDiagnosticsForTesting(false); }
    // The override is shared by the whole process. Clearing it here, even after a failed
    // assertion, keeps one test's choice from reaching the next.
    void TearDown() override { ActionFrameTrackCache::overrideFrameDiagnosticsForTesting(std::nullopt); }

    ActionFrameTrackQueues queues() const { return {firstFrameQueue, trackQueue, geometryQueue}; }

    // The default budget of 1 << 30 bytes, one gibibyte, is far above what these small frames
    // cost, so nothing is evicted unless a test gives its own limit. Caches made by one test share
    // its three queues, and a single runAll serves them all.
    std::shared_ptr<ActionFrameTrackCache> makeCache(std::int64_t costLimit = 1 << 30) {
        return ActionFrameTrackCache::make(DesktopPolicyProvider::fallback(), costLimit, std::nullopt, queues());
    }

    fs::path versionDirectory(const Version& version) const {
        return temp / version.pet / "actions" / version.action / version.version;
    }

    // Writes the version folder (manifest and frames) and loads its sequence as the player would.
    ActionFrameSequence install(const Version& version) {
        const auto directory = versionDirectory(version);
        auto manifest = plovtern::testing::versionManifest(version.action, version.version, version.frames);
        // Replaces the helper's frame size so that the manifest agrees with the images written
        // below.
        manifest["frameSize"] = {version.width, version.height};
        plovtern::testing::writeFile(directory / "manifest.json", manifest.dump());
        // Counts from 1, as the four-digit placeholder does. The index also serves as the seed, so
        // the frames of one version get different pictures.
        for (int index = 1; index <= version.frames; ++index) {
            // A name such as "frames/frame_0001.webp" takes 22 characters and the closing zero, so
            // it fits with room to spare.
            char name[32];
            std::snprintf(name, sizeof name, "frames/frame_%04d.webp", index);
            plovtern::testing::writeFile(directory / name, webpFrame(version.width, version.height, index));
        }
        return load(directory, version.action, version.version);
    }

    // With a source action the result describes a derived action: its own id, but the folder and
    // version of the source, plus a mirroring transform. The pet id is pet_a whatever the folder,
    // so the test with two pets has to tell them apart by path.
    static ActionFrameSequence load(const fs::path& directory, const std::string& action, const std::string& version,
                                    std::optional<std::string> sourceAction = std::nullopt) {
        ActionVersionInstallResult install;
        install.petId = "pet_a";
        install.actionId = action;
        install.actionVersionId = version;
        install.actionVersionDirectory = directory;
        install.manifestURL = directory / "manifest.json";
        if (sourceAction) {
            install.sourceActionId = sourceAction;
            install.sourceActionVersionId = version;
            install.renderTransform = "mirror_horizontal";
        }
        return ActionFrameSequenceLoader{DesktopPolicyProvider::fallback()}.load(install);
    }

    // The files stay in place and only their content becomes undecodable. A test calls this once
    // it expects no more decoding, and any decode that still happens then fails visibly.
    static void spoilFrames(const ActionFrameSequence& sequence) {
        for (const auto& frame : sequence.frameURLs) plovtern::testing::writeFile(frame, "not an image");
    }

    // The name has to match the geometry file name in the fallback policy. The test that renames
    // the file through a changed policy depends on the two being different.
    static fs::path geometryFile(const ActionFrameSequence& sequence) {
        return sequence.actionVersionDirectory / "frame-geometry.v1.bin";
    }

    void runAll() {
        // Work finished on one queue may post to another, so the three are drained again until a
        // whole pass runs no job. One pass would leave behind whatever was posted to a queue
        // already drained.
        while (firstFrameQueue->runUntilIdle() + trackQueue->runUntilIdle() + geometryQueue->runUntilIdle() > 0) {
        }
    }

    // Declared before the queues and therefore destroyed after them, so the folder still exists
    // while jobs left in a queue are discarded.
    plovtern::testing::TempDirectory temp;
    std::shared_ptr<TestQueue> firstFrameQueue = std::make_shared<TestQueue>();
    std::shared_ptr<TestQueue> trackQueue = std::make_shared<TestQueue>();
    std::shared_ptr<TestQueue> geometryQueue = std::make_shared<TestQueue>();
};

// ---------------------------------------------------------------------------------------------
// Preparation

TEST_F(ActionFrameTrackCacheTest, RequestsForOneTrackShareOneDecodeAndCompleteInCallOrder) {
    auto cache = makeCache();
    const auto sequence = install({.frames = 3, .width = 12, .height = 8});
    Received<ActionFrameTrack> received;
    std::vector<std::optional<ActionFrameTrack>> seenInsideCompletion;

    cache->prepare(sequence, Priority::interactive, received.completion(1));
    cache->prepare(sequence, Priority::background, received.completion(2));
    cache->prepare(sequence, Priority::interactive, [&](ActionFramePreparationResult<ActionFrameTrack> result) {
        // Completions run outside the cache's lock, so they may use the cache.
        seenInsideCompletion.push_back(cache->cachedTrack(sequence));
        received.completion(3)(std::move(result));
    });
    // Three requests, one job: the later two join the preparation already waiting. Priority makes
    // no difference to that.
    EXPECT_EQ(trackQueue->readyCount(), 1u);
    EXPECT_TRUE(received.results.empty());

    trackQueue->runUntilIdle();

    ASSERT_EQ(received.tags(), (std::vector<int>{1, 2, 3}));
    const auto& track = valueOf(received.results[0].second);
    ASSERT_EQ(track.frames.size(), 3u);
    for (const auto& frame : track.frames) {
        EXPECT_EQ(frame.size, (Size{12, 8}));
        // Twelve pixels of four bytes each, with no padding at the end of a row.
        EXPECT_EQ(frame.image->bytesPerRow, 48u);
    }
    // Compares the pixel data itself, which shows that three different frames were decoded and not
    // one of them three times.
    EXPECT_NE(track.frames[0].image->pixels, track.frames[1].image->pixels);
    EXPECT_EQ(valueOf(received.results[1].second), track);
    EXPECT_EQ(valueOf(received.results[2].second), track);
    ASSERT_EQ(seenInsideCompletion.size(), 1u);
    EXPECT_EQ(seenInsideCompletion[0], track);
    // Three frames of 48 bytes a row and 8 rows, 1152 bytes in all. The three waiters do not
    // multiply the cost.
    EXPECT_EQ(cache->totalDecodedTrackCost(), 3 * 48 * 8);

    // From now on the answers are synchronous: before the call returns, with nothing queued.
    cache->prepare(sequence, Priority::background, received.completion(4));
    Received<ActionFrame> firstFrame;
    // A track that is already held answers first-frame requests too, with its frame 1, so no
    // separate decode is queued.
    cache->prepareFirstFrame(sequence, Priority::background, firstFrame.completion(5));
    ASSERT_EQ(received.tags(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(valueOf(received.results[3].second), track);
    ASSERT_EQ(firstFrame.tags(), (std::vector<int>{5}));
    EXPECT_EQ(valueOf(firstFrame.results[0].second), track.frames[0]);
    EXPECT_EQ(trackQueue->readyCount() + firstFrameQueue->readyCount(), 0u);
}

TEST_F(ActionFrameTrackCacheTest, InteractiveFirstFramesHaveTheirOwnQueueAndBackgroundOnesWaitBehindTracks) {
    auto cache = makeCache();
    const auto walk = install({.action = "walk"});
    const auto sit = install({.action = "sit"});
    const auto wave = install({.action = "wave"});
    std::vector<std::string> arrivals;
    // The label is captured by value because the completion runs long after this helper has
    // returned. The generic parameter lets one helper serve tracks and first frames alike.
    const auto note = [&](std::string what) { return [&arrivals, what](auto) { arrivals.push_back(what); }; };

    cache->prepare(walk, Priority::interactive, note("walk track"));
    cache->prepareFirstFrame(sit, Priority::background, note("sit first frame (background)"));
    // Joins the background preparation: no job of its own, no head start.
    cache->prepareFirstFrame(sit, Priority::interactive, note("sit first frame (interactive)"));
    cache->prepareFirstFrame(wave, Priority::interactive, note("wave first frame"));
    // The track queue holds the walk track and the background first frame of sit. The second sit
    // request adds no job, even though it is interactive, so the first-frame queue holds only
    // wave.
    EXPECT_EQ(trackQueue->readyCount(), 2u);
    EXPECT_EQ(firstFrameQueue->readyCount(), 1u);

    // Running this queue alone delivers wave while the track queue has not moved, so an
    // interactive first frame does not wait for a track.
    firstFrameQueue->runUntilIdle();
    EXPECT_EQ(arrivals, (std::vector<std::string>{"wave first frame"}));

    trackQueue->runOne();
    EXPECT_EQ(arrivals, (std::vector<std::string>{"wave first frame", "walk track"}));

    // One job answers both sit requests, in the order they were made, so the interactive caller
    // hears after the background one it joined.
    trackQueue->runOne();
    EXPECT_EQ(arrivals, (std::vector<std::string>{"wave first frame", "walk track", "sit first frame (background)",
                                                  "sit first frame (interactive)"}));
}

TEST_F(ActionFrameTrackCacheTest, TrackReusesThePreparedFirstFrameWithItsMask) {
    auto cache = makeCache();
    const auto sequence = install({.frames = 3, .width = 10, .height = 6});
    Received<ActionFrame> firstFrame;
    Received<ActionFrameTrack> track;

    cache->prepareFirstFrame(sequence, Priority::interactive, firstFrame.completion(1));
    runAll();
    // This reference points into firstFrame.results. The track request below reports to an object
    // of its own, so no later completion can move the vector's storage from under the reference.
    const auto& frame = valueOf(firstFrame.results.at(0).second);
    ASSERT_TRUE(frame.hitTestMask);
    EXPECT_EQ(frame.hitTestMask->width, 10);
    EXPECT_EQ(frame.hitTestMask->height, 6);
    EXPECT_EQ(cache->cachedFirstFrame(sequence), frame);

    // The first frame is already cached when the track is asked for, so the track takes it over as
    // its frame 1, mask included. Frames 2 and 3 are decoded for the track itself and carry no
    // mask.
    cache->prepare(sequence, Priority::background, track.completion(2));
    runAll();
    const auto& frames = valueOf(track.results.at(0).second).frames;
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], frame);
    EXPECT_FALSE(frames[1].hitTestMask);
    EXPECT_FALSE(frames[2].hitTestMask);
}

// A pose held over frames with the same file is decoded once: the frames share the image, and the track's cost
// counts it once.
TEST_F(ActionFrameTrackCacheTest, FramesWithTheSameFileShareOneDecodedImage) {
    auto cache = makeCache();
    const auto sequence = install({.frames = 5, .width = 10, .height = 6});
    // 1 2 2 4 1: frame 3 repeats frame 2 and frame 5 repeats frame 1.
    plovtern::testing::writeFile(sequence.frameURLs[2], plovtern::readFile(sequence.frameURLs[1]));
    plovtern::testing::writeFile(sequence.frameURLs[4], plovtern::readFile(sequence.frameURLs[0]));
    Received<ActionFrameTrack> track;
    cache->prepare(sequence, Priority::background, track.completion(1));
    runAll();
    const auto& frames = valueOf(track.results.at(0).second).frames;
    ASSERT_EQ(frames.size(), 5u);
    // Images are held by shared pointers, so these checks compare identity and not content. Frame
    // 4 has a file of its own and must not share with its neighbours.
    EXPECT_EQ(frames[2].image, frames[1].image);
    EXPECT_EQ(frames[4].image, frames[0].image);
    EXPECT_NE(frames[1].image, frames[0].image);
    EXPECT_NE(frames[3].image, frames[1].image);
    const std::int64_t oneImage = frames[0].image->bytesPerRow * frames[0].image->height;
    // Five frames show three distinct images, so the cost is three times one image.
    EXPECT_EQ(ActionFrameTrackCache::decodedTrackCost(valueOf(track.results.at(0).second)), 3 * oneImage);
}

TEST_F(ActionFrameTrackCacheTest, ATrackOverTheBudgetIsStillDeliveredAndItsFirstFrameKept) {
    struct Case {
        std::string name;
        bool throughGeometry;  // else a track preparation
    };
    for (const Case& testCase : {Case{"track", false}, Case{"geometry decoding its own track", true}}) {
        SCOPED_TRACE(testCase.name);
        // With a budget of 0 the track is over the limit as soon as it is stored. Its two frames
        // of 12 x 8 would cost 768 bytes.
        auto cache = makeCache(0);
        // Each case gets its own action folder, so the second does not find files written by the
        // first.
        const auto sequence = install({.action = testCase.throughGeometry ? "by_geometry" : "by_track", .frames = 2});
        Received<ActionFrameTrack> track;
        Received<ActionFrameTrackGeometry> geometry;

        // Asking for a geometry with no track and no geometry file makes the geometry job decode
        // the track itself. That path must obey the same budget as an ordinary preparation.
        if (testCase.throughGeometry) {
            cache->prepareGeometry(sequence, Priority::interactive, std::nullopt, geometry.completion(1));
        } else {
            cache->prepare(sequence, Priority::interactive, track.completion(1));
        }
        runAll();

        if (testCase.throughGeometry) {
            EXPECT_EQ(valueOf(geometry.results.at(0).second).frameMasksByFrameIndex.size(), 2u);
        } else {
            EXPECT_EQ(valueOf(track.results.at(0).second).frames.size(), 2u);
        }
        // The caller has received the track, but the cache does not hold on to it, and its cost is
        // back at zero.
        EXPECT_FALSE(cache->cachedTrack(sequence));
        EXPECT_EQ(cache->totalDecodedTrackCost(), 0);
        // Frame 1 of the evicted track, decoded without a mask, stays as the first frame.
        const auto firstFrame = cache->cachedFirstFrame(sequence);
        ASSERT_TRUE(firstFrame);
        EXPECT_EQ(firstFrame->size, (Size{12, 8}));
        EXPECT_FALSE(firstFrame->hitTestMask);
    }
}

TEST_F(ActionFrameTrackCacheTest, ANewDecodeSizeDropsTheOldSizeAndTakesOverWhatStillDecodes) {
    auto cache = makeCache();
    const auto walk = install({.action = "walk", .frames = 2, .width = 40, .height = 40});
    const auto sit = install({.action = "sit", .frames = 2, .width = 40, .height = 40});
    const auto wave = install({.action = "wave", .frames = 3, .width = 40, .height = 40});
    Received<ActionFrameTrack> ignored;
    cache->prepare(walk, Priority::interactive, ignored.completion(0));
    cache->prepare(sit, Priority::interactive, ignored.completion(0));
    runAll();
    // Pinned before the size changes, so that the old copy of sit has a reason to stay while walk
    // has none.
    cache->pinDecodedTracks({sit});
    const auto fullSizeCost = cache->totalDecodedTrackCost();
    // Two tracks of two frames, each 40 x 40 x 4 = 6400 bytes, make 25600.
    ASSERT_EQ(fullSizeCost, 2 * 2 * 40 * 40 * 4);

    // A decode under way when the size changes.
    Received<ActionFrameTrack> received;
    // This job is only queued at this point. It belongs to the old size and has not run when the
    // limit changes.
    cache->prepare(wave, Priority::interactive, received.completion(1));

    // The return value says whether the limit really changed, so giving the same limit a second
    // time answers false.
    EXPECT_TRUE(cache->setFrameDecodeSizeLimit(DesktopRenderFrameSizeLimit{20, 20}));
    EXPECT_FALSE(cache->setFrameDecodeSizeLimit(DesktopRenderFrameSizeLimit{20, 20}));

    // The old size is gone, or, pinned, kept but no longer handed out.
    EXPECT_FALSE(cache->cachedTrack(walk));
    EXPECT_FALSE(cache->cachedFirstFrame(walk));
    EXPECT_FALSE(cache->cachedTrack(sit));
    // Only the pinned sit track is left, 12800 bytes. It still counts towards the total although
    // lookups no longer return it.
    EXPECT_EQ(cache->totalDecodedTrackCost(), fullSizeCost / 2);

    // Asked again, the running decode is taken over by one at the new size; every waiter hears once.
    cache->prepare(wave, Priority::interactive, received.completion(2));
    // The old job stays in the queue beside the new one, so two are waiting for a single track.
    EXPECT_EQ(trackQueue->readyCount(), 2u);
    runAll();
    // Both tags appear once although two jobs ran. The first caller asked before the change and
    // still receives 20 x 20 frames, because its request moved over to the new decode.
    ASSERT_EQ(received.tags(), (std::vector<int>{1, 2}));
    for (const auto& [tag, result] : received.results) {
        SCOPED_TRACE(tag);
        for (const auto& frame : valueOf(result).frames) EXPECT_EQ(frame.size, (Size{20, 20}));
    }
    ASSERT_TRUE(cache->cachedTrack(wave));
    EXPECT_EQ(cache->cachedTrack(wave)->frames.front().size, (Size{20, 20}));

    // The pinned one decoded again replaces its old size.
    cache->prepare(sit, Priority::interactive, ignored.completion(0));
    runAll();
    ASSERT_TRUE(cache->cachedTrack(sit));
    // Three frames of wave and two of sit, each 20 x 20 x 4 = 1600 bytes, make 8000. A higher
    // total would mean that sit's full-size copy was still being counted.
    EXPECT_EQ(cache->totalDecodedTrackCost(), (3 + 2) * 20 * 20 * 4);
}

// Under a decode size limit a cache keeps a working set of that size, however large the machine's budget.
TEST_F(ActionFrameTrackCacheTest, UnderADecodeSizeLimitTheBudgetHoldsAFixedNumberOfFramesOfThatSize) {
    auto cache = makeCache();
    const auto fullBudget = cache->decodedTrackCostLimit();
    cache->setFrameDecodeSizeLimit(DesktopRenderFrameSizeLimit{8, 8});
    // A limit of 8 x 8 means 256 bytes for each frame, and the budget is that times a fixed number
    // of frames, instead of the budget the cache was made with.
    EXPECT_EQ(cache->decodedTrackCostLimit(), ActionFrameTrackCache::framesKeptAtSizeLimit * 8 * 8 * 4);
    // Tracks of 32 frames decoded at 8 x 8: one more than the budget holds, so the least recently used goes.
    static_assert(ActionFrameTrackCache::framesKeptAtSizeLimit % 32 == 0);
    std::vector<ActionFrameSequence> tracks;
    Received<ActionFrameTrack> ignored;
    // The bound is inclusive, so this makes one track more than the budget can hold. Each track
    // costs 32 x 256 = 8192 bytes once decoded at the smaller size.
    for (std::int64_t index = 0; index <= ActionFrameTrackCache::framesKeptAtSizeLimit / 32; ++index) {
        tracks.push_back(install({.action = "action" + std::to_string(index), .frames = 32, .width = 16, .height = 16}));
        cache->prepare(tracks.back(), Priority::interactive, ignored.completion(0));
        // Running after each request stores the tracks in index order, which makes tracks[0] the
        // least recently used when the last one arrives.
        runAll();
    }
    EXPECT_FALSE(cache->cachedTrack(tracks[0]));
    for (std::size_t index = 1; index < tracks.size(); ++index) EXPECT_TRUE(cache->cachedTrack(tracks[index]));
    // Taking the limit away brings back the budget the cache had before.
    cache->setFrameDecodeSizeLimit(std::nullopt);
    EXPECT_EQ(cache->decodedTrackCostLimit(), fullBudget);
}

// Two windows of one pet hold one copy of each frame they both decode at one size; each still counts it.
TEST_F(ActionFrameTrackCacheTest, WindowsShowingTheSameFramesAtOneSizeShareTheirImages) {
    const auto walk = install({.action = "walk", .frames = 3, .width = 40, .height = 40});
    auto first = makeCache();
    auto second = makeCache();
    auto smaller = makeCache();
    smaller->setFrameDecodeSizeLimit(DesktopRenderFrameSizeLimit{20, 20});
    Received<ActionFrameTrack> ignored;
    // All three caches work through the fixture's queues, so the later ones decode after the first
    // has finished.
    for (const auto& cache : {first, second, smaller}) cache->prepare(walk, Priority::interactive, ignored.completion(0));
    runAll();

    const auto a = *first->cachedTrack(walk);
    const auto b = *second->cachedTrack(walk);
    const auto c = *smaller->cachedTrack(walk);
    for (std::size_t index = 0; index < a.frames.size(); ++index) {
        SCOPED_TRACE(index);
        // Shared pointers are compared here, so two equal copies would fail the check. The smaller
        // cache needs pixels of another size and must not be given these.
        EXPECT_EQ(a.frames[index].image, b.frames[index].image);
        EXPECT_NE(a.frames[index].image, c.frames[index].image);
        EXPECT_EQ(c.frames[index].size, (Size{20, 20}));
    }
    // Sharing saves memory but not budget, so each cache counts the images in full.
    EXPECT_EQ(first->totalDecodedTrackCost(), second->totalDecodedTrackCost());

    // A frame file rewritten in place is a new frame, not the old one shared.
    plovtern::testing::writeFile(walk.frameURLs[1], webpFrame(40, 40, 7));
    auto third = makeCache();
    third->prepare(walk, Priority::interactive, ignored.completion(0));
    runAll();
    const auto d = *third->cachedTrack(walk);
    // The untouched frame is still shared with the earlier caches, so a rewritten file affects its
    // own image and not the rest of the track.
    EXPECT_EQ(d.frames[0].image, a.frames[0].image);
    EXPECT_NE(d.frames[1].image, a.frames[1].image);
    EXPECT_NE(d.frames[1].image->pixels, a.frames[1].image->pixels);
}

TEST_F(ActionFrameTrackCacheTest, FailuresReachEveryWaiterAndTheNextRequestStartsOver) {
    auto cache = makeCache();
    const auto sequence = install({.frames = 3});
    // Frame 1 and frame 3 remain decodable, so the failure has to come from the middle of the
    // track.
    plovtern::testing::writeFile(sequence.frameURLs[1], "not an image");
    Received<ActionFrameTrack> received;

    cache->prepare(sequence, Priority::interactive, received.completion(1));
    cache->prepare(sequence, Priority::interactive, received.completion(2));
    runAll();

    ASSERT_EQ(received.tags(), (std::vector<int>{1, 2}));
    for (const auto& [tag, result] : received.results) {
        const auto failure = preparationFailureOf(result);
        EXPECT_EQ(failure.code, "frame_decode_failed");
        EXPECT_EQ(failure.message, "Action frame image cannot be decoded");
        ASSERT_TRUE(failure.details);
        // The second file, index 1 in the vector, is reported as frame 2, because frame numbers in
        // failures count from 1.
        EXPECT_EQ(failure.details, JSONValue(JSONValue::Object{{"frameIndex", JSONValue(2)}}));
    }
    // Frame 1 could be decoded before the failure, but nothing of a failed track is kept, not even
    // that frame.
    EXPECT_FALSE(cache->cachedTrack(sequence));
    EXPECT_FALSE(cache->cachedFirstFrame(sequence));

    cache->prepare(sequence, Priority::interactive, received.completion(3));
    // The failure is not remembered. A fresh job is queued, which gives a repaired file the chance
    // to load.
    EXPECT_EQ(trackQueue->readyCount(), 1u);
    runAll();
    EXPECT_EQ(received.tags(), (std::vector<int>{1, 2, 3}));
}

TEST_F(ActionFrameTrackCacheTest, FailuresOfTheOtherKindsCarryTheirOwnCodes) {
    auto cache = makeCache();
    const auto sequence = install({.frames = 2});
    // The sequence is loaded with one frame and emptied afterwards, to reach the cache with no
    // frame at all. Such a request gets a failure of its own kind.
    auto withoutFrames = install({.action = "empty", .frames = 1});
    withoutFrames.frameURLs.clear();
    Received<ActionFrame> firstFrame;
    Received<ActionFrameTrackGeometry> geometry;

    cache->prepareFirstFrame(withoutFrames, Priority::interactive, firstFrame.completion(1));
    // Without its manifest the geometry can be neither read nor rebuilt: a file-system error, not
    // one of ours.
    Received<ActionFrameTrack> track;
    // The track is prepared while the manifest still exists and is handed to the geometry request.
    // That way undecoded frames cannot be the cause of the failure checked below.
    cache->prepare(sequence, Priority::interactive, track.completion(0));
    runAll();
    fs::remove(sequence.actionVersionDirectory / "manifest.json");
    cache->prepareGeometry(sequence, Priority::interactive, valueOf(track.results.at(0).second),
                           geometry.completion(2));
    runAll();

    const auto outOfRange = preparationFailureOf(firstFrame.results.at(0).second);
    EXPECT_EQ(outOfRange.code, "frame_index_out_of_range");
    EXPECT_EQ(outOfRange.message, "Frame index is outside sequence range");
    const auto playbackFailed = preparationFailureOf(geometry.results.at(0).second);
    EXPECT_EQ(playbackFailed.code, "frame_playback_failed");
    // A foreign error is wrapped in a general code, and its text is kept. Looking for the file
    // name in it avoids depending on the exact wording of the system message.
    EXPECT_NE(playbackFailed.message.find("manifest.json"), std::string::npos) << playbackFailed.message;
    EXPECT_FALSE(cache->cachedGeometry(sequence));
}

// The action id and version are the same for both pets, and only the folder differs. Two jobs and
// two frame sizes show that the folder is part of what identifies an entry.
TEST_F(ActionFrameTrackCacheTest, OneActionInTwoFoldersIsCachedTwice) {
    auto cache = makeCache();
    const auto first = install({.pet = "pet_a", .width = 12, .height = 8});
    const auto second = install({.pet = "pet_b", .width = 6, .height = 4});
    Received<ActionFrameTrack> received;

    cache->prepare(first, Priority::background, received.completion(1));
    cache->prepare(second, Priority::background, received.completion(2));
    EXPECT_EQ(trackQueue->readyCount(), 2u);
    runAll();

    EXPECT_EQ(cache->cachedTrack(first)->frames[0].size, (Size{12, 8}));
    EXPECT_EQ(cache->cachedTrack(second)->frames[0].size, (Size{6, 4}));
}

TEST_F(ActionFrameTrackCacheTest, ADerivedActionSharesItsSourcesEntries) {
    auto cache = makeCache();
    const auto idle = install({.action = "idle"});
    // Loads the idle folder under another action id, with idle as its source. Entries go by the
    // source, so this one has to meet the entry of idle itself.
    const auto mirrored = load(versionDirectory({.action = "idle"}), "idle_mirror", "v1", "idle");
    Received<ActionFrameTrack> received;

    cache->prepare(idle, Priority::background, received.completion(1));
    cache->prepare(mirrored, Priority::background, received.completion(2));
    // The request for the mirrored action joins the decode already waiting for idle. The mirroring
    // is not part of the cached pixels.
    EXPECT_EQ(trackQueue->readyCount(), 1u);
    runAll();

    ASSERT_EQ(received.tags(), (std::vector<int>{1, 2}));
    EXPECT_EQ(cache->cachedTrack(mirrored), cache->cachedTrack(idle));
}

// ---------------------------------------------------------------------------------------------
// Geometry

TEST_F(ActionFrameTrackCacheTest, GeometryIsRebuiltAndWrittenWhenTheFileIsMissingOrUnusable) {
    struct Case {
        std::string name;
        std::function<void(const ActionFrameSequence&, const fs::path& file)> prepareFile;
    };
    // The first case leaves the folder as installed. The second has text that cannot be read as a
    // geometry, and the third has a well-formed file whose content belongs to another version.
    const std::vector<Case> cases{
        {"missing", [](const auto&, const auto&) {}},
        {"garbage", [](const auto&, const auto& file) { plovtern::testing::writeFile(file, "QZTGEOM1 but nothing"); }},
        {"of another version",
         [](const ActionFrameSequence& sequence, const fs::path& file) {
             // The payload is built for version v0 and written where v1's file belongs. Being
             // readable is therefore not enough; the file also has to describe the version that is
             // asked for.
             auto other = sequence;
             other.actionVersionId = "v0";
             auto payload = ActionFrameGeometryCache::makePayload(std::nullopt, other, std::nullopt,
                                                                  DesktopPolicyProvider::fallback());
             ActionFrameGeometryCache::write(payload, file, DesktopPolicyProvider::fallback());
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto cache = makeCache();
        // The distance from the start of the table is the case's index, which gives each case its
        // own folder: case_0, case_1 and case_2.
        const auto sequence = install({.action = "case_" + std::to_string(&testCase - cases.data()), .frames = 3});
        testCase.prepareFile(sequence, geometryFile(sequence));
        Received<ActionFrameTrackGeometry> received;

        cache->prepareGeometry(sequence, Priority::background, std::nullopt, received.completion(1));
        EXPECT_EQ(geometryQueue->readyCount(), 1u);
        runAll();

        const auto& geometry = valueOf(received.results.at(0).second);
        ASSERT_EQ(geometry.frameMasksByFrameIndex.size(), 3u);
        // The masks are keyed by frame number, and the lowest key is 1, not 0.
        EXPECT_EQ(geometry.frameMasksByFrameIndex.begin()->first, 1);
        EXPECT_TRUE(geometry.visibleMask);
        EXPECT_EQ(cache->cachedGeometry(sequence), geometry);
        // Reads the file back from disk, without the cache, to show that what was written equals
        // what was delivered and passes the checks of a later read.
        EXPECT_EQ(ActionFrameGeometryCache::read(sequence, geometryFile(sequence), std::nullopt,
                                                 DesktopPolicyProvider::fallback()),
                  geometry);
        // The fallback decode went into the cache, with the first frame kept beside it.
        const auto track = cache->cachedTrack(sequence);
        ASSERT_TRUE(track);
        EXPECT_EQ(track->frames.size(), 3u);
        EXPECT_EQ(cache->cachedFirstFrame(sequence), track->frames[0]);
    }
}

TEST_F(ActionFrameTrackCacheTest, AValidGeometryFileIsReadWithoutDecodingAnything) {
    const auto sequence = install({.frames = 4});
    Received<ActionFrameTrackGeometry> built;
    // This first cache has the single task of producing the geometry file on disk.
    auto builder = makeCache();
    builder->prepareGeometry(sequence, Priority::background, std::nullopt, built.completion(1));
    runAll();
    // Any decode from here on would fail.
    spoilFrames(sequence);

    // A new cache holds nothing in memory, so the geometry can only come from the file.
    auto cache = makeCache();
    Received<ActionFrameTrackGeometry> read;
    cache->prepareGeometry(sequence, Priority::interactive, std::nullopt, read.completion(2));
    runAll();

    EXPECT_EQ(valueOf(read.results.at(0).second), valueOf(built.results.at(0).second));
    // Reading the file fills the geometry alone. No track or first frame appears beside it.
    EXPECT_FALSE(cache->cachedTrack(sequence));
    EXPECT_FALSE(cache->cachedFirstFrame(sequence));
}

TEST_F(ActionFrameTrackCacheTest, AGeometryBuiltFromAPreparedTrackDecodesNothing) {
    const auto sequence = install({.frames = 3});
    Received<ActionFrameTrack> decoded;
    // A separate cache decodes the track, so the one under test starts empty and sees only the
    // track handed to it.
    auto decoder = makeCache();
    decoder->prepare(sequence, Priority::background, decoded.completion(1));
    runAll();
    spoilFrames(sequence);

    auto cache = makeCache();
    Received<ActionFrameTrackGeometry> received;
    cache->prepareGeometry(sequence, Priority::background, valueOf(decoded.results.at(0).second),
                           received.completion(2));
    runAll();

    EXPECT_EQ(valueOf(received.results.at(0).second).frameMasksByFrameIndex.size(), 3u);
    // The file is written even though the geometry came from a given track, so the next start can
    // read it back.
    EXPECT_TRUE(fs::is_regular_file(geometryFile(sequence)));
    // The track was used for the masks and not stored. The caller owns it, and this cache's budget
    // is not charged for it.
    EXPECT_FALSE(cache->cachedTrack(sequence));
}

TEST_F(ActionFrameTrackCacheTest, AGeometryThatCannotBeWrittenIsStillDeliveredAndKept) {
    auto cache = makeCache();
    const auto sequence = install({.frames = 2});
    // A folder where the file belongs: neither readable nor replaceable.
    plovtern::testing::writeFile(geometryFile(sequence) / "occupied", "x");
    Received<ActionFrameTrackGeometry> received;

    cache->prepareGeometry(sequence, Priority::background, std::nullopt, received.completion(1));
    runAll();

    // Failing to write the file does not fail the request, because the geometry itself was built
    // from the decoded frames. It stays in memory and the occupied folder is left as it was.
    EXPECT_EQ(valueOf(received.results.at(0).second).frameMasksByFrameIndex.size(), 2u);
    EXPECT_TRUE(cache->cachedGeometry(sequence));
    EXPECT_TRUE(fs::is_directory(geometryFile(sequence)));
}

TEST_F(ActionFrameTrackCacheTest, GeometryPreparationsUseThePolicyInForceWhenTheyStart) {
    auto cache = makeCache();
    const auto before = install({.action = "before"});
    const auto after = install({.action = "after"});
    auto policy = DesktopPolicy::fallback();
    policy.frameGeometry.fileName = "geometry-renamed.bin";

    cache->prepareGeometry(before, Priority::background, std::nullopt, [](auto) {});
    // The change comes after the first request but before any job has run. The first geometry
    // still goes to the old file name, so a preparation holds on to the policy it was requested
    // with, and only the second uses the new one.
    cache->updatePolicyProvider(DesktopPolicyProvider{policy});
    cache->prepareGeometry(after, Priority::background, std::nullopt, [](auto) {});
    runAll();

    EXPECT_TRUE(fs::exists(geometryFile(before)));
    EXPECT_FALSE(fs::exists(before.actionVersionDirectory / "geometry-renamed.bin"));
    EXPECT_TRUE(fs::exists(after.actionVersionDirectory / "geometry-renamed.bin"));
    EXPECT_FALSE(fs::exists(geometryFile(after)));
}

TEST_F(ActionFrameTrackCacheTest, WarmingPreparesEverythingOfEachSequenceAndSkipsBrokenOnes) {
    auto cache = makeCache();
    const auto walk = install({.action = "walk", .frames = 2});
    // The broken sequence stands in the middle of the list, so that sit, which follows it, shows
    // whether warming carries on after a failure.
    const auto broken = install({.action = "broken", .frames = 2});
    spoilFrames(broken);
    const auto sit = install({.action = "sit", .frames = 3});

    cache->prepare(std::vector<ActionFrameSequence>{walk, broken, sit});
    // Background first frames go to the track queue.
    EXPECT_EQ(firstFrameQueue->readyCount(), 0u);
    // One job waits for each sequence. The remaining work, tracks and geometries, is done as
    // runAll goes round the queues.
    EXPECT_EQ(trackQueue->readyCount(), 3u);
    runAll();

    for (const auto* sequence : {&walk, &sit}) {
        EXPECT_TRUE(cache->cachedFirstFrame(*sequence));
        EXPECT_TRUE(cache->cachedTrack(*sequence));
        EXPECT_TRUE(cache->cachedGeometry(*sequence));
        EXPECT_TRUE(fs::is_regular_file(geometryFile(*sequence)));
    }
    EXPECT_FALSE(cache->cachedFirstFrame(broken));
    EXPECT_FALSE(cache->cachedTrack(broken));
    EXPECT_FALSE(cache->cachedGeometry(broken));
}

// ---------------------------------------------------------------------------------------------
// Reset and release

InstalledPetRuntimeIndex indexOf(const std::vector<std::pair<ActionFrameSequence, fs::path>>& actions) {
    // Each sequence comes with the folder the index should name for it, so a test can give the
    // same folder in a different spelling.
    InstalledPetRuntimeIndex index;
    index.petId = "pet_a";
    for (const auto& [sequence, directory] : actions) {
        // Callers pass distinct action ids. The map would keep only the first of two equal ones,
        // and the order list has to match the map.
        index.actions.emplace(
            sequence.actionId,
            InstalledPetRuntimeAction{sequence.actionId, sequence.actionVersionId, sequence.sourceActionId,
                                      sequence.sourceActionVersionId, sequence.renderTransform, sequence.manifest,
                                      directory, sequence.frameURLs});
        index.actionOrder.push_back(sequence.actionId);
    }
    return index;
}

TEST_F(ActionFrameTrackCacheTest, ResetKeepsWhatTheIndexPlaysAndCancelsWhatItDrops) {
    struct Case {
        std::string name;
        bool keepIdleThroughItsMirror;
    };
    for (const Case& testCase : {Case{"index with the derived action", true}, Case{"index without actions", false}}) {
        SCOPED_TRACE(testCase.name);
        // Both cases use the same action names, so the folders of the first are removed to let the
        // second build its own.
        fs::remove_all(temp / "pet_a");
        auto cache = makeCache();
        const auto idle = install({.action = "idle"});
        const auto walk = install({.action = "walk"});
        const auto sleep = install({.action = "sleep"});
        const auto mirrored = load(idle.actionVersionDirectory, "idle_mirror", "v1", "idle");
        cache->prepare(std::vector<ActionFrameSequence>{idle, walk});
        runAll();
        // A pin protects a track from the budget but not from a reset. The checks below expect
        // walk to be gone in both cases.
        cache->pinDecodedTracks({walk});
        // Still waiting when the reset comes.
        Received<ActionFrame> waiting;
        std::optional<ActionFrame> seenInsideCompletion;
        cache->prepareFirstFrame(sleep, Priority::interactive, [&](ActionFramePreparationResult<ActionFrame> result) {
            // Looking up idle from inside the cancellation shows two things: the cache's lock is
            // free by then, and the entries have already been sorted into kept and dropped.
            seenInsideCompletion = cache->cachedFirstFrame(idle);
            waiting.completion(1)(std::move(result));
        });
        // Taken before the reset, because in the second case the track is no longer there to be
        // measured.
        const auto idleCost = ActionFrameTrackCache::decodedTrackCost(*cache->cachedTrack(idle));

        // The index names the folder in another spelling of the same path.
        const auto index = testCase.keepIdleThroughItsMirror
                               ? indexOf({{mirrored, idle.actionVersionDirectory / "frames" / ".." / "."}})
                               : indexOf({});
        // The first index lists only the mirrored action, which names idle as its source. That has
        // to be enough to keep idle's entries, even though idle itself is not listed.
        cache->resetKeepingSourceActions(index);

        // No queue has run since the reset, so the waiter was told from inside that call.
        ASSERT_EQ(waiting.tags(), (std::vector<int>{1}));
        const auto cancelled = preparationFailureOf(waiting.results[0].second);
        EXPECT_EQ(cancelled.code, "frame_preparation_cancelled");
        EXPECT_EQ(cancelled.message, "Action frame preparation was cancelled");
        EXPECT_EQ(seenInsideCompletion.has_value(), testCase.keepIdleThroughItsMirror);

        // Tracks, first frames and geometries follow the same rule, and the geometry is found
        // through the mirrored action as well.
        EXPECT_EQ(cache->cachedTrack(idle).has_value(), testCase.keepIdleThroughItsMirror);
        EXPECT_EQ(cache->cachedFirstFrame(idle).has_value(), testCase.keepIdleThroughItsMirror);
        EXPECT_EQ(cache->cachedGeometry(mirrored).has_value(), testCase.keepIdleThroughItsMirror);
        EXPECT_EQ(cache->totalDecodedTrackCost(), testCase.keepIdleThroughItsMirror ? idleCost : 0);
        EXPECT_FALSE(cache->cachedTrack(walk));
        EXPECT_FALSE(cache->cachedFirstFrame(walk));
        EXPECT_FALSE(cache->cachedGeometry(walk));

        // The dropped job runs to its end and calls nothing; a new request starts over.
        runAll();
        EXPECT_EQ(waiting.tags(), (std::vector<int>{1}));
        EXPECT_FALSE(cache->cachedFirstFrame(sleep));
        // The cancelled request leaves nothing behind that blocks the key. The same sequence can
        // be asked for again and is decoded normally.
        cache->prepareFirstFrame(sleep, Priority::interactive, waiting.completion(2));
        runAll();
        EXPECT_EQ(waiting.tags(), (std::vector<int>{1, 2}));
        EXPECT_TRUE(cache->cachedFirstFrame(sleep));
    }
}

TEST_F(ActionFrameTrackCacheTest, ResetWhileATrackDecodesStoresNothingAndCancelsItsWaiters) {
    struct Case {
        std::string name;
        bool throughGeometry;  // the geometry's own fallback decode, else a track preparation
    };
    // With diagnostics on, the jobs time their work and so read the queue's clock. The action set
    // further down needs such a reading to get inside a running job.
    ActionFrameTrackCache::overrideFrameDiagnosticsForTesting(true);
    plovtern::testing::CapturedLog log;
    for (const Case& testCase : {Case{"track", false}, Case{"geometry", true}}) {
        SCOPED_TRACE(testCase.name);
        auto cache = makeCache();
        const auto sequence = install({.action = testCase.name, .frames = 3});
        std::vector<std::string> arrivals;
        const auto note = [&arrivals](int tag) {
            return [&arrivals, tag](const auto& result) {
                const auto* failure = std::get_if<DesktopBridgeFailure>(&result);
                arrivals.push_back(std::to_string(tag) + ": " + (failure ? failure->code : "ok"));
            };
        };
        // Each case resets from the queue its own work runs on, since the action is tied to that
        // queue's clock.
        auto& queue = testCase.throughGeometry ? *geometryQueue : *trackQueue;
        const auto request = [&](int tag) {
            if (testCase.throughGeometry) {
                cache->prepareGeometry(sequence, Priority::interactive, std::nullopt, note(tag));
            } else {
                cache->prepare(sequence, Priority::interactive, note(tag));
            }
        };
        request(1);
        request(2);

        bool resetDuringWork = false;
        // The reset runs on the same thread, in the middle of the job. If the cache held its lock
        // while decoding, this call could not go through.
        queue.atNextReading([&] {
            cache->resetKeepingSourceActions(indexOf({}));
            resetDuringWork = true;
        });
        queue.runUntilIdle();

        // Without this check the test could pass with no reset during the work at all, if no job
        // had read the clock.
        ASSERT_TRUE(resetDuringWork);
        // Each waiter hears of the cancellation once. When the interrupted job gets to its end, it
        // adds no second answer.
        EXPECT_EQ(arrivals,
                  (std::vector<std::string>{"1: frame_preparation_cancelled", "2: frame_preparation_cancelled"}));
        // The finished decode belongs to a request that no longer counts, so its result is thrown
        // away instead of bringing back an entry the reset removed.
        EXPECT_FALSE(cache->cachedTrack(sequence));
        EXPECT_FALSE(cache->cachedFirstFrame(sequence));
        EXPECT_FALSE(cache->cachedGeometry(sequence));
        EXPECT_EQ(cache->totalDecodedTrackCost(), 0);

        // A request made after the reset gets a job of its own and succeeds, so the discarded work
        // leaves no trace in the cache.
        request(3);
        EXPECT_EQ(queue.readyCount(), 1u);
        queue.runUntilIdle();
        EXPECT_EQ(arrivals.size(), 3u);
        EXPECT_EQ(arrivals.back(), "3: ok");
        EXPECT_TRUE(testCase.throughGeometry ? cache->cachedGeometry(sequence).has_value()
                                             : cache->cachedTrack(sequence).has_value());
    }
}

TEST_F(ActionFrameTrackCacheTest, ReleasingTheCacheCancelsEveryWaiterOnce) {
    struct Case {
        std::string name;
        bool whileTrackDecodes;  // else before any job has run
    };
    for (const Case& testCase : {Case{"queued", false}, Case{"running", true}}) {
        SCOPED_TRACE(testCase.name);
        // Only the running case needs the clock to be read during a job, so diagnostics are on for
        // that case alone.
        ActionFrameTrackCache::overrideFrameDiagnosticsForTesting(testCase.whileTrackDecodes);
        plovtern::testing::CapturedLog log;
        auto cache = makeCache();
        const auto sequence = install({.action = "release_" + testCase.name});
        std::vector<std::string> arrivals;
        const auto note = [&](std::string what) {
            return [&arrivals, what](const auto& result) {
                // Expects a failure each time. A value delivered to any of the three waiters would
                // mark the test as failed.
                arrivals.push_back(what + ": " + preparationFailureOf(result).code);
            };
        };
        cache->prepare(sequence, Priority::interactive, note("track"));
        cache->prepareFirstFrame(sequence, Priority::interactive, note("first frame"));
        cache->prepareGeometry(sequence, Priority::interactive, std::nullopt, note("geometry"));
        // Watches the cache without keeping it alive, to show that neither a queued job nor a
        // running one still owns it at the end.
        std::weak_ptr<ActionFrameTrackCache> weak = cache;

        if (testCase.whileTrackDecodes) {
            // Drops the test's only owning pointer while the track job is at work, so the cache
            // has to go away around a job that is still using it.
            trackQueue->atNextReading([&] { cache.reset(); });
            trackQueue->runUntilIdle();
        } else {
            cache.reset();
        }

        EXPECT_TRUE(weak.expired());
        // The waiters of all three kinds are called, in the order they were registered here, each
        // with the cancellation code.
        EXPECT_EQ(arrivals, (std::vector<std::string>{"track: frame_preparation_cancelled",
                                                      "first frame: frame_preparation_cancelled",
                                                      "geometry: frame_preparation_cancelled"}));
        // Jobs left in the queues still run after the cache is gone. They have to notice that and
        // call nobody a second time.
        runAll();
        EXPECT_EQ(arrivals.size(), 3u);
    }
}

// ---------------------------------------------------------------------------------------------
// Budget, eviction and pins, with hand-made tracks of chosen cost

ActionFrameSequence namedSequence(const std::string& name) {
    // Nothing is written to disk, and the folder is only a name. Each name gives its own path, so
    // A, B and C are separate entries, while two calls with one name give equal sequences.
    ActionFrameSequence sequence;
    sequence.actionId = name;
    sequence.actionVersionId = "v1";
    sequence.actionVersionDirectory = "/pets/pet_a/actions/" + name + "/v1";
    // The loader normally fills this in. It is set by hand here so that the text form agrees with
    // the folder.
    sequence.actionVersionDirectoryPath = sequence.actionVersionDirectory.string();
    return sequence;
}

// Frames whose bitmaps claim `bytesPerRow` x `height` bytes; no pixels are needed to count them.
ActionFrameTrack trackOf(const ActionFrameSequence& sequence,
                         const std::vector<std::pair<std::size_t, std::uint32_t>>& frames) {
    ActionFrameTrack track{sequence, {}};
    for (const auto& [bytesPerRow, height] : frames) {
        // Each frame gets an image object of its own. A shared one would be counted only once and
        // make the cost smaller than the numbers in the table suggest.
        auto image = std::make_shared<BitmapImage>();
        image->width = 1;
        image->height = height;
        image->bytesPerRow = bytesPerRow;
        track.frames.push_back(ActionFrame{image, Size{1, static_cast<double>(height)}, std::nullopt});
    }
    return track;
}

TEST(ActionFrameTrackCacheCost, IsBytesPerRowTimesHeightSummedAndSaturating) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    // Two to the power 62, chosen because two of them make 2^63, just one more than a signed
    // 64-bit number can hold.
    constexpr std::size_t half = std::size_t{1} << 62;
    struct Case {
        std::vector<std::pair<std::size_t, std::uint32_t>> frames;
        std::int64_t cost;
    };
    // The plain sums come first: 384 + 60 + 4 = 448. Then half plus half minus one reaches the
    // largest value exactly, without overflow, while two halves pass it by one and are held there.
    // The product of one frame can overflow as well as the sum, and a total that has reached the
    // ceiling stays there when more is added.
    const std::vector<Case> cases{
        {{}, 0},
        {{{48, 8}}, 384},
        {{{48, 8}, {20, 3}, {4, 1}}, 448},
        {{{half, 1}, {half - 1, 1}}, largest},
        {{{half, 1}, {half, 1}}, largest},
        {{{half, 2}}, largest},
        {{{std::numeric_limits<std::size_t>::max(), 1}}, largest},
        {{{half, 2}, {4, 1}}, largest},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ActionFrameTrackCache::decodedTrackCost(trackOf(namedSequence("a"), testCase.frames)), testCase.cost);
    }
}

TEST(ActionFrameTrackCacheBudget, ComesFromTheProfileUnlessGivenAndIsNeverNegative) {
    // Without a given budget the detected machine profile supplies it. A negative one is raised to
    // 0, and 0 itself is a valid budget.
    const std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> cases{
        {std::nullopt, DesktopRenderPerformanceProfile::detected().decodedTrackCostLimit},
        {-5, 0},
        {0, 0},
        {100, 100},
    };
    // One queue stands in for all three, because this test runs no job.
    auto queue = std::make_shared<async::ManualExecutor>();
    for (const auto& [given, expected] : cases) {
        const auto cache =
            ActionFrameTrackCache::make(DesktopPolicyProvider::fallback(), given, std::nullopt, {queue, queue, queue});
        EXPECT_EQ(cache->decodedTrackCostLimit(), expected);
    }
}

// Each step is one word and a track name: "store A 60" stores 60 bytes under A ("store A huge"
// more than an int64 holds), "track A" looks the track up, "first A" looks its first frame up,
// "request A" asks for its first frame, "pin A" / "unpin A", "reset A B" keeps A and B.
// After the steps, `kept` is the set of tracks still stored and `total` their cost.
TEST(ActionFrameTrackCacheBudget, EvictsTheLeastRecentlyUsedUnpinnedTracksWhileOverBudget) {
    struct Case {
        std::vector<std::string> steps;
        std::set<std::string> kept;
        std::int64_t total;
    };
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    // The budget is 100. Storing A, B and C at 40 each makes 120, so the one used longest ago
    // goes: A, or B if A was looked up or requested in between. A total of exactly 100 stays.
    // Storing A again replaces its old cost, so 60, then 30, then 70 for B comes to 100. A track
    // that is too large on its own evicts itself.
    const std::vector<Case> cases{
        {{"store A 60", "store B 60"}, {"B"}, 60},
        {{"store A 50", "store B 50"}, {"A", "B"}, 100},
        {{"store A 40", "store B 40", "store C 40"}, {"B", "C"}, 80},
        {{"store A 40", "store B 40", "track A", "store C 40"}, {"A", "C"}, 80},
        {{"store A 40", "store B 40", "request A", "store C 40"}, {"A", "C"}, 80},
        {{"store A 40", "store B 40", "first A", "store C 40"}, {"B", "C"}, 80},
        {{"store A 60", "store A 30", "store B 70"}, {"A", "B"}, 100},
        {{"store A 120"}, {}, 0},
        {{"store A huge"}, {}, 0},
        {{"pin A", "store A 60", "store B 60"}, {"A"}, 60},
        {{"pin A", "store A 120"}, {"A"}, 120},
        {{"pin A", "store A huge", "store B 10"}, {"A"}, largest},
        {{"pin A", "pin B", "store A 60", "store B 60"}, {"A", "B"}, 120},
        {{"pin A", "pin A", "pin B", "store A 60", "store B 60", "unpin A"}, {"A", "B"}, 120},
        {{"pin A", "pin A", "pin B", "store A 60", "store B 60", "unpin A", "unpin A"}, {"B"}, 60},
        {{"pin A", "pin B", "store A 60", "store B 60", "unpin C"}, {"A", "B"}, 120},
        {{"store A 40", "store B 40", "reset A"}, {"A"}, 40},
        {{"store A 40", "store B 40", "reset"}, {}, 0},
        {{"pin A", "store A 60", "reset B", "store A 60", "store B 60"}, {"B"}, 60},
        {{"pin A", "pin B", "store A 60", "store B 60", "reset A", "unpin B"}, {"A"}, 60},
    };
    auto queue = std::make_shared<async::ManualExecutor>();
    for (const auto& testCase : cases) {
        std::ostringstream trace;
        for (const auto& step : testCase.steps) trace << step << "; ";
        SCOPED_TRACE(trace.str());
        // A new cache for each case, so pins and the order of use start from nothing.
        auto cache =
            ActionFrameTrackCache::make(DesktopPolicyProvider::fallback(), 100, std::nullopt, {queue, queue, queue});
        for (const auto& step : testCase.steps) {
            std::istringstream words(step);
            std::string verb;
            std::vector<std::string> names;
            words >> verb;
            for (std::string word; words >> word;) names.push_back(word);
            if (verb == "store") {
                const auto sequence = namedSequence(names.at(0));
                // The huge track is one frame of 2^62 bytes a row and two rows. Its cost is held
                // at the largest 64-bit value, and with A pinned the total must stay there when B
                // is stored and evicted.
                const auto track = names.at(1) == "huge"
                                       ? trackOf(sequence, {{std::size_t{1} << 62, 2}})
                                       : trackOf(sequence, {{static_cast<std::size_t>(std::stoll(names.at(1))), 1}});
                ActionFrameTrackCacheTestAccess::store(*cache, track);
            } else if (verb == "track") {
                ASSERT_TRUE(cache->cachedTrack(namedSequence(names.at(0))));
            } else if (verb == "first") {
                ASSERT_TRUE(cache->cachedFirstFrame(namedSequence(names.at(0))));
            } else if (verb == "request") {
                // No queue is run in this test, so the flag can only be set if the request is
                // answered from the cache before the call returns.
                bool answered = false;
                cache->prepareFirstFrame(namedSequence(names.at(0)), Priority::interactive,
                                         [&](auto result) { answered = std::holds_alternative<ActionFrame>(result); });
                ASSERT_TRUE(answered);
            } else if (verb == "pin") {
                // A pin may come before its track is stored, and pins are counted. Pinned tracks
                // can push the total over the budget, as with A at 120.
                cache->pinDecodedTracks({namedSequence(names.at(0))});
            } else if (verb == "unpin") {
                // Giving up the last pin applies the budget at once: with A and B at 60 each, A
                // goes as soon as its second pin is removed. Unpinning a name that was not pinned
                // changes nothing.
                cache->unpinDecodedTracks({namedSequence(names.at(0))});
            } else if (verb == "reset") {
                // A reset also forgets the pins of what it drops. After "pin A" and "reset B", a
                // newly stored A is evicted like any other once B needs the room.
                std::vector<std::pair<ActionFrameSequence, fs::path>> actions;
                for (const auto& name : names) {
                    const auto sequence = namedSequence(name);
                    actions.emplace_back(sequence, sequence.actionVersionDirectory);
                }
                cache->resetKeepingSourceActions(indexOf(actions));
            } else {
                FAIL() << "unknown step " << step;
            }
        }
        std::set<std::string> kept;
        for (const auto* name : {"A", "B", "C"}) {
            // A first-frame lookup does not count as a use, so looking does not change the answer.
            if (cache->cachedFirstFrame(namedSequence(name))) kept.insert(name);
        }
        EXPECT_EQ(kept, testCase.kept);
        EXPECT_EQ(cache->totalDecodedTrackCost(), testCase.total);
    }
}

TEST(ActionFrameTrackCacheBudget, PinningAListCountsEveryEntry) {
    auto queue = std::make_shared<async::ManualExecutor>();
    auto cache =
        ActionFrameTrackCache::make(DesktopPolicyProvider::fallback(), 100, std::nullopt, {queue, queue, queue});
    const auto a = namedSequence("A");
    // The same sequence twice in one call counts as two pins.
    cache->pinDecodedTracks({a, a});
    // At 150 bytes the track is over the budget of 100, so only its pins keep it in the cache.
    ActionFrameTrackCacheTestAccess::store(*cache, trackOf(a, {{150, 1}}));

    // One of the two pins remains after this, which is enough to keep the track.
    cache->unpinDecodedTracks({a});
    EXPECT_TRUE(cache->cachedFirstFrame(a));
    // An empty list removes no pin, so the oversized track must survive this call too.
    cache->unpinDecodedTracks({});
    EXPECT_TRUE(cache->cachedFirstFrame(a));
    // Only one pin is left, so the second entry has nothing to remove. The count stops at zero and
    // the track is evicted right away.
    cache->unpinDecodedTracks({a, a});
    EXPECT_FALSE(cache->cachedFirstFrame(a));
    EXPECT_EQ(cache->totalDecodedTrackCost(), 0);
}

// ---------------------------------------------------------------------------------------------
// Diagnostics

TEST(ActionFrameTrackCacheDiagnostics, AreOnOnlyWhenTheVariableIsExactlyOne) {
    // The value is compared as text and not read as a number or trimmed, so "01" and " 1" leave
    // diagnostics off.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {"1", true},     {std::nullopt, false}, {"", false},   {"0", false},
        {"true", false}, {" 1", false},         {"1 ", false}, {"01", false},
    };
    for (const auto& [value, enabled] : cases) {
        // Keeps a variable that is absent apart from one that is set to an empty string, since
        // both are cases of their own.
        const auto environment = value ? Environment({{"PLOVTERN_FRAME_DIAGNOSTICS", *value}}) : Environment();
        EXPECT_EQ(ActionFrameTrackCache::frameDiagnosticsEnabled(environment), enabled) << value.value_or("(absent)");
    }
}

// Every decode on the test queues takes one clock step, 62.5 ms, which is slow for both frames
// (over 8 ms) and whole operations (over 30 ms).
TEST_F(ActionFrameTrackCacheTest, SlowDecodesAreLoggedWhenDiagnosticsAreOn) {
    struct Case {
        std::string name;
        bool diagnostics;
        std::function<void(ActionFrameTrackCache&, const ActionFrameSequence&)> prepare;
        std::vector<std::string> expected;  // frame lines in full; operation lines up to the duration
    };
    // A frame decode lies between two neighbouring clock readings, so its duration is always one
    // step and the whole line can be compared.
    const auto frameLine = [](int frame) {
        return "Plovtern action playback slow frame decode: action=walk/v1, frame=" + std::to_string(frame) +
               "/5, durationMs=62.5";
    };
    // Stops before the number. An operation spans more readings than a single frame does, and how
    // many depends on the work inside it.
    const auto operationLine = [](const std::string& operation) {
        return "Plovtern action playback slow " + operation + ": action=walk/v1, frames=5, durationMs=";
    };
    const auto track = [](ActionFrameTrackCache& cache, const ActionFrameSequence& sequence) {
        cache.prepare(sequence, Priority::background, [](auto) {});
    };
    // Both requests are made before any job runs. The first frame is ready by the time the track
    // job starts, and the track takes it over.
    const auto firstFrameThenTrack = [](ActionFrameTrackCache& cache, const ActionFrameSequence& sequence) {
        cache.prepareFirstFrame(sequence, Priority::background, [](auto) {});
        cache.prepare(sequence, Priority::background, [](auto) {});
    };
    const auto geometry = [](ActionFrameTrackCache& cache, const ActionFrameSequence& sequence) {
        cache.prepareGeometry(sequence, Priority::background, std::nullopt, [](auto) {});
    };
    // Lines are listed in the order they are written, frames before the operation that contains
    // them. In the second case there is no line for frame 1, because the track did not decode it
    // again. The geometry case nests three operations: the track decode, the fallback around it
    // and the whole preparation.
    const std::vector<Case> cases{
        {"track",
         true,
         track,
         {frameLine(1), frameLine(2), frameLine(3), frameLine(4), frameLine(5), operationLine("decode track"),
          operationLine("prepare track")}},
        {"track after its first frame",
         true,
         firstFrameThenTrack,
         {operationLine("prepare first frame"), frameLine(2), frameLine(3), frameLine(4), frameLine(5),
          operationLine("decode track"), operationLine("prepare track")}},
        {"geometry without file or track",
         true,
         geometry,
         {frameLine(1), frameLine(2), frameLine(3), frameLine(4), frameLine(5), operationLine("decode track"),
          operationLine("geometry fallback track decode"), operationLine("prepare geometry")}},
        {"track, switched off", false, track, {}},
        {"first frame and track, switched off", false, firstFrameThenTrack, {}},
        {"geometry, switched off", false, geometry, {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ActionFrameTrackCache::overrideFrameDiagnosticsForTesting(testCase.diagnostics);
        // Removes what the previous case left, in particular a geometry file, which would be read
        // instead of decoding the frames that the expected lines are about.
        fs::remove_all(temp / "pet_a");
        const auto sequence = install({.action = "walk", .frames = 5});
        auto cache = makeCache();
        // Starts capturing after the folder and the cache are set up, so only lines from the
        // requests and their jobs are counted.
        plovtern::testing::CapturedLog log;

        testCase.prepare(*cache, sequence);
        runAll();

        const auto lines = log.lines();
        // Has to hold before the loop, which uses one index for both lists. The captured lines are
        // printed when the counts differ.
        ASSERT_EQ(lines.size(), testCase.expected.size()) << ::testing::PrintToString(lines);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto& expected = testCase.expected[i];
            // The ending tells an operation prefix from a complete frame line, which goes on with
            // its number.
            if (expected.ends_with("durationMs=")) {
                ASSERT_TRUE(lines[i].starts_with(expected)) << lines[i];
                // The shortest round-trip form of a whole number of 62.5 ms steps.
                const auto milliseconds = lines[i].substr(expected.size());
                EXPECT_GT(std::stod(milliseconds), 30.0) << lines[i];
                // The step is exact in binary, so a duration made of whole steps divides without a
                // remainder. Any other clock getting into the measurement would leave one.
                EXPECT_EQ(std::fmod(std::stod(milliseconds), 62.5), 0.0) << lines[i];
            } else {
                EXPECT_EQ(lines[i], expected);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The process-wide pools

TEST(ActionFrameTrackCacheSharedQueues, AreNamedPoolsOfTheirWidths) {
    const auto& queues = ActionFrameTrackQueues::shared();
    // Asking twice must give the same object, because caches that bring no queues of their own are
    // meant to share these.
    EXPECT_EQ(&queues, &ActionFrameTrackQueues::shared());
    // First frames get two threads. Tracks and geometries get one each, so within either of those
    // pools jobs run one after another.
    const std::vector<std::tuple<async::Executor*, std::string, std::size_t>> cases{
        {queues.firstFrame.get(), "Plovtern.ActionFrameTrackCache.firstFrame", 2},
        {queues.track.get(), "Plovtern.ActionFrameTrackCache.track", 1},
        {queues.geometry.get(), "Plovtern.ActionFrameTrackCache.geometry", 1},
    };
    for (const auto& [executor, name, width] : cases) {
        // The cast gives null for any other kind of executor, and the assertion stops before the
        // pool is used.
        const auto* pool = dynamic_cast<async::ThreadPool*>(executor);
        ASSERT_NE(pool, nullptr) << name;
        EXPECT_EQ(pool->name(), name);
        EXPECT_EQ(pool->width(), width);
    }
}

// Uses real threads, so nothing here depends on the order of arrival. The test checks that each
// request succeeds and that the caches end up with the same complete content.
TEST(ActionFrameTrackCacheSharedQueues, ServeSeveralCachesAtOnce) {
    plovtern::testing::TempDirectory temp;
    const auto directory = temp / "pet_a" / "actions" / "run" / "v1";
    auto manifest = plovtern::testing::versionManifest("run", "v1", 6);
    manifest["frameSize"] = {32, 24};
    plovtern::testing::writeFile(directory / "manifest.json", manifest.dump());
    for (int index = 1; index <= 6; ++index) {
        char name[32];
        std::snprintf(name, sizeof name, "frames/frame_%04d.webp", index);
        plovtern::testing::writeFile(directory / name, webpFrame(32, 24, index));
    }
    ActionVersionInstallResult install;
    install.actionId = "run";
    install.actionVersionId = "v1";
    install.actionVersionDirectory = directory;
    const auto sequence = ActionFrameSequenceLoader{DesktopPolicyProvider::fallback()}.load(install);

    // Keeps the caches alive until the outcomes have been read. Releasing one earlier would cancel
    // its waiters, and their outcome would no longer be "ok".
    std::vector<std::shared_ptr<ActionFrameTrackCache>> caches;
    std::vector<std::future<std::string>> outcomes;
    // The promise is held by a shared pointer because a promise cannot be copied, while a
    // completion may be. It also lives on for as long as the cache keeps the completion.
    const auto deliver = [](std::shared_ptr<std::promise<std::string>> promise) {
        return [promise](const auto& result) {
            // A promise accepts one value and throws on a second, so a completion called twice
            // would not go unnoticed.
            promise->set_value(std::visit(
                [](const auto& value) -> std::string {
                    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, DesktopBridgeFailure>) {
                        return value.description();
                    } else {
                        return "ok";
                    }
                },
                result));
        };
    };
    const auto expect = [&](auto prepare) {
        auto promise = std::make_shared<std::promise<std::string>>();
        // The future is taken before the request starts, since the completion may run on another
        // thread at any time from then on.
        outcomes.push_back(promise->get_future());
        prepare(deliver(promise));
    };
    for (int i = 0; i < 3; ++i) {
        // No queues are given, so the cache uses the process-wide pools.
        auto cache = ActionFrameTrackCache::make(DesktopPolicyProvider::fallback(), 1 << 30);
        caches.push_back(cache);
        // The second caller either joins work under way or finds it finished, depending on timing.
        // Both must end in success.
        for (int caller = 0; caller < 2; ++caller) {
            expect([&](auto done) { cache->prepareFirstFrame(sequence, Priority::interactive, done); });
            expect([&](auto done) { cache->prepare(sequence, Priority::background, done); });
            expect([&](auto done) { cache->prepareGeometry(sequence, Priority::background, std::nullopt, done); });
        }
    }

    for (auto& outcome : outcomes) {
        // Waits for a limited time, so a completion that is lost fails the test instead of hanging
        // it. The assertion also keeps get from blocking below.
        ASSERT_EQ(outcome.wait_for(plovtern::testing::patientDuration(60)), std::future_status::ready);
        EXPECT_EQ(outcome.get(), "ok");
    }
    for (const auto& cache : caches) {
        const auto track = cache->cachedTrack(sequence);
        ASSERT_TRUE(track);
        EXPECT_EQ(track->frames.size(), 6u);
        // The track may have decoded frame 1 itself before the first frame was stored.
        const auto firstFrame = cache->cachedFirstFrame(sequence);
        ASSERT_TRUE(firstFrame);
        // Compares the pixels and not the pointers, because the first frame and the track may each
        // have made their own image of frame 1.
        EXPECT_EQ(*firstFrame->image, *track->frames[0].image);
        const auto geometry = cache->cachedGeometry(sequence);
        ASSERT_TRUE(geometry);
        EXPECT_EQ(geometry->frameMasksByFrameIndex.size(), 6u);
    }
}

}  // namespace
