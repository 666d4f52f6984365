#pragma once

#include "platform/async/Async.hpp"

namespace plovtern {

// Whether the cloud service is ready: returns, or throws why not.
class DesktopServiceReadinessChecking {
public:
    virtual ~DesktopServiceReadinessChecking() = default;
    virtual async::Task<void> checkReadiness() const = 0;
};

}  // namespace plovtern
