/*
 * Tests the store that keeps a device's pet selection, active list and override maps in one JSON
 * file, together with the record that decodes, normalizes and encodes that file. The record is
 * checked first, as pure text in and text out, with no file involved. The store tests then share a
 * fixture that gives the store a path in a temporary folder. They change state through one store,
 * and judge the result by its snapshot, by the raw JSON on disk and by a second store opened on
 * the same path. The last groups run changes from several threads and kill a saving process, to
 * check that memory and file hold only whole states.
 */
#include "sync/DesktopLocalDeviceStateStore.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "platform/Environment.hpp"
#include "platform/FileSystem.hpp"
#include "platform/StandardDirectories.hpp"
#include "policy/AcceptedIds.hpp"
#include "policy/PolicyDecoding.hpp"
#include "support/CapturedLog.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using plovtern::testing::CapturedLog;
using plovtern::testing::TempDirectory;
using Ids = std::vector<std::string>;
using Mutation = DesktopLocalDeviceStateMutation;

// Gives the store tests a file path in a temporary folder, and helpers that look at the file
// without going through the store. Tests that check whether a call writes use forgetFile, the
// call, then saved, in that order.
class DeviceStateStoreTest : public ::testing::Test {
protected:
    // Only the path is built here; neither the folders nor the file are made, which the
    // missing-file test relies on.
    fs::path file() const { return folder / "Plovtern" / "Development" / "desktop-local-device-state.v1.json"; }
    // Each call constructs a new store, so a second open() sees only what reached the disk and
    // none of the first store's memory.
    std::shared_ptr<DesktopLocalDeviceStateStore> open() const {
        return std::make_shared<DesktopLocalDeviceStateStore>(file());
    }
    // Puts arbitrary text where the store will look. The folders must exist first, because here no
    // store has saved yet to make them.
    void writeFile(const std::string& text) const {
        fs::create_directories(file().parent_path());
        writeAtomically(file(), text);
    }
    // Whether the next call writes: the file is taken away, and only a save brings it back.
    void forgetFile() const { fs::remove(file()); }
    // Means something only after forgetFile() or before the first save; otherwise the file left by
    // an earlier save makes it true.
    bool saved() const { return fs::exists(file()); }
    // Parses with the JSON library instead of the record's own decoder, so a mistake shared by
    // encode and decode cannot hide. It throws when the file is missing or is not JSON.
    nlohmann::json fileJSON() const { return nlohmann::json::parse(readFile(file())); }

    TempDirectory folder;
};

// ---- The file record ----

TEST(DesktopLocalDeviceStateFileTest, OrderedUniquePetIdsKeepsFirstOccurrencesWithoutEmptyOnes) {
    // The later "b" and "a" are dropped and the first ones keep their places, so the order is that
    // of first appearance, not alphabetical.
    EXPECT_EQ(DesktopLocalDeviceState::orderedUniquePetIds({"b", "", "a", "b", "c", "a"}), (Ids{"b", "a", "c"}));
    // " a" and "a" differ by a space and so count as two ids.
    EXPECT_EQ(DesktopLocalDeviceState::orderedUniquePetIds({" a", "a"}), (Ids{" a", "a"}));  // no trimming
}

// The key joins pet and action with a colon, so an id that itself holds a colon would make the
// split ambiguous. That is why "p1:wa:ve" is refused as well as keys with an empty side.
TEST(DesktopLocalDeviceStateFileTest, ActionKeysNeedExactlyOneColonWithTextOnBothSides) {
    EXPECT_TRUE(DesktopLocalDeviceState::isValidActionKey("p1:wave"));
    // The refused keys cover an empty action, an empty pet, no colon, two colons apart, two
    // together, the empty text and a lone colon.
    for (const char* key : {"p1:", ":wave", "p1wave", "p1:wa:ve", "p1::wave", "", ":"}) {
        EXPECT_FALSE(DesktopLocalDeviceState::isValidActionKey(key)) << key;
    }
    EXPECT_EQ(DesktopLocalDeviceState::actionKey("p1", "wave"), "p1:wave");
}

// Each case states an input and the whole record expected from it, so a rule that also touched
// some other field would fail the comparison.
TEST(DesktopLocalDeviceStateFileTest, NormalizationDropsOnlyMalformedEntries) {
    struct Case {
        const char* name;
        DesktopLocalDeviceState input;
        DesktopLocalDeviceState expected;
    };
    // Builds a record from the defaults with one change applied, so that each case shows only the
    // fields it is about. The generic parameter lets every case pass its own lambda.
    auto state = [](auto change) {
        DesktopLocalDeviceState s;
        change(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"version becomes 1", state([](auto& s) { s.schemaVersion = 3; }), DesktopLocalDeviceState::empty()},
        {"empty selection becomes absent", state([](auto& s) { s.selectedPetId = ""; }),
         DesktopLocalDeviceState::empty()},
        {"active list loses blanks and repeats but stays present",
         state([](auto& s) { s.activePetIds = Ids{"", "p1", "p1"}; }),
         state([](auto& s) { s.activePetIds = Ids{"p1"}; })},
        {"an active list of blanks stays as a present empty list", state([](auto& s) { s.activePetIds = Ids{""}; }),
         state([](auto& s) { s.activePetIds = Ids{}; })},
        {"availability without pet or value is dropped",
         state([](auto& s) { s.localAvailabilityByPetId = {{"", "installed"}, {"p1", ""}, {"p2", "whatever"}}; }),
         state([](auto& s) { s.localAvailabilityByPetId = {{"p2", "whatever"}}; })},
        {"appearance and behavior keys are not checked",
         state([](auto& s) {
             // The empty key survives here, unlike in the maps keyed by pet or action, and a null
             // value is kept as a value.
             s.appearanceOverrides = {{"", JSONValue(true)}};
             s.behaviorOverrides = {{"", JSONValue()}};
         }),
         state([](auto& s) {
             s.appearanceOverrides = {{"", JSONValue(true)}};
             s.behaviorOverrides = {{"", JSONValue()}};
         })},
        {"config fields without a name go, and so does an entry left empty",
         state([](auto& s) {
             // p1 has only a nameless field, so removing it leaves an empty entry, which goes too.
             // p2 keeps displayName and loses the nameless field. The last entry has no pet id and
             // goes whole, although its field is well formed.
             s.petConfigOverridesByPetId = {{"p1", {{"", JSONValue(1)}}},
                                            {"p2", {{"displayName", JSONValue("Bo")}, {"", JSONValue(2)}}},
                                            {"", {{"displayName", JSONValue("x")}}}};
         }),
         state([](auto& s) { s.petConfigOverridesByPetId = {{"p2", {{"displayName", JSONValue("Bo")}}}}; })},
        {"pinned flags without a pet go", state([](auto& s) { s.petPinnedOverridesByPetId = {{"", true}, {"p1", false}}; }),
         state([](auto& s) { s.petPinnedOverridesByPetId = {{"p1", false}}; })},
        {"runtime preferences need a valid key and keep false",
         state([](auto& s) { s.actionRuntimePreferenceOverridesByKey = {{"p1:wave", false}, {"p1wave", true}}; }),
         state([](auto& s) { s.actionRuntimePreferenceOverridesByKey = {{"p1:wave", false}}; })},
        {"bindings need a valid key and a version",
         state([](auto& s) {
             // Only the first entry meets both conditions: p2:wave has an empty version, p1wave
             // has no colon and a:b:c has two.
             s.actionBindingOverridesByKey = {{"p1:wave", "v1"}, {"p2:wave", ""}, {"p1wave", "v2"}, {"a:b:c", "v3"}};
         }),
         state([](auto& s) { s.actionBindingOverridesByKey = {{"p1:wave", "v1"}}; })},
        {"fields are not related to each other",
         state([](auto& s) {
             // The selected pet is not in the active list, and an active pet is marked cloud_only.
             // Normalization must not repair such combinations, since each field is judged alone.
             s.selectedPetId = "gone";
             s.activePetIds = Ids{"cloud"};
             s.localAvailabilityByPetId = {{"cloud", "cloud_only"}};
         }),
         state([](auto& s) {
             s.selectedPetId = "gone";
             s.activePetIds = Ids{"cloud"};
             s.localAvailabilityByPetId = {{"cloud", "cloud_only"}};
         })},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.input.normalized(), c.expected) << c.name;
    }
}

