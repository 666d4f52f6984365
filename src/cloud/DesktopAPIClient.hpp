#pragma once

// The single gateway from the application to the cloud desktop service (or, in development, a local server
// that speaks the same protocol). An immutable value: copies share the transports and providers, and every
// call builds a fresh request. A call's task refers to the client it was started on: keep that client alive
// until the task has finished.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/DesktopGenerationTaskEventStream.hpp"


#include "cloud/DesktopBridgeInvoking.hpp"
#include "cloud/DesktopOutboxOperationRecord.hpp"
#include "cloud/DesktopServiceReadinessChecking.hpp"
#include "cloud/DirectorPackAssetReference.hpp"
#include "platform/HTTPTransport.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Task.hpp"
#include "policy/DesktopAPIBackendMode.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DesktopPersistenceScope.hpp"
#include "updates/DesktopReleasePackageDownloading.hpp"
#include "updates/DesktopReleaseUpdateChecking.hpp"

namespace plovtern {

class BundledOfficialPetProvider;
class DesktopOfflineReadProjecting;

// The address rule of every endpoint.
struct DesktopAPIEndpoint {
    // The base address's scheme and authority with `path` (which may hold "?" and a query) as its path and
    // query. Throws DesktopBridgeFailure "invalid_api_base_url" or "invalid_api_url".
    static std::string url(const std::string& baseURL, const std::string& path);

    // The scope whose plain-http rule (allowsPlainHTTP) applies: the local server mode is always development.
    static DesktopPersistenceScope plainHTTPScope(DesktopAPIBackendMode backendMode, DesktopPersistenceScope scope);

    // Whether the client may send requests (and tokens) to this base address: https with a host always;
    // plain http only to a loopback host (isLoopbackHost), and only against the local server or in the
    // development scope. Throws DesktopBridgeFailure "invalid_api_base_url" otherwise.
    static void checkBaseURL(const std::string& baseURL, DesktopAPIBackendMode backendMode,
                             DesktopPersistenceScope scope);
};

// Where the reply shaping builders read the current time and the application version. The live sources are
// the system clock and the main bundle; tests pass fixed ones.
struct DesktopReplyShapingSources {
    std::function<std::chrono::system_clock::time_point()> now;
    // The main bundle's "CFBundleShortVersionString" when it is text.
    std::function<std::optional<std::string>()> bundleShortVersion;

