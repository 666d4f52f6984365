/*
 * Answers a named bridge call by dispatching on the method string: some results are built from the
 * pet library, some are fixed defaults, some come from the cloud, and the rest end in a
 * DesktopBridgeFailure. Workspace reads look locally before asking the cloud, while action-version
 * reads ask the cloud first and use installed versions only after a failure that permits it. A
 * generic cloud request has its method and path checked before a token is requested, and the
 * sign-in test relies on that check having passed. Its reply is then reshaped according to the
 * method and the query-free path.
 */
#include <array>
#include <cctype>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopAPIReplyReading.hpp"
#include "cloud/DesktopOfflineReadProjecting.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "platform/Text.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

constexpr std::string_view desktopAPIRoot = "/api/v1/desktop";
constexpr std::string_view petsPrefix = "/api/v1/desktop/pets/";

// Paths the bridge answers natively from local state: the cloud must never be asked for them.
constexpr std::array<std::string_view, 11> localOnlyPaths = {
    "/api/v1/desktop/cloud-request",
    "/api/v1/desktop/snapshot",
    "/api/v1/desktop/shell-state",
    "/api/v1/desktop/runtime-status",
    "/api/v1/desktop/runtime-statuses",
    "/api/v1/desktop/current-pet",
    "/api/v1/desktop/local-settings",
    "/api/v1/desktop/download-status",
    "/api/v1/desktop/outbox-status",
    "/api/v1/desktop/pet-generation/candidates",
    "/api/v1/desktop/pet-generation/tasks",
};

DesktopBridgeFailure invalidCloudRequestInput() { return {"invalid_params", "Invalid cloud request input"}; }

using desktopapi::isAuthenticationFailure;
using desktopapi::member;

