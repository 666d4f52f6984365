#pragma once

// Previews of action versions and pet actions on the pet's window (DesktopBridgePreviewMethods.cpp).

#include <memory>

#include "bridge/DesktopBridgeContext.hpp"

namespace plovtern {

class DesktopBridgeInstalls;

class DesktopBridgePreviews {
public:
    DesktopBridgePreviews(std::shared_ptr<DesktopBridgeContext> context,
                          std::shared_ptr<DesktopBridgeInstalls> installs);

    async::Task<JSONValue> prepareActionVersionPreview(DesktopBridgeRequest request);
    async::Task<JSONValue> previewPetAction(DesktopBridgeRequest request);

private:
    std::shared_ptr<DesktopBridgeContext> context_;
    const DesktopBridgeHostServices& services_;
    std::shared_ptr<DesktopBridgeInstalls> installs_;
};

}  // namespace plovtern
