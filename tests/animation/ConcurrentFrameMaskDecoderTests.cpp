/*
 * Runs batches of frame decodes through ConcurrentFrameMaskDecoder and checks how many overlap,
 * which failure is reported, what late helpers do and whether the masks match a serial run. The
 * synthetic tests pass a lambda that reports to a shared DecodeLog, whose mutex and condition
 * variable make threads meet instead of relying on sleeps. Frame indices are zero-based inside the
 * lambdas and one-based in failure details and file names. The last two tests use real encoded
 * frames and the limit derived from a machine profile.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "FrameFixtures.hpp"
#include "animation/ActionFrameGeometryCache.hpp"
#include "animation/ActionFrameSequenceLoader.hpp"
#include "animation/ConcurrentFrameMaskDecoder.hpp"
#include "platform/async/Async.hpp"
#include "platform/async/ThreadPool.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using plovtern::testing::failureOf;
using plovtern::testing::RGBAImage;
namespace fs = std::filesystem;

namespace {

// A mask that says which frame it came from.
PetFrameHitTestMask maskOfFrame(std::size_t index) { return {static_cast<std::int64_t>(index) + 1, 1, {0}, {}}; }

// The index becomes one-based in the details, so index 4 reports frameIndex 5. The tests tell
// failures apart by this number alone, as the code and message are the same for every frame.
DesktopBridgeFailure failureOfFrame(std::size_t index) {
    return DesktopBridgeFailure(
        "frame_decode_failed", "Action frame image cannot be decoded",
        JSONValue(JSONValue::Object{{"frameIndex", JSONValue(static_cast<double>(index + 1))}}));
}

// What the decode calls did: how often each frame was asked for, on which threads, and how many ran
// at once. Every call also waits until `wanted` calls have been running together, so that a test sees
// real overlap without timing anything; a minute without it is a failure, not a hang.
class DecodeLog {
public:
    explicit DecodeLog(int wanted) : wanted_(wanted) {}

    // Waiting releases the mutex, so further calls can enter and be counted while earlier ones are
    // blocked. With `wanted` 3 the first two calls sleep and the third sets `overlapped_` and
    // wakes them. The flag is never cleared, so later calls pass straight through; with `wanted` 1
    // no call waits at all.
    void enter(std::size_t index) {
        std::unique_lock lock(mutex_);
        calls_[index] += 1;
        threads_.insert(std::this_thread::get_id());
        peak_ = std::max(peak_, ++running_);
        if (running_ >= wanted_) overlapped_ = true;
        changed_.notify_all();
        if (!changed_.wait_for(lock, plovtern::testing::patientDuration(60), [&] { return overlapped_; })) {
            gaveUp_ = true;
            // Opens the gate after a timeout too, so that the remaining calls do not each wait a
            // minute of their own.
            overlapped_ = true;
        }
    }
    void leave() {
        std::lock_guard lock(mutex_);
        running_ -= 1;
    }
    // Blocks until `condition` holds for the log; false after a minute without it.
    template <class Condition>
    bool waitFor(Condition condition) {
        std::unique_lock lock(mutex_);
        // The condition runs with `mutex_` held. It must read members directly, because calls(),
        // peak() and the other accessors lock the same non-recursive mutex and would deadlock.
        return changed_.wait_for(lock, plovtern::testing::patientDuration(60), [&] { return condition(*this); });
    }
    // The change is made under the mutex that waitFor() holds while checking its condition, so a
    // waiter cannot miss it between its check and its sleep. As there, `change` must not call a
    // locking member.
    void notify(const std::function<void(DecodeLog&)>& change) {
        std::lock_guard lock(mutex_);
        change(*this);
        changed_.notify_all();
    }

    std::map<std::size_t, int> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t threadCount() const {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }
    int peak() const {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    bool gaveUp() const {
        std::lock_guard lock(mutex_);
        return gaveUp_;
    }

    bool failed = false;  // set through notify()

private:
    const int wanted_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::size_t, int> calls_;
    std::set<std::thread::id> threads_;
    int running_ = 0;
    int peak_ = 0;
    bool overlapped_ = false;
    bool gaveUp_ = false;
};

// Comparing whole maps catches a skipped index, a repeated one and one outside 0 to count - 1 in a
// single expectation.
std::map<std::size_t, int> eachOnce(std::size_t count) {
    std::map<std::size_t, int> calls;
    for (std::size_t i = 0; i < count; ++i) calls[i] = 1;
    return calls;
}

}  // namespace

TEST(ConcurrentFrameMaskDecoder, DecodesOnSeveralThreadsNeverMoreThanItsLimitAndKeepsFrameOrder) {
    async::ThreadPool pool("ConcurrentFrameMaskDecoderTests", 4);
    // The aliasing constructor with an empty owner yields a pointer that does not own the pool.
    // The pool must therefore outlive the decoder, which declaring it first ensures. The limit of
    // 3 is below the pool's 4 threads, so the decoder and not the pool has to hold the peak down.
    const ConcurrentFrameMaskDecoder decoder(std::shared_ptr<async::Executor>(std::shared_ptr<void>(), &pool), 3);
    DecodeLog log(3);
    const auto masks = decoder.decodeMasks(24, [&](std::size_t index) {
        log.enter(index);
        auto mask = maskOfFrame(index);
        log.leave();
        return std::optional(mask);
    });

    EXPECT_FALSE(log.gaveUp()) << "three decodes never ran at once";
    // The log's gate forces at least three calls to overlap and the decoder's limit forbids a
    // fourth, so the peak is exact and does not depend on scheduling.
    EXPECT_EQ(log.peak(), 3);
    EXPECT_EQ(log.threadCount(), 3u);  // the caller and two helpers
    EXPECT_EQ(log.calls(), eachOnce(24));
    ASSERT_EQ(masks.size(), 24u);
    for (std::size_t i = 0; i < masks.size(); ++i) EXPECT_EQ(masks[i], maskOfFrame(i)) << "frame " << i + 1;
}

TEST(ConcurrentFrameMaskDecoder, TheFirstBadFrameInFrameOrderFailsTheBatchWhicheverFailsFirst) {
    async::ThreadPool pool("ConcurrentFrameMaskDecoderTests", 4);
    const ConcurrentFrameMaskDecoder decoder(std::shared_ptr<async::Executor>(std::shared_ptr<void>(), &pool), 3);
    // With `wanted` 1 enter() only counts. The one wait in this test is that of index 4 for index
    // 9, which needs a second thread to reach index 9 meanwhile.
    DecodeLog log(1);
    // Frame 10 fails first; frame 5 fails only after it, while the others go on.
    const auto failure = failureOf([&] {
        decoder.decodeMasks(40, [&](std::size_t index) -> std::optional<PetFrameHitTestMask> {
            log.enter(index);
            log.leave();
            if (index == 9) {
                // Announced before the throw, because nothing after it would run and index 4 would
                // wait in vain.
                log.notify([](DecodeLog& l) { l.failed = true; });
                throw failureOfFrame(9);
            }
            if (index == 4) {
                EXPECT_TRUE(log.waitFor([](const DecodeLog& l) { return l.failed; }));
                throw failureOfFrame(4);
            }
            if (index % 7 == 6) return std::nullopt;  // frames without a mask are no failure
            return maskOfFrame(index);
        });
    });

    EXPECT_EQ(failure.code, "frame_decode_failed");
    EXPECT_EQ(failure.details, JSONValue(JSONValue::Object{{"frameIndex", JSONValue(5.0)}}));
    // Every frame before the bad one was decoded, once.
    const auto calls = log.calls();
    // Index 4 cannot fail until index 9 has been reached, so indices 5 to 9 are expected to have
    // run as well. Later indices are not checked, since how many of them start depends on timing.
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(calls.count(i) ? calls.at(i) : 0, 1) << "frame " << i + 1;
}

TEST(ConcurrentFrameMaskDecoder, OnASingleThreadedExecutorTheCallerDecodesInOrderAndHelpersFindNothingLeft) {
    // This executor holds its tasks until runUntilIdle(), so during decodeMasks only the calling
    // thread makes progress. The call has to finish without waiting for helpers that have not
    // started.
    const auto executor = std::make_shared<async::ManualExecutor>();
    const ConcurrentFrameMaskDecoder decoder(executor, 4);
    std::vector<std::size_t> order;
    {
        // The lambda is a temporary that dies with this statement. A helper that called it later
        // would use a destroyed object; the unchanged size of `order` below shows that none did.
        const auto masks = decoder.decodeMasks(6, [&](std::size_t index) {
            order.push_back(index);
            return std::optional(maskOfFrame(index));
        });
        EXPECT_EQ(masks.size(), 6u);
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    // The helpers run after the call has returned: they must leave its decode function alone.
    EXPECT_EQ(executor->readyCount(), 3u);
    executor->runUntilIdle();
    EXPECT_EQ(order.size(), 6u);

    // Alone, it stops at the first bad frame, as a loop would.
    order.clear();
    const auto failure = failureOf([&] {
        decoder.decodeMasks(6, [&](std::size_t index) -> std::optional<PetFrameHitTestMask> {
            order.push_back(index);
            // Every index from 2 on would throw, so an `order` ending in 2 proves that the caller
            // went no further after the first failure.
            if (index >= 2) throw failureOfFrame(index);
            return maskOfFrame(index);
        });
    });
    EXPECT_EQ(failure.details, JSONValue(JSONValue::Object{{"frameIndex", JSONValue(3.0)}}));
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
    // Runs the helpers left by the failed call while `order` still exists.
    executor->runUntilIdle();
}

TEST(ConcurrentFrameMaskDecoder, RealFramesGiveTheGeometryOfDecodingThemOneByOne) {
    plovtern::testing::TempDirectory root;
    std::vector<RGBAImage> frames;
    // Each frame gets its own rectangle, so swapped masks would show up in the comparison. All of
    // them fit into 40 x 30: the last starts at column 29 and ends at 38, and the lowest row
    // reached is 23, for i = 19.
    for (std::uint32_t i = 0; i < 30; ++i) frames.push_back(RGBAImage(40, 30).fill(i, i % 20, 10, 4 + i % 3));
    frames[7] = RGBAImage(40, 30);  // nothing visible
    const auto directory =
        plovtern::testing::writeInstalledVersion(root / "pet-a/actions/wave/v1", "wave", "v1", frames);
    // Some frames as PNG under the WebP name: the decoder goes by the content.
    for (const int frame : {3, 17, 30}) {
        char name[64];
        std::snprintf(name, sizeof name, "frames/frame_%04d.webp", frame);
        plovtern::testing::writePNGFrame(directory / name, frames[static_cast<std::size_t>(frame - 1)]);
    }
    ActionVersionInstallResult version;
    version.petId = "pet-a";
    version.actionId = "wave";
    version.actionVersionId = "v1";
    version.actionVersionDirectory = directory;
    version.manifestURL = directory / "manifest.json";
    const auto sequence = ActionFrameSequenceLoader{DesktopPolicyProvider::fallback()}.load(version);

    async::ThreadPool pool("ConcurrentFrameMaskDecoderTests", 4);
    const ConcurrentFrameMaskDecoder decoder(std::shared_ptr<async::Executor>(std::shared_ptr<void>(), &pool), 4);
    // Passing no decoder gives the reference payload; the concurrent one must equal it as a whole,
    // not just in its masks.
    const auto serial =
        ActionFrameGeometryCache::makePayload("pet-a", sequence, std::nullopt, DesktopPolicyProvider::fallback());
    EXPECT_EQ(ActionFrameGeometryCache::makePayload("pet-a", sequence, decoder, DesktopPolicyProvider::fallback()),
              serial);
    EXPECT_EQ(serial.frameMasks.size(), 30u);
    // The blank frame keeps its place in the list with a mask that has no rectangle, so mask
    // indices stay in step with frame indices.
    EXPECT_FALSE(serial.frameMasks[7].occupiedRect);
}

TEST(ConcurrentFrameMaskDecoder, DecodesAsManyAtOnceAsTheProfileAffordsForTheLargestFrameAllowed) {
    const auto wide = DesktopRenderPerformanceProfile::forMachine(64ull << 30, 8);  // 512 MiB
    const auto policy = DesktopPolicyProvider::fallback();
    const auto& limits = policy.policy.manifestCompatibility.actionVersion.limits;
    struct Case {
        std::int64_t width, height;
        std::size_t expected;
    };
    // At four bytes a pixel, 256 x 256 takes 256 KiB, so the 8 processors bind before the 512 MiB
    // do. 8192 x 8192 takes 256 MiB, so two fit. 100000 x 100000 would exceed the budget alone and
    // give 1, but cut down to the policy's limits it gives 2. A size of zero is treated like the
    // largest frame, not like a free one.
    for (const auto& c : std::vector<Case>{{256, 256, 8},
                                           {8192, 8192, 2},  // 256 MiB a frame
                                           {limits.maxFrameWidthPx, limits.maxFrameHeightPx, 2},
                                           // What the decoder would refuse is bounded by the policy's limits.
                                           {100000, 100000, 2},
                                           {0, 0, 2}}) {
        ActionFrameSequence sequence;
        sequence.manifest.frameSize = {c.width, c.height};
        EXPECT_EQ(ConcurrentFrameMaskDecoder::concurrentDecodeLimit(sequence, wide, policy), c.expected)
            << c.width << " x " << c.height;
    }
}
