// The delegate's hosting of a pet's director pack: the application launches with a real pack in a real
// director cache, the bootstrap restores and loads it in the background, installs it on the pet's slot and
// starts its runner; results and errors come back to the pet window and the control panel.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/AppTesting.hpp"
#include "app/DesktopPresentationTesting.hpp"
#include "app/DirectorCacheTesting.hpp"
#include "app/DirectorHostingRules.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "director_install/DirectorPackInstallStateStore.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "director_install/DirectorPackInstallFixture.hpp"
#include "director_install/InstalledDirectorPackLayout.hpp"
#include "runtimehost/SlotTesting.hpp"

namespace plovtern {
namespace {

using namespace testing;
using namespace testing::directorinstall;
namespace fs = std::filesystem;

class DirectorHostingTest : public ::testing::Test, protected DirectorPackCacheFixture {
protected:
    AppHarness app;
    std::shared_ptr<RecordingControlPanel> panel = std::make_shared<RecordingControlPanel>();
    std::shared_ptr<MacAppDelegate> delegate;

    ~DirectorHostingTest() override {
        if (delegate && !DelegateAccess::terminationCleanupStarted(*delegate)) app.quit(delegate);
    }



    BuiltPack cachePack(PackRecipe recipe = {}) { return DirectorPackCacheFixture::cachePack(std::move(recipe), vomel); }
    void forgetPack(const std::string& petId) {
        stateStore().removePetNow(petId);
    }
    fs::path extracted(const std::string& petId, const std::string& versionId = "dv_1") const {
        return paths().packDirectory(petId, versionId) / std::string(DirectorPackCachePaths::extractedDirectoryName);
    }

