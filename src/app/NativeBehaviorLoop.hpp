#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Geometry.hpp"
#include "platform/async/Async.hpp"
#include "platform/desktop/Desktop.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "runtimehost/PetRuntimeSlot.hpp"

namespace plovtern {

// The native behavior loop: samples the pointer at the policy's tick rate for cursors and pointer play, and at
// the slower roaming interval gives one pet at a time the chance to peek from an edge or to stroll. Owns the
// loop's task, which holds the component only during a pass. Main executor only.
class NativeBehaviorLoop : public std::enable_shared_from_this<NativeBehaviorLoop> {
public:
    // The steps a pass drives, in this order.
    struct Steps {
        // A switch gives the loop something to drive and the application is not quitting.
        std::function<bool()> shouldRun;
        // The pointer's last known place, for a desktop that cannot tell where it is.
        std::function<Point()> lastPointerLocation;
        // Records the sample and answers the pointer's speed.
        std::function<double(Point location, double now)> recordPointerSample;
        std::function<void(Point location)> reassertOwnedCursors;
        std::function<async::Task<void>(Point location, double speed, double now)> updatePointerInteractions;
        // The pet whose roaming turn it is; none when no pet may move.
        std::function<std::shared_ptr<PetRuntimeSlot>()> nextAutomaticLocomotionSlot;
        // True when the pet started a peek from an edge.
        std::function<async::Task<bool>(std::shared_ptr<PetRuntimeSlot> slot)> performAutomaticEdgePeekIfReady;
        // A stroll on any surface, as far as the roaming switch allows.
        std::function<async::Task<void>(std::string petId)> performAutomaticLocomotion;
    };

    // The pointer is read from `desktop`'s mouse. `policyProvider` is read at each pass, also after a step's wait:
    // it must outlive the loop's task (the delegate's lives for the whole process, and its quit cancels the loop).
    static std::shared_ptr<NativeBehaviorLoop> make(std::shared_ptr<async::Executor> mainExecutor, Desktop desktop,
                                                    const DesktopPolicyProvider& policyProvider, Steps steps);
    NativeBehaviorLoop(const NativeBehaviorLoop&) = delete;
    NativeBehaviorLoop& operator=(const NativeBehaviorLoop&) = delete;

    // Stops the loop, then starts it again when it should run; its roaming interval starts again too.
    void restart();
    // Cancels the loop, if it runs.
    void stop() { loop_.cancel(); }
    // Forgets the loop and hands it over, for the caller to cancel (an empty handle when none runs).
    async::TaskHandle<void> take() { return loop_.take(); }
    const async::TaskHandle<void>& task() const { return loop_.current(); }

private:
    NativeBehaviorLoop(std::shared_ptr<async::Executor> mainExecutor, Desktop desktop,
                       const DesktopPolicyProvider& policyProvider, Steps steps);

    static async::Task<void> run(async::WeakOwner<NativeBehaviorLoop> owner);
    static async::Task<void> passes(async::WeakOwner<NativeBehaviorLoop> owner);

    std::shared_ptr<async::Executor> mainExecutor_;
    Desktop desktop_;
    const DesktopPolicyProvider& policyProvider_;
    Steps steps_;
    async::TaskSlot<void> loop_;
};

}  // namespace plovtern
