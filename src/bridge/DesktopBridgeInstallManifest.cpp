// A pet's install manifest for the native flows: fetched from the cloud and cached, or read back from the
// cache when the cloud cannot answer.
#include "bridge/DesktopBridgeInstalls.hpp"
#include "localcache/ActionVersionInstalling.hpp"

namespace plovtern {

async::Task<JSONValue> DesktopBridgeInstalls::fetchAndCacheInstallManifest(std::string petId) {
    const auto apiClient = services_.apiClient;  // the invocation refers to it until it is done
    if (!apiClient) throw std::logic_error("The desktop API client is missing");
    JSONValue manifest = co_await apiClient->invoke(DesktopBridgeRequest::getInstallManifest(petId));
    if (const auto cache = services_.installManifestCache) {
        auto write = [cache, petId, manifest] { cache->cacheInstallManifest(petId, manifest); };
        co_await context_->performFileIO(std::move(write));
    }
    co_return manifest;
}

async::Task<JSONValue> DesktopBridgeInstalls::loadInstallManifestPreferRemote(std::string petId) {
    auto fetched = co_await async::attempt(fetchAndCacheInstallManifest(petId));
    if (fetched) co_return std::move(*fetched.value);
    const std::exception_ptr remoteError = fetched.failure;
    if (!services_.actionVersionCache) std::rethrow_exception(remoteError);
    auto read = [cache = *services_.actionVersionCache, petId]() -> std::optional<JSONValue> {
        try {
            return cache.readInstallManifest(petId);
        } catch (const std::exception&) {
            return std::nullopt;  // the caller reports the cloud's error, which says more
        }
    };
    std::optional<JSONValue> cached = co_await context_->performFileIO(std::move(read));
    if (!cached) std::rethrow_exception(remoteError);
    co_return std::move(*cached);
}

}  // namespace plovtern
