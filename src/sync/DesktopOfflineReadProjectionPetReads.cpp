// The per-pet reads: workspace, configuration, install manifest and installed action versions.

#include <algorithm>
#include <charconv>

#include "sync/DesktopOfflineReadProjection.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "platform/ISO8601.hpp"

namespace plovtern {

namespace {

// Returns a pointer into the object's own entry, so it is good only while that object lives. A
// null object, an absent key and a value of another type all give null, which lets callers pass on
// a missing sync scope unchecked and fall through to the next source.
const std::string* stringIn(const JSONValue::Object* object, const std::string& key) {
    if (!object) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : found->second.string();
}

// A pointer rather than a plain bool, because a stored false must count as an answer while a
// missing or non-boolean value must not.
const bool* booleanIn(const JSONValue::Object* object, const std::string& key) {
    if (!object) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : found->second.boolean();
}

// The action id in a scope key "pet.<pet id>.action.<action id>.<what>".
std::optional<std::string> actionIdOfScopeKey(const std::string& scopeKey, const std::string& prefix) {
    // The prefix has to end with its dot: with "pet.p1.action.", the key
    // "pet.p1.action.wave.currentVersion" leaves "wave.currentVersion", and the id is what stands
    // before the first dot, "wave".
    if (!scopeKey.starts_with(prefix)) return std::nullopt;
    const auto rest = scopeKey.substr(prefix.size());
    const auto dot = rest.find('.');
    // A key with nothing after the id, or with an empty id, names no action and is skipped by the
    // caller.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return rest.substr(0, dot);
}

}  // namespace

// Layers three sources by order of writing: the given config (an empty object when it is not one),
// then the pet id, then the local overrides. Later writes replace earlier ones, so the overrides
// must stay last to win.
JSONValue DesktopOfflineReadProjection::applyConfigOverrides(const JSONValue& config, const std::string& petId,
                                                             const State& state, const Scopes& scopes) {
    JSONValue::Object result = config.object() ? *config.object() : JSONValue::Object{};
    result["petId"] = JSONValue(petId);
    // The overrides come back by value and live until the loop ends, so their values can be moved
    // out without touching the state or the scopes.
    for (auto& [key, value] : effectivePetConfigOverrides(petId, state, scopes)) result[key] = std::move(value);
    return JSONValue(std::move(result));
}

// Builds a complete config for a pet that has no built-in one. The id doubles as the display name
// and "updatedAt" is the time of this read, unless an override supplies either, so two reads can
// differ without a local change.
JSONValue DesktopOfflineReadProjection::localPetConfig(const std::string& petId, const State& state,
                                                       const Scopes& scopes) const {
    const JSONValue defaults(JSONValue::Object{
        {"petId", petId},
        {"displayName", petId},
        {"personality", "温柔"},
        {"birthday", JSONValue()},
        {"scale", 1.0},
        {"opacity", 1.0},
        {"alwaysOnTop", false},
        {"updatedAt", now()},
    });
    return applyConfigOverrides(defaults, petId, state, scopes);
}

// Gathers the actions this machine has some record of, even when no files for them are installed.
// An action may be pushed several times, once per source that mentions it, and the repeats are
// left to orderedUnique.
std::vector<std::string> DesktopOfflineReadProjection::actionIdsFromState(const std::string& petId, const State& state,
                                                                          const Scopes& scopes) {
    std::vector<std::string> ids;
    // Both override maps are keyed "<pet id>:<action id>". The colon belongs to the prefix so that
    // "p1" does not also match "p10:wave"; from "p1:wave" it leaves "wave".
    const auto keyPrefix = petId + ":";
    if (state) {
        for (const auto& [key, _] : state->actionRuntimePreferenceOverridesByKey) {
            if (key.starts_with(keyPrefix)) ids.push_back(key.substr(keyPrefix.size()));
        }
        for (const auto& [key, _] : state->actionBindingOverridesByKey) {
            if (key.starts_with(keyPrefix)) ids.push_back(key.substr(keyPrefix.size()));
        }
    }
    const auto scopePrefix = "pet." + petId + ".action.";
    for (const auto& record : scopes) {
        if (auto actionId = actionIdOfScopeKey(record.scopeKey, scopePrefix)) ids.push_back(std::move(*actionId));
    }
    return orderedUnique(ids);
}

// Takes the state, scopes and availability already read by petWorkspace, so all actions of one
// workspace are described from the same snapshots.
JSONValue DesktopOfflineReadProjection::actionSummary(const std::string& petId, const std::string& actionId,
                                                      const State& state, const Scopes& scopes,
                                                      const std::optional<LocalPetAvailabilitySnapshot>& availability) {
    const auto key = petId + ":" + actionId;
    const auto runtimeAction = availability ? availability->action(actionId) : std::nullopt;
    const auto* versionScope = syncScope("pet." + petId + ".action." + actionId + ".currentVersion", scopes);
    const auto* preferenceScope = syncScope("pet." + petId + ".action." + actionId + ".runtimePreference", scopes);

    JSONValue current;
    // An entry in the device state settles the current version whatever is installed; the scope is
    // asked only without one, and the installed version last.
    if (state && state->actionBindingOverridesByKey.contains(key)) {
        current = JSONValue(state->actionBindingOverridesByKey.at(key));
    } else if (const auto* scoped = stringIn(versionScope, "actionVersionId")) {
        current = JSONValue(*scoped);
    } else if (runtimeAction) {
        current = JSONValue(runtimeAction->actionVersionId);
    }

    // An action that neither the device state nor a sync scope mentions counts as enabled.
    bool enabled = true;
    if (state && state->actionRuntimePreferenceOverridesByKey.contains(key)) {
        enabled = state->actionRuntimePreferenceOverridesByKey.at(key);
    } else if (const auto* scoped = booleanIn(preferenceScope, "enabled")) {
        enabled = *scoped;
    }

    const JSONValue fps = runtimeAction ? JSONValue(runtimeAction->manifest.fps) : JSONValue();
    // Status and counts follow the installed files alone, while the current version may come from
    // an override. With an override to "act_wave_v3" and nothing installed, the summary names that
    // version yet says "missing", with 0 versions and a null frame count. Just "idle_breathe" is
    // reported as not toggleable.
    JSONValue::Object summary{
        {"actionId", actionId},
        {"displayName", actionId},
        {"status", runtimeAction ? "ready" : "missing"},
        {"currentActionVersionId", std::move(current)},
        {"availableVersionCount", runtimeAction ? 1.0 : 0.0},
        {"frameCount",
         runtimeAction ? JSONValue(static_cast<double>(runtimeAction->manifest.frameCount)) : JSONValue()},
        {"fps", fps},
        {"previewFrameUrls", JSONValue::Array{}},
        {"previewFps", fps},
        {"updatedAt", JSONValue()},
        {"regenerable", false},
        {"runtimeEnabled", enabled},
        {"runtimeToggleable", actionId != "idle_breathe"},
    };
    // These keys are left out when there is no value, unlike "frameCount" and "fps", which are
    // present as null.
    if (runtimeAction) {
        if (runtimeAction->sourceActionId) summary["sourceActionId"] = JSONValue(*runtimeAction->sourceActionId);
        if (runtimeAction->sourceActionVersionId) {
            summary["sourceActionVersionId"] = JSONValue(*runtimeAction->sourceActionVersionId);
        }
        if (runtimeAction->renderTransform) {
            summary["previewRenderTransform"] = JSONValue(*runtimeAction->renderTransform);
        }
    }
    return JSONValue(std::move(summary));
}

std::optional<JSONValue> DesktopOfflineReadProjection::petWorkspace(const std::string& petId) {
    if (bundledOfficialPetProvider_) {
        // A built-in pet's workspace is the provider's, without a local overlay.
        if (auto workspace = bundledOfficialPetProvider_->petWorkspace(petId)) return workspace;
    }
    // State and scopes are read once here and handed down, so the pet check, the actions and the
    // config agree with each other even if a change lands meanwhile.
    const auto state = deviceState();
    const auto scopes = syncScopes();
    const auto localIds = localPetIds(state, scopes);
    if (std::find(localIds.begin(), localIds.end(), petId) == localIds.end()) return std::nullopt;

    const auto snapshot = availability(petId);
    // Installed actions go first, in the order of the runtime index, followed by those known just
    // from overrides or scopes. With [idle, wave] installed and [wave, jump] recorded, the list to
    // be made unique is idle, wave, wave, jump.
    std::vector<std::string> actionIds = snapshot ? snapshot->runtimeIndex.actionOrder : std::vector<std::string>{};
    const auto fromState = actionIdsFromState(petId, state, scopes);
    actionIds.insert(actionIds.end(), fromState.begin(), fromState.end());
    JSONValue::Array actions;
    for (const auto& actionId : orderedUnique(actionIds)) {
        actions.push_back(actionSummary(petId, actionId, state, scopes, snapshot));
    }

    // Here the files win: a snapshot means "installed" even if the device state records something
    // else. The recorded value is used without a snapshot, and "cloud_only" when there is neither.
    std::string localAvailability = "cloud_only";
    if (snapshot) {
        localAvailability = "installed";
    } else if (state && state->localAvailabilityByPetId.contains(petId)) {
        localAvailability = state->localAvailabilityByPetId.at(petId);
    }
    return JSONValue(JSONValue::Object{
        {"petId", petId},
        {"localAvailability", localAvailability},
        {"actions", std::move(actions)},
        {"config", localPetConfig(petId, state, scopes)},
    });
}

std::optional<JSONValue> DesktopOfflineReadProjection::petConfig(const std::string& petId) {
    // A failing sync snapshot throws before anything is seeded.
    const auto scopes = syncScopes();
    if (bundledOfficialPetProvider_) {
        // Seeds the built-in pet first; none when no visible built-in pet has the id.
        if (auto config = bundledOfficialPetProvider_->petConfig(petId)) {
            // Unlike the workspace, a built-in pet's config does get the local overrides. The
            // device state is read after the provider call, so it includes whatever that call
            // changed there.
            return applyConfigOverrides(*config, petId, deviceState(), scopes);
        }
    }
    const auto state = deviceState();
    const auto localIds = localPetIds(state, scopes);
    if (std::find(localIds.begin(), localIds.end(), petId) == localIds.end()) return std::nullopt;
    return localPetConfig(petId, state, scopes);
}

std::optional<JSONValue> DesktopOfflineReadProjection::installManifest(const std::string& petId) {
    if (bundledOfficialPetProvider_) {
        if (auto manifest = bundledOfficialPetProvider_->installManifest(petId)) return manifest;
    }
    if (!actionVersionCache_) return std::nullopt;
    // A pet whose manifest the cache does not hold is not known here, so the caller asks the service; one it
    // holds but cannot read throws.
    try {
        return actionVersionCache_->readInstallManifest(petId);
    } catch (const DesktopBridgeFailure& failure) {
        if (failure.code == "cache_manifest_missing") return std::nullopt;
        throw;
    }
}

JSONValue DesktopOfflineReadProjection::installedActionVersions(const std::string& petId, const std::string& actionId) {
    if (!actionVersionCache_) return JSONValue(JSONValue::Array{});
    // A derived action lists the versions of the action it is made from.
    std::string sourceActionId = actionId;
    // Without a snapshot, or for an action with no source, the id is used as given.
    if (const auto snapshot = availability(petId)) {
        if (const auto action = snapshot->runtimeIndex.action(actionId); action && action->sourceActionId) {
            sourceActionId = *action->sourceActionId;
        }
    }
    const auto versions = actionVersionCache_->listInstalledActionVersions(petId, sourceActionId);
    JSONValue::Array entries;
    // The fallback number is the place in the cache's list counted from 1: the third version gets
    // 3 if its id holds no number.
    for (std::size_t position = 0; position < versions.size(); ++position) {
        entries.push_back(installedActionVersionRef(versions[position], static_cast<std::int64_t>(position) + 1));
    }
    return JSONValue(std::move(entries));
}

// Splits the id at "_" and tries the pieces from the last to the first, returning the first that
// reads as a version. "act_wave_v3" gives 3, and "act_v2_final" gives 2 because "final" is passed
// over.
std::optional<std::int64_t> DesktopOfflineReadProjection::inferredVersionNo(const std::string& actionVersionId) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // The bound includes the size itself, so an id ending in "_" makes one last, empty piece;
    // substr allows that position, and empty pieces are dropped below.
    while (start <= actionVersionId.size()) {
        const auto end = actionVersionId.find('_', start);
        const auto piece = actionVersionId.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
        // At least one character must follow the "v", or the front() below would read an empty
        // view.
        if (piece->size() < 2 || piece->front() != 'v') continue;
        std::string_view digits(*piece);
        digits.remove_prefix(1);
        if (digits.front() == '+') digits.remove_prefix(1);  // an explicit sign reads like the integer parser does
        std::int64_t number = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // The whole piece has to be a number that fits: "v+" leaves no digits, "v3b" stops before
        // its end and an overflowing number reports an error. Each of these moves on to the piece
        // before it.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) continue;
        // Zero and negative numbers are passed over too, so "act_v4_v0" gives 4.
        if (number > 0) return number;
    }
    return std::nullopt;
}

