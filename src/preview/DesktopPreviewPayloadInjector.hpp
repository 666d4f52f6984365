#pragma once

// Adds what only the desktop knows to bridge replies before they reach the control panel page: preview URLs
// of installed pets' and actions' frames with their frame rates and render transforms, a summary of the local
// pet cache, and local preview URLs in place of remote image URLs once those images are cached. All work runs
// on one serial work queue; callers suspend until the result is ready. Nothing here fails a reply: every
// missing piece leaves that part of the reply as it was.

#include <memory>
#include <optional>
#include <string>

#include "cloud/DesktopBridgeInvoking.hpp"
#include "sync/LocalPetAvailabilityAuthority.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Async.hpp"
#include "preview/DesktopLocalCacheSummaryReader.hpp"
#include "preview/DesktopPreviewPayloadInvalidating.hpp"
#include "preview/DirectorPackPreviewAuthority.hpp"
#include "preview/LocalPreviewRegistry.hpp"
#include "preview/LocalPreviewSummaryStore.hpp"
#include "preview/RemotePreviewAssetCache.hpp"

namespace plovtern {

class DesktopPreviewPayloadInjector final : public DesktopPreviewPayloadInvalidating {
public:
    struct Services {
        std::shared_ptr<LocalPreviewRegistry> previewRegistry;
        LocalPetAvailabilityAuthority availabilityAuthority;
        std::shared_ptr<LocalPreviewSummaryStore> summaryStore;
        std::shared_ptr<DesktopLocalCacheSummaryReader> localCacheSummaryReader;  // optional
        std::optional<DirectorPackPreviewAuthority> directorPreviewAuthority;     // optional
        std::shared_ptr<RemotePreviewAssetCache> remoteAssetCache;                // optional
    };

    static constexpr const char* cloudPetActionsPrefix = "/api/v1/desktop/pets/";
    static constexpr const char* cloudPetActionsSuffix = "/actions";

    // `background` carries the serial work queue ("Plovtern.DesktopPreviewPayloadInjector").
    DesktopPreviewPayloadInjector(Services services, std::shared_ptr<async::Executor> background);
    ~DesktopPreviewPayloadInjector() override;

    // The reply, enriched for the request's method; other methods pass through unchanged.
    async::Task<JSONValue> injectingPreviewFieldsOffMain(JSONValue value, DesktopBridgeRequest request);
    async::Task<JSONValue> localCacheSummaryOffMain(std::int64_t petCount, std::optional<JSONValue> fallback);
    JSONValue localCacheSummary(std::int64_t petCount, const std::optional<JSONValue>& fallback) const;
    async::Task<bool> hasInstalledLocalPayloadOffMain(std::string petId);
    // Queued behind the replies already waiting; returns at once.
    void invalidate(const std::string& petId) override;

    // The pet id of a "cloudRequest" for GET /api/v1/desktop/pets/<id>/actions, percent-decoded.
    static std::optional<std::string> cloudPetActionsPetId(const DesktopBridgeRequest& request);

private:
    JSONValue transform(const JSONValue& value, const DesktopBridgeRequest& request) const;
    JSONValue injectingSnapshot(const JSONValue& value, bool addLocalCache) const;
    JSONValue injectingPetWorkspace(const JSONValue& value, const DesktopBridgeRequest& request) const;
    JSONValue injectingCloudResponse(const JSONValue& value, const DesktopBridgeRequest& request) const;
    JSONValue injectingPetSummary(const JSONValue& pet) const;
    JSONValue injectingActionSummary(const JSONValue& action, const std::optional<LocalPreviewPetSummary>& summary) const;
    JSONValue injectingRemoteImageFields(const JSONValue& value) const;
    void replaceSelectedDesign(JSONValue::Object& object) const;
    std::optional<std::string> remotePreviewURL(const std::string& imageURL) const;
    std::optional<LocalPreviewPetSummary> previewSummary(const std::string& petId) const;

    Services services_;
    std::shared_ptr<async::Executor> background_;
    std::unique_ptr<async::SerialExecutor> work_;
};

}  // namespace plovtern
