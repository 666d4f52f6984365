// The control panel's director commands on the launched application: listing a pet's manual triggers (of its
// running pack, else of its cached pack), firing one, and sending the pet to another screen.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/AppTesting.hpp"
#include "app/DirectorCacheTesting.hpp"
#include "app/DirectorAppTesting.hpp"
#include "app/PetPointerTesting.hpp"
#include "director_install/DirectorPackInstallStateStore.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "director_install/DirectorPackInstallFixture.hpp"
#include "director_install/InstalledDirectorPackLayout.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "support/Patience.hpp"

namespace plovtern {
namespace {

using namespace testing;
using namespace testing::directorinstall;
namespace fs = std::filesystem;

// The object's member, or null.
JSONValue member(const JSONValue& value, const std::string& key) {
    const auto* members = value.object();
    // A value that is not an object also gives null, so nested lookups need no checks of their
    // own. A missing member and one stored as null look the same to the caller.
    if (!members) return {};
    const auto found = members->find(key);
    return found == members->end() ? JSONValue() : found->second;
}

// Launches the application over a cache folder that the test fills with director packs first, and
// records what the control panel is told. A test calls cachePack, then launch, then the commands;
// a pack cached after the launch would come too late for the pets to boot into it.
class DirectorCommands : public ::testing::Test, protected DirectorPackCacheFixture {
protected:
    AppHarness app;
    std::shared_ptr<RecordingControlPanel> panel = std::make_shared<RecordingControlPanel>();
    std::shared_ptr<MacAppDelegate> delegate;

    // A test may have quit or dropped the delegate itself, so the application is quit here only if
    // its cleanup has not started yet.
    ~DirectorCommands() override {
        if (delegate && !DelegateAccess::terminationCleanupStarted(*delegate)) app.quit(delegate);
    }

    void cachePack(PackRecipe recipe = {}) { (void)DirectorPackCacheFixture::cachePack(std::move(recipe), vomel); }
    // Launches; with `bootstraps` the pets boot into their cached packs, else the installer comes afterwards
    // and no pack is on stage.
    void launch(bool bootstraps = true, bool withInstaller = true) {
        auto context = app.context();
        // Whatever arguments the application passes, it gets the fixture's own recording panel, so
        // the test and the delegate look at the same events.
        context.makeControlPanel = [p = panel](auto&&...) { return p; };
        delegate = MacAppDelegate::make(std::move(context));
        // The installer must be known before the launch for the pets to find their packs while
        // they boot.
        if (bootstraps && withInstaller) DelegateAccess::useDirectorPackInstallerForTesting(*delegate, installer());
        delegate->applicationDidFinishLaunching();
        app.advanceBy(1);
        // A fatal assertion in a helper leaves the helper, not the test that called it, so the
        // test's own checks still run after this one fails.
        ASSERT_TRUE(DelegateAccess::petSlots(*delegate).byPetId().contains(vomel));
        // Set after the pets have booted, the installer can still serve lookups in the cache while
        // no runner has been started from it.
        if (!bootstraps && withInstaller) DelegateAccess::useDirectorPackInstallerForTesting(*delegate, installer());
        DelegateAccess::useControlPanelForTesting(*delegate, panel);
    }
    // The cached pack loads on the installer's own threads and the start-up sequence's screen effect on others,
    // in real time; the rest of the sequence runs in virtual time. Waits for the pack's runner on the pet, lets
    // 5 s pass, then waits for the sequence to let go of the pet.
    void waitForTheStartUpSequence() {
        const auto pet = slot();
        // Both waits share this one real-time deadline. Running out of time ends the wait without
        // a failure, so the tests assert afterwards that the runner exists.
        const auto deadline = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(30);
        const auto waitFor = [&](const std::function<bool()>& done) {
            // Each round gives the other threads 2 ms of real time to work and then moves virtual
            // time on by 10 ms, because neither clock alone would bring the start-up to its end.
            while (!done() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                app.advanceBy(0.01);
            }
        };
        waitFor([&] { return pet->directorRuntimeRunner() != nullptr; });
        app.advanceBy(5);
        // The runner appears before its first sequence is over. A trigger fired while that
        // sequence still holds the lock would be refused as already running.
        waitFor([&] { return !pet->directorRuntimeState()->activeSequenceSnapshot(); });
    }
    // A pet without a slot makes at() throw, so this is for pets the test knows to be on stage.
    std::shared_ptr<PetRuntimeSlot> slot(const std::string& petId = vomel) const {
        return DelegateAccess::petSlots(*delegate).byPetId().at(petId);
    }