    int linesStartingWith(const std::string& prefix) const {
        int n = 0;
        for (const auto& line : app.log.lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    int linesContaining(const std::string& text) const {
        int n = 0;
        for (const auto& line : app.log.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    void launch(bool withInstaller = true) {
        auto context = app.context();
        context.makeControlPanel = [p = panel](auto&&...) { return p; };
        delegate = MacAppDelegate::make(std::move(context));
        // Launch builds one only with the cloud client; this one reads the test's cache.
        if (withInstaller) DelegateAccess::useDirectorPackInstallerForTesting(*delegate, installer());
        delegate->applicationDidFinishLaunching();
        // Asked for at once, the control panel hears the pets from their start.
        delegate->openControlPanelFromPetMenu();
        // Until the pet shows and its bootstrap ended, in small steps: what the pack's start-up rule plays is
        // still on screen then.
        for (int step = 0; step < 100; ++step) {
            app.advanceBy(0.02);
            if (DelegateAccess::petSlots(*delegate).byPetId().contains(vomel) && !hosting().isBootstrapping(vomel)) {
                break;
            }
        }
        ASSERT_TRUE(DelegateAccess::petSlots(*delegate).byPetId().contains(vomel));
    }

    DirectorHosting& hosting() const { return DelegateAccess::directorHosting(*delegate); }
    std::shared_ptr<PetRuntimeSlot> slot(const std::string& petId = vomel) const {
        return DelegateAccess::petSlots(*delegate).byPetId().at(petId);
    }
    std::optional<std::string> visibleAction(const std::string& petId = vomel) const {
        return slot(petId)->controller().framePlayer().visibleActionId();
    }
    bool publicRuntimeRuns(const std::string& petId = vomel) const {
        return slot(petId)->runtimeScheduler() != nullptr;
    }
    void bootstrapsDone(const std::string& petId = vomel) const {
        EXPECT_FALSE(hosting().isBootstrapping(petId));
        EXPECT_FALSE(hosting().currentBootstrapId(petId));
    }

    // A pack loaded by hand, for starting it directly.
    std::shared_ptr<const DirectorPackInstalledRuntime> loadedPack(PackRecipe recipe = {}) {
        if (recipe.petId == "pet-7") recipe.petId = vomel;
        cachePack(recipe);
        const auto reader = installer();  // outlives the restore
        auto restoring =
            async::spawn(*app.slots.window.main, reader->restoreActiveInstalledPackFromCache(recipe.petId));
        app.settle();
        const auto restored = restoring.result();
        if (!restored) throw std::runtime_error("the cached pack was not restored");
        return std::make_shared<const DirectorPackInstalledRuntime>(DirectorPackInstalledRuntime::load(*restored));
    }
    bool start(const std::string& petId, std::shared_ptr<const DirectorPackInstalledRuntime> runtime) {
        auto started = async::spawn(*app.slots.window.main, hosting().startInstalledRuntime(petId, runtime));
        app.settle();
        EXPECT_TRUE(started.isDone());
        return started.result();
    }
};

// The whole path: a pet whose pack is in the cache boots into it at launch, its bootstrap rule plays the
// pack's action on the pet's window, and the control panel hears of it.
TEST_F(DirectorHostingTest, APetWithACachedPackBootsIntoItsRunnerAtLaunch) {
    cachePack();
    launch();

    const auto pet = slot();
    ASSERT_TRUE(pet->directorInstalledRuntime());
    EXPECT_EQ(pet->directorInstalledRuntime()->installResult.petId, vomel);
    EXPECT_EQ(pet->directorRuntimeMode(), DirectorRuntimeMode::directorExclusive);
    ASSERT_TRUE(pet->directorRuntimeRunner());
    EXPECT_EQ(pet->directorRuntimeRunner()->options(), DirectorPackLocalRuntimeRunnerOptions{});
    EXPECT_EQ(pet->directorRuntimeRunner()->runtime().options.maxSequenceDurationMs, 30000);
    // Every rule runtime of the pet shares the slot's state, so cooldowns outlive a restart.
    EXPECT_EQ(pet->directorRuntimeRunner()->runtime().state, pet->directorRuntimeState());
    EXPECT_FALSE(publicRuntimeRuns());
    EXPECT_EQ(visibleAction(), "wave");
    EXPECT_TRUE(pet->isDirectorRuntimeSequenceActive());
    EXPECT_EQ(panel->runtimeChanged(), 1);  // the runtime was handed to the slot
    bootstrapsDone();

    // The sequence ends: its result is announced and the pet is free again.
    app.advanceBy(3);
    EXPECT_FALSE(pet->isDirectorRuntimeSequenceActive());
    EXPECT_GE(panel->runtimeChanged(), 2);
    EXPECT_FALSE(app.log.contains("Plovtern director rule runtime failed"));
    // The other pet has no pack and keeps its own runtime.
    EXPECT_FALSE(slot(quarne)->directorInstalledRuntime());
    EXPECT_TRUE(publicRuntimeRuns(quarne));
    EXPECT_FALSE(app.log.contains("Plovtern director pack bootstrap failed"));
}

TEST_F(DirectorHostingTest, WithoutAnInstallerNoBootstrapIsRecorded) {
    cachePack();
    launch(false);
    hosting().startBootstrap(vomel);
    EXPECT_FALSE(hosting().currentBootstrapId(vomel));
    app.settle();
    EXPECT_FALSE(slot()->directorInstalledRuntime());
    EXPECT_TRUE(publicRuntimeRuns());
}

// A pack installed while the application runs: the control panel's prewarm notice after the install boots
// the pet into it.
TEST_F(DirectorHostingTest, ThePrewarmNoticeAfterAnInstallBootsThePetIntoItsNewPack) {
    launch();
    ASSERT_FALSE(slot()->directorInstalledRuntime());
    cachePack();
    panel->events.clear();

    DelegateDesktopBridgeCommands commands(*delegate, DelegateAccess::services(*delegate).apiClient, std::nullopt,
                                           nullptr);
    commands.prewarmPetRuntime(vomel);
    app.settle();

    ASSERT_TRUE(slot()->directorInstalledRuntime());
    EXPECT_TRUE(slot()->directorRuntimeRunner());
    EXPECT_EQ(slot()->directorRuntimeMode(), DirectorRuntimeMode::directorExclusive);
    EXPECT_GE(panel->runtimeChanged(), 1);
    bootstrapsDone();
}

// A second bootstrap cancels the first: only one install and one notice, and both maps end empty. A pack
// without rules sends exactly one notice per install, so the count tells.
TEST_F(DirectorHostingTest, TheSecondOfTwoBootstrapsAloneInstallsAndAnnounces) {
    PackRecipe recipe;
    recipe.rules = false;
    cachePack(recipe);
    launch();
    ASSERT_TRUE(slot()->directorInstalledRuntime());
    const auto first = slot()->directorInstalledRuntime();
    panel->events.clear();

    hosting().startBootstrap(vomel);
    const auto olderId = *hosting().currentBootstrapId(vomel);
    const auto older = hosting().bootstrapTask(vomel);
    hosting().startBootstrap(vomel);
    EXPECT_TRUE(older.isCancelled());
    EXPECT_NE(*hosting().currentBootstrapId(vomel), olderId);
    EXPECT_FALSE(hosting().isCurrentBootstrap(vomel, olderId));
    app.settle();

    EXPECT_EQ(panel->runtimeChanged(), 1);
    ASSERT_TRUE(slot()->directorInstalledRuntime());
    EXPECT_NE(slot()->directorInstalledRuntime(), first);
    // No rules: the pack holds the pet, but no runner starts.
    EXPECT_FALSE(slot()->directorRuntimeRunner());
    bootstrapsDone();
}

TEST_F(DirectorHostingTest, AFinishedOlderBootstrapLeavesTheNewerOnesEntries) {
    launch();
    hosting().startBootstrap(vomel);
    const auto olderId = *hosting().currentBootstrapId(vomel);
    hosting().startBootstrap(vomel);
    const auto newerId = *hosting().currentBootstrapId(vomel);
    hosting().finishBootstrap(vomel, olderId);
    EXPECT_EQ(*hosting().currentBootstrapId(vomel), newerId);
    EXPECT_TRUE(hosting().isBootstrapping(vomel));
    EXPECT_FALSE(hosting().bootstrapTask(vomel).isCancelled());
    app.settle();
    bootstrapsDone();
}

// An exclusive pet whose pack left the cache gets its own runtime back; the bootstrap itself announces
// nothing (the resumed runtime announces its own playback).
TEST_F(DirectorHostingTest, APetWhosePackIsGoneLeavesExclusiveModeAndResumesItsOwnRuntime) {
    cachePack();
    launch();
    ASSERT_EQ(slot()->directorRuntimeMode(), DirectorRuntimeMode::directorExclusive);
    ASSERT_FALSE(publicRuntimeRuns());

    panel->events.clear();
    hosting().startBootstrap(quarne);  // never had a pack
    app.settle();
    EXPECT_EQ(panel->runtimeChanged(), 0);
    EXPECT_TRUE(publicRuntimeRuns(quarne));

    forgetPack(vomel);
    slot()->recordPointerCloseAttempt(42);

    hosting().startBootstrap(vomel);
    app.settle();

    EXPECT_FALSE(slot()->directorInstalledRuntime());
    EXPECT_EQ(slot()->directorRuntimeMode(), std::nullopt);
    EXPECT_FALSE(slot()->directorRuntimeRunner());
    EXPECT_TRUE(publicRuntimeRuns());
    EXPECT_EQ(slot()->lastPointerCloseAttemptAt(), 0);
    bootstrapsDone();
}

// A pack that cannot be loaded: one line, and the pet keeps what it had.
TEST_F(DirectorHostingTest, APackThatCannotBeLoadedIsLoggedOnceAndChangesNothing) {
    cachePack();
    launch();
    const auto before = slot()->directorInstalledRuntime();
    const auto runner = slot()->directorRuntimeRunner();
    ASSERT_TRUE(before && runner);
    directorinstall::writeBytes(extracted(vomel) / "rules" / "main.rules", std::string("{ not json"));
    panel->events.clear();

    hosting().startBootstrap(vomel);
    app.settle();

    EXPECT_EQ(linesStartingWith("Plovtern director pack bootstrap failed for " + vomel + ": "), 1);
    EXPECT_EQ(slot()->directorInstalledRuntime(), before);
    EXPECT_EQ(slot()->directorRuntimeRunner(), runner);
    EXPECT_EQ(slot()->directorRuntimeMode(), DirectorRuntimeMode::directorExclusive);
    EXPECT_EQ(panel->runtimeChanged(), 0);
    bootstrapsDone();
}

struct ModeCase {
    std::string runtimeMode;
    std::optional<DirectorRuntimeMode> mode;
    bool publicRuntimeRuns;
};

// Overlay packs play over the pet's own runtime; exclusive ones take over.
TEST_F(DirectorHostingTest, ThePacksModeDecidesWhetherThePetsOwnRuntimeKeepsRunning) {
    launch();
    for (const auto& testCase :
         std::vector<ModeCase>{{"directorOverlay", DirectorRuntimeMode::directorOverlay, true},
                               {"directorExclusive", DirectorRuntimeMode::directorExclusive, false},
                               {"directorOverlay", DirectorRuntimeMode::directorOverlay, true}}) {
        SCOPED_TRACE(testCase.runtimeMode);
        PackRecipe recipe;
        recipe.runtimeMode = testCase.runtimeMode;
        EXPECT_TRUE(start(vomel, loadedPack(recipe)));
        EXPECT_EQ(slot()->directorRuntimeMode(), testCase.mode);
        EXPECT_EQ(publicRuntimeRuns(), testCase.publicRuntimeRuns);
        EXPECT_TRUE(slot()->directorRuntimeRunner());
    }
    EXPECT_FALSE(app.log.contains("Plovtern director pack fallback action was not playable"));
}

TEST_F(DirectorHostingTest, StartingForAPetWithoutASlotAnswersFalseAndAnnouncesNothing) {
    launch();
    const auto runtime = loadedPack();
    panel->events.clear();
    EXPECT_FALSE(start("pet_not_active", runtime));
    EXPECT_EQ(panel->runtimeChanged(), 0);
}

// The pet leaves the active pets while its pack is restored: the start finds no slot, installs nothing and
// sends no notice.
TEST_F(DirectorHostingTest, APetRemovedDuringTheRestoreGetsNothing) {
    launch();
    cachePack();
    const auto removed = slot();
    panel->events.clear();

    hosting().startBootstrap(vomel);
    DelegateAccess::petSlots(*delegate).remove(vomel);
    app.settle();

    EXPECT_FALSE(removed->directorInstalledRuntime());
    EXPECT_FALSE(removed->directorRuntimeRunner());
    EXPECT_EQ(panel->runtimeChanged(), 0);
    bootstrapsDone();
    DelegateAccess::petSlots(*delegate).add(vomel, removed);  // stopped with the others at the end
}

TEST_F(DirectorHostingTest, QuittingDuringABootstrapInstallsNothingAfterwards) {
    launch();
    const auto pet = slot();
    cachePack();
    hosting().startBootstrap(vomel);
    const auto taskId = *hosting().currentBootstrapId(vomel);
    app.quit(delegate);

    EXPECT_FALSE(hosting().isCurrentBootstrap(vomel, taskId));
    EXPECT_FALSE(hosting().hasBootstraps());
    EXPECT_FALSE(pet->directorInstalledRuntime());
    EXPECT_FALSE(pet->directorRuntimeRunner());
}

// Results play on the pet the runtime was started for, whatever pet an action result names.
TEST_F(DirectorHostingTest, ThePlaybackHostPlaysOnItsOwnPet) {
    launch();
    ASSERT_TRUE(start(vomel, loadedPack()));
    const auto& runtime = slot()->directorRuntimeRunner()->runtime();
    auto action = slot()->directorInstalledRuntime()->installResult.installedActions.at(1);
    action.petId = quarne;
    DirectorPackPlayActionRequest request;
    request.requestedActionId = action.actionId;
    auto played = async::spawn(*app.slots.background, runtime.host->play(action, request));
    app.settle();
    ASSERT_TRUE(played.isDone());
    EXPECT_TRUE(played.result());
    EXPECT_EQ(visibleAction(vomel), action.actionId);
    EXPECT_NE(visibleAction(quarne), action.actionId);
}

DirectorPackRuleExecutionResult result(DirectorPackRuleExecutionStatus status, std::optional<std::string> entrypoint) {
    DirectorPackRuleExecutionResult value;
    value.status = status;
    if (entrypoint) value.sequenceId = "greet";
    value.entrypointId = std::move(entrypoint);
    return value;
}

struct ResultCase {
    std::string name;
    DirectorPackRuleExecutionResult result;
    std::optional<std::string> logLine;  // none: nothing logged
    int notices;
};

TEST_F(DirectorHostingTest, ResultsRecoverThePetWindowAndTellTheControlPanelWhenASequenceRan) {
    launch();
    const auto pet = slot();
    const std::string prefix = "Plovtern director sequence recovered for " + vomel + ": ";
    using ExecutionStatus = DirectorPackRuleExecutionStatus;
    const std::vector<ResultCase> cases{
        {"timed out", result(ExecutionStatus::timedOut, "boot"), prefix + "status=timedOut entrypoint=boot", 1},
        {"completed", result(ExecutionStatus::completed, "boot"), std::nullopt, 1},
        {"skipped", result(ExecutionStatus::skipped, std::nullopt), std::nullopt, 0},
        {"blocked", result(ExecutionStatus::blocked, "boot"), std::nullopt, 0},
    };
    const auto runtime = loadedPack();
    const auto& sit = runtime->installResult.installedActions.at(1);
    ASSERT_TRUE(pet->controller().returnLoopSequence());
    const auto loop = pet->controller().returnLoopSequence()->actionId;  // the pet's own idle loop
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A director action over the remembered loop, as sequences play them.
        ASSERT_TRUE(pet->controller().playInstalledActionVersion(sit, true, false));
        panel->events.clear();
        const int before = linesContaining("Plovtern director sequence recovered");
        pet->controller().stageView().applyDirectorRenderMirrorOverride(true);
        hosting().handleRuleExecutionResult(testCase.result, vomel);
        app.settle();
        EXPECT_EQ(panel->runtimeChanged(), testCase.notices);
        if (testCase.logLine) {
            EXPECT_EQ(linesContaining(*testCase.logLine), 1);
            // The temporary effects, facing included, are undone.
            EXPECT_EQ(pet->controller().stageView().directorRenderMirrorOverride(), std::nullopt);
        } else {
            EXPECT_EQ(linesContaining("Plovtern director sequence recovered"), before);
            EXPECT_EQ(pet->controller().stageView().directorRenderMirrorOverride(), true);
        }
        // Only a recovery brings the return loop back.
        EXPECT_EQ(pet->controller().framePlayer().visibleActionId(), testCase.logLine ? loop : sit.actionId);
        pet->controller().stageView().applyDirectorRenderMirrorOverride(std::nullopt);
    }
    // A pet that is gone is left alone.
    panel->events.clear();
    hosting().handleRuleExecutionResult(result(ExecutionStatus::timedOut, "boot"), "pet_gone");
    hosting().handleRuleRuntimeError(std::make_exception_ptr(std::runtime_error("boom")), "pet_gone");
    EXPECT_EQ(panel->runtimeChanged(), 0);
}

TEST_F(DirectorHostingTest, ATimedOutResultWithoutAnEntrypointNamesADash) {
    launch();
    DirectorPackRuleExecutionResult timedOut;
    timedOut.status = DirectorPackRuleExecutionStatus::timedOut;
    hosting().handleRuleExecutionResult(timedOut, vomel);
    EXPECT_TRUE(
        app.log.contains("Plovtern director sequence recovered for " + vomel + ": status=timedOut entrypoint=-"));
}

// The return loop the window remembered plays again after a recovery and after a runner error.
TEST_F(DirectorHostingTest, RecoveryAndErrorsPlayTheRememberedReturnLoopAgain) {
    launch();
    const auto pet = slot();
    const auto runtime = loadedPack();
    const auto& sit = runtime->installResult.installedActions.at(1);
    ASSERT_TRUE(pet->controller().returnLoopSequence());
    const auto loop = pet->controller().returnLoopSequence()->actionId;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(pet->controller().playInstalledActionVersion(sit, true, false));
        ASSERT_EQ(pet->controller().framePlayer().visibleActionId(), sit.actionId);
        panel->events.clear();
        if (round == 0) {
            hosting().handleRuleExecutionResult(
                result(DirectorPackRuleExecutionStatus::timedOut, "boot"), vomel);
        } else {
            hosting().handleRuleRuntimeError(
                std::make_exception_ptr(std::runtime_error("The step failed")), vomel);
            EXPECT_TRUE(app.log.contains("Plovtern director rule runtime failed for " + vomel + ": The step failed"));
        }
        app.settle();
        EXPECT_EQ(pet->controller().framePlayer().visibleActionId(), loop);
        EXPECT_EQ(panel->runtimeChanged(), 1);
    }
}

TEST_F(DirectorHostingTest, TheEndOfASequenceRestoresFacingAndTheFullscreenPresentation) {
    launch();
    const auto pet = slot();
    // Another application in full screen, and the pets set to hide for it.
    auto& desktop = *app.slots.window.desktop;
    (void)desktop.addForeignWindow(ForeignWindow{primaryScreenFrame, 777, "Player", 0, "Film", true});
    desktop.setFrontmostApplication(RunningApplication{777, "com.example.player", "Player"});
    chooseFullscreenBehavior(*delegate, DesktopFullscreenBehavior::hide);

    hosting().setSequenceActive(true, vomel);
    EXPECT_TRUE(pet->isDirectorRuntimeSequenceActive());
    presentationOf(*delegate).applyFullscreenAppearanceState();
    app.settle();
    pet->controller().window().orderFront();  // shown by the sequence meanwhile
    pet->controller().stageView().applyDirectorRenderMirrorOverride(true);

    hosting().setSequenceActive(false, vomel);
    app.settle();
    EXPECT_FALSE(pet->isDirectorRuntimeSequenceActive());
    EXPECT_EQ(pet->controller().stageView().directorRenderMirrorOverride(), std::nullopt);
    EXPECT_FALSE(pet->controller().window().isVisible());

    // A repeated false changes nothing.
    pet->controller().stageView().applyDirectorRenderMirrorOverride(true);
    hosting().setSequenceActive(false, vomel);
    EXPECT_EQ(pet->controller().stageView().directorRenderMirrorOverride(), true);
    hosting().setSequenceActive(true, "pet_gone");  // no slot: nothing
}

// ---- Bootstraps, on the component alone ----

// One pet's bootstraps over slots of the test's own, with a real installer reading the test's cache; nothing runs
// until the harness's executors turn.
class DirectorBootstraps : public ::testing::Test, protected DirectorPackCacheFixture {
protected:
    const std::string a = "pet_a";
    const std::string b = "pet_b";

    SlotHarness h;  // its executors outlive the slots and the tasks
    std::shared_ptr<ActivePetSlots> pets = std::make_shared<ActivePetSlots>();
    std::shared_ptr<DirectorHosting> hosting = DirectorHosting::make(
        DirectorHosting::Services{h.window.main, h.background, nullptr, DirectorPackRuntimePolicy{}}, pets,
        DirectorHosting::Callbacks{.behaviorSettings = [] { return PetNativeBehaviorSettings{}; },
                                   .startPublicRuntime = [](const std::shared_ptr<PetRuntimeSlot>&) {},
                                   .applyFullscreenAppearance = [](const std::shared_ptr<PetRuntimeSlot>&) {},
                                   .runtimeChanged = [] {}});

    void SetUp() override { hosting->usePackServices(installer(), nullptr); }
};

TEST_F(DirectorBootstraps, ANewBootstrapCancelsThePetsPreviousOneAndAStaleFinishKeepsTheNewer) {
    hosting->startBootstrap(a);
    const auto olderId = *hosting->currentBootstrapId(a);
    const auto older = hosting->bootstrapTask(a);
    hosting->startBootstrap(b);
    const auto otherPet = hosting->bootstrapTask(b);
    EXPECT_TRUE(hosting->isCurrentBootstrap(a, olderId));

    hosting->startBootstrap(a);
    const auto newerId = *hosting->currentBootstrapId(a);
    const auto newer = hosting->bootstrapTask(a);
    EXPECT_TRUE(older.isCancelled());
    EXPECT_FALSE(newer.isCancelled());
    EXPECT_FALSE(otherPet.isCancelled()) << "one pet's bootstrap leaves the others alone";
    EXPECT_FALSE(hosting->isCurrentBootstrap(a, olderId));
    EXPECT_TRUE(hosting->isCurrentBootstrap(a, newerId));

    hosting->finishBootstrap(a, olderId);  // the cancelled one ends after its successor started
    EXPECT_TRUE(hosting->isCurrentBootstrap(a, newerId));
    EXPECT_TRUE(hosting->isBootstrapping(a));

    hosting->finishBootstrap(a, newerId);
    EXPECT_FALSE(hosting->isCurrentBootstrap(a, newerId));
    EXPECT_FALSE(hosting->isBootstrapping(a));
    EXPECT_FALSE(newer.isCancelled()) << "a finished bootstrap is forgotten, not cancelled";
    h.advanceBy(3600);
}

// A pet leaving the desktop stops its bootstrap; the quit forgets them all and hands them over as they are.
TEST_F(DirectorBootstraps, APetsBootstrapIsCancelledWhenItLeavesAndForgottenWhenTheQuitStopsThem) {
    hosting->startBootstrap(a);
    const auto leavingId = *hosting->currentBootstrapId(a);
    const auto leaving = hosting->bootstrapTask(a);
    hosting->startBootstrap(b);
    const auto staying = hosting->bootstrapTask(b);
    const auto stayingId = *hosting->currentBootstrapId(b);

    hosting->cancelBootstrap(a);
    EXPECT_TRUE(leaving.isCancelled());
    EXPECT_FALSE(hosting->isCurrentBootstrap(a, leavingId));
    EXPECT_FALSE(hosting->currentBootstrapId(a));

    const auto handedOver = hosting->stop();
    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_EQ(handedOver.front(), staying);
    EXPECT_FALSE(staying.isCancelled());
    EXPECT_FALSE(hosting->hasBootstraps());
    EXPECT_FALSE(hosting->isCurrentBootstrap(b, stayingId));
    h.advanceBy(3600);
}

TEST(DirectorIdleDuration, RoundsHalfAwayFromZeroAndTreatsUnusableReadingsAsZero) {
    struct Case {
        double seconds;
        std::int64_t milliseconds;
    };
    const std::vector<Case> cases{
        {1.2345, 1235},
        {0.0005, 1},
        {0.0004, 0},
        {0, 0},
        {-0.5, 0},
        {-1e9, 0},
        {3600, 3600000},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(directorIdleDurationMs(testCase.seconds), testCase.milliseconds) << testCase.seconds;
    }
}

}  // namespace
}  // namespace plovtern
