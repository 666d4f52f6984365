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
#include "director/DirectorMotionTimelines.hpp"
#include "director/DirectorPackMoveTarget.hpp"
#include "localcache/ActionVersionInstallResult.hpp"
#include "localcache/InstalledPetRuntimeIndex.hpp"
#include "petwindow/EdgePeekSession.hpp"
#include "petwindow/PetDirectorMotion.hpp"
#include "petwindow/PetLocomotion.hpp"
#include "petwindow/PetStageView.hpp"
#include "petwindow/PetToyWandInteractionController.hpp"
#include "petwindow/QuartzWindowInfoSnapshotProvider.hpp"
#include "platform/Geometry.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Task.hpp"
#include "platform/async/TaskSlot.hpp"
#include "platform/async/WeakOwner.hpp"
#include "platform/desktop/Desktop.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// Why a pet window is out of sight; each reason holds it out on its own. `filesMissing`: the pet's files are not on
// this device, so the window would stand empty until they come.
enum class WindowHiddenReason { user, fullscreen, filesMissing };
enum class WindowFramePersistenceSource { persistentIfAllowed, directorTemporary };
enum class WindowMotionAnimation { locomotion, gravityFall };
// Where a size and opacity come from: the pet's kept settings, or a slider moved for a look, which shows at once and
// is never written into the saved frame.
enum class DisplaySettingsSource { committed, preview };
struct PetWindowServices {
    Desktop desktop;
    std::shared_ptr<async::Executor> mainExecutor;
    // One per application; none: window tops are never known (no window-top walks, falls to the floor).
    std::shared_ptr<QuartzWindowInfoSnapshotProvider> windowInfoSnapshots;
    ActionFrameTrackQueues trackQueues = ActionFrameTrackQueues::shared();
    std::optional<DesktopRenderFrameSizeLimit> frameDecodeSizeLimit;  // nullopt: detected profile's
    bool interactionDiagnostics = PetStageView::processInteractionDiagnosticsEnabled();
    bool frameDiagnostics = ActionFramePlayer::processFrameDiagnosticsEnabled();
    // The frames of the other pets' windows, read once when the window is made: a window without a
    // saved frame opens clear of them. None: nothing to keep clear of.
    std::function<std::vector<Rect>()> otherPetWindowFrames;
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
    // Someone asked to close the pet's window, or another client destroyed it outright (see PanelDelegate).
    std::function<void()> onCloseRequested;

    Panel& window() const;
    PetStageView& stageView() const;
    const Desktop& desktop() const { return services_.desktop; }
    ActionFramePlayer& framePlayer() const;
    const DesktopPolicyProvider& policyProvider() const;
    const std::optional<Rect>& lastPersistentWindowFrame() const;
    const std::optional<InstalledPetRuntimeIndex>& runtimeIndex() const;
    const std::optional<ActionFrameSequence>& returnLoopSequence() const;
    const std::optional<EdgePeekSession>& edgePeekSession() const;
    bool isPetWindowHidden() const;
    bool isPetWindowHidden(WindowHiddenReason reason) const;
    bool isWindowMotionActive() const;
    bool isUserDraggingWindow() const;
    bool isWindowBusy() const;  // motion, drag, pending drop recovery or edge-peek session
    const std::optional<std::int64_t>& pendingDropRecoveryGeneration() const;
    // Raised before every play that replaces what a pending preview would show.
    std::int64_t previewActionGeneration() const;
    bool gravityModeEnabled() const;   void setGravityModeEnabled(bool enabled);
    bool doNotDisturbEnabled() const;  void setDoNotDisturbEnabled(bool enabled);

    void setPetWindowHidden(bool hidden, WindowHiddenReason reason);
    // A pet standing on the ground (the floor's landing line, a window's top it stands on, a walk or a fall under
    // way) keeps standing there at the new size; one at rest elsewhere keeps its centre.
    void applyDisplaySettings(double scale, double opacity,
                              DisplaySettingsSource source = DisplaySettingsSource::committed);
    void applyDesktopPolicy(DesktopPolicyProvider policyProvider);
    void persistFrame(const Rect& frame);
    void persistCurrentFrameIfAllowed(WindowFramePersistenceSource persistence);
    bool shouldSuppressDirectorTemporaryFramePersistence(const Rect& frame);

