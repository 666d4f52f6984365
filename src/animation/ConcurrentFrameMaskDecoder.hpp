#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "animation/DesktopRenderPerformanceProfile.hpp"
#include "animation/PetFrameHitTestMask.hpp"
#include "localcache/ActionFrameSequence.hpp"
#include "platform/async/Executor.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// Decodes the hit-test masks of many frames several at a time. The calling thread decodes, and up to
// maxConcurrentDecodes - 1 helpers posted to the helper executor join it; each takes the next frame
// not yet taken. The caller never waits for a helper that has not started, so a busy or
// single-threaded executor (a ManualExecutor) leaves the whole batch to the caller, in frame order.
// Copies are interchangeable.
class ConcurrentFrameMaskDecoder {
public:
    // Frame i (0-based) to its mask; nullopt when the frame has none.
    using DecodeMask = std::function<std::optional<PetFrameHitTestMask>(std::size_t index)>;

    // No executor, or a limit of 1 or less: the caller decodes alone.
    ConcurrentFrameMaskDecoder(std::shared_ptr<async::Executor> helperExecutor, std::size_t maxConcurrentDecodes);

    // As many decodes at once as the profile affords for the sequence's frames: their size is the
    // manifest's frameSize, narrowed to the policy's frame limits, as the decoder bounds them.
    static std::size_t concurrentDecodeLimit(const ActionFrameSequence& sequence,
                                             const DesktopRenderPerformanceProfile& profile,
                                             const DesktopPolicyProvider& policyProvider);

    // decodeMask(i) once for every i below count, at most maxConcurrentDecodes at a time; element i of
    // the answer is frame i's mask. When calls throw, the one with the lowest index wins, as if the
    // frames had been decoded one after another: its exception is rethrown, and frames after it may
    // be left undecoded. Returns once no call is running any more.
    std::vector<std::optional<PetFrameHitTestMask>> decodeMasks(std::size_t count, const DecodeMask& decodeMask) const;

    // Every frame of the sequence at full size, bounded by its manifest's frameSize, with its mask.
    // Throws the first undecodable frame's "frame_decode_failed".
    std::vector<std::optional<PetFrameHitTestMask>> decodeMasks(const ActionFrameSequence& sequence,
                                                                const DesktopPolicyProvider& policyProvider) const;

    std::size_t maxConcurrentDecodes() const { return maxConcurrentDecodes_; }

private:
    std::shared_ptr<async::Executor> helperExecutor_;
    std::size_t maxConcurrentDecodes_;
};

}  // namespace plovtern
