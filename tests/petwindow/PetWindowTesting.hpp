#pragma once

// One pet window on the in-memory desktop and virtual time: the main actor and the track cache's three
// queues are manual executors that the test runs, user defaults live in a temp folder, and installed
// actions are real WebP frames on disk.

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "animation/ActionFrameTrackCache.hpp"
#include "animation/FrameFixtures.hpp"
#include "animation/PetFrameHitTestMask.hpp"
#include "localcache/ActionVersionInstallResult.hpp"
#include "localcache/InstalledPetRuntimeIndex.hpp"
#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "petwindow/GeometryPrinting.hpp"
#include "petwindow/PetWindowController.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/async/ManualExecutor.hpp"
#include "platform/headless/HeadlessDesktop.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {

// The controller's private state, for the tests that need to see or set it.
struct PetWindowControllerTestAccess {
    using Controller = PetWindowController;

    static std::int64_t previewActionGeneration(const Controller& c) { return c.previewActionGeneration_; }
    static std::size_t preparedFrameSequenceCount(const Controller& c) {
        return c.preparedFrameSequenceSources_.size();
    }
    static ActionFrameTrackCache& trackCache(const Controller& c) { return *c.trackCache_; }
    static const std::optional<double>& lastWindowMoveUptime(const Controller& c) { return c.lastWindowMoveUptime_; }
    static std::int64_t userDragGeneration(const Controller& c) { return c.userDragGeneration_; }
    static std::int64_t activeMotionGeneration(const Controller& c) { return c.activeMotionGeneration_; }
    static const std::optional<std::int64_t>& pendingDropRecoveryGeneration(const Controller& c) {
        return c.pendingDropRecoveryGeneration_;
    }
    static void setPendingDropRecoveryGeneration(Controller& c, std::optional<std::int64_t> generation) {
        c.pendingDropRecoveryGeneration_ = generation;
    }
    static void setWindowMotionActive(Controller& c, bool active) { c.isWindowMotionActive_ = active; }
    static void setAppKitFrameAnimationActive(Controller& c, bool active) { c.isAppKitFrameAnimationActive_ = active; }
    static void setUserDraggingWindow(Controller& c, bool dragging) { c.isUserDraggingWindow_ = dragging; }
    static bool isDirectorTemporaryWindowMotionActive(const Controller& c) {
        return c.isDirectorTemporaryWindowMotionActive_;
    }
    static void setDirectorTemporaryWindowMotionActive(Controller& c, bool active) {
        c.isDirectorTemporaryWindowMotionActive_ = active;
    }
    static const std::optional<Rect>& lastDirectorTemporaryWindowMotionFrame(const Controller& c) {
        return c.lastDirectorTemporaryWindowMotionFrame_;
    }
    static void setLastDirectorTemporaryWindowMotionFrame(Controller& c, std::optional<Rect> frame) {
        c.lastDirectorTemporaryWindowMotionFrame_ = frame;
    }
    static const std::optional<double>& directorTemporaryOpacityBaseline(const Controller& c) {
        return c.directorTemporaryOpacityBaseline_;
    }
    static void setDirectorTemporaryOpacityBaseline(Controller& c, std::optional<double> baseline) {
        c.directorTemporaryOpacityBaseline_ = baseline;
    }
    static void setEdgePeekSession(Controller& c, std::optional<EdgePeekSession> session) {
        c.edgePeekSession_ = session;
    }
    static void beginUserDrag(Controller& c) { c.beginUserDrag(); }
    static void endUserDrag(Controller& c) { c.endUserDrag(); }
    static void windowDidMove(Controller& c) { c.windowDidMove(); }
    static ActionFrameSequence frameSequence(Controller& c, const ActionVersionInstallResult& result) {
        return c.frameSequence(result);
    }
    // ---- motion and screens ----
    static bool isAppKitFrameAnimationActive(const Controller& c) { return c.isAppKitFrameAnimationActive_; }
    // True when the motion started, an immediate one included.
    static bool startWindowMotion(Controller& c, const Rect& startFrame, const Rect& targetFrame, double duration,
                                  WindowMotionAnimation animation, WindowFramePersistenceSource persistence,
                                  double minimumDistance, std::function<void()> completion) {
        return c.startWindowMotion(startFrame, targetFrame, duration, animation, persistence, minimumDistance,
                                   std::make_shared<std::function<void()>>(std::move(completion))) ==
               Controller::MotionStart::started;
    }
    static void cancelActiveMotion(Controller& c) { c.cancelActiveMotion(); }
    static void setFrame(Controller& c, const Rect& frame, bool animate, WindowFramePersistenceSource persistence) {
        c.setFrame(frame, animate, persistence);
    }
    static async::Task<bool> runPersistentWindowMove(Controller& c, Rect startFrame, Rect targetFrame,
                                                     double duration, DirectorMotionEasing easing) {
        return c.runPersistentWindowMove(startFrame, targetFrame, duration, easing);
    }
    static async::Task<void> sleepUntilNextDirectorMotionFrame(Controller& c, double startedAt, double finishAt) {
        return c.sleepUntilNextDirectorMotionFrame(startedAt, finishAt);
    }
    static bool playRuntimeAction(Controller& c, const std::string& actionId, std::optional<std::string> loopType,
                                  const ActionFramePlaybackPolicy& policy, bool requiresPreparedTrack,
                                  bool remembersReturnLoop = false) {
        return c.playRuntimeAction(actionId, std::move(loopType), policy, requiresPreparedTrack, remembersReturnLoop);
    }
    static void restoreReturnLoop(Controller& c) { c.restoreReturnLoop(); }

