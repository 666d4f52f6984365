#pragma once

// The native end of the control panel bridge, one per control panel window. It reads every script message
// of the page, runs each request as its own cancellable task through the dispatcher (a newer request with
// the same id supersedes the older one), turns the reply into a script off the main executor, evaluates it
// in the page and then pushes the reply's change events in order. Other parts of the application push
// events of their own through emit().
//
// Confined to the main executor: every member is called there, and the request tasks run there.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge/DesktopBridgeHostCommands.hpp"
#include "bridge/DesktopBridgeParameters.hpp"
#include "bridge/DesktopBridgeProtocol.hpp"
#include "cloud/DesktopBridgeInvoking.hpp"
#include "cloud/DesktopRemoteTaskRecord.hpp"
#include "sync/DesktopLocalDeviceStateFile.hpp"
#include "sync/DesktopLocalSyncRecords.hpp"
#include "sync/LocalPetAvailabilityAuthority.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "platform/Environment.hpp"
#include "platform/JSONValue.hpp"
#include "platform/UUID.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DesktopPersistenceScope.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

class ActionVersionInstalling;
class BundledOfficialPetProvider;
class DesktopAuthSessionStore;
class DesktopLocalDeviceStateStore;
class DesktopLocalSyncStore;
class DesktopOfflineReadProjection;
class DesktopPreviewPayloadInjector;
class DirectorPackInstalling;
struct DesktopPetInstallManifest;
class InstallManifestCaching;
class LaunchAtLoginControlling;
class LocalPreviewRegistry;
class OpenPanel;
class ReleaseUpdateInstalling;
class UserDefaults;
class Workspace;

// Where the host's scripts are evaluated: the control panel's web view.
class DesktopBridgeScriptEvaluating {
public:
    virtual ~DesktopBridgeScriptEvaluating() = default;
    virtual void evaluateBridgeScript(const std::string& script) = 0;
};

// What the dispatcher answers for one request: the reply record and the events to push after it (none for
// a failure).
struct DesktopBridgeReply {
    JSONValue reply;
    std::vector<DesktopBridgeEvent> events;
};

// One request in flight.
struct PendingDesktopBridgeRequest {
    UUID token;
    async::TaskHandle<void> task;
};

// Everything the host is built with; fixed for its life. Services and stores may be absent: the methods that
// need them answer without them or fail, each as it says.
struct DesktopBridgeHostServices {
    std::shared_ptr<const DesktopBridgeInvoking> apiClient;  // required: serves what the host does not answer
    std::shared_ptr<ActionVersionInstalling> actionVersionInstaller;
    std::optional<LocalActionVersionCache> actionVersionCache;
    std::shared_ptr<InstallManifestCaching> installManifestCache;
    std::shared_ptr<const DirectorPackInstalling> directorPackInstaller;
    std::shared_ptr<ReleaseUpdateInstalling> releaseUpdateInstaller;
    std::shared_ptr<DesktopPreviewPayloadInjector> previewInjector;
    std::shared_ptr<LocalPreviewRegistry> previewRegistry;
    std::optional<LocalPetAvailabilityAuthority> localAvailabilityAuthority;
    // What only the application serves; none: each method that needs it answers without it or fails.
    std::shared_ptr<DesktopBridgeHostCommands> commands;
    std::shared_ptr<LaunchAtLoginControlling> launchAtLoginController;
    std::shared_ptr<DesktopAuthSessionStore> authSessionStore;
    bool allowsInternalAuthSession = false;
    // Decides whether a signed upload may go over plain http (allowsPlainHTTP).
    DesktopPersistenceScope persistenceScope = DesktopPersistenceScope::production;
    DesktopPolicyProvider desktopPolicyProvider = DesktopPolicyProvider::fallback();
    std::shared_ptr<DesktopLocalSyncStore> localSyncStore;
    std::shared_ptr<DesktopLocalDeviceStateStore> localDeviceStateStore;
    std::shared_ptr<BundledOfficialPetProvider> bundledOfficialPetProvider;
    std::shared_ptr<DesktopOfflineReadProjection> offlineReadProjection;

