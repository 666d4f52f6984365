// The offline read projection over real stores in temp folders, the built-in pets of the built bundle seeded into
// a temp cache, and a non-built-in pet installed in that cache.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "sync/DesktopLocalSyncStore.hpp"
#include "sync/DesktopOfflineReadProjection.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "localcache/InstalledPetRuntimePackage.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "platform/async/ManualExecutor.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using Object = JSONValue::Object;
using Array = JSONValue::Array;

// The same moment as a time and as text. Change them together: the clocks hand out the first and
// the expected JSON is compared with the second.
const auto fixedNow = *parseISO8601("2026-12-14T10:00:00Z");
constexpr const char* fixedNowText = "2026-12-14T10:00:00Z";
constexpr const char* vomel = "pet_official_vomel";
constexpr const char* quarne = "pet_official_quarne";

// The built-in pets come from the app bundle in the build folder, so tests that call provider()
// need that bundle to be built first.
fs::path builtResources() {
    return fs::path(PLOVTERN_TEST_BUILD_DIR) /
           "PlovternMac.app/Contents/Resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources";
}

// Turns a value into readable JSON for failure messages.
std::string text(const JSONValue& value) { return value.foundationValue().dump(); }

// A missing key, or a value that is not an object, gives a marker string and not null, so a check
// for null cannot pass by accident. The marker is static because a reference to it is returned.
// Otherwise the reference points into `object`, which must outlive it.
const JSONValue& at(const JSONValue& object, const std::string& key) {
    static const JSONValue missing(std::string("<missing>"));
    const auto* fields = object.object();
    if (!fields || !fields->contains(key)) return missing;
    return fields->at(key);
}

// Wrong types become marker texts, so a comparison fails with a readable difference and nothing is
// dereferenced that is not there.
std::vector<std::string> strings(const JSONValue& array) {
    std::vector<std::string> result;
    if (!array.array()) return {"<not an array>"};
    for (const auto& element : *array.array()) result.push_back(element.string() ? *element.string() : "<non-string>");
    return result;
}

// Expects a well-formed library: `pets` must be an array and its entries must have a string petId,
// as neither is checked here.
std::vector<std::string> petIds(const JSONValue& library) {
    std::vector<std::string> result;
    for (const auto& pet : *at(library, "pets").array()) result.push_back(*at(pet, "petId").string());
    return result;
}

// Gives a pointer into `library`, or null when the pet is not listed. The library must be kept in
// a variable for as long as the pointer is used.
const JSONValue* petIn(const JSONValue& library, const std::string& petId) {
    for (const auto& pet : *at(library, "pets").array()) {
        if (at(pet, "petId") == JSONValue(petId)) return &pet;
    }
    return nullptr;
}

const JSONValue* actionIn(const JSONValue& workspace, const std::string& actionId) {
    // Here a workspace without an action list counts as one that lacks the action, so the caller
    // gets null.
    if (!at(workspace, "actions").array()) return nullptr;
    for (const auto& action : *at(workspace, "actions").array()) {
        if (at(action, "actionId") == JSONValue(actionId)) return &action;
    }
    return nullptr;
}

// Builds one entry of the server's sync state. The key says what the entry is about, as in
// pet.p1.display, and `current` holds the value the projection reads.
JSONValue scope(const std::string& key, JSONValue current) {
    return JSONValue(Object{{"scopeKey", key},
                            {"scopeType", "desktop"},
                            {"syncVersion", 1},
                            {"current", std::move(current)},
                            {"updatedAt", "2026-12-01T00:00:00Z"}});
}

// Holds the sources a projection reads: device state, sync state, built-in pets and the cache. The
// first three are made on first use, and projection() passes on whatever exists by then. A test
// therefore chooses its sources by which accessors it calls before projection(), and takes one
// away by resetting its pointer.
class DesktopOfflineReadProjectionTest : public ::testing::Test {
protected:
    fs::path cacheRoot() const { return folder / "cache" / "Plovtern" / "Production" / "DesktopCache"; }
    LocalActionVersionCache cache() const {
        const auto& policy = DesktopPolicyProvider::fallback();
        // The cache wants a pointer it may write through, hence the cast in this const method. The
        // caches made here share the fixture's one JSON cache and must not outlive the fixture.
        return LocalActionVersionCache{ActionVersionCachePaths{cacheRoot(), policy},
                                       const_cast<LocalJSONFileCache*>(&jsonCache), policy};
    }

