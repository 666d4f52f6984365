#pragma once

// What the release cycle asks of the cloud: the release check and the status report. The desktop API client
// provides both.

#include "platform/async/Task.hpp"
#include "updates/DesktopReleaseContract.hpp"
#include "updates/DesktopReleaseStatus.hpp"

namespace plovtern {

class DesktopReleaseUpdateChecking {
public:
    virtual ~DesktopReleaseUpdateChecking() = default;
    // "POST" "/api/v1/desktop/releases/check" with the input's JSON; the reply's data read as a check result.
    virtual async::Task<DesktopUpdateCheckResult> checkForReleaseUpdate(DesktopUpdateCheckInput input) const = 0;
};

class DesktopReleaseStatusReporting {
public:
    virtual ~DesktopReleaseStatusReporting() = default;
    // "PUT" "/api/v1/desktop/releases/status" with the status's JSON; succeeds without sending anything when
    // no access token is available.
    virtual async::Task<void> updateReleaseStatus(DesktopReleaseStatus status) const = 0;
};

}  // namespace plovtern
