// Placeholder bodies; the dispatcher comes next.
#include <stdexcept>

#include "bridge/DesktopBridgeHost.hpp"

namespace plovtern {

async::Task<DesktopBridgeReply> DesktopBridgeHost::handle(DesktopBridgeRequest request) {
    co_return co_await dispatch(std::move(request));
}
async::Task<DesktopBridgeReply> DesktopBridgeHost::dispatch(DesktopBridgeRequest) {
    throw std::logic_error("not built yet");
    co_return DesktopBridgeReply{};
}
DesktopBridgeReply DesktopBridgeHost::answer(const DesktopBridgeRequest&, JSONValue result,
                                             std::vector<DesktopBridgeEvent> events) {
    return DesktopBridgeReply{std::move(result), std::move(events)};
}
void DesktopBridgeHost::runFollowUpWork(const DesktopBridgeRequest&) {}
DesktopBridgeReply DesktopBridgeHost::failureReply(const DesktopBridgeRequest&, const std::exception_ptr&) {
    return {};
}
std::optional<std::string> DesktopBridgeHost::petRuntimePrewarmPetId(const DesktopBridgeRequest&) { return std::nullopt; }
bool DesktopBridgeHost::shouldRefreshNativeState(const DesktopBridgeRequest&) { return false; }

}  // namespace plovtern
