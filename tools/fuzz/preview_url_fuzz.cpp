// Any bytes as a URL the control panel's page asks the preview scheme for (as given, and after the scheme's
// own prefix), read for its token as the preview service reads it; as a token, which comes back unchanged out
// of the preview URL made for it; as a remote image URL, made canonical for the remote image cache; and as the
// path of a page's request for a pet's actions, whose pet id is one non-empty path segment.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"
#include "cloud/DesktopBridgeInvoking.hpp"
#include "preview/DesktopPreviewPayloadInjector.hpp"
#include "preview/LocalPreviewRegistry.hpp"
#include "preview/LocalPreviewService.hpp"
#include "preview/RemotePreviewAssetCache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    static const LocalPreviewRegistry registry(DesktopPolicyProvider::fallback());
    const std::string text(fuzz::bytesOf(data, size));

    const auto prefix = registry.previewURL("");
    for (const auto& url : {text, prefix + text}) {
        if (const auto token = LocalPreviewService::previewToken(url)) (void)registry.frameURL(*token);
    }
    if (!text.empty() && LocalPreviewService::previewToken(registry.previewURL(text)) != text) fuzz::contractBroken();

    if (const auto canonical = RemotePreviewAssetCache::canonicalURLString(text)) {
        if (RemotePreviewAssetCache::token(*canonical).size() != 7 + 64) fuzz::contractBroken();
    }
    (void)RemotePreviewAssetCache::sniffedImageMimeType(text);

    for (const auto& path : {text, "/api/v1/desktop/pets/" + text, "/api/v1/desktop/pets/" + text + "/actions"}) {
        DesktopBridgeRequest request{.id = "1", .method = "cloudRequest", .params = {}};
        JSONValue::Object params;
        params["method"] = JSONValue(std::string("GET"));
        params["path"] = JSONValue(path);
        request.params.push_back(JSONValue(std::move(params)));
        if (const auto petId = DesktopPreviewPayloadInjector::cloudPetActionsPetId(request)) {
            if (petId->empty() || petId->find('/') != std::string::npos) fuzz::contractBroken();
        }
    }
    return 0;
}
