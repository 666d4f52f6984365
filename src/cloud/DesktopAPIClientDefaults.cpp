#include "cloud/DesktopAPIClient.hpp"

#include <cstdlib>

#include "platform/Text.hpp"

namespace plovtern {

DesktopAPIClient::AccessTokenProvider DesktopAPIClient::environmentAccessTokenProvider(DesktopPersistenceScope scope) {
    return [scope]() -> async::Task<std::optional<std::string>> {
        if (scope != DesktopPersistenceScope::development) co_return std::nullopt;
        // Read on every call, so a token set while the process runs is seen.
        const char* token = std::getenv("YARRIN_DESKTOP_ACCESS_TOKEN");
        if (token == nullptr) co_return std::nullopt;
        co_return trimmingWhitespaceAndNewlines(token);
    };
}

DesktopAPIClient::AccessTokenInvalidator DesktopAPIClient::noAccessTokenInvalidator() {
    return []() -> async::Task<void> { co_return; };
}

}  // namespace plovtern
