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

}  // namespace plovtern
