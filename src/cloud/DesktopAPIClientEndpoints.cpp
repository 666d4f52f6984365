/*
 * Turns client calls into desktop API routes and JSON bodies, and decides when a pet read is
 * answered from local data instead. Pet reads ask the offline projection first, and config and
 * manifest reads then ask the built-in pets, before the network is tried; some failures lead back
 * to local data. Ids pass through one segment encoder before they enter a path. Most calls go
 * through apiRequest, while those that choose the token themselves use sendAPIRequest and the
 * health probe talks to the transport directly.
 */
#include <utility>

#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopAPIReplyReading.hpp"
#include "cloud/DesktopOfflineReadProjecting.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "platform/PercentEncoding.hpp"
#include "platform/UUID.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

constexpr const char* petsPath = "/api/v1/desktop/pets/";
constexpr const char* directorPacksPath = "/api/v1/desktop/director-packs/";

// Besides letters and digits, what a segment keeps as it stands; "/", "?", "#", "%", ";" and the rest are
// escaped so an id can never reach another route.
constexpr std::string_view segmentPunctuation = "!$&'()*+,-.:=@_~";

// Its code is not one of those that shouldUseOfflineReadFallback turns away, so when getPetConfig
// throws it, the local workspace is still tried.
DesktopBridgeFailure petNotAvailableLocally() { return {"invalid_params", "Pet is not available locally"}; }

// The id is encoded here but the suffix is used as it stands, so ids inside a suffix must be
// encoded by the caller. The id "cat 1" with "/config" gives
// "/api/v1/desktop/pets/cat%201/config".
std::string petPath(const std::string& petId, const std::string& suffix) {
    return petsPath + DesktopAPIClient::desktopAPIPathSegment(petId) + suffix;
}

std::string directorPackPath(const std::string& versionId, const std::string& suffix) {
    return directorPacksPath + DesktopAPIClient::desktopAPIPathSegment(versionId) + suffix;
}

}  // namespace

// Encodes one path segment, so "a/b" becomes "a%2Fb" and stays a single segment. Only a segment
// that is exactly "." or ".." is refused; "a..b" passes.
std::string DesktopAPIClient::desktopAPIPathSegment(std::string_view segment) {
    // Dots are kept as they stand, and an HTTP stack resolves "." and ".." segments before sending: such an
    // id would address another route.
    if (segment == "." || segment == "..") {
        throw DesktopBridgeFailure("invalid_params", "Invalid desktop API path segment");
    }
    return percentEncode(segment, segmentPunctuation);
}

// The library when there are no built-in pets to show: the same keys with empty lists and a null
// selection, so readers need no special case.
JSONValue DesktopAPIClient::emptyPetLibrary() {
    return JSONValue(JSONValue::Object{
        {"activePetIds", JSONValue::Array{}},
        {"selectedPetId", nullptr},
        {"pets", JSONValue::Array{}},
    });
}

// Says whether a failed read may be answered from local data. Cancellations and the two session
// failures may not: the caller has to learn that the session is no longer accepted, which a local
// answer would hide. The error must not be null.
bool DesktopAPIClient::shouldUseOfflineReadFallback(const std::exception_ptr& error) {
    // A cancelled read ends there: answering it from local data would report a success nobody waits for.
    if (desktopapi::isCancellation(error)) return false;
    try {
        std::rethrow_exception(error);
    } catch (const DesktopBridgeFailure& failure) {
        return failure.code != "invalid_access_token" && failure.code != "session_revoked";
    } catch (...) {
        return true;
    }
}

// Looks only at local sources, the offline projection before the built-in pets, and throws when
// neither has a workspace for the pet.
JSONValue DesktopAPIClient::offlinePetWorkspace(const std::string& petId) const {
    if (offlineReadProjection_) {
        if (auto workspace = offlineReadProjection_->petWorkspace(petId)) return std::move(*workspace);
    }
    if (bundledOfficialPetProvider_) {
        if (auto workspace = bundledOfficialPetProvider_->petWorkspace(petId)) return std::move(*workspace);
    }
    throw petNotAvailableLocally();
}

