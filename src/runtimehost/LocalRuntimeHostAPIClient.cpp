/*
 * Serves the runtime host's API from local sources, with no network behind it. Manifests,
 * configurations and the library come from the bundled pets, the cache or an offline projection,
 * while artifact and download requests always fail. A snapshot grows out of a pet library: the
 * shell state joins the library's members with fixed default sections, and the full snapshot adds
 * the pets, download status and runtime statuses. Those defaults are starting values and not
 * measurements. The client must be owned by a shared pointer, because reading the library takes
 * one to itself.
 */
#include "runtimehost/LocalRuntimeHostAPIClient.hpp"

#include <exception>
#include <set>
#include <utility>

#include "platform/Bundle.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

// The built-in pets' library, answered on the caller's task (seeding is file work).
class BundledPetLibrary final : public PetLibraryProviding {
public:
    explicit BundledPetLibrary(std::shared_ptr<BundledOfficialPetProvider> provider) : provider_(std::move(provider)) {}
    // The coroutine reaches the provider through this object, so the adapter must outlive the
    // task; localPetLibrary holds its shared pointer across the await for that.
    async::Task<JSONValue> petLibrary() override {
        co_return provider_->petLibrary();
    }

private:
    std::shared_ptr<BundledOfficialPetProvider> provider_;
};

// Falls back to a fixed version when there is no main bundle or the bundle carries no short
// version.
std::string mainBundleVersion() {
    if (const auto bundle = Bundle::main()) {
        if (auto version = bundle->shortVersionString()) return *version;
    }
    return "0.1.0";
}

// The library's member, or fallback when the library is no object or lacks it.
JSONValue libraryMember(const JSONValue& library, const std::string& key, JSONValue fallback) {
    // A member that is present is returned whatever its type. A library with "activePetIds" set to
    // null therefore yields null and not the caller's empty array.
    if (const auto* object = library.object()) {
        if (const auto found = object->find(key); found != object->end()) return found->second;
    }
    return fallback;
}

}  // namespace

// bundledLibrary_ is built from the member bundledOfficialPets_, as the parameter has been moved
// from by then, so the class must declare that member first. Without bundled pets the adapter
// stays null, which is how localPetLibrary knows to go on to the empty library.
LocalRuntimeHostAPIClient::LocalRuntimeHostAPIClient(std::shared_ptr<BundledOfficialPetProvider> bundledOfficialPets,
                                                     std::optional<LocalActionVersionCache> cache,
                                                     std::shared_ptr<PetLibraryProviding> offlineReadProjection,
                                                     std::optional<std::string> appVersion)
    : bundledOfficialPets_(std::move(bundledOfficialPets)),
      cache_(std::move(cache)),
      offlineReadProjection_(std::move(offlineReadProjection)),
      bundledLibrary_(bundledOfficialPets_ ? std::make_shared<BundledPetLibrary>(bundledOfficialPets_) : nullptr),
      appVersion_(appVersion ? std::move(*appVersion) : mainBundleVersion()) {}

// Each report is accepted without being stored: the reply repeats the played action, or null when
// none was played, and the decision's next state.
async::Task<RuntimeDecisionReportResult> LocalRuntimeHostAPIClient::reportRuntimeDecision(
    RuntimeDecisionReportInput input) {
    const JSONValue reply(JSONObject{
        {"accepted", JSONValue(true)},
        {"currentActionId", input.playedActionId ? JSONValue(*input.playedActionId) : JSONValue()},
        {"state", JSONValue(input.decision.nextState)},
    });
    co_return RuntimeDecisionReportResult::read(reply);
}

async::Task<JSONValue> LocalRuntimeHostAPIClient::getInstallManifest(std::string petId) {
    // A manifest from the bundled pets wins over a cached one for the same id; the cache is asked
    // only when they have none.
    if (bundledOfficialPets_) {
        if (auto manifest = bundledOfficialPets_->installManifest(petId)) co_return std::move(*manifest);
    }
    if (cache_) {
        try {
            co_return cache_->readInstallManifest(petId);
        } catch (const std::exception&) {
            // A missing or unreadable cached manifest is what the cloud would be asked for.
        }
    }
    throw DesktopBridgeFailure("install_manifest_unavailable",
                               "Install manifest is not available locally and the cloud service is not connected",
                               JSONValue(JSONObject{{"petId", JSONValue(petId)}}));
}