    DesktopLocalDeviceStateStore& deviceStore() {
        // Made only when asked for, so a test that never calls this gives the projection no device
        // state. After a reset, the next call reads state.json afresh.
        if (!deviceStore_) deviceStore_ = std::make_shared<DesktopLocalDeviceStateStore>(folder / "state.json");
        return *deviceStore_;
    }
    DesktopLocalSyncStore& syncStore() {
        if (!syncStore_) {
            syncStore_ = std::make_shared<DesktopLocalSyncStore>(folder / "sync.json", executor,
                                                                 [] { return fixedNow; });
        }
        return *syncStore_;
    }
    void recordScopes(Array scopes) {
        // Goes through the store's own entry for server state, so the scopes are kept in the way
        // the projection will read them. Even an empty list creates the sync store.
        syncStore().recordDesktopSyncState(JSONValue(Object{{"serverSyncVersion", 5}, {"scopes", std::move(scopes)}}));
    }
    BundledOfficialPetProvider& provider() {
        if (!provider_) {
            // Seeds into the same cache that cache() opens, so what the provider installs is
            // visible to the projection and to the tests.
            provider_ = std::make_shared<BundledOfficialPetProvider>(builtResources(), cache(),
                                                                     DesktopPolicyProvider::fallback(),
                                                                     DesktopPersistenceScope::production,
                                                                     [] { return fixedNow; });
        }
        return *provider_;
    }

    // Installs a copy of a built-in pet under another id: its action versions, install manifest and runtime
    // package, the last renamed to the new pet. Without the package only the prepared manifest is left.
    void installLocalPet(const std::string& petId, bool withRuntimePackage = true) {
        // Seeding must come first, because the new pet is a copy of the folder it creates. It also
        // leaves a provider behind, so a later projection knows the built-in pets unless the test
        // resets `provider_`.
        provider().seedIfNeeded();
        const auto target = cacheRoot() / petId;
        fs::copy(cacheRoot() / vomel, target, fs::copy_options::recursive);
        // The marker belongs to the seeded pet, and the copy is to stand as an ordinary installed
        // one.
        fs::remove(target / BundledOfficialPetProvider::seedMarkerFileName);
        const auto package = target / "pet.json";
        if (withRuntimePackage) {
            auto json = nlohmann::json::parse(readFile(package));
            // The copied package still names the built-in pet, so its id is changed to match the
            // folder it now lies in.
            json["petId"] = petId;
            writeAtomically(package, json.dump());
        } else {
            fs::remove(package);
        }
    }

    // Adds to an installed pet's runtime package an action played from another action's frames, mirrored.
    void addDerivedAction(const std::string& petId, const std::string& actionId, const std::string& sourceActionId) {
        const auto package = cacheRoot() / petId / "pet.json";
        auto json = nlohmann::json::parse(readFile(package));
        // This is a copy of the source's entry, so the edits below leave the source action as it
        // was.
        auto animation = json["animations"][sourceActionId];
        animation["actionId"] = actionId;
        animation["sourceActionId"] = sourceActionId;
        // The copied entry still holds the source's version id, which is recorded here as the
        // version the frames come from.
        animation["sourceActionVersionId"] = animation["actionVersionId"];
        animation["renderTransform"] = "mirror_x";
        json["animations"][actionId] = animation;
        // An action needs its place in the order as well as its entry in the map; here it goes
        // last.
        json["actionOrder"].push_back(actionId);
        writeAtomically(package, json.dump());
    }

    // Over the sources made so far; with `withCache`, the temp cache, else none at all.
    DesktopOfflineReadProjection projection(bool withCache = true) {
        // A source not made yet is passed as a null pointer, which the projection treats as
        // absent. `never` keeps a missing cache missing; without it the projection would look for
        // the default cache of the process, and the tests would depend on the user's own data
        // folder.
        return DesktopOfflineReadProjection(DesktopLocalDeviceStateStore::storing(deviceStore_), syncStore_, provider_,
                                            withCache ? std::optional(cache()) : std::nullopt,
                                            [] { return fixedNow; },
                                            DesktopOfflineReadProjection::DefaultCache::never);
    }

    // Declared first and so destroyed last, after the stores and the provider whose files lie in
    // it.
    plovtern::testing::TempDirectory folder;
    LocalJSONFileCache jsonCache;
    async::ManualExecutor executor;
    std::shared_ptr<DesktopLocalDeviceStateStore> deviceStore_;
    std::shared_ptr<DesktopLocalSyncStore> syncStore_;
    std::shared_ptr<BundledOfficialPetProvider> provider_;
};

TEST_F(DesktopOfflineReadProjectionTest, WithoutAnySourceTheLibraryIsEmpty) {
    const auto library = projection(false).petLibrary();
    EXPECT_EQ(library, JSONValue(Object{{"activePetIds", Array{}}, {"selectedPetId", nullptr}, {"pets", Array{}}}));
}

