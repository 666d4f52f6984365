// Placeholder bodies; the host comes next.
#include <stdexcept>

#include "bridge/DesktopBridgeHost.hpp"

namespace plovtern {

std::shared_ptr<DesktopBridgeHost> DesktopBridgeHost::make(DesktopBridgeHostServices services) {
    return std::make_shared<DesktopBridgeHost>(Private{}, std::move(services));
}
DesktopBridgeHost::DesktopBridgeHost(Private, DesktopBridgeHostServices services) : services_(std::move(services)) {}
DesktopBridgeHost::~DesktopBridgeHost() = default;
void DesktopBridgeHost::userContentControllerDidReceive(const nlohmann::json&, const std::string&, bool) {}
void DesktopBridgeHost::receive(DesktopBridgeRequest) {}
void DesktopBridgeHost::cancelPendingRequests() {}
void DesktopBridgeHost::emit(const std::string&, const JSONValue&) {}
void DesktopBridgeHost::setScriptEvaluator(std::weak_ptr<DesktopBridgeScriptEvaluating> evaluator) {
    scriptEvaluator_ = std::move(evaluator);
}
void DesktopBridgeHost::clearScriptEvaluator() { scriptEvaluator_.reset(); }
bool DesktopBridgeHost::bridgeDiagnosticsEnabled(const Environment&) { return false; }
void DesktopBridgeHost::logRequestLifecycle(const std::string&, const DesktopBridgeRequest&) const {}
async::Task<void> DesktopBridgeHost::runRequest(std::weak_ptr<DesktopBridgeHost>, std::string, UUID,
                                                DesktopBridgeRequest) {
    co_return;
}
void DesktopBridgeHost::sendInvalidRequestResponse() {}
void DesktopBridgeHost::send(const JSONValue&) {}
async::Task<std::optional<std::string>> DesktopBridgeHost::makeBridgeResolutionScript(JSONValue) {
    co_return std::nullopt;
}
void DesktopBridgeHost::completePendingRequest(const std::string&, const UUID&) {}
bool DesktopBridgeHost::shouldContinuePendingRequest(const std::string&, const UUID&, bool) const { return false; }
void DesktopBridgeHost::evaluate(const std::string&) {}

}  // namespace plovtern
