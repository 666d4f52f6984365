// An applied action version made playable without a new install: the pet's install manifest names the version
// and the runtime package the pet windows start from is rebuilt from it.
#include "bridge/DesktopBridgeLocalMutations.hpp"
#include "bridge/DesktopBridgeOutbox.hpp"
#include "localcache/DesktopPetInstallManifest.hpp"
#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "localcache/InstalledPetRuntimePackage.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

async::Task<void> DesktopBridgeLocalMutations::persistLocalActionBinding(ActionVersionBridgeBinding binding) {
    if (!services_.actionVersionCache) throw DesktopBridgeFailure("cache_unavailable", "Local cache is unavailable");
    auto persist = [cache = *services_.actionVersionCache, binding = std::move(binding),
                    policyProvider = services_.desktopPolicyProvider] {
        // Manifests are read with the built-in policy everywhere, so the bindings go under the member that
        // reading looks at.
        const DesktopPolicyProvider fallback = DesktopPolicyProvider::fallback();
        const JSONValue stored = cache.readInstallManifest(binding.petId);
        const DesktopPetInstallManifest current = DesktopPetInstallManifest::fromJSON(stored, fallback);

        // A derived action plays its source's frames: rebinding it rebinds the source.
        std::string key = binding.actionId;
        if (const auto action = current.requiredActions.find(binding.actionId);
            action != current.requiredActions.end() && action->second.sourceActionId) {
            key = *action->second.sourceActionId;
        }

        JSONValue::Object root = stored.object() ? *stored.object() : JSONValue::Object{};
        const std::string& field = fallback.policy.manifestCompatibility.installManifest.currentBindingsFieldName;
        JSONValue::Object bindings;
        if (const auto found = root.find(field); found != root.end() && found->second.object()) {
            bindings = *found->second.object();
        }
        bindings[key] = JSONValue(binding.actionVersionId);
        root[field] = JSONValue(std::move(bindings));
        const JSONValue updated(std::move(root));

        // Everything that can fail before a file changes happens first: a manifest that cannot be parsed or
        // an index that cannot be built leaves the old manifest and the old package together.
        const DesktopPetInstallManifest manifest = DesktopPetInstallManifest::fromJSON(updated, fallback);
        const InstalledPetRuntimeIndexBuilder builder{.paths = cache.paths, .policyProvider = policyProvider};
        const InstalledPetRuntimeIndex index = builder.build(binding.petId, manifest);

        cache.writeInstallManifest(binding.petId, updated);
        const InstalledPetRuntimePackageStore packages{
            .paths = cache.paths, .jsonFileCache = &LocalJSONFileCache::shared(), .policyProvider = policyProvider};
        packages.write(index);
    };
    co_await context_->performFileIO(std::move(persist));
}

}  // namespace plovtern
