#pragma once

// The update methods (DesktopBridgeUpdateMethods.cpp): director pack updates, and the release update checked,
// downloaded and installed.

#include <memory>

#include "bridge/DesktopBridgeContext.hpp"

namespace plovtern {

class DesktopBridgeUpdateMethods {
public:
    using NativeAnswer = DesktopBridgeNativeAnswer;

    explicit DesktopBridgeUpdateMethods(std::shared_ptr<DesktopBridgeContext> context);

    async::Task<JSONValue> checkDirectorPackUpdates();
    async::Task<JSONValue> startReleaseUpdateInstall();  // the result's JSON form
    async::Task<NativeAnswer> checkForReleaseUpdate();
    async::Task<NativeAnswer> downloadReleaseUpdate();

private:
    std::shared_ptr<DesktopBridgeContext> context_;
    const DesktopBridgeHostServices& services_;
};

}  // namespace plovtern