    // ---- drag and drop, gravity, safe return, do-not-disturb ----
    static std::optional<PetGravityFallPlan> gravityFallPlanAfterDrop(const Controller& c,
                                                                      const std::vector<WindowInfo>& windowInfos) {
        return c.gravityFallPlanAfterDrop(windowInfos);
    }

    // ---- locomotion planning, toy wand ----
    using LocomotionCandidate = Controller::LocomotionCandidate;
    static std::optional<PetLocomotionPlan> weightedLocomotionCandidate(
        Controller& c, const std::vector<LocomotionCandidate>& candidates) {
        return c.weightedLocomotionCandidate(candidates);
    }

    // ---- edge peek sessions, walk-out, drag-hold peek ----
    static bool startEdgePeekSession(Controller& c, EdgePeekMode mode, double duration, bool allowWhileDragging) {
        return c.startEdgePeekSession(mode, duration, allowWhileDragging);
    }
    static void walkOutFromEdgePeek(Controller& c, const EdgePeekSession& session, std::function<void()> onFinished) {
        c.walkOutFromEdgePeek(session, std::move(onFinished));
    }
    static bool isStillAtEdge(const Controller& c, PetLocomotionDirection side) { return c.isStillAtEdge(side); }
    static bool startDragHoldEdgePeekNow(Controller& c, PetLocomotionDirection side) {
        return c.startDragHoldEdgePeekNow(side);
    }
    // The edge a drag is being held against, when the threshold timer runs.
    static std::optional<PetLocomotionDirection> dragHoldSide(const Controller& c) {
        if (!c.edgePeekDragHoldState_) return std::nullopt;
        return c.edgePeekDragHoldState_->side;
    }