    // The control panel's commands for the launched delegate.
    DelegateDesktopBridgeCommands commands() const {
        return DelegateDesktopBridgeCommands(*delegate, nullptr, std::nullopt, nullptr);
    }

    // The task must be finished once the given virtual time has passed; the default of 0 suits
    // commands that wait for nothing timed. A failure in the task is thrown again by result().
    JSONValue await(async::Task<JSONValue> task, double seconds = 0) {
        auto handle = async::spawn(*app.slots.window.main, std::move(task));
        app.advanceBy(seconds);
        EXPECT_TRUE(handle.isDone());
        return handle.result();
    }
    // The failure the task ends with; none when it answers.
    std::optional<DesktopBridgeFailure> failure(async::Task<JSONValue> task) {
        // Only a bridge failure is returned; another exception escapes and fails the test. A
        // normal answer is discarded and gives nullopt.
        auto handle = async::spawn(*app.slots.window.main, std::move(task));
        app.settle();
        EXPECT_TRUE(handle.isDone());
        try {
            (void)handle.result();
        } catch (const DesktopBridgeFailure& error) {
            return error;
        }
        return std::nullopt;
    }
    // Compares triggers regardless of their order. A missing or malformed list gives an empty set,
    // and entries without a string id are passed over.
    static std::set<std::string> triggerIds(const JSONValue& list) {
        std::set<std::string> ids;
        const auto triggers = member(list, "triggers");
        if (!triggers.array()) return ids;
        for (const auto& trigger : *triggers.array()) {
            const auto id = member(trigger, "triggerId");
            if (id.string()) ids.insert(*id.string());
        }
        return ids;
    }
};

JSONValue object(JSONValue::Object members) { return JSONValue(std::move(members)); }

// ---- Listing ----

TEST_F(DirectorCommands, AListTellsWhetherThePacksRunnerRunsAndNamesItsManualTriggers) {
    struct Case {
        const char* name;
        bool packCached, rules, bootstraps, withInstaller;
        bool runtimeAvailable;
        std::set<std::string> triggers;
    };
    const std::set<std::string> packTriggers{"sit", "wave_to_left_screen"};
    // The four flags after the name are packCached, rules, bootstraps and withInstaller. The first
    // two rows differ only in bootstraps: without a running pack the triggers are still listed,
    // read from the cache, but runtimeAvailable is false. In the fourth row the rules flag has no
    // effect, because no pack is cached at all.
    const std::vector<Case> cases{
        {"a pet on stage with a running pack", true, true, true, true, true, packTriggers},
        {"a pet whose cached pack is not on stage", true, true, false, true, false, packTriggers},
        {"a pet on stage whose pack has no rules", true, false, true, true, false, {}},
        {"a pet without a pack", false, true, true, true, false, {}},
        {"an application without an installer", true, true, false, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.packCached) cachePack({.rules = c.rules});
        launch(c.bootstraps, c.withInstaller);
        const auto list = await(commands().directorManualTriggers(vomel));
        EXPECT_EQ(member(list, "runtimeAvailable"), JSONValue(c.runtimeAvailable));
        EXPECT_EQ(triggerIds(list), c.triggers);
        // Each row needs a fresh application and an empty cache. Without the reset the destructor
        // would look at a delegate already quit, and without emptying the folder the next row
        // could find this row's pack.
        app.quit(delegate);
        delegate.reset();
        fs::remove_all(cache.path());
        fs::create_directories(cache.path());
    }
}

TEST_F(DirectorCommands, ATriggerIsListedWithItsLabelIdsAndCooldown) {
    cachePack();
    launch();
    const auto list = await(commands().directorManualTriggers(vomel));
    const auto listed = member(list, "triggers");
    const auto* triggers = listed.array();
    ASSERT_TRUE(triggers);
    ASSERT_EQ(triggers->size(), 2u);
    std::optional<JSONValue> sit, wave;
    // Sorts the two entries without relying on their order: "sit" fills the first optional,
    // anything else the second. Two entries of the same kind would leave one optional empty, which
    // the next assertion catches.
    for (const auto& trigger : *triggers) (member(trigger, "triggerId") == JSONValue("sit") ? sit : wave) = trigger;
    ASSERT_TRUE(sit && wave);
    // A trigger without a cooldown still carries the member, with an explicit null. The whole
    // object is compared, so an extra member would fail too; the wave trigger below shows the form
    // with a number, 2000.
    EXPECT_EQ(*sit, object({{"triggerId", JSONValue("sit")},
                            {"label", JSONValue("Sit down")},
                            {"entrypointId", JSONValue("sit-now")},
                            {"sequenceId", JSONValue("rest")},
                            {"cooldownMs", JSONValue(nullptr)}}));
    EXPECT_EQ(member((*wave), "cooldownMs"), JSONValue(2000));
    EXPECT_EQ(member((*wave), "entrypointId"), JSONValue("wave-now"));
}

TEST_F(DirectorCommands, ACachedPackThatCannotBeReadListsNothing) {
    cachePack();
    // The rules file disappears from the extracted pack behind the cache's back.
    for (const auto& entry : fs::recursive_directory_iterator(cache.path())) {
        // The pack's folder and its other files stay, so the cache still seems to hold a pack and
        // the failure comes only when its rules are read.
        if (entry.path().filename() == "main.rules") fs::remove(entry.path());
    }
    // Without a runner the list has to come from the cache, which is the path under test. The
    // answer is the same as for a pet without a pack, so the caller sees no error.
    launch(false);
    const auto list = await(commands().directorManualTriggers(vomel));
    EXPECT_EQ(list, object({{"runtimeAvailable", JSONValue(false)}, {"triggers", JSONValue(JSONValue::Array{})}}));
}

// ---- Firing ----

TEST_F(DirectorCommands, FiringATriggerAnswersWhatTheRulesDid) {
    cachePack();
    launch();
    // The start-up sequence would otherwise still hold the lock, and the "sit" row that expects
    // "completed" would be blocked.
    waitForTheStartUpSequence();
    const auto pet = slot();
    ASSERT_TRUE(pet->directorRuntimeRunner());
    struct Case {
        const char* name;
        std::string triggerId;
        bool holdsLock;  // another sequence runs meanwhile
        JSONValue started, entrypointId, sequenceId, status, skippedReason;
        int notices;
    };
    const JSONValue null(nullptr);
    // An unknown trigger matches no rule, so entrypoint, sequence and reason are all null. A
    // blocked one did match, so it names "sit-now" and "rest" along with the reason. Only the row
    // that started something tells the panel, once.
    const std::vector<Case> cases{
        {"a trigger the pack does not have", "dance", false, JSONValue(false), null, null, JSONValue("skipped"), null,
         0},
        {"a trigger that runs", "sit", false, JSONValue(true), JSONValue("sit-now"), JSONValue("rest"),
         JSONValue("completed"), null, 1},
        {"a trigger while another sequence runs", "sit", true, JSONValue(false), JSONValue("sit-now"),
         JSONValue("rest"), JSONValue("blocked"), JSONValue("sequenceAlreadyRunning"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& state = pet->directorRuntimeState();
        std::optional<std::string> held;
        // Takes the lock directly on the pet's runtime state, under another name, as a running
        // sequence would. The run id is kept because finishSequence needs it to release this very
        // lock.
        if (c.holdsLock) held = state->beginSequence("other", "other", std::chrono::steady_clock::now()).sequence.runId;
        // Cleared after the setup, so that the count below covers this one command.
        panel->events.clear();
        const auto reply = await(commands().triggerDirectorManualAction(vomel, c.triggerId));
        EXPECT_EQ(reply, object({{"petId", JSONValue(vomel)},
                                 {"triggerId", JSONValue(c.triggerId)},
                                 {"started", c.started},
                                 {"entrypointId", c.entrypointId},
                                 {"sequenceId", c.sequenceId},
                                 {"status", c.status},
                                 {"skippedReason", c.skippedReason}}));
        EXPECT_EQ(panel->runtimeChanged(), c.notices);
        // Released by hand, since no real sequence is there to end it; the lock would otherwise
        // outlast the row.
        if (held) state->finishSequence(*held);
    }
}

TEST_F(DirectorCommands, ATriggerCancelledMidSequenceLeavesThePetFreeOfIt) {
    cachePack();
    launch();
    waitForTheStartUpSequence();
    const auto pet = slot();
    ASSERT_TRUE(pet->directorRuntimeRunner());
    // The pet has to be free beforehand, or the active flag checked below could belong to the
    // start-up sequence instead of this trigger.
    ASSERT_FALSE(pet->isDirectorRuntimeSequenceActive());
    // The greeting waits for its action to finish, so it is still under way a moment later.
    auto reply =
        async::spawn(*app.slots.window.main, commands().triggerDirectorManualAction(vomel, "wave_to_left_screen"));
    // Long enough for the sequence to begin and short enough for it not to end; the two assertions
    // that follow confirm both before the cancel.
    app.advanceBy(0.05);
    ASSERT_FALSE(reply.isDone());
    ASSERT_TRUE(pet->isDirectorRuntimeSequenceActive());
    reply.cancel();
    app.settle();
    EXPECT_TRUE(reply.isDone());
    // The slot's flag and the runtime state's lock are kept separately, so both are checked.
    // Either one left behind would keep later triggers or actions away from the pet.
    EXPECT_FALSE(pet->isDirectorRuntimeSequenceActive()) << "the cancelled sequence no longer holds the pet";
    EXPECT_FALSE(pet->directorRuntimeState()->activeSequenceSnapshot()) << "nor its lock";
}

TEST_F(DirectorCommands, FiringWithoutARunningPackTellsToPutThePetOnStage) {
    cachePack();
    // The pack is cached and the installer is there, which is enough to list triggers but not to
    // fire one: firing needs a runner on the pet.
    launch(false);
    // A pet on stage without a runner and a pet without a slot get the same failure; only the pet
    // id in the details differs.
    for (const auto& petId : std::vector<std::string>{vomel, "pet_gone"}) {
        SCOPED_TRACE(petId);
        const auto error = failure(commands().triggerDirectorManualAction(petId, "sit"));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, "app_unavailable");
        EXPECT_EQ(error->message, "Director runtime is unavailable. Put this pet on stage first.");
        EXPECT_EQ(error->details, object({{"petId", JSONValue(petId)}}));
    }
}

// ---- Cross-screen traverse ----

TEST_F(DirectorCommands, ATraverseChecksThePetThenItsDirectorThenTheScreenName) {
    cachePack({.petId = quarne});  // Quarne's pack holds it alone; Vomel is free
    launch();
    // The skipped rows for quarne depend on this mode, so it is confirmed before they run.
    ASSERT_EQ(slot(quarne)->directorRuntimeMode(), DirectorRuntimeMode::directorExclusive);
    struct Case {
        const char* name;
        std::string petId, targetScreen;
        std::optional<std::string> skippedReason;  // none: the window walks, or the name fails
        bool fails;
    };
    // The bad names show the order of the checks. "sideways" is refused as a name only for the
    // free pet; for a missing or held pet the reason about the pet comes first, so the name has
    // not been judged by then.
    const std::vector<Case> cases{
        {"a pet that is not active, with a bad name", "pet_gone", "sideways", "petNotActive", false},
        {"a pet its director holds", quarne, "next", "directorRuntimeActive", false},
        {"a pet its director holds, with a bad name", quarne, "sideways", "directorRuntimeActive", false},
        {"a free pet with a bad name", vomel, "sideways", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        panel->events.clear();
        // Vomel is the one pet free to walk, so its frame is compared in each row to show that a
        // refused request moves nothing.
        const Rect before = slot(vomel)->controller().window().frame();
        if (c.fails) {
            const auto error = failure(commands().traversePetAcrossScreens(c.petId, c.targetScreen));
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, "invalid_params");
            EXPECT_EQ(error->message, "Invalid pet cross-screen target screen");
        } else {
            const auto reply = await(commands().traversePetAcrossScreens(c.petId, c.targetScreen));
            EXPECT_EQ(reply, object({{"petId", JSONValue(c.petId)},
                                     {"targetScreen", JSONValue(c.targetScreen)},
                                     {"started", JSONValue(false)},
                                     {"status", JSONValue("skipped")},
                                     {"skippedReason", JSONValue(*c.skippedReason)}}));
        }
        // A request turned down before it reaches a window is not announced, in contrast to the
        // free pet's traverse in the next test, which is announced once even though it does not
        // start.
        EXPECT_EQ(panel->runtimeChanged(), 0);
        EXPECT_EQ(slot(vomel)->controller().window().frame(), before);
    }
}

TEST_F(DirectorCommands, AFreePetsTraverseGoesToItsWindowAndIsAnnouncedWhateverTheOutcome) {
    // No pack is cached, so no director holds the pet and the request gets as far as the window.
    launch();
    // One screen: the window cannot walk anywhere; "current" is passed on like any other name.
    for (const auto& target : std::vector<std::string>{"next", "current"}) {
        SCOPED_TRACE(target);
        panel->events.clear();
        // The window's answer may need virtual time to arrive, hence the second given to await.
        const auto reply = await(commands().traversePetAcrossScreens(vomel, target), 1);
        EXPECT_EQ(member(reply, "petId"), JSONValue(vomel));
        EXPECT_EQ(member(reply, "targetScreen"), JSONValue(target));
        EXPECT_EQ(member(reply, "started"), JSONValue(false));
        // The exact status and reason are left open: it is enough that the walk did not complete
        // and that the reply says why.
        EXPECT_NE(member(reply, "status"), JSONValue("completed"));
        EXPECT_TRUE(member(reply, "skippedReason").string());
        EXPECT_EQ(panel->runtimeChanged(), 1);
    }
}

// A sequence that outlives its budget: the reply says it started and timed out, and by then the pet window is
// back on its loop.
class DirectorTriggerBudget : public LaunchedPetsTest {};

TEST_F(DirectorTriggerBudget, ATimedOutSequenceIsRecoveredBeforeTheReply) {
    auto& pet = slot(vomel);
    const auto& idle = pet.installedRuntimeIndex()->actions.at("idle_breathe");
    // Puts the pet's own idle loop on screen as an installed version, copied from the runtime
    // index. The recovery needs a loop to go back to, and the test can recognise it later as
    // "idle_breathe".
    ActionVersionInstallResult loop;
    loop.petId = vomel;
    loop.actionId = idle.actionId;
    loop.actionVersionId = idle.actionVersionId;
    loop.actionVersionDirectory = idle.actionVersionDirectory;
    loop.manifestURL = idle.actionVersionDirectory / "manifest.json";
    loop.playbackLoopType = "loop";
    ASSERT_TRUE(pet.controller().playInstalledActionVersion(loop, true, true));

    AppDirectorPack pack;
    pack.actions = {{"pack_linger", "sleep_breathe", "loop"}};
    pack.runtimeMode = "directorOverlay";
    // One manual trigger starts a sequence that plays an action and then waits 5000 ms, far beyond
    // the budget set below, so it cannot end by itself in time.
    pack.rules = nlohmann::json{
        {"schemaVersion", "director-rules.v1"},
        {"entrypoints",
         {{{"entrypointId", "linger-now"},
           {"trigger", {{"type", "manual"}, {"triggerId", "linger"}}},
           {"sequenceId", "linger"},
           {"priority", 1}}}},
        {"sequences",
         {{{"sequenceId", "linger"},
           {"steps",
            {{{"type", "playAction"}, {"actionId", "pack_linger"}}, {{"type", "wait"}, {"durationMs", 5000}}}}}}}};
    // The pack has to be installed on the slot before the runner is started, since the runner
    // works from it.
    pet.setDirectorInstalledRuntime(pack.load(h.home / "pack", pet));
    DirectorPackRuleRuntimeOptions options;
    // With 300 ms allowed, the 5000 ms wait is cut off after the action has been played but long
    // before the sequence is done.
    options.maxSequenceDurationMs = 300;
    const auto played = startDirectorRunner(h, pet, options);

    // Filled in by the coroutine below, so it has to be declared before the task and stay alive
    // until the task is done.
    std::optional<std::string> shownAtReply;
    // The lambda takes its values as parameters, which are kept in the coroutine's frame. Captures
    // would live in the temporary closure, which is gone once this statement ends, while the
    // coroutine is still waiting.
    auto reply = async::spawn(
        *h.slots.window.main,
        [](std::shared_ptr<MacAppDelegate> delegate, std::optional<std::string>& shown) -> async::Task<JSONValue> {
            // The temporary commands object lives until the whole co_await expression is finished,
            // so it outlasts the waiting.
            auto answer = co_await DelegateDesktopBridgeCommands(*delegate, nullptr, std::nullopt, nullptr)
                              .triggerDirectorManualAction(vomel, "linger");
            // Read at the moment the answer arrives. Looking after advanceBy would also pass if
            // the pet were put back on its loop some time after the reply.
            shown =
                DelegateAccess::petSlots(*delegate).byPetId().at(vomel)->controller().framePlayer().visibleActionId();
            co_return answer;
        }(delegate, shownAtReply));
    // One second lies between the 300 ms budget and the 5000 ms wait, so a finished reply can only
    // come from the timeout.
    h.advanceBy(1);
    ASSERT_TRUE(reply.isDone());
    ASSERT_EQ(played->requests.size(), 1u) << "the sequence played its action";
    // The sequence did run, so started is true and both ids are given, with "timedOut" as the
    // status. A blocked trigger also gives a reason, but with started false.
    EXPECT_EQ(reply.result(), JSONValue(JSONValue::Object{{"petId", JSONValue(vomel)},
                                                          {"triggerId", JSONValue("linger")},
                                                          {"started", JSONValue(true)},
                                                          {"entrypointId", JSONValue("linger-now")},
                                                          {"sequenceId", JSONValue("linger")},
                                                          {"status", JSONValue("timedOut")},
                                                          {"skippedReason", JSONValue("sequenceTimedOut")}}));
    // The visible action alone could be idle if the pack's action had never been shown; the
    // recorded request above and the log line below rule that out.
    EXPECT_EQ(shownAtReply, "idle_breathe");
    EXPECT_TRUE(h.log.contains("Plovtern director sequence recovered for " + vomel));
}

}  // namespace
}  // namespace plovtern
