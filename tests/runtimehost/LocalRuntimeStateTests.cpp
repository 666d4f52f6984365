/*
 * Checks how runtime state is put together from local sources: a pet library becomes a production
 * snapshot, and local device state is then laid over it. The first tests call
 * LocalRuntimeHostAPIClient directly for snapshots, decision reports and install manifests; the
 * later ones go through DesktopLocalEffectiveRuntimeStateProvider, which wraps such a client, or
 * call the overlay functions of DesktopEffectiveLocalState on plain values. Asynchronous results
 * are driven to their end on the fixture's manual executor. Many expectations compare whole JSON
 * documents, so a member too many fails them just as a wrong value does.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "policy/DesktopBridgeFailure.hpp"
#include "runtimehost/DesktopLocalDeviceState.hpp"
#include "runtimehost/DesktopLocalEffectiveRuntimeStateProvider.hpp"
#include "runtimehost/JSONValueTesting.hpp"
#include "runtimehost/LocalRuntimeHostAPIClient.hpp"
#include "runtimehost/LocalStateTesting.hpp"
#include "support/AsyncTesting.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::installManifestBinding;
using testing::jsonOf;
using testing::runToCompletion;
using testing::valueOf;
using testing::writeFile;
using testing::writeInstalledVersion;

// "code: message", or "" when nothing is thrown.
std::string failureTextOf(const std::function<void()>& body) {
    // The bridge failure is caught ahead of std::exception so that its code stays at the front of
    // the text. Any other standard exception gets the prefix "other: ", which keeps it from
    // passing for an expected code in a starts_with check. Something thrown that is neither goes
    // on to the caller.
    try {
        body();
    } catch (const DesktopBridgeFailure& failure) {
        return failure.code + ": " + failure.message;
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "";
}

// A pet library answered from a fixed value, or a failure.
class FixedPetLibrary final : public PetLibraryProviding {
public:
    // An unset optional selects the failure. A JSON null inside a set optional still counts as an
    // answer.
    explicit FixedPetLibrary(std::optional<JSONValue> library) : library_(std::move(library)) {}
    async::Task<JSONValue> petLibrary() override {
        // The co_return below makes this whole function a coroutine, so the exception goes to the
        // task's promise and comes out where the result is taken, not at the call to petLibrary().
        if (!library_) throw DesktopBridgeFailure("offline_read_failed", "Offline library could not be read");
        co_return *library_;
    }

private:
    std::optional<JSONValue> library_;
};

// The runtime status every pet starts with.
const json defaultStatus = {{"state", "idle"},
                            {"currentActionId", nullptr},
                            {"suppressedReasons", json::array()},
                            {"recentEvents", json::array()},
                            {"capabilityReport",
                             {{"rendererKind", "frame2d"},
                              {"availableActions", json::array()},
                              {"unavailableActions", json::array()},
                              {"capabilities", json::object()}}}};

class LocalRuntimeStateTest : public ::testing::Test {
protected:
    plovtern::testing::TempDirectory resources;
    plovtern::testing::TempDirectory cacheRoot;
    LocalJSONFileCache jsonCache;
    plovtern::testing::CapturedLog log;
    async::ManualExecutor executor;

    // Each call builds a new cache value over the same directory and the same jsonCache, so files
    // written through one are there for the next. It is given the address of the fixture's
    // jsonCache, so whatever receives the value must not outlive the fixture.
    LocalActionVersionCache cache() {
        const auto& policy = DesktopPolicyProvider::fallback();
        return LocalActionVersionCache{ActionVersionCachePaths{cacheRoot.path(), policy}, &jsonCache, policy};
    }

    // One built-in pet, "pet_official", with an installed idle action.
    std::shared_ptr<BundledOfficialPetProvider> bundledPets() {
        const auto officialPets = resources / "OfficialPets";
        // The version has to be the action id plus "_v1", because installManifestBinding derives
        // the bound version that way; with another name here the manifest would bind "idle" to a
        // version that is not on disk.
        writeInstalledVersion(officialPets / "pet_official", "idle", "idle_v1");
        writeFile(officialPets / "pet_official" / "install-manifest.json", installManifestBinding({"idle"}).dump());
        writeFile(officialPets / "bundled-official-pets.v1.json", json{{"schemaVersion", 1},
                                                                       {"pets",
                                                                        {{{"petId", "pet_official"},
                                                                          {"displayName", "Official"},
                                                                          {"resourcePath", "pet_official"},
                                                                          {"bundleVersion", 1},
                                                                          {"sortOrder", 0}}}}}
                                                                      .dump());
        // The clock is pinned to the epoch, so a time the provider takes from it is the same on
        // every run.
        return std::make_shared<BundledOfficialPetProvider>(
            resources.path(), cache(), DesktopPolicyProvider::fallback(), DesktopPersistenceScope::production,
            [] { return std::chrono::system_clock::time_point{}; });
    }

    JSONValue snapshotOf(RuntimeStateProviding& provider) { return runToCompletion(executor, provider.getSnapshot()); }
};

// ---- the API client's local part ----

TEST_F(LocalRuntimeStateTest, ProductionSnapshotIsTheShellStateWithPetsAndRuntimeStatuses) {
    // With no built-in pets, no cache and no projection, the snapshot can draw only on the library
    // passed in and the version text.
    const LocalRuntimeHostAPIClient client(nullptr, std::nullopt, nullptr, "2.4.1");
    // The library mixes cases on purpose: "pet_a" is active twice, 3 is no text id, and
    // "shellOnly" is a key the snapshot does not take over.
    const auto library = valueOf({{"activePetIds", {"pet_a", "pet_b", "pet_a", 3}},
                                  {"selectedPetId", "pet_b"},
                                  {"pets", {{{"petId", "pet_a"}}, {{"petId", "pet_b"}}}},
                                  {"shellOnly", true}});

    const auto snapshot = jsonOf(client.productionSnapshot(library));

    EXPECT_EQ(snapshot.at("appVersion"), "2.4.1");
    EXPECT_EQ(snapshot.at("platform"), "macos");
    // The active ids are carried over as they stand, with the repeat and the number. Filtering
    // applies only to the status map checked further down, so four entries here go with two
    // statuses there.
    EXPECT_EQ(snapshot.at("activePetIds"), json({"pet_a", "pet_b", "pet_a", 3}));
    EXPECT_EQ(snapshot.at("selectedPetId"), "pet_b");
    EXPECT_EQ(snapshot.at("pets"), jsonOf(library.object()->at("pets")));
    // petCount follows the "pets" list, which has two entries, and not the four active entries.
    EXPECT_EQ(snapshot.at("localCache"), (json{{"petCount", 2}, {"totalBytes", 0}, {"limitBytes", 0}}));
    EXPECT_EQ(snapshot.at("downloadStatus"),
              (json{{"activeCount", 0}, {"queuedCount", 0}, {"failedCount", 0}, {"entries", json::array()}}));
    EXPECT_EQ(snapshot.at("runtimeStatus"), defaultStatus);
    // One entry per text id; repeats and other values are skipped.
    EXPECT_EQ(snapshot.at("runtimeStatusesByPetId"), (json{{"pet_a", defaultStatus}, {"pet_b", defaultStatus}}));
    EXPECT_EQ(snapshot.at("localSettings").at("behavior").at("doNotDisturb"), false);
    EXPECT_FALSE(snapshot.contains("shellOnly"));
    // Ten members are checked by name above. The count pins the total at twelve, so a newly added
    // member fails here until this number is changed with it.
    EXPECT_EQ(snapshot.size(), 12u);
}

TEST_F(LocalRuntimeStateTest, SnapshotOfALibraryThatIsNoObjectHasEmptyDefaults) {
    const LocalRuntimeHostAPIClient client(nullptr, std::nullopt, nullptr, "1.0");
    // The last value is an object without any keys: a missing key gets the same default as a
    // library that is no object at all.
    for (const auto& library : {JSONValue(), JSONValue("library"), valueOf(json::object())}) {
        const auto snapshot = jsonOf(client.productionSnapshot(library));
        EXPECT_EQ(snapshot.at("activePetIds"), json::array());
        EXPECT_EQ(snapshot.at("selectedPetId"), nullptr);
        EXPECT_EQ(snapshot.at("pets"), json::array());
        EXPECT_EQ(snapshot.at("localCache").at("petCount"), 0);
        EXPECT_EQ(snapshot.at("runtimeStatusesByPetId"), json::object());
    }
    // The empty library spells out the same three defaults, so a snapshot made from it matches the
    // ones in the loop.
    EXPECT_EQ(jsonOf(client.emptyPetLibrary()),
              (json{{"activePetIds", json::array()}, {"selectedPetId", nullptr}, {"pets", json::array()}}));
}

TEST_F(LocalRuntimeStateTest, ReportedDecisionIsAcceptedWithThePlayedActionAndTheNextState) {
    // The client has no local source at all, which shows that accepting a report does not depend
    // on one.
    LocalRuntimeHostAPIClient client(nullptr, std::nullopt);
    struct Case {
        std::optional<std::string> played;
        std::string nextState;
    };
    for (const auto& testCase : std::vector<Case>{{"wave", "reacting"}, {std::nullopt, "idle"}}) {
        RuntimeDecisionReportInput input;
        input.petId = "pet_a";
        input.eventType = "click.head";
        input.decision.nextState = testCase.nextState;
        input.playedActionId = testCase.played;
        // The version id is set only together with an action id, so the second case reports a
        // decision for which nothing was played. The expected result has no place for the version:
        // it holds the acceptance, the action and the next state.
        input.playedActionVersionId = testCase.played ? std::optional<std::string>("v1") : std::nullopt;

        const auto result = runToCompletion(executor, client.reportRuntimeDecision(input));
        EXPECT_EQ(result, (RuntimeDecisionReportResult{true, testCase.played, testCase.nextState}));
    }
}

TEST_F(LocalRuntimeStateTest, InstallManifestComesFromTheBuiltInPetsThenTheCacheElseFails) {
    const auto bundled = bundledPets();
    writeFile(cacheRoot / "pet_cached" / "install-manifest.json", installManifestBinding({"wave"}).dump());
    // This is valid JSON of the wrong shape, so the case tests the check for an object and not the
    // handling of text that cannot be parsed.
    writeFile(cacheRoot / "pet_broken" / "install-manifest.json", "[1]");

    // The three clients differ only in their sources. "pet_cached" succeeds with the first and
    // fails with the second, so the cache must be what supplied it.
    LocalRuntimeHostAPIClient client(bundled, cache());
    LocalRuntimeHostAPIClient builtInOnly(bundled, std::nullopt);
    LocalRuntimeHostAPIClient nothing(nullptr, std::nullopt);
    struct Case {
        const char* name;
        LocalRuntimeHostAPIClient* client;
        std::string petId;
        json manifest;  // null: fails
    };
    const std::vector<Case> cases = {
        {"built-in pet, seeded on the way", &client, "pet_official", installManifestBinding({"idle"})},
        {"cached pet", &client, "pet_cached", installManifestBinding({"wave"})},
        {"unknown pet", &client, "pet_cloud", nullptr},
        {"cached manifest that is no object", &client, "pet_broken", nullptr},
        {"a cached pet without the cache", &builtInOnly, "pet_cached", nullptr},
        {"no local source at all", &nothing, "pet_official", nullptr},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::optional<JSONValue> manifest;
        // When the call throws, the assignment never happens and manifest stays unset. The
        // ASSERT_EQ below ends the test on an unexpected failure, before the optional is
        // dereferenced.
        const auto failure = failureTextOf(
            [&] { manifest = runToCompletion(executor, testCase.client->getInstallManifest(testCase.petId)); });
        if (testCase.manifest.is_null()) {
            // All four failing cases share one code, whatever the cause. Only the code is
            // compared, so the message may change.
            EXPECT_TRUE(failure.starts_with("install_manifest_unavailable: ")) << failure;
        } else {
            ASSERT_EQ(failure, "");
            EXPECT_EQ(jsonOf(*manifest), testCase.manifest);
        }
    }
    // The test itself wrote just "pet_cached" and "pet_broken" under cacheRoot, so this file shows
    // that the built-in pet was copied into the cache along the way.
    EXPECT_TRUE(fs::exists(cacheRoot / "pet_official" / "install-manifest.json"));
}

// ---- the effective runtime state ----

TEST_F(LocalRuntimeStateTest, SnapshotLibraryComesFromTheProjectionElseTheBuiltInPetsElseIsEmpty) {
    const auto bundled = bundledPets();
    const auto projected = valueOf({{"activePetIds", {"pet_projected"}}, {"selectedPetId", nullptr}, {"pets", {}}});
    auto projection = std::make_shared<FixedPetLibrary>(projected);
    struct Case {
        const char* name;
        std::shared_ptr<BundledOfficialPetProvider> bundled;
        std::shared_ptr<PetLibraryProviding> projection;
        json activePetIds;
    };
    // The first case supplies both sources, so it settles which one wins. Each following case
    // takes one source away and lands on the next in line.
    const std::vector<Case> cases = {
        {"projection first", bundled, projection, {"pet_projected"}},
        {"built-in pets without a projection", bundled, nullptr, {"pet_official"}},
        {"neither: the empty library", nullptr, nullptr, json::array()},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto client = std::make_shared<LocalRuntimeHostAPIClient>(testCase.bundled, cache(), testCase.projection);
        DesktopLocalEffectiveRuntimeStateProvider provider(client, nullptr);
        const auto snapshot = snapshotOf(provider);

        // Without local device state the production snapshot comes back unchanged.
        const auto library = testCase.projection ? projected
                             : testCase.bundled  ? testCase.bundled->petLibrary()
                                                 : client->emptyPetLibrary();
        // The expected library is picked in the same order as the provider should pick it, and the
        // comparison covers the whole snapshot. The check of the active ids below guards against
        // both sides agreeing on a wrong library.
        EXPECT_EQ(snapshot, client->productionSnapshot(library));
        EXPECT_EQ(jsonOf(snapshot).at("activePetIds"), testCase.activePetIds);
    }
}

TEST_F(LocalRuntimeStateTest, LibraryFailureFailsTheSnapshot) {
    // Built-in pets are available here as well, yet they do not stand in for the projection: they
    // are used when there is no projection, not when the projection fails.
    auto client = std::make_shared<LocalRuntimeHostAPIClient>(bundledPets(), cache(),
                                                              std::make_shared<FixedPetLibrary>(std::nullopt));
    DesktopLocalEffectiveRuntimeStateProvider provider(client, nullptr);
    EXPECT_EQ(failureTextOf([&] { snapshotOf(provider); }), "offline_read_failed: Offline library could not be read");
}

TEST_F(LocalRuntimeStateTest, LocalDeviceStateIsLaidOverTheSnapshot) {
    const auto library = valueOf({{"activePetIds", {"pet_a", "pet_b"}}, {"selectedPetId", "pet_a"}, {"pets", {}}});
    auto client = std::make_shared<LocalRuntimeHostAPIClient>(nullptr, std::nullopt,
                                                              std::make_shared<FixedPetLibrary>(library), "1.0");
    const auto base = jsonOf(client->productionSnapshot(library));
    // This copies the settings out of base, so the change on the next line leaves base as it was.
    // Reading a const document with operator[] requires that the key exists.
    auto withDoNotDisturb = base["localSettings"];
    withDoNotDisturb["behavior"]["doNotDisturb"] = true;

    struct Case {
        const char* name;
        DesktopLocalDeviceStateSnapshot state;
        json changes;  // members that differ from the production snapshot
    };
    DesktopLocalDeviceStateSnapshot selectionAndSettings;
    selectionAndSettings.selectedPetId = "pet_b";
    // A set but empty list means that no pet is active and replaces the library's two. An unset
    // optional, as selectedPetId is in activeOnly below, leaves the library's value in place.
    selectionAndSettings.activePetIds = std::vector<std::string>{};
    selectionAndSettings.behaviorOverrides = {{"doNotDisturb", JSONValue(true)}};
    DesktopLocalDeviceStateSnapshot activeOnly;
    activeOnly.activePetIds = std::vector<std::string>{"pet_b"};
    const std::vector<Case> cases = {
        {"nothing set", {}, json::object()},
        {"active pets without a selection keep the library's selection", activeOnly, {{"activePetIds", {"pet_b"}}}},
        {"selection, an empty active list and a behavior override, key by key",
         selectionAndSettings,
         {{"selectedPetId", "pet_b"}, {"activePetIds", json::array()}, {"localSettings", withDoNotDisturb}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        DesktopLocalEffectiveRuntimeStateProvider provider(
            client, std::make_shared<InMemoryDesktopLocalDeviceStateStore>(testCase.state));
        auto expected = base;
        // update() replaces whole top-level members and does not merge into them. That is why the
        // expected localSettings is the full settings object with one switch changed: the override
        // must leave the neighbouring settings alone.
        expected.update(testCase.changes);
        EXPECT_EQ(jsonOf(snapshotOf(provider)), expected);
    }
}

TEST_F(LocalRuntimeStateTest, OverlayLeavesWhatIsNoObjectAlone) {
    DesktopLocalDeviceStateSnapshot local;
    local.selectedPetId = "pet_b";
    local.activePetIds = std::vector<std::string>{"pet_b"};
    local.appearanceOverrides = {{"spaceVisibility", JSONValue("current_space")}};
    // A snapshot that is no object comes back as it is, even though a selection, active pets and
    // an override are all set.
    EXPECT_EQ(DesktopEffectiveLocalState::applyingLocalDesktopStateOverrides(JSONValue("snapshot"), local),
              JSONValue("snapshot"));
    EXPECT_EQ(jsonOf(DesktopEffectiveLocalState::applyingLocalDesktopStateOverrides(valueOf({{"a", 1}}), std::nullopt)),
              (json{{"a", 1}}));
    // Settings that are no object stay as they are; the selection and active pets are set either way.
    EXPECT_EQ(jsonOf(DesktopEffectiveLocalState::applyingLocalDesktopStateOverrides(
                  valueOf({{"localSettings", nullptr}}), local)),
              (json{{"localSettings", nullptr}, {"selectedPetId", "pet_b"}, {"activePetIds", {"pet_b"}}}));
    // Here localSettings is an empty object, so the missing "appearance" member is created to hold
    // the override.
    EXPECT_EQ(jsonOf(DesktopEffectiveLocalState::applyingLocalDesktopStateOverrides(
                  valueOf({{"localSettings", json::object()}}), local)),
              (json{{"localSettings", {{"appearance", {{"spaceVisibility", "current_space"}}}}},
                    {"selectedPetId", "pet_b"},
                    {"activePetIds", {"pet_b"}}}));
}

TEST_F(LocalRuntimeStateTest, PetConfigOverlayFillsAbsentDefaultsAndLaysOverridesOver) {
    DesktopLocalDeviceStateSnapshot local;
    // Overrides are kept per pet, so "pet_a" gets this opacity while "pet_b" below gets only the
    // defaults.
    local.petConfigOverridesByPetId["pet_a"] = {{"opacity", JSONValue(0.5)}};
    const auto overlaid = [&](const json& config, const std::string& petId) {
        return jsonOf(DesktopEffectiveLocalState::applyingLocalPetConfigOverrides(valueOf(config), petId, local, 1.0,
                                                                                  0.9, "2026-12-14T00:00:00Z"));
    };
    // What a config without any usable keys turns into. The display name falls back to the pet id,
    // and the scale, opacity and time are the arguments passed in overlaid.
    const auto defaults = [](const std::string& petId) {
        return json{
            {"petId", petId}, {"displayName", petId}, {"personality", "温柔"}, {"birthday", nullptr},
            {"scale", 1.0},   {"opacity", 0.9},       {"alwaysOnTop", false},  {"updatedAt", "2026-12-14T00:00:00Z"}};
    };
    // A present key keeps its value whatever its type.
    auto kept = defaults("pet_b");
    kept["scale"] = "big";
    EXPECT_EQ(overlaid({{"scale", "big"}}, "pet_b"), kept);
    // Three layers meet for opacity: the default 0.9 gives way to the config's 1.0, which gives
    // way to the override 0.5. Scale has no override, so the config's 1.5 stands over the default
    // 1.0.
    auto overridden = defaults("pet_a");
    overridden["scale"] = 1.5;
    overridden["opacity"] = 0.5;
    EXPECT_EQ(overlaid({{"scale", 1.5}, {"opacity", 1.0}}, "pet_a"), overridden);
    // A config that is no object counts as empty and still yields a full object. This differs from
    // the snapshot overlay, which hands such a value back unchanged.
    auto fromNothing = defaults("pet_a");
    fromNothing["opacity"] = 0.5;
    EXPECT_EQ(overlaid(json("config"), "pet_a"), fromNothing);
}

TEST_F(LocalRuntimeStateTest, InstallManifestIsTheClientsIncludingItsFailure) {
    writeFile(cacheRoot / "pet_cached" / "install-manifest.json", installManifestBinding({"wave"}).dump());
    DesktopLocalEffectiveRuntimeStateProvider provider(std::make_shared<LocalRuntimeHostAPIClient>(nullptr, cache()),
                                                       nullptr);
    // The client has no built-in pets, so this manifest comes from the cache folder. The second
    // call shows that the client's failure code passes through the provider unchanged.
    EXPECT_EQ(jsonOf(runToCompletion(executor, provider.getInstallManifest("pet_cached"))),
              installManifestBinding({"wave"}));
    EXPECT_TRUE(failureTextOf([&] {
                    runToCompletion(executor, provider.getInstallManifest("pet_gone"));
                }).starts_with("install_manifest_unavailable: "));
}

}  // namespace
}  // namespace plovtern