// An HTTP method is a token: anything else (spaces, line breaks) would rewrite the request line.
bool isMethodToken(std::string_view method) {
    // An empty method would pass the loop below untouched, so it needs its own refusal.
    if (method.empty()) return false;
    for (const char c : method) {
        // The cast is required: std::isalnum has undefined behaviour for a negative char, which a
        // non-ASCII byte is where char is signed.
        if (std::isalnum(static_cast<unsigned char>(c))) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// adaptProductionCloudResponse compares with "GET" and "PATCH" exactly, so without this a "patch"
// request would get its reply back unshaped. Only a to z change, whatever the locale.
std::string uppercasedASCII(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

// Gives 0 to 15, or -1 for a character that is not a hex digit; routedSegment rules out the -1
// before doing arithmetic with the result. For 'c' it is 'c' - 'a' + 10 = 12.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A segment as a lenient server routes it: %XX escapes decoded, letter case ignored.
std::string routedSegment(std::string_view segment) {
    std::string result;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // Both digits must lie inside the segment and be hex, otherwise the '%' is kept as an
        // ordinary character: "a%4" and "%zz" come through undecoded. The size test comes first so
        // that the index reads stay in range.
        if (segment[i] == '%' && i + 2 < segment.size() && hexValue(segment[i + 1]) >= 0 &&
            hexValue(segment[i + 2]) >= 0) {
            // For "%61uth" this is 6 * 16 + 1 = 97, the code of 'a', so the segment becomes
            // "auth".
            result.push_back(static_cast<char>(hexValue(segment[i + 1]) * 16 + hexValue(segment[i + 2])));
            i += 2;
        } else {
            result.push_back(segment[i]);
        }
    }
    // Folding after decoding also catches an escaped capital: "%41uth" decodes to "Auth" and then
    // becomes "auth".
    return lowercased(result);
}

// Only the desktop API itself, read the same way here and by every server or proxy on the way: no empty,
// "." or ".." segment, and no encoded slash or dot or backslash that some of them would decode into one.
bool staysInsideDesktopAPI(std::string_view path) {
    // The character after the root must be a slash, so "/api/v1/desktopx/pets" is refused although
    // it shares the prefix. The size comparison has to precede the index, since a path equal to
    // the root has no such character.
    if (!path.starts_with(desktopAPIRoot) || path.size() == desktopAPIRoot.size() ||
        path[desktopAPIRoot.size()] != '/') {
        return false;
    }
    if (path.find('\\') != std::string_view::npos) return false;
    // Escapes may use either letter case; with the path folded, one spelling catches both "%2F"
    // and "%2f".
    const std::string folded = lowercased(path);
    for (const std::string_view escape : {"%2f", "%2e", "%5c"}) {
        if (folded.find(escape) != std::string::npos) return false;
    }
    std::string_view rest = path.substr(desktopAPIRoot.size());
    while (!rest.empty()) {
        // Each pass starts with rest at a slash: the root check guarantees it the first time, and
        // substr(end) keeps the slash afterwards.
        rest.remove_prefix(1);  // the "/"
        const std::size_t end = rest.find('/');
        const std::string_view segment = rest.substr(0, end);
        // A trailing slash fails here too: for "/pets/" the second pass has only "/" left, which
        // yields an empty segment.
        if (segment.empty() || segment == "." || segment == "..") return false;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return true;
}

// Sign-in, refresh and device bootstrap belong to the session store, which keeps their tokens away from the
// page.
bool isAuthenticationPath(std::string_view path) {
    // Needs a path that staysInsideDesktopAPI has accepted: the root and its slash are skipped
    // without being looked at, and substr throws when the path is shorter than that.
    std::string_view rest = path.substr(desktopAPIRoot.size() + 1);
    // Only the first segment below the root decides: "auth/refresh" gives "auth", while
    // "pets/auth" gives "pets".
    return routedSegment(rest.substr(0, rest.find('/'))) == "auth";
}

}  // namespace

async::Task<JSONValue> DesktopAPIClient::invoke(DesktopBridgeRequest request) const {
    co_return co_await invokeProduction(std::move(request));
}

// The index counts from 0. A missing parameter and one of another type end in the same failure.
std::string DesktopAPIClient::stringParam(const DesktopBridgeRequest& request, std::size_t index) {
    if (index < request.params.size()) {
        if (const std::string* value = request.params[index].string()) return *value;
    }
    throw DesktopBridgeFailure("invalid_params", "Expected string param at index " + std::to_string(index));
}

JSONValue DesktopAPIClient::objectParam(const DesktopBridgeRequest& request, std::size_t index) {
    if (index < request.params.size() && request.params[index].object() != nullptr) return request.params[index];
    throw DesktopBridgeFailure("invalid_params", "Expected object param at index " + std::to_string(index));
}

// Without a '?' find returns npos, and substr then takes the whole path.
std::string DesktopAPIClient::pathWithoutQuery(const std::string& path) { return path.substr(0, path.find('?')); }

// Returns normally when the path may go on, and throws otherwise. It expects the query to be gone
// already, since list entries are compared whole: a path ending in "/snapshot?x=1" would not equal
// its entry.
void DesktopAPIClient::rejectProductionLocalOnlyPath(const std::string& path) {
    // The reveal path carries a pet id in the middle, so it is matched by its two ends instead of
    // by a list entry.
    bool localOnly = path.starts_with(petsPrefix) && path.ends_with("/cache/reveal");
    for (const std::string_view candidate : localOnlyPaths) localOnly = localOnly || path == candidate;
    if (localOnly) {
        throw DesktopBridgeFailure("native_only_method",
                                   "Production desktop request must go through native local-first handling: " + path);
    }
}

async::Task<JSONValue> DesktopAPIClient::invokeProduction(DesktopBridgeRequest request) const {
    // Refers into the request, which the coroutine holds by value, so the name stays valid across
    // the awaits below.
    const std::string& method = request.method;

    if (method == "getSnapshot") {
        const JSONValue library = co_await getPetLibrary();
        co_return productionSnapshot(library);
    }
    if (method == "getShellState") {
        const JSONValue library = co_await getPetLibrary();
        co_return productionShellState(library);
    }
    if (method == "getPetLibrary") co_return co_await getPetLibrary();
    if (method == "getRuntimeStatus") co_return defaultRuntimeStatus();
    if (method == "getRuntimeStatusesByPetId") {
        const JSONValue library = co_await getPetLibrary();
        auto statuses = defaultRuntimeStatusesByPetId(library);
        co_return JSONValue(JSONValue::Object(statuses.begin(), statuses.end()));
    }
    if (method == "getPetWorkspace") {
        std::string petId = stringParam(request, 0);
        co_return co_await productionPetWorkspace(std::move(petId));
    }
    if (method == "getCurrentPet") {
        const JSONValue library = co_await getPetLibrary();
        const JSONValue* selected = member(library, "selectedPetId");
        const JSONValue* pets = member(library, "pets");
        // No selection, or a library without a pets array, gives a null result rather than an
        // error.
        if (selected == nullptr || selected->string() == nullptr || pets == nullptr || pets->array() == nullptr) {
            co_return JSONValue();
        }
        for (const JSONValue& pet : *pets->array()) {
            const JSONValue* petId = member(pet, "petId");
            if (petId != nullptr && petId->string() != nullptr && *petId->string() == *selected->string()) {
                co_return pet;
            }
        }
        // The selected id can name a pet that is not in the list; that also reads as no current
        // pet.
        co_return JSONValue();
    }
    if (method == "getLocalSettings") co_return defaultLocalSettings();
    if (method == "getDownloadStatus") co_return defaultDownloadStatus();
    if (method == "getOutboxStatus") co_return defaultOutboxStatus();
    if (method == "getInstallManifest") {
        std::string petId = stringParam(request, 0);
        co_return co_await getInstallManifest(std::move(petId));
    }
    if (method == "getActionVersions") {
        std::string petId = stringParam(request, 0);
        std::string actionId = stringParam(request, 1);
        co_return co_await productionActionVersions(std::move(petId), std::move(actionId));
    }
    // A native_only_method failure lets the caller tell a known call that gets no answer here from
    // a misspelt one, which ends as unknown_method.
    if (method == "selectPet" || method == "setPetActive" || method == "applyActionVersion") {
        throw DesktopBridgeFailure("native_only_method", "Native local-first method: " + method);
    }
    if (method == "deleteActionVersion") {
        throw DesktopBridgeFailure("native_only_method",
                                   "Action version deletion is not available in the production backend yet");
    }
    if (method == "setAppearanceSetting" || method == "setBehaviorSetting" || method == "removeLocalPetCache" ||
        method == "revealCacheDirectory") {
        throw DesktopBridgeFailure("native_only_method", "Native local-only method: " + method);
    }
    if (method == "cloudRequest") {
        JSONValue input = objectParam(request, 0);
        co_return co_await productionCloudRequest(std::move(input));
    }
    if (method == "previewPetDisplaySettings") {
        throw DesktopBridgeFailure("native_only_method", "Native-only method: " + method);
    }
    throw DesktopBridgeFailure("unknown_method", "Unknown bridge method: " + method);
}

async::Task<JSONValue> DesktopAPIClient::productionPetWorkspace(std::string petId) const {
    // Local sources win, the offline projection before the bundled pets. A hit in either returns
    // before a token is requested.
    if (offlineReadProjection_) {
        if (auto workspace = offlineReadProjection_->petWorkspace(petId)) co_return std::move(*workspace);
    }
    if (bundledOfficialPetProvider_) {
        if (auto workspace = bundledOfficialPetProvider_->petWorkspace(petId)) co_return std::move(*workspace);
    }

    std::optional<std::string> token = co_await desktopapi::askForToken(accessTokenProvider_);
    // With no token no request is attempted, so a pet that neither local source knows is reported
    // as unavailable.
    if (!desktopapi::isPresentToken(token))
        throw DesktopBridgeFailure("invalid_params", "Pet is not available locally");
    // An id that cannot be a path segment is the caller's fault, not a reason to look locally again.
    const std::string path = std::string(petsPrefix) + desktopAPIPathSegment(petId) + "/workspace";

    // Holds the error until the handler has ended. Reshaping happens inside the try as well, so an
    // exception from it is judged by the same fallback rule as one from the request.
    std::exception_ptr failure;
    try {
        // One attempt with this token: a refused token is the session's business, not this read's.
        APIResponse response = co_await sendAPIRequest("GET", path, std::nullopt, std::move(token));
        co_return desktopPetWorkspace(response.data, petId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!shouldUseOfflineReadFallback(failure)) std::rethrow_exception(failure);
    co_return offlinePetWorkspace(petId);
}

async::Task<JSONValue> DesktopAPIClient::productionActionVersions(std::string petId, std::string actionId) const {
    // Built before the try, so an error over an id goes straight to the caller and does not lead
    // to the installed versions.
    const std::string path = std::string(petsPrefix) + desktopAPIPathSegment(petId) + "/actions/" +
                             desktopAPIPathSegment(actionId) + "/versions";

    std::exception_ptr failure;
    try {
        const JSONValue versions = co_await apiRequest("GET", path);
        co_return desktopActionVersions(versions);
    } catch (...) {
        failure = std::current_exception();
    }
    // Installed versions stand in only if a projection exists and the failure permits it;
    // otherwise the caller sees the original exception, not an empty list.
    if (!offlineReadProjection_ || !shouldUseOfflineReadFallback(failure)) std::rethrow_exception(failure);
    co_return offlineReadProjection_->installedActionVersions(petId, actionId);
}

async::Task<JSONValue> DesktopAPIClient::productionCloudRequest(JSONValue input) const {
    const JSONValue* methodValue = member(input, "method");
    const JSONValue* pathValue = member(input, "path");
    if (methodValue == nullptr || methodValue->string() == nullptr || pathValue == nullptr ||
        pathValue->string() == nullptr) {
        throw invalidCloudRequestInput();
    }
    const std::string path = *pathValue->string();
    const std::string bare = pathWithoutQuery(path);
    // The path is judged without its query, so dots or escapes in a query value do not count
    // against it; the request below is still sent with the full path.
    if (!isMethodToken(*methodValue->string()) || !staysInsideDesktopAPI(bare)) throw invalidCloudRequestInput();
    const std::string method = uppercasedASCII(*methodValue->string());

    rejectProductionLocalOnlyPath(bare);
    if (isAuthenticationPath(bare)) {
        throw DesktopBridgeFailure("native_only_method",
                                   "Production desktop request must go through native local-first handling: " + bare);
    }
    std::optional<JSONValue> body;
    if (const JSONValue* value = member(input, "body")) body = *value;

    std::optional<APIResponse> response;
    try {
        std::optional<std::string> token = co_await desktopapi::askForToken(accessTokenProvider_);
        // The body is copied, not moved, because the second attempt may need it again.
        response = co_await sendAPIRequest(method, path, body, std::move(token));
    } catch (const DesktopBridgeFailure& failure) {
        // Only an authentication failure is absorbed, and it leaves response empty as the signal
        // to retry. Other failures go on to the caller.
        if (!isAuthenticationFailure(failure)) throw;
    }
    // The retry stands outside the handler because co_await is not allowed inside a catch block.
    if (!response) {
        // The token was refused: its owner drops it, and the request goes once more with whatever comes next.
        if (accessTokenInvalidator_) co_await accessTokenInvalidator_();
        std::optional<std::string> token = co_await desktopapi::askForToken(accessTokenProvider_);
        // No try surrounds this attempt, so a second refusal reaches the caller and there is no
        // third request.
        response = co_await sendAPIRequest(method, path, std::move(body), std::move(token));
    }

    // The upper-cased method and the query-free path are needed here, since the shaping is chosen
    // by exact comparison and by path endings.
    JSONValue shaped = adaptProductionCloudResponse(method, bare, response->data);
    co_return JSONValue(JSONValue::Object{
        {"status", response->statusCode},
        {"body", std::move(shaped)},
    });
}

}  // namespace plovtern