    // Where the host runs, and its two serial queues: file work of the bridge methods, and turning replies
    // into scripts. Tests bind all three to one manual executor.
    std::shared_ptr<async::Executor> mainExecutor;
    std::shared_ptr<async::Executor> fileIOQueue;
    std::shared_ptr<async::Executor> responseSerializationQueue;
    // The login prompt flag lives here.
    std::shared_ptr<UserDefaults> standardUserDefaults;
    // Opens external links in the user's browser.
    std::shared_ptr<Workspace> workspace;
    // Lets the user pick a reference image; none: every pick is cancelled.
    std::shared_ptr<OpenPanel> openPanel;
    // Read once, for the diagnostics switch.
    Environment environment;
    // The page origins ("scheme://host[:port]") whose messages the host accepts; every other message is
    // dropped.
    std::set<std::string> trustedOrigins;
};

class DesktopBridgeHost final : public std::enable_shared_from_this<DesktopBridgeHost> {
    struct Private {};

public:
    // The origin of the control panel's own resource scheme.
    static constexpr std::string_view controlPanelOrigin = "yarrin-control://app";

    static std::shared_ptr<DesktopBridgeHost> make(DesktopBridgeHostServices services);
    DesktopBridgeHost(Private, DesktopBridgeHostServices services);
    // Releases the fields; cancels nothing and sends nothing.
    ~DesktopBridgeHost();
    DesktopBridgeHost(const DesktopBridgeHost&) = delete;
    DesktopBridgeHost& operator=(const DesktopBridgeHost&) = delete;

    const DesktopBridgeHostServices& services() const { return services_; }

    // ---- entry points (main executor)

    // A script message of the page. Messages from an untrusted origin or a sub-frame are dropped; a diagnostic
    // is logged (level "error" only); a request is received; anything else gets the invalid-request reply.
    void userContentControllerDidReceive(const JSONValue& body, const std::string& frameOrigin, bool isMainFrame);
    // Starts the request's task, cancelling one in flight under the same id.
    void receive(DesktopBridgeRequest request);
    // Cancels every request in flight: none of them answers.
    void cancelPendingRequests();
    // Pushes one event record to the page now; dropped without an evaluator.
    void emit(const std::string& event, const JSONValue& payload);

    // The web view's evaluator, held weakly; none drops replies and events.
    void setScriptEvaluator(std::weak_ptr<DesktopBridgeScriptEvaluating> evaluator);
    void clearScriptEvaluator();

    // Runs work on the file-I/O queue, one item at a time in submission order, and resumes on the main
    // executor with its value or its error.
    template <class Work>
    auto performFileIO(Work work) -> async::Task<std::invoke_result_t<Work&>> {
        auto queue = services_.fileIOQueue;
        co_return co_await async::runBlocking(*queue, std::move(work));
    }

    // ---- the dispatcher: always one reply, never throws (cancellation becomes "request_cancelled")
    async::Task<DesktopBridgeReply> handle(DesktopBridgeRequest request);

    // ---- steps the free helpers of the install and local cloud change handlers call
    // (DesktopBridgeInstallMethods.cpp, DesktopBridgeLocalCloudMutations.cpp)
    // The pet's install manifest from the cloud, written to the local cache before it is returned (a failed
    // write fails the call).
    async::Task<JSONValue> fetchAndCacheInstallManifest(std::string petId);
    // Install jobs of the native pet install, in the local sync store when there is one (store errors are
    // ignored).
    async::Task<void> updateLocalInstallJob(std::string jobId, std::string status, double progressPercent,
                                            std::optional<std::string> latestError);
    // A prewarm state as a job status: the four download states stay, anything else is "installing".
    static std::string localInstallJobStatus(std::string_view progressState);
    // A finished install: the pet is installed, active and selected on this device, and that is queued.
    async::Task<void> markPetInstalledLocally(std::string petId);
    // "app_unavailable": the application runs without its device state store.
    static DesktopBridgeFailure localDeviceStateStoreUnavailable();

    // ---- what a request asks of the host, read from the request alone; the bridge message fuzzer feeds these
    // arbitrary requests
    // Whether the request's success in the cloud is followed by a local clean-up: an action version deletion, or
    // a cloud request that deletes a pet whose id reads (CloudRequestBridgeInput::petDeletePetId).
    static bool hasLocalCleanUpAfterRemoteSuccess(const DesktopBridgeRequest& request);
    // The pet to prewarm after a successful change: an activated pet, or the pet of an applied version.
    static std::optional<std::string> petRuntimePrewarmPetId(const DesktopBridgeRequest& request);
    // Whether the native desktop state must follow a successful change.
    static bool shouldRefreshNativeState(const DesktopBridgeRequest& request);
    // A POST that creates, retries, cancels or steers a generation task, or regenerates actions.
    static bool isGenerationTaskMutation(const std::string& method, const std::string& path);
    // The percent-decoded task id of .../generation-tasks/<id>, read as desktopAPIPathId reads an id: the query
    // and fragment cut off first, one segment before and after decoding.
    static std::optional<std::string> generationTaskDeleteTaskId(const std::string& path);

