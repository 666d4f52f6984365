#pragma once

// Starting the install of a downloaded, verified release package: what the control panel asks for once a
// release is ready.

#include <string>

#include "platform/JSONValue.hpp"
#include "platform/async/Task.hpp"

namespace plovtern {

struct StartReleaseUpdateInstallResult {
    std::string state;
    std::string title;
    std::string message;
    std::string version;
    bool required = false;

    // {"state", "title", "message", "version", "required"}.
    JSONValue jsonValue() const;
    bool operator==(const StartReleaseUpdateInstallResult&) const = default;
};

class ReleaseUpdateInstalling {
public:
    virtual ~ReleaseUpdateInstalling() = default;
    // Hands the pending package to the system installer; throws DesktopBridgeFailure when there is none or it
    // cannot be opened.
    virtual async::Task<StartReleaseUpdateInstallResult> startPendingInstall() = 0;
};

}  // namespace plovtern
