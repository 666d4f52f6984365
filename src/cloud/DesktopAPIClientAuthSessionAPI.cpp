#include <utility>

#include "cloud/DesktopAuthSessionAPI.hpp"

namespace plovtern {

async::Task<JSONValue> DesktopAPIClientAuthSessionAPI::completeDesktopLogin(JSONValue input, JSONValue device) const {
    co_return co_await client_.completeDesktopLogin(std::move(input), std::move(device));
}

async::Task<JSONValue> DesktopAPIClientAuthSessionAPI::bootstrapDeviceSession(JSONValue device,
                                                                               std::string deviceSecret) const {
    co_return co_await client_.bootstrapDeviceSession(std::move(device), std::move(deviceSecret));
}

async::Task<JSONValue> DesktopAPIClientAuthSessionAPI::refreshDesktopSession(std::string refreshToken,
                                                                              JSONValue device) const {
    co_return co_await client_.refreshDesktopSession(std::move(refreshToken), std::move(device));
}

async::Task<JSONValue> DesktopAPIClientAuthSessionAPI::logoutDesktopSession(std::string accessToken) const {
    // The token is given, so the request is not retried after a refusal: there is nothing to refresh into.
    co_return co_await client_.apiRequest("POST", "/api/v1/desktop/auth/logout", std::nullopt,
                                          std::move(accessToken));
}

async::Task<JSONValue> DesktopAPIClientAuthSessionAPI::sendAPIRequest(std::string method, std::string path,
                                                                      std::optional<JSONValue> body) const {
    // No token at all: not the provider's, and no retry after a refusal.
    auto response = co_await client_.sendAPIRequest(std::move(method), std::move(path), std::move(body), std::nullopt);
    co_return std::move(response.data);
}

}  // namespace plovtern
