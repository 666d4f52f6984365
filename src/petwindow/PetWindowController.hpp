#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "animation/ActionFramePlayer.hpp"
#include "animation/ActionFrameTrackCache.hpp"
#include "animation/DesktopRenderPerformanceProfile.hpp"
#include "director/DirectorMotionEasing.hpp"
#include "localcache/ActionVersionInstallResult.hpp"
#include "localcache/InstalledPetRuntimeIndex.hpp"
#include "petwindow/EdgePeekSession.hpp"
#include "petwindow/PetLocomotion.hpp"
#include "petwindow/PetStageView.hpp"
#include "platform/Geometry.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Task.hpp"
#include "platform/desktop/Desktop.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

enum class WindowHiddenReason { user, fullscreen };
enum class WindowFramePersistenceSource { persistentIfAllowed, directorTemporary };
enum class WindowMotionAnimation { locomotion, gravityFall };
struct PetWindowServices {
    Desktop desktop;
    std::shared_ptr<async::Executor> mainExecutor;
    ActionFrameTrackQueues trackQueues = ActionFrameTrackQueues::shared();
    std::optional<DesktopRenderFrameSizeLimit> frameDecodeSizeLimit;  // nullopt: detected profile's
    bool interactionDiagnostics = PetStageView::processInteractionDiagnosticsEnabled();
    bool frameDiagnostics = ActionFramePlayer::processFrameDiagnosticsEnabled();
};
class PetWindowController : public std::enable_shared_from_this<PetWindowController> {
public:
    using RandomSampleProvider = std::function<double()>;
    static std::shared_ptr<PetWindowController> make(std::optional<std::string> petId,
        std::shared_ptr<UserDefaults> defaults, RandomSampleProvider randomSampleProvider,
        DesktopPolicyProvider policyProvider, PetWindowServices services);
    ~PetWindowController();  // detaches the stage, stops the player, closes the panel
    PetWindowController(const PetWindowController&) = delete;
    PetWindowController& operator=(const PetWindowController&) = delete;

    std::function<bool()> onUserDragBegan, onUserDragEnded, onUserDropRecovery;
    std::function<void(EdgePeekMode)> onEdgePeekSessionEnded;
    std::function<void(const std::string& actionId)> onRuntimePlaybackFinished;
    std::function<bool(const std::string& actionId)> shouldRestoreReturnLoopAfterPlaybackFinished;

    Panel& window() const;
    PetStageView& stageView() const;
    ActionFramePlayer& framePlayer() const;
    const DesktopPolicyProvider& policyProvider() const;
    const std::optional<Rect>& lastPersistentWindowFrame() const;
    const std::optional<InstalledPetRuntimeIndex>& runtimeIndex() const;
    const std::optional<ActionFrameSequence>& returnLoopSequence() const;
    const std::optional<EdgePeekSession>& edgePeekSession() const;
    bool isPetWindowHidden() const;
    bool isWindowMotionActive() const;
    bool isUserDraggingWindow() const;
    bool isWindowBusy() const;  // motion, drag, pending drop recovery or edge-peek session
    bool gravityModeEnabled() const;   void setGravityModeEnabled(bool enabled);
    bool doNotDisturbEnabled() const;  void setDoNotDisturbEnabled(bool enabled);

    void setPetWindowHidden(bool hidden, WindowHiddenReason reason);
    void applyDisplaySettings(double scale, double opacity);
    void applyDesktopPolicy(DesktopPolicyProvider policyProvider);
    void persistFrame(const Rect& frame);
    void persistCurrentFrameIfAllowed(WindowFramePersistenceSource persistence);
    bool shouldSuppressDirectorTemporaryFramePersistence(const Rect& frame);