    // ---- director effects, move targets, traverse ----
    static const std::optional<double>& directorTemporaryScaleBaseline(const Controller& c) {
        return c.directorTemporaryScaleBaseline_;
    }
    static const std::optional<double>& directorTemporaryRotationBaseline(const Controller& c) {
        return c.directorTemporaryRotationBaseline_;
    }
    static std::optional<Rect> directorMoveTargetFrame(Controller& c, const DirectorPackMoveTarget& target,
                                                       const Rect& currentFrame) {
        return c.directorMoveTargetFrame(target, currentFrame);
    }
    static Rect screenFrame(const Controller& c, std::optional<DesktopWindowTargetScreen> target,
                            const Rect& currentFrame) {
        return c.screenFrame(target, currentFrame);
    }
    // The edge frame and the target screen's visible frame.
    static std::optional<std::pair<Rect, Rect>> crossScreenEdgeFrame(const Controller& c,
                                                                     DesktopWindowTargetScreen target,
                                                                     const Rect& currentFrame, double insetPx,
                                                                     bool preserveY) {
        const auto edge = c.crossScreenEdgeFrame(target, currentFrame, insetPx, preserveY);
        if (!edge) return std::nullopt;
        return std::pair{edge->frame, edge->screenFrame};
    }
    static Rect directorSafePointFrame(Controller& c, const std::string& slot, const Rect& currentFrame,
                                       const Rect& screenFrame) {
        return c.directorSafePointFrame(slot, currentFrame, screenFrame);
    }
    static async::Task<void> sleepActionDuration(Controller& c, const InstalledPetRuntimeAction& action,
                                                 double minimum, double maximum) {
        return c.sleepActionDuration(action, minimum, maximum);
    }

};

namespace testing {

inline Rect rect(double x, double y, double w, double h) { return Rect{{x, y}, {w, h}}; }

// The primary display every pet window test starts with, its menu bar and dock taken off.
inline const Rect primaryScreenFrame = rect(0, 0, 1440, 900);
inline const Rect primaryVisibleFrame = rect(0, 25, 1440, 875);

// The defaults key under which the window of the pet "pet_test" keeps its frame.
inline const std::string testPetKey = "Plovtern.petWindow.pet_test.frame";

// The built-in policy, but frames advance at their own fps so playback times are exact.
inline DesktopPolicyProvider petWindowTestPolicy() {
    auto provider = DesktopPolicyProvider::fallback();
    provider.policy.playback.speedScale = 1.0;
    return provider;
}

// Actions written as installed versions of real WebP frames. Frame n of an action is opaque, its red
// channel n and its green channel the action's tag, so a test can read off the panel which action
// and which frame a person would see.
class InstalledFrames {
public:
    struct Action {
        std::string actionId;
        int frames = 4;
        std::string loopType = "loop";
        double fps = 8;
        std::string versionId = "v1";
        // Rows at the bottom of every frame left clear: a transparent margin under the pet's feet.
        std::uint32_t clearBottomRows = 0;
    };

    // Writes the version folder (once per action and version) and answers its install result.
    ActionVersionInstallResult install(const Action& action) {
        const auto directory = temp_ / "actions" / action.actionId / action.versionId;
        if (!std::filesystem::exists(directory / "manifest.json")) {
            const auto tag = tagOf(action.actionId);
            auto manifest = versionManifest(action.actionId, action.versionId, action.frames);
            manifest["frameSize"] = {frameSide, frameSide};
            manifest["fps"] = action.fps;
            manifest["loopType"] = action.loopType;
            writeFile(directory / "manifest.json", manifest.dump());
            for (int frame = 1; frame <= action.frames; ++frame) {
                RGBAImage image(frameSide, frameSide, 255);
                for (std::uint32_t row = 0; row < frameSide; ++row) {
                    for (std::uint32_t column = 0; column < frameSide; ++column) {
                        if (row + action.clearBottomRows >= frameSide) {
                            image.set(column, row, 0, 0, 0, 0);
                        } else {
                            image.set(column, row, static_cast<std::uint8_t>(frame), tag, 0, 255);
                        }
                    }
                }
                char name[64];
                std::snprintf(name, sizeof name, "frames/frame_%04d.webp", frame);
                writeWebPFrame(directory / name, image);
            }
        }
        ActionVersionInstallResult result;
        result.petId = "pet_test";
        result.actionId = action.actionId;
        result.actionVersionId = action.versionId;
        result.actionVersionDirectory = directory;
        result.manifestURL = directory / "manifest.json";
        return result;
    }