// With an offline projection, its library is the answer and the network is not asked. Otherwise
// the result is the server's library with the built-in pets merged in, or the local library when
// signed out or after a failure that allows the fallback.
async::Task<JSONValue> DesktopAPIClient::getPetLibrary() const {
    if (offlineReadProjection_) co_return offlineReadProjection_->petLibrary();

    std::exception_ptr failure;
    try {
        // Inside the try, so a failure to obtain the token is judged by the same fallback rule as
        // a failed request.
        std::optional<std::string> token = co_await desktopapi::askForToken(accessTokenProvider_);
        if (!desktopapi::isPresentToken(token)) {
            // Signed out: the built-in pets are the library, without asking the network.
            if (bundledOfficialPetProvider_) co_return bundledOfficialPetProvider_->petLibrary();
            co_return emptyPetLibrary();
        }
        APIResponse response =
            co_await sendAPIRequest("GET", "/api/v1/desktop/pet-library", std::nullopt, std::move(token));
        JSONValue library = desktopPetLibrary(response.data);
        if (bundledOfficialPetProvider_) co_return bundledOfficialPetProvider_->merging(library);
        co_return library;
    } catch (...) {
        failure = std::current_exception();
    }

    // A refused session or a cancellation leaves here unchanged; other failures end in the
    // built-in or empty library.
    if (!shouldUseOfflineReadFallback(failure)) std::rethrow_exception(failure);
    if (bundledOfficialPetProvider_) co_return bundledOfficialPetProvider_->petLibrary();
    co_return emptyPetLibrary();
}

// Tries the projection, then the built-in pets, then the server, and after a failure the config
// held in a local workspace. If that gives nothing either, the first failure is the one thrown.
async::Task<JSONValue> DesktopAPIClient::getPetConfig(std::string petId) const {
    if (offlineReadProjection_) {
        if (auto config = offlineReadProjection_->petConfig(petId)) co_return std::move(*config);
    }
    if (bundledOfficialPetProvider_) {
        // Seeds the built-in pet into the local cache on the way.
        if (auto config = bundledOfficialPetProvider_->petConfig(petId)) co_return std::move(*config);
    }

    std::exception_ptr failure;
    try {
        std::optional<std::string> token = co_await desktopapi::askForToken(accessTokenProvider_);
        // Thrown inside the try, so being signed out takes the same route as a failed request: the
        // local workspace is tried before this failure reaches the caller.
        if (!desktopapi::isPresentToken(token)) throw petNotAvailableLocally();
        const std::string path = petPath(petId, "/config");
        APIResponse response = co_await sendAPIRequest("GET", path, std::nullopt, std::move(token));
        co_return desktopPetConfig(response.data, petId);
    } catch (...) {
        failure = std::current_exception();
    }

    if (shouldUseOfflineReadFallback(failure)) {
        try {
            const JSONValue workspace = offlinePetWorkspace(petId);
            if (const auto* object = workspace.object()) {
                // A workspace without a "config" entry falls through to the first failure instead
                // of returning null.
                if (const auto config = object->find("config"); config != object->end()) co_return config->second;
            }
        } catch (...) {
            // The first failure says more than the missing local copy.
        }
    }
    std::rethrow_exception(failure);
}

// Asks the projection, then the built-in pets, then the server. After a failure that allows the
// fallback, only the projection is asked again.
async::Task<JSONValue> DesktopAPIClient::getInstallManifest(std::string petId) const {
    if (offlineReadProjection_) {
        if (auto manifest = offlineReadProjection_->installManifest(petId)) co_return std::move(*manifest);
    }
    if (bundledOfficialPetProvider_) {
        if (auto manifest = bundledOfficialPetProvider_->installManifest(petId)) co_return std::move(*manifest);
    }

    std::exception_ptr failure;
    try {
        const std::string path = petPath(petId, "/install-manifest");
        co_return co_await apiRequest("GET", path);
    } catch (...) {
        failure = std::current_exception();
    }

    if (offlineReadProjection_ && shouldUseOfflineReadFallback(failure)) {
        // A failure of this second local read replaces the first.
        if (auto manifest = offlineReadProjection_->installManifest(petId)) co_return std::move(*manifest);
    }
    std::rethrow_exception(failure);
}

async::Task<JSONValue> DesktopAPIClient::getActionVersionArtifact(std::string petId, std::string actionId,
                                                                  std::string actionVersionId) const {
    // Each id is encoded on its own while the slashes between them stay literal, so an id cannot
    // add a segment to the route.
    const std::string path = petPath(petId, "/actions/" + desktopAPIPathSegment(actionId) + "/versions/" +
                                                desktopAPIPathSegment(actionVersionId) + "/artifact");
    co_return co_await apiRequest("GET", path);
}

async::Task<JSONValue> DesktopAPIClient::getDirectorPackProjection(std::string petId) const {
    const std::string path = petPath(petId, "/director-pack");
    co_return co_await apiRequest("GET", path);
}

async::Task<JSONValue> DesktopAPIClient::createDirectorPackDownloadUrl(std::string versionId) const {
    const std::string path = directorPackPath(versionId, "/download-url");
    co_return co_await apiRequest("POST", path);
}