    void loadInstalledRuntimeIndex(InstalledPetRuntimeIndex index, bool playInitialAction, bool allowInitialActionFallback);
    void unloadInstalledRuntime();
    void replacePreparedFrameSequences(const std::vector<ActionFrameSequence>& sequences);
    bool playInstalledActionVersion(const ActionVersionInstallResult& result, bool force, bool remembersReturnLoop,
                                    const std::optional<std::string>& directorMirrorMode = std::nullopt);
    // True when the preview started; false while the pet may not be disturbed or is busy, or without frames.
    bool previewInstalledActionVersion(const ActionVersionInstallResult& result, double duration);
    async::Task<void> prepareDirectorActions(std::vector<ActionVersionInstallResult> results);
    void releaseDirectorActions(const std::vector<ActionVersionInstallResult>& results);
    void enterDirectorExclusiveRuntimeMode();
    // The remembered return loop again (pending previews invalidated): default policy, force, no prepared
    // track needed. False without one or when the player refused it.
    bool restoreReturnLoop();
    // A walk animation the application plays by itself: pending previews invalidated, kept as return loop when
    // it qualifies, played on the base channel at priority 2, interruptible, forced. False when refused.
    bool playLocomotionFallbackSequence(const ActionFrameSequence& sequence);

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
    // The window's screen's visible frame, else the main screen's, else (0, 0, 1280, 800).
    Rect currentScreenFrameOrFallback() const;

    // ---- Drag and drop, gravity, safe return, do-not-disturb (PetWindowControllerDrag.cpp) ----
    // Where a pet sent back onto a screen stands: the floor, 48 points in from the right edge.
    std::optional<Rect> safeReturnTargetFrame(const std::optional<Rect>& screenFrame) const;
    // Walks the pet to the frame (none: the safe return frame); false when it did not start.
    bool returnToSafePosition(const std::optional<Rect>& targetFrame, std::function<void()> onFinished);
    static std::optional<Rect> gravityLandingFrame(const Rect& currentFrame, const Rect& screenFrame,
                                                   const std::optional<Rect>& foregroundWindowFrame,
                                                   const EdgeInsets& visibleContentInsets,
                                                   const DesktopPolicyProvider& policyProvider);
    // The whole frame of the frontmost application's front window on the pet's screen (screen points).
    std::optional<Rect> foregroundWindowFrame(const std::vector<WindowInfo>& windowInfos) const;
    std::optional<Rect> foregroundWindowFrame(const std::vector<WindowInfo>& windowInfos,
                                              std::optional<std::int32_t> preferredProcessId,
                                              const std::set<std::uint64_t>& excludedWindowNumbers) const;
    // The frame y of a pet with this frame standing on the floor of its window's screen: where a fall to the
    // floor lands it and where a pet first placed by default stands.
    double groundStandingY(const Rect& frame) const;
    // With gravity on, a pet standing on (or walking along) a window's top falls as a dropped pet does once no
    // window in the list carries it there any more (moved, resized, closed, minimised). True when it falls.
    bool fallIfWindowTopSurfaceWent(const std::vector<WindowInfo>& windowInfos);
    void enterDoNotDisturbPlayback(bool allowPlayback);
    void exitDoNotDisturbPlayback();

    // ---- Locomotion planning (PetWindowControllerLocomotion.cpp) ----
    async::Task<std::optional<PetLocomotionPlan>> makeRuntimeLocomotionPlan(
        std::optional<PetLocomotionSurface> preferredSurface);
    std::optional<PetLocomotionPlan> makeLocomotionPlan(std::optional<PetLocomotionSurface> preferredSurface,
                                                        const std::optional<std::vector<WindowInfo>>& windowInfos);
    std::optional<PetLocomotionPlan> makeLocomotionPlan(PetLocomotionSurface surface, const Rect& currentFrame,
                                                        const std::optional<std::vector<WindowInfo>>& windowInfos);
    bool supportsLocomotionAction(const std::string& actionId) const;
    // The part of the foreground window's top that a pet standing at `currentFrame` could walk along: on its
    // screen, wide enough, low enough to stand on, with enough of the pet over it. None when there is none.
    std::optional<Rect> windowTopLocomotionLane(const Rect& currentFrame,
                                                const std::vector<WindowInfo>& windowInfos) const;
    // Whether the pet, where its window stands now, has such a window top to walk on.
    bool hasWindowTopLocomotionLane(const std::vector<WindowInfo>& windowInfos) const;
    Rect desktopLocomotionStartFrame(const Rect& currentFrame, const Rect& screenFrame) const;