    // The installed action as a runtime index lists it.
    InstalledPetRuntimeAction runtimeAction(const Action& action) {
        const auto result = install(action);
        auto frames = loadInstalledActionVersionFrames(result.actionVersionDirectory, DesktopPolicyProvider::fallback());
        InstalledPetRuntimeAction runtime;
        runtime.actionId = action.actionId;
        runtime.actionVersionId = action.versionId;
        runtime.manifest = std::move(frames.manifest);
        runtime.actionVersionDirectory = result.actionVersionDirectory;
        runtime.frameURLs = std::move(frames.frameURLs);
        return runtime;
    }

    InstalledPetRuntimeIndex index(const std::string& petId, const std::vector<Action>& actions) {
        InstalledPetRuntimeIndex index;
        index.petId = petId;
        for (const auto& action : actions) index.actions[action.actionId] = runtimeAction(action);
        for (const auto& [actionId, action] : index.actions) index.actionOrder.push_back(actionId);
        return index;
    }

    // Each action id gets its own green value, from 1.
    std::uint8_t tagOf(const std::string& actionId) {
        const auto [entry, inserted] = tags_.try_emplace(actionId, static_cast<std::uint8_t>(tags_.size() + 1));
        return entry->second;
    }

    static constexpr std::uint32_t frameSide = 16;

private:
    TempDirectory temp_;
    std::map<std::string, std::uint8_t> tags_;
};

// Which action and frame an image shows, as InstalledFrames drew them; {0, 0} for none.
struct ShownFrame {
    int tag = 0;
    int frame = 0;
    bool operator==(const ShownFrame&) const = default;
};
inline ShownFrame shownFrame(const std::shared_ptr<const BitmapImage>& image) {
    if (!image || image->pixels.size() < 4) return {};
    const auto first = image->rgbaAt(0, 0);
    return {first[1], first[0]};
}

// Silences the track cache's diagnostic lines, which tests reading the log do not expect.
class QuietFrameDiagnostics {
public:
    QuietFrameDiagnostics() { ActionFrameTrackCache::overrideFrameDiagnosticsForTesting(false); }
    ~QuietFrameDiagnostics() { ActionFrameTrackCache::overrideFrameDiagnosticsForTesting(std::nullopt); }
    QuietFrameDiagnostics(const QuietFrameDiagnostics&) = delete;
    QuietFrameDiagnostics& operator=(const QuietFrameDiagnostics&) = delete;
};

// Hands out scripted random samples in order; past the end it answers `whenEmpty` and counts the draw, so a
// test can tell how many samples an operation took.
class SampleScript {
public:
    explicit SampleScript(double whenEmpty = 0) : state_(std::make_shared<State>()) { state_->whenEmpty = whenEmpty; }
    void set(std::initializer_list<double> samples) { set(std::vector<double>(samples)); }
    void set(const std::vector<double>& samples) {
        state_->samples.assign(samples.begin(), samples.end());
        state_->drawn = 0;
        state_->overdrawn = 0;
    }
    void push(double sample) { state_->samples.push_back(sample); }
    PetWindowController::RandomSampleProvider provider() const {
        return [state = state_] {
            ++state->drawn;
            if (state->samples.empty()) {
                ++state->overdrawn;
                return state->whenEmpty;
            }
            const double sample = state->samples.front();
            state->samples.pop_front();
            return sample;
        };
    }
    int drawn() const { return state_->drawn; }
    std::size_t left() const { return state_->samples.size(); }
    bool empty() const { return state_->samples.empty(); }
    int overdrawn() const { return state_->overdrawn; }

private:
    struct State {
        std::deque<double> samples;
        double whenEmpty = 0;
        int drawn = 0;
        int overdrawn = 0;
    };
    std::shared_ptr<State> state_;
};

// Shows a frame whose visible pixels leave these transparent margins in the window (at its current size),
// every pixel of it clickable.
inline void showBodyWithMargins(PetWindowController& controller, const EdgeInsets& margins) {
    const Size size = controller.window().frame().size;
    auto image = std::make_shared<BitmapImage>();
    image->width = image->height = 4;
    image->bytesPerRow = 16;
    image->pixels.assign(64, 255);
    const auto width = static_cast<std::int64_t>(size.width);
    const auto height = static_cast<std::int64_t>(size.height);
    const PetFrameHitTestMask hitTest{width, height,
                                      std::vector<std::uint8_t>(static_cast<std::size_t>((width * height + 7) / 8), 0xff),
                                      Rect{{0, 0}, size}};
    const PetFrameVisibleMask visible{
        width, height,
        Rect{{margins.left, margins.bottom},
             {size.width - margins.left - margins.right, size.height - margins.bottom - margins.top}}};
    controller.stageView().displayPrepared(image, size, &hitTest, &visible, std::nullopt, false, std::nullopt);
}

// Declare it before any controller so that its executors outlive every controller and task.
class PetWindowHarness {
public:
    explicit PetWindowHarness(bool withPrimaryScreen = true) {
        if (withPrimaryScreen) primaryScreen = desktop->addScreen(primaryScreenFrame, primaryVisibleFrame);
    }