// Decoding checks types only. Values that are well typed but malformed, such as an odd version
// number, pass through and are left to normalized().
TEST(DesktopLocalDeviceStateFileTest, DecodingTakesDefaultsAndFailsWholeOnAnyWrongType) {
    EXPECT_EQ(DesktopLocalDeviceState::decode("{}"), DesktopLocalDeviceState::empty());
    // An explicit null counts as an absent field, for a map as well as for the two optionals.
    EXPECT_EQ(DesktopLocalDeviceState::decode(R"({"selectedPetId": null, "activePetIds": null, "behaviorOverrides": null})"),
              DesktopLocalDeviceState::empty());

    // The unknown key is ignored, and the version is kept as read; only normalized() turns the 3
    // into 1.
    const auto versioned = DesktopLocalDeviceState::decode(R"({"schemaVersion": 3, "selectedPetId": "p1", "extra": [1]})");
    EXPECT_EQ(versioned.schemaVersion, 3);
    EXPECT_EQ(versioned.selectedPetId, "p1");
    EXPECT_EQ(versioned.normalized().schemaVersion, 1);
    // A number with a zero fraction is a whole number and is accepted, while 1.5 in the list below
    // is refused.
    EXPECT_EQ(DesktopLocalDeviceState::decode(R"({"schemaVersion": 2.0})").schemaVersion, 2);

    // Override values may be any JSON, and a null inside a map is an entry with a null value, not
    // a missing entry.
    const auto values = DesktopLocalDeviceState::decode(
        R"({"appearanceOverrides": {"a": null, "b": [1, "x"], "c": {"d": false}},
            "petConfigOverridesByPetId": {"p1": {"scale": 1.5, "updatedAt": "2026-01-01T00:00:00Z"}}})");
    EXPECT_TRUE(values.appearanceOverrides.at("a").isNull());
    EXPECT_EQ(values.appearanceOverrides.at("b"), JSONValue(JSONValue::Array{JSONValue(1), JSONValue("x")}));
    EXPECT_EQ(values.petConfigOverridesByPetId.at("p1").at("scale"), JSONValue(1.5));

    // The first text has a valid selection and a valid map beside the wrong list, and nothing of
    // it may be salvaged. 1e400 is too large for a double. The last texts are a wrong top-level
    // type, an unclosed object and an empty input, which must end in the same error type as the
    // others.
    for (const char* text : {
             R"({"activePetIds": "p1", "selectedPetId": "p1", "behaviorOverrides": {}})",
             R"({"activePetIds": ["p1", 2]})",
             R"({"selectedPetId": 7})",
             R"({"schemaVersion": 1.5})",
             R"({"schemaVersion": "1"})",
             R"({"schemaVersion": true})",
             R"({"localAvailabilityByPetId": {"p1": true}})",
             R"({"localAvailabilityByPetId": []})",
             R"({"petPinnedOverridesByPetId": {"p1": 1}})",
             R"({"actionRuntimePreferenceOverridesByKey": {"p1:wave": null}})",
             R"({"actionBindingOverridesByKey": {"p1:wave": 3}})",
             R"({"petConfigOverridesByPetId": {"p1": "scale"}})",
             R"({"appearanceOverrides": {"huge": 1e400}})",
             R"([])",
             R"("text")",
             R"({"selectedPetId": "p1")",
             "",
         }) {
        EXPECT_THROW(DesktopLocalDeviceState::decode(text), DecodingError) << text;
    }
}

TEST(DesktopLocalDeviceStateFileTest, AWrongTypeIsNamedByItsPathAndWhatWasExpected) {
    // Each case pairs the text with the expected path and description. A wrong map value is named
    // by field and key, as in localAvailabilityByPetId.p1, while a wrong list element is reported
    // on the list itself without an index. The whole number 10000000000000000000 is above
    // 9223372036854775807, the largest signed 64-bit integer, so it is refused like a fraction. An
    // error at the top level has an empty path.
    const std::vector<std::pair<const char*, std::pair<std::string, std::string>>> cases = {
        {R"({"activePetIds": "p1"})", {"activePetIds", "Expected a list"}},
        {R"({"activePetIds": ["p1", 2]})", {"activePetIds", "Expected a list of texts"}},
        {R"({"selectedPetId": 7})", {"selectedPetId", "Expected a text"}},
        {R"({"schemaVersion": 1.5})", {"schemaVersion", "Expected an integer"}},
        {R"({"schemaVersion": 10000000000000000000})", {"schemaVersion", "Expected an integer"}},
        {R"({"schemaVersion": true})", {"schemaVersion", "Expected an integer"}},
        {R"({"localAvailabilityByPetId": {"p1": true}})", {"localAvailabilityByPetId.p1", "Expected a text"}},
        {R"({"localAvailabilityByPetId": []})", {"localAvailabilityByPetId", "Expected an object"}},
        {R"({"petPinnedOverridesByPetId": {"p1": 1}})", {"petPinnedOverridesByPetId.p1", "Expected a boolean"}},
        {R"({"petConfigOverridesByPetId": {"p1": "scale"}})", {"petConfigOverridesByPetId.p1", "Expected an object"}},
        {R"([])", {"", "Expected an object"}},
    };
    for (const auto& [text, expected] : cases) {
        try {
            (void)DesktopLocalDeviceState::decode(text);
            // Reached only when decode returned normally. It records the failure without leaving
            // the loop, so the remaining cases still run.
            ADD_FAILURE() << "decoded " << text;
        } catch (const DecodingError& error) {
            // Comparing the two texts as one pair makes a mismatch print both the path and the
            // description.
            EXPECT_EQ(std::make_pair(error.codingPath(), error.description()), expected) << text;
        }
    }
}

