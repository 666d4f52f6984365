// Placeholder body; the local-first reads come next.
#include <stdexcept>

#include "bridge/DesktopBridgeHost.hpp"

namespace plovtern {

async::Task<std::optional<DesktopBridgeReply>> DesktopBridgeHost::handleLocalRead(DesktopBridgeRequest) {
    co_return std::nullopt;
}

}  // namespace plovtern
