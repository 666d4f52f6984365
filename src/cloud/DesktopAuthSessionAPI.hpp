#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloud/DesktopAPIClient.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Task.hpp"

namespace plovtern {

// The cloud calls the device session makes. Each yields the reply's data or throws the client's failure.
class DesktopAuthSessionAPI {
public:
    virtual ~DesktopAuthSessionAPI() = default;

    virtual async::Task<JSONValue> completeDesktopLogin(JSONValue input, JSONValue device) const = 0;
    virtual async::Task<JSONValue> bootstrapDeviceSession(JSONValue device, std::string deviceSecret) const = 0;
    virtual async::Task<JSONValue> refreshDesktopSession(std::string refreshToken, JSONValue device) const = 0;
    // Revokes the session the token belongs to.
    virtual async::Task<JSONValue> logoutDesktopSession(std::string accessToken) const = 0;
    // One request that needs no session (the login providers, starting a login): sent without any
    // access token, whatever the client's token provider holds.
    virtual async::Task<JSONValue> sendAPIRequest(std::string method, std::string path,
                                                  std::optional<JSONValue> body) const = 0;
};

// The session calls over a cloud client. Keep the object alive until a call's task has finished.
class DesktopAPIClientAuthSessionAPI final : public DesktopAuthSessionAPI {
public:
    explicit DesktopAPIClientAuthSessionAPI(DesktopAPIClient client) : client_(std::move(client)) {}

    async::Task<JSONValue> completeDesktopLogin(JSONValue input, JSONValue device) const override;
    async::Task<JSONValue> bootstrapDeviceSession(JSONValue device, std::string deviceSecret) const override;
    async::Task<JSONValue> refreshDesktopSession(std::string refreshToken, JSONValue device) const override;
    // POST /api/v1/desktop/auth/logout, no body, with this bearer token and no retry.
    async::Task<JSONValue> logoutDesktopSession(std::string accessToken) const override;
    async::Task<JSONValue> sendAPIRequest(std::string method, std::string path,
                                          std::optional<JSONValue> body) const override;

    const DesktopAPIClient& client() const { return client_; }

private:
    DesktopAPIClient client_;
};

}  // namespace plovtern
