/*
 * Rewrites bridge replies so that the page can show local previews: frames of installed pets are
 * added, and known remote image fields are swapped for local URLs where one can be had. transform
 * picks the rewrite by request method, and the pet, workspace and cloud paths all get their frames
 * from previewSummary. That function consults the summary store first, then the director, then the
 * availability authority. Replies, cache summaries and invalidations all go through the one
 * executor work_, which gives them a common order. Whatever cannot be improved is passed on as it
 * came.
 */
#include "preview/DesktopPreviewPayloadInjector.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "cloud/DesktopAPIPathIds.hpp"

namespace plovtern {

namespace {

// Matched by exact key at any depth of a reply. The frame lists added here are not named, so their
// URLs pass through the later image walk unchanged.
constexpr std::array<std::string_view, 6> remoteImageFieldNames{
    "imageUrl",          "selectedCandidateImageUrl", "selectedCandidatePreviewImageUrl",
    "selectedDesignUrl", "sourceImageUrl",            "sourcePreviewImageUrl",
};

bool isRemoteImageField(const std::string& key) {
    return std::find(remoteImageFieldNames.begin(), remoteImageFieldNames.end(), key) != remoteImageFieldNames.end();
}

// The returned pointer refers into the object and lasts only while that entry does. Callers look
// names up in the original reply and edit a copy, which keeps the pointer valid.
const std::string* stringAt(const JSONValue::Object& object, const std::string& key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : it->second.string();
}

JSONValue stringArray(const std::vector<std::string>& texts) {
    JSONValue::Array array;
    array.reserve(texts.size());
    for (const auto& text : texts) array.emplace_back(text);
    return array;
}

// What a pet's summary is keyed by: the availability snapshot's change token when it carries one, else a
// fingerprint of everything a summary is made of, so an unchanged install keeps its summary and any change
// to it (versions, frames, transforms) builds a new one.
template <class Snapshot>
std::string availabilityToken(const Snapshot& snapshot) {
    if constexpr (requires { snapshot.token; }) {
        return snapshot.token;
    } else {
        const auto& index = snapshot.runtimeIndex;
        std::string token = "runtime-index";
        // The length prefix keeps neighbouring texts apart: "ab" then "c" becomes ":2=ab:1=c",
        // while "a" then "bc" becomes ":1=a:2=bc". Plain joining would give "abc" for both.
        const auto field = [&token](const std::string& text) {
            token += ':';
            token += std::to_string(text.size());
            token += '=';
            token += text;
        };
        // Follows actionOrder and not the map, so reordering the actions also changes the token.
        // An id without a map entry still contributes its name.
        for (const auto& actionId : index.actionOrder) {
            field(actionId);
            const auto it = index.actions.find(actionId);
            if (it == index.actions.end()) continue;
            const auto& action = it->second;
            field(action.actionVersionId);
            field(action.sourceActionId.value_or("-"));
            field(action.sourceActionVersionId.value_or("-"));
            field(action.renderTransform.value_or("-"));
            field(std::to_string(action.manifest.fps));
            for (const auto& frame : action.frameURLs) field(frame.string());
        }
        return token;
    }
}

}  // namespace

// work_ is built from the member background_, since the parameter has been moved from by then.
// Members are initialized in declaration order, so background_ must be declared ahead of work_.
DesktopPreviewPayloadInjector::DesktopPreviewPayloadInjector(Services services,
                                                             std::shared_ptr<async::Executor> background)
    : services_(std::move(services)),
      background_(std::move(background)),
      work_(std::make_unique<async::SerialExecutor>(*background_)) {}

DesktopPreviewPayloadInjector::~DesktopPreviewPayloadInjector() = default;

// The arguments are taken by value so that the coroutine owns them across the suspension;
// references to a caller's objects could dangle. The injector itself has to outlive the task,
// because transform runs on it afterwards.
async::Task<JSONValue> DesktopPreviewPayloadInjector::injectingPreviewFieldsOffMain(JSONValue value,
                                                                                   DesktopBridgeRequest request) {
    co_await async::switchTo(*work_);
    co_return transform(value, request);
}

// The switch matters because a summary without a fresh size walks the cache folder on disk.
async::Task<JSONValue> DesktopPreviewPayloadInjector::localCacheSummaryOffMain(std::int64_t petCount,
                                                                              std::optional<JSONValue> fallback) {
    co_await async::switchTo(*work_);
    co_return localCacheSummary(petCount, fallback);
}

// Asks the store again after building a summary instead of testing the summary itself: an
// installed director pack may have no snapshot, which gives no summary but is still recorded as
// installed. If nothing was recorded, the answer is false.
async::Task<bool> DesktopPreviewPayloadInjector::hasInstalledLocalPayloadOffMain(std::string petId) {
    co_await async::switchTo(*work_);
    auto& store = *services_.summaryStore;
    auto known = store.cachedInstalledAvailability(petId, store.now());
    if (!known) {
        (void)previewSummary(petId);  // records the availability
        known = store.cachedInstalledAvailability(petId, store.now());
    }
    co_return known.value_or(false);
}

// The task captures the store, the reader and the id, but not this, so it does not touch the
// injector when it runs. Being posted to work_, it takes its turn among the rewrites instead of
// clearing data in the middle of one.
void DesktopPreviewPayloadInjector::invalidate(const std::string& petId) {
    work_->post([store = services_.summaryStore, reader = services_.localCacheSummaryReader, petId] {
        store->invalidate(petId);
        if (reader) reader->invalidate();
    });
}

// Method names are compared exactly, and a reply to a method not listed is returned unchanged,
// image fields included. getSnapshot and getPetLibrary share one rewrite and differ only in
// whether localCache is filled in.
JSONValue DesktopPreviewPayloadInjector::transform(const JSONValue& value, const DesktopBridgeRequest& request) const {
    const auto& method = request.method;
    if (method == "getSnapshot") return injectingSnapshot(value, true);
    if (method == "getPetLibrary") return injectingSnapshot(value, false);
    if (method == "getPetWorkspace") return injectingPetWorkspace(value, request);
    if (method == "getCurrentPet") return value.isNull() ? value : injectingPetSummary(value);
    if (method == "cloudRequest") return injectingCloudResponse(value, request);
    return value;
}

// Without a pets array, only the image fields are handled and localCache is not added. Otherwise
// each pet is enriched first and the image walk runs last over the whole result, which also covers
// fields outside pets.
JSONValue DesktopPreviewPayloadInjector::injectingSnapshot(const JSONValue& value, bool addLocalCache) const {
    const auto* object = value.object();
    const JSONValue::Array* pets = nullptr;
    if (object) {
        if (const auto it = object->find("pets"); it != object->end()) pets = it->second.array();
    }
    if (!pets) return injectingRemoteImageFields(value);

    auto result = *object;
    JSONValue::Array injected;
    injected.reserve(pets->size());
    for (const auto& pet : *pets) injected.push_back(injectingPetSummary(pet));
    // Counts every array element, including any that injectingPetSummary passed through untouched.
    // It is taken before injected is moved away.
    const auto count = static_cast<std::int64_t>(injected.size());
    result["pets"] = std::move(injected);
    if (addLocalCache) {
        std::optional<JSONValue> fallback;
        if (const auto it = result.find("localCache"); it != result.end()) fallback = it->second;
        result["localCache"] = localCacheSummary(count, fallback);
    }
    return injectingRemoteImageFields(result);
}

// Used directly by the pet path because a getCurrentPet reply does not go through the full image
// walk.
void DesktopPreviewPayloadInjector::replaceSelectedDesign(JSONValue::Object& object) const {
    const auto it = object.find("selectedDesignUrl");
    if (it == object.end()) return;
    const auto* url = it->second.string();
    if (!url) return;
    if (auto preview = remotePreviewURL(*url)) it->second = std::move(*preview);
}

// Works in two independent steps: the selected design is replaced for any pet with an id, and the
// idle preview is added only when a summary has idle frames. A pet without local frames therefore
// keeps the localAvailability it came with.
JSONValue DesktopPreviewPayloadInjector::injectingPetSummary(const JSONValue& pet) const {
    const auto* object = pet.object();
    if (!object) return pet;
    const auto* petId = stringAt(*object, "petId");
    if (!petId) return pet;
    auto result = *object;
    replaceSelectedDesign(result);
    const auto summary = previewSummary(*petId);
    if (!summary || summary->idleFrameURLs.empty()) return result;
    result["localAvailability"] = "installed";
    result["idlePreviewFrameUrls"] = stringArray(summary->idleFrameURLs);
    // An unknown frame rate is written as an explicit null, whereas a missing transform leaves its
    // key alone.
    result["idlePreviewFps"] = summary->idleFps ? JSONValue(*summary->idleFps) : JSONValue(nullptr);
    if (summary->idleRenderTransform) result["idlePreviewRenderTransform"] = *summary->idleRenderTransform;
    return result;
}

// The reply's own petId wins; the first request parameter is the fallback when the reply has none.
// With neither, no summary can be looked up and just the image fields are rewritten. The summary
// is fetched once and shared by all the actions.
JSONValue DesktopPreviewPayloadInjector::injectingPetWorkspace(const JSONValue& value,
                                                               const DesktopBridgeRequest& request) const {
    const auto* object = value.object();
    const JSONValue::Array* actions = nullptr;
    if (object) {
        if (const auto it = object->find("actions"); it != object->end()) actions = it->second.array();
    }
    if (!actions) return injectingRemoteImageFields(value);

    std::optional<std::string> petId;
    if (const auto* own = stringAt(*object, "petId")) {
        petId = *own;
    } else if (!request.params.empty() && request.params.front().string()) {
        petId = *request.params.front().string();
    }
    if (!petId) return injectingRemoteImageFields(value);

    auto result = *object;
    replaceSelectedDesign(result);
    const auto summary = previewSummary(*petId);
    JSONValue::Array injected;
    injected.reserve(actions->size());
    for (const auto& action : *actions) injected.push_back(injectingActionSummary(action, summary));
    result["actions"] = std::move(injected);
    return injectingRemoteImageFields(result);
}

// An action is returned unchanged unless its id is in the summary with at least one frame, so an
// empty list never replaces what the reply already had.
JSONValue DesktopPreviewPayloadInjector::injectingActionSummary(
    const JSONValue& action, const std::optional<LocalPreviewPetSummary>& summary) const {
    const auto* object = action.object();
    if (!object || !summary) return action;
    const auto* actionId = stringAt(*object, "actionId");
    if (!actionId) return action;
    const auto entry = summary->actions.find(*actionId);
    if (entry == summary->actions.end() || entry->second.frameURLs.empty()) return action;
    auto result = *object;
    result["previewFrameUrls"] = stringArray(entry->second.frameURLs);
    result["previewFps"] = entry->second.fps;
    if (entry->second.renderTransform) result["previewRenderTransform"] = *entry->second.renderTransform;
    return result;
}

// Yields a pet id only for a GET whose path fits the pet-actions pattern. Any other request gives
// nothing, and its body is then not treated as a list of actions.
std::optional<std::string> DesktopPreviewPayloadInjector::cloudPetActionsPetId(const DesktopBridgeRequest& request) {
    if (request.params.empty()) return std::nullopt;
    const auto* object = request.params.front().object();
    if (!object) return std::nullopt;
    const auto* method = stringAt(*object, "method");
    const auto* path = stringAt(*object, "path");
    if (!method || *method != "GET" || !path) return std::nullopt;
    // Read as the cloud client and the bridge read a pet id out of a path.
    return desktopAPIPathId(*path, cloudPetActionsPrefix, cloudPetActionsSuffix);
}

// A pet-actions body gets its frames and then the entire reply is walked for image fields. For
// other bodies the walk is confined to body, so the fields beside it stay as they were. A reply
// without body is walked whole.
JSONValue DesktopPreviewPayloadInjector::injectingCloudResponse(const JSONValue& value,
                                                                const DesktopBridgeRequest& request) const {
    const auto* object = value.object();
    if (!object || !object->contains("body")) return injectingRemoteImageFields(value);
    auto result = *object;
    auto& body = result["body"];
    const auto petId = cloudPetActionsPetId(request);
    if (petId && body.array()) {
        const auto summary = previewSummary(*petId);
        JSONValue::Array injected;
        injected.reserve(body.array()->size());
        for (const auto& action : *body.array()) injected.push_back(injectingActionSummary(action, summary));
        // Assigned only after the loop, which reads from the array that body still holds.
        body = std::move(injected);
        return injectingRemoteImageFields(result);
    }
    body = injectingRemoteImageFields(body);
    return result;
}

// Builds a copy by recursion through arrays and objects. In {"pets": [{"imageUrl": "u"}]} it
// descends through pets and the element, then tries "u" at imageUrl. A listed field is not
// descended into: if it holds no string, or no local URL is available, its value is copied as is.
JSONValue DesktopPreviewPayloadInjector::injectingRemoteImageFields(const JSONValue& value) const {
    if (const auto* array = value.array()) {
        JSONValue::Array result;
        result.reserve(array->size());
        for (const auto& element : *array) result.push_back(injectingRemoteImageFields(element));
        return result;
    }
    if (const auto* object = value.object()) {
        JSONValue::Object result;
        for (const auto& [key, element] : *object) {
            if (!isRemoteImageField(key)) {
                result.emplace(key, injectingRemoteImageFields(element));
                continue;
            }
            std::optional<std::string> preview;
            if (const auto* url = element.string()) preview = remotePreviewURL(*url);
            result.emplace(key, preview ? JSONValue(std::move(*preview)) : element);
        }
        return result;
    }
    return value;
}

std::optional<std::string> DesktopPreviewPayloadInjector::remotePreviewURL(const std::string& imageURL) const {
    if (!services_.remoteAssetCache) return std::nullopt;
    try {
        return services_.remoteAssetCache->localURL(imageURL, services_.previewRegistry);
    } catch (const std::exception&) {
        return std::nullopt;  // the remote URL stays
    }
}

// Finds the frames for one pet, in a fixed order of sources. A resolved store entry ends the
// search even if it holds no summary, so a pet known to have none is not looked up again. The
// director comes before the availability authority, and the runtime package before the prepared
// manifest.
std::optional<LocalPreviewPetSummary> DesktopPreviewPayloadInjector::previewSummary(const std::string& petId) const {
    auto& store = *services_.summaryStore;
    auto& registry = *services_.previewRegistry;
    const auto& director = services_.directorPreviewAuthority;
    if (auto cached = store.cachedSummary(petId, store.now()); cached.resolved) return cached.summary;

    try {
        if (director) {
            if (auto snapshot = director->snapshot(petId)) {
                store.cacheInstalledAvailability(true, petId, store.now());
                // The builder captures the snapshot and registry by reference, so it must run
                // before store.summary returns; keeping it for later would leave it with dangling
                // references.
                return store.summary(petId, snapshot->token, [&] {
                    return std::optional<LocalPreviewPetSummary>(snapshot->summary(registry));
                });
            }
        }
        // A pack the director has installed but offers no snapshot for stops the search here. The
        // pet is recorded as installed, and the availability authority is not asked.
        if (director && director->hasInstalledPack(petId)) {
            store.cacheInstalledAvailability(true, petId, store.now());
            return std::nullopt;
        }
        auto snapshot = services_.availabilityAuthority.runtimePackageSnapshot(petId);
        if (!snapshot) snapshot = services_.availabilityAuthority.preparedManifestSnapshot(petId);
        if (!snapshot) {
            // Reached when no source knows the pet; the store is told, so that the absence can be
            // remembered as well as a hit.
            store.cacheUnavailableSummary(petId, store.now());
            return std::nullopt;
        }
        store.cacheInstalledAvailability(true, petId, store.now());
        return store.summary(petId, availabilityToken(*snapshot), [&] {
            return std::optional<LocalPreviewPetSummary>(registry.summary(snapshot->runtimeIndex));
        });
    } catch (const std::exception&) {
        // A summary that cannot be built leaves the reply as it was; nothing is remembered for it.
        return std::nullopt;
    }
}

// Prefers a real measurement, then the localCache value already in the reply, then zeros. In that
// last case a negative count becomes 0, matching what the reader does.
JSONValue DesktopPreviewPayloadInjector::localCacheSummary(std::int64_t petCount,
                                                           const std::optional<JSONValue>& fallback) const {
    if (services_.localCacheSummaryReader) {
        return services_.localCacheSummaryReader->summary(petCount, std::chrono::system_clock::now()).jsonValue();
    }
    if (fallback) return *fallback;
    return JSONValue::Object{
        {"petCount", static_cast<double>(std::max<std::int64_t>(petCount, 0))},
        {"totalBytes", 0},
        {"limitBytes", 0},
    };
}

}  // namespace plovtern