// The list is taken by value so its strings can be moved into the JSON. Order and duplicates are
// kept, and an empty list is sent as an empty array.
async::Task<JSONValue> DesktopAPIClient::createDirectorPackAssetDownloadUrls(
    std::string versionId, std::vector<DirectorPackAssetReference> assets) const {
    JSONValue::Array list;
    list.reserve(assets.size());
    for (auto& asset : assets) {
        list.emplace_back(JSONValue::Object{{"objectId", std::move(asset.objectId)}, {"sha256", std::move(asset.sha256)}});
    }
    JSONValue body(JSONValue::Object{{"assets", std::move(list)}});
    const std::string path = directorPackPath(versionId, "/assets/download-urls");
    co_return co_await apiRequest("POST", path, std::move(body));
}

// The receipt is sent as given, without a check of its shape here.
async::Task<JSONValue> DesktopAPIClient::reportDirectorPackInstallReceipt(std::string versionId,
                                                                          JSONValue input) const {
    const std::string path = directorPackPath(versionId, "/install-receipts");
    co_return co_await apiRequest("POST", path, std::move(input));
}

// Returns normally only when the service answers over HTTP with a 2xx status and a JSON object
// whose "ok" is true. It calls the transport directly and adds no token, and the different
// failures carry different codes, so a caller can tell an unreachable service from one that
// answers badly.
async::Task<void> DesktopAPIClient::checkReadiness() const {
    HTTPRequest request;
    request.url = endpointURL("/healthz");
    request.timeoutInterval = timeout_;
    request.method = "GET";
    request.maximumBodyBytes = maximumReplyBytes;

    HTTPDataResponse reply;
    try {
        reply = co_await transport_->data(std::move(request));
    } catch (const DesktopBridgeFailure&) {
        // Already carries a code of its own, which the general handler would replace with
        // "desktop_service_unreachable".
        throw;
    } catch (...) {
        // A cancelled probe stays a cancellation; only a real transport failure means the service is away.
        if (desktopapi::isCancellation(std::current_exception())) throw;
        throw DesktopBridgeFailure("desktop_service_unreachable", "Desktop service is unavailable");
    }
    if (!reply.response.isHTTP) {
        throw DesktopBridgeFailure("invalid_response", "Desktop service response is not HTTP");
    }
    const int status = reply.response.statusCode;
    if (status < 200 || status > 299) {
        throw DesktopBridgeFailure("desktop_service_unavailable",
                                   "Desktop service returned HTTP " + std::to_string(status));
    }
    const JSONValue health = desktopapi::parseReplyDocument(reply.body);
    const auto* object = health.object();
    // Without an object there is nothing to search, so the iterator is only a placeholder. The
    // condition below tests object for null first and so does not compare it.
    const auto ok = object != nullptr ? object->find("ok") : JSONValue::Object::const_iterator();
    // Only the boolean true counts: a missing "ok", false, the number 1 or the string "true" makes
    // the payload invalid.
    if (object == nullptr || ok == object->end() || ok->second.boolean() == nullptr || !*ok->second.boolean()) {
        throw DesktopBridgeFailure("desktop_service_invalid_health", "Desktop service health payload is invalid");
    }
}

async::Task<void> DesktopAPIClient::updateReleaseStatus(JSONValue status) const {
    const std::optional<std::string> token = co_await desktopapi::askForToken(accessTokenProvider_);
    // Signed out, the report is dropped without an error. The token is used only for this test and
    // is not passed on to apiRequest.
    if (!desktopapi::isPresentToken(token)) co_return;
    co_await apiRequest("PUT", "/api/v1/desktop/releases/status", std::move(status));
}

// Converts the typed status to JSON and hands it to the overload above, so the signed-out rule
// applies here too.
async::Task<void> DesktopAPIClient::updateReleaseStatus(DesktopReleaseStatus status) const {
    JSONValue body = status.jsonValue();
    auto report = updateReleaseStatus(std::move(body));
    co_await std::move(report);
}

async::Task<DesktopUpdateCheckResult> DesktopAPIClient::checkForReleaseUpdate(DesktopUpdateCheckInput input) const {
    std::optional<JSONValue> body = input.jsonValue();
    auto request = apiRequest("POST", "/api/v1/desktop/releases/check", std::move(body));
    const JSONValue data = co_await std::move(request);
    co_return DesktopUpdateCheckResult::fromJSON(data);
}

// Builds the answer locally, without a request: the state is echoed back, and the action id is
// null when no action was played.
JSONValue DesktopAPIClient::reportRuntimeDecision(const std::optional<std::string>& playedActionId,
                                                  const std::string& nextState) {
    return JSONValue(JSONValue::Object{
        {"accepted", true},
        {"currentActionId", playedActionId ? JSONValue(*playedActionId) : JSONValue()},
        {"state", nextState},
    });
}

