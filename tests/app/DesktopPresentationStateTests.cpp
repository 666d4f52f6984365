#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/DesktopPresentationState.hpp"
#include "platform/async/ManualExecutor.hpp"
#include "platform/headless/HeadlessDesktop.hpp"

// The pets' presentation on its own: the appearance the user chose, when the process asks for accessibility trust,
// and the bookkeeping of the fullscreen detection and its exit debounce, on virtual time.

namespace plovtern {
namespace {

using Object = JSONValue::Object;

Object presentationAppearance(Object values) {
    return Object{{"localSettings", JSONValue(Object{{"appearance", JSONValue(std::move(values))}})}};
}

// Sets the fullscreen behavior alone; the settings left out take the policy's defaults when this
// is read.
Object fullscreenChoice(const std::string& raw) {
    return presentationAppearance({{"fullscreenBehavior", JSONValue(raw)}});
}

// Long enough to stay unfinished through a test's checks, since virtual time moves only when the
// test advances it.
async::Task<void> aPassOfAMinute() { co_await async::sleepFor(60); }

class DesktopPresentationStateTest : public ::testing::Test {
protected:
    // Stands in for a detection or a confirmation timer. A cancelled handle therefore shows that
    // the state dropped it, not that the work ended.
    async::TaskHandle<void> running() { return async::spawn(*main, aPassOfAMinute()); }

