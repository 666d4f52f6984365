#pragma once

// What the control panel bridge hands to whoever serves the requests its own dispatcher does not answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JSONValue.hpp"
#include "platform/async/Task.hpp"

namespace plovtern {

// One request from the control panel page. Parameters are positional.
struct DesktopBridgeRequest {
    std::string id;
    std::string method;  // compared exactly, letter case included
    std::vector<JSONValue> params;

    static constexpr std::string_view protocol = "desktop-bridge.v1";

    // A script-message body read as a request: an object whose "protocol" is "desktop-bridge.v1" and whose
    // "id" and "method" are strings (an empty id included); "params" when it is an array, else none. Nothing
    // for any other body.
    static std::optional<DesktopBridgeRequest> fromBody(const JSONValue& body);
    // The request the native pet install sends for a pet's install manifest: id
    // "native-get-install-manifest-" and a fresh upper-case UUID, the pet id as the one positional parameter.
    static DesktopBridgeRequest getInstallManifest(const std::string& petId);
};

class DesktopBridgeInvoking {
public:
    virtual ~DesktopBridgeInvoking() = default;

    // The answer to one request; throws DesktopBridgeFailure (or a cancellation) when there is none. The task
    // refers to this object: keep it alive until the task has finished.
    virtual async::Task<JSONValue> invoke(DesktopBridgeRequest request) const = 0;
};

}  // namespace plovtern