    // Requests in flight; the control panel benchmark waits until none is left.
    std::size_t pendingRequestCount() const { return pendingRequests_.size(); }

private:
    // The tests drive single steps and look at state the page cannot see through this.
    friend struct DesktopBridgeHostTestAccess;

    static constexpr std::string_view fileIOQueueLabel = "Plovtern.DesktopBridgeHost.FileIO";
    static constexpr std::string_view responseSerializationQueueLabel =
        "Plovtern.DesktopBridgeHost.ResponseSerialization";
    static constexpr std::string_view loginPromptDismissedKey = "Plovtern.loginPromptDismissed.v1";

    // ---- native-only methods: director, traverse, release install
    async::Task<JSONValue> listDirectorManualTriggers(DesktopBridgeRequest request);
    async::Task<JSONValue> triggerDirectorManualAction(DesktopBridgeRequest request);
    async::Task<JSONValue> triggerPetCrossScreenTraverse(DesktopBridgeRequest request);
    async::Task<JSONValue> checkDirectorPackUpdates();
    async::Task<JSONValue> startReleaseUpdateInstall();  // the result's JSON form

    // ---- install, previews and cloud pass-through
    async::Task<JSONValue> installDesktopPet(DesktopBridgeRequest request);
    async::Task<JSONValue> getInstalledActionVersions(DesktopBridgeRequest request);
    async::Task<JSONValue> prepareActionVersionPreview(DesktopBridgeRequest request);
    async::Task<JSONValue> previewPetAction(DesktopBridgeRequest request);
    async::Task<JSONValue> uploadGenerationReferenceImage(DesktopBridgeRequest request);
    async::Task<void> removeLocalPetCache(DesktopBridgeRequest request);
    // Before a change goes on: checks everything the clean-up after the cloud will need (see
    // checkLocalCleanUpAfterRemoteSuccess), then installs what an activated pet or an applied version needs.
    async::Task<void> prepareNativeSideEffects(DesktopBridgeRequest request);
    // The local clean-up after the cloud accepted an action version deletion or a pet deletion; throws when a
    // step fails, the steps before it done. Every step may run again.
    async::Task<void> handleNativeSideEffectsAfterRemoteSuccess(DesktopBridgeRequest request);
    // Refuses, before the cloud is asked, a change whose local clean-up could never run: unreadable parameters,
    // an action version deletion without the action version cache, or an id a local store could not name a
    // folder by ("invalid_cache_component"). Without such a clean-up it checks nothing.
    void checkLocalCleanUpAfterRemoteSuccess(const DesktopBridgeRequest& request) const;
    // After the API client answered the request: the clean-ups left unfinished before run again, oldest first,
    // then the request's own. Never fails: a clean-up that fails is logged and kept, and so is one a cancellation
    // stopped (without a line); a kept clean-up that finishes is logged once.
    async::Task<void> cleanUpLocallyAfterRemoteSuccess(DesktopBridgeRequest request);
    // One line: "Plovtern control bridge local <work> failed after the cloud succeeded: <method> id=<id>", the
    // failure as a failure reply's log line gives it, then `outlook`.
    static void logLocalFollowUpFailure(std::string_view work, const DesktopBridgeRequest& request,
                                        const std::exception_ptr& error, std::string_view outlook = "");
    async::Task<std::optional<DesktopBridgeEvent>> recordCloudRequestTaskRef(DesktopBridgeRequest request,
                                                                             JSONValue result);
    // The fresh manifest, or the cached copy when the fetch fails; the fetch's error when neither is there.
    async::Task<JSONValue> loadInstallManifestPreferRemote(std::string petId);

    // Install jobs of the native pet install, in the local sync store when there is one (store errors are
    // ignored).
    async::Task<std::string> recordLocalInstallJobStarted(std::string petId, std::string kind);
    // After a failed director pack install: the pet becomes "cloud_only" unless a cached pack can still be
    // restored. Never fails; its own errors are logged.
    async::Task<void> markPetCloudOnlyLocallyIfNoDirectorCache(std::string petId,
                                                               std::shared_ptr<const DirectorPackInstalling> installer);

