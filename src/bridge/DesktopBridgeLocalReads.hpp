#pragma once

// The control panel's reads answered local-first (DesktopBridgeLocalReads.cpp) and the overlays they and the
// local changes use: this device's selection, active pets, pet summaries and settings
// (DesktopBridgeLocalStateOverlays.cpp), its action switches, bound versions and director actions
// (DesktopBridgeLocalActionOverrides.cpp) and its install jobs as download entries
// (DesktopBridgeDownloadStatus.cpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/DesktopBridgeContext.hpp"
#include "localcache/ActionVersionInstallResult.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "sync/DesktopLocalDeviceStateFile.hpp"
#include "sync/DesktopLocalSyncRecords.hpp"

namespace plovtern {

class DesktopBridgeLocalReads {
public:
    explicit DesktopBridgeLocalReads(std::shared_ptr<DesktopBridgeContext> context);

    // The seven reads answered from the API client's value with this device's state laid over it: snapshot,
    // shell state, pet library, pet workspace, current pet, local settings and download status. Nothing for
    // any other method (and then nothing is read).
    async::Task<std::optional<DesktopBridgeReply>> handleLocalRead(DesktopBridgeRequest request);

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
    // The pet's configuration with its defaults and local overrides (`override` in place of the stored ones).
    async::Task<JSONValue::Object> localPetConfig(JSONValue base, std::string petId,
                                                  std::optional<JSONValue::Object> override);
    // The actions of the pet's installed director pack appended to a workspace's action list, each action id
    // once; the list's own actions keep their place and content.
    async::Task<JSONValue::Array> mergedDirectorActionSummaries(JSONValue::Array actions, std::string petId);
    static std::string directorActionDisplayName(const std::string& actionId);
    // The device's runtime switches and bound versions laid over a workspace's action list.
    async::Task<JSONValue::Array> applyLocalActionOverrides(JSONValue::Array actions, std::string petId);
    static std::optional<std::int64_t> inferredVersionNo(const std::string& actionVersionId);
    // Local pet install jobs as download entries, ahead of the base status's entries; the base's counts as
    // they are when no job makes an entry.
    JSONValue localDownloadStatus(const std::optional<JSONValue>& remote) const;
    static std::optional<JSONValue> downloadEntry(const DesktopLocalJobRecord& job);
    static std::string downloadState(const std::string& localJobStatus);

private:
    async::Task<JSONValue> localSnapshot(JSONValue base);
    async::Task<JSONValue> localShellState(JSONValue base);
    // Whether the pet can run from this device's files; any failure reads as no.
    async::Task<bool> hasInstalledLocalPayload(std::string petId);
    async::Task<JSONValue::Array> directorActionSummaries(std::string petId);
    static std::optional<JSONValue> directorActionSummary(const ActionVersionInstallResult& action,
                                                          const std::string& updatedAt,
                                                          const DesktopPolicyProvider& policyProvider);
    static void applyLocalInstalledActionSummary(JSONValue::Object& action, const std::string& expectedActionVersionId,
                                                 const std::optional<InstalledPetRuntimeAction>& installed);

    std::shared_ptr<DesktopBridgeContext> context_;
    const DesktopBridgeHostServices& services_;
};

}  // namespace plovtern
