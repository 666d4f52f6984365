/*
 * Turns a decoded script-message body into a bridge request, or builds the one request that
 * carries its own generated id; a body of the wrong shape gives nothing instead of throwing.
 */
#include "cloud/DesktopBridgeInvoking.hpp"
#include "platform/UUID.hpp"

namespace plovtern {

std::optional<DesktopBridgeRequest> DesktopBridgeRequest::fromBody(const JSONValue& body) {
    const JSONValue::Object* object = body.object();
    if (object == nullptr) return std::nullopt;
    // An absent key and a value that is not a string both give null, so one test below rejects
    // either. The pointers reach into `body`; the strings are copied when the request is built.
    const auto text = [object](const char* key) -> const std::string* {
        const auto found = object->find(key);
        return found == object->end() ? nullptr : found->second.string();
    };
    const std::string* tag = text("protocol");
    const std::string* id = text("id");
    const std::string* method = text("method");
    if (tag == nullptr || *tag != protocol || id == nullptr || method == nullptr) return std::nullopt;
    DesktopBridgeRequest request{*id, *method, {}};
    if (const auto params = object->find("params"); params != object->end()) {
        if (const JSONValue::Array* array = params->second.array()) request.params = *array;
    }
    return request;
}

DesktopBridgeRequest DesktopBridgeRequest::getInstallManifest(const std::string& petId) {
    return DesktopBridgeRequest{"native-get-install-manifest-" + UUID::random().uuidString(), "getInstallManifest",
                                {JSONValue(petId)}};
}

}  // namespace plovtern