TEST_F(DesktopOfflineReadProjectionTest, PetsOnlyLocalDataKnowsAreListedAsLocalSummaries) {
    // Choosing an action version is enough to make p1 known, although nothing else is stored about
    // it.
    deviceStore().setActionBinding("p1", "wave", "wave_v2");
    // Only p3's key names a pet. pet.p2 has no part after the id, and pet..display has an empty
    // id, so neither adds a library entry.
    recordScopes({scope("pet.p2", JSONValue(Object{{"pinned", true}})),
                  scope("pet.p3.pinned", JSONValue(Object{{"pinned", true}})),
                  scope("pet..display", JSONValue(Object{{"displayName", "nobody"}}))});

    const auto library = projection().petLibrary();

    EXPECT_EQ(petIds(library), (std::vector<std::string>{"p1", "p3"})) << text(library);
    // Comparing the whole object pins the defaults: the id serves as the name, the pet is
    // cloud_only, the action counts are 0, and both times are the clock's, as no stored time
    // exists.
    EXPECT_EQ(*petIn(library, "p1"), JSONValue(Object{
                                          {"petId", "p1"},
                                          {"name", "p1"},
                                          {"status", "ready"},
                                          {"localAvailability", "cloud_only"},
                                          {"rendererKind", "frame2d"},
                                          {"pinned", false},
                                          {"idlePreviewFrameUrls", Array{}},
                                          {"idlePreviewFps", nullptr},
                                          {"boundActionCount", 0},
                                          {"requiredActionCount", 0},
                                          {"createdAt", fixedNowText},
                                          {"updatedAt", fixedNowText},
                                      }));
    EXPECT_EQ(at(*petIn(library, "p3"), "pinned"), JSONValue(true));
    // Neither pet can run here, so nothing is active or selected.
    EXPECT_EQ(at(library, "activePetIds"), JSONValue(Array{}));
    EXPECT_EQ(at(library, "selectedPetId"), JSONValue());
}

TEST_F(DesktopOfflineReadProjectionTest, BuiltInPetsAreMergedWithoutRepeatingThem) {
    // The name "Mine" would show in the library if device overrides were laid over built-in
    // entries there. The comparison below proves that they are not; petConfig is where they apply.
    deviceStore().setPetConfigOverride(vomel, Object{{"displayName", "Mine"}}, fixedNowText);
    deviceStore().setPetPinned("p_local", true);
    // Called only so that the provider exists when projection() collects its sources.
    provider();

    const auto library = projection().petLibrary();
    const auto builtIn = provider().petLibrary();

    // The built-in pets keep their places at the front. The device state names the first one too,
    // yet it appears once, and the pet known only locally follows.
    EXPECT_EQ(petIds(library), (std::vector<std::string>{vomel, quarne, "p_local"}));
    // The built-in entry stays as the provider gave it.
    EXPECT_EQ(*petIn(library, vomel), *petIn(builtIn, vomel)) << text(library) << "\n" << text(builtIn);
    EXPECT_EQ(at(*petIn(library, "p_local"), "pinned"), JSONValue(true));
}

TEST_F(DesktopOfflineReadProjectionTest, AnInstalledLocalPetCountsItsRuntimeActions) {
    // One pet keeps its runtime package and the other has just the prepared install manifest. Both
    // must be counted alike, so the count cannot depend on the package alone.
    installLocalPet("p_installed");
    installLocalPet("p_prepared", false);
    deviceStore().setLocalAvailability("p_installed", "installed");
    deviceStore().setLocalAvailability("p_prepared", "installed");
    // The installed pets are copies of this built-in one, so its number of actions is the number
    // expected for them.
    const auto actionCount = static_cast<double>(
        at(*provider().petWorkspace(vomel), "actions").array()->size());

    const auto library = projection().petLibrary();

    for (const std::string petId : {"p_installed", "p_prepared"}) {
        SCOPED_TRACE(petId);
        const auto* pet = petIn(library, petId);
        ASSERT_TRUE(pet);
        EXPECT_EQ(at(*pet, "localAvailability"), JSONValue("installed"));
        EXPECT_GT(actionCount, 0);
        EXPECT_EQ(at(*pet, "boundActionCount"), JSONValue(actionCount));
        EXPECT_EQ(at(*pet, "requiredActionCount"), JSONValue(actionCount));
    }
    // Without a cache there is no authority: the device state's word is all there is.
    const auto offline = projection(false).petLibrary();
    EXPECT_EQ(at(*petIn(offline, "p_installed"), "localAvailability"), JSONValue("installed"));
    // The action counts come from the cache, so they fall to 0 without it, even for a pet the
    // device state calls installed.
    EXPECT_EQ(at(*petIn(offline, "p_installed"), "boundActionCount"), JSONValue(0));
}

TEST_F(DesktopOfflineReadProjectionTest, TheNameComesFromTheDeviceStateThenTheDisplayThenTheProfile) {
    // p1 has both a profile and a display, so it shows which one names the pet. p2's display is a
    // string and not an object, so it is passed over and the profile's name is used.
    recordScopes({scope("pet.p1.profile", JSONValue(Object{{"displayName", "Profile"}, {"updatedAt", "2026-01-01T00:00:00Z"}})),
                  scope("pet.p1.display", JSONValue(Object{{"displayName", "Display"}})),
                  scope("pet.p2.profile", JSONValue(Object{{"displayName", "Profile"}})),
                  scope("pet.p2.display", JSONValue("not an object"))});
    auto library = projection().petLibrary();
    EXPECT_EQ(at(*petIn(library, "p1"), "name"), JSONValue("Display"));
    // The profile's updatedAt serves as the creation time, although the display supplied the name.
    EXPECT_EQ(at(*petIn(library, "p1"), "createdAt"), JSONValue("2026-01-01T00:00:00Z"));
    EXPECT_EQ(at(*petIn(library, "p2"), "name"), JSONValue("Profile"));

    // The override's name now beats both scopes, and its time becomes the pet's updatedAt.
    deviceStore().setPetConfigOverride("p1", Object{{"displayName", "Device"}}, "2026-06-01T00:00:00Z");
    library = projection().petLibrary();
    EXPECT_EQ(at(*petIn(library, "p1"), "name"), JSONValue("Device"));
    EXPECT_EQ(at(*petIn(library, "p1"), "updatedAt"), JSONValue("2026-06-01T00:00:00Z"));
}