    static const DesktopReplyShapingSources& live();
};

class DesktopAPIClient : public DesktopGenerationTaskEventStreaming,
                         public DesktopBridgeInvoking,
                         public DesktopServiceReadinessChecking,
                         public DesktopReleaseUpdateChecking,
                         public DesktopReleaseStatusReporting,
                         public DesktopReleasePackageDownloading {
public:
    using AccessTokenProvider = std::function<async::Task<std::optional<std::string>>()>;
    using AccessTokenInvalidator = std::function<async::Task<void>()>;

    // The largest API reply body read: the biggest replies (pet libraries, pack projections with their manifests)
    // stay far below it. A longer one is cut off as it streams and fails as "invalid_response".
    static constexpr std::int64_t maximumReplyBytes = std::int64_t{32} << 20;

    // The default provider: YARRIN_DESKTOP_ACCESS_TOKEN of the process environment, trimmed, read on every
    // call; honoured only in the development scope (a production client never takes a token from outside).
    static AccessTokenProvider environmentAccessTokenProvider(DesktopPersistenceScope scope);
    // The default invalidator: does nothing.
    static AccessTokenInvalidator noAccessTokenInvalidator();

    // The application passes its one shared HTTP session (CurlHTTPSession::shared()) for all three transports.
    DesktopAPIClient(std::string baseURL, std::shared_ptr<HTTPTransport> transport,
                     std::shared_ptr<HTTPEventStreaming> eventStreamTransport,
                     std::shared_ptr<HTTPDownloading> downloadTransport, double timeout,
                     DesktopAPIBackendMode backendMode,
                     AccessTokenProvider accessTokenProvider,
                     AccessTokenInvalidator accessTokenInvalidator = noAccessTokenInvalidator(),
                     std::shared_ptr<BundledOfficialPetProvider> bundledOfficialPetProvider = nullptr,
                     std::shared_ptr<DesktopOfflineReadProjecting> offlineReadProjection = nullptr,
                     DesktopPersistenceScope persistenceScope = DesktopPersistenceScope::production);

    const std::string& baseURL() const { return baseURL_; }
    const std::shared_ptr<HTTPTransport>& transport() const { return transport_; }
    const std::shared_ptr<HTTPEventStreaming>& eventStreamTransport() const { return eventStreamTransport_; }
    const std::shared_ptr<HTTPDownloading>& downloadTransport() const { return downloadTransport_; }
    double timeout() const { return timeout_; }
    DesktopAPIBackendMode backendMode() const { return backendMode_; }
    const std::shared_ptr<BundledOfficialPetProvider>& bundledOfficialPetProvider() const {
        return bundledOfficialPetProvider_;
    }
    const std::shared_ptr<DesktopOfflineReadProjecting>& offlineReadProjection() const {
        return offlineReadProjection_;
    }
    // Decides, with the backend mode, whether plain http to a loopback host is allowed.
    DesktopPersistenceScope persistenceScope() const { return persistenceScope_; }

    // The address of an API path on this client's base address, once the base address passed the
    // checkBaseURL rule. Every request to the base address goes through it.
    std::string endpointURL(const std::string& path) const;

    // ---- requests

    // Sets "Authorization: Bearer <token>" when the token is present and not empty.
    static void authorizeAPIRequest(HTTPRequest& request, const std::optional<std::string>& accessToken);
    // One authenticated request: the envelope's data. Retries once after "invalid_access_token" or
    // "session_revoked", having called the invalidator, unless an override token is given.
    async::Task<JSONValue> apiRequest(std::string method, std::string path, std::optional<JSONValue> body = std::nullopt,
                                      std::optional<std::string> accessTokenOverride = std::nullopt) const;

    // ---- reply shaping
    // Pure builders: cloud projections become the desktop's fixed record shapes, every missing member takes
    // its default, and the desktop-only state gets default records. They never fail.

    static JSONValue desktopPet(const JSONValue& cloudPet,
                                const DesktopReplyShapingSources& sources = DesktopReplyShapingSources::live());
    static JSONValue desktopAction(const JSONValue& cloudAction);
    static JSONValue desktopActionVersion(const JSONValue& cloudVersion,
                                          const DesktopReplyShapingSources& sources = DesktopReplyShapingSources::live());
    // An array, or an object holding "versions": the installable versions, shaped.
    static JSONValue desktopActionVersions(const JSONValue& cloudProjection,
                                           const DesktopReplyShapingSources& sources = DesktopReplyShapingSources::live());
    // A pet, active pet or selection whose text id fails the pets' folder rule
    // (DesktopPolicyProvider::safePetCacheComponent) is left out, with a log line.
    static JSONValue desktopPetLibrary(const JSONValue& cloudProjection,
                                       const DesktopReplyShapingSources& sources = DesktopReplyShapingSources::live());
    // `petId` is the id the caller asked for (may be empty).
    static JSONValue desktopPetConfig(const JSONValue& cloudConfig, std::string_view petId,
                                      const DesktopReplyShapingSources& sources = DesktopReplyShapingSources::live());
    static JSONValue desktopPetWorkspace(const JSONValue& cloudProjection, std::string_view petId,
                                         const DesktopReplyShapingSources& sources = DesktopReplyShapingSources::live());
    static JSONValue defaultRuntimeStatus();
    static std::map<std::string, JSONValue> defaultRuntimeStatusesByPetId(const JSONValue& petLibrary);
    static JSONValue defaultLocalSettings();
    static JSONValue defaultDownloadStatus();
    static JSONValue defaultOutboxStatus();
    // Without a library the pet count is 0.
    static JSONValue defaultLocalCache();
    static JSONValue defaultLocalCache(const JSONValue& petLibrary);
    static JSONValue defaultReleaseStatus();
    static JSONValue productionShellState(const JSONValue& petLibrary,
                                          const DesktopReplyShapingSources& sources = DesktopReplyShapingSources::live());
    static JSONValue productionSnapshot(const JSONValue& petLibrary,
                                        const DesktopReplyShapingSources& sources = DesktopReplyShapingSources::live());
    // The bundle's short version string, else "0.1.0".
    static std::string appVersion(const DesktopReplyShapingSources& sources = DesktopReplyShapingSources::live());
    // The decoded pet id of "/api/v1/desktop/pets/<id>/<suffix>", else nothing: desktopAPIPathPetId
    // (cloud/DesktopAPIPathIds.hpp), the bridge's reading too.
    static std::optional<std::string> pathPetId(std::string_view path, std::string_view suffix);
    // A cloud reply reshaped for the desktop by method (upper case) and path (without query); other replies
    // pass unchanged.
    static JSONValue adaptProductionCloudResponse(std::string_view method, std::string_view path, const JSONValue& body,
                                                  const DesktopReplyShapingSources& sources =
                                                      DesktopReplyShapingSources::live());

    // ---- generation-task event stream

    // One connection to the generation-task event stream, opened when the first message is asked for: no token
    // ends it at once without a request; an authentication failure calls the invalidator before it ends the
    // stream; a cancelled connection ends it without a failure.
    std::unique_ptr<DesktopGenerationTaskMessageStream> streamGenerationTaskEvents(
        std::optional<std::string> lastEventId) const override;

    // ---- downloads

    // Awaited after every chunk with the body bytes received so far.
    using DownloadProgress = std::function<async::Task<void>(std::int64_t)>;
    // The most downloadDataWithProgress holds in memory: release packages are far smaller, and a server that
    // announces or sends more cannot make the process grow without bound.
    static constexpr std::int64_t defaultDownloadDataLimit = std::int64_t{1} << 30;

    // Streams a download into `destinationURL` and returns it, complete (of the expected size when one is given).
    // `reference` is an absolute address or a path under the base address; only https, or http to a loopback
    // host, is fetched. A partial file is resumed with a range request; transient network failures are retried
    // at once (at most 5 times) from what is on disk; a cancelled download keeps its partial file for the next
    // try; a download of the wrong size is deleted. Sends no credentials.
    async::Task<std::filesystem::path> downloadFile(std::string reference, std::filesystem::path destinationURL,
                                                    std::optional<std::int64_t> expectedSizeBytes,
                                                    std::string failureCode, std::string failureSubject,
                                                    bool allowRangeRetry = true, int transientRetryCount = 0) const;
    // The whole body in memory, at most `limitBytes` of it; `onProgress` is awaited after every chunk.
    async::Task<std::string> downloadDataWithProgress(std::string reference, std::string failureCode,
                                                      std::string failureSubject, DownloadProgress onProgress,
                                                      std::int64_t limitBytes = defaultDownloadDataLimit) const;
    // The body streamed into `destination` (created or emptied), at most `limitBytes` and one chunk of it:
    // reading stops once more has arrived. Answers the bytes written; `onProgress` is awaited after every
    // chunk. The caller owns the file, complete or not.
    async::Task<std::int64_t> downloadDataToFileWithProgress(std::string reference, std::filesystem::path destination,
                                                             std::string failureCode, std::string failureSubject,
                                                             std::int64_t limitBytes,
                                                             DownloadProgress onProgress) const override;
    // The size the file system reports, or 0 when it reports none.
    static std::int64_t fileSize(const std::filesystem::path& at);
    // A timeout, an unknown or unreachable host, a dropped connection or no network: worth trying again.
    // Cancellation is not.
    static bool isTransientDownloadFailure(const std::exception_ptr& error);
    // `code` and `message` with details {"underlyingDomain", "underlyingCode", "underlyingMessage"} of `error`.
    static DesktopBridgeFailure downloadFailure(const std::string& code, const std::string& message,
                                                const std::exception_ptr& error);

    // ---- endpoints
    // Typed calls of the cloud desktop service. The pet reads are local first: the offline projection and the
    // built-in pets answer before the network, and again when the network fails for any reason but a refused
    // token or a cancellation.

    // One variable path segment (pet, action, version ids), percent-encoded so it stays one segment. Throws
    // "invalid_params" for an id that would be the "." or ".." segment.
    static std::string desktopAPIPathSegment(std::string_view segment);

    async::Task<JSONValue> getPetLibrary() const;
    async::Task<JSONValue> getPetConfig(std::string petId) const;
    async::Task<JSONValue> getInstallManifest(std::string petId) const;
    async::Task<JSONValue> getActionVersionArtifact(std::string petId, std::string actionId,
                                                    std::string actionVersionId) const;
    async::Task<JSONValue> getDirectorPackProjection(std::string petId) const;
    async::Task<JSONValue> createDirectorPackDownloadUrl(std::string versionId) const;
    async::Task<JSONValue> createDirectorPackAssetDownloadUrls(std::string versionId,
                                                               std::vector<DirectorPackAssetReference> assets) const;
    async::Task<JSONValue> reportDirectorPackInstallReceipt(std::string versionId, JSONValue input) const;
    // GET /healthz without a token; succeeds when the service answers 2xx with {"ok": true}.
    async::Task<void> checkReadiness() const override;
    // `status` is the release status's JSON form. Nothing is sent while signed out.
    async::Task<void> updateReleaseStatus(JSONValue status) const;
    async::Task<void> updateReleaseStatus(DesktopReleaseStatus status) const override;
    // "POST" "/api/v1/desktop/releases/check" with the input; the reply's data read as a check result.
    async::Task<DesktopUpdateCheckResult> checkForReleaseUpdate(DesktopUpdateCheckInput input) const override;
    // Answered locally: the result object {accepted, currentActionId, state} the runtime host reads.
    static JSONValue reportRuntimeDecision(const std::optional<std::string>& playedActionId,
                                           const std::string& nextState);
    async::Task<JSONValue> syncOutboxOperations(std::vector<DesktopOutboxOperationRecord> operations) const;
    async::Task<JSONValue> fetchDesktopSyncState(std::optional<std::int64_t> since) const;
    async::Task<JSONValue> updateDesktopSyncCheckpoint(std::int64_t lastSeenServerSyncVersion,
                                                       std::string idempotencyKey) const;
    // The three session calls never carry a bearer token.
    async::Task<JSONValue> completeDesktopLogin(JSONValue input, JSONValue device) const;
    async::Task<JSONValue> bootstrapDeviceSession(JSONValue device, std::string deviceSecret) const;
    async::Task<JSONValue> refreshDesktopSession(std::string refreshToken, JSONValue device) const;
    // The pet library of last resort: no pets.
    static JSONValue emptyPetLibrary();
    // A locally available pet's workspace, else "invalid_params" "Pet is not available locally".
    JSONValue offlinePetWorkspace(const std::string& petId) const;
    // Whether a failed read may be answered from local data: not after a refused token ("invalid_access_token",
    // "session_revoked") or a cancellation.
    static bool shouldUseOfflineReadFallback(const std::exception_ptr& error);
    // The runtime host's snapshot, built from the pet library.
    async::Task<JSONValue> getSnapshot() const;

    // ---- production bridge
    // The control panel's requests that the bridge does not answer itself: served from the cloud, local
    // sources or defaults. "cloudRequest" passes a page-built request on, but never to a path the bridge
    // answers natively, an authentication path or a path that could leave the desktop API.

    async::Task<JSONValue> invoke(DesktopBridgeRequest request) const override;

private:
    // Sends the two unauthenticated login requests through the one request path.
    friend class DesktopAPIClientAuthSessionAPI;

    struct APIResponse {
        int statusCode = 0;
        JSONValue data;
    };
    async::Task<APIResponse> sendAPIRequest(std::string method, std::string path, std::optional<JSONValue> body,
                                            std::optional<std::string> accessToken) const;

    // The production bridge's dispatcher and its parts.
    async::Task<JSONValue> invokeProduction(DesktopBridgeRequest request) const;
    static std::string stringParam(const DesktopBridgeRequest& request, std::size_t index);
    static JSONValue objectParam(const DesktopBridgeRequest& request, std::size_t index);
    async::Task<JSONValue> productionPetWorkspace(std::string petId) const;
    async::Task<JSONValue> productionActionVersions(std::string petId, std::string actionId) const;
    async::Task<JSONValue> productionCloudRequest(JSONValue input) const;
    static std::string pathWithoutQuery(const std::string& path);
    static void rejectProductionLocalOnlyPath(const std::string& path);

    std::string baseURL_;
    std::shared_ptr<HTTPTransport> transport_;
    std::shared_ptr<HTTPEventStreaming> eventStreamTransport_;
    std::shared_ptr<HTTPDownloading> downloadTransport_;
    double timeout_ = 5.0;
    DesktopAPIBackendMode backendMode_ = DesktopAPIBackendMode::productionBackend;
    AccessTokenProvider accessTokenProvider_;
    AccessTokenInvalidator accessTokenInvalidator_;
    std::shared_ptr<BundledOfficialPetProvider> bundledOfficialPetProvider_;
    std::shared_ptr<DesktopOfflineReadProjecting> offlineReadProjection_;
    DesktopPersistenceScope persistenceScope_ = DesktopPersistenceScope::production;
};

}  // namespace plovtern