    // Declaration order matters here: main is passed to desktop and policy to state, and members
    // are initialized in the order they are declared.
    std::shared_ptr<async::ManualExecutor> main = std::make_shared<async::ManualExecutor>(100);
    std::shared_ptr<HeadlessDesktop> desktop = HeadlessDesktop::make(main);
    const DesktopPolicyProvider& policy = DesktopPolicyProvider::fallback();
    DesktopPresentationState state{policy};
};

TEST_F(DesktopPresentationStateTest, TheAppearanceComesFromTheShellStateAndSetsTheWindowLevel) {
    EXPECT_EQ(state.petWindowLevel(), WindowLevel::normal);
    EXPECT_FALSE(state.didLoadAppearance());
    (void)state.readAppearance(presentationAppearance({{"alwaysOnTop", JSONValue(true)},
                                                       {"petsHidden", JSONValue(true)},
                                                       {"spaceVisibility", JSONValue("current_space")},
                                                       {"fullscreenBehavior", JSONValue("hide")}}),
                               policy);
    EXPECT_TRUE(state.didLoadAppearance());
    EXPECT_EQ(state.petWindowLevel(), WindowLevel::floating);
    EXPECT_TRUE(state.allPetsHidden());
    EXPECT_EQ(state.spaceVisibility(), DesktopSpaceVisibility::currentSpace);
    EXPECT_EQ(state.fullscreenBehavior(), DesktopFullscreenBehavior::hide);

    // A shell state without an appearance is the policy's defaults, not what was read before.
    (void)state.readAppearance(Object{}, policy);
    EXPECT_EQ(state.petWindowLevel(), WindowLevel::normal);
    EXPECT_FALSE(state.allPetsHidden());
    EXPECT_EQ(state.spaceVisibility(), DesktopSpaceVisibility::allSpaces);
    EXPECT_EQ(state.fullscreenBehavior(), DesktopFullscreenBehavior::show);
}

TEST_F(DesktopPresentationStateTest, OnlyASwitchToTheBehaviorThatNeedsTrustAsksAndNeverTheFirstReading) {
    // asks[i] is the expected answer to readings[i], so both lists need the same length; the loop
    // indexes asks by the readings' count.
    struct Case {
        const char* what;
        bool onlyOnTransition;
        bool trusted;
        std::vector<std::string> readings;
        std::vector<bool> asks;
    };
    const Case cases[] = {
        {"the first reading restores a choice", true, false, {"edge_peek", "edge_peek"}, {false, false}},
        {"a switch to it asks, a reading again not",
         true,
         false,
         {"show", "edge_peek", "edge_peek"},
         {false, true, false}},
        {"a switch to another behavior does not", true, false, {"show", "hide", "show"}, {false, false, false}},
        {"a trusted process never asks", true, true, {"show", "edge_peek"}, {false, false}},
        {"a policy that asks on every reading", false, false, {"edge_peek", "edge_peek", "show"}, {false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DesktopPolicy changed = policy.policy;
        changed.desktopPresentation.fullscreenBehavior.accessibilityPrompt.promptOnlyOnUserTransition =
            c.onlyOnTransition;
        const DesktopPolicyProvider provider{changed};
        // A new state for each case, because the first reading is treated differently from later
        // ones and a shared state would have only one.
        DesktopPresentationState fresh{provider};
        desktop->setProcessTrusted(c.trusted);
        // Stores the trust before any reading, without prompting, since the answers below depend
        // on it.
        fresh.updateAccessibilityTrust(desktop.get(), false, provider);
        // With show, edge_peek, edge_peek and prompting only on transitions, only reading 1
        // changes to the behavior that needs trust, giving false, true, false. With the flag off,
        // repeating edge_peek asks too, though the first reading still does not.
        for (std::size_t i = 0; i < c.readings.size(); ++i)
            EXPECT_EQ(fresh.readAppearance(fullscreenChoice(c.readings[i]), provider), c.asks[i]) << "reading " << i;
    }
}

TEST_F(DesktopPresentationStateTest, AnUntrustedProcessAsksOncePerRunAndOnlyUnderTheBehaviorThatNeedsIt) {
    desktop->setProcessTrusted(false);
    state.updateAccessibilityTrust(desktop.get(), true, policy);
    EXPECT_EQ(desktop->accessibilityPromptCount(), 0u) << "not under show";

    (void)state.readAppearance(fullscreenChoice("edge_peek"), policy);
    state.updateAccessibilityTrust(desktop.get(), false, policy);
    EXPECT_EQ(desktop->accessibilityPromptCount(), 0u) << "only when asked to prompt";
    // Prompting is now allowed and the behavior needs trust, so the first call prompts; the second
    // finds the request remembered and adds none.
    state.updateAccessibilityTrust(desktop.get(), true, policy);
    state.updateAccessibilityTrust(desktop.get(), true, policy);
    EXPECT_EQ(desktop->accessibilityPromptCount(), 1u);
    EXPECT_TRUE(state.didRequestAccessibilityTrust());
    EXPECT_FALSE(state.isAccessibilityTrusted());

    // Granted later in the system's settings: the next reading sees it. Without the service nothing is trusted.
    desktop->setProcessTrusted(true);
    state.updateAccessibilityTrust(desktop.get(), false, policy);
    EXPECT_TRUE(state.isAccessibilityTrusted());
    state.updateAccessibilityTrust(nullptr, true, policy);
    EXPECT_FALSE(state.isAccessibilityTrusted());
    EXPECT_EQ(desktop->accessibilityPromptCount(), 1u);
}

TEST_F(DesktopPresentationStateTest, OneDetectionAtATimeWithAtMostOneMorePassAndNoneWhereTheBehaviorDoesWithout) {
    using Request = DesktopPresentationState::DetectionRequest;
    EXPECT_EQ(state.requestDetection(policy), Request::notNeeded) << "show detects nothing";

    (void)state.readAppearance(fullscreenChoice("hide"), policy);
    ASSERT_EQ(state.requestDetection(policy), Request::start);
    // Time stands still from here to the last line, so this task stays outstanding and the next
    // requests must queue.
    const auto detection = running();
    state.detectionStarted(detection);
    EXPECT_EQ(state.requestDetection(policy), Request::queued);
    EXPECT_EQ(state.requestDetection(policy), Request::queued);
    // Finishing clears the running detection but keeps the queued mark, which takeQueuedDetection
    // reports once and clears.
    state.detectionFinished();
    EXPECT_TRUE(state.takeQueuedDetection());
    EXPECT_FALSE(state.takeQueuedDetection()) << "two requests meanwhile give one pass";
    ASSERT_EQ(state.requestDetection(policy), Request::start);

    // Edge peeks detect only with trust; a behavior without detection drops the one running.
    const auto another = running();
    state.detectionStarted(another);
    (void)state.readAppearance(fullscreenChoice("edge_peek"), policy);
    // Trust has not been stored in this test yet, so edge_peek counts as untrusted and needs no
    // detection.
    EXPECT_EQ(state.requestDetection(policy), Request::notNeeded);
    EXPECT_TRUE(another.isCancelled());
    EXPECT_FALSE(state.detection().valid());
    EXPECT_FALSE(state.takeQueuedDetection());

    desktop->setProcessTrusted(true);
    // Without this call the state would keep its earlier trust answer and still refuse to start.
    state.updateAccessibilityTrust(desktop.get(), false, policy);
    EXPECT_EQ(state.requestDetection(policy), Request::start);
    // Lets the tasks that are still sleeping run out before the fixture goes away.
    main->advanceBy(60);
}

TEST_F(DesktopPresentationStateTest, LeavingFullScreenCountsOnlyOnceTheExitDebounceHasPassed) {
    const double debounce = policy.policy.desktopPresentation.fullscreenBehavior.exitDebounceSeconds;
    // The fractions of the debounce used below would all fall on the same instant if it were zero.
    ASSERT_GT(debounce, 0);
    EXPECT_EQ(state.recordDetectedFullScreen(true, 100, policy), std::nullopt);
    EXPECT_TRUE(state.isForegroundAppFullScreen());

    // A negative answer inside the window stays full screen and asks for one confirmation at its end.
    EXPECT_EQ(state.recordDetectedFullScreen(false, 100 + debounce / 2, policy), debounce);
    // The returned delay is the full debounce, counted from the negative answer. With 1.5 s, the
    // answer at 100.75 puts the confirmation at 102.25, after the window from 100 ends at 101.5.
    EXPECT_TRUE(state.isForegroundAppFullScreen());
    const auto confirmation = running();
    state.exitConfirmationScheduled(confirmation);
    // With 1.5 s this is 101.35, still inside the window, so the empty answer means no second
    // confirmation rather than a completed exit.
    EXPECT_EQ(state.recordDetectedFullScreen(false, 100 + debounce * 0.9, policy), std::nullopt)
        << "one confirmation is pending already";

    // A positive answer meanwhile starts the window again and drops the confirmation.
    EXPECT_EQ(state.recordDetectedFullScreen(true, 101, policy), std::nullopt);
    EXPECT_TRUE(confirmation.isCancelled());
    EXPECT_FALSE(state.exitConfirmation().valid());

    const auto later = running();
    // The dropped confirmation no longer blocks a new one, so a negative answer asks for a delay
    // again.
    EXPECT_EQ(state.recordDetectedFullScreen(false, 101 + debounce / 2, policy), debounce);
    state.exitConfirmationScheduled(later);
    // Exactly one debounce after the last positive answer already counts as passed: 102.5 for a
    // window from 101. The exit also clears the detection time and cancels the pending
    // confirmation.
    EXPECT_EQ(state.recordDetectedFullScreen(false, 101 + debounce, policy), std::nullopt);
    EXPECT_FALSE(state.isForegroundAppFullScreen());
    EXPECT_EQ(state.lastForegroundFullscreenDetectedAt(), std::nullopt);
    EXPECT_TRUE(later.isCancelled());
    main->advanceBy(60);
}

}  // namespace
}  // namespace plovtern