TEST_F(DesktopOfflineReadProjectionTest, ActivePetsAndSelectionPreferTheDeviceStateThenTheScopes) {
    installLocalPet("p_installed");
    // Installing the pet has already made and seeded the provider. It is held here so that a case
    // can run without it and a later one can have it back.
    const auto builtIns = provider_;
    struct Case {
        const char* name;
        bool withBuiltIns;
        // Unset and empty differ: an unset list falls through to the next source, while an empty
        // one is a choice of no active pets and wins.
        std::optional<std::vector<std::string>> deviceActive;
        std::optional<std::string> deviceSelected;
        // Empty means that no scope is recorded at all, unlike the device list, where empty is a
        // value of its own.
        std::vector<std::string> scopeActive;
        std::optional<std::string> scopeSelected;
        std::vector<std::string> expectedActive;
        JSONValue expectedSelected;
    };
    // The built-in library selects its first pet; without it the selection falls to the first active pet.
    const std::vector<Case> cases = {
        {"an empty device list wins over the scope", true, std::vector<std::string>{}, std::nullopt, {quarne},
         std::nullopt, {}, JSONValue(vomel)},
        {"an unset device list falls to the scope", true, std::nullopt, std::nullopt, {quarne, "p_installed"},
         std::nullopt, {quarne, "p_installed"}, JSONValue(vomel)},
        {"an unset list and no scope fall to the built-in library", true, std::nullopt, std::nullopt, {},
         std::nullopt, {vomel, quarne}, JSONValue(vomel)},
        {"the device list wins and drops pets that cannot run", true, std::vector<std::string>{"p_cloud", quarne},
         "p_cloud", {vomel}, std::nullopt, {quarne}, JSONValue(vomel)},
        {"a stored selection that cannot run falls to the scope's", true, std::vector<std::string>{vomel}, "p_cloud",
         {}, "p_installed", {vomel}, JSONValue("p_installed")},
        {"the device selection wins over the scope's", true, std::vector<std::string>{}, quarne, {}, "p_installed",
         {}, JSONValue(quarne)},
        {"without a base selection the first active pet is selected", false,
         std::vector<std::string>{"p_cloud", "p_installed"}, "p_cloud", {}, "p_unknown", {"p_installed"},
         JSONValue("p_installed")},
        {"nothing qualifies", false, std::vector<std::string>{"p_cloud"}, "p_cloud", {}, "p_unknown", {},
         JSONValue()},
    };
    // The cases share the temp folder, so each starts by removing the files and stores of the one
    // before. The cache stays, as p_installed is needed throughout.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(folder / "state.json");
        fs::remove_all(folder / "sync.json");
        deviceStore_.reset();
        syncStore_.reset();
        // Runs what the dropped stores may have left waiting, so that it cannot fall into this
        // case.
        executor.runUntilIdle();
        provider_ = testCase.withBuiltIns ? builtIns : nullptr;
        // The device state file is written by hand: the store's own setters keep the active list consistent.
        nlohmann::json state = {{"schemaVersion", 1}, {"localAvailabilityByPetId", {{"p_cloud", "cloud_only"}}}};
        // The keys are written only when the case sets them, so an unset list is missing from the
        // file. The state above also names p_cloud as cloud_only: known to the device but not able
        // to run.
        if (testCase.deviceActive) state["activePetIds"] = *testCase.deviceActive;
        if (testCase.deviceSelected) state["selectedPetId"] = *testCase.deviceSelected;
        writeAtomically(folder / "state.json", state.dump());
        Array scopes;
        Array active;
        for (const auto& id : testCase.scopeActive) active.emplace_back(id);
        // The scope is left out for an empty list, which lets the choice fall to the built-in
        // library.
        if (!testCase.scopeActive.empty()) {
            scopes.push_back(scope("desktop.activePetIds", JSONValue(Object{{"activePetIds", active}})));
        }
        if (testCase.scopeSelected) {
            scopes.push_back(scope("desktop.selectedPetId", JSONValue(Object{{"selectedPetId", *testCase.scopeSelected}})));
        }
        recordScopes(scopes);
        // Confirms that the store loaded the list as written, with p_cloud still in it. Any pet
        // missing from the result was therefore dropped by the projection and not by the store.
        ASSERT_EQ(deviceStore().snapshot().activePetIds, testCase.deviceActive);

        const auto library = projection().petLibrary();

        // Take the device list p_cloud and quarne with the scope list vomel: the device list wins,
        // p_cloud cannot run, and only quarne is left. Pets are dropped after the source is
        // chosen, so the scope does not fill the gap.
        EXPECT_EQ(strings(at(library, "activePetIds")), testCase.expectedActive) << text(library);
        // The selection is settled apart from the active list. The device's choice comes first,
        // then the scope's, then the built-in library's, then the first active pet; a choice that
        // cannot run is passed over. So p_installed can be selected while only vomel is active.
        EXPECT_EQ(at(library, "selectedPetId"), testCase.expectedSelected) << text(library);
    }
}


