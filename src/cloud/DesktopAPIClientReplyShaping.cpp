#include "cloud/DesktopAPIClient.hpp"

#include "platform/Bundle.hpp"

namespace plovtern {

const DesktopReplyShapingSources& DesktopReplyShapingSources::live() {
    static const DesktopReplyShapingSources sources{
        [] { return std::chrono::system_clock::now(); },
        []() -> std::optional<std::string> {
            if (const auto bundle = Bundle::main()) return bundle->shortVersionString();
            return std::nullopt;
        },
    };
    return sources;
}

JSONValue DesktopAPIClient::desktopPet(const JSONValue&, const DesktopReplyShapingSources&) { return JSONValue::Object{}; }
JSONValue DesktopAPIClient::desktopAction(const JSONValue&) { return JSONValue::Object{}; }
JSONValue DesktopAPIClient::desktopActionVersion(const JSONValue&, const DesktopReplyShapingSources&) {
    return JSONValue::Object{};
}
JSONValue DesktopAPIClient::desktopActionVersions(const JSONValue&, const DesktopReplyShapingSources&) {
    return JSONValue::Array{};
}
JSONValue DesktopAPIClient::desktopPetLibrary(const JSONValue&, const DesktopReplyShapingSources&) {
    return JSONValue::Object{};
}
JSONValue DesktopAPIClient::desktopPetConfig(const JSONValue&, std::string_view, const DesktopReplyShapingSources&) {
    return JSONValue::Object{};
}
JSONValue DesktopAPIClient::desktopPetWorkspace(const JSONValue&, std::string_view, const DesktopReplyShapingSources&) {
    return JSONValue::Object{};
}
JSONValue DesktopAPIClient::defaultRuntimeStatus() { return JSONValue::Object{}; }
std::map<std::string, JSONValue> DesktopAPIClient::defaultRuntimeStatusesByPetId(const JSONValue&) { return {}; }
JSONValue DesktopAPIClient::defaultLocalSettings() { return JSONValue::Object{}; }
JSONValue DesktopAPIClient::defaultDownloadStatus() { return JSONValue::Object{}; }
JSONValue DesktopAPIClient::defaultOutboxStatus() { return JSONValue::Object{}; }
JSONValue DesktopAPIClient::defaultLocalCache() { return JSONValue::Object{}; }
JSONValue DesktopAPIClient::defaultLocalCache(const JSONValue&) { return JSONValue::Object{}; }
JSONValue DesktopAPIClient::defaultReleaseStatus() { return JSONValue::Object{}; }
JSONValue DesktopAPIClient::productionShellState(const JSONValue&, const DesktopReplyShapingSources&) {
    return JSONValue::Object{};
}
JSONValue DesktopAPIClient::productionSnapshot(const JSONValue&, const DesktopReplyShapingSources&) {
    return JSONValue::Object{};
}
std::string DesktopAPIClient::appVersion(const DesktopReplyShapingSources&) { return "0.1.0"; }
std::optional<std::string> DesktopAPIClient::pathPetId(std::string_view, std::string_view) { return std::nullopt; }
JSONValue DesktopAPIClient::adaptProductionCloudResponse(std::string_view, std::string_view, const JSONValue& body,
                                                         const DesktopReplyShapingSources&) {
    return body;
}

}  // namespace plovtern
