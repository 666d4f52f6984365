#pragma once

// What the control panel bridge hands to whoever serves the requests its own dispatcher does not answer.

#include <string>
#include <vector>

#include "platform/async/Task.hpp"
#include "policy/JSONValue.hpp"

namespace plovtern {

// One request from the control panel page. Parameters are positional.
struct DesktopBridgeRequest {
    std::string id;
    std::string method;  // compared exactly, letter case included
    std::vector<JSONValue> params;
};

class DesktopBridgeInvoking {
public:
    virtual ~DesktopBridgeInvoking() = default;

    // The answer to one request; throws DesktopBridgeFailure (or a cancellation) when there is none. The task
    // refers to this object: keep it alive until the task has finished.
    virtual async::Task<JSONValue> invoke(DesktopBridgeRequest request) = 0;
};

}  // namespace plovtern