    // ---- Edge peek sessions, walk-out, drag-hold peek (PetWindowControllerEdgePeek.cpp) ----
    EdgePeekAnchor currentEdgePeekAnchor(const Rect& currentFrame, const Rect& screenFrame) const;
    Rect edgePeekFrame(const EdgePeekAnchor& anchor, const Size& currentSize, const Rect& screenFrame) const;
    Rect edgePeekFrame(const EdgePeekSession& session, const Size& currentSize, const Rect& screenFrame) const;
    bool playEdgePeekAction(PetLocomotionDirection side);
    void scheduleEdgePeekSessionEnd(const EdgePeekSession& session);
    void endEdgePeekSession(bool walkOut);
    bool startAutomaticEdgePeek(const PetLocomotionPlan& approach, std::function<void()> onFinished);
    std::optional<PetLocomotionPlan> makeAutomaticEdgePeekApproachPlan();
    bool startFullscreenEdgePeek();
    // A manual peek at the given side and height of the window's screen (else the main screen's) for the
    // policy's manual duration: pending drop recovery, motion, session end and drag-hold tracking are cleared
    // first, then the peek action plays, the window moves to the edge and the end is scheduled. False when
    // there is no screen or the peek action did not start (what was cleared stays cleared).
    bool startManualEdgePeekSession(PetLocomotionDirection side, double anchorY);

    // ---- Toy wand: body frame, pointer context, pounce (PetWindowControllerToyWand.cpp) ----
    static Rect toyWandInteractionFrame(const Rect& windowFrame, const EdgeInsets& visibleContentInsets);
    std::optional<PetToyWandPointerContext> currentToyWandPointerContext(Point mouseLocation, double speed,
                                                                         double dwellDuration) const;
    bool canStartToyPounce(Point pointer, double pointerSpeed) const;
    bool startToyPounce(Point pointer, double pointerSpeed, std::function<void()> onFinished);

    // ---- Director effects, move targets, traverse (PetWindowControllerDirector.cpp) ----
    // Durations in seconds; an easing name the director vocabulary does not know fails the move.
    async::Task<bool> runDirectorTemporaryMoveBy(double dx, double dy, double duration,
                                                 std::optional<std::string> easing);
    async::Task<bool> runDirectorTemporaryMoveTo(DirectorPackMoveTarget target, double duration,
                                                 std::optional<std::string> easing);
    async::Task<bool> runDirectorTemporaryScale(double scale, double duration);
    async::Task<bool> runDirectorTemporaryRotation(double degrees, double duration);
    async::Task<bool> runDirectorTemporaryOpacity(double opacity, double duration);
    async::Task<bool> runDirectorMotionTimeline(DirectorMotionTimeline timeline);
    bool faceDirectorTowardCrossScreenTarget(DesktopWindowTargetScreen targetScreen);
    void restoreDirectorTemporaryFacing();
    void cancelDirectorTemporaryVisualEffects();
    async::Task<PetCrossScreenTraverseResult> runPetCrossScreenTraverse(DesktopWindowTargetScreen targetScreen);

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
    // Frames are decoded at the size the window draws them (its size in points times the screen's
    // scale), never above the machine's limit; a change decodes what plays again.
    std::optional<DesktopRenderFrameSizeLimit> frameDecodeSizeLimitFor(Size windowSize) const;
    void decodeFramesForWindowSize(Size windowSize);
    // Construction and window (PetWindowController.cpp)
    void windowDidMove();
    void windowDidResize();
    // Playback (PetWindowControllerPlayback.cpp)
    ActionFrameSequence frameSequence(const ActionVersionInstallResult& result);  // throws
    bool playMovingPreviewToken(const ActionFrameSequence& sequence, ActionFramePlaybackChannel channel,
                                const ActionFramePlaybackPolicy& policy, bool force);
    void handlePlaybackFinished(const ActionFrameSequence& sequence, ActionFramePlaybackChannel channel);
    void rememberReturnLoopIfNeeded(const ActionFrameSequence& sequence);
    void prepareHotRuntimeActions(const InstalledPetRuntimeIndex& index);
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
    async::TaskSlot<> edgePeekSessionTask_;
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
    // The frame the window opened at, until its first frame has shown how much transparent margin lies under the
    // pet's feet. `expected`: where it is now, after resizes made meanwhile; `isDefault`: its default place, which
    // stands on the ground then; a saved place does when a new size came first and it stood on the floor before.
    struct OpeningFrame {
        Rect opened, expected;
        bool isDefault = false;
    };
    std::optional<OpeningFrame> openingFrame_;
    bool isSettingUnsavedFrame_ = false;
    void standOpeningFrameOnGround();
    // While a previewed size shows: the size the saved frame keeps.
    std::optional<Size> savedDisplaySize_;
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
    static async::Task<bool> persistentWindowMove(async::WeakOwner<PetWindowController> self, Rect startFrame,
                                                  Rect targetFrame, double duration, DirectorMotionEasing easing);
    std::int64_t frameAnimationGeneration_ = 0;  // every setFrame; a newer one ends an animation under way
    // A motion planned at one size and resized on its way: its frames take the new size, moved by the offset that
    // keeps the pet's feet on the line it walks or falls to.
    struct MotionResize {
        std::int64_t generation = 0;
        Size size;
        Point offset;
    };
    std::optional<MotionResize> motionResize_;
    // The motion's frame for `origin` (planned at `plannedSize`), resized as the window was on its way.
    Rect resizedMotionFrame(std::int64_t generation, Point origin, Size plannedSize) const;
    // A motion taking the window over stops an animated frame change still on its way.
    void endFrameAnimation();

