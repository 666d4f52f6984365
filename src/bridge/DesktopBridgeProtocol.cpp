// Placeholder bodies; the protocol's records come next.
#include <stdexcept>

#include "bridge/DesktopBridgeProtocol.hpp"
#include "bridge/EmbeddedDesktopBridgeUserScript.hpp"

namespace plovtern {

std::optional<DesktopBridgeDiagnosticLog> DesktopBridgeDiagnosticLog::fromBody(const JSONValue&) { return std::nullopt; }
JSONValue DesktopBridgeResponse::success(const std::string&, JSONValue) { throw std::logic_error("not built yet"); }
JSONValue DesktopBridgeResponse::failure(const std::string&, const std::string&, const std::string&,
                                         std::optional<JSONValue>) {
    throw std::logic_error("not built yet");
}
JSONValue DesktopBridgeResponse::event(const std::string&, JSONValue) { throw std::logic_error("not built yet"); }
JSONValue DesktopBridgeResponse::invalidRequest() { throw std::logic_error("not built yet"); }
std::vector<DesktopBridgeEvent> DesktopBridgeEventPlanner::events(const std::string&) { return {}; }
std::string_view DesktopBridgeUserScript::source() { return embeddedDesktopBridgeUserScript; }
std::optional<std::string> DesktopBridgeScripts::scriptJSON(const JSONValue&) { return std::nullopt; }
std::string DesktopBridgeScripts::resolveCall(const std::string& json) { return json; }
std::string DesktopBridgeScripts::emitCall(const std::string& json) { return json; }
std::string DesktopBridgeScripts::guarded(const std::string& script) { return script; }

}  // namespace plovtern
