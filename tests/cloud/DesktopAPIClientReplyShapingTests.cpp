/*
 * Checks the static functions of DesktopAPIClient that turn cloud JSON into the records the
 * desktop uses, without a server or a client object. Most tests are tables: a cloud value goes in
 * as JSON text, a shaping function fills defaults and drops unknown members, and the result is
 * compared as a JSON value. Clock and app version come in through DesktopReplyShapingSources, so
 * expected time stamps can be written out. Later tests build their expectations from the simpler
 * shaping functions checked earlier, ending with the dispatch by method and path, so a fault in a
 * small record shows up in several tests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cloud/CloudJSONTesting.hpp"
#include "cloud/DesktopAPIClient.hpp"
#include "platform/ISO8601.hpp"
#include "policy/AcceptedIds.hpp"
#include "support/CapturedLog.hpp"

using namespace plovtern;
using plovtern::testing::json;
using plovtern::testing::text;

namespace {

// 2026-12-14T10:20:30Z
constexpr std::chrono::seconds fixedTime{1797243630};
// Must spell the same instant as fixedTime. The JSON expectations below repeat this text
// literally, so moving the clock means editing them as well.
const char* const fixedNow = "2026-12-14T10:20:30Z";

// The first source is the clock, the second the app version. Passing std::nullopt stands for a
// bundle that gives no version, which makes the client use its fallback.
DesktopReplyShapingSources fixedSources(std::optional<std::string> version = "3.4.5") {
    return DesktopReplyShapingSources{
        [] { return std::chrono::system_clock::time_point(fixedTime); },
        [version] { return version; },
    };
}

// Compares as JSON values and prints both compactly when they differ.
void expectJSON(const JSONValue& actual, const std::string& expected, const std::string& label = "") {
    // The expected text is parsed before comparing, so its spacing and line breaks do not matter.
    // Callers that hold a built JSONValue pass text(value), which is parsed back here.
    EXPECT_EQ(actual, json(expected)) << label << "\n  actual:   " << text(actual) << "\n  expected: "
                                      << text(json(expected));
}

}  // namespace

TEST(DesktopReplyShaping, TheFixedClockSpellsTheExpectedTime) {
    // Guards the hand-written pair of constants: if they drift apart, this names the cause
    // directly instead of leaving a row of time stamp mismatches in the other tests.
    ASSERT_EQ(formatISO8601(std::chrono::system_clock::time_point(fixedTime)), fixedNow);
}

// Presence decides, not type: a member that is there is copied even when it is null or of an
// unexpected type, and a default is used when it is absent. Exceptions are localAvailability and
// idlePreviewFps, which come out as cloud_only and null even when the cloud sends "installed" and
// 9.
TEST(DesktopReplyShaping, PetRecordsCopyPresentMembersAndDefaultAbsentOnes) {
    // The fallbacks form chains. The name is displayName, then name, then the pet id, then 未命名桌宠,
    // so a present null displayName beats "ignored". requiredActionCount takes
    // availableActionCount, else boundActionCount: 6 with both given, 3 with only a bound count of
    // 3. createdAt falls back to updatedAt before the clock. The renderer of activeProfile beats
    // the pet's own, so live2d wins over spine. selectedDesignUrl and director have no default and
    // appear just when the cloud sent them.
    const struct {
        const char* label;
        const char* cloud;
        const char* expected;
    } cases[] = {
        {"only a pet id", R"({"petId": "p1"})",
         R"({"petId": "p1", "name": "p1", "status": "ready", "localAvailability": "cloud_only",
             "rendererKind": "frame2d", "pinned": false, "idlePreviewFrameUrls": [], "idlePreviewFps": null,
             "boundActionCount": 0, "requiredActionCount": 0,
             "createdAt": "2026-12-14T10:20:30Z", "updatedAt": "2026-12-14T10:20:30Z"})"},
        {"not an object", R"([1, 2])",
         R"({"petId": "unknown", "name": "未命名桌宠", "status": "ready", "localAvailability": "cloud_only",
             "rendererKind": "frame2d", "pinned": false, "idlePreviewFrameUrls": [], "idlePreviewFps": null,
             "boundActionCount": 0, "requiredActionCount": 0,
             "createdAt": "2026-12-14T10:20:30Z", "updatedAt": "2026-12-14T10:20:30Z"})"},
        {"null display name is copied, types are kept",
         R"({"petId": 7, "displayName": null, "name": "ignored", "status": "archived", "pinned": "yes",
             "rendererKind": "spine", "activeProfile": "not an object", "boundActionCount": 3,
             "updatedAt": "2026-01-02T03:04:05Z", "localAvailability": "installed", "idlePreviewFps": 9})",
         R"({"petId": 7, "name": null, "status": "archived", "localAvailability": "cloud_only",
             "rendererKind": "spine", "pinned": "yes", "idlePreviewFrameUrls": [], "idlePreviewFps": null,
             "boundActionCount": 3, "requiredActionCount": 3,
             "createdAt": "2026-01-02T03:04:05Z", "updatedAt": "2026-01-02T03:04:05Z"})"},
        {"everything given",
         R"({"petId": "p2", "name": "Momo", "activeProfile": {"rendererKind": "live2d"}, "rendererKind": "spine",
             "pinned": true, "boundActionCount": 4, "availableActionCount": 6,
             "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-02-01T00:00:00Z",
             "selectedDesignUrl": "https://cdn.example/d.png", "director": {"packVersion": 2}})",
         R"({"petId": "p2", "name": "Momo", "status": "ready", "localAvailability": "cloud_only",
             "rendererKind": "live2d", "pinned": true, "idlePreviewFrameUrls": [], "idlePreviewFps": null,
             "boundActionCount": 4, "requiredActionCount": 6,
             "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-02-01T00:00:00Z",
             "selectedDesignUrl": "https://cdn.example/d.png", "director": {"packVersion": 2}})"},
        {"a profile without a renderer falls back to the pet's; null extras are kept",
         R"({"activeProfile": {}, "rendererKind": "spine", "selectedDesignUrl": null, "director": null})",
         R"({"petId": "unknown", "name": "未命名桌宠", "status": "ready", "localAvailability": "cloud_only",
             "rendererKind": "spine", "pinned": false, "idlePreviewFrameUrls": [], "idlePreviewFps": null,
             "boundActionCount": 0, "requiredActionCount": 0,
             "createdAt": "2026-12-14T10:20:30Z", "updatedAt": "2026-12-14T10:20:30Z",
             "selectedDesignUrl": null, "director": null})"},
    };
    for (const auto& c : cases) {
        expectJSON(DesktopAPIClient::desktopPet(json(c.cloud), fixedSources()), c.expected, c.label);
    }
}

// An action's own members come first and currentVersion fills gaps, but only if it is an object.
// Unlike the pet and version records this one takes no sources, so a missing updatedAt becomes
// null instead of the current time.
TEST(DesktopReplyShaping, ActionRecordsMapStatusAndTakeTheCurrentVersionsMembers) {
    // An action id has to be text: the number 12 is passed over and "jump" is taken from the
    // current version, while in the ready case "wave" beats "other". The display name ends at the
    // id when neither level has one. previewFps repeats fps, 8 in the ready case.
    // previewRenderTransform is added only when given.
    const struct {
        const char* label;
        const char* cloud;
        const char* expected;
    } cases[] = {
        {"nothing at all", R"({})",
         R"({"actionId": "unknown", "displayName": "unknown", "status": "missing", "currentActionVersionId": null,
             "availableVersionCount": 0, "frameCount": null, "fps": null, "previewFrameUrls": [],
             "previewFps": null, "updatedAt": null, "regenerable": false, "runtimeEnabled": true,
             "runtimeToggleable": true})"},
        {"ready, with a current version",
         R"({"actionId": "wave", "status": "ready", "currentActionVersionId": "v3", "availableVersionCount": 3,
             "updatedAt": "2026-03-01T00:00:00Z", "previewRenderTransform": {"scale": 0.5},
             "currentVersion": {"actionId": "other", "displayName": "Wave v3", "frameCount": 24, "fps": 8}})",
         R"({"actionId": "wave", "displayName": "Wave v3", "status": "ready", "currentActionVersionId": "v3",
             "availableVersionCount": 3, "frameCount": 24, "fps": 8, "previewFrameUrls": [], "previewFps": 8,
             "updatedAt": "2026-03-01T00:00:00Z", "regenerable": true, "runtimeEnabled": true,
             "runtimeToggleable": true, "previewRenderTransform": {"scale": 0.5}})"},
        {"id from the current version; the action's display name wins",
         R"({"actionId": 12, "displayName": "Jump", "status": "artifact_unavailable",
             "currentVersion": {"actionId": "jump", "displayName": "ignored"}})",
         R"({"actionId": "jump", "displayName": "Jump", "status": "failed", "currentActionVersionId": null,
             "availableVersionCount": 0, "frameCount": null, "fps": null, "previewFrameUrls": [],
             "previewFps": null, "updatedAt": null, "regenerable": false, "runtimeEnabled": true,
             "runtimeToggleable": true})"},
        {"idle breathe is not toggleable; derived is not regenerable; a non-object version is absent",
         R"({"actionId": "idle_breathe", "status": "derived", "currentVersion": ["fps", 4]})",
         R"({"actionId": "idle_breathe", "displayName": "idle_breathe", "status": "derived",
             "currentActionVersionId": null, "availableVersionCount": 0, "frameCount": null, "fps": null,
             "previewFrameUrls": [], "previewFps": null, "updatedAt": null, "regenerable": false,
             "runtimeEnabled": true, "runtimeToggleable": false})"},
    };
    for (const auto& c : cases) expectJSON(DesktopAPIClient::desktopAction(json(c.cloud)), c.expected, c.label);
}

// The match is exact and case-sensitive, so "Ready" is missing, not ready. Unknown words, the
// empty text and values that are not text also end as missing, so a new cloud status reads as
// missing until it is mapped.
TEST(DesktopReplyShaping, ActionStatusWordsMapOntoFourDesktopWords) {
    const struct {
        const char* cloudStatus;  // JSON text of the member, or nullptr for none
        const char* status;
    } cases[] = {
        {nullptr, "missing"},          {R"("ready")", "ready"},   {R"("derived")", "derived"},
        {R"("artifact_unavailable")", "failed"}, {R"("Ready")", "missing"}, {R"("missing_binding")", "missing"},
        {R"("")", "missing"},          {"true", "missing"},       {"null", "missing"},
    };
    for (const auto& c : cases) {
        JSONValue::Object action{{"actionId", "a"}};
        // A null pointer leaves the member out altogether, while the text "null" adds it with a
        // JSON null. Both have to end as missing, but they are different inputs.
        if (c.cloudStatus) action["status"] = json(c.cloudStatus);
        const auto record = DesktopAPIClient::desktopAction(action);
        const auto& members = *record.object();
        EXPECT_EQ(members.at("status"), JSONValue(c.status)) << (c.cloudStatus ? c.cloudStatus : "(none)");
        // Regenerable follows the mapped word: true for ready and false for derived, failed and
        // missing.
        EXPECT_EQ(members.at("regenerable"), JSONValue(std::string(c.status) == "ready"));
    }
}

// sha256 is the exception to the defaults: with nothing from the cloud the record has no such
// member at all, because a made-up digest could not match a file. The missing status becomes
// failed rather than available.
TEST(DesktopReplyShaping, ActionVersionRecordsDefaultEveryMissingMember) {
    expectJSON(DesktopAPIClient::desktopActionVersion(json("{}"), fixedSources()),
               R"({"actionId": "unknown", "actionVersionId": "unknown", "versionNo": 1, "displayName": "版本 1",
                   "artifactSchemaVersion": "action-version.frame2d.v1", "rendererKind": "frame2d",
                   "rendererVersion": "1.0", "petSchemaVersion": "pet.frame2d.v1",
                   "runtimeProtocolVersion": "runtime-protocol.v1", "frameFormat": "webp-alpha", "frameCount": 1,
                   "fps": 12, "loopType": "loop", "sizeBytes": 1,
                   "status": "failed", "createdAt": "2026-12-14T10:20:30Z"})");

    // Values are given unusual types on purpose. The numeric rendererVersion and the null
    // frameCount have to come through unchanged, while installable and extra are not part of the
    // desktop record and must disappear.
    const auto given = R"({"actionId": "wave", "actionVersionId": "v2", "versionNo": 2, "displayName": "版本 2",
        "artifactSchemaVersion": "s", "rendererKind": "live2d", "rendererVersion": 2, "petSchemaVersion": "p",
        "runtimeProtocolVersion": "r", "frameFormat": "png", "frameCount": null, "fps": 30, "loopType": "once",
        "sizeBytes": 2048, "sha256": "ab", "status": "available", "createdAt": "2026-05-05T05:05:05Z",
        "installable": true, "extra": 1})";
    expectJSON(DesktopAPIClient::desktopActionVersion(json(given), fixedSources()),
               R"({"actionId": "wave", "actionVersionId": "v2", "versionNo": 2, "displayName": "版本 2",
                   "artifactSchemaVersion": "s", "rendererKind": "live2d", "rendererVersion": 2,
                   "petSchemaVersion": "p", "runtimeProtocolVersion": "r", "frameFormat": "png",
                   "frameCount": null, "fps": 30, "loopType": "once", "sizeBytes": 2048, "sha256": "ab",
                   "status": "available", "createdAt": "2026-05-05T05:05:05Z"})");

    // Of the inputs in this test only the exact text "available" survives as a status. "ready" is
    // a word for actions, not versions, so here it becomes failed, as do the capitalised form and
    // values that are not text.
    for (const auto* status : {R"("ready")", R"("Available")", "true", "null"}) {
        // No sources are passed, so createdAt comes from the live clock. That does no harm because
        // just the status is looked at.
        const auto record = DesktopAPIClient::desktopActionVersion(json(std::string(R"({"status": )") + status + "}"));
        EXPECT_EQ(record.object()->at("status"), JSONValue("failed")) << status;
    }
}

// A boolean installable settles the matter, and otherwise the status has to be "available". So "a"
// stays although it failed, "b" goes although it is available, and "c" and "h" are judged by
// status because "yes" and null are no booleans. Entries that are not objects are skipped without
// spoiling the rest of the list.
TEST(DesktopReplyShaping, VersionListsKeepInstallableOrAvailableVersionsInOrder) {
    const struct {
        const char* label;
        const char* projection;
        std::vector<std::string> keptIds;
    } cases[] = {
        {"a bare array",
         R"([{"actionVersionId": "a", "installable": true, "status": "failed"},
             {"actionVersionId": "b", "installable": false, "status": "available"},
             {"actionVersionId": "c", "installable": "yes", "status": "available"},
             {"actionVersionId": "d", "installable": "yes", "status": "failed"},
             {"actionVersionId": "e", "status": "available"},
             {"actionVersionId": "f"},
             {},
             "g", 7, null,
             {"actionVersionId": "h", "installable": null, "status": "available"}])",
         {"a", "c", "e", "h"}},
        {"an object with versions",
         R"({"versions": [{"actionVersionId": "x", "status": "available"}, {"actionVersionId": "y",
             "installable": true}]})",
         {"x", "y"}},
        {"an object without versions", R"({"items": [{"status": "available"}]})", {}},
        {"versions that are no array", R"({"versions": {"status": "available"}})", {}},
        {"a string", R"("versions")", {}},
    };
    for (const auto& c : cases) {
        const auto list = DesktopAPIClient::desktopActionVersions(json(c.projection), fixedSources());
        // The result has to be an array even for input of the wrong shape. The assertion also
        // protects the loop below, which dereferences array().
        ASSERT_TRUE(list.array()) << c.label;
        std::vector<std::string> ids;
        // Reading the id as text is fine for this table, since the entries expected to stay carry
        // a text actionVersionId. An entry without one would be shaped with the id "unknown".
        for (const auto& version : *list.array()) ids.push_back(*version.object()->at("actionVersionId").string());
        EXPECT_EQ(ids, c.keptIds) << c.label;
    }
    // Kept versions are shaped whole, not passed through.
    expectJSON(DesktopAPIClient::desktopActionVersions(json(R"([{"installable": true}])"), fixedSources()),
               text(JSONValue(JSONValue::Array{DesktopAPIClient::desktopActionVersion(json("{}"), fixedSources())})));
}

// The library keeps three members and drops others such as x. An entry in pets that is not an
// object is not removed: "odd" becomes a pet record made wholly of defaults, so the list keeps its
// length and order.
TEST(DesktopReplyShaping, PetLibrariesShapeEveryPet) {
    const auto library = DesktopAPIClient::desktopPetLibrary(
        json(R"({"activePetIds": ["p1", 5], "selectedPetId": "p1", "pets": [{"petId": "p1"}, "odd"], "x": 1})"),
        fixedSources());
    expectJSON(library, text(JSONValue(JSONValue::Object{
                            {"activePetIds", json(R"(["p1", 5])")},
                            {"selectedPetId", "p1"},
                            {"pets", JSONValue::Array{DesktopAPIClient::desktopPet(json(R"({"petId": "p1"})"), fixedSources()),
                                                      DesktopAPIClient::desktopPet(json(R"("odd")"), fixedSources())}},
                        })));

    // An object in place of the pets array, a null and a bare array give the same empty library.
    // Callers can therefore read the three members without checking the reply's shape first.
    for (const auto* projection : {R"({"pets": {"p1": {}}})", "null", "[]"}) {
        expectJSON(DesktopAPIClient::desktopPetLibrary(json(projection), fixedSources()),
                   R"({"activePetIds": [], "selectedPetId": null, "pets": []})", projection);
    }
    // Null and 3 are present, so they are copied and not replaced by [] or null. Code reading
    // activePetIds must be ready for something other than an array.
    expectJSON(DesktopAPIClient::desktopPetLibrary(json(R"({"activePetIds": null, "selectedPetId": 3})")),
               R"({"activePetIds": null, "selectedPetId": 3, "pets": []})");
}

// A pet id from the cloud names the pet's folders on this device: a library that names a pet, an active pet or the
// selection by an id naming an entry a cache root keeps for itself (or by a hidden name, or by one longer than the
// page may name) leaves it out, and says so.
TEST(DesktopReplyShaping, PetLibrariesLeaveOutPetsWhoseIdsCannotNameAPetsFolder) {
    // Covers the different ways an id can be unusable: reserved entry names, a leading dot, a case
    // variant ("Objects" beside "objects"), the parent directory, a path separator, and a length
    // one past the limit.
    for (const std::string& id : std::vector<std::string>{".staging", "install-state.v1.json", "director-packs", "objects",
                                                          "extracted-actions", "remote-images", "Objects", "..", "a/b",
                                                          std::string(maximumAcceptedIdLength + 1, 'p')}) {
        SCOPED_TRACE(id);
        // The bad id is placed in all three spots at once, beside good neighbours. The numbers 5
        // and 7 are no text ids, and the expectation below has them stay, so the filter must not
        // drop values merely for their type.
        nlohmann::json cloud = {{"activePetIds", {"p1", id, 5}},
                                {"selectedPetId", id},
                                {"pets", {{{"petId", id}}, {{"petId", "p1"}}, {{"petId", 7}}}}};
        // Has to exist before the library is shaped, since the message is logged during that call.
        // It is made anew for each id, so the count of one line below belongs to this id alone.
        plovtern::testing::CapturedLog log;
        // The selection becomes null instead of moving to another pet, and the remaining entries
        // of both lists keep their order.
        const auto library = DesktopAPIClient::desktopPetLibrary(*JSONValue::fromAny(cloud), fixedSources());
        expectJSON(
            library,
            text(JSONValue(JSONValue::Object{
                {"activePetIds", json(R"(["p1", 5])")},
                {"selectedPetId", nullptr},
                {"pets", JSONValue::Array{DesktopAPIClient::desktopPet(json(R"({"petId": "p1"})"), fixedSources()),
                                          DesktopAPIClient::desktopPet(json(R"({"petId": 7})"), fixedSources())}},
            })));
        // One line sums up the whole reply instead of one line per dropped entry. It gives counts
        // and the member names but does not repeat the id itself.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0],
                  "Plovtern pet library reply names pets whose ids cannot name a pet's folder; left out: 1 pets, 1 of "
                  "activePetIds, selectedPetId");
    }
}

// The pet id comes from the config, else from the request: "cloud" beats "asked", and an empty
// config takes "p1". A missing display name becomes the requested id, or 未命名桌宠 when that id is
// empty, while petId itself stays empty. A null displayName counts as given and is kept.
TEST(DesktopReplyShaping, PetConfigsFallBackToTheRequestedPet) {
    const struct {
        const char* label;
        const char* cloud;
        const char* petId;
        const char* expected;
    } cases[] = {
        {"empty config", "{}", "p1",
         R"({"petId": "p1", "displayName": "p1", "personality": "温柔", "birthday": null, "scale": 1,
             "opacity": 1, "alwaysOnTop": false, "updatedAt": "2026-12-14T10:20:30Z"})"},
        {"no pet id anywhere", "[]", "",
         R"({"petId": "", "displayName": "未命名桌宠", "personality": "温柔", "birthday": null, "scale": 1,
             "opacity": 1, "alwaysOnTop": false, "updatedAt": "2026-12-14T10:20:30Z"})"},
        {"everything given",
         R"({"petId": "cloud", "displayName": null, "personality": "活泼", "birthday": "2020-02-02", "scale": 1.5,
             "opacity": 0.8, "alwaysOnTop": true, "updatedAt": "2026-06-06T06:06:06Z", "extra": true})",
         "asked",
         R"({"petId": "cloud", "displayName": null, "personality": "活泼", "birthday": "2020-02-02", "scale": 1.5,
             "opacity": 0.8, "alwaysOnTop": true, "updatedAt": "2026-06-06T06:06:06Z"})"},
    };
    for (const auto& c : cases) {
        expectJSON(DesktopAPIClient::desktopPetConfig(json(c.cloud), c.petId, fixedSources()), c.expected, c.label);
    }
}

// The workspace has its own fallback to the requested id, and its actions and config go through
// the same functions that shape them when they arrive alone. The entry 3 is no object, yet it
// yields a default action record and keeps its place.
TEST(DesktopReplyShaping, PetWorkspacesShapeActionsAndConfig) {
    const auto workspace = DesktopAPIClient::desktopPetWorkspace(
        json(R"({"petId": "cloud-id", "actions": [{"actionId": "wave", "status": "ready"}, 3],
                 "config": {"scale": 2}})"),
        "asked", fixedSources());
    expectJSON(workspace, text(JSONValue(JSONValue::Object{
                              {"petId", "cloud-id"},
                              {"actions", JSONValue::Array{
                                              DesktopAPIClient::desktopAction(json(R"({"actionId": "wave", "status": "ready"})")),
                                              DesktopAPIClient::desktopAction(json("3"))}},
                              // The config's pet id falls back to the requested id, not the workspace's.
                              {"config", DesktopAPIClient::desktopPetConfig(json(R"({"scale": 2})"), "asked", fixedSources())},
                          })));

    // An actions member that is no array counts as empty, and a missing config is still built from
    // the requested id. The workspace therefore has its three members whatever the cloud left out.
    expectJSON(DesktopAPIClient::desktopPetWorkspace(json(R"({"actions": {}})"), "p9", fixedSources()),
               R"({"petId": "p9", "actions": [], "config": {"petId": "p9", "displayName": "p9", "personality": "温柔",
                   "birthday": null, "scale": 1, "opacity": 1, "alwaysOnTop": false,
                   "updatedAt": "2026-12-14T10:20:30Z"}})");
    // A config that is present but not an object still yields a config record.
    expectJSON(DesktopAPIClient::desktopPetWorkspace(json(R"({"config": null})"), "p9", fixedSources()).object()->at("config"),
               text(DesktopAPIClient::desktopPetConfig(json("{}"), "p9", fixedSources())));
}

// The result is keyed by id, so the second "a" adds nothing, and 1, null and {} are skipped
// because they are not text: six entries give two statuses.
TEST(DesktopReplyShaping, RuntimeStatusesAreKeyedByEachTextActivePetIdOnce) {
    const auto statuses =
        DesktopAPIClient::defaultRuntimeStatusesByPetId(json(R"({"activePetIds": ["a", 1, "b", "a", null, {}]})"));
    ASSERT_EQ(statuses.size(), 2U);
    EXPECT_EQ(statuses.at("a"), DesktopAPIClient::defaultRuntimeStatus());
    EXPECT_EQ(statuses.at("b"), DesktopAPIClient::defaultRuntimeStatus());
    // A lone text is not taken as a list of one id, and a bare array is not taken as the
    // activePetIds list. These shapes give an empty map, not a failure.
    for (const auto* library : {R"({"activePetIds": "a"})", "{}", R"(["a"])", "null"}) {
        EXPECT_TRUE(DesktopAPIClient::defaultRuntimeStatusesByPetId(json(library)).empty()) << library;
    }
}

// Entries are counted without looking at what they are: 1, {} and "x" make 3. Pets that are no
// array count as 0, and so does a library that is itself an array, even one with two entries.
TEST(DesktopReplyShaping, LocalCacheCountsTheLibrarysPets) {
    const struct {
        const char* library;
        double petCount;
    } cases[] = {{R"({"pets": [1, {}, "x"]})", 3}, {R"({"pets": []})", 0}, {R"({"pets": {"a": 1}})", 0}, {"[1, 2]", 0}};
    for (const auto& c : cases) {
        // The count is turned into an int first because std::to_string on a double would spell 3
        // as 3.000000.
        expectJSON(DesktopAPIClient::defaultLocalCache(json(c.library)),
                   R"({"petCount": )" + std::to_string(static_cast<int>(c.petCount)) +
                       R"(, "totalBytes": 0, "limitBytes": 0})",
                   c.library);
    }
    expectJSON(DesktopAPIClient::defaultLocalCache(), R"({"petCount": 0, "totalBytes": 0, "limitBytes": 0})");
}

// Spells out the full snapshot, so changing a default setting or adding a member means changing
// this text too.
TEST(DesktopReplyShaping, SnapshotsHoldEveryDefaultRecord) {
    // The library's own appVersion and platform are bait: the snapshot takes the version from the
    // sources and says macos regardless. The duplicate and numeric active ids are there to show
    // that the list is copied verbatim while the runtime statuses hold p1 once.
    const auto library = json(R"({"activePetIds": ["p1", "p1", 2], "selectedPetId": "p1",
        "pets": [{"petId": "p1", "untouched": true}], "appVersion": "library", "platform": "linux"})");
    // Pets are passed through as they stand, so "untouched" survives and no defaults are added.
    // The snapshot does not shape cloud records; a raw cloud library has to go through
    // desktopPetLibrary first.
    expectJSON(DesktopAPIClient::productionSnapshot(library, fixedSources()), R"({
        "appVersion": "3.4.5",
        "platform": "macos",
        "activePetIds": ["p1", "p1", 2],
        "selectedPetId": "p1",
        "localSettings": {
            "appearance": {"themeMode": "system", "accentColor": "blue", "scale": 1, "opacity": 1,
                           "alwaysOnTop": true, "petsHidden": false, "spaceVisibility": "all_spaces",
                           "fullscreenBehavior": "show"},
            "behavior": {"mouseReaction": true, "toyWandMode": false, "toyWandAutoTrigger": true,
                         "gravityMode": true, "desktopRoaming": true, "edgePeek": false,
                         "edgePeekAutoTrigger": true, "doNotDisturb": false, "clickThrough": false}},
        "localCache": {"petCount": 1, "totalBytes": 0, "limitBytes": 0},
        "outboxStatus": {"pendingCount": 0, "syncingCount": 0, "failedCount": 0, "operations": []},
        "releaseStatus": {"state": "idle", "title": "暂无更新", "message": "还没有检查更新", "required": false},
        "pets": [{"petId": "p1", "untouched": true}],
        "downloadStatus": {"activeCount": 0, "queuedCount": 0, "failedCount": 0, "entries": []},
        "runtimeStatus": {"state": "idle", "currentActionId": null, "suppressedReasons": [], "recentEvents": [],
                          "capabilityReport": {"rendererKind": "frame2d", "availableActions": [],
                                               "unavailableActions": [], "capabilities": {}}},
        "runtimeStatusesByPetId": {"p1": {"state": "idle", "currentActionId": null, "suppressedReasons": [],
            "recentEvents": [], "capabilityReport": {"rendererKind": "frame2d", "availableActions": [],
            "unavailableActions": [], "capabilities": {}}}}
    })");
}

// A library that is no object must not make start-up state fail: the lists become empty, the
// selection null and the cache the default one.
TEST(DesktopReplyShaping, ShellStateOfANonObjectLibraryHasNoPets) {
    for (const auto* library : {"[]", "null", R"("library")"}) {
        const auto shell = DesktopAPIClient::productionShellState(json(library), fixedSources(std::nullopt));
        const auto& members = *shell.object();
        // The exact size makes an added or lost member fail here even though only some of the
        // eight are compared below. The full snapshot in the test above has twelve, among them
        // pets and the runtime statuses.
        EXPECT_EQ(members.size(), 8U);
        EXPECT_EQ(members.at("appVersion"), JSONValue("0.1.0"));
        EXPECT_EQ(members.at("activePetIds"), JSONValue(JSONValue::Array{}));
        EXPECT_EQ(members.at("selectedPetId"), JSONValue());
        EXPECT_EQ(members.at("localCache"), DesktopAPIClient::defaultLocalCache());

        const auto snapshot = DesktopAPIClient::productionSnapshot(json(library), fixedSources(std::nullopt));
        EXPECT_EQ(snapshot.object()->at("pets"), JSONValue(JSONValue::Array{}));
        EXPECT_EQ(snapshot.object()->at("runtimeStatusesByPetId"), JSONValue(JSONValue::Object{}));
    }
}

// "0.1.0" stands in both when the version source returns nothing and when the sources are left at
// their defaults. A version that is given is returned unchanged.
TEST(DesktopReplyShaping, AppVersionFallsBackWhenTheBundleSaysNothing) {
    EXPECT_EQ(DesktopAPIClient::appVersion(fixedSources("2.7.0")), "2.7.0");
    EXPECT_EQ(DesktopAPIClient::appVersion(fixedSources(std::nullopt)), "0.1.0");
    EXPECT_EQ(DesktopAPIClient::appVersion(DesktopReplyShapingSources{}), "0.1.0");
    // The test program lives in no bundle.
    EXPECT_EQ(DesktopAPIClient::appVersion(), "0.1.0");
}

TEST(DesktopReplyShaping, LiveTimeStampsAreWholeSecondsInUTC) {
    // Floored because the stamp carries no fraction. With a start at 10:20:30.7 the record says
    // 10:20:30, which would be earlier than an unfloored start and fail the lower bound. The end
    // needs no rounding, as dropping a fraction can only make the stamp earlier.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto record = DesktopAPIClient::desktopPet(json("{}"));
    const auto after = std::chrono::system_clock::now();
    const auto& createdAt = *record.object()->at("createdAt").string();
    // regex_match has to cover the whole text, so a fraction of a second or an offset such as
    // +00:00 fails here.
    EXPECT_TRUE(std::regex_match(createdAt, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"))) << createdAt;
    const auto parsed = parseISO8601(createdAt);
    ASSERT_TRUE(parsed);
    EXPECT_GE(*parsed, before);
    EXPECT_LE(*parsed, after);
}

// A path must consist of the exact prefix, one non-empty segment and the suffix after a slash. The
// segment is checked again after decoding, so a%2Fb is refused although it holds no slash as
// written. Hex digits may be in either case, as the mixed escapes of 桌宠 show. Cut-off escapes, bad
// digits and bytes that are not UTF-8 give no id rather than a partly decoded one.
TEST(DesktopReplyShaping, PathPetIdsAreDecodedSingleSegments) {
    const struct {
        const char* path;
        const char* suffix;
        std::optional<std::string> petId;
    } cases[] = {
        {"/api/v1/desktop/pets/p1/config", "config", "p1"},
        {"/api/v1/desktop/pets/my%20pet/workspace", "workspace", "my pet"},
        {"/api/v1/desktop/pets/%E6%A1%8C%e5%ae%a0/config", "config", "桌宠"},
        // One segment once decoded too, as the bridge reads it: an escaped slash names no pet.
        {"/api/v1/desktop/pets/a%2Fb/config", "config", std::nullopt},
        {"/api/v1/desktop/pets/a%2fb/workspace", "workspace", std::nullopt},
        {"/api/v1/desktop/pets/%2F/config", "config", std::nullopt},
        {"/api/v1/desktop/pets/p1/actions/wave/versions", "versions", std::nullopt},
        {"/api/v1/desktop/pets//config", "config", std::nullopt},
        {"/api/v1/desktop/pets/config", "config", std::nullopt},
        {"/api/v1/desktop/pets/", "", std::nullopt},
        {"/api/v1/desktop/pets/p1/config", "workspace", std::nullopt},
        {"/api/v1/desktop/pets/p1/config/", "config", std::nullopt},
        {"/api/v2/desktop/pets/p1/config", "config", std::nullopt},
        {"api/v1/desktop/pets/p1/config", "config", std::nullopt},
        {"/api/v1/desktop/pets/p1xconfig", "config", std::nullopt},
        {"/api/v1/desktop/pets/bad%2/config", "config", std::nullopt},
        {"/api/v1/desktop/pets/bad%zz/config", "config", std::nullopt},
        {"/api/v1/desktop/pets/bad%/config", "config", std::nullopt},
        // Escapes that decode to no UTF-8 text.
        {"/api/v1/desktop/pets/%FF%FE/config", "config", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopAPIClient::pathPetId(c.path, c.suffix), c.petId) << c.path << " / " << c.suffix;
    }
}

TEST(DesktopReplyShaping, CloudRepliesAreReshapedByMethodAndPath) {
    // Shared by the expectations and the calls under test, so both sides carry the same time
    // stamps. With the live clock a second could pass between building a row and checking it.
    const auto sources = fixedSources();
    const auto pet = json(R"({"petId": "p1", "pinned": true})");
    const auto config = json(R"({"scale": 2})");
    const auto action = json(R"({"actionId": "wave", "status": "ready"})");
    const auto versions = json(R"({"versions": [{"actionVersionId": "v1", "status": "available"}]})");
    const auto library = json(R"({"pets": [{"petId": "p1"}]})");
    const auto workspace = json(R"({"actions": [{"actionId": "wave"}]})");
    using C = DesktopAPIClient;

    // A row whose expected value is its own body means no reshaping: the method is case-sensitive,
    // a trailing slash is another path, and the wrong method leaves the body alone. A PATCH of
    // config wraps the record in a config member while a GET returns it bare. The runtime
    // preference takes the action member if there is one, else the whole body, and drops x. The
    // versions rule goes by the path's ending, so even /anything/versions is filtered.
    const struct {
        const char* method;
        const char* path;
        JSONValue body;
        JSONValue expected;
    } cases[] = {
        {"GET", "/api/v1/desktop/pet-library", library, C::desktopPetLibrary(library, sources)},
        {"GET", "/api/v1/desktop/pet-library/", library, library},
        {"get", "/api/v1/desktop/pet-library", library, library},
        {"GET", "/api/v1/desktop/pets/p%201/workspace", workspace, C::desktopPetWorkspace(workspace, "p 1", sources)},
        {"POST", "/api/v1/desktop/pets/p1/workspace", workspace, workspace},
        // A pet path whose id cannot be read still reshapes, with an empty requested id.
        {"GET", "/api/v1/desktop/pets/a/b/workspace", workspace, C::desktopPetWorkspace(workspace, "", sources)},
        {"GET", "/api/v1/desktop/pets/a%2Fb/workspace", workspace, C::desktopPetWorkspace(workspace, "", sources)},
        {"GET", "/api/v1/desktop/pets/a%2fb/config", config, C::desktopPetConfig(config, "", sources)},
        {"GET", "/api/v1/desktop/pets/p1/config", config, C::desktopPetConfig(config, "p1", sources)},
        {"PATCH", "/api/v1/desktop/pets/p1/config", config,
         JSONValue::Object{{"config", C::desktopPetConfig(config, "p1", sources)}}},
        {"PUT", "/api/v1/desktop/pets/p1/config", config, config},
        {"GET", "/api/v1/desktop/config", config, config},
        {"PATCH", "/api/v1/desktop/pets/p1/runtime-preference", JSONValue::Object{{"action", action}, {"x", 1}},
         JSONValue::Object{{"action", C::desktopAction(action)}}},
        {"PATCH", "/api/v1/desktop/pets/p1/runtime-preference", action,
         JSONValue::Object{{"action", C::desktopAction(action)}}},
        {"PATCH", "/api/v1/desktop/pets/p1/runtime-preference", json("[1]"),
         JSONValue::Object{{"action", C::desktopAction(json("[1]"))}}},
        {"PATCH", "/api/v1/desktop/pets/p1/pinned", pet, C::desktopPet(pet, sources)},
        {"POST", "/api/v1/desktop/pets/p1/pinned", pet, pet},
        {"GET", "/api/v1/desktop/pets/p1/actions/wave/versions", versions, C::desktopActionVersions(versions, sources)},
        {"GET", "/api/v1/desktop/anything/versions", json("[]"), JSONValue::Array{}},
        {"POST", "/api/v1/desktop/pets/p1/actions/wave/versions", versions, versions},
        {"DELETE", "/api/v1/desktop/pets/p1", pet, pet},
        {"GET", "/api/v1/desktop/account", json("null"), json("null")},
    };
    for (const auto& c : cases) {
        // The label joins method and path because several rows differ in just one of the two.
        expectJSON(C::adaptProductionCloudResponse(c.method, c.path, c.body, sources), text(c.expected),
                   std::string(c.method) + " " + c.path);
    }
}