    // Action versions: the first action of a pet being switched on, an applied version installed and played,
    // and an action of the pet's cached director pack.
    async::Task<void> installSelectedPetPreviewAction(DesktopBridgeRequest request);
    async::Task<void> installAndPlayActionVersion(ActionVersionBridgeBinding binding);
    async::Task<std::optional<ActionVersionInstallResult>> installedDirectorAction(std::string petId,
                                                                                   std::string actionId);
    // One installed version as "getInstalledActionVersions" lists it. Its number comes from the version id when
    // that names one, else from `fallbackVersionNo`; never below 1. A digest the cache does not know is left out.
    static JSONValue installedActionVersionRef(const InstalledLocalActionVersion& version,
                                               std::int64_t fallbackVersionNo);

    // Outbox operations for a local change. Built-in official pets are never synchronised; without a sync
    // store nothing is queued.
    async::Task<bool> isBundledOfficialPet(std::string petId);
    async::Task<std::vector<std::string>> cloudSyncActivePetIds(std::vector<std::string> petIds);
    async::Task<void> enqueueOutbox(DesktopLocalDeviceStateMutation mutation, std::string changedPetId);
    async::Task<void> enqueueSelectedPetOutbox(std::optional<std::string> selectedPetId, std::string changedPetId);
    async::Task<void> enqueueActivePetsOutbox(std::vector<std::string> activePetIds, std::string petId);
    // Whether the bridge's own changes go to the cloud: only while the auth session store knows a session and
    // the user has not signed out.
    async::Task<bool> shouldEnqueueCloudOutbox();
    async::Task<void> enqueuePetPinnedOutbox(std::string petId, bool pinned);
    // The profile part, then the display part, each only when it holds something.
    async::Task<void> enqueuePetConfigOutbox(std::string petId, PetConfigPatch patch);
    async::Task<void> enqueueActionRuntimePreferenceOutbox(ActionRuntimePreferenceBridgeInput input);
    async::Task<void> enqueueApplyActionVersionOutbox(ActionVersionBridgeBinding binding);
    // The scope key of one field of a pet or of one of its actions: "pet.<pet>.<field>" and
    // "pet.<pet>.action.<action>.<field>". "." and "%" inside an id are percent-encoded, so no two pets or
    // actions share a key; ids without them appear as they are.
    static std::string petScopeKey(const std::string& petId, std::string_view field);
    static std::string petActionScopeKey(const std::string& petId, const std::string& actionId, std::string_view field);
    // An applied version written into the pet's install manifest, and the runtime package rebuilt from it. The
    // index is built before anything is written, so a failing build leaves the old manifest and package.
    async::Task<void> persistLocalActionBinding(ActionVersionBridgeBinding binding);

    // The time the host writes into its own records: ISO 8601, UTC, whole seconds.
    static std::string bridgeTimestamp();

    // The host's own cloud call through the API client: the reply's body when its status is 2xx; else
    // "invalid_response". The API client's failures pass unchanged.
    async::Task<JSONValue> invokeCloudRequest(std::string method, std::string path, JSONValue body);
    // Fails "invalid_request" "Registered account is required" unless the account context says "registered".
    async::Task<void> ensureRegisteredDesktopAccount();
    // The image the user picked in the open panel; nothing when cancelled or without a panel.
    async::Task<std::optional<std::filesystem::path>> chooseGenerationReferenceImageURL();
    // Sends the file to the signed upload descriptor's URL (https; plain http only to this machine).
    async::Task<void> putSignedUpload(std::filesystem::path fileURL, std::int64_t sizeBytes, JSONValue upload,
                                      std::string contentType);
    // Queues the removal of a temporary file on the file-I/O queue; returns at once, and a failure is dropped.
    void removeTemporaryFileInBackground(std::filesystem::path file);

    // A cloud request that changes a pet's configuration (PATCH .../pets/<id>/config) or deletes a pet (DELETE
    // .../pets/<id>, the id not decoded). Both read the request's first parameter as it stands, the path
    // without its query and fragment.
    static bool isPetConfigMutation(const DesktopBridgeRequest& request);
    static bool isPetDeleteMutation(const DesktopBridgeRequest& request);

    // ---- generation tasks started, steered and deleted through cloud requests
    // The record of a task object of a cloud reply; none without a text "taskId". Missing times are now.
    static std::optional<DesktopRemoteTaskRecord> remoteTaskRecord(const JSONValue::Object& task,
                                                                   const std::string& kind);
    static std::string remoteTaskStatus(const std::string& generationStatus);
    static DesktopBridgeEvent generationTaskChangedEvent(const DesktopRemoteTaskRecord& record,
                                                         const std::string& source);
    static DesktopBridgeEvent generationTaskDeletedEvent(const std::string& taskId, const std::string& source);