    // Shared by the movement features (PetWindowController.cpp).
    // One sample of the random sample provider held to 0...1; negative, infinite or NaN samples count as 0.
    double randomSample();
    // Builds the installed action's sequence with the loop type, moves previewActionGeneration on, remembers
    // it as return loop when asked and plays it on the base channel with force. False when the index lacks
    // the action (nothing played, the counter unchanged) or the player refused it.
    bool playRuntimeAction(const std::string& actionId, std::optional<std::string> playbackLoopType,
                           const ActionFramePlaybackPolicy& policy, bool requiresPreparedTrack,
                           bool remembersReturnLoop = false);

    // Drag and drop, gravity, safe return (PetWindowControllerDrag.cpp).
    void beginUserDrag();
    void endUserDrag();
    void playDragReactionIfPrepared();
    void scheduleDropRecoveryAfterDragSettles(std::int64_t generation, double dragEndedAt,
                                              bool isDirectorDropPlaybackActive);
    void scheduleDropRecoverySettleCheck(double after, std::int64_t generation, double dragEndedAt,
                                         bool isDirectorDropPlaybackActive);
    void continueDropRecoveryAfterDragSettles(std::int64_t generation, double dragEndedAt,
                                              bool isDirectorDropPlaybackActive);
    void finishDropRecovery(std::int64_t generation, bool isDirectorDropPlaybackActive);
    std::optional<PetGravityFallPlan> gravityFallPlanAfterDrop(const std::vector<WindowInfo>& windowInfos) const;
    void completeDropRecovery(const std::optional<PetGravityFallPlan>& plan, bool isDirectorDropPlaybackActive);
    void playDropRecoveryIfPrepared();
    bool startGravityFall(const PetGravityFallPlan& plan, std::function<void()> onLanded);
    // The gravity half of finishDropRecovery: waits for the window list, then plans the fall, unless a
    // newer drag, a release of the controller or do-not-disturb came first. Holds the controller weakly.
    static async::Task<void> recoverDropAfterWindowListSnapshot(std::weak_ptr<PetWindowController> owner,
                                                                std::int64_t generation,
                                                                bool isDirectorDropPlaybackActive);
    async::TaskHandle<void> dropRecoverySnapshotTask_;
    // The frame y at which the pet stands on a window's top (after a walk onto it or a landing on it), until
    // something puts it at another height.
    std::optional<double> windowTopStandingY_;
    // A frame of `size` standing where `frame` stands: the same horizontal centre, the visible feet on the same line
    // (with as much of each size's transparent bottom margin below them as a landing lets sink).
    Rect frameStandingLike(const Rect& frame, Size size) const;
    // The frame of `size` the window takes when resized from `current`: on the ground it stands on (see
    // applyDisplaySettings), else about its centre; kept on its screen either way.
    Rect resizedDisplayFrame(const Rect& current, Size size);

    // Locomotion planning (PetWindowControllerLocomotion.cpp).
    struct LocomotionCandidate {
        PetLocomotionPlan plan;
        double weight = 0;
    };
    std::optional<PetLocomotionPlan> weightedLocomotionCandidate(const std::vector<LocomotionCandidate>& candidates);