TEST(DesktopLocalDeviceStateFileTest, TheFileKeepsItsBytesThroughADecodeAndAnEncode) {
    // The parser library's indented form, as the file has always been written.
    const std::string fixture = R"({
  "actionBindingOverridesByKey": {
    "p1:wave": "v2"
  },
  "actionRuntimePreferenceOverridesByKey": {
    "p1:wave": false
  },
  "activePetIds": [
    "p1",
    "p/2"
  ],
  "appearanceOverrides": {
    "hue": 0.25,
    "tint": null
  },
  "behaviorOverrides": {},
  "localAvailabilityByPetId": {
    "p1": "ready"
  },
  "petConfigOverridesByPetId": {
    "p1": {
      "nested": {
        "list": [
          1,
          "café \"q\"",
          true,
          []
        ]
      },
      "scale": 1.5
    }
  },
  "petPinnedOverridesByPetId": {
    "p1": true
  },
  "schemaVersion": 1,
  "selectedPetId": "p1"
})";
    // Checks the fixture itself before the store's code: if the hand-written text were not in the
    // library's own form, the comparison below would fail for the wrong reason.
    ASSERT_EQ(nlohmann::json::parse(fixture).dump(2), fixture);
    // Compares bytes, not parsed values, so a change in indentation, key order, number form or the
    // escaping of "café" or of the quotes shows up.
    EXPECT_EQ(DesktopLocalDeviceState::decode(fixture).encode(), fixture);
}

TEST(DesktopLocalDeviceStateFileTest, EncodingSortsKeysWritesSlashesPlainAndOmitsOnlyAbsentOptionals) {
    auto state = DesktopLocalDeviceState::empty();
    // The keys are given in reverse order, so the check on their positions below depends on
    // sorting.
    state.appearanceOverrides = {{"zeta", JSONValue("a/b")}, {"alpha", JSONValue(2)}};
    const auto text = state.encode();
    EXPECT_NE(text.find("\"a/b\""), std::string::npos);
    // An empty map is still written, as {}; only the two optionals can be missing from the file.
    EXPECT_NE(text.find("\n  \"actionBindingOverridesByKey\": {}"), std::string::npos) << text;
    EXPECT_LT(text.find("\"alpha\": 2"), text.find("\"zeta\""));
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json.size(), 8u);  // version and the seven maps
    EXPECT_FALSE(json.contains("activePetIds"));
    EXPECT_FALSE(json.contains("selectedPetId"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

    // A present empty list is written as [] and must not be left out like an absent one, or the
    // two states would become the same after a reload.
    state.activePetIds = Ids{};
    EXPECT_EQ(nlohmann::json::parse(state.encode()).at("activePetIds"), nlohmann::json::array());

    // JSON has no form for NaN, and the library's own dump would write null in its place. The
    // encoder has to throw, so that the value is not silently changed.
    state.behaviorOverrides = {{"bad", JSONValue(std::numeric_limits<double>::quiet_NaN())}};
    EXPECT_THROW(static_cast<void>(state.encode()), std::invalid_argument);
}

// ---- Loading ----

TEST_F(DeviceStateStoreTest, MissingFileGivesTheEmptyStateAndCreatesNothing) {
    const auto store = open();
    // With no file, the snapshot equals a default-constructed one, in which the active list is
    // absent rather than empty.
    EXPECT_EQ(store->snapshot(), DesktopLocalDeviceStateSnapshot{});
    EXPECT_FALSE(store->snapshot().activePetIds.has_value());
    // Looks at the parent folder and not just the file, so that opening a store and reading from
    // it leave no trace on disk.
    EXPECT_FALSE(fs::exists(file().parent_path()));

    store->setPetPinned("p1", true);  // the first save makes the folders
    EXPECT_TRUE(saved());
}

TEST_F(DeviceStateStoreTest, RoundTripKeepsEveryFieldAndNormalizesWhatItLoads) {
    {
        // This store lives only in the inner block, so the check after it starts from the file
        // alone.
        const auto store = open();
        store->setActivePetIds({"p1", "p2", "p1"});
        store->setSelectedPetId("p2");
        store->setLocalAvailability("p1", "installed");
        store->setLocalAvailability("p3", "cloud_only");
        store->setAppearanceOverride("petsHidden", JSONValue(true));
        store->setBehaviorOverride("mood", JSONValue(JSONValue::Object{{"level", JSONValue(0.25)}}));
        store->setPetConfigOverride("p1", {{"displayName", JSONValue("Bo/Bo")}}, "2026-12-14T10:00:00Z");
        store->setPetPinned("p2", false);
        store->setActionRuntimePreference("p1", "wave", false);
        store->setActionBinding("p1", "wave", "v7");
    }
    const auto reopened = open();
    // The expected snapshot is spelled out field by field instead of taken from the first store,
    // so a value lost by both setter and file would still be noticed.
    DesktopLocalDeviceStateSnapshot expected;
    expected.selectedPetId = "p2";
    // The setter was given p1 twice; the repeat is already gone in what was saved.
    expected.activePetIds = Ids{"p1", "p2"};
    expected.localAvailabilityByPetId = {{"p1", "installed"}, {"p3", "cloud_only"}};
    expected.appearanceOverrides = {{"petsHidden", JSONValue(true)}};
    expected.behaviorOverrides = {{"mood", JSONValue(JSONValue::Object{{"level", JSONValue(0.25)}})}};
    // updatedAt was not among the fields passed in; the store adds it from the separate time
    // argument.
    expected.petConfigOverridesByPetId = {
        {"p1", {{"displayName", JSONValue("Bo/Bo")}, {"updatedAt", JSONValue("2026-12-14T10:00:00Z")}}}};
    expected.petPinnedOverridesByPetId = {{"p2", false}};
    expected.actionRuntimePreferenceOverridesByKey = {{"p1:wave", false}};
    expected.actionBindingOverridesByKey = {{"p1:wave", "v7"}};
    EXPECT_EQ(reopened->snapshot(), expected);
    EXPECT_EQ(fileJSON().at("schemaVersion"), 1);

    // What another hand wrote is normalized on loading, and the unknown key is gone with the next save.
    writeFile(R"({"schemaVersion": 4, "selectedPetId": "", "activePetIds": ["a", "", "a"], "unknown": 1,
                  "actionBindingOverridesByKey": {"a:wave": "", "a:jump": "v1"}})");
    // The repeated and blank active ids collapse to one "a", the empty selection becomes absent,
    // and the binding with an empty version goes while a:jump stays.
    const auto normalized = open();
    EXPECT_FALSE(normalized->snapshot().selectedPetId.has_value());
    EXPECT_EQ(normalized->snapshot().activePetIds, Ids{"a"});
    EXPECT_EQ(normalized->snapshot().actionBindingOverridesByKey, (std::map<std::string, std::string>{{"a:jump", "v1"}}));
    // Loading alone does not rewrite the file, so a change is needed before the file can show
    // version 1 and lose the unknown key.
    normalized->setPetPinned("a", true);
    EXPECT_FALSE(fileJSON().contains("unknown"));
    EXPECT_EQ(fileJSON().at("schemaVersion"), 1);
}

