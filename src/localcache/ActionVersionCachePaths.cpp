/*
 * Builds the folder paths of the pet cache from ids and policy names. Ids pass through
 * safeCacheComponent before they are joined, while policy names go through appendingPathComponent.
 * currentCacheRoot works out the scope and support folder of this process and leaves the rest to
 * cacheRoot, which reports failure as an empty result.
 */
#include "localcache/ActionVersionCachePaths.hpp"

#include <exception>
#include <system_error>

#include "platform/Bundle.hpp"
#include "platform/Environment.hpp"
#include "platform/StandardDirectories.hpp"

namespace plovtern {

// With base "/a" and name "/b" this gives "/a/b", where a plain join would give "/b".
std::filesystem::path appendingPathComponent(const std::filesystem::path& base, const std::string& name) {
    // std::filesystem would let an absolute name replace base; Foundation's append does not.
    return base / std::filesystem::path(name).relative_path();
}

std::filesystem::path ActionVersionCachePaths::actionDirectory(const std::string& petId,
                                                               const std::string& actionId) const {
    auto directory = rootDirectory / policyProvider.safeCacheComponent(petId);
    directory = appendingPathComponent(directory, policyProvider.policy.cache.actionsDirectoryName);
    return directory / policyProvider.safeCacheComponent(actionId);
}

std::filesystem::path ActionVersionCachePaths::petDirectory(const std::string& petId) const {
    return rootDirectory / policyProvider.safeCacheComponent(petId);
}

std::filesystem::path ActionVersionCachePaths::versionDirectory(const std::string& petId, const std::string& actionId,
                                                                const std::string& versionId) const {
    return actionDirectory(petId, actionId) / policyProvider.safeCacheComponent(versionId);
}

std::optional<std::filesystem::path> ActionVersionCachePaths::cacheRoot(
    const std::filesystem::path& applicationSupportDirectory, const DesktopPolicyProvider& policyProvider,
    DesktopPersistenceScope scope) {
    std::error_code error;
    std::filesystem::create_directories(applicationSupportDirectory, error);
    // An existing folder is no error for create_directories, which merely returns false, so the
    // error code is tested and not the return value.
    if (error || !std::filesystem::is_directory(applicationSupportDirectory, error)) return std::nullopt;
    const auto& cache = policyProvider.policy.cache;
    auto root = appendingPathComponent(applicationSupportDirectory, cache.applicationSupportDirectoryName);
    root = appendingPathComponent(root, std::string(folderName(scope)));
    return appendingPathComponent(root, cache.desktopCacheDirectoryName);
}

std::optional<std::filesystem::path> ActionVersionCachePaths::currentCacheRoot(
    const DesktopPolicyProvider& policyProvider) {
    // One environment value serves both the scope and the folder lookup, so the two cannot
    // disagree.
    const auto environment = Environment::process();
    const auto scope = DesktopPersistenceScopes::current(Bundle::main(), environment);
    // Exceptions from cacheRoot end up as an empty result too, whereas one thrown while finding
    // the scope above still reaches the caller.
    try {
        const StandardDirectories directories(environment);
        return cacheRoot(directories.applicationSupport(), policyProvider, scope);
    } catch (const std::exception&) {
        // No home folder at all: there is no application support folder either.
        return std::nullopt;
    }
}

}  // namespace plovtern