async::Task<JSONValue> LocalRuntimeHostAPIClient::getPetLibrary() {
    // shared_from_this throws std::bad_weak_ptr when no shared pointer owns the client. The
    // pointer passed on keeps the client alive until the library has been read.
    co_return co_await localPetLibrary(std::static_pointer_cast<RuntimeHostAPIClient>(shared_from_this()));
}

async::Task<JSONValue> LocalRuntimeHostAPIClient::getPetConfig(std::string petId) {
    // The cache is not consulted here, so a pet known only by its cached manifest has an install
    // manifest but fails this call with "invalid_params".
    if (bundledOfficialPets_) {
        if (auto config = bundledOfficialPets_->petConfig(petId)) co_return std::move(*config);
    }
    throw DesktopBridgeFailure("invalid_params", "Pet is not available locally",
                               JSONValue(JSONObject{{"petId", JSONValue(petId)}}));
}

namespace {

DesktopBridgeFailure artifactUnavailable() {
    return DesktopBridgeFailure("artifact_unavailable",
                                "Action version artifacts need the cloud service, which is not connected");
}

}  // namespace

// The body has no coroutine keyword, so this is a plain function that throws from the call itself,
// before any task exists. getInstallManifest is a coroutine and throws inside its task. The
// download below behaves like this one.
async::Task<JSONValue> LocalRuntimeHostAPIClient::getActionVersionArtifact(std::string, std::string, std::string) {
    throw artifactUnavailable();
}

async::Task<std::filesystem::path> LocalRuntimeHostAPIClient::downloadFile(std::string, std::filesystem::path,
                                                                           std::optional<std::int64_t>, std::string,
                                                                           std::string, bool, int) {
    throw artifactUnavailable();
}

// Serves both as the snapshot's overall status and as the status of each active pet. The empty
// action lists mean that nothing has been reported yet, not that actions were checked.
JSONValue LocalRuntimeHostAPIClient::defaultRuntimeStatus() {
    return JSONValue(JSONObject{
        {"state", JSONValue("idle")},
        {"currentActionId", JSONValue()},
        {"suppressedReasons", JSONValue(JSONValue::Array{})},
        {"recentEvents", JSONValue(JSONValue::Array{})},
        {"capabilityReport", JSONValue(JSONObject{
                                 {"rendererKind", JSONValue("frame2d")},
                                 {"availableActions", JSONValue(JSONValue::Array{})},
                                 {"unavailableActions", JSONValue(JSONValue::Array{})},
                                 {"capabilities", JSONValue(JSONObject{})},
                             })},
    });
}

// Entries that are not strings are skipped and repeated ids collapse: ["a", 3, "a"] gives the
// single key "a", although the shell state's "activePetIds" still shows all three entries.
JSONObject LocalRuntimeHostAPIClient::defaultRuntimeStatusesByPetId(const JSONValue& petLibrary) {
    JSONObject statuses;
    // Kept in a named local because the array pointer taken next points into it.
    const auto activePetIds = libraryMember(petLibrary, "activePetIds", JSONValue());
    if (const auto* ids = activePetIds.array()) {
        for (const auto& id : *ids) {
            if (const auto* text = id.string()) statuses.insert_or_assign(*text, defaultRuntimeStatus());
        }
    }
    return statuses;
}

// The section names must match the ones applyingLocalSettingsOverrides writes to, or an override
// would land in a new section beside these defaults. An override of "clickThrough" to true, for
// example, changes that key and leaves the other eight behavior values as they are here.
JSONValue LocalRuntimeHostAPIClient::defaultLocalSettings() {
    return JSONValue(JSONObject{
        {"appearance", JSONValue(JSONObject{
                           {"themeMode", JSONValue("system")},
                           {"accentColor", JSONValue("blue")},
                           {"scale", JSONValue(1)},
                           {"opacity", JSONValue(1)},
                           {"alwaysOnTop", JSONValue(true)},
                           {"petsHidden", JSONValue(false)},
                           {"spaceVisibility", JSONValue("all_spaces")},
                           {"fullscreenBehavior", JSONValue("show")},
                       })},
        {"behavior", JSONValue(JSONObject{
                         {"mouseReaction", JSONValue(true)},
                         {"toyWandMode", JSONValue(false)},
                         {"toyWandAutoTrigger", JSONValue(true)},
                         {"gravityMode", JSONValue(true)},
                         {"desktopRoaming", JSONValue(true)},
                         {"edgePeek", JSONValue(false)},
                         {"edgePeekAutoTrigger", JSONValue(true)},
                         {"doNotDisturb", JSONValue(false)},
                         {"clickThrough", JSONValue(false)},
                     })},
    });
}