    void loadInstalledRuntimeIndex(InstalledPetRuntimeIndex index, bool playInitialAction, bool allowInitialActionFallback);
    void unloadInstalledRuntime();
    void replacePreparedFrameSequences(const std::vector<ActionFrameSequence>& sequences);
    bool playInstalledActionVersion(const ActionVersionInstallResult& result, bool force, bool remembersReturnLoop,
                                    const std::optional<std::string>& directorMirrorMode = std::nullopt);
    void previewInstalledActionVersion(const ActionVersionInstallResult& result, double duration);
    async::Task<void> prepareDirectorActions(std::vector<ActionVersionInstallResult> results);
    void releaseDirectorActions(const std::vector<ActionVersionInstallResult>& results);
    void enterDirectorExclusiveRuntimeMode();

    bool startLocomotion(const PetLocomotionPlan& plan, std::function<void()> onFinished);
    bool startEdgePeekApproach(const PetLocomotionPlan& plan, std::function<void()> onFinished);
    void cancelActiveMotion();
    std::optional<Rect> currentScreenFrame() const;
    Rect constrainedDisplayFrame(const Rect& frame) const;
    std::vector<Rect> orderedVisibleScreenFrames() const;
    static bool precedesInScreenOrder(const Rect& a, const Rect& b);
    static std::size_t currentScreenIndex(const Rect& currentFrame, const Rect& currentScreenFrame,
                                          const std::vector<Rect>& orderedFrames);
    static std::string nearestScreenEdge(const Rect& currentFrame, const Rect& screenFrame);
    static Rect clampWindowFrameToVisibleBounds(const Rect& frame, const Rect& bounds, const EdgeInsets& insets);

private:
    friend struct PetWindowControllerTestAccess;
    struct InstalledFrameSourceKey {
        std::string actionId, actionVersionId, actionVersionDirectoryPath;
        auto operator<=>(const InstalledFrameSourceKey&) const = default;
    };
    class PanelDelegateAdapter;  // holds the controller weakly
    PetWindowController(std::optional<std::string> petId, std::shared_ptr<UserDefaults> defaults,
                        RandomSampleProvider randomSampleProvider, DesktopPolicyProvider policyProvider,
                        PetWindowServices services);
    void wire();  // callbacks that need weak_from_this()
    // Construction and window (PetWindowController.cpp)
    void windowDidMove();
    void windowDidResize();
    void beginUserDrag();   // now: flag, drag generation, cancelActiveMotion; completed with drag and drop
    void endUserDrag();     // now: flag off, persist the frame
    // Playback (PetWindowControllerPlayback.cpp)
    ActionFrameSequence frameSequence(const ActionVersionInstallResult& result);  // throws
    bool playMovingPreviewToken(const ActionFrameSequence& sequence, ActionFramePlaybackChannel channel,
                                const ActionFramePlaybackPolicy& policy, bool force);
    void handlePlaybackFinished(const ActionFrameSequence& sequence, ActionFramePlaybackChannel channel);
    void rememberReturnLoopIfNeeded(const ActionFrameSequence& sequence);
    void prepareHotRuntimeActions(const InstalledPetRuntimeIndex& index);
    void enterDoNotDisturbPlayback(bool allowPlayback);  // empty until do-not-disturb playback lands
    void cancelDirectorTemporaryVisualEffects();         // empty until director effects land
    void cancelEdgeDragHoldTracking();                   // empty until drag-hold edge peek lands
    void dropEdgePeekSession();                          // session and its task, no walk-out, no hook
    // Motion (PetWindowControllerMotion.cpp) and screens (PetWindowControllerScreens.cpp)
    enum class MotionStart { started, tooShort };
    MotionStart startWindowMotion(const Rect& startFrame, const Rect& targetFrame, double duration,
        WindowMotionAnimation animation, WindowFramePersistenceSource persistence, double minimumDistance,
        std::shared_ptr<std::function<void()>> completion);
    void animateWindowMotion(std::int64_t generation, std::int64_t step, std::int64_t steps, double duration,
        Rect startFrame, Rect targetFrame, WindowMotionAnimation animation,
        WindowFramePersistenceSource persistence, std::shared_ptr<std::function<void()>> completion);
    void setFrame(const Rect& frame, bool animate, WindowFramePersistenceSource persistence);
    async::Task<bool> runPersistentWindowMove(Rect startFrame, Rect targetFrame, double duration,
                                              DirectorMotionEasing easing);
    void cancelWindowMoveIfCurrent(std::int64_t generation);
    async::Task<void> sleepUntilNextDirectorMotionFrame(double startedAt, double finishAt);
    void playMotionAction(bool movingLeft, std::int64_t priority);

