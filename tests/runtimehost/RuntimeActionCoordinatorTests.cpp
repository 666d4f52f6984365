/*
 * Drives RuntimeActionCoordinator with runtime events and checks what it asks of its services, in
 * what order, and what it hands back. The fixture's fakes share one journal and run on a manual
 * executor, so a test decides when suspended work goes on and when time passes. An event reads the
 * snapshot and memory, asks for a decision, merges its writes, reports it and, if there is
 * something to play, installs and reports the action. Later tests overlap events on one memory
 * store, where one event's read, decision and merge must end before the next one's read. The last
 * test repeats this on a thread pool with fakes of its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtimehost/CoordinatorFakes.hpp"
#include "runtimehost/RuntimeActionCoordinator.hpp"
#include "runtimehost/RuntimeMemoryStore.hpp"
#include "support/AsyncTesting.hpp"
#include "support/FailureTesting.hpp"
#include "support/NonFiniteNumbers.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using namespace testing;

using Array = JSONValue::Array;
using Object = JSONValue::Object;

// The marker becomes the key inside "capabilities", so two reports built with different markers
// are unequal. Tests compare whole reports to learn whether the decision was given the one from
// the snapshot, from a provider or from another pet's status.
JSONValue capabilityReport(const std::string& marker) {
    return Object{{"rendererKind", "frame2d"},
                  {"availableActions", Array{"idle_breathe", "wave"}},
                  {"unavailableActions", Array{}},
                  {"capabilities", Object{{marker, true}}}};
}

// A snapshot of the pet "pet-a", selected, with local settings so that the policy derives its signals.
JSONValue snapshotJSON(const std::string& state = "idle", JSONValue currentActionId = "idle_breathe") {
    return Object{{"selectedPetId", "pet-a"},
                  {"activePetIds", Array{"pet-a"}},
                  {"runtimeStatus", Object{{"state", state},
                                           {"currentActionId", std::move(currentActionId)},
                                           {"capabilityReport", capabilityReport("from.snapshot")}}},
                  {"localSettings", Object{{"behavior", Object{}}}}};
}

// Binds three actions to versions. "jump" and "dance" have no entry, and the fallback tests depend
// on that: adding either one here would turn their "no version" cases into playable ones.
JSONValue manifestJSON() {
    return Object{{"currentBindings", Object{{"idle_breathe", "v-idle"}, {"wave", "v-wave"}, {"walk", "v-walk"}}}};
}

// The values can be told apart in a result: minimumDurationSeconds is 1.5 and durationSeconds is
// 3, so a played action with a duration of 3 shows which of the two was used. Tests that need
// another kind of request change `type` on a copy.
RuntimePlayRequest playRequest(const std::string& actionId, std::optional<std::string> fallback = std::nullopt) {
    RuntimePlayRequest request;
    request.type = "playAction";
    request.channel = "reaction";
    request.actionId = actionId;
    request.fallbackAction = std::move(fallback);
    request.playbackMode = "oneshot";
    request.priority = 7;
    request.interruptible = false;
    request.state = "reacting";
    request.reason = "test";
    request.returnPolicy = "return";
    request.minimumDurationSeconds = 1.5;
    request.durationSeconds = 3;
    return request;
}

RuntimeDecision decisionOf(std::optional<RuntimePlayRequest> request, JSONObject writes = {}) {
    RuntimeDecision decision;
    decision.request = std::move(request);
    // Reads the state from decision.request, not from the parameter, which the line above has
    // moved from. With playRequest the next state is "reacting"; without a request it is "idle".
    decision.nextState = decision.request ? decision.request->state : "idle";
    decision.memoryWrites = std::move(writes);
    // The same effect goes into each decision built here, so a test can get the expected list from
    // decisionOf(std::nullopt).effects instead of spelling it out.
    decision.effects = {RuntimeEffect{"wait", std::nullopt, std::nullopt, 0.5, std::nullopt}};
    return decision;
}

// 2024-05-01T08:30:15.123Z
constexpr double eventDate = 1714552215.123;

// One journal is handed to the fakes, so its lines show the order of calls across different
// services and not just within one. Coordinators are built inside the tests from services(), and
// several of them may share these fakes. The executor is declared first and therefore destroyed
// after the fakes.
class RuntimeActionCoordinatorTest : public ::testing::Test {
public:  // the case tables arrange the fakes through it
    async::ManualExecutor executor;
    CoordinatorJournal journal = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<RecordingStateProvider> state = std::make_shared<RecordingStateProvider>(journal);
    std::shared_ptr<ScriptedDecisionProvider> decisions = std::make_shared<ScriptedDecisionProvider>(journal);
    std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>(journal);
    std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>(journal);
    std::shared_ptr<MemoryStoreFake> memory = std::make_shared<MemoryStoreFake>(journal);

    // Besides gtest, some table-driven tests call this between rows to undo what a row arranged.
    // It restores the snapshot, the manifest and the decision alone; memory, recorded inputs and
    // planned failures carry over, so those tests clear them by hand.
    void SetUp() override {
        state->snapshot = snapshotJSON();
        state->manifest = manifestJSON();
        decisions->decide = [](const RuntimeDecisionInput&) { return decisionOf(playRequest("wave")); };
    }

    // Builds new Services over the same fakes on each call. Two coordinators made from two calls
    // therefore still share one memory store, which the overlap tests use. The pet id, policy,
    // capability report and host signals are left unset, and a test that needs them fills them in
    // before building its coordinator.
    RuntimeActionCoordinator::Services services() {
        RuntimeActionCoordinator::Services s;
        s.stateProvider = state;
        s.decisionProvider = decisions;
        s.reportProvider = reporter;
        s.installer = installer;
        // One fake fills both roles, so the manifests handed to the cache and the installs asked
        // for are recorded in the same object.
        s.installManifestCache = installer;
        s.memoryStore = memory;
        s.dateProvider = [] { return eventDate; };
        s.randomSampleProvider = [] { return 0.5; };
        return s;
    }

    // Runs one event from start to end on the manual executor. A failing event comes out of here
    // as an exception, which is why the failure tests wrap this call in failureOf. It suits events
    // that need no step in between; tests that cancel or overlap events spawn them instead.
    std::optional<ActionVersionInstallResult> run(RuntimeActionCoordinator& coordinator,
                                                  RuntimeEventKind kind = RuntimeEventKind::clickHead,
                                                  JSONObject payload = {}, JSONObject overrides = {},
                                                  bool resolvePlayback = true) {
        return runToCompletion(executor, coordinator.runEvent(kind, std::move(payload), std::move(overrides),
                                                              resolvePlayback));
    }

    // The count is checked with EXPECT because gtest's ASSERT macros work only in functions
    // returning void. At least one decision must have been recorded before the call, and loops
    // over cases clear the inputs first so that front() belongs to the current row.
    const RuntimeDecisionInput& onlyInput() {
        EXPECT_EQ(decisions->inputs.size(), 1u);
        return decisions->inputs.front();
    }
};

TEST_F(RuntimeActionCoordinatorTest, RunsAnEventThroughEveryStepInOrderAndHandsBackThePlayableAction) {
    auto capabilities = std::make_shared<FixedCapabilityReportProvider>(journal);
    capabilities->report = capabilityReport("from.provider");
    auto s = services();
    s.capabilityReportProvider = capabilities;
    // The captured journal lives in the lambda object and not in the coroutine's frame, so the
    // provider has to outlive the task it returns. Here the services and the coordinator are alive
    // until the run has ended.
    s.runtimeSignalProvider = [journal = journal]() -> async::Task<JSONObject> {
        journal->push_back("hostSignals");
        co_return JSONObject{};
    };
    s.randomSampleProvider = [journal = journal] {
        // Folds draws that follow one another into a single "sample" line, so eight draws do not
        // fill the expected journal. If another step came between two draws, a second "sample"
        // would appear. back() needs a line to look at, and the snapshot's line is there by then.
        if (journal->back() != "sample") journal->push_back("sample");
        return 0.5;
    };
    // Each reading of the clock writes a line, and the expected journal holds one "date". The
    // event is thus stamped once, and both reports carry that same time.
    s.dateProvider = [journal = journal] {
        journal->push_back("date");
        return eventDate;
    };
    // The write already names "wave" as the current action, and the event must still play it.
    // Whether an action is playing already is therefore judged by the memory read before the
    // decision, not by the memory after the merge.
    decisions->decide = [](const RuntimeDecisionInput&) {
        return decisionOf(playRequest("wave"), {{"runtime.currentActionId", "wave"}});
    };
    RuntimeActionCoordinator coordinator(s);

    const auto played = run(coordinator, RuntimeEventKind::clickHead, {{"zone", "head"}});

    // The order carries rules of its own: the writes are merged before the decision is reported,
    // the manifest is fetched only after that report, and it is cached before the install starts.
    EXPECT_EQ(*journal, (std::vector<std::string>{"snapshot", "capabilityReport", "hostSignals", "sample", "date",
                                                  "memory.snapshot", "decide", "memory.merge", "report", "manifest",
                                                  "cacheManifest", "install", "report"}));
    // The request: the snapshot's pet, state and action, the provider's report, the event stamped now.
    const auto& input = onlyInput();
    EXPECT_EQ(input.state, "idle");
    EXPECT_EQ(input.currentActionId, "idle_breathe");
    EXPECT_EQ(input.event.type, "click.head");
    EXPECT_EQ(input.event.payload, (JSONObject{{"zone", "head"}}));
    EXPECT_EQ(input.event.occurredAt, "2024-05-01T08:30:15.123Z");
    EXPECT_EQ(input.capabilityReport, capabilityReport("from.provider"));
    ASSERT_EQ(capabilities->calls.size(), 1u);
    EXPECT_EQ(capabilities->calls[0].first, "pet-a");
    // The provider is given the snapshot's report as its second argument, while the decision above
    // received the provider's answer. The two markers keep these apart.
    EXPECT_EQ(capabilities->calls[0].second, capabilityReport("from.snapshot"));

    EXPECT_EQ(memory->memory, (JSONObject{{"runtime.currentActionId", "wave"}}));
    EXPECT_EQ(state->manifestPetIds, std::vector<std::string>{"pet-a"});
    ASSERT_EQ(installer->cachedManifests.size(), 1u);
    EXPECT_EQ(installer->cachedManifests[0], (std::pair<std::string, JSONValue>{"pet-a", manifestJSON()}));
    EXPECT_EQ(installer->calls, (std::vector<FakeInstaller::Call>{{"pet-a", "wave", "v-wave"}}));

    // Reported twice: first without, then with what is played.
    ASSERT_EQ(reporter->inputs.size(), 2u);
    for (const auto& report : reporter->inputs) {
        EXPECT_EQ(report.petId, "pet-a");
        EXPECT_EQ(report.eventType, "click.head");
        EXPECT_EQ(report.occurredAt, "2024-05-01T08:30:15.123Z");
        EXPECT_EQ(report.decision.nextState, "reacting");
    }
    EXPECT_EQ(reporter->inputs[0].playedActionId, std::nullopt);
    EXPECT_EQ(reporter->inputs[0].playedActionVersionId, std::nullopt);
    EXPECT_EQ(reporter->inputs[1].playedActionId, "wave");
    EXPECT_EQ(reporter->inputs[1].playedActionVersionId, "v-wave");

    // The result joins two sources: the installer's ids and the request's playback settings. The
    // loop type comes from playbackMode, the duration is durationSeconds (3) rather than the
    // minimum (1.5), and the effects come from the decision itself.
    ASSERT_TRUE(played);
    EXPECT_EQ(played->actionId, "wave");
    EXPECT_EQ(played->actionVersionId, "v-wave");
    EXPECT_EQ(played->playbackChannel, "reaction");
    EXPECT_EQ(played->playbackLoopType, "oneshot");
    EXPECT_EQ(played->playbackPriority, 7);
    EXPECT_EQ(played->playbackInterruptible, false);
    EXPECT_EQ(played->playbackState, "reacting");
    EXPECT_EQ(played->playbackReturnPolicy, "return");
    EXPECT_EQ(played->playbackDurationSeconds, 3);
    EXPECT_EQ(played->runtimeEffects, decisionOf(std::nullopt).effects);
}

TEST_F(RuntimeActionCoordinatorTest, AnExplicitPetIdIsUsedEverywhereAndTheSnapshotReportServesWithoutAProvider) {
    // The selected pet is "pet-a", so a coordinator that followed the selection would show "idle"
    // and report "a". The status of "pet-b" has no current action, which must arrive as none and
    // not be borrowed from the other pet.
    state->snapshot = Object{
        {"selectedPetId", "pet-a"},
        {"runtimeStatusesByPetId",
         Object{{"pet-a", Object{{"state", "idle"}, {"capabilityReport", capabilityReport("a")}}},
                {"pet-b", Object{{"state", "resting"}, {"capabilityReport", capabilityReport("b")}}}}}};
    auto s = services();
    s.petId = "pet-b";
    RuntimeActionCoordinator coordinator(s);

    run(coordinator);

    EXPECT_EQ(onlyInput().state, "resting");
    EXPECT_EQ(onlyInput().capabilityReport, capabilityReport("b"));
    EXPECT_EQ(onlyInput().currentActionId, std::nullopt);
    EXPECT_EQ(state->manifestPetIds, std::vector<std::string>{"pet-b"});
    EXPECT_EQ(installer->calls, (std::vector<FakeInstaller::Call>{{"pet-b", "wave", "v-wave"}}));
    ASSERT_EQ(reporter->inputs.size(), 2u);
    EXPECT_EQ(reporter->inputs[0].petId, "pet-b");
}

TEST_F(RuntimeActionCoordinatorTest, AddsEightClampedRandomSamplesUnlessTheSnapshotCarriesThem) {
    // A policy that files its activity signal under the samples' name, so a snapshot can carry them.
    auto carrying = DesktopPolicyProvider::fallback();
    // The snapshot's activity signal now lands under the key the random samples use. Its value is
    // normalValue, since the snapshot's behavior settings are empty.
    carrying.policy.runtimeSignals.legacyNumericActivityLevel.signalKey = "runtime.randomSample";
    const double snapshotValue = carrying.policy.runtimeSignals.legacyNumericActivityLevel.normalValue;

    struct Case {
        std::string name;
        bool snapshotCarriesSamples;
        JSONObject hostSignals;
        JSONObject overrides;
        JSONValue expected;
        int expectedDraws;
    };
    // What the raw values below turn into. Finite ones are clamped to 0..1, so -1 becomes 0 and 2
    // becomes 1, while NaN and infinity both become 0; infinity does not clamp to 1. The values
    // already in range, such as 0.25 and 0.75, stay as they are.
    const Array drawn{0.0, 0.0, 1.0, 0.25, 0.0, 0.5, 1.0, 0.75};
    // Drawing depends on the snapshot alone. If it carries the key, nothing is drawn; if not,
    // eight samples are drawn even when an override replaces them afterwards, as in the last row
    // with 8 draws and an empty array as the result.
    const std::vector<Case> cases{
        {"drawn", false, {}, {}, drawn, 8},
        {"kept from the snapshot", true, {}, {}, snapshotValue, 0},
        {"host signal replaces the snapshot's", true, {{"runtime.randomSample", Array{0.125}}}, {}, Array{0.125}, 0},
        {"override replaces the host's", true,
         {{"runtime.randomSample", Array{0.125}}},
         {{"runtime.randomSample", 0.875}},
         0.875,
         0},
        {"override replaces drawn samples", false, {}, {{"runtime.randomSample", Array{}}}, Array{}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decisions->inputs.clear();
        auto s = services();
        if (c.snapshotCarriesSamples) s.policyProvider = carrying;
        const std::vector<double> raw{-1, notANumber, 2, 0.25, infinity, 0.5, 1, 0.75};
        // The counter is shared because the sample provider is copied along with the services; an
        // int captured by value would be counted in a copy the test cannot see.
        auto draws = std::make_shared<int>(0);
        // The remainder wraps the index, so a ninth draw would start again at -1 and show up as a
        // wrong count instead of reading past the eight values.
        s.randomSampleProvider = [raw, draws] { return raw[static_cast<std::size_t>((*draws)++) % raw.size()]; };
        s.runtimeSignalProvider = [signals = c.hostSignals]() -> async::Task<JSONObject> { co_return signals; };
        RuntimeActionCoordinator coordinator(s);

        run(coordinator, RuntimeEventKind::ambientTick, {}, c.overrides, false);

        EXPECT_EQ(onlyInput().signals.at("runtime.randomSample"), c.expected);
        EXPECT_EQ(*draws, c.expectedDraws);
    }
}

TEST_F(RuntimeActionCoordinatorTest, HostSignalsOverrideTheSnapshotsAndTheCallsOverridesOverrideBoth) {
    // The snapshot's activity signal under a name the host and the call also use.
    auto policy = DesktopPolicyProvider::fallback();
    policy.policy.runtimeSignals.legacyNumericActivityLevel.signalKey = "shared.signal";
    const double snapshotValue = policy.policy.runtimeSignals.legacyNumericActivityLevel.normalValue;
    // Held as a string so it can be a key in the tables below. The check on the next line pins its
    // text, so renaming the signal in the coordinator fails here.
    const std::string foreground = RuntimeActionCoordinator::foregroundWindowAvailableSignal;
    ASSERT_EQ(foreground, "desktop.foregroundWindow.available");

    struct Case {
        std::string name;
        JSONObject hostSignals;
        JSONObject overrides;
        JSONObject expected;  // these keys, with these values
        std::vector<std::string> absent;
    };
    // Signals are laid over one another by key: snapshot, then host, then the call's overrides. In
    // the fourth row "shared.signal" goes from the policy's value to "host" to "override". In the
    // first row the desktop signals must be missing, not filled with a default.
    const std::vector<Case> cases{
        {"snapshot only", {}, {}, {{"shared.signal", snapshotValue}}, {foreground, "user.idleDuration"}},
        {"host signals land",
         {{foreground, 1}, {"user.idleDuration", 42}, {"behavior.activityLevel", "calm"}},
         {},
         {{foreground, 1}, {"user.idleDuration", 42}, {"behavior.activityLevel", "calm"}, {"shared.signal", snapshotValue}},
         {}},
        {"host replaces the snapshot", {{"shared.signal", "host"}}, {}, {{"shared.signal", "host"}}, {}},
        {"override replaces host and snapshot",
         {{"shared.signal", "host"}, {foreground, 1}},
         {{"shared.signal", "override"}, {foreground, 0}, {"locomotion.directionX", -1}},
         {{"shared.signal", "override"}, {foreground, 0}, {"locomotion.directionX", -1}},
         {}},
        {"override without host signals", {}, {{foreground, 1}}, {{foreground, 1}, {"shared.signal", snapshotValue}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decisions->inputs.clear();
        auto s = services();
        s.policyProvider = policy;
        // Rows without host signals leave the provider unset, so they also check that the
        // coordinator manages without one. The random-sample test above covers the other form, a
        // provider that returns nothing.
        if (!c.hostSignals.empty()) {
            s.runtimeSignalProvider = [signals = c.hostSignals]() -> async::Task<JSONObject> { co_return signals; };
        }
        RuntimeActionCoordinator coordinator(s);

        run(coordinator, RuntimeEventKind::locomotionWindowTopStroll, {}, c.overrides, false);

        const auto& signals = onlyInput().signals;
        // Compares the listed keys and not the whole object, because the input also carries
        // signals no row names, such as the random samples.
        for (const auto& [key, value] : c.expected) {
            ASSERT_TRUE(signals.contains(key)) << key;
            EXPECT_EQ(signals.at(key), value) << key;
        }
        for (const auto& key : c.absent) EXPECT_FALSE(signals.contains(key)) << key;
    }
}

TEST_F(RuntimeActionCoordinatorTest, TheMemorysStateAndCurrentActionWinOverTheSnapshots) {
    struct Case {
        std::string name;
        JSONObject memory;
        std::string expectedState;
        std::optional<std::string> expectedCurrent;
    };
    // The two keys treat unusable values differently. A state that is not a text falls back to the
    // snapshot, so 3 gives "playing". For the current action the key's presence is enough: null or
    // 5 means no action is playing, and the snapshot's "idle_breathe" is not used.
    const std::vector<Case> cases{
        {"empty memory", {}, "playing", "idle_breathe"},
        {"memory state", {{"runtime.state", "do_not_disturb"}}, "do_not_disturb", "idle_breathe"},
        {"memory state not a text", {{"runtime.state", 3}}, "playing", "idle_breathe"},
        {"memory action", {{"runtime.currentActionId", "sit"}}, "playing", "sit"},
        {"memory action null", {{"runtime.currentActionId", nullptr}}, "playing", std::nullopt},
        {"memory action not a text", {{"runtime.currentActionId", 5}}, "playing", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decisions->inputs.clear();
        state->snapshot = snapshotJSON("playing", "idle_breathe");
        memory->memory = c.memory;
        RuntimeActionCoordinator coordinator(services());

        run(coordinator, RuntimeEventKind::ambientTick, {}, {}, false);

        EXPECT_EQ(onlyInput().state, c.expectedState);
        EXPECT_EQ(onlyInput().currentActionId, c.expectedCurrent);
        // The decision gets the memory as stored, including values the coordinator could not use
        // itself, such as the number under "runtime.state".
        EXPECT_EQ(onlyInput().memory, c.memory);
    }
}

TEST_F(RuntimeActionCoordinatorTest, EventsWithNothingNewToPlayStopAfterRecordingAndReporting) {
    struct Case {
        std::string name;
        std::optional<RuntimePlayRequest> request;
        bool resolvePlayback;
        JSONObject memoryBefore;
        std::vector<std::string> expectedJournal;
        std::string expectedFailure;  // "" for an absent result
    };
    // The shortest journal of an event that gets as far as a decision. There are no lines for
    // samples or the date, because the fixture's plain providers do not write to the journal.
    const std::vector<std::string> recorded{"snapshot", "memory.snapshot", "decide", "memory.merge", "report"};
    auto withManifest = recorded;
    withManifest.insert(withManifest.end(), {"manifest", "cacheManifest"});
    auto other = playRequest("wave");
    other.type = "moveWindow";
    // These rows show where an event ends. The first three stop after the report without asking
    // for the manifest. The fourth needs the manifest to find that neither "jump" nor "dance" is
    // bound. The last one fails, but only after its decision has been merged and reported.
    const std::vector<Case> cases{
        {"no request", std::nullopt, true, {}, recorded, ""},
        {"playback not resolved", playRequest("wave"), false, {}, recorded, ""},
        {"already playing it", playRequest("wave"), true, {{"runtime.currentActionId", "wave"}}, recorded, ""},
        {"neither the action nor its fallback has a version", playRequest("jump", "dance"), true, {}, withManifest,
         ""},
        {"unsupported request", other, true, {}, recorded, "runtime_request_unsupported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal->clear();
        reporter->inputs.clear();
        memory->memory = c.memoryBefore;
        decisions->decide = [request = c.request](const RuntimeDecisionInput&) {
            // The write has nothing to do with playback. It shows the merge happens even when
            // nothing is played, and since it records no active playback, the failing row causes
            // no second decision.
            return decisionOf(request, {{"interaction.lastAt", "now"}});
        };
        RuntimeActionCoordinator coordinator(services());

        if (c.expectedFailure.empty()) {
            EXPECT_EQ(run(coordinator, RuntimeEventKind::clickHead, {}, {}, c.resolvePlayback), std::nullopt);
        } else {
            const auto failure = failureOf([&] { run(coordinator); });
            EXPECT_EQ(failure.code, c.expectedFailure);
            EXPECT_EQ(failure.message, "Runtime request is not supported");
        }
        EXPECT_EQ(*journal, c.expectedJournal);
        EXPECT_EQ(memory->memory.at("interaction.lastAt"), "now");
        ASSERT_EQ(reporter->inputs.size(), 1u);
        EXPECT_EQ(reporter->inputs[0].playedActionId, std::nullopt);
        EXPECT_TRUE(installer->calls.empty());
    }
}

TEST_F(RuntimeActionCoordinatorTest, FallsBackToTheRequestsFallbackActionOnlyWhenThePreferredOneHasNoVersion) {
    // "jump" has no binding in the manifest and "walk" has "v-walk". The install, the result and
    // the second report must then all name "walk", not the action first asked for.
    decisions->decide = [](const RuntimeDecisionInput&) { return decisionOf(playRequest("jump", "walk")); };
    RuntimeActionCoordinator coordinator(services());

    const auto played = run(coordinator);

    ASSERT_TRUE(played);
    EXPECT_EQ(played->actionId, "walk");
    EXPECT_EQ(installer->calls, (std::vector<FakeInstaller::Call>{{"pet-a", "walk", "v-walk"}}));
    ASSERT_EQ(reporter->inputs.size(), 2u);
    EXPECT_EQ(reporter->inputs[1].playedActionId, "walk");
}

TEST_F(RuntimeActionCoordinatorTest, ReadsTheManifestWithTheCompiledInPolicyNotThePetsOwn) {
    auto renamed = DesktopPolicyProvider::fallback();
    // The manifest still files its bindings under "currentBindings". If the coordinator read it
    // with this renamed policy, it would look under "bindings" and find no version for "wave".
    renamed.policy.manifestCompatibility.installManifest.currentBindingsFieldName = "bindings";
    auto s = services();
    s.policyProvider = renamed;
    RuntimeActionCoordinator coordinator(s);

    const auto played = run(coordinator);

    ASSERT_TRUE(played);
    EXPECT_EQ(played->actionVersionId, "v-wave");
}

TEST_F(RuntimeActionCoordinatorTest, FailuresPropagateAndTheMemoryWritesStayOnceMerged) {
    struct Case {
        std::string name;
        std::function<void(RuntimeActionCoordinatorTest&)> arrange;
        std::string expectedCode;
        bool expectMerged;
        std::size_t expectedReports;
    };
    // The rows follow the order of an event's steps. What fails before the merge leaves no write
    // and no report; what fails later leaves the write in place, as nothing is rolled back. The
    // report counts include the failing one: a failure of the second report gives 2.
    const std::vector<Case> cases{
        {"invalid snapshot", [](auto& t) { t.state->snapshot = Object{{"selectedPetId", "pet-a"}}; },
         "runtime_snapshot_invalid", false, 0},
        {"decision fails",
         [](auto& t) {
             t.decisions->decide = [](const RuntimeDecisionInput&) -> RuntimeDecision {
                 throw DesktopBridgeFailure("runtime_core_failed", "Runtime core failed");
             };
         },
         "runtime_core_failed", false, 0},
        {"first report fails", [](auto& t) { t.reporter->failingCall = 0; }, "report_failed", true, 1},
        {"manifest invalid", [](auto& t) { t.state->manifest = Object{{"currentBindings", 3}}; },
         "install_manifest_invalid", true, 1},
        {"install fails", [](auto& t) { t.installer->failingActionIds = {"wave"}; }, "install_failed", true, 1},
        {"second report fails", [](auto& t) { t.reporter->failingCall = 1; }, "report_failed", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows change the snapshot, manifest or decision, so these are restored first. The default
        // decision has to be set before c.arrange runs, or it would overwrite the failing one that
        // a row puts in.
        SetUp();
        memory->memory.clear();
        reporter->inputs.clear();
        reporter->failingCall.reset();
        installer->failingActionIds.clear();
        decisions->decide = [](const RuntimeDecisionInput&) {
            return decisionOf(playRequest("wave"), {{"click.count", 1}});
        };
        c.arrange(*this);
        RuntimeActionCoordinator coordinator(services());

        const auto failure = failureOf([&] { run(coordinator); });

        EXPECT_EQ(failure.code, c.expectedCode);
        EXPECT_EQ(memory->memory.contains("click.count"), c.expectMerged);
        EXPECT_EQ(reporter->inputs.size(), c.expectedReports);
    }
}

// The core records a decided action as playing in the memory it writes. When that action never reaches the
// caller to play (no version installed, an install or report failure, a request it cannot serve), the core hears
// "playback.finished" for it, so the record does not keep lower-priority decisions out.
TEST_F(RuntimeActionCoordinatorTest, ADecidedActionThatNeverReachesThePetIsFinishedForTheCore) {
    struct Case {
        std::string name;
        std::function<void(RuntimeActionCoordinatorTest&)> arrange;
        std::string expectedFailure;  // "" for an absent or played result
        bool plays;
    };
    // Copied into the row's lambdas by value, because they run long after the table has been
    // built.
    auto moveWindow = playRequest("wave");
    moveWindow.type = "moveWindow";
    const std::vector<Case> cases{
        {"no version of the action or its fallback",
         [](auto& t) { t.state->manifest = Object{{"currentBindings", Object{{"idle_breathe", "v-idle"}}}}; }, "",
         false},
        {"the install fails", [](auto& t) { t.installer->failingActionIds = {"wave"}; }, "install_failed", false},
        {"the manifest is invalid", [](auto& t) { t.state->manifest = Object{{"currentBindings", 3}}; },
         "install_manifest_invalid", false},
        {"the played report fails", [](auto& t) { t.reporter->failingCall = 1; }, "report_failed", false},
        {"a request of another type",
         [moveWindow](auto& t) {
             t.decisions->decide = [moveWindow](const RuntimeDecisionInput& input) {
                 // The follow-up event goes through this same function. Without the branch it
                 // would be answered with another moveWindow request instead of the end of the
                 // playback.
                 if (input.event.type == "playback.finished") {
                     return decisionOf(std::nullopt, {{"runtime.activePlayback", JSONValue()}});
                 }
                 return decisionOf(moveWindow, {{"runtime.activePlayback", Object{{"actionId", "wave"}}}});
             };
         },
         "runtime_request_unsupported", false},
        {"it plays", [](auto&) {}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        memory->memory.clear();
        decisions->inputs.clear();
        reporter->inputs.clear();
        reporter->failingCall.reset();
        installer->failingActionIds.clear();
        decisions->decide = [](const RuntimeDecisionInput& input) {
            if (input.event.type == "playback.finished") {
                // A record is cleared by writing null under its key, not by removing the key. That
                // is why the check at the end reads the key with at() and compares it with an
                // empty JSONValue.
                return decisionOf(std::nullopt, {{"runtime.activePlayback", JSONValue()},
                                                 {"runtime.currentActionId", JSONValue()},
                                                 {"runtime.state", "idle"}});
            }
            return decisionOf(playRequest("wave"), {{"runtime.activePlayback", Object{{"actionId", "wave"}}},
                                                    {"runtime.currentActionId", "wave"},
                                                    {"runtime.state", "reacting"}});
        };
        c.arrange(*this);
        RuntimeActionCoordinator coordinator(services());

        std::optional<ActionVersionInstallResult> played;
        // The row without a version ends quietly with no result, while the other unplayed rows
        // must still throw their first failure. The follow-up event may not swallow or replace it.
        if (c.expectedFailure.empty()) {
            played = run(coordinator);
        } else {
            EXPECT_EQ(failureOf([&] { run(coordinator); }).code, c.expectedFailure);
        }
        EXPECT_EQ(played.has_value(), c.plays);
        if (c.plays) {
            // A played action stays recorded as active. One decision input means the coordinator
            // did not finish it by itself.
            ASSERT_EQ(decisions->inputs.size(), 1u);
            EXPECT_EQ(memory->memory.at("runtime.activePlayback"), JSONValue(Object{{"actionId", "wave"}}));
            continue;
        }
        // The first input is the click, the second the coordinator's own "playback.finished". Its
        // payload names the action that was decided, so the core can tell which record to end.
        ASSERT_EQ(decisions->inputs.size(), 2u);
        const auto& finished = decisions->inputs[1];
        EXPECT_EQ(finished.event.type, "playback.finished");
        EXPECT_EQ(finished.event.payload, (JSONObject{{"actionId", "wave"}}));
        EXPECT_EQ(memory->memory.at("runtime.activePlayback"), JSONValue());
    }
}

// What the core did not record as playing, or already plays, needs no finishing.
TEST_F(RuntimeActionCoordinatorTest, NothingRecordedAsNewlyPlayingIsFinished) {
    struct Case {
        std::string name;
        JSONObject writes;
        JSONObject memoryBefore;
    };
    // In the first two rows the memory after the merge holds no active playback, so the failed
    // install leaves nothing to end. In the third the record belongs to a "wave" that was playing
    // before the event, and finishing it would end a playback that is still going on.
    const std::vector<Case> cases{
        {"no record written", {{"interaction.lastAt", "now"}}, {}},
        {"the record cleared", {{"runtime.activePlayback", JSONValue()}}, {}},
        {"already playing it", {{"runtime.activePlayback", Object{{"actionId", "wave"}}}},
         {{"runtime.currentActionId", "wave"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memory->memory = c.memoryBefore;
        decisions->inputs.clear();
        installer->failingActionIds = {"wave"};
        decisions->decide = [writes = c.writes](const RuntimeDecisionInput&) {
            return decisionOf(playRequest("wave"), writes);
        };
        RuntimeActionCoordinator coordinator(services());
        // With an empty memory the event gets as far as the install, which fails. The row that
        // already plays "wave" stops before the install, so the planned failure is not reached and
        // the result is none.
        if (c.memoryBefore.empty()) {
            EXPECT_EQ(failureOf([&] { run(coordinator); }).code, "install_failed");
        } else {
            EXPECT_EQ(run(coordinator), std::nullopt);
        }
        EXPECT_EQ(decisions->inputs.size(), 1u);
    }
}

// Holds every install until the test opens its gate, then installs through the fake. With
// `stopsAtCancellation` the install looks at its task's cancellation once let through, as a download does.
class HeldInstaller final : public ActionVersionInstalling {
public:
    // Wraps the fixture's installer, so failingActionIds and the recorded calls work as usual once
    // the gate is open.
    explicit HeldInstaller(std::shared_ptr<FakeInstaller> installer) : installer_(std::move(installer)) {}

    Gate gate;
    bool stopsAtCancellation = false;

    // The strings are taken by value: the coroutine waits at the gate, and its frame has to own
    // them until they are passed on. Without the flag a cancel goes unnoticed here and the wrapped
    // install's own outcome comes out.
    async::Task<ActionVersionInstallResult> install(std::string petId, std::string actionId,
                                                    std::string actionVersionId) override {
        co_await gate;
        if (stopsAtCancellation) co_await async::checkCancellation();
        co_return co_await installer_->install(std::move(petId), std::move(actionId), std::move(actionVersionId));
    }

private:
    std::shared_ptr<FakeInstaller> installer_;
};

// Whoever cancels an event has taken the pet over (a newer interaction, or a stop that saves the memory next):
// the cancelled event's action, which will never play, is theirs to settle. Its late end runs no
// "playback.finished" through the core, so nothing decides, writes the memory or reports after the cancel.
TEST_F(RuntimeActionCoordinatorTest, ACancelledEventsActionIsNotFinishedForTheCore) {
    struct Case {
        std::string name;
        bool stopsAtCancellation;  // else the install ignores the cancel and fails on its own
    };
    for (const auto& c : std::vector<Case>{{"the install fails after the cancel", false},
                                           {"the install stops at the cancel", true}}) {
        SCOPED_TRACE(c.name);
        memory->memory.clear();
        decisions->inputs.clear();
        reporter->inputs.clear();
        installer->failingActionIds = {"wave"};
        decisions->decide = [](const RuntimeDecisionInput& input) {
            if (input.event.type == "playback.finished") {
                return decisionOf(std::nullopt, {{"runtime.activePlayback", JSONValue()},
                                                 {"runtime.currentActionId", JSONValue()},
                                                 {"runtime.state", "idle"}});
            }
            return decisionOf(playRequest("wave"), {{"runtime.activePlayback", Object{{"actionId", "wave"}}},
                                                    {"runtime.currentActionId", "wave"},
                                                    {"runtime.state", "reacting"}});
        };
        auto held = std::make_shared<HeldInstaller>(installer);
        held->stopsAtCancellation = c.stopsAtCancellation;
        auto s = services();
        s.installer = held;
        RuntimeActionCoordinator coordinator(std::move(s));

        auto event = async::spawn(executor, coordinator.runEvent(RuntimeEventKind::clickHead, {}, {}, true));
        executor.runUntilIdle();
        // One waiting install proves that the event has decided, merged and sent its first report,
        // so the cancel below hits it in the middle of the install.
        ASSERT_EQ(held->gate.waiting(), 1u);
        // Cancel first, then open the gate, with no executor run in between. In the other order
        // the install could fail while the event was still wanted, and "playback.finished" would
        // rightly follow.
        event.cancel();
        held->gate.open();
        executor.runUntilIdle();

        ASSERT_TRUE(event.isDone());
        if (c.stopsAtCancellation) {
            EXPECT_THROW(event.result(), async::TaskCancelled);
        } else {
            EXPECT_EQ(failureOf([&] { event.result(); }).code, "install_failed");
        }
        // The click's decision, made before the cancel, and nothing after it.
        EXPECT_EQ(decisions->inputs.size(), 1u);
        EXPECT_EQ(reporter->inputs.size(), 1u);
        // The record the click wrote is still there. A follow-up decision would have replaced it
        // with null and the current action with it.
        EXPECT_EQ(memory->memory.at("runtime.activePlayback"), JSONValue(Object{{"actionId", "wave"}}));
        EXPECT_EQ(memory->memory.at("runtime.currentActionId"), JSONValue("wave"));
    }
}

TEST(RuntimeActionCoordinatorHelpersTest, LocomotionOverridesClampWhatTheyAreGiven) {
    struct Case {
        std::string direction;
        double distance, duration;
        double directionX, expectedDistance, expectedDuration, left, right;
    };
    // Only the exact text "left" means left; "up" and "Left" both count as right, giving direction
    // 1 and canMoveRight 1. Negative and non-finite numbers become 0, so -5, NaN and both
    // infinities end up the same.
    const std::vector<Case> cases{
        {"left", 120, 3.5, -1, 120, 3.5, 1, 0},
        {"right", 0, 2, 1, 0, 2, 0, 1},
        {"up", -5, notANumber, 1, 0, 0, 0, 1},
        {"Left", infinity, -infinity, 1, 0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction);
        EXPECT_EQ(RuntimeActionCoordinator::locomotionSignalOverrides(c.direction, c.distance, c.duration),
                  (JSONObject{{"locomotion.directionX", c.directionX},
                              {"locomotion.distance", c.expectedDistance},
                              {"locomotion.duration", c.expectedDuration},
                              {"locomotion.canMoveLeft", c.left},
                              {"locomotion.canMoveRight", c.right}}));
    }
}

// An empty id is treated like a missing one: the payload then has no "actionId" key at all, rather
// than one with an empty text.
TEST(RuntimeActionCoordinatorHelpersTest, CompletionPayloadNamesOnlyARealAction) {
    EXPECT_EQ(RuntimeActionCoordinator::completionPayload("wave"), (JSONObject{{"actionId", "wave"}}));
    EXPECT_EQ(RuntimeActionCoordinator::completionPayload(""), JSONObject{});
    EXPECT_EQ(RuntimeActionCoordinator::completionPayload(std::nullopt), JSONObject{});
}

// ---- One pet's memory: read, decide and merge of two events never interleave ----

// Each decision counts one up from the memory it was given; "slow" events take longer to decide.
RuntimeDecision countingDecision(const RuntimeDecisionInput& input) {
    double count = 0;
    if (const auto found = input.memory.find("test.count"); found != input.memory.end() && found->second.number()) {
        count = *found->second.number();
    }
    // Writes a total, not an increment, which makes a lost write visible. If two events both read
    // 0, both write 1 and the count ends at 1; when they take turns the second reads 1 and writes
    // 2. A missing or non-numeric count starts from 0.
    return decisionOf(std::nullopt, {{"test.count", count + 1}});
}

// The event that starts first takes 2 to decide and others take 1, so without turns the later
// event would merge first.
double slowFirst(const RuntimeDecisionInput& input) { return input.event.payload.contains("slow") ? 2.0 : 1.0; }

TEST_F(RuntimeActionCoordinatorTest, TwoEventsOfOnePetNeverLoseEachOthersMemoryWrites) {
    decisions->decide = countingDecision;
    decisions->delay = slowFirst;  // the first event's decision comes back last
    struct Case {
        std::string name;
        bool separateCoordinators;  // the runner's and the scheduler's copies, built apart
    };
    for (const auto& c : std::vector<Case>{{"one coordinator", false}, {"two over one store", true}}) {
        SCOPED_TRACE(c.name);
        memory->memory.clear();
        decisions->inputs.clear();
        auto first = std::make_shared<RuntimeActionCoordinator>(services());
        // Two coordinators over the same store must also take turns, so the turn has to belong to
        // the store and not to the coordinator object.
        auto second = c.separateCoordinators ? std::make_shared<RuntimeActionCoordinator>(services()) : first;

        auto slow = async::spawn(executor, first->runEvent(RuntimeEventKind::ambientTick, {{"slow", true}}, {}, true));
        auto quick = async::spawn(executor, second->runEvent(RuntimeEventKind::clickHead, {}, {}, true));
        executor.runUntilIdle();
        // Taking turns needs 2 + 1 = 3, so 10 is enough for both events to end.
        executor.advanceBy(10);

        ASSERT_TRUE(slow.isDone());
        ASSERT_TRUE(quick.isDone());
        EXPECT_EQ(memory->memory.at("test.count"), 2);
        // The second event decided from the first one's writes.
        ASSERT_EQ(decisions->inputs.size(), 2u);
        EXPECT_EQ(decisions->inputs[1].event.type, "click.head");
        EXPECT_EQ(decisions->inputs[1].memory, (JSONObject{{"test.count", 1}}));
    }
}

// The pet's real memory store, whose file is written on an executor that does not run until the test lets it:
// the decision is answered with the save held up, the next event reads the memory it left, and the save then
// writes the latest drive.
TEST_F(RuntimeActionCoordinatorTest, TheDecisionIsAnsweredWhileItsMemorySaveIsHeldUp) {
    TempDirectory folder;
    const auto file = folder / "pet-a" / "runtime-memory.v1.json";
    auto disk = std::make_shared<async::ManualExecutor>();
    // Built with the aliasing constructor from an empty pointer: it points at the fixture's
    // executor without owning it, so the store cannot delete a member of the test.
    const std::shared_ptr<async::Executor> storeExecutor(std::shared_ptr<void>(), &executor);
    auto store = std::make_shared<RuntimeMemoryStore>(file, 0, storeExecutor, [] { return eventDate; }, disk);
    decisions->decide = [](const RuntimeDecisionInput& input) {
        const double count = input.memory.contains("test.count") ? *input.memory.at("test.count").number() : 0;
        // Event 1 reads no count and writes 1 and eventDate + 600; event 2 reads 1 and writes 2
        // and eventDate + 1200. The second time is the one the restarted store must show.
        return decisionOf(std::nullopt, {{"test.count", count + 1},
                                         {"drive.sleepiness.nextSleepAllowedAt", eventDate + 600 * (count + 1)}});
    };
    auto s = services();
    s.memoryStore = store;
    RuntimeActionCoordinator coordinator(std::move(s));

    for (int event = 1; event <= 2; ++event) {
        SCOPED_TRACE(event);
        EXPECT_EQ(run(coordinator, RuntimeEventKind::ambientTick, {}, {}, false), std::nullopt);
        EXPECT_EQ(reporter->inputs.size(), static_cast<std::size_t>(event));
        // The event has been reported while the file does not exist yet, so a run does not wait
        // for the disk. The disk executor is not run until after the loop.
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_EQ(decisions->inputs.back().memory.at("test.count"), JSONValue(1));

    // The disk executor writes the file first; then the main executor runs whatever the store
    // continues with afterwards. The new store below has to find the finished file.
    disk->runUntilIdle();
    executor.runUntilIdle();
    RuntimeMemoryStore restarted(file, 0, storeExecutor, [] { return eventDate; });
    const JSONObject saved = runToCompletion(executor, restarted.snapshot());
    // Comparing the whole object shows two things: the later of the two times was written, and
    // "test.count" is not kept across a restart, although the second event could read it from the
    // running store.
    EXPECT_EQ(saved, (JSONObject{{"drive.sleepiness.nextSleepAllowedAt", JSONValue(eventDate + 1200)}}));
}

TEST_F(RuntimeActionCoordinatorTest, AMemoryUpdateFromOutsideWaitsForTheEventInFlight) {
    // An event that started under do-not-disturb decides it again; the switch-off's update comes meanwhile.
    decisions->decide = [](const RuntimeDecisionInput&) {
        RuntimeDecision decision = decisionOf(std::nullopt);
        decision.memoryWrites = {{"runtime.state", JSONValue("do_not_disturb")}};
        return decision;
    };
    decisions->delay = [](const RuntimeDecisionInput&) { return 1.0; };
    auto coordinator = std::make_shared<RuntimeActionCoordinator>(services());
    auto event = async::spawn(executor, coordinator->runEvent(RuntimeEventKind::ambientTick, {}, {}, true));
    executor.runUntilIdle();
    std::vector<JSONObject> seen;
    // Called with the memory at the moment the update gets its turn. Recording that argument shows
    // which writes had landed by then.
    const auto writesFor = [&seen](const JSONObject& current) {
        seen.push_back(current);
        return JSONObject{{"runtime.state", JSONValue("idle")}};
    };
    auto update = async::spawn(executor, RuntimeActionCoordinator::updateMemory(memory, writesFor));
    executor.runUntilIdle();
    EXPECT_TRUE(seen.empty()) << "the update waits for the event's turn";
    executor.advanceBy(2);
    ASSERT_TRUE(event.isDone());
    ASSERT_TRUE(update.isDone());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front().at("runtime.state"), JSONValue("do_not_disturb"));
    // The update has the last word because it ran after the event's merge. Had it gone first, the
    // event's late write would have put "do_not_disturb" back.
    EXPECT_EQ(memory->memory.at("runtime.state"), JSONValue("idle"));
}

TEST_F(RuntimeActionCoordinatorTest, PetsWithTheirOwnMemoryDecideSideBySide) {
    decisions->decide = countingDecision;
    decisions->delay = slowFirst;
    auto otherMemory = std::make_shared<MemoryStoreFake>(journal);
    auto s = services();
    // The store is the one difference. Both coordinators run for the snapshot's "pet-a", so the
    // turn depends on which store is used and not on the pet's id.
    s.memoryStore = otherMemory;
    RuntimeActionCoordinator petA(services());
    RuntimeActionCoordinator petB(s);

    auto slow = async::spawn(executor, petA.runEvent(RuntimeEventKind::ambientTick, {{"slow", true}}, {}, true));
    auto quick = async::spawn(executor, petB.runEvent(RuntimeEventKind::ambientTick, {}, {}, true));
    executor.runUntilIdle();
    EXPECT_EQ(decisions->inputs.size(), 2u);  // both asked before either answered

    executor.advanceBy(1);
    EXPECT_TRUE(quick.isDone());
    EXPECT_FALSE(slow.isDone());
    executor.advanceBy(1);
    EXPECT_TRUE(slow.isDone());
    EXPECT_EQ(memory->memory.at("test.count"), 1);
    EXPECT_EQ(otherMemory->memory.at("test.count"), 1);
}

TEST_F(RuntimeActionCoordinatorTest, ACancelledEventGivesUpItsTurnOnTheMemory) {
    decisions->decide = countingDecision;
    decisions->delay = [](const RuntimeDecisionInput& input) { return input.event.payload.contains("slow") ? 100.0 : 1.0; };
    // Built once for both rows. A turn that was not given back in the first row would leave the
    // events of the second one waiting.
    RuntimeActionCoordinator coordinator(services());

    struct Case {
        std::string name;
        bool cancelHolder;  // else the one waiting behind it
    };
    for (const auto& c : std::vector<Case>{{"holder cancelled", true}, {"waiter cancelled", false}}) {
        SCOPED_TRACE(c.name);
        memory->memory.clear();
        decisions->inputs.clear();
        auto holder = async::spawn(executor, coordinator.runEvent(RuntimeEventKind::ambientTick, {{"slow", true}}, {}, true));
        auto waiter = async::spawn(executor, coordinator.runEvent(RuntimeEventKind::clickHead, {}, {}, true));
        auto third = async::spawn(executor, coordinator.runEvent(RuntimeEventKind::drop, {}, {}, true));
        executor.runUntilIdle();
        // All three events are started, but only the holder has been asked for a decision; the
        // other two are lined up behind it.
        ASSERT_EQ(decisions->inputs.size(), 1u);

        (c.cancelHolder ? holder : waiter).cancel();
        executor.runUntilIdle();
        // Longer than the slow decision (100) and a quick one (1) after it. With the holder
        // cancelled there are 3 inputs, since it had already asked, and with the waiter cancelled
        // there are 2, since it never got that far. The count is 2 both times.
        executor.advanceBy(200);

        EXPECT_TRUE(holder.isDone());
        EXPECT_TRUE(waiter.isDone());
        EXPECT_TRUE(third.isDone());
        // Whoever was cancelled never merged; the two others each counted one, the later from the earlier.
        EXPECT_EQ(decisions->inputs.size(), c.cancelHolder ? 3u : 2u);
        EXPECT_EQ(memory->memory.at("test.count"), 2);
    }
}

TEST_F(RuntimeActionCoordinatorTest, AnEventWhoseExecutorIsGoneStillPassesTheTurnOn) {
    decisions->decide = countingDecision;
    decisions->delay = slowFirst;
    RuntimeActionCoordinator coordinator(services());
    // Held by pointer so that it can be destroyed in the middle of the test, while an event
    // spawned on it is still waiting.
    auto doomed = std::make_unique<async::ManualExecutor>();

    auto holder = async::spawn(executor, coordinator.runEvent(RuntimeEventKind::ambientTick, {{"slow", true}}, {}, true));
    executor.runUntilIdle();
    auto orphan = async::spawn(*doomed, coordinator.runEvent(RuntimeEventKind::clickHead, {}, {}, true));
    // Lets the orphan reach the line before the last event is spawned, so the turn has to pass
    // through it.
    doomed->runUntilIdle();
    auto last = async::spawn(executor, coordinator.runEvent(RuntimeEventKind::drop, {}, {}, true));
    executor.runUntilIdle();
    doomed.reset();  // the orphan is handed the turn but can never run to take it

    executor.advanceBy(10);

    EXPECT_TRUE(holder.isDone());
    EXPECT_TRUE(orphan.isDone());
    ASSERT_TRUE(last.isDone());
    // The orphan ends without having decided. The holder and the last event make up the two
    // decisions, and the last one counts from the holder's write.
    EXPECT_EQ(decisions->inputs.size(), 2u);
    EXPECT_EQ(memory->memory.at("test.count"), 2);
}

// ---- The same on real threads: two actors' events over one pool, some cancelled while they wait ----

class ConstantSnapshotProvider final : public RuntimeStateProviding {
public:
    async::Task<JSONValue> getSnapshot() override { co_return snapshotJSON(); }
    async::Task<JSONValue> getInstallManifest(std::string) override { co_return manifestJSON(); }
};

// Decides on the pool, so every event leaves its strand and comes back while holding the memory.
class PoolCountingDecisionProvider final : public RuntimeDecisionProviding {
public:
    // Keeps a reference to the pool, so the pool must outlive the provider. In the test below the
    // pool is declared first and destroyed last.
    explicit PoolCountingDecisionProvider(async::Executor& pool) : pool_(pool) {}
    async::Task<RuntimeDecision> decideRuntime(RuntimeDecisionInput input) override {
        auto decide = [input = std::move(input)] { return countingDecision(input); };  // named: GCC 12 frees a temporary one twice
        co_return co_await async::runBlocking(pool_, std::move(decide));
    }

private:
    async::Executor& pool_;
};

class SilentReporter final : public RuntimeDecisionReporting {
public:
    async::Task<RuntimeDecisionReportResult> reportRuntimeDecision(RuntimeDecisionReportInput input) override {
        co_return RuntimeDecisionReportResult{true, std::nullopt, input.decision.nextState};
    }
};

// The lock covers a single read or a single merge, not the two together. Two events that both read
// before either one merged would still lose a count, so the ordering between them is left for the
// coordinator to keep.
class LockedMemoryStore final : public RuntimeMemoryStoring {
public:
    async::Task<JSONObject> snapshot() override {
        // Nothing is awaited while the lock is held, so it is released on the thread that took it,
        // and before the waiting coroutine goes on.
        std::lock_guard lock(mutex_);
        co_return memory_;
    }
    async::Task<void> merge(JSONObject writes) override {
        std::lock_guard lock(mutex_);
        for (auto& [key, value] : writes) memory_.insert_or_assign(key, std::move(value));
        co_return;
    }
    async::Task<void> flush() override { co_return; }
    async::Task<void> finishActivePlayback(std::optional<std::string>) override { co_return; }
    JSONObject memory() {
        std::lock_guard lock(mutex_);
        return memory_;
    }

private:
    std::mutex mutex_;
    JSONObject memory_;
};

TEST(RuntimeActionCoordinatorThreadsTest, EventsFromTwoActorsOnAPoolCountEveryMergedWrite) {
    async::ThreadPool pool("coordinator-test", 4);
    // Two serial executors stand for two actors: each runs its own work in order, while the pool
    // can run both at once on its four threads.
    async::SerialExecutor runner(pool);
    async::SerialExecutor scheduler(pool);
    auto memory = std::make_shared<LockedMemoryStore>();
    // Each call makes new providers but passes on the same memory, so the two coordinators meet
    // only there. No installer is set: the events are run without resolving playback, and their
    // decisions carry no request.
    auto services = [&] {
        RuntimeActionCoordinator::Services s;
        s.stateProvider = std::make_shared<ConstantSnapshotProvider>();
        s.decisionProvider = std::make_shared<PoolCountingDecisionProvider>(pool);
        s.reportProvider = std::make_shared<SilentReporter>();
        s.memoryStore = memory;
        return s;
    };
    auto runnerCoordinator = std::make_shared<RuntimeActionCoordinator>(services());
    auto schedulerCoordinator = std::make_shared<RuntimeActionCoordinator>(services());

    std::vector<async::TaskHandle<std::optional<ActionVersionInstallResult>>> events;
    for (int i = 0; i < 60; ++i) {
        auto& coordinator = i % 2 ? runnerCoordinator : schedulerCoordinator;
        events.push_back(async::spawn(i % 2 ? runner : scheduler,
                                      coordinator->runEvent(RuntimeEventKind::ambientTick, {}, {}, false)));
        // Hits i = 3, 10, 17, 24, 31, 38, 45, 52 and 59, which makes 9 events on both executors.
        // The cancel races with the pool, so such an event may still finish normally.
        if (i % 7 == 3) events.back().cancel();
    }
    int merged = 0;
    for (auto& event : events) {
        try {
            event.wait();
            // Reached only if wait() did not throw, so a cancelled event that finished anyway is
            // counted as well.
            ++merged;
        } catch (const async::TaskCancelled&) {
        }
    }

    // 60 events less the 9 cancels leave at least 51. The exact number depends on timing, so this
    // is a lower limit.
    EXPECT_GE(merged, 60 - 9);
    // The count must equal the number of events that returned. A lost write would make it smaller,
    // and an event that merged and then ended as cancelled would make it larger.
    EXPECT_EQ(memory->memory().at("test.count"), merged);
}

}  // namespace
}  // namespace plovtern
