// The native work around the changes the control panel sends: what must happen on the device before a change
// is answered, the local clean-up after the cloud accepted one (kept and run again when it does not finish),
// and the two predicates that recognise the cloud requests which change or delete a pet.
#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/DesktopBridgeCloudCalls.hpp"
#include "bridge/DesktopBridgeCloudRequestTarget.hpp"
#include "bridge/DesktopBridgeInstalls.hpp"
#include "bridge/DesktopBridgeLogText.hpp"
#include "cloud/DesktopAPIPathIds.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "preview/DesktopPreviewPayloadInjector.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "sync/DesktopLocalSyncStore.hpp"

namespace plovtern {

namespace {

// The pet a cloud request deletes (DELETE /api/v1/desktop/pets/<id>), decoded; nothing for any other request.
// Throws the parameter failure of a cloud request whose first parameter does not read.
std::optional<std::string> cloudDeletedPetId(const DesktopBridgeRequest& request) {
    const auto cloud = CloudRequestBridgeInput::from(request);
    if (!cloud) return std::nullopt;
    return cloud->petDeletePetId();
}

bool isSameCleanUp(const DesktopBridgeRequest& left, const DesktopBridgeRequest& right) {
    return left.method == right.method && left.params == right.params;
}

}  // namespace

void DesktopBridgeCloudCalls::logLocalFollowUpFailure(std::string_view work, const DesktopBridgeRequest& request,
                                                      const std::exception_ptr& error, std::string_view outlook) {
    // As a failure reply would say it; the failure's details never reach the log.
    std::string described;
    try {
        std::rethrow_exception(error);
    } catch (const DesktopBridgeFailure& failure) {
        described = "code=" + bridgelog::escaped(failure.code) + " message=" + bridgelog::escaped(failure.message);
    } catch (const std::exception& other) {
        described = "error=" + bridgelog::escaped(other.what());
    } catch (...) {
        described = "error=Unknown native error";
    }
    log("Plovtern control bridge local " + std::string(work) + " failed after the cloud succeeded: " +
        bridgelog::escaped(request.method) + " id=" + bridgelog::escaped(request.id) + " " + described +
        std::string(outlook));
}

bool DesktopBridgeCloudCalls::isPetConfigMutation(const DesktopBridgeRequest& request) {
    const auto target = DesktopBridgeCloudRequestTarget::from(request);
    if (!target || target->method != "PATCH") return false;
    const std::string_view path = desktopAPIPathWithoutQuery(target->path);
    return path.starts_with(desktopAPIPetsPathPrefix) && path.ends_with("/config");
}

bool DesktopBridgeCloudCalls::isPetDeleteMutation(const DesktopBridgeRequest& request) {
    const auto target = DesktopBridgeCloudRequestTarget::from(request);
    if (!target || target->method != "DELETE") return false;
    const std::string_view path = desktopAPIPathWithoutQuery(target->path);
    if (!path.starts_with(desktopAPIPetsPathPrefix)) return false;
    const std::string_view rest = path.substr(desktopAPIPetsPathPrefix.size());
    return !rest.empty() && rest.find('/') == std::string_view::npos;
}

bool DesktopBridgeCloudCalls::hasLocalCleanUpAfterRemoteSuccess(const DesktopBridgeRequest& request) {
    if (request.method == "deleteActionVersion") return true;
    try {
        return cloudDeletedPetId(request).has_value();
    } catch (const std::exception&) {
        return false;  // unreadable parameters name nothing to clean up
    }
}

void DesktopBridgeCloudCalls::checkLocalCleanUpAfterRemoteSuccess(const DesktopBridgeRequest& request) const {
    if (request.method == "deleteActionVersion") {
        if (!services_.actionVersionCache) {
            throw DesktopBridgeFailure("cache_unavailable", "Local cache is unavailable");
        }
        // The reader holds its ids to the caches' path rule.
        (void)DeleteActionVersionBridgeInput(request);
        return;
    }
    if (request.method != "cloudRequest") return;
    const auto petId = cloudDeletedPetId(request);
    if (!petId) return;
    // The pet's folders in the action version cache and the director pack store are named by its id.
    if (services_.actionVersionCache) (void)services_.actionVersionCache->policyProvider.safePetCacheComponent(*petId);
    if (services_.directorPackInstaller) (void)services_.desktopPolicyProvider.safePetCacheComponent(*petId);
}

async::Task<void> DesktopBridgeCloudCalls::prepareNativeSideEffects(DesktopBridgeRequest request) {
    // A change the cloud makes is checked in full first: once the cloud has made it, the device must be able to
    // follow.
    checkLocalCleanUpAfterRemoteSuccess(request);
    if (request.method == "setPetActive") {
        co_await installs_->installSelectedPetPreviewAction(request);
    } else if (request.method == "applyActionVersion") {
        ActionVersionBridgeBinding binding = ApplyActionVersionBridgeInput(request).binding();
        co_await installs_->installAndPlayActionVersion(std::move(binding));
    }
}

async::Task<void> DesktopBridgeCloudCalls::cleanUpLocallyAfterRemoteSuccess(DesktopBridgeRequest request) {
    // Taken out whole: another request that succeeds meanwhile starts on an empty list, and nothing runs twice
    // at once.
    std::vector<DesktopBridgeRequest> due = std::exchange(unfinishedLocalCleanUps_, {});
    const std::size_t retries = due.size();
    if (hasLocalCleanUpAfterRemoteSuccess(request)) due.push_back(std::move(request));
    for (std::size_t index = 0; index < due.size(); ++index) {
        const DesktopBridgeRequest& item = due[index];
        const bool retry = index < retries;
        const auto outcome =
            co_await async::untilCancelled(async::attempt(handleNativeSideEffectsAfterRemoteSuccess(item)));
        const bool cancelled = !outcome;
        const std::exception_ptr failure = outcome ? outcome->failure : nullptr;
        if (!failure && !cancelled) {
            if (retry) {
                log("Plovtern control bridge local clean-up done on a later try: " + bridgelog::escaped(item.method) +
                    " id=" + bridgelog::escaped(item.id));
            }
            continue;
        }
        // A cancelled request keeps its clean-up without a line: the cloud has the change all the same.
        if (failure) logLocalFollowUpFailure("clean-up", item, failure, "; it runs again after the next cloud call");
        const auto same = [&item](const DesktopBridgeRequest& kept) { return isSameCleanUp(kept, item); };
        if (std::none_of(unfinishedLocalCleanUps_.begin(), unfinishedLocalCleanUps_.end(), same)) {
            unfinishedLocalCleanUps_.push_back(item);
        }
    }
}

async::Task<void> DesktopBridgeCloudCalls::handleNativeSideEffectsAfterRemoteSuccess(DesktopBridgeRequest request) {
    if (request.method == "deleteActionVersion") {
        // Checked before the cloud was asked (checkLocalCleanUpAfterRemoteSuccess); read again here.
        if (!services_.actionVersionCache) {
            throw DesktopBridgeFailure("cache_unavailable", "Local cache is unavailable");
        }
        const DeleteActionVersionBridgeInput input(request);
        auto remove = [cache = *services_.actionVersionCache, input] {
            cache.removeActionVersionCache(input.petId, input.actionId, input.actionVersionId);
        };
        co_await context_->performFileIO(std::move(remove));
        if (const auto injector = services_.previewInjector) injector->invalidate(input.petId);
        co_return;
    }
    if (request.method != "cloudRequest") co_return;

    const auto deleted = cloudDeletedPetId(request);
    if (!deleted) co_return;
    const std::string petId = *deleted;

    // The pet is gone in the cloud: its local data goes too, step by step; a failure stops the clean-up and
    // leaves the steps before it done. Every step may run again (cleanUpLocallyAfterRemoteSuccess).
    if (services_.actionVersionCache) {
        auto remove = [cache = *services_.actionVersionCache, petId] { cache.removePetCache(petId); };
        co_await context_->performFileIO(std::move(remove));
    }
    if (const auto installer = services_.directorPackInstaller) {
        co_await installer->removeInstalledPack(petId);
    }
    if (const auto store = services_.localDeviceStateStore) {
        auto removePet = [petId](DesktopLocalDeviceStateStore& state) { state.removePet(petId); };
        co_await store->performIO(std::move(removePet));
    }
    if (const auto store = services_.localSyncStore) {
        auto removeOperations = [petId](DesktopLocalSyncStore& sync) { sync.removeOutboxOperations(petId); };
        co_await store->performIO(std::move(removeOperations));
    }
    if (const auto injector = services_.previewInjector) injector->invalidate(petId);
}

}  // namespace plovtern