    // ---- local-first state
    async::Task<std::optional<DesktopBridgeReply>> handleLocalRead(DesktopBridgeRequest request);
    async::Task<std::optional<DesktopBridgeReply>> handleLocalMutation(DesktopBridgeRequest request);
    // Whether a local change of the pet goes to the cloud too: never for a built-in pet, else with a session.
    async::Task<bool> shouldQueueForCloud(std::string petId);
    // The pet library with this device's state laid over it, read for the reply of a local change.
    async::Task<JSONValue> localPetLibraryForMutation(std::string requestIdPrefix);
    // The cloud requests the device answers itself in the cloud's reply shape; nothing for any other request.
    async::Task<std::optional<DesktopBridgeReply>> handleLocalCloudMutation(DesktopBridgeRequest request);
    async::Task<JSONValue> injectingPreviewFields(JSONValue result, DesktopBridgeRequest request);

    // ---- local-first reads
    // The seven reads answered from the API client's value with this device's state laid over it: snapshot,
    // shell state, pet library, pet workspace, current pet, local settings and download status. Nothing for
    // any other method (and then nothing is read).
    async::Task<JSONValue> localSnapshot(JSONValue base);
    async::Task<JSONValue> localShellState(JSONValue base);
    async::Task<JSONValue> localPetLibrary(JSONValue base);
    // The pet is the workspace's own "petId", else the request's first parameter.
    async::Task<JSONValue> localPetWorkspace(JSONValue base, DesktopBridgeRequest request);
    JSONValue localSettings(const JSONValue& base) const;
    // The preferred pet, else the library's selection; null when no pet matches.
    static JSONValue currentPet(const JSONValue& petLibrary, const std::optional<std::string>& preferredPetId);
    // The selection, active pets, pet summaries, local availability and local settings of this device laid
    // over a library-like object; the selection and active pets are checked against the object's "pets".
    async::Task<JSONValue::Object> applyLocalDeviceState(JSONValue::Object object);
    static std::vector<std::string> petIds(const JSONValue::Object& object);
    static std::optional<std::vector<std::string>> validActivePetIds(const std::optional<std::vector<std::string>>& ids,
                                                                     const std::vector<std::string>& petIds);
    static JSONValue::Object applyLocalPetSummaryOverrides(JSONValue::Object pet, const std::string& petId,
                                                           const DesktopLocalDeviceStateSnapshot& localState);
    // Whether the pet can run from this device's files; any failure reads as no.
    async::Task<bool> hasInstalledLocalPayload(std::string petId);
    // The pet's configuration with its defaults and local overrides (`override` in place of the stored ones).
    async::Task<JSONValue::Object> localPetConfig(JSONValue base, std::string petId,
                                                  std::optional<JSONValue::Object> override);
    // The actions of the pet's installed director pack appended to a workspace's action list, each action id
    // once; the list's own actions keep their place and content.
    async::Task<JSONValue::Array> mergedDirectorActionSummaries(JSONValue::Array actions, std::string petId);
    async::Task<JSONValue::Array> directorActionSummaries(std::string petId);
    static std::optional<JSONValue> directorActionSummary(const ActionVersionInstallResult& action,
                                                          const std::string& updatedAt,
                                                          const DesktopPolicyProvider& policyProvider);
    static std::string directorActionDisplayName(const std::string& actionId);
    // The device's runtime switches and bound versions laid over a workspace's action list.
    async::Task<JSONValue::Array> applyLocalActionOverrides(JSONValue::Array actions, std::string petId);
    static void applyLocalInstalledActionSummary(JSONValue::Object& action, const std::string& expectedActionVersionId,
                                                 const std::optional<InstalledPetRuntimeAction>& installed);
    static std::optional<std::int64_t> inferredVersionNo(const std::string& actionVersionId);
    // Local pet install jobs as download entries, ahead of the base status's entries; the base's counts as
    // they are when no job makes an entry.
    JSONValue localDownloadStatus(const std::optional<JSONValue>& remote) const;
    static std::optional<JSONValue> downloadEntry(const DesktopLocalJobRecord& job);
    static std::string downloadState(const std::string& localJobStatus);

