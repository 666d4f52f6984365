#pragma once

// The bridge methods the native side answers on its own (DesktopBridgeNativeMethods.cpp): the director's
// manual triggers and cross-screen traverse, director pack and release updates, pet window and settings
// switches, and login and account. Each reaches a command of the application, a store or a platform service
// the host was built with, and answers without it or fails, as each says.

#include <memory>
#include <string_view>
#include <vector>

#include "bridge/DesktopBridgeContext.hpp"

namespace plovtern {

class DesktopBridgeNativeMethods {
public:
    // A native method's answer: its result and the events that follow it.
    struct NativeAnswer {
        JSONValue result;
        std::vector<DesktopBridgeEvent> events;
    };

    // Where the login prompt flag lives in the user defaults.
    static constexpr std::string_view loginPromptDismissedKey = "Plovtern.loginPromptDismissed.v1";

    explicit DesktopBridgeNativeMethods(std::shared_ptr<DesktopBridgeContext> context);

    // ---- director, traverse, release install
    async::Task<JSONValue> listDirectorManualTriggers(DesktopBridgeRequest request);
    async::Task<JSONValue> triggerDirectorManualAction(DesktopBridgeRequest request);
    async::Task<JSONValue> triggerPetCrossScreenTraverse(DesktopBridgeRequest request);
    async::Task<JSONValue> checkDirectorPackUpdates();
    async::Task<JSONValue> startReleaseUpdateInstall();  // the result's JSON form

    // ---- pets, settings and updates
    NativeAnswer getNativeBehaviorSettings();
    NativeAnswer setNativeBehaviorSetting(const DesktopBridgeRequest& request);
    NativeAnswer getLaunchAtLoginStatus();
    NativeAnswer setLaunchAtLoginEnabled(const DesktopBridgeRequest& request);
    NativeAnswer previewPetDisplaySettings(const DesktopBridgeRequest& request);
    NativeAnswer openExternalUrl(const DesktopBridgeRequest& request);
    NativeAnswer revealLocalResourceDirectory();
    async::Task<NativeAnswer> setAllPetsHidden(DesktopBridgeRequest request);
    NativeAnswer resetActivePetPositions();
    NativeAnswer reloadActivePets();
    async::Task<NativeAnswer> checkForReleaseUpdate();
    async::Task<NativeAnswer> downloadReleaseUpdate();

    // ---- login and account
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