TEST_F(DesktopOfflineReadProjectionTest, ABuiltInPetsConfigGetsTheLocalOverrides) {
    // Three layers lie over the built-in config: profile, display and device state. "Profile"
    // loses to "Device" for the name, while "calm" and the scale 1.5 come through because no later
    // layer sets them.
    recordScopes({scope(std::string("pet.") + vomel + ".profile",
                        JSONValue(Object{{"displayName", "Profile"}, {"personality", "calm"}})),
                  scope(std::string("pet.") + vomel + ".display", JSONValue(Object{{"scale", 1.5}}))});
    deviceStore().setPetConfigOverride(vomel, Object{{"displayName", "Device"}, {"petId", "renamed"}}, fixedNowText);
    provider();

    const auto config = projection().petConfig(vomel);
    const auto base = provider().petConfig(vomel);

    // Both are optional and are dereferenced below, so the test stops here if either is absent.
    ASSERT_TRUE(config && base);
    EXPECT_EQ(at(*config, "displayName"), JSONValue("Device"));
    EXPECT_EQ(at(*config, "personality"), JSONValue("calm"));
    EXPECT_EQ(at(*config, "scale"), JSONValue(1.5));
    EXPECT_EQ(at(*config, "updatedAt"), JSONValue(fixedNowText));
    // An override may even replace the id.
    EXPECT_EQ(at(*config, "petId"), JSONValue("renamed"));
    // Goes through the provider's own keys, so a field it gains later is checked as well. Only the
    // overridden fields and the time may differ.
    for (const auto& [key, value] : *base->object()) {
        if (key != "displayName" && key != "personality" && key != "scale" && key != "petId" && key != "updatedAt") {
            EXPECT_EQ(at(*config, key), value) << key;
        }
    }
}

TEST_F(DesktopOfflineReadProjectionTest, ALocalPetsConfigIsTheDefaultWithOverrides) {
    recordScopes({scope("pet.p1.display", JSONValue(Object{{"opacity", 0.5}, {"alwaysOnTop", true}}))});
    // The pin alone makes p2 known, so it gets a default config. p_unknown appears in no source
    // and gets none.
    deviceStore().setPetPinned("p2", true);
    provider();

    // The scope sets only opacity and alwaysOnTop. The name falls back to the id, and updatedAt is
    // the clock's time, as no override carries one.
    EXPECT_EQ(projection().petConfig("p1"), JSONValue(Object{{"petId", "p1"},
                                                             {"displayName", "p1"},
                                                             {"personality", "温柔"},
                                                             {"birthday", nullptr},
                                                             {"scale", 1.0},
                                                             {"opacity", 0.5},
                                                             {"alwaysOnTop", true},
                                                             {"updatedAt", fixedNowText}}));
    EXPECT_EQ(at(*projection().petConfig("p2"), "displayName"), JSONValue("p2"));
    EXPECT_EQ(projection().petConfig("p_unknown"), std::nullopt);
    // Without a provider a built-in pet is just unknown.
    provider_.reset();
    // p1 and p2 stayed known without the provider's help, but only the provider knew this pet's
    // id.
    EXPECT_EQ(projection().petConfig(vomel), std::nullopt);
}

TEST_F(DesktopOfflineReadProjectionTest, InstallManifestsComeFromTheBuiltInPetsThenTheCache) {
    provider();
    // The projection must answer before the cache is read, because its answer is what puts the
    // manifest there.
    auto built = projection().installManifest(vomel);
    ASSERT_TRUE(built);
    // Answering it seeded the pet into the cache.
    EXPECT_EQ(*built, cache().readInstallManifest(vomel));

    installLocalPet("p_installed");
    EXPECT_EQ(projection().installManifest("p_installed"), cache().readInstallManifest("p_installed"));
    // A pet the cache does not hold is not known here (the cloud is asked next); one whose manifest it holds
    // but cannot read is an error.
    EXPECT_EQ(projection().installManifest("p_unknown"), std::nullopt);
    // The folder and the manifest file exist but the content does not parse, which must not look
    // the same as a pet that is not installed.
    const auto broken = cache().paths.petDirectory("p_broken");
    std::filesystem::create_directories(broken);
    writeAtomically(broken / DesktopPolicyProvider::fallback().policy.cache.installManifestFileName, "{not json");
    EXPECT_ANY_THROW(projection().installManifest("p_broken"));

    provider_.reset();
    // The files are still on disk, but with neither cache nor provider the projection has nowhere
    // to read them from.
    EXPECT_EQ(projection(false).installManifest("p_installed"), std::nullopt);
    EXPECT_EQ(projection(false).installManifest(vomel), std::nullopt);
}