JSONValue DesktopOfflineReadProjection::installedActionVersionRef(const InstalledLocalActionVersion& version,
                                                                  std::int64_t fallbackVersionNo) {
    // An inferred number is already positive, so the floor of 1 matters for the caller's fallback.
    // The same number goes into "versionNo" and the display name, which keeps the two in step;
    // "sizeBytes" below has a floor of 1 as well.
    const auto versionNo = std::max<std::int64_t>(inferredVersionNo(version.actionVersionId).value_or(fallbackVersionNo), 1);
    const auto& manifest = version.manifest;
    // The cache keeps no digest of an installed version, so the reference names none.
    return JSONValue(JSONValue::Object{
        {"actionId", version.actionId},
        {"actionVersionId", version.actionVersionId},
        {"versionNo", static_cast<double>(versionNo)},
        {"displayName", "版本 " + std::to_string(versionNo)},
        {"artifactSchemaVersion", manifest.artifactSchemaVersion},
        {"rendererKind", manifest.rendererKind},
        {"rendererVersion", manifest.rendererVersion},
        {"petSchemaVersion", manifest.petSchemaVersion},
        {"runtimeProtocolVersion", manifest.runtimeProtocolVersion},
        {"frameFormat", manifest.frameFormat},
        {"frameCount", static_cast<double>(manifest.frameCount)},
        {"fps", manifest.fps},
        {"loopType", manifest.loopType},
        {"sizeBytes", static_cast<double>(std::max<std::int64_t>(version.sizeBytes, 1))},
        {"status", "available"},
        {"createdAt", formatISO8601(version.createdAt)},
    });
}

}  // namespace plovtern
