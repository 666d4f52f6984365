// Placeholder bodies; the local-first methods come next.
#include <stdexcept>

#include "bridge/DesktopBridgeHost.hpp"

namespace plovtern {

async::Task<std::optional<DesktopBridgeReply>> DesktopBridgeHost::handleLocalRead(DesktopBridgeRequest) {
    co_return std::nullopt;
}
async::Task<std::optional<DesktopBridgeReply>> DesktopBridgeHost::handleLocalMutation(DesktopBridgeRequest) {
    co_return std::nullopt;
}

}  // namespace plovtern