TEST_F(DesktopOfflineReadProjectionTest, ABuiltInPetsWorkspaceIsTheProvidersUnchanged) {
    // These choices would change the workspace if they were laid over it. They are stored to show
    // that for a built-in pet they are not, unlike in petConfig.
    deviceStore().setPetConfigOverride(vomel, Object{{"displayName", "Device"}}, fixedNowText);
    deviceStore().setActionRuntimePreference(vomel, "wave", false);
    provider();
    EXPECT_EQ(projection().petWorkspace(vomel), provider().petWorkspace(vomel));
    EXPECT_EQ(projection().petWorkspace("p_unknown"), std::nullopt);
}

TEST_F(DesktopOfflineReadProjectionTest, AnInstalledPetsWorkspaceLaysLocalChoicesOverItsRuntimeActions) {
    installLocalPet("p_installed");
    const auto builtIn = *provider().petWorkspace(vomel);
    std::vector<std::string> runtimeIds;
    for (const auto& action : *at(builtIn, "actions").array()) runtimeIds.push_back(*at(action, "actionId").string());
    // The second action is picked below, so the test needs at least two.
    ASSERT_GE(runtimeIds.size(), 2u);
    const auto& bound = runtimeIds[1];
    // The device state and the scope below disagree on this action's version, to show which one
    // wins. For being switched on or off it has only the scope's word.
    deviceStore().setActionBinding("p_installed", bound, "chosen_v7");
    deviceStore().setActionRuntimePreference("p_installed", "only_local", false);
    // The third scope holds text where a boolean belongs, and the action is listed all the same.
    // The fourth has no part after the action id, so it names no action and must not appear.
    recordScopes({scope("pet.p_installed.action." + bound + ".currentVersion", JSONValue(Object{{"actionVersionId", "scoped"}})),
                  scope("pet.p_installed.action." + bound + ".runtimePreference", JSONValue(Object{{"enabled", false}})),
                  scope("pet.p_installed.action.from_scope.runtimePreference", JSONValue(Object{{"enabled", "no"}})),
                  scope("pet.p_installed.action.no_dot", JSONValue(Object{}))});

    const auto workspace = *projection().petWorkspace("p_installed");

    EXPECT_EQ(at(workspace, "petId"), JSONValue("p_installed"));
    // The device state never called this pet installed; the answer comes from what lies in the
    // cache.
    EXPECT_EQ(at(workspace, "localAvailability"), JSONValue("installed"));
    // A copy, so that adding to it cannot move the string `bound` refers to. The expected order is
    // the runtime actions, then the one from the device state, then the one from the scopes.
    auto expectedIds = runtimeIds;
    expectedIds.push_back("only_local");
    expectedIds.push_back("from_scope");
    std::vector<std::string> ids;
    for (const auto& action : *at(workspace, "actions").array()) ids.push_back(*at(action, "actionId").string());
    EXPECT_EQ(ids, expectedIds);

    // A runtime action: ready, its version from the device state over the scope, toggled off by the scope.
    const auto& ready = *actionIn(workspace, bound);
    const auto& builtInAction = *actionIn(builtIn, bound);
    EXPECT_EQ(at(ready, "status"), JSONValue("ready"));
    EXPECT_EQ(at(ready, "currentActionVersionId"), JSONValue("chosen_v7"));
    EXPECT_EQ(at(ready, "availableVersionCount"), JSONValue(1));
    // The pet is a copy of the built-in one, so its frame count and speed must equal those in the
    // provider's workspace.
    EXPECT_EQ(at(ready, "frameCount"), at(builtInAction, "frameCount"));
    EXPECT_EQ(at(ready, "fps"), at(builtInAction, "fps"));
    EXPECT_EQ(at(ready, "previewFps"), at(ready, "fps"));
    EXPECT_EQ(at(ready, "runtimeEnabled"), JSONValue(false));
    // idle_breathe is the one action that cannot be switched off, so the expected value depends on
    // which action came second.
    EXPECT_EQ(at(ready, "runtimeToggleable"), JSONValue(bound != "idle_breathe"));
    // An action only local choices name: missing, with no frames.
    EXPECT_EQ(*actionIn(workspace, "only_local"), JSONValue(Object{
                                                      {"actionId", "only_local"},
                                                      {"displayName", "only_local"},
                                                      {"status", "missing"},
                                                      {"currentActionVersionId", nullptr},
                                                      {"availableVersionCount", 0},
                                                      {"frameCount", nullptr},
                                                      {"fps", nullptr},
                                                      {"previewFrameUrls", Array{}},
                                                      {"previewFps", nullptr},
                                                      {"updatedAt", nullptr},
                                                      {"regenerable", false},
                                                      {"runtimeEnabled", false},
                                                      {"runtimeToggleable", true},
                                                  }));
    // A scope value of the wrong type counts as absent.
    EXPECT_EQ(at(*actionIn(workspace, "from_scope"), "runtimeEnabled"), JSONValue(true));
    // The package may not contain this action, so it is checked only if it is listed.
    if (const auto* idle = actionIn(workspace, "idle_breathe")) {
        EXPECT_EQ(at(*idle, "runtimeToggleable"), JSONValue(false));
    }
    EXPECT_EQ(at(at(workspace, "config"), "displayName"), JSONValue("p_installed"));

    // The scope's version wins over the runtime action's once the device state has none.
    deviceStore().setActionBinding("p_installed", bound, "");
    // So a version is looked for in the device state, then in the scopes, then in the runtime
    // package.
    EXPECT_EQ(at(*actionIn(*projection().petWorkspace("p_installed"), bound), "currentActionVersionId"),
              JSONValue("scoped"));
}

