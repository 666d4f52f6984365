/*
 * Builds the client from its parts and supplies two stand-alone token callbacks, one reading a
 * development token from the environment and one doing nothing on invalidation; the constructor
 * only stores what it is given, so callbacks run later, when a call needs them.
 */
#include "cloud/DesktopAPIClient.hpp"

#include <cstdlib>

#include "platform/Text.hpp"

namespace plovtern {

// Nothing is checked here: an unacceptable base address constructs normally and throws only when
// endpointURL builds a request's address.
DesktopAPIClient::DesktopAPIClient(std::string baseURL, std::shared_ptr<HTTPTransport> transport,
                                   std::shared_ptr<HTTPEventStreaming> eventStreamTransport,
                                   std::shared_ptr<HTTPDownloading> downloadTransport, double timeout,
                                   DesktopAPIBackendMode backendMode, AccessTokenProvider accessTokenProvider,
                                   AccessTokenInvalidator accessTokenInvalidator,
                                   std::shared_ptr<BundledOfficialPetProvider> bundledOfficialPetProvider,
                                   std::shared_ptr<DesktopOfflineReadProjecting> offlineReadProjection,
                                   DesktopPersistenceScope persistenceScope)
    : baseURL_(std::move(baseURL)),
      transport_(std::move(transport)),
      eventStreamTransport_(std::move(eventStreamTransport)),
      downloadTransport_(std::move(downloadTransport)),
      timeout_(timeout),
      backendMode_(backendMode),
      accessTokenProvider_(std::move(accessTokenProvider)),
      accessTokenInvalidator_(std::move(accessTokenInvalidator)),
      bundledOfficialPetProvider_(std::move(bundledOfficialPetProvider)),
      offlineReadProjection_(std::move(offlineReadProjection)),
      persistenceScope_(persistenceScope) {}

DesktopAPIClient::AccessTokenProvider DesktopAPIClient::environmentAccessTokenProvider(DesktopPersistenceScope scope) {
    // The scope lives in the closure, not in the coroutine's frame, so the provider must outlive
    // any task it started that has not yet read it.
    return [scope]() -> async::Task<std::optional<std::string>> {
        if (scope != DesktopPersistenceScope::development) co_return std::nullopt;
        // Read on every call, so a token set while the process runs is seen.
        const char* token = std::getenv("YARRIN_DESKTOP_ACCESS_TOKEN");
        if (token == nullptr) co_return std::nullopt;
        // A variable holding " abc\n" gives "abc"; one of blanks only gives an empty string rather
        // than nullopt, which authorizeAPIRequest treats like no token.
        co_return trimmingWhitespaceAndNewlines(token);
    };
}

DesktopAPIClient::AccessTokenInvalidator DesktopAPIClient::noAccessTokenInvalidator() {
    // The co_return makes this a coroutine, so callers get a real task to await.
    return []() -> async::Task<void> { co_return; };
}

}  // namespace plovtern
