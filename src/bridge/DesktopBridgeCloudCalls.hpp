#pragma once

// The host's own calls to the cloud (DesktopBridgeCloudCalls.cpp) and the native work around the changes the
// cloud makes: what must happen on the device before a change goes on, and the local clean-up after the cloud
// accepted one, kept and run again when it does not finish (DesktopBridgeCloudSideEffects.cpp).

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/DesktopBridgeContext.hpp"

namespace plovtern {

class DesktopBridgeInstalls;

class DesktopBridgeCloudCalls {
public:
    DesktopBridgeCloudCalls(std::shared_ptr<DesktopBridgeContext> context,
                            std::shared_ptr<DesktopBridgeInstalls> installs);

    // The host's own cloud call through the API client: the reply's body when its status is 2xx; else
    // "invalid_response". The API client's failures pass unchanged.
    async::Task<JSONValue> invokeCloudRequest(std::string method, std::string path, JSONValue body);
    // Fails "invalid_request" "Registered account is required" unless the account context says "registered".
    async::Task<void> ensureRegisteredDesktopAccount();

    // Before a change goes on: checks everything the clean-up after the cloud will need (see
    // checkLocalCleanUpAfterRemoteSuccess), then installs what an activated pet or an applied version needs.
    async::Task<void> prepareNativeSideEffects(DesktopBridgeRequest request);
    // After the API client answered the request: the clean-ups left unfinished before run again, oldest first,
    // then the request's own. Never fails: a clean-up that fails is logged and kept, and so is one a cancellation
    // stopped (without a line); a kept clean-up that finishes is logged once.
    async::Task<void> cleanUpLocallyAfterRemoteSuccess(DesktopBridgeRequest request);
    // Clean-ups kept for the next cloud call.
    std::size_t unfinishedLocalCleanUpCount() const { return unfinishedLocalCleanUps_.size(); }

    // Whether the request's success in the cloud is followed by a local clean-up: an action version deletion, or
    // a cloud request that deletes a pet whose id reads (CloudRequestBridgeInput::petDeletePetId). Read from the
    // request alone; the bridge message fuzzer feeds it arbitrary requests.
    static bool hasLocalCleanUpAfterRemoteSuccess(const DesktopBridgeRequest& request);
    // A cloud request that changes a pet's configuration (PATCH .../pets/<id>/config) or deletes a pet (DELETE
    // .../pets/<id>, the id not decoded). Both read the request's first parameter as it stands, the path
    // without its query and fragment.
    static bool isPetConfigMutation(const DesktopBridgeRequest& request);
    static bool isPetDeleteMutation(const DesktopBridgeRequest& request);
    // One line: "Plovtern control bridge local <work> failed after the cloud succeeded: <method> id=<id>", the
    // failure as a failure reply's log line gives it, then `outlook`.
    static void logLocalFollowUpFailure(std::string_view work, const DesktopBridgeRequest& request,
                                        const std::exception_ptr& error, std::string_view outlook = "");

private:
    // Refuses, before the cloud is asked, a change whose local clean-up could never run: unreadable parameters,
    // an action version deletion without the action version cache, or an id a local store could not name a
    // folder by ("invalid_cache_component"). Without such a clean-up it checks nothing.
    void checkLocalCleanUpAfterRemoteSuccess(const DesktopBridgeRequest& request) const;
    // The local clean-up after the cloud accepted an action version deletion or a pet deletion; throws when a
    // step fails, the steps before it done. Every step may run again.
    async::Task<void> handleNativeSideEffectsAfterRemoteSuccess(DesktopBridgeRequest request);

    std::shared_ptr<DesktopBridgeContext> context_;
    const DesktopBridgeHostServices& services_;
    std::shared_ptr<DesktopBridgeInstalls> installs_;
    // Local clean-ups after a cloud change that did not finish, each once, oldest first; in memory only. They run
    // again after the next request the API client answers (cleanUpLocallyAfterRemoteSuccess).
    std::vector<DesktopBridgeRequest> unfinishedLocalCleanUps_;
};

}  // namespace plovtern
