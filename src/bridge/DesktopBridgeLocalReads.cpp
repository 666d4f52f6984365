// The control panel's reads answered local-first: the API client's value with this device's state laid
// over it, so the page sees the selection, settings, bindings and installs of this device at once.
#include "bridge/DesktopBridgeLocalReads.hpp"

#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "bridge/DesktopBridgeParameters.hpp"
#include "platform/UUID.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "preview/DesktopPreviewPayloadInjector.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "sync/DesktopLocalSyncStore.hpp"

namespace plovtern {

namespace {

// The random UUID keeps the ids of two made-up requests apart even when they share a prefix. The
// parameter list is empty, so this suits only methods that need no parameters.
DesktopBridgeRequest madeUpRequest(const std::string& prefix, const std::string& method) {
    return DesktopBridgeRequest{prefix + UUID::random().uuidString(), method, {}};
}

// A number of pets as the cache summary takes it: truncated toward zero; 0 for anything else.
std::int64_t petCountOf(const JSONValue::Object& object) {
    const auto cache = object.find("localCache");
    // A missing or non-object "localCache" counts as 0 pets, and so does a "petCount" that is
    // absent or no number.
    if (cache == object.end() || !cache->second.object()) return 0;
    const auto count = cache->second.object()->find("petCount");
    if (count == cache->second.object()->end() || !count->second.number()) return 0;
    // Truncation drops the fraction on either side of zero: 3.7 becomes 3 and -3.7 becomes -3. NaN
    // and the infinities come through unchanged, which is why the finite test follows.
    const double value = std::trunc(*count->second.number());
    // Only a finite count within the signed 64-bit range means anything.
    if (!std::isfinite(value) || value < -9.2e18 || value > 9.2e18) return 0;
    // The cast is defined only for values a signed 64-bit integer can hold. The limit of 9.2e18
    // sits just inside that type's maximum of about 9.22e18.
    return static_cast<std::int64_t>(value);
}

}  // namespace

// services_ is read through the context_ member because the parameter has been moved from by then.
// Members are initialised in declaration order, so context_ has to stay declared ahead of
// services_.
DesktopBridgeLocalReads::DesktopBridgeLocalReads(std::shared_ptr<DesktopBridgeContext> context)
    : context_(std::move(context)), services_(context_->services()) {}

// The branch for a method fetches the base value from the API client, then hands it to the
// matching overlay. A client failure leaves through the exception, except for the download status,
// which can be built from local jobs alone. An unknown method returns before any client call.
async::Task<std::optional<DesktopBridgeReply>> DesktopBridgeLocalReads::handleLocalRead(DesktopBridgeRequest request) {
    const std::string method = request.method;
    const auto api = services_.apiClient;
    JSONValue result;
    if (method == "getSnapshot") {
        JSONValue base = co_await api->invoke(request);
        result = co_await localSnapshot(std::move(base));
    } else if (method == "getShellState") {
        JSONValue base = co_await api->invoke(request);
        result = co_await localShellState(std::move(base));
    } else if (method == "getPetLibrary") {
        JSONValue base = co_await api->invoke(request);
        result = co_await localPetLibrary(std::move(base));
    } else if (method == "getPetWorkspace") {
        // The pet id is the page's; it names the pet's local files on the way (the API client's error stands for
        // a parameter that is no text).
        if (const std::string* petId = request.params.empty() ? nullptr : request.params.front().string();
            petId && !isAcceptedBridgeId(*petId, BridgeIdKind::petId)) {
            // Thrown ahead of the client call, so a refused id reaches neither the client nor the
            // local lookups. An empty parameter list gives a null pointer above and passes on.
            throw DesktopBridgeFailure("invalid_params", "Invalid pet workspace input");
        }
        JSONValue base = co_await api->invoke(request);
        result = co_await localPetWorkspace(std::move(base), request);
    } else if (method == "getCurrentPet") {
        // The current pet is picked out of the whole library, so a library request is made up in
        // place of the page's own. The overlay settles "selectedPetId" first, and currentPet then
        // follows that selection because no preferred pet is given. The reply still carries the id
        // of the page's request.
        auto libraryRequest = madeUpRequest("native-local-read-pet-library-", "getPetLibrary");
        JSONValue base = co_await api->invoke(std::move(libraryRequest));
        JSONValue library = co_await localPetLibrary(std::move(base));
        result = currentPet(library, std::nullopt);
    } else if (method == "getLocalSettings") {
        JSONValue base = co_await api->invoke(request);
        result = localSettings(base);
    } else if (method == "getDownloadStatus") {
        std::optional<JSONValue> base;
        try {
            base = co_await api->invoke(request);
        } catch (const async::TaskCancelled&) {
            // Cancellation has to end the read. Taken as an ordinary client failure, it would
            // produce a status from the local jobs for a caller that has already given up.
            throw;
        } catch (const std::exception&) {
            base.reset();  // the local jobs alone make the status
        }
        result = localDownloadStatus(base);
    } else {
        co_return std::nullopt;
    }
    co_return DesktopBridgeReply{DesktopBridgeResponse::success(request.id, std::move(result)), {}};
}

// A base that is no object comes back as it is, because there is nothing to lay state over.
// Otherwise the device state goes in first and the preview fields last, so the injection sees the
// finished pets, outbox and download values.
async::Task<JSONValue> DesktopBridgeLocalReads::localSnapshot(JSONValue base) {
    if (!base.object()) co_return base;
    auto object = co_await applyLocalDeviceState(*base.object());
    // Without a sync store the base's own "outboxStatus" stays.
    if (services_.localSyncStore)
        object.insert_or_assign("outboxStatus", services_.localSyncStore->snapshot().outboxStatus);
    // The base's download status is copied out before the same key is overwritten. It stays empty
    // when the base has none, which localDownloadStatus accepts.
    std::optional<JSONValue> remoteStatus;
    if (const auto found = object.find("downloadStatus"); found != object.end()) remoteStatus = found->second;
    object.insert_or_assign("downloadStatus", localDownloadStatus(remoteStatus));
    auto previewRequest = madeUpRequest("native-local-snapshot-preview-", "getSnapshot");
    co_return co_await context_->injectingPreviewFields(JSONValue(std::move(object)), std::move(previewRequest));
}

async::Task<JSONValue> DesktopBridgeLocalReads::localShellState(JSONValue base) {
    if (!base.object()) co_return base;
    const JSONValue::Object& original = *base.object();
    auto object = co_await applyLocalDeviceState(original);
    // The shell state lists no pets to check a selection against, so checking would always clear it: the
    // device's selection and active pets stand as stored, as the application shell lays them over, and the
    // base's own values stand where the device has none.
    const auto pets = original.find("pets");
    // For example, a base with "selectedPetId" a and no "pets" comes out of the check with a null
    // selection and an empty active list. The loop puts a back, and the stored state is then laid
    // over it. A key the base never had keeps the null or empty list as input to that step.
    if (services_.localDeviceStateStore && (pets == original.end() || !pets->second.array())) {
        for (const char* key : {"selectedPetId", "activePetIds"}) {
            if (const auto kept = original.find(key); kept != original.end()) {
                object.insert_or_assign(key, kept->second);
            }
        }
        const JSONValue unchecked = DesktopEffectiveLocalState::applyingLocalDesktopStateOverrides(
            JSONValue(object), services_.localDeviceStateStore->snapshot());
        object = *unchecked.object();
    }
    if (services_.localSyncStore)
        object.insert_or_assign("outboxStatus", services_.localSyncStore->snapshot().outboxStatus);
    // Counted before "localCache" is replaced below, since the count is read from that very entry.
    const auto count = petCountOf(object);
    const auto injector = services_.previewInjector;
    // With no injector there is nothing to build a summary from, so the base's "localCache" stays.
    if (!injector) co_return JSONValue(std::move(object));
    std::optional<JSONValue> fallback;
    if (const auto found = object.find("localCache"); found != object.end()) fallback = found->second;
    JSONValue summary = co_await injector->localCacheSummaryOffMain(count, std::move(fallback));
    object.insert_or_assign("localCache", std::move(summary));
    co_return JSONValue(std::move(object));
}

// Serves both the library read and the current pet read, so the two agree on the selection.
async::Task<JSONValue> DesktopBridgeLocalReads::localPetLibrary(JSONValue base) {
    if (!base.object()) co_return base;
    auto object = co_await applyLocalDeviceState(*base.object());
    auto previewRequest = madeUpRequest("native-local-pet-library-preview-", "getPetLibrary");
    co_return co_await context_->injectingPreviewFields(JSONValue(std::move(object)), std::move(previewRequest));
}

async::Task<JSONValue> DesktopBridgeLocalReads::localPetWorkspace(JSONValue base, DesktopBridgeRequest request) {
    if (!base.object()) co_return base;
    auto object = *base.object();
    // The workspace's own id wins; a "petId" that is no text falls through to the request's first
    // parameter. With neither, the configuration and actions stay as received and only the preview
    // fields are added.
    std::optional<std::string> petId;
    if (const auto found = object.find("petId"); found != object.end() && found->second.string()) {
        petId = *found->second.string();
    } else if (!request.params.empty() && request.params.front().string()) {
        petId = *request.params.front().string();
    }
    if (petId) {
        if (const auto config = object.find("config"); config != object.end()) {
            JSONValue current = config->second;
            // An empty override tells localPetConfig to use the overrides stored on the device.
            std::optional<JSONValue::Object> noOverride;
            auto effective = co_await localPetConfig(std::move(current), *petId, std::move(noOverride));
            object.insert_or_assign("config", JSONValue(std::move(effective)));
        }
        if (const auto actions = object.find("actions"); actions != object.end() && actions->second.array()) {
            JSONValue::Array listed = *actions->second.array();
            // Director actions are merged in before the overrides are applied, so the appended
            // actions get this device's switches and bound versions too. In the reverse order they
            // would miss them.
            auto merged = co_await mergedDirectorActionSummaries(std::move(listed), *petId);
            auto overridden = co_await applyLocalActionOverrides(std::move(merged), *petId);
            object.insert_or_assign("actions", JSONValue(std::move(overridden)));
        }
    }
    co_return co_await context_->injectingPreviewFields(JSONValue(std::move(object)), std::move(request));
}

// A preferred pet that is not in the library gives null; the search does not fall back to the
// selection. The matching element is returned whole, and the first match wins if an id is listed
// twice.
JSONValue DesktopBridgeLocalReads::currentPet(const JSONValue& petLibrary,
                                              const std::optional<std::string>& preferredPetId) {
    const auto* library = petLibrary.object();
    if (!library || library->empty()) return JSONValue();
    const auto pets = library->find("pets");
    if (pets == library->end() || !pets->second.array()) return JSONValue();
    std::optional<std::string> target = preferredPetId;
    if (!target) {
        if (const auto selected = library->find("selectedPetId");
            selected != library->end() && selected->second.string()) {
            target = *selected->second.string();
        }
    }
    // Without a target no pet is current, whatever the elements hold.
    if (!target) return JSONValue();
    for (const auto& pet : *pets->second.array()) {
        const auto* object = pet.object();
        if (!object) continue;
        const auto id = object->find("petId");
        if (id != object->end() && id->second.string() && *id->second.string() == *target) return pet;
    }
    return JSONValue();
}

JSONValue DesktopBridgeLocalReads::localSettings(const JSONValue& base) const {
    DesktopLocalDeviceStateSnapshot local;
    // Without a store the snapshot stays default-constructed, and the base still goes through the
    // same overlay.
    if (services_.localDeviceStateStore) local = services_.localDeviceStateStore->snapshot();
    if (!base.object()) return base;
    return JSONValue(DesktopEffectiveLocalState::applyingLocalSettingsOverrides(
        *base.object(), local.appearanceOverrides, local.behaviorOverrides));
}

}  // namespace plovtern