    // ---- diagnostics
    // True exactly when PLOVTERN_BRIDGE_DIAGNOSTICS is "1".
    static bool bridgeDiagnosticsEnabled(const Environment& environment);
    void logRequestLifecycle(const std::string& state, const DesktopBridgeRequest& request) const;

    // A native-only method's answer: its result and the events that follow it.
    struct NativeAnswer {
        JSONValue result;
        std::vector<DesktopBridgeEvent> events;
    };

    static async::Task<void> runRequest(std::weak_ptr<DesktopBridgeHost> weakHost, std::string id, UUID token,
                                        DesktopBridgeRequest request);
    void sendInvalidRequestResponse();
    void send(const JSONValue& reply);
    async::Task<std::optional<std::string>> makeBridgeResolutionScript(JSONValue reply);
    void completePendingRequest(const std::string& id, const UUID& token);
    bool shouldContinuePendingRequest(const std::string& id, const UUID& token, bool cancelled) const;
    void evaluate(const std::string& script);

    // The dispatcher's stages.
    async::Task<DesktopBridgeReply> dispatch(DesktopBridgeRequest request);
    DesktopBridgeReply answer(const DesktopBridgeRequest& request, JSONValue result,
                              std::vector<DesktopBridgeEvent> events);
    void runFollowUpWork(const DesktopBridgeRequest& request);
    DesktopBridgeReply failureReply(const DesktopBridgeRequest& request, const std::exception_ptr& error);
    // A method's failure is logged when it starts and when its text changes; the same failure again (the page
    // asks on every opening while the cloud is away) is not, until a request of that method succeeds.
    // The id differs on every request and so is no part of the failure.
    void logLastingFailure(const std::string& method, const std::string& id, const std::string& failure);
    void methodSucceeded(const std::string& method);
    // The native-only methods answered inside the dispatcher; nothing for any other method.
    async::Task<std::optional<NativeAnswer>> handleNativeOnlyMethod(DesktopBridgeRequest request);
    // Pets, settings and updates.
    NativeAnswer getOutboxStatus();
    NativeAnswer getNativeBehaviorSettings();
    NativeAnswer setNativeBehaviorSetting(const DesktopBridgeRequest& request);
    NativeAnswer getLaunchAtLoginStatus();
    NativeAnswer setLaunchAtLoginEnabled(const DesktopBridgeRequest& request);
    NativeAnswer previewPetDisplaySettings(const DesktopBridgeRequest& request);
    NativeAnswer openExternalUrl(const DesktopBridgeRequest& request);
    NativeAnswer revealLocalResourceDirectory();
    async::Task<NativeAnswer> setAllPetsHidden(DesktopBridgeRequest request);
    NativeAnswer resetActivePetPositions();
    NativeAnswer reloadActivePets();
    async::Task<NativeAnswer> checkForReleaseUpdate();
    async::Task<NativeAnswer> downloadReleaseUpdate();
    // Login and account.
    async::Task<NativeAnswer> getDesktopLoginProviders();
    async::Task<NativeAnswer> startDesktopLogin(DesktopBridgeRequest request);
    async::Task<NativeAnswer> completeDesktopLogin(DesktopBridgeRequest request);
    async::Task<NativeAnswer> createInternalAuthSession();
    async::Task<NativeAnswer> logoutDesktopAuthSession();
    NativeAnswer getLoginPromptDismissed();
    NativeAnswer setLoginPromptDismissed(const DesktopBridgeRequest& request);
    // Action versions.
    // The requested version of a manifest action installed: its own for an archive action, its source's
    // relabelled as the derived action; nothing when the manifest has no such action or it names no source.
    async::Task<std::optional<ActionVersionInstallResult>> installManifestActionVersion(
        std::string petId, DesktopPetInstallManifest manifest, std::string actionId, std::string actionVersionId);

    DesktopBridgeHostServices services_;
    std::weak_ptr<DesktopBridgeScriptEvaluating> scriptEvaluator_;
    std::map<std::string, PendingDesktopBridgeRequest> pendingRequests_;
    std::set<std::string> bundledOfficialPetIds_;
    // Local clean-ups after a cloud change that did not finish, each once, oldest first; in memory only. They run
    // again after the next request the API client answers (cleanUpLocallyAfterRemoteSuccess).
    std::vector<DesktopBridgeRequest> unfinishedLocalCleanUps_;
    bool diagnosticsEnabled_ = false;
    // Method -> the failure last logged for it.
    std::mutex loggedFailuresMutex_;
    std::map<std::string, std::string, std::less<>> loggedFailures_;
};

}  // namespace plovtern
