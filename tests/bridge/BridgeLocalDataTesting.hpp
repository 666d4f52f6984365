#pragma once

// A pet's local data as the bridge host sees it, all real and in one temporary folder: the action version
// cache with files on disk, the device state store, the sync store (its queue on the harness's executor) and
// the preview payload injector with its summary store. Only the director pack installer is a scripted
// stand-in, since removing a pack is all the host asks of it here.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "BridgeHostTesting.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "sync/DesktopLocalSyncStore.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "platform/FileSystem.hpp"
#include "preview/DesktopPreviewPayloadInjector.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern::testing {

struct BridgeLocalData {
    TempDirectory folder;
    std::filesystem::path cacheRoot = folder / "cache";
    DesktopPolicyProvider policy = DesktopPolicyProvider::fallback();
    LocalActionVersionCache cache{ActionVersionCachePaths{cacheRoot, policy}, &LocalJSONFileCache::shared(), policy};
    std::shared_ptr<DesktopLocalDeviceStateStore> deviceState =
        std::make_shared<DesktopLocalDeviceStateStore>(folder / "desktop-local-state.json");
    std::shared_ptr<DesktopLocalSyncStore> sync;
    std::shared_ptr<ScriptedDirectorPackInstaller> director = std::make_shared<ScriptedDirectorPackInstaller>();
    std::shared_ptr<LocalPreviewSummaryStore> summaries = std::make_shared<LocalPreviewSummaryStore>();
    std::shared_ptr<DesktopPreviewPayloadInjector> injector;

    // Which services the host gets.
    struct Services {
        bool cache = true;
        bool director = true;
        bool deviceState = true;
        bool sync = true;
        bool previews = true;
    };

    void attach(BridgeHostHarness& h, Services with) {
        sync = std::make_shared<DesktopLocalSyncStore>(folder / "desktop-local-sync.v1.json", *h.executor);
        injector = std::make_shared<DesktopPreviewPayloadInjector>(
            DesktopPreviewPayloadInjector::Services{
                std::make_shared<LocalPreviewRegistry>(policy),
                LocalPetAvailabilityAuthority{cache.paths, cache.jsonFileCache, policy}, summaries, nullptr,
                std::nullopt, nullptr},
            h.executor);
        if (with.cache) h.services.actionVersionCache = cache;
        if (with.director) h.services.directorPackInstaller = director;
        if (with.deviceState) h.services.localDeviceStateStore = deviceState;
        if (with.sync) h.services.localSyncStore = sync;
        if (with.previews) h.services.previewInjector = injector;
    }

    // A pet with one installed version of one action, as files in the cache.
    void writeCachedPet(const std::string& petId, const std::string& version = "v1") const {
        const auto directory = cacheRoot / petId;
        put(directory / "install-manifest.json", R"({"currentBindings":{"a1":")" + version + R"("}})");
        put(directory / "actions" / "a1" / version / "manifest.json", "{}");
        put(directory / "actions" / "a1" / version / "frames" / "frame_0001.webp", "frame");
    }
    static void put(const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        writeAtomically(file, text);
    }
    bool hasCachedPet(const std::string& petId) const { return std::filesystem::exists(cacheRoot / petId); }
    bool hasCachedVersion(const std::string& petId, const std::string& version) const {
        return std::filesystem::exists(cacheRoot / petId / "actions" / "a1" / version);
    }

    // A preview summary remembered for the pet; gone once the injector invalidated the pet.
    void rememberPreview(const std::string& petId) const {
        summaries->cacheUnavailableSummary(petId, summaries->now());
    }
    bool previewRemembered(const std::string& petId) const {
        return summaries->cachedSummary(petId, summaries->now()).resolved;
    }

    // A pending outbox operation for the pet, as a local change queues it.
    void queueOutboxOperation(const std::string& petId) const {
        sync->enqueueOutboxOperation("set_pet_pinned", petId, JSONValue(JSONValue::Object{{"pinned", JSONValue(true)}}),
                                     DesktopOutboxOperationScope{"pet.pinned:" + petId, petId}, "replace_by_scope",
                                     std::nullopt);
    }
    // The queued operations as "<type> <pet id> <payload>".
    std::vector<std::string> outboxOperations() const {
        std::vector<std::string> result;
        const auto status = sync->snapshot().outboxStatus.foundationValue();
        for (const auto& operation : status.at("operations")) {
            result.push_back(operation.at("operationType").get<std::string>() + " " +
                             operation.at("petId").get<std::string>() + " " + operation.at("payload").dump());
        }
        return result;
    }
};

// Names a cache root keeps for its own entries, and hidden names: a folder of the caches may take one below a pet's
// folder, a pet's own folder never, as it would be that entry.
inline const std::vector<std::string>& cacheRootEntryNames() {
    static const std::vector<std::string> names{"director-packs",
                                                "remote-images",
                                                ".staging",
                                                "install-state.v1.json",
                                                "install-state.v1.json.corrupt",
                                                "install-state.v1.json.recovered",
                                                "objects",
                                                "extracted-actions",
                                                "Objects",
                                                "...",
                                                ".hidden"};
    return names;
}

}  // namespace plovtern::testing
