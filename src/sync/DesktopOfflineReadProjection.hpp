#pragma once

// Answers the cloud API's read shapes from what this machine holds, without any network: the pet library and the
// per-pet reads. It keeps nothing between calls, so every read reflects the latest local change; the device state
// wins over the sync scopes, which win over the installed files and the built-in pets.
//
// No lock and no queue: it holds no mutable state, so any thread may call it, several at once. File reads run on
// the caller's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/DesktopOfflineReadProjecting.hpp"
#include "sync/DesktopLocalSyncRecords.hpp"
#include "sync/LocalPetAvailabilityAuthority.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "platform/JSONValue.hpp"
#include "runtimehost/DesktopLocalDeviceState.hpp"

namespace plovtern {

class BundledOfficialPetProvider;
class DesktopLocalSyncStore;

class DesktopOfflineReadProjection final : public DesktopOfflineReadProjecting {
public:
    using DateProvider = std::function<std::chrono::system_clock::time_point()>;

    // Whether a projection given no cache falls back to this process's default cache or goes without one.
    enum class DefaultCache { whenNoneGiven, never };

    // Every source may be absent. Without a cache the default one of this process is used (none when there is no
    // application support folder) unless told otherwise; the availability authority reads that cache's folder.
    DesktopOfflineReadProjection(
        std::shared_ptr<const DesktopLocalDeviceStateStoring> localDeviceStateStore,
        std::shared_ptr<DesktopLocalSyncStore> localSyncStore,
        std::shared_ptr<BundledOfficialPetProvider> bundledOfficialPetProvider,
        std::optional<LocalActionVersionCache> actionVersionCache = std::nullopt,
        DateProvider dateProvider = [] { return std::chrono::system_clock::now(); },
        DefaultCache defaultCache = DefaultCache::whenNoneGiven);

    // The cache under this process's application support folder; none when that folder cannot be had.
    static std::optional<LocalActionVersionCache> makeDefaultCache() noexcept;

    JSONValue petLibrary() override;
    std::optional<JSONValue> petWorkspace(const std::string& petId) override;
    std::optional<JSONValue> petConfig(const std::string& petId) override;
    std::optional<JSONValue> installManifest(const std::string& petId) override;
    JSONValue installedActionVersions(const std::string& petId, const std::string& actionId) override;

    const std::optional<LocalActionVersionCache>& actionVersionCache() const { return actionVersionCache_; }

    // The number at the end of an id like "act_wave_v3": the last "_"-separated piece "v<n>" with n > 0.
    static std::optional<std::int64_t> inferredVersionNo(const std::string& actionVersionId);
    // One installed version as the page lists it; `fallbackVersionNo` when its id carries no number.
    static JSONValue installedActionVersionRef(const InstalledLocalActionVersion& version,
                                               std::int64_t fallbackVersionNo);

private:
    using State = std::optional<DesktopLocalDeviceStateSnapshot>;
    using Scopes = std::vector<DesktopSyncScopeStateRecord>;

    State deviceState() const;
    Scopes syncScopes() const;
    std::optional<LocalPetAvailabilitySnapshot> availability(const std::string& petId) const;
    std::string now() const;

    static const JSONValue::Object* syncScope(const std::string& scopeKey, const Scopes& scopes);
    static std::vector<std::string> orderedUnique(const std::vector<std::string>& ids);
    static std::vector<std::string> localPetIds(const State& state, const Scopes& scopes);
    bool isLocallyRunnable(const std::string& petId, const State& state) const;
    static JSONValue::Object effectivePetConfigOverrides(const std::string& petId, const State& state,
                                                         const Scopes& scopes);
    JSONValue localPetSummary(const std::string& petId, const State& state, const Scopes& scopes) const;

    static JSONValue applyConfigOverrides(const JSONValue& config, const std::string& petId, const State& state,
                                          const Scopes& scopes);
    JSONValue localPetConfig(const std::string& petId, const State& state, const Scopes& scopes) const;
    static std::vector<std::string> actionIdsFromState(const std::string& petId, const State& state,
                                                       const Scopes& scopes);
    static JSONValue actionSummary(const std::string& petId, const std::string& actionId, const State& state,
                                   const Scopes& scopes, const std::optional<LocalPetAvailabilitySnapshot>& availability);

    std::shared_ptr<const DesktopLocalDeviceStateStoring> localDeviceStateStore_;
    std::shared_ptr<DesktopLocalSyncStore> localSyncStore_;
    std::shared_ptr<BundledOfficialPetProvider> bundledOfficialPetProvider_;
    std::optional<LocalPetAvailabilityAuthority> localAvailabilityAuthority_;
    std::optional<LocalActionVersionCache> actionVersionCache_;
    DateProvider dateProvider_;
};

}  // namespace plovtern