// Turns queued operations into one batch, in the order given. Their fields are moved out, which is
// why the vector is taken by value.
async::Task<JSONValue> DesktopAPIClient::syncOutboxOperations(
    std::vector<DesktopOutboxOperationRecord> operations) const {
    JSONValue::Array mutations;
    mutations.reserve(operations.size());
    for (auto& operation : operations) {
        JSONValue::Object mutation{
            {"clientMutationId", std::move(operation.operationId)},
            {"operationType", std::move(operation.operationType)},
            {"scopeKey", std::move(operation.scope.scopeKey)},
            {"payload", std::move(operation.payload)},
            {"clientCreatedAt", std::move(operation.createdAt)},
        };
        // An empty pet id is left out of the mutation instead of being sent as an empty string.
        if (!operation.petId.empty()) mutation.emplace("petId", std::move(operation.petId));
        // Left out when unset, but a version of 0 is still sent.
        if (operation.baseSyncVersion) {
            mutation.emplace("baseSyncVersion", static_cast<long long>(*operation.baseSyncVersion));
        }
        mutations.emplace_back(std::move(mutation));
    }
    JSONValue body(JSONValue::Object{
        {"clientBatchId", "batch_" + UUID::random().lowercasedString()},
        {"mutations", std::move(mutations)},
    });
    co_return co_await apiRequest("POST", "/api/v1/desktop/sync/mutations", std::move(body));
}

async::Task<JSONValue> DesktopAPIClient::fetchDesktopSyncState(std::optional<std::int64_t> since) const {
    std::string path = "/api/v1/desktop/sync/state";
    // A value of 42 gives "?since=42", and 0 is sent as well; only an absent value leaves the
    // query out.
    if (since) path += "?since=" + std::to_string(*since);
    co_return co_await apiRequest("GET", std::move(path));
}

// The key comes from the caller, so a repeated attempt can carry the same one.
async::Task<JSONValue> DesktopAPIClient::updateDesktopSyncCheckpoint(std::int64_t lastSeenServerSyncVersion,
                                                                     std::string idempotencyKey) const {
    JSONValue body(JSONValue::Object{
        {"lastSeenServerSyncVersion", static_cast<long long>(lastSeenServerSyncVersion)},
        {"idempotencyKey", std::move(idempotencyKey)},
    });
    co_return co_await apiRequest("PUT", "/api/v1/desktop/sync/checkpoint", std::move(body));
}

// Sends the caller's fields plus the device. Input that is not a JSON object is refused before any
// request.
async::Task<JSONValue> DesktopAPIClient::completeDesktopLogin(JSONValue input, JSONValue device) const {
    const auto* object = input.object();
    if (object == nullptr) throw DesktopBridgeFailure("invalid_params", "Invalid desktop login completion input");
    JSONValue::Object fields = *object;
    // Replaces a "device" entry already present in the input, so the separate argument decides.
    fields.insert_or_assign("device", std::move(device));
    JSONValue body(std::move(fields));
    APIResponse response =
        co_await sendAPIRequest("POST", "/api/v1/desktop/auth/login/complete", std::move(body), std::nullopt);
    co_return std::move(response.data);
}

// The device and its secret travel in the body, and no access token is passed.
async::Task<JSONValue> DesktopAPIClient::bootstrapDeviceSession(JSONValue device, std::string deviceSecret) const {
    JSONValue body(JSONValue::Object{{"device", std::move(device)}, {"deviceSecret", std::move(deviceSecret)}});
    APIResponse response =
        co_await sendAPIRequest("POST", "/api/v1/desktop/auth/device-bootstrap", std::move(body), std::nullopt);
    co_return std::move(response.data);
}

// The refresh token in the body stands for the session here, so the call does not depend on an
// access token that may have expired.
async::Task<JSONValue> DesktopAPIClient::refreshDesktopSession(std::string refreshToken, JSONValue device) const {
    JSONValue body(JSONValue::Object{{"refreshToken", std::move(refreshToken)}, {"device", std::move(device)}});
    APIResponse response =
        co_await sendAPIRequest("POST", "/api/v1/desktop/auth/refresh", std::move(body), std::nullopt);
    co_return std::move(response.data);
}

// Reads through getPetLibrary and so shares its fallbacks: a signed-out client still gets a
// snapshot, while a refused session or a cancellation is thrown.
async::Task<JSONValue> DesktopAPIClient::getSnapshot() const {
    const JSONValue library = co_await getPetLibrary();
    co_return productionSnapshot(library);
}

}  // namespace plovtern