    // Edge peek sessions, walk-out, drag-hold peek (PetWindowControllerEdgePeek.cpp).
    struct EdgePeekDragHoldState {
        PetLocomotionDirection side = PetLocomotionDirection::left;
        double enteredAt = 0;
        std::int64_t generation = 0;
    };
    bool startEdgePeekSession(EdgePeekMode mode, double duration, bool allowWhileDragging);
    void walkOutFromEdgePeek(const EdgePeekSession& session, std::function<void()> onFinished);
    void updateEdgeDragHoldTracking();  // on every window move
    void cancelEdgeDragHoldTracking();
    bool isStillAtEdge(PetLocomotionDirection side) const;
    bool startDragHoldEdgePeekNow(PetLocomotionDirection side);
    bool reassertDragHoldEdgePeekFrameIfNeeded();  // on every window move, before persistence
    std::optional<EdgePeekDragHoldState> edgePeekDragHoldState_;
    async::TaskSlot<> edgePeekDragHoldTask_;
    bool isReassertingEdgePeekFrame_ = false;
    // What every session start shares once its own guards passed: the side is the anchor's unless one is
    // held. False when the peek action did not start (motion and drag-hold tracking are cancelled by then).
    bool openEdgePeekSession(EdgePeekMode mode, std::optional<PetLocomotionDirection> heldSide, double duration);
    // The drag-hold threshold timer; it holds the controller only between its checks.
    static async::Task<void> edgeDragHoldThresholdTimer(std::weak_ptr<PetWindowController> owner, double enteredAt,
                                                        std::int64_t generation, double thresholdSeconds);

    // Director effects, move targets, traverse (PetWindowControllerDirector.cpp).
    struct CrossScreenEdgeFrame {
        Rect frame;        // just inside the target screen's near edge
        Rect screenFrame;  // the target screen's visible frame
    };
    async::Task<bool> runDirectorTemporaryMove(Rect startFrame, Rect targetFrame, double duration,
                                               DirectorMotionEasing easing);
    void restoreDirectorMotionTimelineVisuals(std::optional<std::int64_t> opacityGeneration,
                                              std::optional<std::int64_t> scaleGeneration,
                                              std::optional<std::int64_t> rotationGeneration);
    std::optional<Rect> directorMoveTargetFrame(const DirectorPackMoveTarget& target, const Rect& currentFrame);
    Rect screenFrame(std::optional<DesktopWindowTargetScreen> target, const Rect& currentFrame) const;
    std::optional<CrossScreenEdgeFrame> crossScreenEdgeFrame(DesktopWindowTargetScreen targetScreen,
                                                             const Rect& currentFrame, double insetPx,
                                                             bool preserveY) const;
    Rect directorSafePointFrame(const std::string& slot, const Rect& currentFrame, const Rect& screenFrame);
    // Frame count / fps of the action's manifest (minimum when fps is not positive), held to the bounds.
    // A cancellation ends it early without a throw.
    async::Task<void> sleepActionDuration(const InstalledPetRuntimeAction& action, double minimum, double maximum);
    // The bodies of the run* operations: each holds the controller weakly and never across a suspension.
    enum class DirectorHoldKind { opacity, scale, rotation };
    static async::Task<bool> directorTemporaryMoveBy(async::WeakOwner<PetWindowController> self, double dx, double dy,
                                                     double duration, std::optional<std::string> easing);
    static async::Task<bool> directorTemporaryMoveTo(async::WeakOwner<PetWindowController> self,
                                                     DirectorPackMoveTarget target, double duration,
                                                     std::optional<std::string> easing);
    static async::Task<bool> directorTemporaryMove(async::WeakOwner<PetWindowController> self, Rect startFrame,
                                                   Rect targetFrame, double duration, DirectorMotionEasing easing);
    static async::Task<bool> directorTemporaryHold(async::WeakOwner<PetWindowController> self, DirectorHoldKind kind,
                                                   double value, double duration);
    static async::Task<bool> directorMotionTimeline(async::WeakOwner<PetWindowController> self,
                                                    DirectorMotionTimeline timeline);
    static async::Task<PetCrossScreenTraverseResult> crossScreenTraverse(async::WeakOwner<PetWindowController> self,
                                                                         DesktopWindowTargetScreen targetScreen);
    // Puts the hold's value on the window or the stage at once.
    void applyDirectorHoldValue(DirectorHoldKind kind, double value);
};

}  // namespace plovtern