// A stored pet id the page could not name (one naming an entry a cache root keeps for itself, a hidden name, one
// too long for a file name) is left out on loading, with a log line, as if it were absent: as the selection,
// among the active pets and as the key of every entry kept per pet or per action. The other pets and entries stay.
TEST_F(DeviceStateStoreTest, StoredPetIdsThatCannotNameAPetsFolderAreLeftOutWithALogLine) {
    // "Objects" stands beside "objects", so a different case does not make a reserved name
    // acceptable. The id of maximumAcceptedIdLength + 1 characters is the shortest one refused for
    // its length alone.
    const std::vector<std::string> refused = {".staging",       "install-state.v1.json", "director-packs",
                                              "objects",        "extracted-actions",     "Objects",
                                              ".hidden",        std::string(maximumAcceptedIdLength + 1, 'p'),
                                              std::string(300, 'p')};
    for (const auto& id : refused) {
        SCOPED_TRACE(id);
        // The library reads a braced list as an object when each element is a pair starting with a
        // text, and as an array otherwise. So activePetIds becomes a list here and the maps become
        // objects. The refused id is placed in all seven fields that name pets, each time but for
        // the selection beside a good p1 entry.
        const nlohmann::json stored = {
            {"schemaVersion", 1},
            {"selectedPetId", id},
            {"activePetIds", {"p1", id, "p2"}},
            {"localAvailabilityByPetId", {{"p1", "installed"}, {id, "installed"}}},
            {"petConfigOverridesByPetId", {{"p1", {{"displayName", "One"}}}, {id, {{"displayName", "Gone"}}}}},
            {"petPinnedOverridesByPetId", {{"p1", true}, {id, true}}},
            {"actionRuntimePreferenceOverridesByKey", {{"p1:wave", false}, {id + ":wave", false}}},
            {"actionBindingOverridesByKey", {{"p1:wave", "av1"}, {id + ":wave", "av2"}}}};
        writeFile(stored.dump());
        // Must be set up before open(), because the line is logged while the store is being
        // constructed.
        CapturedLog log;
        const auto store = open();

        const auto snapshot = store->snapshot();
        EXPECT_FALSE(snapshot.selectedPetId.has_value());
        // Only the refused id is cut out; p1 and p2 keep their order.
        EXPECT_EQ(snapshot.activePetIds, (Ids{"p1", "p2"}));
        EXPECT_EQ(snapshot.localAvailabilityByPetId, (std::map<std::string, std::string>{{"p1", "installed"}}));
        EXPECT_EQ(snapshot.petConfigOverridesByPetId,
                  (std::map<std::string, JSONValue::Object>{{"p1", {{"displayName", JSONValue("One")}}}}));
        EXPECT_EQ(snapshot.petPinnedOverridesByPetId, (std::map<std::string, bool>{{"p1", true}}));
        EXPECT_EQ(snapshot.actionRuntimePreferenceOverridesByKey, (std::map<std::string, bool>{{"p1:wave", false}}));
        EXPECT_EQ(snapshot.actionBindingOverridesByKey, (std::map<std::string, std::string>{{"p1:wave", "av1"}}));
        // All seven fields are reported in one line with a count for each, not in one line per
        // dropped entry.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0],
                  "Plovtern local device state file names pets whose ids cannot name a pet's folder; left out: "
                  "selectedPetId, 1 of activePetIds, 1 of localAvailabilityByPetId, 1 of petConfigOverridesByPetId, "
                  "1 of petPinnedOverridesByPetId, 1 of actionRuntimePreferenceOverridesByKey, 1 of "
                  "actionBindingOverridesByKey");
        EXPECT_EQ(readFile(file()), stored.dump()) << "loading never writes the file";

        // The next save writes the state as it was taken in.
        store->setPetPinned("p1", false);
        // The stored pin for p1 was true, so setting it to false is a real change and causes the
        // save that these checks read.
        EXPECT_FALSE(fileJSON().contains("selectedPetId"));
        EXPECT_EQ(fileJSON().at("activePetIds"), nlohmann::json::array({"p1", "p2"}));
        EXPECT_EQ(fileJSON().at("localAvailabilityByPetId"), nlohmann::json({{"p1", "installed"}}));
    }

    // The longest id the page may name stays, as every other one does.
    const std::string longest(maximumAcceptedIdLength, 'p');
    // This id is exactly maximumAcceptedIdLength characters long, one fewer than the refused one
    // above, so the two together fix the limit. The missing schemaVersion is no error, as decoding
    // fills in defaults.
    const nlohmann::json kept = {{"selectedPetId", "p2"},
                                 {"activePetIds", {"p1", longest}},
                                 {"localAvailabilityByPetId", {{longest, "installed"}}}};
    writeFile(kept.dump());
    CapturedLog log;
    const auto store = open();
    EXPECT_EQ(store->snapshot().selectedPetId, "p2");
    EXPECT_EQ(store->snapshot().activePetIds, (Ids{"p1", longest}));
    EXPECT_EQ(store->snapshot().localAvailabilityByPetId.count(longest), 1u);
    // With nothing left out there must be no line at all, not one with zero counts.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DeviceStateStoreTest, UndecodableFileIsCopiedAsideWithALogLineAndReplacedOnlyByTheFirstSave) {
    // Three ways to be undecodable: valid JSON with a field of the wrong type, JSON cut off before
    // its closing brace, and bytes that are not UTF-8 text.
    const std::vector<std::string> corruptTexts = {R"({"activePetIds": "p1", "selectedPetId": "p1"})",
                                                   "{\"selectedPetId\": \"p1\"", "\xff\xfe garbage"};
    for (const auto& text : corruptTexts) {
        writeFile(text);
        fs::path aside = file();
        aside += ".corrupt";
        // Removes the copy made in the previous round, so that the one read below must come from
        // this round's text.
        fs::remove(aside);
        CapturedLog log;
        const auto store = open();
        EXPECT_EQ(store->snapshot(), DesktopLocalDeviceStateSnapshot{});
        // The original is copied, not moved: both the copy and the file hold the same bytes until
        // something is saved.
        EXPECT_EQ(readFile(aside), text);
        EXPECT_EQ(readFile(file()), text) << "loading never writes the file";
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.lines()[0].starts_with("Plovtern local device state file could not be decoded"));
        EXPECT_NE(log.lines()[0].find(aside.string()), std::string::npos);

        store->setSelectedPetId("p9");
        EXPECT_EQ(fileJSON().at("selectedPetId"), "p9");
        // The save replaces the main file, but the copy must outlive it, since it is then the only
        // place where the old text remains.
        EXPECT_EQ(readFile(aside), text);
    }
}

