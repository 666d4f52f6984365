// The device's own state laid over values of the API client: the library overlay's precedence rules, the
// pet configuration, the workspace's director actions and local action overrides, and the download status
// made from local install jobs. All over real stores and a real local cache in a temporary folder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "BridgeHostTesting.hpp"
#include "BridgeJSONTesting.hpp"
#include "BridgeLocalDataTesting.hpp"
#include "bridge/DesktopBridgeHost.hpp"
#include "bridge/DesktopBridgeLocalReads.hpp"
#include "support/LocalCacheTesting.hpp"

namespace plovtern {
namespace {

using nlohmann::json;
using testing::BridgeHostHarness;
using testing::BridgeLocalData;
using testing::runToCompletion;
using testing::tree;
using testing::value;

// Joins one bridge host harness with one set of local stores and a cache folder. A test fills the
// stores through data, calls build() and then asks the host's localReads. Tests that must add a
// service of their own attach and build by hand, because a service has to be in place before the
// host is built.
class LocalStateOverlayTest : public ::testing::Test {
protected:
    BridgeHostHarness h;
    BridgeLocalData data;

    // A caller that passes its own Services replaces the whole default argument, so .previews =
    // false has to be written again there; build({.deviceState = false}) alone would fall back to
    // the struct's own value for previews.
    DesktopBridgeHost& build(BridgeLocalData::Services with = {.previews = false}) {
        data.attach(h, with);
        return h.build();
    }
    template <class T>
    T run(async::Task<T> task) {
        // Drives the task on the harness's executor and hands back its value, so a test can treat
        // the coroutine methods of localReads as plain calls.
        return runToCompletion(*h.executor, std::move(task));
    }
    // Goes from JSON to the bridge's value type, through the overlay and back, so expectations can
    // compare whole JSON documents. The dereference needs an object: a JSON array or text passed
    // here has no object to give.
    json overlaid(const json& object) {
        return tree(JSONValue(run(h.host->handlers().localReads->applyLocalDeviceState(*value(object).object()))));
    }
    // A version of an action with a readable manifest and its frames, in the local cache.
    void writeVersion(const std::string& petId, const std::string& actionId, const std::string& versionId,
                      int frames) const {
        // The cache layout is pet, "actions", action, version. For pet "p", action "idle" and
        // version "av_idle_v2" the manifest lands in p/actions/idle/av_idle_v2/manifest.json, with
        // the frames in a folder beside it.
        const auto directory = data.cacheRoot / petId / "actions" / actionId / versionId;
        testing::writeFile(directory / "manifest.json", testing::versionManifest(actionId, versionId, frames).dump());
        // Frame names count from 1 and are padded to four digits, so three frames give
        // frame_0001.webp to frame_0003.webp. The files hold the word "frame" and no picture,
        // which is enough where their presence is what counts.
        for (int frame = 1; frame <= frames; ++frame) {
            char name[32];
            std::snprintf(name, sizeof name, "frame_%04d.webp", frame);
            testing::writeFile(directory / "frames" / name, "frame");
        }
    }
    // The pet's install manifest binding each action to a version: a pet runnable from this device.
    void writeInstalledPet(const std::string& petId, const json& bindings, int frames = 3) const {
        // Writes the files of each bound version, then the manifest that names them. With {"idle":
        // "av_idle_v1"} the pet gets that version's folder and a currentBindings entry pointing at
        // it; a binding without the folder would name files that are not there.
        for (const auto& [action, version] : bindings.items()) writeVersion(petId, action, version, frames);
        testing::writeFile(data.cacheRoot / petId / "install-manifest.json",
                           json{{"currentBindings", bindings}}.dump());
    }
};

// ---- the library overlay

TEST_F(LocalStateOverlayTest, SelectionFollowsTheDeviceThenTheBaseThenTheFirstPet) {
    // The device selects "c", which is not in the list of "a" and "b", so the table below
    // exercises the fallbacks. The last expectation moves the device to "b" to show the device's
    // choice winning over the base's valid "a".
    build();
    data.deviceState->setSelectedPetId("c");
    const json pets = {{{"petId", "a"}}, {{"petId", "b"}}};
    struct Case {
        const char* name;
        json base;
        json selected;
    };
    // In the second case the device and the base both name "c"; since neither choice is listed,
    // the first pet "a" is taken. Without pets there is nothing to fall back on, and even the
    // base's "b" gives way to null.
    const std::vector<Case> cases = {
        {"the device's pet is not listed: the base's stands", {{"pets", pets}, {"selectedPetId", "b"}}, "b"},
        {"neither is listed: the first pet", {{"pets", pets}, {"selectedPetId", "c"}}, "a"},
        {"the base's is no string: the first pet", {{"pets", pets}, {"selectedPetId", 3}}, "a"},
        {"no pets: none", {{"pets", json::array()}, {"selectedPetId", "b"}}, nullptr},
        {"no pets array at all: none", {{"selectedPetId", "b"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // at() throws when the key is absent, so the cases expecting nullptr also require
        // selectedPetId to be written as an explicit null.
        EXPECT_EQ(overlaid(c.base).at("selectedPetId"), c.selected);
    }
    data.deviceState->setSelectedPetId("b");
    EXPECT_EQ(overlaid({{"pets", pets}, {"selectedPetId", "a"}}).at("selectedPetId"), "b");
}

TEST_F(LocalStateOverlayTest, ActivePetsAreTheDevicesWhenItHasAListElseTheBasesEachCheckedAgainstThePets) {
    build();
    const json pets = {{{"petId", "a"}}, {{"petId", "b"}}};
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> local;  // none: the device never set a list
        json base;
        json active;
    };
    // The cases without a device list come first: once set, the store keeps a list.
    const std::vector<Case> cases = {
        {"without a device list the base's strings are checked",
         std::nullopt,
         {{"pets", {{{"petId", "a"}}}}, {"activePetIds", {"a", 5, "z"}}},
         {"a"}},
        {"a base list that is no array gives none",
         std::nullopt,
         {{"pets", pets}, {"activePetIds", "a"}},
         json::array()},
        {"no pets gives none", std::nullopt, {{"activePetIds", {"a"}}}, json::array()},
        {"the device's list drops unknown pets and wins over the base",
         std::vector<std::string>{"b", "x"},
         {{"pets", pets}, {"activePetIds", {"a"}}},
         {"b"}},
        {"an empty device list wins over the base",
         std::vector<std::string>{},
         {{"pets", pets}, {"activePetIds", {"a", "b"}}},
         json::array()},
    };
    // The device's list is carried from one case to the next, since the store is shared by the
    // loop. A case with no list therefore tests the base's values just as long as no earlier case
    // has set one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.local) data.deviceState->setActivePetIds(*c.local);
        // In the first case ["a", 5, "z"] is checked against the single pet "a": 5 is no string
        // and "z" is not listed, so ["a"] is left. With the device's ["b", "x"] the unknown "x"
        // goes, and the base's valid "a" is not used to fill up.
        EXPECT_EQ(overlaid(c.base).at("activePetIds"), c.active);
    }
    // The filter keeps order and repetitions.
    EXPECT_EQ(DesktopBridgeLocalReads::validActivePetIds(std::vector<std::string>{"b", "x", "b"}, {"a", "b"}),
              (std::vector<std::string>{"b", "b"}));
    // No list in gives no list out, not an empty one. The difference matters because an empty
    // device list wins over the base, while an unset one lets the base's list through.
    EXPECT_EQ(DesktopBridgeLocalReads::validActivePetIds(std::nullopt, {"a"}), std::nullopt);
}

TEST_F(LocalStateOverlayTest, AnObjectWithoutPetsGetsNoSelectionAndNoActivePetsWhenAStoreExists) {
    build();
    // The stored "a" would be a valid choice if the object listed it. With no pets to check
    // against, the selection becomes null and the active list empty, yet both keys are still added
    // beside the untouched "other".
    data.deviceState->setActivePetIds({"a"});
    data.deviceState->setSelectedPetId("a");
    EXPECT_EQ(overlaid({{"other", 1}}),
              (json{{"other", 1}, {"selectedPetId", nullptr}, {"activePetIds", json::array()}}));
}

TEST_F(LocalStateOverlayTest, WithoutADeviceStateStoreTheObjectIsUnchanged) {
    build({.deviceState = false, .previews = false});
    // The base is picked so that an overlay would show: "z" is not a listed pet and would turn
    // into "a", and an activePetIds key would be added.
    const json base = {{"pets", {{{"petId", "a"}}}}, {"selectedPetId", "z"}, {"localSettings", 1}};
    EXPECT_EQ(overlaid(base), base);
}

TEST_F(LocalStateOverlayTest, PetsTakeTheirLocalNamePinningUpdateTimeAvailabilityAndMissingFiles) {
    // "here" is the one pet with files in the cache folder. The availability texts stored further
    // down contradict the files on purpose, for "here" and for "gone".
    writeInstalledPet("here", {{"idle", "av_idle_v1"}});
    // The same expectations are run against both ways of finding out whether a pet is installed,
    // so the two must agree on every pet in the list.
    for (const bool withInjector : {true, false}) {
        SCOPED_TRACE(withInjector ? "installed test through the preview injector"
                                  : "through the availability authority");
        // A new harness for each pass gives each its own services, while data and its stores are
        // shared by both. That is why the pass ends by removing its pets from the device state.
        BridgeHostHarness harness;
        BridgeLocalData::Services with{.previews = withInjector};
        data.attach(harness, with);
        if (!withInjector) {
            // The authority works on the same cache paths, file cache and policy as the test's
            // data, and so sees the files written for "here". It is set before build(), like the
            // other services.
            harness.services.localAvailabilityAuthority =
                LocalPetAvailabilityAuthority{data.cache.paths, data.cache.jsonFileCache, data.policy};
        }
        harness.build();
        // The device state claims "cloud_only" for "here" although its files exist, and
        // "installed" for "gone" although it has none. The files decide the first case, and the
        // second keeps its text but gains a flag.
        data.deviceState->setLocalAvailability("here", "cloud_only");
        data.deviceState->setLocalAvailability("away", "cloud_only");
        data.deviceState->setPetConfigOverride("away", {{"displayName", JSONValue("Local Name")}},
                                               "2026-01-02T00:00:00Z");
        data.deviceState->setPetConfigOverride("numbered", {{"displayName", JSONValue(7)}}, "2026-01-03T00:00:00Z");
        data.deviceState->setPetPinned("away", true);
        data.deviceState->setLocalAvailability("gone", "installed");
        const json base = {{"pets",
                            {{{"petId", "here"}, {"name", "Here"}, {"localAvailability", "cloud_only"}},
                             {{"petId", "away"}, {"name", "Away"}, {"pinned", false}, {"updatedAt", "old"}},
                             {{"petId", "numbered"}, {"name", "Kept"}, {"localAvailability", "base"}},
                             "not an object",
                             {{"petId", 9}, {"name", "no string id"}},
                             {{"petId", "gone"}, {"name", "Gone"}, {"localAvailability", "installed"}}}}};
        // The overlaid() helper asks the fixture's own host, which this test does not build, so
        // the same conversion is spelled out for the harness of this pass.
        const auto result = tree(JSONValue(runToCompletion(
            *harness.executor, harness.host->handlers().localReads->applyLocalDeviceState(*value(base).object()))));
        const auto& pets = result.at("pets");
        // Entries that are not usable pets keep their place in the list, so six go in and six come
        // out, and the fixed indexes below stay valid.
        ASSERT_EQ(pets.size(), 6u);
        // Installed here wins over the stored text.
        EXPECT_EQ(pets[0], (json{{"petId", "here"}, {"name", "Here"}, {"localAvailability", "installed"}}));
        // The override's displayName lands in the summary's name, and the stored pin replaces the
        // base's false. The base had no localAvailability for this pet, so the stored "cloud_only"
        // is added as a new key.
        EXPECT_EQ(pets[1], (json{{"petId", "away"},
                                 {"name", "Local Name"},
                                 {"pinned", true},
                                 {"updatedAt", "2026-01-02T00:00:00Z"},
                                 {"localAvailability", "cloud_only"}}));
        // A name that is no string is not taken; no stored text leaves the base's availability.
        EXPECT_EQ(pets[2], (json{{"petId", "numbered"},
                                 {"name", "Kept"},
                                 {"updatedAt", "2026-01-03T00:00:00Z"},
                                 {"localAvailability", "base"}}));
        // A text entry and a pet whose id is the number 9 cannot be matched with local records;
        // both come back exactly as they went in.
        EXPECT_EQ(pets[3], base.at("pets")[3]);
        EXPECT_EQ(pets[4], base.at("pets")[4]);
        // Recorded as installed, but its files are not here: the page is told they are missing.
        EXPECT_EQ(pets[5], (json{{"petId", "gone"},
                                 {"name", "Gone"},
                                 {"localAvailability", "installed"},
                                 {"localFilesMissing", true}}));
        // Clears the records so that the second pass starts without names, pins or availability
        // left over from the first.
        data.deviceState->removePet("here");
        data.deviceState->removePet("away");
        data.deviceState->removePet("numbered");
        data.deviceState->removePet("gone");
    }
}

TEST(PetSummaryOverrides, TheLocalUpdateTimeIsTakenWhateverItsTypeAndANameOnlyWhenItIsText) {
    DesktopLocalDeviceStateSnapshot local;
    // Both override values are numbers. The 7 is refused as a name, so "Base" stays, while the 5
    // is taken as the update time and replaces the text "old". The snapshot is made by hand, so no
    // store is involved.
    local.petConfigOverridesByPetId["p"] = {{"displayName", JSONValue(7)}, {"updatedAt", JSONValue(5)}};
    const auto pet = DesktopBridgeLocalReads::applyLocalPetSummaryOverrides(
        JSONValue::Object{{"name", JSONValue("Base")}, {"updatedAt", JSONValue("old")}}, "p", local);
    EXPECT_EQ(tree(JSONValue(pet)), (json{{"name", "Base"}, {"updatedAt", 5}}));
}

TEST_F(LocalStateOverlayTest, LocalSettingsAreMergedIntoAnObjectSectionOnly) {
    build();
    // Just one appearance override is stored and no behavior override at all, so the behavior map
    // is empty. The second case relies on this: the text "x" is replaced by the overrides, while
    // "y" stays because there is nothing to lay over it.
    data.deviceState->setAppearanceOverride("themeMode", JSONValue("dark"));
    struct Case {
        const char* name;
        json settings;
        json expected;
    };
    const std::vector<Case> cases = {
        {"an override replaces one key, others stay",
         {{"appearance", {{"themeMode", "light"}, {"scale", 1}}}, {"behavior", {{"gravityMode", "off"}}}},
         {{"appearance", {{"themeMode", "dark"}, {"scale", 1}}}, {"behavior", {{"gravityMode", "off"}}}}},
        {"a section of another type becomes the overrides alone; an empty map leaves its section",
         {{"appearance", "x"}, {"behavior", "y"}},
         {{"appearance", {{"themeMode", "dark"}}}, {"behavior", "y"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(overlaid({{"localSettings", c.settings}}).at("localSettings"), c.expected);
    }
    // When localSettings itself is a text and not an object there are no sections to merge into,
    // and it is returned as it is in spite of the stored dark theme.
    EXPECT_EQ(overlaid({{"localSettings", "none"}}).at("localSettings"), "none");
}

// ---- the effective pet configuration

TEST_F(LocalStateOverlayTest, APetConfigIsTheBaseWithDefaultsAndTheStoredOrGivenOverrides) {
    build();
    data.deviceState->setPetConfigOverride("p", {{"displayName", JSONValue("Stored")}}, "2026-01-01T00:00:00Z");
    // Passing nullopt makes the reader look up the override stored for "p"; passing an object uses
    // that object and leaves the stored one out entirely.
    const auto config = [&](const json& base, std::optional<JSONValue::Object> override) {
        return tree(
            JSONValue(run(h.host->handlers().localReads->localPetConfig(value(base), "p", std::move(override)))));
    };
    // The base carries another pet's id, a scale of the wrong type and an unknown key. The
    // requested id "p" wins over "other", but "big" and the extra key pass through, so the base's
    // values are not checked for type here.
    const auto stored = config({{"scale", "big"}, {"petId", "other"}, {"extra", 1}}, std::nullopt);
    EXPECT_EQ(stored.at("petId"), "p");
    EXPECT_EQ(stored.at("scale"), "big");
    // Neither the base nor the override names an opacity, so this is the default. The personality,
    // alwaysOnTop and birthday checks below pin defaults in the same way; birthday must be there
    // as null, since at() would throw without the key.
    EXPECT_EQ(stored.at("opacity"), 1.0);
    EXPECT_EQ(stored.at("displayName"), "Stored");
    EXPECT_EQ(stored.at("updatedAt"), "2026-01-01T00:00:00Z");
    EXPECT_EQ(stored.at("extra"), 1);
    EXPECT_EQ(stored.at("personality"), "温柔");
    EXPECT_EQ(stored.at("alwaysOnTop"), false);
    EXPECT_TRUE(stored.at("birthday").is_null());
    // A given override takes the place of the stored one.
    const auto given = config(json("no object"), JSONValue::Object{{"opacity", JSONValue(0.4)}});
    // The base is a text and gives no values, and the given override has no name. The stored
    // "Stored" is not consulted, so the pet's id serves as the display name.
    EXPECT_EQ(given.at("displayName"), "p");
    EXPECT_EQ(given.at("opacity"), 0.4);
    // Eight is the number of keys checked for the stored configuration less "extra", which came
    // from that base. A new default field makes this count fail.
    EXPECT_EQ(given.size(), 8u);
}

// ---- workspace actions

TEST(DirectorActionDisplayName, TakesTheLastPathPieceAndCapitalisesItsWords) {
    // The part after the last slash is split at "_", "-" and ":", and each word gets a capital
    // first letter with the rest in lower case: "IDLE-loop:2" becomes "Idle Loop 2". The last
    // piece of "a/__" holds no word, so the whole id is returned instead of an empty name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"director/wave_hello", "Wave Hello"},
        {"IDLE-loop:2", "Idle Loop 2"},
        {"a/__", "a/__"},
        {"//x", "X"},
        {"sIT_dOWN", "Sit Down"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(DesktopBridgeLocalReads::directorActionDisplayName(id), name) << id;
}

TEST(InferredVersionNo, ReadsTheLastPositiveVPiece) {
    // Pieces are separated by "_", and the last one made of a small "v" and a positive number
    // counts. In "v3_x_v0" the v0 is not positive and "x" is no version, so the result is 3. A
    // bare "v" or a capital "V2" gives none.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"av_idle_v12", 12}, {"v3_x_v0", 3}, {"idle_v", std::nullopt}, {"idle_V2", std::nullopt}, {"v7", 7},
    };
    for (const auto& [id, number] : cases) EXPECT_EQ(DesktopBridgeLocalReads::inferredVersionNo(id), number) << id;
}

TEST_F(LocalStateOverlayTest, DirectorActionsAreAddedOnceAfterTheListedOnes) {
    build();
    // The manifests are kept outside the pet cache, and the pack's actions point at them through
    // manifestURL. The frame count of a merged summary comes from there: the jump manifest has 4
    // frames.
    const auto manifest = data.folder / "director" / "wave.json";
    testing::writeFile(manifest, testing::versionManifest("wave", "av_wave_d1", 6).dump());
    const auto otherManifest = data.folder / "director" / "jump.json";
    testing::writeFile(otherManifest, testing::versionManifest("director/jump_high", "av_jump_d1", 4).dump());
    auto pack = testing::ScriptedDirectorPackInstaller::pack("p", "dpv_1", 0);
    // The binding's time is what the added summary shows as its updatedAt.
    pack.binding.updatedAt = "2026-03-04T05:06:07Z";
    // Four installed actions yield one new summary. "wave" is already listed, the second
    // "director/jump_high" repeats an id just added, so av_jump_d1 stands and not av_jump_d2, and
    // "broken" points at a manifest that does not exist.
    for (const auto& [id, version, file] : std::vector<std::tuple<std::string, std::string, std::filesystem::path>>{
             {"wave", "av_wave_d1", manifest},
             {"director/jump_high", "av_jump_d1", otherManifest},
             {"director/jump_high", "av_jump_d2", otherManifest},
             {"broken", "av_broken", data.folder / "missing.json"}}) {
        ActionVersionInstallResult action;
        action.petId = "p";
        action.actionId = id;
        action.actionVersionId = version;
        action.manifestURL = file;
        pack.installedActions.push_back(action);
    }
    data.director->cachedPack = pack;
    const json listed = {{{"actionId", "wave"}, {"displayName", "Own Wave"}}, "odd", {{"actionId", 3}}};
    const auto merged =
        tree(JSONValue(run(h.host->handlers().localReads->mergedDirectorActionSummaries(*value(listed).array(), "p"))));
    ASSERT_EQ(merged.size(), 4u);
    // The listed entries keep their order and content, including the text and the object with a
    // numeric id. "Own Wave" also stays, so the director's version of the same action does not
    // touch the listed one.
    EXPECT_EQ(json(merged.begin(), merged.begin() + 3), listed);
    EXPECT_EQ(merged[3], (json{{"actionId", "director/jump_high"},
                               {"displayName", "Jump High"},
                               {"status", "ready"},
                               {"currentActionVersionId", "av_jump_d1"},
                               {"availableVersionCount", 0},
                               {"frameCount", 4},
                               {"fps", 12},
                               {"previewFrameUrls", json::array()},
                               {"previewFps", 12},
                               {"updatedAt", "2026-03-04T05:06:07Z"},
                               {"regenerable", false},
                               {"runtimeEnabled", true},
                               {"runtimeToggleable", false}}));
    // Without a cached pack there is nothing to add and the list must come back equal to the
    // input.
    data.director->cachedPack.reset();
    EXPECT_EQ(
        tree(JSONValue(run(h.host->handlers().localReads->mergedDirectorActionSummaries(*value(listed).array(), "p")))),
        listed);
}

TEST_F(LocalStateOverlayTest, LocalBindingsAndSwitchesAreLaidOverActionsWithTheInstalledFactsOfTheBoundVersion) {
    // The installed pet holds av_idle_v2 and av_wave_v1 with five frames each. The base below
    // claims 2 frames at 8 fps, so it is plain from the numbers whether a value came from the
    // installed files or from the base.
    writeInstalledPet("p", {{"idle", "av_idle_v2"}, {"wave", "av_wave_v1"}}, 5);
    data.attach(h, {.previews = false});
    h.services.localAvailabilityAuthority =
        LocalPetAvailabilityAuthority{data.cache.paths, data.cache.jsonFileCache, data.policy};
    h.build();
    data.deviceState->setActionBinding("p", "idle", "av_idle_v2");  // installed here
    data.deviceState->setActionBinding("p", "wave", "av_wave_v9");  // not the installed one
    data.deviceState->setActionBinding("p", "base", "av_base_v4");  // a source action
    data.deviceState->setActionRuntimePreference("p", "sleep", false);
    const json base = {
        {{"actionId", "idle"}, {"frameCount", 2}, {"fps", 8}, {"previewFps", 8}, {"previewRenderTransform", "mirror"}},
        {{"actionId", "wave"}, {"frameCount", 2}, {"fps", 8}},
        {{"actionId", "mirror"}, {"sourceActionId", "base"}},
        {{"actionId", "sleep"}},
        {{"actionId", 4}, {"sourceActionId", "base"}},
        "text",
    };
    const auto result =
        tree(JSONValue(run(h.host->handlers().localReads->applyLocalActionOverrides(*value(base).array(), "p"))));
    ASSERT_EQ(result.size(), base.size());
    // The bound version is the installed one, so its five frames and 12 fps replace the base's 2
    // and 8. The previewRenderTransform key is gone from the result, as it described the preview
    // of the version that was replaced.
    EXPECT_EQ(result[0], (json{{"actionId", "idle"},
                               {"currentActionVersionId", "av_idle_v2"},
                               {"frameCount", 5},
                               {"fps", 12},
                               {"previewFps", 12}}));
    // The binding names av_wave_v9 but av_wave_v1 is installed. The version id follows the
    // binding, while the frame count and fps stay the base's, because the installed facts belong
    // to another version.
    EXPECT_EQ(result[1],
              (json{{"actionId", "wave"}, {"currentActionVersionId", "av_wave_v9"}, {"frameCount", 2}, {"fps", 8}}));
    // "mirror" has no binding of its own, so the one of its source "base" is used and written
    // twice, as the current version and as the source's version.
    EXPECT_EQ(result[2], (json{{"actionId", "mirror"},
                               {"sourceActionId", "base"},
                               {"currentActionVersionId", "av_base_v4"},
                               {"sourceActionVersionId", "av_base_v4"}}));
    EXPECT_EQ(result[3], (json{{"actionId", "sleep"}, {"runtimeEnabled", false}}));
    // The numeric id keeps the entry out even though its sourceActionId "base" has a binding that
    // would otherwise apply.
    EXPECT_EQ(result[4], base[4]);
    EXPECT_EQ(result[5], base[5]);
}

TEST_F(LocalStateOverlayTest, ActionsComeBackUnchangedWithoutADeviceStateStore) {
    build({.deviceState = false, .previews = false});
    // The store in data still takes the preference although it was not attached to the host. If
    // the reader did reach it, the result would carry runtimeEnabled false.
    data.deviceState->setActionRuntimePreference("p", "idle", false);
    const json base = {{{"actionId", "idle"}}};
    EXPECT_EQ(tree(JSONValue(run(h.host->handlers().localReads->applyLocalActionOverrides(*value(base).array(), "p")))),
              base);
}

// ---- download status

DesktopLocalJobRecord job(std::string kind, std::string status, double progress, std::optional<std::string> petId,
                          std::optional<std::string> error = std::nullopt) {
    DesktopLocalJobRecord record;
    // The id is built from the status, so jobs with different statuses are different records in
    // the sync store. This line must stay above the one that moves status away, or the id would be
    // built from a moved-from string.
    record.jobId = "job_" + status;
    record.kind = std::move(kind);
    record.status = std::move(status);
    record.progressPercent = progress;
    record.petId = std::move(petId);
    record.updatedAt = "2026-05-06T07:08:09Z";
    record.latestError = std::move(error);
    return record;
}

TEST(DownloadEntry, OnlyShownPetInstallJobsWithAPetMakeEntries) {
    // The percentage becomes a fraction, 37.5 to 0.375. The entry fills the action's place with
    // "install" and the version's place with the job's id.
    const auto entry = DesktopBridgeLocalReads::downloadEntry(job("pet_install", "downloading", 37.5, "p"));
    ASSERT_TRUE(entry);
    // A job knows no digest of what it fetches: the entry names none rather than a made-up one.
    EXPECT_EQ(tree(*entry), (json{{"petId", "p"},
                                  {"actionId", "install"},
                                  {"actionVersionId", "job_downloading"},
                                  {"state", "downloading"},
                                  {"progress", 0.375},
                                  {"sizeBytes", 0},
                                  {"updatedAt", "2026-05-06T07:08:09Z"}}));
    struct Case {
        DesktopLocalJobRecord job;
        // Held as a JSON array of two values, for example ["queued", 0.0]; nullopt means that the
        // job must make no entry.
        std::optional<json> stateAndProgress;
    };
    // Progress is kept within 0 and 1: 150 percent gives 1.0 and -3 gives 0.0. NaN also gives 0.0;
    // it compares false with every bound, so a change to the clamping has to keep handling it.
    const std::vector<Case> cases = {
        {job("pet_install", "installing", 150, "p"), json{"installing", 1.0}},
        {job("pet_install", "queued", -3, "p"), json{"queued", 0.0}},
        {job("pet_install", "verifying", std::nan(""), "p"), json{"verifying", 0.0}},
        {job("pet_install", "failed", 10, "p", "broken"), json{"failed", 0.1}},
        {job("pet_install", "ready", 100, "p"), std::nullopt},
        {job("pet_install", "completed", 100, "p"), std::nullopt},
        {job("pet_install", "running", 50, "p"), std::nullopt},
        {job("pet_install", "cancelled", 50, "p"), std::nullopt},
        {job("pet_install", "downloading", 50, std::nullopt), std::nullopt},
        {job("action_install", "downloading", 50, "p"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job.kind + " " + c.job.status);
        const auto made = DesktopBridgeLocalReads::downloadEntry(c.job);
        ASSERT_EQ(made.has_value(), c.stateAndProgress.has_value());
        if (!made) continue;
        const auto entry = tree(*made);
        EXPECT_EQ((json{entry.at("state"), entry.at("progress")}), *c.stateAndProgress);
        // The errorMessage key is left out when the job has no error, rather than being sent as
        // null. The failed job is the one case in the table that has one.
        EXPECT_EQ(entry.contains("errorMessage"), c.job.latestError.has_value());
    }
    // The state mapping does not filter. It turns "ready" into "installing", although
    // downloadEntry makes no entry from a ready job, so whether a job is shown is decided
    // elsewhere than here.
    EXPECT_EQ(DesktopBridgeLocalReads::downloadState("ready"), "installing");
    EXPECT_EQ(DesktopBridgeLocalReads::downloadState("queued"), "queued");
}

TEST_F(LocalStateOverlayTest, DownloadStatusMergesLocalEntriesAheadOfTheBasesAndCountsThemAll) {
    build();
    // The lambda tells an absent base (nullopt) from a base that is present but of the wrong type,
    // such as the text used below. The reader answers directly, without a task to run.
    const auto status = [&](const std::optional<json>& base) {
        return tree(
            h.host->handlers().localReads->localDownloadStatus(base ? std::optional(value(*base)) : std::nullopt));
    };
    // No local entry: the base's values as they are, defaults where absent, other keys dropped.
    EXPECT_EQ(status(std::nullopt),
              (json{{"activeCount", 0}, {"queuedCount", 0}, {"failedCount", 0}, {"entries", json::array()}}));
    // With no local entry the base's values are not checked: the text "many" stays as the active
    // count and "odd" as the entries. The absent counts become 0, and the unknown key is dropped.
    EXPECT_EQ(status(json{{"activeCount", "many"}, {"entries", "odd"}, {"extra", 1}}),
              (json{{"activeCount", "many"}, {"queuedCount", 0}, {"failedCount", 0}, {"entries", "odd"}}));
    data.sync->upsertLocalJob(job("pet_install", "ready", 100, "p"));  // makes no entry
    EXPECT_EQ(status(json("no object")).at("entries"), json::array());

    // This job's id is job_queued, so it stands beside the earlier job_ready record and does not
    // replace it.
    data.sync->upsertLocalJob(job("pet_install", "queued", 0, "p"));
    const json baseEntries = {{{"state", "failed"}}, {{"state", 4}}};
    // One local entry is enough to have the counts made anew from the merged list: the queued job
    // gives 1, the base's failed entry gives 1, and the state 4 belongs to no count. The base's
    // activeCount of 9 is therefore dropped in favour of 0.
    const auto merged = status(json{{"activeCount", 9}, {"entries", baseEntries}, {"extra", true}});
    EXPECT_EQ(merged.size(), 4u);
    EXPECT_EQ(merged.at("queuedCount"), 1);
    EXPECT_EQ(merged.at("failedCount"), 1);
    EXPECT_EQ(merged.at("activeCount"), 0);
    ASSERT_EQ(merged.at("entries").size(), 3u);
    EXPECT_EQ(merged.at("entries")[0].at("actionVersionId"), "job_queued");
    EXPECT_EQ(json(merged.at("entries").begin() + 1, merged.at("entries").end()), baseEntries);
}

}  // namespace
}  // namespace plovtern
