/*
 * Checks how the host turns a playback request into an answer and into layers on an overlay
 * window. HostHarness builds the pet window, overlay controller, atlas cache and host on manually
 * driven executors, so time moves just when a test moves it. A test builds a request, plays it,
 * and then compares the task's result with what the overlay holds. The answer and the drawing are
 * checked apart because they can part ways: an effect may play on after its answer, or an answer
 * may come with nothing drawn.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "director_effects/DirectorPetWindowScreenEffectHost.hpp"
#include "director_effects/ScreenEffectTesting.hpp"
#include "petwindow/DirectorTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using testing::primitiveEffect;
using testing::rect;
using Status = DirectorPackHostCapabilityResultStatus;

// A real pet window on the headless desktop (1440 x 900 primary display), the overlay controller and the
// host on the same virtual main executor; atlases decode on a queue of their own.
struct HostHarness {
    // The pet window's place is fixed here because the anchor test works out its expected
    // coordinates from this rectangle.
    HostHarness() { pet.place(rect(200, 300, 160, 160)); }

    // The screen point lies inside the 1440 x 900 display, and the 30000 ms left in the sequence
    // keep a default 500 ms effect from being clipped. Passing nullopt as the duration leaves the
    // choice to the effect's default or the host's own.
    DirectorScreenEffectPlaybackRequest request(DirectorScreenEffectDefinition effect,
                                                std::optional<std::int64_t> durationMs = 500,
                                                bool waitForCompletion = false) const {
        DirectorScreenEffectPlaybackRequest made;
        made.entrypointId = "entry.test";
        made.sequenceId = "sequence.test";
        made.effect = std::move(effect);
        made.target = DirectorScreenEffectTarget{DirectorScreenEffectTarget::ScreenPoint{700, 450}};
        made.durationMs = durationMs;
        made.waitForCompletion = waitForCompletion;
        made.remainingSequenceDurationMs = 30000;
        return made;
    }
    // The start time is taken before anything runs, so runTo counts from the moment of the
    // request. Settling does not move the clock: on return a request that doesn't wait is
    // finished, while one that waits is parked on its timer.
    async::TaskHandle<DirectorPackHostCapabilityResult> play(DirectorScreenEffectPlaybackRequest request) {
        startedAt = pet.now();
        auto handle = async::spawn(*pet.base.main, host.playDirectorScreenEffect(std::move(request)));
        settle();
        return handle;
    }
    void settle() {
        // Work on either executor can queue more on the other, so both are drained until one pass
        // finds nothing. The || runs main only when decode had nothing left, which lets finished
        // atlases reach main first.
        while (decode->runUntilIdle() > 0 || pet.base.main->runUntilIdle() > 0) {
        }
    }
    // Seconds are measured from the last play, not from the previous call: runTo(0.499) followed
    // by runTo(0.5) advances one millisecond.
    void runTo(double seconds) {
        pet.base.main->advanceTo(startedAt + seconds);
        settle();
    }

    const LayerBackedPanel* overlayPanel() const { return overlay->existingOverlayWindow("1"); }
    // Zero means either no overlay window or an empty one, so tests that must tell them apart also
    // check overlayWindowCount.
    std::size_t effectLayers() const { return overlayPanel() ? overlayPanel()->rootLayer()->sublayers().size() : 0; }
    // Asks the desktop itself rather than the controller, so a panel left visible is found
    // whatever the controller reports.
    bool anyOverlayShown() const {
        for (const auto& panel : pet.base.desktop->panels())
            if (panel.level == WindowLevel::screenSaver && panel.visible) return true;
        return false;
    }

    // The members below are built from this one's desktop, executor and controller, so it must
    // stay declared first.
    testing::DirectorHarness pet;
    std::shared_ptr<DirectorScreenEffectOverlayController> overlay =
        DirectorScreenEffectOverlayController::make(pet.base.desktop->bundle(), pet.base.main);
    std::shared_ptr<async::ManualExecutor> decode = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<DirectorScreenEffectAtlasCache> atlases = std::make_shared<DirectorScreenEffectAtlasCache>(
        decode, DirectorScreenEffectAtlasLimits{64u << 20, 4096, 4096});
    DirectorPetWindowScreenEffectHost host{pet.controller, overlay, pet.base.main, atlases};
    double startedAt = 0;
};

// Takes a double because the details hold a JSON number, and the duration in them is the effective
// one, not the one requested.
JSONValue acceptedDetails(const std::string& effectId, double durationMs) {
    return JSONValue(JSONValue::Object{{"effectId", JSONValue(effectId)}, {"durationMs", JSONValue(durationMs)}});
}

// The request wins over the effect's default, and 900 stands in when both are absent. That value
// is held within 1 to 600000 before the remaining budget caps it, which is why a request of 0
// gives 1 while a budget of 0 still gives 0.
TEST(DirectorPetWindowScreenEffectHost, EffectiveDurationTakesTheRequestThenTheDefaultWithinWhatIsLeft) {
    struct Case {
        std::optional<std::int64_t> requested;
        std::optional<std::int64_t> effectDefault;
        std::int64_t remaining;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 30000, 900},
        {std::nullopt, std::nullopt, 30, 30},
        {std::nullopt, std::nullopt, 0, 0},
        {std::nullopt, 250, 30000, 250},
        {400, 250, 30000, 400},
        {0, std::nullopt, 30000, 1},
        {-20, 250, 30000, 1},
        {2000000, std::nullopt, 5000000, 600000},  // never beyond the longest step
        {500, std::nullopt, -5, 0},                // a budget already overrun leaves nothing
    };
    // Iterating by reference matters: the case number in the failure message is the distance of c
    // from the start of the vector.
    for (const auto& c : cases) {
        DirectorScreenEffectPlaybackRequest request;
        request.effect = primitiveEffect(DirectorScreenEffectPrimitive::impactBurst);
        request.effect.defaultDurationMs = c.effectDefault;
        request.durationMs = c.requested;
        request.remainingSequenceDurationMs = c.remaining;
        EXPECT_EQ(DirectorPetWindowScreenEffectHost::effectiveDurationMs(request), c.expected)
            << "case " << (&c - cases.data());
    }
}

TEST(DirectorPetWindowScreenEffectHost, AnswersAtOnceWithoutWaitingWhileTheEffectPlays) {
    HostHarness h;
    auto handle = h.play(h.request(primitiveEffect(DirectorScreenEffectPrimitive::impactBurst), 500, false));
    ASSERT_TRUE(handle.isDone());
    const auto result = handle.result();
    EXPECT_EQ(result.status, Status::accepted);
    EXPECT_FALSE(result.reason);
    EXPECT_EQ(result.details, acceptedDetails("effect.test", 500));
    // Still on screen: ten rays over the desktop.
    EXPECT_TRUE(h.anyOverlayShown());
    EXPECT_EQ(h.effectLayers(), 10u);
}

TEST(DirectorPetWindowScreenEffectHost, WaitingAnswersOnceTheDurationHasPassed) {
    HostHarness h;
    auto handle = h.play(h.request(primitiveEffect(DirectorScreenEffectPrimitive::impactBurst), 500, true));
    EXPECT_FALSE(handle.isDone());
    EXPECT_EQ(h.effectLayers(), 10u);  // drawn before the wait
    // One millisecond short of the end, to show that the answer isn't early.
    h.runTo(0.499);
    EXPECT_FALSE(handle.isDone());
    h.runTo(0.5);
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result().status, Status::accepted);
    EXPECT_EQ(handle.result().details, acceptedDetails("effect.test", 500));
}

TEST(DirectorPetWindowScreenEffectHost, ACallerOnAnotherExecutorDrawsOnTheMainOneAndIsAnsweredOnItsOwn) {
    HostHarness h;
    auto caller = std::make_shared<async::ManualExecutor>();
    auto handle = async::spawn(*caller, h.host.playDirectorScreenEffect(
                                            h.request(primitiveEffect(DirectorScreenEffectPrimitive::impactBurst))));
    // Runs the caller's side up to the point where the host hands over to the main executor, which
    // has not been pumped yet.
    caller->runUntilIdle();
    EXPECT_EQ(h.effectLayers(), 0u);  // nothing is drawn off the main executor
    h.settle();
    EXPECT_EQ(h.effectLayers(), 10u);
    EXPECT_FALSE(handle.isDone());  // the answer waits for the caller's own executor
    caller->runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result().status, Status::accepted);
}

TEST(DirectorPetWindowScreenEffectHost, CancellingTheWaitRejectsButTheEffectPlaysOn) {
    HostHarness h;
    auto handle = h.play(h.request(primitiveEffect(DirectorScreenEffectPrimitive::impactBurst), 500, true));
    // Part way through the 500 ms, so the cancel hits the wait and not the drawing.
    h.runTo(0.2);
    handle.cancel();
    h.settle();
    ASSERT_TRUE(handle.isDone());
    const auto result = handle.result();
    EXPECT_EQ(result.status, Status::rejected);
    EXPECT_EQ(result.reason, "screenEffectCancelled");
    EXPECT_FALSE(result.details);

    EXPECT_EQ(h.effectLayers(), 10u);
    EXPECT_TRUE(h.anyOverlayShown());
    // 0.66 s after the start: the layers outlive the 0.5 s duration a little, and the emptied
    // overlay must be hidden as well.
    h.runTo(0.5 + 0.15 + 0.01);  // the rays' removal
    EXPECT_EQ(h.effectLayers(), 0u);
    EXPECT_FALSE(h.anyOverlayShown());
}

TEST(DirectorPetWindowScreenEffectHost, ACallerCancelledBeforeDrawingDrawsNothing) {
    HostHarness h;
    // Spawned directly because play would settle, and so draw, before the cancel could come.
    auto handle = async::spawn(*h.pet.base.main, h.host.playDirectorScreenEffect(
                                                     h.request(primitiveEffect(DirectorScreenEffectPrimitive::trail))));
    handle.cancel();
    h.settle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result().status, Status::rejected);
    EXPECT_EQ(handle.result().reason, "screenEffectCancelled");
    EXPECT_EQ(h.overlay->overlayWindowCount(), 0u);
}

TEST(DirectorPetWindowScreenEffectHost, NoTimeLeftAcceptsZeroAndDrawsForOneMillisecond) {
    HostHarness h;
    auto request = h.request(primitiveEffect(DirectorScreenEffectPrimitive::pointerLockRing), std::nullopt, true);
    request.remainingSequenceDurationMs = 0;
    // Although the request waits, it must be done without the clock moving, since its effective
    // duration is 0.
    auto handle = h.play(std::move(request));
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result().status, Status::accepted);
    EXPECT_EQ(handle.result().details, acceptedDetails("effect.test", 0));
    ASSERT_EQ(h.effectLayers(), 3u);
    const auto* pulse = h.overlayPanel()->rootLayer()->sublayers().front()->animation("directorRingOpacity");
    ASSERT_NE(pulse, nullptr);
    // The answer reports 0 ms, but the animation gets 1 ms, that is 0.001 s.
    EXPECT_DOUBLE_EQ(pulse->duration, 0.001);
}

TEST(DirectorPetWindowScreenEffectHost, EffectsThatCannotBeDrawnAreUnavailableAndShowNothing) {
    testing::TempDirectory folder;
    DirectorScreenEffectDefinition missingImage;
    missingImage.effectId = "effect.atlas";
    missingImage.kind = DirectorScreenEffectKind::spriteAtlas;
    DirectorScreenEffectSpriteAtlasDefinition atlas;
    atlas.asset.assetId = "asset.missing";
    // No file is written at this path, so the atlas load fails before the overlay is asked for
    // anything.
    atlas.asset.fileURL = folder / "effects" / "missing.png";
    atlas.asset.contentType = "image/png";
    atlas.asset.atlas = DirectorPackScreenEffectAssetAtlasPayload{4, 2, 8, 64, 64, std::nullopt};
    atlas.fps = 12;
    missingImage.spriteAtlas = atlas;

    DirectorScreenEffectDefinition noPrimitive = primitiveEffect(DirectorScreenEffectPrimitive::trail);
    noPrimitive.primitive = std::nullopt;

    struct Case {
        DirectorScreenEffectDefinition effect;
        bool overlayMade;  // the overlay declines only once it has been brought up
    };
    // Each case gets a fresh harness, so the overlay count starts from zero.
    for (const auto& c : {Case{missingImage, false}, Case{noPrimitive, true}}) {
        HostHarness h;
        auto handle = h.play(h.request(c.effect, 500, true));
        ASSERT_TRUE(handle.isDone()) << c.effect.effectId;
        EXPECT_EQ(handle.result().status, Status::noOp) << c.effect.effectId;
        EXPECT_EQ(handle.result().reason, "screenEffectUnavailable") << c.effect.effectId;
        EXPECT_FALSE(handle.result().details);
        EXPECT_EQ(h.overlay->overlayWindowCount(), c.overlayMade ? 1u : 0u) << c.effect.effectId;
        if (!c.overlayMade) {
            EXPECT_FALSE(h.anyOverlayShown()) << c.effect.effectId;
        }
        EXPECT_EQ(h.effectLayers(), 0u);
    }
}

TEST(DirectorPetWindowScreenEffectHost, APetWindowGoneIsUnavailable) {
    HostHarness h;
    // The request aims at a plain screen point, yet the host still refuses once the pet window's
    // controller is gone.
    h.pet.controller.reset();
    h.settle();
    auto handle = h.play(h.request(primitiveEffect(DirectorScreenEffectPrimitive::impactBurst)));
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result().status, Status::noOp);
    EXPECT_EQ(handle.result().reason, "petWindowUnavailable");
    EXPECT_EQ(h.overlay->overlayWindowCount(), 0u);
}

TEST(DirectorPetWindowScreenEffectHost, APetTargetAimsAtTheAnchorOfThePetWindowPlusItsOffset) {
    HostHarness h;
    auto request = h.request(primitiveEffect(DirectorScreenEffectPrimitive::pointerLockRing));
    // A positive y offset moves the aim upwards: the top edge is at 300 + 160 = 460, plus 20 gives
    // 480, and the middle is 200 + 160 / 2 = 280.
    request.target = DirectorScreenEffectTarget{DirectorScreenEffectTarget::Pet{"top", 0, 20}};
    auto handle = h.play(std::move(request));
    ASSERT_EQ(handle.result().status, Status::accepted);
    // The pet window spans (200, 300) to (360, 460): 20 points above the middle of its top edge.
    for (const auto& ring : h.overlayPanel()->rootLayer()->sublayers()) {
        EXPECT_DOUBLE_EQ(ring->frame().midX(), 280);
        EXPECT_DOUBLE_EQ(ring->frame().midY(), 480);
    }
}

}  // namespace
}  // namespace plovtern