// A file that cannot be read differs from one that cannot be decoded: its contents are unknown, so
// starting from an empty state would let the next save overwrite data that may be good.
TEST_F(DeviceStateStoreTest, FileThatCannotBeReadFailsConstructionWithALogLineAndStaysAsItIs) {
    const std::string saved = R"({"selectedPetId": "p1"})";
    const struct {
        const char* name;
        std::function<void()> make;
        bool asUser;  // only permissions stand in the way, which bind no root: the store opens in a child as a user
    } cases[] = {
        {"a folder in its place", [&] { fs::create_directories(file() / "inside"); }, false},
        {"no permission to read it",
         [&] {
             // The text is written while the file can still be created normally, and only then are
             // its permissions taken away.
             writeFile(saved);
             fs::permissions(file(), fs::perms::none);
         },
         true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The previous case leaves a folder where the file belongs, so the tree is cleared before
        // the next one is built.
        fs::remove_all(folder / "Plovtern");
        if (testCase.asUser) plovtern::testing::folderForUnprivilegedUse(folder / "Plovtern", "Development");
        testCase.make();

        // Returns a code instead of using test assertions, because it may run in a child process,
        // whose result comes back as a number. 0 means the expected exception and log line, 1 that
        // the store opened after all, and 2 the right exception without the right line.
        const auto run = [&] {
            CapturedLog log;
            try {
                open();
            } catch (const fs::filesystem_error&) {
                return log.contains("Plovtern local device state file " + file().string() + " could not be opened (")
                           ? 0
                           : 2;
            }
            return 1;
        };
        // The case about permissions runs in a child, so that giving up root there does not affect
        // the test process. 100 marks a child that could not give it up, which keeps a setup
        // failure apart from the codes of run().
        EXPECT_EQ(testCase.asUser
                      ? plovtern::testing::runInChild([&] { return plovtern::testing::giveUpRoot() ? run() : 100; })
                      : run(),
                  0);
        if (testCase.asUser) {
            // The file had no permissions at all, so the read bit must be given back before this
            // process can compare the text when it is not root.
            fs::permissions(file(), fs::perms::owner_read);
            EXPECT_EQ(readFile(file()), saved);
        } else {
            // The folder inside is still there, so the store did not clear the obstacle to make
            // room for its own file.
            EXPECT_TRUE(fs::is_directory(file() / "inside"));
        }
    }
}

// With no copy set aside, the broken file is the only record of the old state. The store must
// therefore refuse to open, because the first save would destroy it.
TEST_F(DeviceStateStoreTest, UndecodableFileThatCannotBeCopiedAsideIsKeptAndNeverSavedOver) {
    // Larger than the child may write, while a fresh state is far smaller: the copy fails and a save would not.
    const std::string garbage = "{\"selectedPetId\": " + std::string(64 * 1024, ' ');
    writeFile(garbage);

    // The file size limit holds for the whole process, so it is set in a child and cannot reach
    // the other tests. The log is checked in the child as well, where it is captured.
    const int result = plovtern::testing::runInChild([&] {
        // Only the soft limit is lowered. At 16 KiB it stops the copy of a text of just over 64
        // KiB, while a state with a single selected pet fits easily.
        const rlimit limit{16 * 1024, RLIM_INFINITY};
        ::signal(SIGXFSZ, SIG_IGN);
        // By default, passing the limit ends the process with SIGXFSZ. With the signal ignored,
        // the write fails with an error instead, which is what the store has to handle. 100 marks
        // a failed setup.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
        CapturedLog log;
        try {
            // Opening and saving are one expression, so reaching the next line means that a store
            // accepted the broken file and wrote over it.
            open()->setSelectedPetId("p2");
            return 1;
        } catch (const std::exception&) {
        }
        // Both lines are required: one tells why the copy failed, the other that the store
        // therefore did not open.
        return log.contains("could not be copied aside") && log.contains("could not be opened") ? 0 : 2;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(readFile(file()), garbage);
    // Nothing else may lie in the folder, so a half-written copy or a temporary file left by the
    // failed attempt fails the test.
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
        EXPECT_EQ(entry.path().filename(), file().filename());
    }
}

TEST_F(DeviceStateStoreTest, DefaultLocationFollowsThePersistenceScope) {
    // The variables are handed in as values, so the result does not depend on the environment in
    // which the tests run.
    const Environment environment({{"HOME", folder.path().string()}, {"XDG_DATA_HOME", (folder / "data").string()}});
    const StandardDirectories directories(environment);
    EXPECT_EQ(DesktopLocalDeviceStateStore::defaultFileURL(directories, DesktopPersistenceScope::production),
              folder / "data" / "Plovtern" / "Production" / "desktop-local-device-state.v1.json");
    EXPECT_EQ(DesktopLocalDeviceStateStore::defaultFileURL(directories, DesktopPersistenceScope::development),
              folder / "data" / "Plovtern" / "Development" / "desktop-local-device-state.v1.json");
    // Working out the path may create the data folder itself, but not the folder of the
    // application below it.
    EXPECT_TRUE(fs::is_directory(folder / "data"));
    EXPECT_FALSE(fs::exists(folder / "data" / "Plovtern"));
}

// ---- Changes ----

TEST_F(DeviceStateStoreTest, SelectionAndActiveListReportWhatChangedAndSkipNeedlessWrites) {
    // The expected mutations read, in order: the selected pet, whether the selection changed, the
    // active list, and whether the list changed.
    const auto store = open();
    // Nothing is reported as changed, since an absent list and an empty one both show as an empty
    // list in the result. The file is written all the same, because the stored state differs.
    EXPECT_EQ(store->setActivePetIds({}), (Mutation{std::nullopt, false, {}, false}));
    EXPECT_TRUE(saved()) << "an absent list becomes a present empty one";
    EXPECT_EQ(store->snapshot().activePetIds, Ids{});
    forgetFile();
    // Now the list is already present and empty, so the same call has nothing to save.
    EXPECT_EQ(store->setActivePetIds({}), (Mutation{std::nullopt, false, {}, false}));
    EXPECT_FALSE(saved());

    EXPECT_EQ(store->setActivePetIds({"p1", "p2", "p1"}), (Mutation{std::nullopt, false, {"p1", "p2"}, true}));
    EXPECT_EQ(fileJSON().at("activePetIds"), nlohmann::json::array({"p1", "p2"}));
    EXPECT_EQ(store->setSelectedPetId("p3"), (Mutation{"p3", true, {"p1", "p2"}, false}));
    forgetFile();
    EXPECT_EQ(store->setSelectedPetId("p3"), (Mutation{"p3", false, {"p1", "p2"}, false}));
    // The same two pets in another order count as a change, so the order is part of the state.
    EXPECT_EQ(store->setActivePetIds({"p2", "p1"}), (Mutation{"p3", false, {"p2", "p1"}, true}));
    EXPECT_EQ(store->snapshot().selectedPetId, "p3") << "the selection need not be active";
}

TEST_F(DeviceStateStoreTest, ActivatingAndDeactivatingPets) {
    const auto store = open();
    store->setActivePetIds({"p1", "p2", "p3"});
    store->setSelectedPetId("p1");

    // Activating moves a pet that was third to the front, keeps p1 and p2 in order behind it, and
    // selects it.
    EXPECT_EQ(store->setPetActive("p3", true), (Mutation{"p3", true, {"p3", "p1", "p2"}, true}));
    forgetFile();
    // The pet is already first and selected, so both flags are false, but the write still happens.
    EXPECT_EQ(store->setPetActive("p3", true), (Mutation{"p3", false, {"p3", "p1", "p2"}, false}));
    EXPECT_TRUE(saved()) << "activation always writes";

    // Deactivating takes the pet off the list only. The selection stays on p3, although p3 is no
    // longer active.
    EXPECT_EQ(store->setPetActive("p3", false), (Mutation{"p3", false, {"p1", "p2"}, true}));
    EXPECT_EQ(store->snapshot().selectedPetId, "p3");
    EXPECT_EQ(store->snapshot().activePetIds, (Ids{"p1", "p2"}));
}

TEST_F(DeviceStateStoreTest, LocalAvailabilityTakesAnyPetButAnInstalledOneOffTheDesktop) {
    const auto store = open();
    EXPECT_EQ(store->setLocalAvailability("p1", "installed"), (Mutation{std::nullopt, false, {}, false}));
    EXPECT_FALSE(store->snapshot().activePetIds.has_value()) << "installing does not create the list";

    store->setActivePetIds({"p1", "p2"});
    store->setSelectedPetId("p1");
    // Any value other than installed that is tried here also takes the pet off the active list.
    // The selection is left alone, so p1 stays selected while only p2 is active.
    EXPECT_EQ(store->setLocalAvailability("p1", "cloud_only"), (Mutation{"p1", false, {"p2"}, true}));
    EXPECT_EQ(store->snapshot().selectedPetId, "p1");
    EXPECT_EQ(store->snapshot().localAvailabilityByPetId.at("p1"), "cloud_only");

    // An empty value removes the availability entry instead of storing an empty text, and it takes
    // the pet off the list just as cloud_only does.
    EXPECT_EQ(store->setLocalAvailability("p2", ""), (Mutation{"p1", false, {}, true}));
    EXPECT_FALSE(store->snapshot().localAvailabilityByPetId.contains("p2"));
    // Losing its last pet leaves the list present and empty; it does not go back to absent.
    EXPECT_EQ(store->snapshot().activePetIds, Ids{});
}

TEST_F(DeviceStateStoreTest, RemovingAPetClearsItsEntriesAndMovesTheSelection) {
    const auto store = open();
    store->setActivePetIds({"p1", "p2"});
    store->setSelectedPetId("p1");
    store->setLocalAvailability("p1", "installed");
    store->setPetConfigOverride("p1", {{"scale", JSONValue(2)}}, "t");
    store->setPetPinned("p1", true);
    // The keys are p1:wave, p10:wave and p2:p1. Matching on the prefix "p1" without the colon
    // would also delete the entry of p10, and searching for "p1" anywhere would delete p2's action
    // of that name.
    for (const auto& [pet, action] : std::vector<std::pair<std::string, std::string>>{
             {"p1", "wave"}, {"p10", "wave"}, {"p2", "p1"}}) {
        store->setActionRuntimePreference(pet, action, true);
        store->setActionBinding(pet, action, "v1");
    }
    // Appearance keys are not pet ids, so this one must survive although it is spelled like the
    // removed pet.
    store->setAppearanceOverride("p1", JSONValue(1));

    // The removed pet was the selected one, so the selection passes to p2, which is still active.
    // Both flags are set by the one call.
    EXPECT_EQ(store->removePet("p1"), (Mutation{"p2", true, {"p2"}, true}));
    const auto after = store->snapshot();
    EXPECT_TRUE(after.localAvailabilityByPetId.empty());
    EXPECT_TRUE(after.petConfigOverridesByPetId.empty());
    EXPECT_TRUE(after.petPinnedOverridesByPetId.empty());
    EXPECT_EQ(after.actionRuntimePreferenceOverridesByKey, (std::map<std::string, bool>{{"p10:wave", true}, {"p2:p1", true}}));
    EXPECT_EQ(after.actionBindingOverridesByKey,
              (std::map<std::string, std::string>{{"p10:wave", "v1"}, {"p2:p1", "v1"}}));
    EXPECT_TRUE(after.appearanceOverrides.contains("p1"));

    // No active pet remains to take over, so the selection becomes absent, and that counts as a
    // change of selection.
    EXPECT_EQ(store->removePet("p2"), (Mutation{std::nullopt, true, {}, true}));
    EXPECT_FALSE(store->snapshot().selectedPetId.has_value());
    EXPECT_EQ(store->snapshot().activePetIds, Ids{});
}

TEST_F(DeviceStateStoreTest, PetConfigOverridesMergeAndAlwaysStampUpdatedAt) {
    const auto store = open();
    // Even a call with no fields creates an entry, holding just the time.
    EXPECT_EQ(store->setPetConfigOverride("p1", {}, "t1"), (JSONValue::Object{{"updatedAt", JSONValue("t1")}}));
    // Three rules in one call: scale is added, the field without a name is dropped, and the
    // caller's own updatedAt of "x" loses to the time argument "t2".
    EXPECT_EQ(store->setPetConfigOverride("p1", {{"scale", JSONValue(1.5)}, {"", JSONValue(0)}, {"updatedAt", JSONValue("x")}},
                                          "t2"),
              (JSONValue::Object{{"scale", JSONValue(1.5)}, {"updatedAt", JSONValue("t2")}}));
    forgetFile();
    // Opacity joins the scale set by the call before; fields that are not mentioned keep their
    // values, and only the time is replaced.
    EXPECT_EQ(store->setPetConfigOverride("p1", {{"opacity", JSONValue(0.5)}}, "t3"),
              (JSONValue::Object{{"opacity", JSONValue(0.5)}, {"scale", JSONValue(1.5)}, {"updatedAt", JSONValue("t3")}}));
    EXPECT_TRUE(saved());
    EXPECT_EQ(fileJSON().at("petConfigOverridesByPetId").at("p1").at("updatedAt"), "t3");
}

// Each case makes the same call twice with the file removed in between, so whether the file comes
// back shows whether the second call saved.
TEST_F(DeviceStateStoreTest, OverrideSettersWriteOnlyWhenTheValueDiffers) {
    const auto store = open();
    struct Case {
        const char* name;
        std::function<void()> set;
        // True for objects and arrays, which are written again even when equal. Booleans, texts,
        // numbers and null are compared with the stored value first, and so are pins, preferences
        // and bindings.
        bool writesAgain;
    };
    const JSONValue object(JSONValue::Object{{"a", JSONValue(1)}});
    const std::vector<Case> cases = {
        {"same boolean", [&] { store->setAppearanceOverride("hidden", JSONValue(true)); }, false},
        {"same text", [&] { store->setBehaviorOverride("mode", JSONValue("calm")); }, false},
        {"same number", [&] { store->setBehaviorOverride("speed", JSONValue(2)); }, false},
        {"same null", [&] { store->setBehaviorOverride("none", JSONValue()); }, false},
        {"same object", [&] { store->setAppearanceOverride("theme", object); }, true},
        {"same array", [&] { store->setAppearanceOverride("list", JSONValue(JSONValue::Array{})); }, true},
        {"same pin", [&] { store->setPetPinned("p1", true); }, false},
        {"same preference", [&] { store->setActionRuntimePreference("p1", "wave", false); }, false},
        {"same binding", [&] { store->setActionBinding("p1", "wave", "v1"); }, false},
    };
    for (const auto& c : cases) {
        c.set();
        // The first call introduces the value and must write; without this check, a setter that
        // did nothing would pass the cases that expect no second write.
        ASSERT_TRUE(saved()) << c.name;
        forgetFile();
        c.set();
        EXPECT_EQ(saved(), c.writesAgain) << c.name;
    }
    forgetFile();
    store->setBehaviorOverride("speed", JSONValue(true));  // a boolean is no number
    EXPECT_TRUE(saved());
}

TEST_F(DeviceStateStoreTest, ActionSettersWithInvalidKeysWriteTheFileButKeepNothing) {
    const auto store = open();
    store->setActionBinding("p1", "wave", "v1");
    forgetFile();
    // The joined key would be p:1:wave, which has two colons, so normalization drops it. The save
    // still takes place, and the existing p1:wave binding is untouched.
    store->setActionBinding("p:1", "wave", "v2");
    EXPECT_TRUE(saved());
    // The empty action gives the key "p1:", which has nothing after the colon and is not kept
    // either.
    store->setActionRuntimePreference("p1", "", true);
    EXPECT_EQ(store->snapshot().actionBindingOverridesByKey, (std::map<std::string, std::string>{{"p1:wave", "v1"}}));
    EXPECT_TRUE(store->snapshot().actionRuntimePreferenceOverridesByKey.empty());

    // An empty version is how a caller removes a binding, since normalization keeps no binding
    // without one.
    store->setActionBinding("p1", "wave", "");  // unbinds
    EXPECT_TRUE(store->snapshot().actionBindingOverridesByKey.empty());
}

TEST_F(DeviceStateStoreTest, FailedSaveThrowsAndLeavesMemoryAndFileAsTheyWere) {
    const auto store = open();
    store->setSelectedPetId("p1");
    const auto before = readFile(file());
    // The folder turns into a file: neither the folder nor the temporary can be made.
    const auto folderPath = file().parent_path();
    // The real folder is moved aside rather than deleted, so the file can be put back and compared
    // byte for byte at the end.
    const auto moved = folder / "moved";
    fs::rename(folderPath, moved);
    writeAtomically(folderPath, "not a folder");

    EXPECT_THROW(store->setSelectedPetId("p2"), fs::filesystem_error);
    EXPECT_THROW(store->setPetConfigOverride("p1", {}, "t"), fs::filesystem_error);
    // Memory must not run ahead of the file: a store that took over the new state before the save
    // succeeded would show p2 here.
    EXPECT_EQ(store->snapshot().selectedPetId, "p1");
    EXPECT_TRUE(store->snapshot().petConfigOverridesByPetId.empty());

    // The plain file has to go first, because a folder cannot be renamed onto it.
    fs::remove(folderPath);
    fs::rename(moved, folderPath);
    EXPECT_EQ(readFile(file()), before);
    // The changed flag is true because the store still holds p1. Had the failed call left p2 in
    // memory, this call would find nothing to change and would not write.
    EXPECT_EQ(store->setSelectedPetId("p2"), (Mutation{"p2", true, {}, false})) << "the next change starts over";
    EXPECT_EQ(open()->snapshot().selectedPetId, "p2");
}

// ---- Asynchronous callers and threads ----

TEST_F(DeviceStateStoreTest, PerformIORunsWorkInOrderAndHandsEachCallerItsOwnResult) {
    const auto store = open();
    // Two threads, so that two callers can really be under way at once; the store has to keep
    // their work apart.
    async::ThreadPool callers("devstate-callers", 2);
    std::atomic<int> running{0};
    std::atomic<int> overlapped{0};
    // Makes the work without starting it; spawn does that. The pet id is captured by value because
    // the work outlives this call, while the counters are shared by reference and outlive both
    // items.
    auto activate = [&](std::string petId) {
        return store->performIO([&running, &overlapped, petId](DesktopLocalDeviceStateStore& s) {
            // fetch_add returns the count from before the addition, so anything but 0 means that
            // another item is inside at this moment.
            if (running.fetch_add(1) != 0) overlapped.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // gives a second item the chance to overlap
            auto result = s.setPetActive(petId, true);
            running.fetch_sub(1);
            return result;
        });
    };
    auto first = async::spawn(callers, activate("p1"));
    auto second = async::spawn(callers, activate("p2"));
    // Both results are awaited before anything is checked, so no work still uses the counters when
    // they are read.
    const auto a = first.wait();
    const auto b = second.wait();
    EXPECT_EQ(overlapped.load(), 0);
    // Each result must be that of the caller's own activation. A result read from the shared state
    // after both had run would name the same pet twice.
    EXPECT_EQ(a.selectedPetId, "p1");
    EXPECT_EQ(b.selectedPetId, "p2");
    EXPECT_EQ(store->snapshot().activePetIds->size(), 2u);

    // Errors come back to the caller; void work is fine too.
    auto failing = store->performIO([](DesktopLocalDeviceStateStore&) -> int { throw std::runtime_error("boom"); });
    // The exception is thrown on the side that runs the work and comes out of wait(), so the
    // caller handles it like one from a direct call.
    EXPECT_THROW(async::spawn(callers, std::move(failing)).wait(), std::runtime_error);
    auto pin = store->performIO([](DesktopLocalDeviceStateStore& s) { s.setPetPinned("p1", true); });
    async::spawn(callers, std::move(pin)).wait();
    EXPECT_TRUE(store->snapshot().petPinnedOverridesByPetId.at("p1"));
}

TEST_F(DeviceStateStoreTest, ConcurrentChangesFromSeveralThreadsAllLand) {
    const auto store = open();
    // With 4 threads of 12 changes there are 48 pets. The 6 even rounds of each thread pin a pet
    // and the 6 odd ones activate one, giving 48 preferences, 24 pins and 24 active pets.
    constexpr int threadCount = 4;
    constexpr int changesPerThread = 12;
    async::ThreadPool callers("devstate-callers", 2);
    std::vector<std::thread> threads;
    std::atomic<bool> snapshotsStayed{true};
    for (int t = 0; t < threadCount; ++t) {
        // The thread number is captured by value, because the loop goes on counting while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < changesPerThread; ++i) {
                // Names such as t2p7 are unique across threads, so no change overwrites another
                // and a lost one shows as a missing entry.
                const std::string pet = "t" + std::to_string(t) + "p" + std::to_string(i);
                if (i % 2 == 0) {
                    store->setActionRuntimePreference(pet, "wave", true);
                    store->setPetPinned(pet, true);
                } else {
                    // Half of them through the caller queue, as the bridge does.
                    auto work = store->performIO([pet](DesktopLocalDeviceStateStore& s) {
                        s.setActionRuntimePreference(pet, "wave", true);
                        return s.setPetActive(pet, true);
                    });
                    // Waiting here finishes the item before the thread goes on, so its own changes
                    // stay in order and only those of different threads compete.
                    async::spawn(callers, std::move(work)).wait();
                }
                // Reads never see a half-made state.
                const auto snap = store->snapshot();
                // Activation is what sets list and selection here, and it puts the pet first and
                // selects it in one change. A first entry that differs from the selection would
                // therefore be a state caught halfway.
                if (snap.activePetIds && snap.selectedPetId && snap.activePetIds->front() != *snap.selectedPetId) {
                    snapshotsStayed = false;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const auto check = [&](const DesktopLocalDeviceStateSnapshot& snap) {
        EXPECT_EQ(snap.actionRuntimePreferenceOverridesByKey.size(), std::size_t{threadCount * changesPerThread});
        EXPECT_EQ(snap.petPinnedOverridesByPetId.size(), std::size_t{threadCount * changesPerThread / 2});
        // Stops before the list is dereferenced below; it leaves only this lambda, so the other
        // checks still run.
        ASSERT_TRUE(snap.activePetIds.has_value());
        EXPECT_EQ(snap.activePetIds->size(), std::size_t{threadCount * changesPerThread / 2});
    };
    check(store->snapshot());
    // The same counts must hold for the file, so a save that wrote an older state over a newer one
    // is found too.
    check(open()->snapshot());
    EXPECT_TRUE(snapshotsStayed.load());
}

TEST_F(DeviceStateStoreTest, SaveKilledMidWriteLeavesAWholeFile) {
    // A child saves in a loop and is killed at a random moment; the file it leaves must read whole, holding
    // one of the states it wrote (selection and list always agree).
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 5; ++round) {
        // The child sends one byte through this pipe after its first complete save, so the kill
        // cannot come before there is a file to read.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must never get back into the test framework, or it would run the remaining
        // tests a second time. It either loops until it is killed or leaves through _exit.
        if (child == 0) {
            ::close(ready[0]);
            try {
                DesktopLocalDeviceStateStore store(file());
                JSONValue::Object bulk;
                // 200 fields of 64 characters make each save over 12 KB, and more with every
                // further pet, which leaves more time for the kill to land inside a write.
                for (int k = 0; k < 200; ++k) bulk["field" + std::to_string(k)] = JSONValue(std::string(64, 'x'));
                for (int i = 0;; ++i) {
                    const std::string pet = "p" + std::to_string(i);
                    // The settings are saved before the pet is activated, so a kill between the
                    // two leaves settings for a pet that is not selected yet, and never a selected
                    // pet without settings.
                    store.setPetConfigOverride(pet, bulk, "t");
                    store.setPetActive(pet, true);
                    // Only the first round signals, after both of its saves. Exit code 2 marks a
                    // failed signal, and 3 an exception from the store.
                    if (i == 0 && ::write(ready[1], "x", 1) != 1) ::_exit(2);
                }
            } catch (...) {
                ::_exit(3);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        // The parent has closed its own writing end, so if the child dies early the read returns 0
        // instead of waiting forever.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child never saved";
        ::close(ready[0]);
        // A new delay of up to 20 milliseconds each round, so the kill falls at different points
        // of the save loop.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Confirms that the signal ended the child. An exit of its own would mean that saving had
        // failed, and the checks below would prove nothing about the kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;

        CapturedLog log;
        const auto store = open();
        // A damaged file would have been logged and replaced by an empty state. The text after the
        // check is evaluated only when it fails, so front() is not called on an empty list.
        EXPECT_TRUE(log.lines().empty()) << log.lines().front();
        const auto snap = store->snapshot();
        ASSERT_TRUE(snap.activePetIds.has_value());
        ASSERT_TRUE(snap.selectedPetId.has_value());
        // Each activation puts the pet first and selects it in one save, so the two agree in any
        // complete file.
        EXPECT_EQ(snap.activePetIds->front(), *snap.selectedPetId);
        EXPECT_TRUE(snap.petConfigOverridesByPetId.contains(*snap.selectedPetId));
        // The 200 fields of the child plus the updatedAt that the store adds.
        EXPECT_EQ(snap.petConfigOverridesByPetId.at(*snap.selectedPetId).size(), 201u);
    }
}

// The view has no state of its own to compare: what is set through it must appear in the store's
// snapshot and in the file.
TEST_F(DeviceStateStoreTest, TheShellsViewWritesThroughTheStore) {
    const auto store = open();
    const std::shared_ptr<DesktopLocalDeviceStateStoring> view = DesktopLocalDeviceStateStore::storing(store);
    view->setActivePetIds({"p1", "p2"});
    view->setSelectedPetId("p2");
    view->setBehaviorOverride("sleepy", JSONValue(false));
    EXPECT_EQ(view->snapshot(), store->snapshot());
    const auto reopened = open()->snapshot();
    EXPECT_EQ(reopened.activePetIds, (Ids{"p1", "p2"}));
    EXPECT_EQ(reopened.selectedPetId, "p2");
    EXPECT_EQ(reopened.behaviorOverrides.at("sleepy"), JSONValue(false));
    // No store gives no view, instead of a view that would fail on its first use.
    EXPECT_EQ(DesktopLocalDeviceStateStore::storing(nullptr), nullptr);
}

}  // namespace
}  // namespace plovtern
