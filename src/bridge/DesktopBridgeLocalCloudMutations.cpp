// Cloud requests that change a pet's configuration, pinning or action switches, answered on the device.
#include "bridge/DesktopBridgeHost.hpp"

namespace plovtern {

async::Task<std::optional<DesktopBridgeReply>> DesktopBridgeHost::handleLocalCloudMutation(DesktopBridgeRequest) {
    co_return std::nullopt;
}

}  // namespace plovtern
