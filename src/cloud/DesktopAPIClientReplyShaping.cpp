/*
 * Turns cloud JSON into the records the desktop uses, filling absent members with defaults so that
 * an incomplete reply still gives a complete record. adaptProductionCloudResponse picks the
 * shaping from method and path and returns other bodies unchanged; library and workspace shaping
 * build on the smaller functions for pets, actions and configs. The snapshot extends the shell
 * state, and both combine a pet library with fixed defaults. Time and app version come in through
 * DesktopReplyShapingSources, so the shaping itself keeps no state between calls.
 */
#include <string>
#include <utility>

#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopAPIPathIds.hpp"
#include "platform/Bundle.hpp"
#include "platform/ISO8601.hpp"
#include "platform/Log.hpp"
#include "policy/AcceptedIds.hpp"

namespace plovtern {

namespace {

using Object = JSONValue::Object;
using Array = JSONValue::Array;

constexpr const char* unnamedPetName = "未命名桌宠";

// Anything that is not an object reads as an empty one, so every member is absent.
const Object& members(const JSONValue& value) {
    // Static because a reference is returned: a local object would be gone by the time the caller
    // reads it. For a real object the reference points into value, which must therefore outlive
    // its use.
    static const Object empty;
    const auto* object = value.object();
    return object ? *object : empty;
}

// Accepts the null that member returns for an absent key, so nested lookups such as
// members(member(pet, "activeProfile")) need no check in between.
const Object& members(const JSONValue* value) {
    static const Object empty;
    return value ? members(*value) : empty;
}

// The pointer leads into the given object and is valid only while that entry exists. Null means
// absent; a JSON null is returned as a real value.
const JSONValue* member(const Object& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

// A present member is taken whatever its type (null included); only absence selects the fallback.
JSONValue copied(const Object& object, const std::string& key, JSONValue fallback) {
    // Nested calls form a chain that stops at the first key present: with "displayName" null and
    // "name" set, the result is null, not the name. The fallback argument is evaluated even when
    // it is not needed.
    if (const auto* value = member(object, key)) return *value;
    return fallback;
}

const std::string* memberString(const Object& object, const std::string& key) {
    const auto* value = member(object, key);
    return value ? value->string() : nullptr;
}

const Array* memberArray(const Object& object, const std::string& key) {
    const auto* value = member(object, key);
    return value ? value->array() : nullptr;
}

// An empty clock function falls back to the system clock, since calling an empty std::function
// would throw.
std::string nowText(const DesktopReplyShapingSources& sources) {
    const auto now = sources.now ? sources.now() : std::chrono::system_clock::now();
    return formatISO8601(now);
}

// Reduces the cloud's status to four values: "ready", "derived", "failed" and "missing". A status
// not listed here, such as "missing_binding", becomes "missing".
std::string mappedActionStatus(const std::string& status) {
    if (status == "ready" || status == "derived") return status;
    if (status == "artifact_unavailable") return "failed";
    return "missing";
}

// A kept version is installable, or says nothing usable about that and is available.
bool isInstallableVersion(const JSONValue& candidate) {
    const auto* object = candidate.object();
    if (!object) return false;
    // A boolean settles the matter, so false drops a version even if its status is "available". A
    // value of another type, such as the text "yes", is ignored and the status decides.
    if (const auto* installable = member(*object, "installable"); installable && installable->boolean()) {
        return *installable->boolean();
    }
    const auto* status = memberString(*object, "status");
    return status && *status == "available";
}

// Checks both ends only and not what lies between. The tail carries its slash here, while
// pathPetId is given the same word without one.
bool isPetPathEndingIn(std::string_view path, std::string_view tail) {
    return path.starts_with(desktopAPIPetsPathPrefix) && path.ends_with(tail);
}

}  // namespace

const DesktopReplyShapingSources& DesktopReplyShapingSources::live() {
    // Built once, on first use. The clock and the bundle are still consulted at each call, because
    // the object stores functions and not their results.
    static const DesktopReplyShapingSources sources{
        [] { return std::chrono::system_clock::now(); },
        []() -> std::optional<std::string> {
            if (const auto bundle = Bundle::main()) return bundle->shortVersionString();
            return std::nullopt;
        },
    };
    return sources;
}

JSONValue DesktopAPIClient::desktopPet(const JSONValue& cloudPet, const DesktopReplyShapingSources& sources) {
    const auto& pet = members(cloudPet);
    // A missing or malformed profile becomes an empty object, which lets rendererKind fall through
    // to the pet's own value.
    const auto& profile = members(member(pet, "activeProfile"));
    // Read once per pet, so createdAt and updatedAt are identical when the reply has neither.
    const auto now = nowText(sources);

    Object record;
    record["petId"] = copied(pet, "petId", "unknown");
    // The order is displayName, name, petId, then the fixed text: a pet sent as only {"petId":
    // "p1"} is shown as "p1".
    record["name"] = copied(pet, "displayName", copied(pet, "name", copied(pet, "petId", unnamedPetName)));
    record["status"] = copied(pet, "status", "ready");
    record["localAvailability"] = "cloud_only";
    record["rendererKind"] = copied(profile, "rendererKind", copied(pet, "rendererKind", "frame2d"));
    record["pinned"] = copied(pet, "pinned", false);
    record["idlePreviewFrameUrls"] = Array{};
    record["idlePreviewFps"] = nullptr;
    record["boundActionCount"] = copied(pet, "boundActionCount", 0);
    // Falls back to the bound count: with boundActionCount 3 and no availableActionCount, both
    // counts are 3.
    record["requiredActionCount"] = copied(pet, "availableActionCount", copied(pet, "boundActionCount", 0));
    // A pet with only updatedAt takes that as its creation time too, so it does not appear to have
    // been created after its last change.
    record["createdAt"] = copied(pet, "createdAt", copied(pet, "updatedAt", now));
    record["updatedAt"] = copied(pet, "updatedAt", now);
    // These two have no default: when the reply lacks them, the record lacks the key as well.
    for (const char* key : {"selectedDesignUrl", "director"}) {
        if (const auto* value = member(pet, key)) record[key] = *value;
    }
    return record;
}

JSONValue DesktopAPIClient::desktopAction(const JSONValue& cloudAction) {
    const auto& action = members(cloudAction);
    const auto& version = members(member(action, "currentVersion"));

    // Unlike the copied members, the id is taken only if it is a string, first from the action and
    // then from its current version. The result is therefore always text, which the display name
    // and the idle_breathe comparison below rely on.
    std::string actionId = "unknown";
    if (const auto* id = memberString(action, "actionId")) {
        actionId = *id;
    } else if (const auto* versionId = memberString(version, "actionId")) {
        actionId = *versionId;
    }
    const auto* statusText = memberString(action, "status");
    // An absent or non-text status goes through the same mapping, where "missing_binding" comes
    // out as "missing".
    const auto status = mappedActionStatus(statusText ? *statusText : "missing_binding");

    Object record;
    record["actionId"] = actionId;
    record["displayName"] = copied(action, "displayName", copied(version, "displayName", actionId));
    record["status"] = status;
    record["currentActionVersionId"] = copied(action, "currentActionVersionId", nullptr);
    record["availableVersionCount"] = copied(action, "availableVersionCount", 0);
    record["frameCount"] = copied(version, "frameCount", nullptr);
    record["fps"] = copied(version, "fps", nullptr);
    record["previewFrameUrls"] = Array{};
    // The preview rate repeats the version's fps although the preview frame list is empty.
    record["previewFps"] = copied(version, "fps", nullptr);
    record["updatedAt"] = copied(action, "updatedAt", nullptr);
    // Compares the mapped status, so a "derived" action keeps its status but is not regenerable.
    record["regenerable"] = status == "ready";
    record["runtimeEnabled"] = true;
    // The action with id "idle_breathe" is the one that cannot be switched off; the others can.
    record["runtimeToggleable"] = actionId != "idle_breathe";
    if (const auto* transform = member(action, "previewRenderTransform")) record["previewRenderTransform"] = *transform;
    return record;
}

JSONValue DesktopAPIClient::desktopActionVersion(const JSONValue& cloudVersion,
                                                 const DesktopReplyShapingSources& sources) {
    const auto& version = members(cloudVersion);
    const auto* status = memberString(version, "status");

    Object record;
    record["actionId"] = copied(version, "actionId", "unknown");
    record["actionVersionId"] = copied(version, "actionVersionId", "unknown");
    // From here on the defaults describe a minimal looping frame2d version: number 1, one frame,
    // 12 fps, one byte. They apply member by member, so a partial reply mixes its own values with
    // these.
    record["versionNo"] = copied(version, "versionNo", 1);
    record["displayName"] = copied(version, "displayName", "版本 1");
    record["artifactSchemaVersion"] = copied(version, "artifactSchemaVersion", "action-version.frame2d.v1");
    record["rendererKind"] = copied(version, "rendererKind", "frame2d");
    record["rendererVersion"] = copied(version, "rendererVersion", "1.0");
    record["petSchemaVersion"] = copied(version, "petSchemaVersion", "pet.frame2d.v1");
    record["runtimeProtocolVersion"] = copied(version, "runtimeProtocolVersion", "runtime-protocol.v1");
    record["frameFormat"] = copied(version, "frameFormat", "webp-alpha");
    record["frameCount"] = copied(version, "frameCount", 1);
    record["fps"] = copied(version, "fps", 12);
    record["loopType"] = copied(version, "loopType", "loop");
    record["sizeBytes"] = copied(version, "sizeBytes", 1);
    // A digest the service did not send is left out: a made-up one would not match any file.
    if (const auto* sha256 = member(version, "sha256")) record["sha256"] = *sha256;
    // Anything but "available" becomes "failed", an absent status included. A version kept because
    // "installable" is true can therefore still be listed as "failed".
    record["status"] = status && *status == "available" ? "available" : "failed";
    // Written as a branch because copied would evaluate its fallback, and so read the clock, even
    // when the member is present.
    if (const auto* createdAt = member(version, "createdAt")) {
        record["createdAt"] = *createdAt;
    } else {
        record["createdAt"] = nowText(sources);
    }
    return record;
}

JSONValue DesktopAPIClient::desktopActionVersions(const JSONValue& cloudProjection,
                                                  const DesktopReplyShapingSources& sources) {
    // Takes either a bare array or an object with a "versions" array. A reply with neither gives
    // an empty list, not an error.
    const Array* candidates = cloudProjection.array();
    if (!candidates) candidates = memberArray(members(cloudProjection), "versions");
    Array versions;
    if (!candidates) return versions;
    for (const auto& candidate : *candidates) {
        if (isInstallableVersion(candidate)) versions.push_back(desktopActionVersion(candidate, sources));
    }
    return versions;
}

JSONValue DesktopAPIClient::desktopPetLibrary(const JSONValue& cloudProjection,
                                              const DesktopReplyShapingSources& sources) {
    const auto& library = members(cloudProjection);
    // A pet id names the pet's folders on this device: an id the pets' id rule refuses (one naming an entry a
    // cache root keeps for itself, say, or one too long for a file name) leaves its pet, its place among the active
    // pets and the selection out.
    const auto isUnusable = [](const JSONValue& id) { return id.string() != nullptr && !isAcceptedPetId(*id.string()); };
    std::size_t leftOutPets = 0;
    std::size_t leftOutActive = 0;
    bool leftOutSelection = false;

    Array pets;
    if (const auto* cloudPets = memberArray(library, "pets")) {
        for (const auto& pet : *cloudPets) {
            // Only a text id can be refused. A pet without a petId is kept, and desktopPet then
            // gives it the id "unknown".
            if (const auto* id = member(members(pet), "petId"); id && isUnusable(*id)) {
                ++leftOutPets;
                continue;
            }
            pets.push_back(desktopPet(pet, sources));
        }
    }
    Object record;
    // A value that is present but not an array is passed on as it came; the filter below applies
    // to arrays only.
    JSONValue active = copied(library, "activePetIds", Array{});
    if (const auto* ids = active.array()) {
        // The kept ids are collected separately because ids points into active: replacing active
        // earlier would pull the array out from under the loop. Their order is preserved.
        Array kept;
        for (const auto& id : *ids) {
            if (isUnusable(id)) {
                ++leftOutActive;
            } else {
                kept.push_back(id);
            }
        }
        active = JSONValue(std::move(kept));
    }
    record["activePetIds"] = std::move(active);
    JSONValue selected = copied(library, "selectedPetId", nullptr);
    // A refused selection becomes null, the same as no selection, so it does not point at a pet
    // that was left out above.
    if (isUnusable(selected)) {
        selected = nullptr;
        leftOutSelection = true;
    }
    record["selectedPetId"] = std::move(selected);
    record["pets"] = std::move(pets);
    // One line covers the whole reply and gives counts, not ids: one pet, two active entries and
    // the selection read "1 pets, 2 of activePetIds, selectedPetId".
    if (leftOutPets > 0 || leftOutActive > 0 || leftOutSelection) {
        log("Plovtern pet library reply names pets whose ids cannot name a pet's folder; left out: " +
            std::to_string(leftOutPets) + " pets, " + std::to_string(leftOutActive) + " of activePetIds" +
            (leftOutSelection ? ", selectedPetId" : ""));
    }
    return record;
}

JSONValue DesktopAPIClient::desktopPetConfig(const JSONValue& cloudConfig, std::string_view petId,
                                             const DesktopReplyShapingSources& sources) {
    const auto& config = members(cloudConfig);
    const std::string requestedId(petId);
    Object record;
    record["petId"] = copied(config, "petId", requestedId);
    // Falls back to the id that was asked for, even if the reply carries a different petId. Only
    // an empty requested id leads to the fixed name.
    record["displayName"] = copied(config, "displayName", requestedId.empty() ? unnamedPetName : requestedId);
    record["personality"] = copied(config, "personality", "温柔");
    record["birthday"] = copied(config, "birthday", nullptr);
    record["scale"] = copied(config, "scale", 1);
    record["opacity"] = copied(config, "opacity", 1);
    record["alwaysOnTop"] = copied(config, "alwaysOnTop", false);
    if (const auto* updatedAt = member(config, "updatedAt")) {
        record["updatedAt"] = *updatedAt;
    } else {
        record["updatedAt"] = nowText(sources);
    }
    return record;
}

JSONValue DesktopAPIClient::desktopPetWorkspace(const JSONValue& cloudProjection, std::string_view petId,
                                                const DesktopReplyShapingSources& sources) {
    const auto& workspace = members(cloudProjection);
    Array actions;
    if (const auto* cloudActions = memberArray(workspace, "actions")) {
        for (const auto& action : *cloudActions) actions.push_back(desktopAction(action));
    }
    Object record;
    record["petId"] = copied(workspace, "petId", std::string(petId));
    record["actions"] = std::move(actions);
    // Without a config in the reply an empty object is shaped instead, so the workspace still
    // carries a full config made of defaults.
    record["config"] = desktopPetConfig(copied(workspace, "config", Object{}), petId, sources);
    return record;
}

JSONValue DesktopAPIClient::defaultRuntimeStatus() {
    return Object{
        {"state", "idle"},
        {"currentActionId", nullptr},
        {"suppressedReasons", Array{}},
        {"recentEvents", Array{}},
        {"capabilityReport", Object{
                                 {"rendererKind", "frame2d"},
                                 {"availableActions", Array{}},
                                 {"unavailableActions", Array{}},
                                 {"capabilities", Object{}},
                             }},
    };
}

// Gives each active id its own idle status. Entries that are not text are skipped and repeats
// collapse: ["a", "b", "a"] gives two statuses. A library without the array gives an empty map.
std::map<std::string, JSONValue> DesktopAPIClient::defaultRuntimeStatusesByPetId(const JSONValue& petLibrary) {
    std::map<std::string, JSONValue> statuses;
    const auto* ids = memberArray(members(petLibrary), "activePetIds");
    if (!ids) return statuses;
    for (const auto& id : *ids) {
        if (const auto* text = id.string()) statuses.insert_or_assign(*text, defaultRuntimeStatus());
    }
    return statuses;
}

// These defaults are independent of the per-pet ones: alwaysOnTop is true here, while
// desktopPetConfig falls back to false.
JSONValue DesktopAPIClient::defaultLocalSettings() {
    return Object{
        {"appearance", Object{
                           {"themeMode", "system"},
                           {"accentColor", "blue"},
                           {"scale", 1},
                           {"opacity", 1},
                           {"alwaysOnTop", true},
                           {"petsHidden", false},
                           {"spaceVisibility", "all_spaces"},
                           {"fullscreenBehavior", "show"},
                       }},
        {"behavior", Object{
                         {"mouseReaction", true},
                         {"toyWandMode", false},
                         {"toyWandAutoTrigger", true},
                         {"gravityMode", true},
                         {"desktopRoaming", true},
                         {"edgePeek", false},
                         {"edgePeekAutoTrigger", true},
                         {"doNotDisturb", false},
                         {"clickThrough", false},
                     }},
    };
}

JSONValue DesktopAPIClient::defaultDownloadStatus() {
    return Object{{"activeCount", 0}, {"queuedCount", 0}, {"failedCount", 0}, {"entries", Array{}}};
}

JSONValue DesktopAPIClient::defaultOutboxStatus() {
    return Object{{"pendingCount", 0}, {"syncingCount", 0}, {"failedCount", 0}, {"operations", Array{}}};
}

JSONValue DesktopAPIClient::defaultLocalCache() {
    return Object{{"petCount", 0}, {"totalBytes", 0}, {"limitBytes", 0}};
}

JSONValue DesktopAPIClient::defaultLocalCache(const JSONValue& petLibrary) {
    const auto* pets = memberArray(members(petLibrary), "pets");
    // petCount is the length of the library's pet list, not a measure of files on disk; both byte
    // figures stay 0.
    return Object{{"petCount", pets ? static_cast<double>(pets->size()) : 0.0}, {"totalBytes", 0}, {"limitBytes", 0}};
}

JSONValue DesktopAPIClient::defaultReleaseStatus() {
    return Object{{"state", "idle"}, {"title", "暂无更新"}, {"message", "还没有检查更新"}, {"required", false}};
}

// Copies the active ids and the selection as given. The id rule is applied in desktopPetLibrary
// and is not repeated here.
JSONValue DesktopAPIClient::productionShellState(const JSONValue& petLibrary,
                                                 const DesktopReplyShapingSources& sources) {
    const auto& library = members(petLibrary);
    return Object{
        {"appVersion", appVersion(sources)},
        {"platform", "macos"},
        {"activePetIds", copied(library, "activePetIds", Array{})},
        {"selectedPetId", copied(library, "selectedPetId", nullptr)},
        {"localSettings", defaultLocalSettings()},
        {"localCache", defaultLocalCache(petLibrary)},
        {"outboxStatus", defaultOutboxStatus()},
        {"releaseStatus", defaultReleaseStatus()},
    };
}

JSONValue DesktopAPIClient::productionSnapshot(const JSONValue& petLibrary,
                                               const DesktopReplyShapingSources& sources) {
    // Plain auto makes a copy, and it has to: members returns a reference into the temporary shell
    // state, which is destroyed at the end of this statement.
    auto snapshot = members(productionShellState(petLibrary, sources));
    const auto statuses = defaultRuntimeStatusesByPetId(petLibrary);
    snapshot["pets"] = copied(members(petLibrary), "pets", Array{});
    snapshot["downloadStatus"] = defaultDownloadStatus();
    snapshot["runtimeStatus"] = defaultRuntimeStatus();
    // The map is rebuilt as a JSON object, since the snapshot can hold only JSON values.
    snapshot["runtimeStatusesByPetId"] = Object(statuses.begin(), statuses.end());
    return snapshot;
}

// The fixed version is used both when no source function is set and when the function has no
// answer.
std::string DesktopAPIClient::appVersion(const DesktopReplyShapingSources& sources) {
    if (sources.bundleShortVersion) {
        if (auto version = sources.bundleShortVersion()) return std::move(*version);
    }
    return "0.1.0";
}

std::optional<std::string> DesktopAPIClient::pathPetId(std::string_view path, std::string_view suffix) {
    return desktopAPIPathPetId(path, suffix);
}

JSONValue DesktopAPIClient::adaptProductionCloudResponse(std::string_view method, std::string_view path,
                                                         const JSONValue& body,
                                                         const DesktopReplyShapingSources& sources) {
    // A path that yields no id becomes an empty string, which desktopPetConfig turns into the
    // fixed pet name. The path must come without its query, or the endings tested below would not
    // match.
    const auto petId = [&](std::string_view segment) { return pathPetId(path, segment).value_or(""); };
    if (method == "GET" && path == "/api/v1/desktop/pet-library") return desktopPetLibrary(body, sources);
    if (method == "GET" && isPetPathEndingIn(path, "/workspace")) {
        return desktopPetWorkspace(body, petId("workspace"), sources);
    }
    if (method == "GET" && isPetPathEndingIn(path, "/config")) return desktopPetConfig(body, petId("config"), sources);
    if (method == "PATCH" && isPetPathEndingIn(path, "/config")) {
        // The PATCH reply is the same config record as for GET, but wrapped under "config".
        return Object{{"config", desktopPetConfig(body, petId("config"), sources)}};
    }
    if (method == "PATCH" && isPetPathEndingIn(path, "/runtime-preference")) {
        // The action may arrive under "action" or as the whole body; either way the result has it
        // under "action".
        const auto* action = member(members(body), "action");
        return Object{{"action", desktopAction(action ? *action : body)}};
    }
    if (method == "PATCH" && isPetPathEndingIn(path, "/pinned")) return desktopPet(body, sources);
    // Matches by ending alone, with no check on the pets prefix, so other GET paths ending in
    // "/versions" are shaped as action versions too.
    if (method == "GET" && path.ends_with("/versions")) return desktopActionVersions(body, sources);
    // Other combinations, such as a POST, keep the body exactly as the service sent it.
    return body;
}

}  // namespace plovtern