JSONValue LocalRuntimeHostAPIClient::defaultDownloadStatus() {
    return JSONValue(JSONObject{{"activeCount", JSONValue(0)},
                                {"queuedCount", JSONValue(0)},
                                {"failedCount", JSONValue(0)},
                                {"entries", JSONValue(JSONValue::Array{})}});
}

JSONValue LocalRuntimeHostAPIClient::defaultOutboxStatus() {
    return JSONValue(JSONObject{{"pendingCount", JSONValue(0)},
                                {"syncingCount", JSONValue(0)},
                                {"failedCount", JSONValue(0)},
                                {"operations", JSONValue(JSONValue::Array{})}});
}

JSONValue LocalRuntimeHostAPIClient::defaultLocalCache(const JSONValue& petLibrary) {
    const auto pets = libraryMember(petLibrary, "pets", JSONValue());
    // Counts the array's entries without looking at them, and takes 0 when "pets" is absent or no
    // array. Three pets give a "petCount" of 3 while both byte figures remain 0.
    const auto petCount = pets.array() ? static_cast<long long>(pets.array()->size()) : 0LL;
    return JSONValue(
        JSONObject{{"petCount", JSONValue(petCount)}, {"totalBytes", JSONValue(0)}, {"limitBytes", JSONValue(0)}});
}

JSONValue LocalRuntimeHostAPIClient::defaultReleaseStatus() {
    return JSONValue(JSONObject{{"state", JSONValue("idle")},
                                {"title", JSONValue("暂无更新")},
                                {"message", JSONValue("还没有检查更新")},
                                {"required", JSONValue(false)}});
}

// "localSettings" has to be an object here, since the device-state overlay skips its settings
// overrides otherwise.
JSONValue LocalRuntimeHostAPIClient::productionShellState(const JSONValue& petLibrary) const {
    return JSONValue(JSONObject{
        {"appVersion", JSONValue(appVersion_)},
        {"platform", JSONValue("macos")},
        {"activePetIds", libraryMember(petLibrary, "activePetIds", JSONValue(JSONValue::Array{}))},
        {"selectedPetId", libraryMember(petLibrary, "selectedPetId", JSONValue())},
        {"localSettings", defaultLocalSettings()},
        {"localCache", defaultLocalCache(petLibrary)},
        {"outboxStatus", defaultOutboxStatus()},
        {"releaseStatus", defaultReleaseStatus()},
    });
}

JSONValue LocalRuntimeHostAPIClient::productionSnapshot(const JSONValue& petLibrary) const {
    // The dereference relies on the shell state being built as an object. The temporary lives
    // until the end of this statement, by which time its map has been copied.
    auto snapshot = *productionShellState(petLibrary).object();
    snapshot.insert_or_assign("pets", libraryMember(petLibrary, "pets", JSONValue(JSONValue::Array{})));
    snapshot.insert_or_assign("downloadStatus", defaultDownloadStatus());
    snapshot.insert_or_assign("runtimeStatus", defaultRuntimeStatus());
    // Derived from the same library as "activePetIds", so the keys cannot name a pet missing from
    // that list.
    snapshot.insert_or_assign("runtimeStatusesByPetId", JSONValue(defaultRuntimeStatusesByPetId(petLibrary)));
    return JSONValue(std::move(snapshot));
}

// Has the three members the snapshot builders read, so having no library needs no special path and
// shows as no pets and a null selection.
JSONValue LocalRuntimeHostAPIClient::emptyPetLibrary() const {
    return JSONValue(JSONObject{{"activePetIds", JSONValue(JSONValue::Array{})},
                                {"selectedPetId", JSONValue()},
                                {"pets", JSONValue(JSONValue::Array{})}});
}

// Null means there is no projection, and localPetLibrary then turns to the bundled pets.
std::shared_ptr<PetLibraryProviding> LocalRuntimeHostAPIClient::offlineReadProjection() const {
    return offlineReadProjection_;
}

// Hands out the adapter and not the provider itself, whose petLibrary is a plain call that cannot
// be awaited.
std::shared_ptr<PetLibraryProviding> LocalRuntimeHostAPIClient::bundledOfficialPetProvider() const {
    return bundledLibrary_;
}

}  // namespace plovtern
