// Changes the device answers itself, never the cloud.
#include "bridge/DesktopBridgeHost.hpp"

namespace plovtern {

async::Task<std::optional<DesktopBridgeReply>> DesktopBridgeHost::handleLocalMutation(DesktopBridgeRequest request) {
    const std::string& method = request.method;
    if (method == "removeLocalPetCache") {
        // The pet's local data is already gone (the dispatcher removed it first); this only answers.
        co_return DesktopBridgeReply{DesktopBridgeResponse::success(request.id, JSONValue()),
                                     DesktopBridgeEventPlanner::events(method)};
    }
    co_return std::nullopt;
}

}  // namespace plovtern
