/*
 * Runs the commands that the desktop bridge and the control panel call, against a delegate built
 * by the movement harness with one pet added by hand. A test calls a command, then reads the pet's
 * visible action, the panel's recorded events, or the answer or failure the command ends with.
 * Commands that return a task go through the fixture's run, which settles the application before
 * the result is read. The last test destroys the delegate and calls the same commands and closures
 * again, so none of them may own it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/MacAppDelegateTestAccess.hpp"
#include "app/PetMovementTesting.hpp"

namespace plovtern {
namespace {

using namespace testing;

// Keeps the ids in call order, repeats included, so a test can tell how often the previews were
// dropped as well as for which pet.
class RecordingPreviewInjector final : public DesktopPreviewPayloadInvalidating {
public:
    std::vector<std::string> invalidated;
    void invalidate(const std::string& petId) override { invalidated.push_back(petId); }
};

// The commands as the bridge would hold them, made from a delegate with pets of our own.
class ControlPanelCommandsTest : public ::testing::Test {
protected:
    // The commands share the fixture's injector, so whatever they invalidate shows up in
    // injector->invalidated. The pet has to be added here because most tests address "pet_a"
    // without creating it.
    ControlPanelCommandsTest() {
        commands = std::make_shared<DelegateDesktopBridgeCommands>(*h.delegate, nullptr, std::nullopt, injector);
        pet = h.addPet("pet_a", rect(200, 25, 164, 164));
    }
    // An installed action version of the pet, as the bridge hands it over.
    ActionVersionInstallResult installed(const std::string& actionId, const std::string& petId = "pet_a") {
        // The action comes from the harness; only the pet id is replaced afterwards. That lets a
        // test aim a playable action at a pet without a slot, such as "pet_elsewhere".
        auto result = h.pick(actionId);
        result.petId = petId;
        return result;
    }
    // A failure inside the task stays in the returned handle until result() is called, so a test
    // can pass that call to failureCode.
    template <typename T>
    async::TaskHandle<T> run(async::Task<T> task) {
        auto handle = async::spawn(*h.app.slots.window.main, std::move(task));
        h.app.settle();
        return handle;
    }
    // Only a DesktopBridgeFailure is turned into its code; another exception passes through and
    // fails the test. A call that succeeds gives "(no failure)", which matches none of the
    // expected codes.
    static std::string failureCode(const std::function<void()>& call) {
        try {
            call();
        } catch (const DesktopBridgeFailure& failure) {
            return failure.code;
        }
        return "(no failure)";
    }

    // Declared first and so destroyed last: the slot, the commands and the injector are released
    // before the harness goes.
    MovementHarness h;
    std::shared_ptr<RecordingPreviewInjector> injector = std::make_shared<RecordingPreviewInjector>();
    std::shared_ptr<DelegateDesktopBridgeCommands> commands;
    std::shared_ptr<PetRuntimeSlot> pet;
};

TEST_F(ControlPanelCommandsTest, TheActivityLevelAnswerIsTheStoredRawValueOrBalanced) {
    const auto key = std::string(NativeBehaviorPreferences::standardActivityLevelKey);
    auto& defaults = *DelegateAccess::context(*h.delegate).standardUserDefaults;
    struct Case {
        const char* what;
        std::function<void()> store;
        const char* answer;
    };
    // The rows share one defaults store and each overwrites the last, so the first must remove the
    // key itself. The match is exact: "Lively" is not "lively", and 3 and true are not strings, so
    // these three all answer "balanced".
    const Case cases[] = {
        {"nothing stored", [&] { defaults.remove(key); }, "balanced"},
        {"lively", [&] { defaults.set(key, "lively"); }, "lively"},
        {"quiet", [&] { defaults.set(key, "quiet"); }, "quiet"},
        {"another letter case", [&] { defaults.set(key, "Lively"); }, "balanced"},
        {"a number", [&] { defaults.set(key, 3); }, "balanced"},
        {"a Boolean", [&] { defaults.set(key, true); }, "balanced"},
    };
    for (const auto& c : cases) {
        c.store();
        const JSONValue expected(JSONValue::Object{{"activityLevel", JSONValue(c.answer)}});
        EXPECT_EQ(commands->nativeBehaviorSettings(), expected) << c.what;
    }
}

TEST_F(ControlPanelCommandsTest, AnInstalledVersionPlaysUnlessADirectorHoldsThePetAndPreviewsAreDroppedEitherWay) {
    ASSERT_EQ(h.visible(*pet), "idle_breathe");
    // An exclusive director keeps the idle action on screen, yet the pet's previews are dropped:
    // the invalidation does not depend on the action being played.
    pet->setDirectorRuntimeModeForTesting(DirectorRuntimeMode::directorExclusive);
    commands->playInstalledActionVersion(installed("walk_left"));
    EXPECT_EQ(h.visible(*pet), "idle_breathe");
    EXPECT_EQ(injector->invalidated, std::vector<std::string>{"pet_a"});

    // The mode is cleared first, so that the active sequence is the one thing left that can hold
    // the pet back.
    pet->setDirectorRuntimeModeForTesting(std::nullopt);
    pet->setDirectorRuntimeSequenceActive(true);
    commands->playInstalledActionVersion(installed("walk_left"));
    EXPECT_EQ(h.visible(*pet), "idle_breathe") << "a director sequence plays";

    pet->setDirectorRuntimeSequenceActive(false);
    commands->playInstalledActionVersion(installed("walk_left"));
    EXPECT_EQ(h.visible(*pet), "walk_left");

    // No slot exists for this id, but its previews are dropped too. The list then holds one entry
    // per call: three for "pet_a", whether it played or not, and one for "pet_elsewhere".
    commands->playInstalledActionVersion(installed("walk_left", "pet_elsewhere"));
    EXPECT_EQ(injector->invalidated, (std::vector<std::string>{"pet_a", "pet_a", "pet_a", "pet_elsewhere"}));
}

TEST_F(ControlPanelCommandsTest, APreparedPreviewPlaysOnItsPetAndAPetWithoutASlotIsIgnored) {
    EXPECT_FALSE(commands->previewInstalledAction(installed("walk_right", "pet_elsewhere"), 2));
    EXPECT_EQ(h.visible(*pet), "idle_breathe");
    EXPECT_TRUE(commands->previewInstalledAction(installed("walk_right"), 2));
    EXPECT_EQ(h.visible(*pet), "walk_right");
    // A window that may not be disturbed plays nothing, and says so.
    pet->controller().setDoNotDisturbEnabled(true);
    EXPECT_FALSE(commands->previewInstalledAction(installed("walk_left"), 2));
}

TEST_F(ControlPanelCommandsTest, DirectorRequestsForAPetWithoutARunningPackReachTheDelegate) {
    const JSONValue none(JSONValue::Object{{"runtimeAvailable", JSONValue(false)}, {"triggers", JSONValue(JSONValue::Array{})}});
    EXPECT_EQ(run(commands->directorManualTriggers("pet_a")).result(), none);
    auto trigger = run(commands->triggerDirectorManualAction("pet_a", "wave"));
    EXPECT_EQ(failureCode([&] { (void)trigger.result(); }), "app_unavailable");
    // Unlike the trigger above, which fails, a traverse for a pet without a slot is a normal
    // answer with "skipped" and a reason.
    auto traverse = run(commands->traversePetAcrossScreens("pet_elsewhere", "next"));
    EXPECT_EQ(traverse.result(), JSONValue(JSONValue::Object{{"petId", JSONValue("pet_elsewhere")},
                                                             {"targetScreen", JSONValue("next")},
                                                             {"started", JSONValue(false)},
                                                             {"status", JSONValue("skipped")},
                                                             {"skippedReason", JSONValue("petNotActive")}}));
}

TEST_F(ControlPanelCommandsTest, ReleaseRequestsReachTheDelegatesUpdateCommands) {
    // Without update services (and, for the download, without a releases folder) both say so.
    auto check = run(commands->checkForReleaseUpdate());
    EXPECT_EQ(failureCode([&] { (void)check.result(); }), "release_check_unavailable");
    auto download = run(commands->downloadReleaseUpdate());
    // Caught by hand because failureCode passes on the code alone and the message matters here
    // too.
    try {
        (void)download.result();
        ADD_FAILURE() << "the download did not fail";
    } catch (const DesktopBridgeFailure& failure) {
        EXPECT_EQ(failure.code, "release_check_unavailable");
        EXPECT_EQ(failure.message, "Release update download is unavailable");
    }
}

TEST_F(ControlPanelCommandsTest, OutboxChangesReachTheControlPanelOnlyWhileItExists) {
    const auto outbox = makeDelegateOutboxSyncCommands(*h.delegate);
    outbox.onOutboxChanged();
    const std::vector<std::pair<std::string, std::string>> told{
        {"shell.changed", "outbox_sync"}, {"petLibrary.changed", "outbox_sync"}, {"runtime.changed", "outbox_sync"}};
    EXPECT_EQ(h.panel->eventSources(), told);
    // The harness keeps its own pointer to the panel, so the recorded events can still be read
    // after the delegate has let go of it. An unchanged list shows that the second call added
    // nothing.
    DelegateAccess::useControlPanelForTesting(*h.delegate, nullptr);  // as the quit drops it
    outbox.onOutboxChanged();
    EXPECT_EQ(h.panel->eventSources(), told);
}

TEST_F(ControlPanelCommandsTest, TheServiceBeingReadyStartsTheDesktopWorkflowsOnce) {
    const auto client = std::make_shared<LocalRuntimeHostAPIClient>(nullptr, std::nullopt, nullptr, "1.0");
    const auto window = makeDelegateControlPanelWindowCommands(*h.delegate, client, std::nullopt);
    ASSERT_FALSE(DelegateAccess::desktopWorkflowsStarted(*h.delegate));
    window.onServiceReady();
    EXPECT_TRUE(DelegateAccess::desktopWorkflowsStarted(*h.delegate));
    h.app.settle();
    EXPECT_TRUE(DelegateAccess::nativeBehaviorLoop(*h.delegate).task().valid()) << "the workflows started the loop";
    // The loop is cancelled and settled here so that it does not run on into the harness's
    // cleanup.
    DelegateAccess::nativeBehaviorLoop(*h.delegate).task().cancel();
    h.app.settle();
}

TEST_F(ControlPanelCommandsTest, OnceTheDelegateIsGoneEachClosureAnswersItsFallback) {
    // Both sets of closures must be made while the delegate exists, since making them needs a
    // reference to it.
    auto window = makeDelegateControlPanelWindowCommands(*h.delegate, nullptr, std::nullopt);
    auto outbox = makeDelegateOutboxSyncCommands(*h.delegate);
    for (const auto& [petId, slot] : DelegateAccess::petSlots(*h.delegate).byPetId()) (void)slot->stopRuntime();
    h.app.settle();
    const std::weak_ptr<MacAppDelegate> weak = h.delegate;
    DelegateAccess::petSlots(*h.delegate).clear();
    h.delegate.reset();
    h.app.settle();
    // The commands, the closures and the fixture's slot pointer are all still alive here, so
    // expiry also proves that none of them keeps the delegate alive.
    ASSERT_TRUE(weak.expired());
    // The harness cleans up after a delegate; give it an empty one.
    h.delegate = MacAppDelegate::make(h.app.context(false));

    const JSONValue balanced(JSONValue::Object{{"activityLevel", JSONValue("balanced")}});
    EXPECT_EQ(commands->nativeBehaviorSettings(), balanced);
    const JSONValue none(JSONValue::Object{{"runtimeAvailable", JSONValue(false)}, {"triggers", JSONValue(JSONValue::Array{})}});
    EXPECT_EQ(run(commands->directorManualTriggers("pet_a")).result(), none);
    auto trigger = run(commands->triggerDirectorManualAction("pet_a", "wave"));
    EXPECT_EQ(failureCode([&] { (void)trigger.result(); }), "app_unavailable");
    // With a delegate, an unknown pet gets a "skipped" answer; without one, even "pet_a" ends in a
    // failure.
    auto traverse = run(commands->traversePetAcrossScreens("pet_a", "next"));
    EXPECT_EQ(failureCode([&] { (void)traverse.result(); }), "app_unavailable");
    auto check = run(commands->checkForReleaseUpdate());
    EXPECT_EQ(failureCode([&] { (void)check.result(); }), "app_unavailable");
    auto download = run(commands->downloadReleaseUpdate());
    EXPECT_EQ(failureCode([&] { (void)download.result(); }), "app_unavailable");
    // Asked to show a folder, the control panel must not hear that it was shown.
    EXPECT_EQ(failureCode([&] { commands->revealLocalResourceDirectory(); }), "app_unavailable");
    try {
        commands->revealLocalResourceDirectory();
    } catch (const DesktopBridgeFailure& failure) {
        EXPECT_EQ(failure.message, "Desktop app is unavailable");
        EXPECT_FALSE(failure.details);
    }

    // The rest do nothing, and nothing reaches the desktop or the control panel.
    h.panel->events.clear();
    commands->prewarmPetRuntime("pet_a");
    commands->refreshDesktopState();
    commands->refreshBehaviorSettings();
    commands->changeNativeBehaviorSetting("activityLevel", "lively");
    commands->previewPetDisplaySettings("pet_a", 2.0, 0.5);
    commands->setAllPetsHidden(true);
    commands->resetActivePetPositions();
    commands->reloadActivePets();
    EXPECT_FALSE(commands->previewInstalledAction(installed("walk_left"), 1));
    commands->playInstalledActionVersion(installed("walk_left"));
    window.onServiceReady();
    window.onCursorRefreshRequested();
    outbox.onOutboxChanged();
    h.app.settle();
    EXPECT_TRUE(h.panel->events.empty());
    // A live delegate drops previews even for a pet without a slot, so an empty list shows that
    // playInstalledActionVersion stopped before that step.
    EXPECT_TRUE(injector->invalidated.empty());
    EXPECT_FALSE(DelegateAccess::context(*h.delegate)
                     .standardUserDefaults->contains(NativeBehaviorPreferences::standardActivityLevelKey));
    EXPECT_TRUE(h.app.slots.window.desktop->openedURLs().empty());
}

}  // namespace
}  // namespace plovtern
