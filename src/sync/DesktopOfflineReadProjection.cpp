/*
 * Builds the pet library reply from local data alone: the bundled pets, the device state, the
 * synced scopes and the on-disk action cache. petLibrary reads device state and scopes once, adds
 * a summary for pets that the bundled library does not list, then works out the active and
 * selected pets. Where sources disagree, a device override beats a synced scope. Listing a pet
 * takes no more than a mention of its id, but to be active or selected it must also be runnable on
 * this device.
 */
#include "sync/DesktopOfflineReadProjection.hpp"

#include <set>
#include <utility>

#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "sync/DesktopLocalSyncStore.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "platform/ISO8601.hpp"
#include "policy/DesktopPolicyLoader.hpp"
#include "policy/DesktopResourceBundle.hpp"

namespace plovtern {

namespace {

// The first non-empty piece of "<pet id>:<action id>"; a key without ":" is all pet id.
std::optional<std::string> petIdOfActionKey(const std::string& key) {
    // "cat:wave" gives "cat" and ":wave" gives "wave", while "" and ":" give nothing. start may
    // equal the key's length after a trailing colon, which substr still accepts and answers with
    // an empty piece.
    std::size_t start = 0;
    while (start <= key.size()) {
        const auto end = key.find(':', start);
        const auto piece = key.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) return piece;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// The result is null both for a missing key and for a value that is not text, so callers need a
// single test. It points into object.
const std::string* stringAt(const JSONValue::Object& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : found->second.string();
}

}  // namespace

// A cache passed in is used as it is. Without one, the default is built unless DefaultCache::never
// asks for none, and then the projection relies on bundled pets and device state alone.
DesktopOfflineReadProjection::DesktopOfflineReadProjection(
    std::shared_ptr<const DesktopLocalDeviceStateStoring> localDeviceStateStore,
    std::shared_ptr<DesktopLocalSyncStore> localSyncStore,
    std::shared_ptr<BundledOfficialPetProvider> bundledOfficialPetProvider,
    std::optional<LocalActionVersionCache> actionVersionCache, DateProvider dateProvider, DefaultCache defaultCache)
    : localDeviceStateStore_(std::move(localDeviceStateStore)),
      localSyncStore_(std::move(localSyncStore)),
      bundledOfficialPetProvider_(std::move(bundledOfficialPetProvider)),
      actionVersionCache_(actionVersionCache || defaultCache == DefaultCache::never ? std::move(actionVersionCache)
                                                                                   : makeDefaultCache()),
      dateProvider_(std::move(dateProvider)) {
    // Built in the body because it needs the finished cache. Without a cache there is no
    // authority, and availability finds nothing for any pet.
    if (actionVersionCache_) {
        localAvailabilityAuthority_ = LocalPetAvailabilityAuthority{
            actionVersionCache_->paths, actionVersionCache_->jsonFileCache, actionVersionCache_->policyProvider};
    }
}

std::optional<LocalActionVersionCache> DesktopOfflineReadProjection::makeDefaultCache() noexcept {
    try {
        // Only the two folder names come from the bundled policy; everything else uses the compiled-in one.
        const auto& fallback = DesktopPolicyProvider::fallback();
        std::optional<DesktopPolicyProvider> bundled;
        // Has its own try so that an unreadable bundled policy costs only the folder names: the
        // root is then taken from the fallback policy instead of giving up the cache.
        try {
            bundled = DesktopPolicyProvider{DesktopPolicyLoader::bundledPolicy(DesktopResourceBundle::resourceURL())};
        } catch (...) {
        }
        const auto root = ActionVersionCachePaths::currentCacheRoot(bundled ? *bundled : fallback);
        if (!root) return std::nullopt;
        return LocalActionVersionCache{ActionVersionCachePaths{*root, fallback}, &LocalJSONFileCache::shared(),
                                       fallback};
    } catch (...) {
        return std::nullopt;  // no application support folder
    }
}

DesktopOfflineReadProjection::State DesktopOfflineReadProjection::deviceState() const {
    if (!localDeviceStateStore_) return std::nullopt;
    return localDeviceStateStore_->snapshot();
}

DesktopOfflineReadProjection::Scopes DesktopOfflineReadProjection::syncScopes() const {
    if (!localSyncStore_) return {};
    return localSyncStore_->snapshot().syncScopes;
}

// A runtime package takes precedence; the prepared manifest is consulted only when there is none.
std::optional<LocalPetAvailabilitySnapshot> DesktopOfflineReadProjection::availability(const std::string& petId) const {
    if (!localAvailabilityAuthority_) return std::nullopt;
    if (auto snapshot = localAvailabilityAuthority_->runtimePackageSnapshot(petId)) return snapshot;
    return localAvailabilityAuthority_->preparedManifestSnapshot(petId);
}

std::string DesktopOfflineReadProjection::now() const { return formatISO8601(dateProvider_()); }

// Returns the value of the first record with this key, or null if that value is not an object. The
// pointer leads into scopes, so the caller's list has to outlive it.
const JSONValue::Object* DesktopOfflineReadProjection::syncScope(const std::string& scopeKey, const Scopes& scopes) {
    for (const auto& record : scopes) {
        if (record.scopeKey == scopeKey) return record.current.object();
    }
    return nullptr;
}

std::vector<std::string> DesktopOfflineReadProjection::orderedUnique(const std::vector<std::string>& ids) {
    std::vector<std::string> result;
    std::set<std::string> seen;
    for (const auto& id : ids) {
        // insert reports whether the id was new, so the first occurrence decides the position and
        // repeats are dropped.
        if (!id.empty() && seen.insert(id).second) result.push_back(id);
    }
    return result;
}

// Gathers the pet ids mentioned in the device state and the scopes, runnable or not. The order of
// the steps shows in the library, because orderedUnique keeps first occurrences: active pets come
// first, then the selected one, then the rest.
std::vector<std::string> DesktopOfflineReadProjection::localPetIds(const State& state, const Scopes& scopes) {
    std::vector<std::string> ids;
    if (state) {
        if (state->activePetIds) ids.insert(ids.end(), state->activePetIds->begin(), state->activePetIds->end());
        if (state->selectedPetId) ids.push_back(*state->selectedPetId);
        for (const auto& [petId, _] : state->localAvailabilityByPetId) ids.push_back(petId);
        for (const auto& [petId, _] : state->petConfigOverridesByPetId) ids.push_back(petId);
        for (const auto& [petId, _] : state->petPinnedOverridesByPetId) ids.push_back(petId);
        for (const auto& [key, _] : state->actionRuntimePreferenceOverridesByKey) {
            if (auto petId = petIdOfActionKey(key)) ids.push_back(std::move(*petId));
        }
        for (const auto& [key, _] : state->actionBindingOverridesByKey) {
            if (auto petId = petIdOfActionKey(key)) ids.push_back(std::move(*petId));
        }
    }
    for (const auto& record : scopes) {
        if (!record.scopeKey.starts_with("pet.")) continue;
        const auto rest = record.scopeKey.substr(4);
        const auto dot = rest.find('.');
        // "pet.cat.profile" yields "cat". A key with no second dot, such as "pet.cat", or with
        // nothing between the dots, names no pet and is passed over.
        if (dot != std::string::npos && dot > 0) ids.push_back(rest.substr(0, dot));
    }
    if (const auto* scope = syncScope("desktop.selectedPetId", scopes)) {
        if (const auto* selected = stringAt(*scope, "selectedPetId")) ids.push_back(*selected);
    }
    if (const auto* scope = syncScope("desktop.activePetIds", scopes)) {
        const auto found = scope->find("activePetIds");
        if (found != scope->end() && found->second.array()) {
            for (const auto& element : *found->second.array()) {
                if (const auto* id = element.string()) ids.push_back(*id);
            }
        }
    }
    return orderedUnique(ids);
}

// One of three grounds is enough: the pet is bundled, the device state records it as "installed",
// or the cache holds a package or manifest for it. A recorded value other than "installed" does
// not rule a pet out, since the cache is still asked.
bool DesktopOfflineReadProjection::isLocallyRunnable(const std::string& petId, const State& state) const {
    if (bundledOfficialPetProvider_ && bundledOfficialPetProvider_->contains(petId)) return true;
    if (state) {
        const auto found = state->localAvailabilityByPetId.find(petId);
        if (found != state->localAvailabilityByPetId.end() && found->second == "installed") return true;
    }
    return availability(petId).has_value();
}

JSONValue::Object DesktopOfflineReadProjection::effectivePetConfigOverrides(const std::string& petId,
                                                                            const State& state, const Scopes& scopes) {
    JSONValue::Object overrides;
    // Later layers replace whole values key by key, without merging nested objects. If the profile
    // has displayName "Mo" and the device "Bo", the result is "Bo", and keys that only the profile
    // has remain.
    const auto layer = [&overrides](const JSONValue::Object& values) {
        for (const auto& [key, value] : values) overrides[key] = value;
    };
    if (const auto* profile = syncScope("pet." + petId + ".profile", scopes)) layer(*profile);
    if (const auto* display = syncScope("pet." + petId + ".display", scopes)) layer(*display);
    if (state) {
        const auto found = state->petConfigOverridesByPetId.find(petId);
        if (found != state->petConfigOverridesByPetId.end()) layer(found->second);
    }
    return overrides;
}

// Makes a library entry for a pet known only by its id and whatever overrides exist, filling the
// gaps with defaults: the id serves as name and the current time as stamp.
JSONValue DesktopOfflineReadProjection::localPetSummary(const std::string& petId, const State& state,
                                                        const Scopes& scopes) const {
    const auto overrides = effectivePetConfigOverrides(petId, state, scopes);
    const auto snapshot = availability(petId);

    const auto* name = stringAt(overrides, "displayName");
    std::string localAvailability = "cloud_only";
    // What the cache really holds outweighs the recorded availability; "cloud_only" remains when
    // neither knows the pet.
    if (snapshot) {
        localAvailability = "installed";
    } else if (state && state->localAvailabilityByPetId.contains(petId)) {
        localAvailability = state->localAvailabilityByPetId.at(petId);
    }
    bool pinned = false;
    // A device override settles the matter even when it is false; the synced value counts only
    // where the device has none.
    if (state && state->petPinnedOverridesByPetId.contains(petId)) {
        pinned = state->petPinnedOverridesByPetId.at(petId);
    } else if (const auto* scope = syncScope("pet." + petId + ".pinned", scopes)) {
        const auto found = scope->find("pinned");
        if (found != scope->end() && found->second.boolean()) pinned = *found->second.boolean();
    }
    // Without a snapshot there are no known actions, so both counts below are 0.
    const double actionCount = snapshot ? static_cast<double>(snapshot->runtimeIndex.actionOrder.size()) : 0;
    const auto* updatedAt = stringAt(overrides, "updatedAt");
    const std::string stamp = updatedAt ? *updatedAt : now();

    return JSONValue(JSONValue::Object{
        {"petId", petId},
        {"name", name ? *name : petId},
        {"status", "ready"},
        {"localAvailability", localAvailability},
        {"rendererKind", "frame2d"},
        {"pinned", pinned},
        {"idlePreviewFrameUrls", JSONValue::Array{}},
        {"idlePreviewFps", JSONValue()},
        {"boundActionCount", actionCount},
        {"requiredActionCount", actionCount},
        {"createdAt", stamp},
        {"updatedAt", stamp},
    });
}

JSONValue DesktopOfflineReadProjection::petLibrary() {
    const auto state = deviceState();
    const auto scopes = syncScopes();

    JSONValue base = bundledOfficialPetProvider_
                         ? bundledOfficialPetProvider_->petLibrary()
                         : JSONValue(JSONValue::Object{
                               {"activePetIds", JSONValue::Array{}}, {"selectedPetId", JSONValue()}, {"pets", JSONValue::Array{}}});
    // With a base of another shape there is nothing to extend, so it is passed on unchanged.
    if (!base.object()) return base;
    auto library = *base.object();

    JSONValue::Array pets;
    if (const auto found = library.find("pets"); found != library.end() && found->second.array()) {
        pets = *found->second.array();
    }
    std::set<std::string> known;
    for (const auto& pet : pets) {
        if (const auto* object = pet.object()) {
            if (const auto* id = stringAt(*object, "petId")) known.insert(*id);
        }
    }
    for (const auto& petId : localPetIds(state, scopes)) {
        // Bundled entries come first and are not overwritten: a pet they already list gets no
        // local summary, whatever overrides exist for it.
        if (known.insert(petId).second) pets.push_back(localPetSummary(petId, state, scopes));
    }
    // Every listed id is in `known` now.
    const auto& libraryIds = known;

    std::vector<std::string> candidates;
    const auto* activeScope = syncScope("desktop.activePetIds", scopes);
    const JSONValue::Array* scopeActive = nullptr;
    if (activeScope) {
        if (const auto found = activeScope->find("activePetIds"); found != activeScope->end()) {
            scopeActive = found->second.array();
        }
    }
    // Leads into library, so it has to be read before activePetIds is replaced further down.
    const JSONValue::Array* baseActive = nullptr;
    if (const auto found = library.find("activePetIds"); found != library.end()) baseActive = found->second.array();
    const auto strings = [](const JSONValue::Array& array) {
        std::vector<std::string> result;
        for (const auto& element : array) {
            if (const auto* text = element.string()) result.push_back(*text);
        }
        return result;
    };
    // The first source that has a list decides alone, even if the list is empty: an empty list on
    // the device means no active pets, whatever the scopes say.
    if (state && state->activePetIds) {
        candidates = *state->activePetIds;
    } else if (scopeActive) {
        candidates = strings(*scopeActive);
    } else if (baseActive) {
        candidates = strings(*baseActive);
    }

    // Keeps a listed pet that exists only in the cloud from becoming active or selected.
    const auto qualifies = [&](const std::string& petId) {
        return libraryIds.contains(petId) && isLocallyRunnable(petId, state);
    };
    std::vector<std::string> active;
    for (const auto& petId : candidates) {
        if (qualifies(petId)) active.push_back(petId);
    }

    // Unlike the active list, the selection tries its sources in turn until one qualifies: the
    // device, the scope, the base library and finally the first active pet. If the device selected
    // "b", which cannot run, and the scope names "c", which can, the result is "c".
    std::vector<std::string> selectionCandidates;
    if (state && state->selectedPetId) selectionCandidates.push_back(*state->selectedPetId);
    if (const auto* scope = syncScope("desktop.selectedPetId", scopes)) {
        if (const auto* selected = stringAt(*scope, "selectedPetId")) selectionCandidates.push_back(*selected);
    }
    if (const auto found = library.find("selectedPetId"); found != library.end() && found->second.string()) {
        selectionCandidates.push_back(*found->second.string());
    }
    if (!active.empty()) selectionCandidates.push_back(active.front());
    // Stays at this default value when no candidate qualifies, so the key is still written to the
    // reply.
    JSONValue selected;
    for (const auto& petId : selectionCandidates) {
        if (qualifies(petId)) {
            selected = JSONValue(petId);
            break;
        }
    }

    JSONValue::Array activeJSON;
    for (const auto& petId : active) activeJSON.emplace_back(petId);
    library["pets"] = JSONValue(std::move(pets));
    library["activePetIds"] = JSONValue(std::move(activeJSON));
    library["selectedPetId"] = std::move(selected);
    return JSONValue(std::move(library));
}

}  // namespace plovtern
