#include "animation/ConcurrentFrameMaskDecoder.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>

#include "animation/ActionFrameDecoder.hpp"

namespace plovtern {

namespace {

// One call of decodeMasks, shared with its helpers. Helpers may start after the call has returned
// (a busy executor); they then find every frame taken and leave without touching decodeMask.
class MaskBatch {
public:
    MaskBatch(std::size_t count, const ConcurrentFrameMaskDecoder::DecodeMask& decodeMask)
        : decodeMask_(decodeMask), count_(count), outcomes_(count) {}

    // Takes frames until none is left.
    void work() {
        for (;;) {
            const auto index = next_.fetch_add(1);
            if (index >= count_) return;
            // Each slot is written by the one thread that took its frame; the caller reads it after
            // the count below, under the same lock, says every frame is settled.
            outcomes_[index] = attempt(index);
            std::lock_guard lock(mutex_);
            if (++settled_ == count_) allSettled_.notify_all();
        }
    }

    // Every frame taken has been settled, and every frame is taken: no decodeMask call runs any more.
    void waitUntilSettled() {
        std::unique_lock lock(mutex_);
        allSettled_.wait(lock, [&] { return settled_ == count_; });
    }

    // The masks in frame order, or the lowest failing frame's exception. Once settled. The outcomes
    // leave the batch: a helper starting late may release it last, and the exceptions and masks are
    // the caller's to destroy.
    std::vector<std::optional<PetFrameHitTestMask>> result() {
        auto outcomes = std::move(outcomes_);
        std::vector<std::optional<PetFrameHitTestMask>> masks;
        masks.reserve(outcomes.size());
        for (auto& outcome : outcomes) {
            if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
            masks.push_back(std::move(std::get<Mask>(outcome)));
        }
        return masks;
    }

private:
    using Mask = std::optional<PetFrameHitTestMask>;
    struct Skipped {};
    // Skipped only ever follows a failure, so result() never reaches one.
    using Outcome = std::variant<Skipped, Mask, std::exception_ptr>;

    Outcome attempt(std::size_t index) {
        // A frame after a known failure cannot change the outcome.
        if (index > firstFailure_.load()) return Skipped{};
        try {
            return decodeMask_(index);
        } catch (...) {
            auto lowest = firstFailure_.load();
            while (index < lowest && !firstFailure_.compare_exchange_weak(lowest, index)) {
            }
            return std::current_exception();
        }
    }

    // Called only while the caller of decodeMasks waits, which keeps it alive.
    const ConcurrentFrameMaskDecoder::DecodeMask& decodeMask_;
    const std::size_t count_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> firstFailure_{std::numeric_limits<std::size_t>::max()};
    std::vector<Outcome> outcomes_;
    std::mutex mutex_;
    std::condition_variable allSettled_;
    std::size_t settled_ = 0;
};

}  // namespace

ConcurrentFrameMaskDecoder::ConcurrentFrameMaskDecoder(std::shared_ptr<async::Executor> helperExecutor,
                                                       std::size_t maxConcurrentDecodes)
    : helperExecutor_(std::move(helperExecutor)),
      maxConcurrentDecodes_(helperExecutor_ ? std::max<std::size_t>(maxConcurrentDecodes, 1) : 1) {}

std::size_t ConcurrentFrameMaskDecoder::concurrentDecodeLimit(const ActionFrameSequence& sequence,
                                                              const DesktopRenderPerformanceProfile& profile,
                                                              const DesktopPolicyProvider& policyProvider) {
    // The largest frame the decoder would accept: every frame is budgeted at that size.
    const auto& limits = policyProvider.policy.manifestCompatibility.actionVersion.limits;
    auto bound = [](std::int64_t declared, std::int64_t limit) {
        if (declared > 0 && limit > 0) return std::min(declared, limit);
        return declared > 0 ? declared : limit;
    };
    const auto width = bound(sequence.manifest.frameSize[0], limits.maxFrameWidthPx);
    const auto height = bound(sequence.manifest.frameSize[1], limits.maxFrameHeightPx);
    return static_cast<std::size_t>(profile.maxConcurrentFrameDecodes(width, height));
}

std::vector<std::optional<PetFrameHitTestMask>> ConcurrentFrameMaskDecoder::decodeMasks(
    std::size_t count, const DecodeMask& decodeMask) const {
    const auto batch = std::make_shared<MaskBatch>(count, decodeMask);
    const auto helpers = std::min(maxConcurrentDecodes_, count) - (count > 0 ? 1 : 0);
    for (std::size_t i = 0; i < helpers; ++i) helperExecutor_->post([batch] { batch->work(); });
    batch->work();
    batch->waitUntilSettled();
    return batch->result();
}

std::vector<std::optional<PetFrameHitTestMask>> ConcurrentFrameMaskDecoder::decodeMasks(
    const ActionFrameSequence& sequence, const DesktopPolicyProvider& policyProvider) const {
    const DecodeMask decodeMask = [&](std::size_t index) {
        return ActionFrameDecoder::decodeFrame(sequence.frameURLs[index], static_cast<std::int64_t>(index + 1), true,
                                               policyProvider, std::nullopt, sequence.manifest.frameSize)
            .hitTestMask;
    };
    return decodeMasks(sequence.frameURLs.size(), decodeMask);
}

}  // namespace plovtern
