#pragma once

// The bridge methods the native side answers on its own (DesktopBridgeNativeMethods.cpp): the director's
// manual triggers and cross-screen traverse, and the pet window and settings switches. Each reaches a command of
// the application, a store or a platform service the host was built with, and answers without it or fails, as
// each says.

#include <memory>
#include <string_view>
#include <vector>

#include "bridge/DesktopBridgeContext.hpp"

namespace plovtern {

class DesktopBridgeNativeMethods {
public:
    using NativeAnswer = DesktopBridgeNativeAnswer;

    explicit DesktopBridgeNativeMethods(std::shared_ptr<DesktopBridgeContext> context);

    // ---- director and traverse
    async::Task<JSONValue> listDirectorManualTriggers(DesktopBridgeRequest request);
    async::Task<JSONValue> triggerDirectorManualAction(DesktopBridgeRequest request);
    async::Task<JSONValue> triggerPetCrossScreenTraverse(DesktopBridgeRequest request);

    // ---- pets and settings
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

private:
    std::shared_ptr<DesktopBridgeContext> context_;
    const DesktopBridgeHostServices& services_;
};

}  // namespace plovtern
