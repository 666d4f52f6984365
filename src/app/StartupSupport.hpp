#pragma once

// The start-up decisions of the application delegate that touch nothing but their arguments, and the services
// it builds from them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bundle.hpp"
#include "platform/Environment.hpp"
#include "policy/DesktopAPIBackendMode.hpp"
#include "policy/DesktopPersistenceScope.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

class ActionVersionInstallCoordinator;
class DesktopAPIClient;
class DirectorPackInstaller;
class RuntimeHostAPIClient;
struct MacAppDelegateContext;

inline constexpr const char* officialPetMarkerId = "pet_yarrin_official";
inline constexpr const char* localDevelopmentBaseURL = "http://127.0.0.1:22111";
inline constexpr const char* productionBaseURL = "https://api.plovtern.app";

std::string desktopAPIBaseURL(DesktopAPIBackendMode apiMode, const Environment& environment,
                              const std::optional<Bundle>& mainBundle);
bool isProductionDesktopAPIBaseURL(std::string_view url);
bool shouldRestoreBundledOfficialPetActivation(const std::optional<std::vector<std::string>>& activePetIds,
                                               const std::optional<std::string>& selectedPetId);
// ".../Plovtern/<Development|Production>/ReleaseUpdates" under the application support folder.
std::optional<std::filesystem::path> releaseUpdatesDirectory(
    const std::optional<std::filesystem::path>& applicationSupportDirectory, DesktopPersistenceScope scope);
// The scoped local cache root; none without an application support folder.
std::optional<std::filesystem::path> scopedCacheRoot(const std::filesystem::path& applicationSupportDirectory,
                                                     const DesktopPolicyProvider& policyProvider,
                                                     DesktopPersistenceScope scope);

// The installer over the scoped local cache; none without an application support folder.
std::shared_ptr<ActionVersionInstallCoordinator> makeActionVersionInstaller(
    const std::shared_ptr<RuntimeHostAPIClient>& apiClient, const MacAppDelegateContext& context);
// The director pack installer over the scoped director cache, with its receipt reporter, whose queue left from
// earlier runs starts draining on the main executor. None without an application support folder or when the
// cache root cannot be made.
std::shared_ptr<DirectorPackInstaller> makeDirectorPackInstaller(const DesktopAPIClient& apiClient,
                                                                 const MacAppDelegateContext& context,
                                                                 const DesktopPolicyProvider& policyProvider,
                                                                 DesktopPersistenceScope scope);

}  // namespace plovtern
