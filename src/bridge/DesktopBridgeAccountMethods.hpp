#pragma once

// The login and account methods (DesktopBridgeAccountMethods.cpp): login providers, the desktop login, the
// internal session of a local server build, logging out, and the login prompt flag.

#include <memory>
#include <string_view>

#include "bridge/DesktopBridgeContext.hpp"

namespace plovtern {

class DesktopBridgeAccountMethods {
public:
    using NativeAnswer = DesktopBridgeNativeAnswer;

    // Where the login prompt flag lives in the user defaults.
    static constexpr std::string_view loginPromptDismissedKey = "Plovtern.loginPromptDismissed.v1";

    explicit DesktopBridgeAccountMethods(std::shared_ptr<DesktopBridgeContext> context);

    async::Task<NativeAnswer> getDesktopLoginProviders();
    async::Task<NativeAnswer> startDesktopLogin(DesktopBridgeRequest request);
    async::Task<NativeAnswer> completeDesktopLogin(DesktopBridgeRequest request);
    async::Task<NativeAnswer> createInternalAuthSession();
    async::Task<NativeAnswer> logoutDesktopAuthSession();
    NativeAnswer getLoginPromptDismissed();
    NativeAnswer setLoginPromptDismissed(const DesktopBridgeRequest& request);

private:
    std::shared_ptr<DesktopBridgeContext> context_;
    const DesktopBridgeHostServices& services_;
};

}  // namespace plovtern