    std::optional<std::string> petId_;
    std::shared_ptr<UserDefaults> defaults_;
    RandomSampleProvider randomSampleProvider_;
    DesktopPolicyProvider policyProvider_;
    PetWindowServices services_;
    std::unique_ptr<Panel> panel_;
    std::shared_ptr<PetStageView> stageView_;
    std::shared_ptr<ActionFrameTrackCache> trackCache_;
    std::shared_ptr<ActionFramePlayer> framePlayer_;
    std::shared_ptr<PanelDelegateAdapter> panelDelegate_;
    std::optional<InstalledPetRuntimeIndex> runtimeIndex_;
    std::map<InstalledFrameSourceKey, ActionFrameSequence> preparedFrameSequenceSources_;
    std::optional<ActionFrameSequence> returnLoopSequence_;
    std::set<WindowHiddenReason> hiddenReasons_;
    bool gravityModeEnabled_ = false, doNotDisturbEnabled_ = false;
    std::int64_t activeMotionGeneration_ = 0;
    bool isWindowMotionActive_ = false, isAppKitFrameAnimationActive_ = false, isUserDraggingWindow_ = false;
    std::int64_t userDragGeneration_ = 0;
    std::optional<std::int64_t> pendingDropRecoveryGeneration_;
    std::optional<double> lastWindowMoveUptime_;
    std::optional<EdgePeekSession> edgePeekSession_;
    async::TaskHandle<void> edgePeekSessionTask_;
    std::int64_t previewActionGeneration_ = 0;
    std::int64_t directorTemporaryOpacityGeneration_ = 0, directorTemporaryScaleGeneration_ = 0,
                 directorTemporaryRotationGeneration_ = 0, directorTemporaryTimelineGeneration_ = 0;
    std::optional<double> directorTemporaryOpacityBaseline_, directorTemporaryScaleBaseline_,
                          directorTemporaryRotationBaseline_;
    bool isDirectorTemporaryWindowMotionActive_ = false;
    std::optional<Rect> lastDirectorTemporaryWindowMotionFrame_;
    std::optional<Rect> lastPersistentWindowFrame_;
    // Construction and playback helpers.
    // The saved frame when some attached screen accepts it, else the pet's default slot.
    Rect restoredInitialFrame() const;
    // Drag-hold edge peek hooks of windowDidMove; nothing to track until that peek exists.
    void updateEdgeDragHoldTracking();
    bool reassertDragHoldEdgePeekFrameIfNeeded();
    // Ends the reaction after `hold` seconds unless another play moved the preview token meanwhile.
    static async::Task<void> endPreviewAfterHold(std::weak_ptr<PetWindowController> owner, std::int64_t token,
                                                 double hold);
    async::TaskHandle<void> previewEndTask_;
    // Motion helpers.
    // Queues the step after `step` one interval (duration / steps) from now, holding the controller weakly.
    void scheduleMotionStep(std::int64_t generation, std::int64_t step, std::int64_t steps, double duration,
                            const Rect& startFrame, const Rect& targetFrame, WindowMotionAnimation animation,
                            WindowFramePersistenceSource persistence,
                            std::shared_ptr<std::function<void()>> completion);
    // One 60 Hz tick of an animated setFrame; the last one lands on the frame and offers it for persistence.
    void scheduleFrameAnimationTick(std::int64_t generation, const Rect& fromFrame, const Rect& toFrame,
                                    double startedAt, double duration, WindowFramePersistenceSource persistence);
    // The persistent move's loop: it holds the controller while it works, never across a suspension.
    static async::Task<bool> persistentWindowMove(std::weak_ptr<PetWindowController> owner, Rect startFrame,
                                                  Rect targetFrame, double duration, DirectorMotionEasing easing);
    std::int64_t frameAnimationGeneration_ = 0;  // every setFrame; a newer one ends an animation under way
};

}  // namespace plovtern