    PetWindowServices services() const {
        PetWindowServices services;
        services.desktop = desktop->bundle();
        services.mainExecutor = main;
        services.windowInfoSnapshots = windowInfoSnapshots;
        services.trackQueues = ActionFrameTrackQueues{firstFrameQueue, trackQueue, geometryQueue};
        services.interactionDiagnostics = false;
        services.frameDiagnostics = false;
        return services;
    }

    std::shared_ptr<PetWindowController> makeController(std::optional<std::string> petId = "pet_test") {
        return makeController(std::move(petId), policy);
    }
    std::shared_ptr<PetWindowController> makeController(std::optional<std::string> petId,
                                                        const DesktopPolicyProvider& provider) {
        return PetWindowController::make(std::move(petId), defaults, [] { return 0.5; }, provider, services());
    }

    // Runs the main actor and the cache's queues until nothing is left anywhere; time stands still.
    void settle() {
        while (main->runUntilIdle() + firstFrameQueue->runUntilIdle() + trackQueue->runUntilIdle() +
                   geometryQueue->runUntilIdle() + windowListQueue->runUntilIdle() >
               0) {
        }
    }
    // Moves virtual time on, letting the queues answer after each step of the main actor's timers.
    void advanceBy(double seconds, double step = 1.0 / 120) {
        settle();
        const double end = main->now() + seconds;
        while (main->now() + step < end) {
            main->advanceBy(step);
            settle();
        }
        main->advanceTo(end);
        settle();
    }

    // The panel as the desktop holds it.
    HeadlessPanelState panelState(const PetWindowController& controller) const {
        return *desktop->panel(controller.window().windowNumber());
    }
    ShownFrame shown(const PetWindowController& controller) const {
        return shownFrame(panelState(controller).content.image);
    }
    std::optional<std::string> storedFrame(const std::string& key) const { return defaults->string(key); }

    QuietFrameDiagnostics quiet;
    std::shared_ptr<async::ManualExecutor> main = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<async::ManualExecutor> firstFrameQueue = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<async::ManualExecutor> trackQueue = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<async::ManualExecutor> geometryQueue = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<HeadlessDesktop> desktop = HeadlessDesktop::make(main);
    // The window list is read here, off the main actor, as the application reads it on a utility pool.
    std::shared_ptr<async::ManualExecutor> windowListQueue = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<QuartzWindowInfoSnapshotProvider> windowInfoSnapshots =
        std::make_shared<QuartzWindowInfoSnapshotProvider>(desktop, windowListQueue);
    std::optional<DisplayId> primaryScreen;
    TempDirectory folder;
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(folder / "defaults.json");
    DesktopPolicyProvider policy = petWindowTestPolicy();
    InstalledFrames frames;
};

}  // namespace testing
}  // namespace plovtern