TEST_F(DesktopOfflineReadProjectionTest, WithoutACacheEveryActionIsMissing) {
    // The package stays on disk, but a projection without a cache cannot see it. The only action
    // it can list is the one the device state binds.
    installLocalPet("p_installed");
    deviceStore().setLocalAvailability("p_installed", "installed");
    deviceStore().setActionBinding("p_installed", "idle_breathe", "idle_v1");
    provider_.reset();

    const auto workspace = *projection(false).petWorkspace("p_installed");

    EXPECT_EQ(at(workspace, "localAvailability"), JSONValue("installed"));
    ASSERT_EQ(at(workspace, "actions").array()->size(), 1u);
    const auto& idle = at(workspace, "actions").array()->front();
    EXPECT_EQ(at(idle, "status"), JSONValue("missing"));
    // A binding is kept even when the version cannot be found here, so the choice is not lost from
    // view.
    EXPECT_EQ(at(idle, "currentActionVersionId"), JSONValue("idle_v1"));
    EXPECT_EQ(at(idle, "runtimeToggleable"), JSONValue(false));
    EXPECT_EQ(projection(false).installedActionVersions("p_installed", "idle_breathe"), JSONValue(Array{}));
    // An unknown pet is answered by nothing so the caller can ask elsewhere.
    EXPECT_EQ(projection(false).petWorkspace("p_unknown"), std::nullopt);
}

TEST_F(DesktopOfflineReadProjectionTest, InstalledVersionsAreListedFromTheCache) {
    installLocalPet("p_installed");
    // Reads the pet's index straight from the cache, so the expected actions do not come from the
    // projection under test.
    const auto index = InstalledPetRuntimePackageStore{ActionVersionCachePaths{cacheRoot(), DesktopPolicyProvider::fallback()},
                                                       [] { return fixedNow; }, &jsonCache,
                                                       DesktopPolicyProvider::fallback()}
                           .readIndex("p_installed");
    ASSERT_FALSE(index.actionOrder.empty());
    for (const auto& actionId : index.actionOrder) {
        SCOPED_TRACE(actionId);
        const auto& action = index.actions.at(actionId);
        // A derived action has no versions of its own, so the ones expected for it are those of
        // its source.
        const auto listedFrom = action.sourceActionId.value_or(actionId);
        const auto versions = cache().listInstalledActionVersions("p_installed", listedFrom);
        const auto entries = projection().installedActionVersions("p_installed", actionId);
        ASSERT_EQ(entries.array()->size(), versions.size());
        for (std::size_t position = 0; position < versions.size(); ++position) {
            const auto& version = versions[position];
            const auto& entry = (*entries.array())[position];
            // The number comes from the version id if it has one, else from the place in the list
            // counted from 1. So an id ending in _v3 gives 3, and an unnumbered one at position 0
            // gives 1.
            const auto n = DesktopOfflineReadProjection::inferredVersionNo(version.actionVersionId)
                               .value_or(static_cast<std::int64_t>(position) + 1);
            // The whole entry is compared, so a field added to or dropped from the projection's
            // output fails here.
            EXPECT_EQ(entry, JSONValue(Object{
                                 {"actionId", version.actionId},
                                 {"actionVersionId", version.actionVersionId},
                                 {"versionNo", static_cast<double>(n)},
                                 {"displayName", "版本 " + std::to_string(n)},
                                 {"artifactSchemaVersion", version.manifest.artifactSchemaVersion},
                                 {"rendererKind", version.manifest.rendererKind},
                                 {"rendererVersion", version.manifest.rendererVersion},
                                 {"petSchemaVersion", version.manifest.petSchemaVersion},
                                 {"runtimeProtocolVersion", version.manifest.runtimeProtocolVersion},
                                 {"frameFormat", version.manifest.frameFormat},
                                 {"frameCount", static_cast<double>(version.manifest.frameCount)},
                                 {"fps", version.manifest.fps},
                                 {"loopType", version.manifest.loopType},
                                 {"sizeBytes", static_cast<double>(version.sizeBytes)},
                                 {"status", "available"},
                                 {"createdAt", formatISO8601(version.createdAt)},
                             }));
        }
        // Without at least one version the loop above would check nothing and still pass.
        EXPECT_FALSE(versions.empty());
    }
    EXPECT_EQ(projection().installedActionVersions("p_installed", "never_installed"), JSONValue(Array{}));
}

