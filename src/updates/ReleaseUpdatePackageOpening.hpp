#pragma once

// Handing a verified release package to the system, which opens it with its default application.

#include <filesystem>

#include "platform/async/Task.hpp"

namespace plovtern {

class ReleaseUpdatePackageOpening {
public:
    virtual ~ReleaseUpdatePackageOpening() = default;
    // Throws DesktopBridgeFailure "release_install_open_failed" when the system does not open the package.
    virtual async::Task<void> openReleaseUpdatePackage(std::filesystem::path packageURL) = 0;
};

}  // namespace plovtern