TEST_F(DesktopOfflineReadProjectionTest, ADerivedActionShowsItsSourceAndListsItsSourcesVersions) {
    installLocalPet("p_installed");
    // Copies the first action's id out of a temporary index, which is gone at the end of the
    // statement.
    const auto source = *InstalledPetRuntimePackageStore{ActionVersionCachePaths{cacheRoot(), DesktopPolicyProvider::fallback()},
                                                         [] { return fixedNow; }, &jsonCache,
                                                         DesktopPolicyProvider::fallback()}
                             .readIndex("p_installed")
                             .actionOrder.begin();
    // Edits the package that the installation wrote, so it has to follow it and come before the
    // projection reads the file.
    addDerivedAction("p_installed", "zz_derived", source);
    deviceStore().setLocalAvailability("p_installed", "installed");

    // Kept in a variable because `workspace` and `derived` refer into it.
    const auto found = projection().petWorkspace("p_installed");
    ASSERT_TRUE(found);
    const auto& workspace = *found;
    const auto* derived = actionIn(workspace, "zz_derived");
    ASSERT_TRUE(derived) << text(workspace);
    EXPECT_EQ(at(*derived, "status"), JSONValue("ready"));
    EXPECT_EQ(at(*derived, "sourceActionId"), JSONValue(source));
    // The derived action names the version its frames come from, which is the one its source has
    // as current.
    EXPECT_EQ(at(*derived, "sourceActionVersionId"), at(*actionIn(workspace, source), "currentActionVersionId"));
    EXPECT_EQ(at(*derived, "previewRenderTransform"), JSONValue("mirror_x"));
    // A plain action carries none of the three keys.
    EXPECT_FALSE(actionIn(workspace, source)->object()->contains("sourceActionId"));
    EXPECT_FALSE(actionIn(workspace, source)->object()->contains("previewRenderTransform"));

    const auto sourceVersions = projection().installedActionVersions("p_installed", source);
    ASSERT_FALSE(sourceVersions.array()->empty());
    // The lists are equal in full, so the entries carry the source's action id and not zz_derived.
    EXPECT_EQ(projection().installedActionVersions("p_installed", "zz_derived"), sourceVersions);
}

TEST(DesktopOfflineReadProjectionDefaultCacheTest, IsTheCacheUnderThisProcesssDataFolder) {
    plovtern::testing::TempDirectory dataHome;
    const char* previous = std::getenv("XDG_DATA_HOME");
    // The text is copied because the pointer from getenv may stop being valid once the variable is
    // set again.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_DATA_HOME", dataHome.path().c_str(), 1);
    // Both are made while the variable points at the temp folder. The projection gets no cache and
    // no `never`, so it has to find the default one itself.
    const auto cache = DesktopOfflineReadProjection::makeDefaultCache();
    const DesktopOfflineReadProjection projection(nullptr, nullptr, nullptr);
    // Put back before the first check, so a failing assertion cannot leave the variable changed
    // for later tests. A variable that was not set before is removed, not set to an empty value.
    if (saved) {
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }

    ASSERT_TRUE(cache);
    const auto root = cache->paths.rootDirectory;
    // The cache lies two levels below the Plovtern folder, with one folder in between that the
    // test does not name.
    EXPECT_EQ(root.parent_path().parent_path(), dataHome / "Plovtern") << root;
    EXPECT_EQ(root.filename(), "DesktopCache");
    // Looking for it creates nothing.
    EXPECT_FALSE(fs::exists(root));
    // The projection found a cache of its own accord, and it is the same place that
    // makeDefaultCache gives.
    ASSERT_TRUE(projection.actionVersionCache());
    EXPECT_EQ(projection.actionVersionCache()->paths.rootDirectory, root);
}

TEST(DesktopOfflineReadProjectionVersionNoTest, ReadsTheLastPositiveVPiece) {
    // The id is split at underscores, and the last piece made of a small v and a positive number
    // counts. In x_v2_v0 the 0 is passed over and 2 is taken; likewise v5_v-1 gives 5. Extra
    // underscores and a plus sign do no harm, but trailing letters, a capital V or a number too
    // big for 64 bits give no version.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"a_b_v3", 3}, {"x_v2_v0", 2}, {"v12a", std::nullopt}, {"v", std::nullopt}, {"x", std::nullopt},
        {"wave__v4__", 4}, {"v5_v-1", 5}, {"v+6", 6}, {"v99999999999999999999", std::nullopt}, {"", std::nullopt},
        {"act_V3", std::nullopt},
    };
    for (const auto& [id, expected] : cases) {
        EXPECT_EQ(DesktopOfflineReadProjection::inferredVersionNo(id), expected) << id;
    }
}

}  // namespace
}  // namespace plovtern
