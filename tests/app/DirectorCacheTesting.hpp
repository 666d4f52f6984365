#pragma once

#include <filesystem>
#include <memory>
#include <string>

// Xlib defines Status as a macro. Where these tests are compiled in one batch with the desktop tests, which
// include it, the signing keys' Status must not be read through it.
#pragma push_macro("Status")
#undef Status
#include "director_install/DirectorPackInstallStateStore.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "director_install/DirectorPackInstallFixture.hpp"
#include "director_install/InstalledDirectorPackLayout.hpp"
#pragma pop_macro("Status")

namespace plovtern::testing {

// A director pack cache in a temporary folder, packs signed with a test key, and an installer that works
// offline over that cache and trusts the key.
struct DirectorPackCacheFixture {
    TempDirectory cache;
    directorinstall::SigningKey key;

    DirectorPackCachePaths paths() const {
        return DirectorPackCachePaths{cache.path(), DesktopPolicyProvider::fallback()};
    }

    std::shared_ptr<DirectorPackInstaller> installer() const {
        DirectorPackInstaller::Parts parts;
        parts.api = std::make_shared<directorinstall::OfflineDirectorPackAPI>();
        parts.paths = paths();
        parts.receiptReporter = std::make_shared<directorinstall::DiscardingReceiptReporter>();
        parts.signatureVerifier = directorinstall::sharedVerifierTrusting(key);
        return std::make_shared<DirectorPackInstaller>(std::move(parts));
    }

    DirectorPackInstallStateStore stateStore() const {
        return DirectorPackInstallStateStore(cache.path() / std::string(DirectorPackCachePaths::stateFileName));
    }

    // Leaves the pack in the cache as a finished install does, active for its pet (`petId` stands in for the
    // recipe's default pet). As with an install, the pet's record is there before any of the pack's files.
    directorinstall::BuiltPack cachePack(directorinstall::PackRecipe recipe, const std::string& petId) {
        if (recipe.petId == directorinstall::PackRecipe{}.petId) recipe.petId = petId;
        auto pack = directorinstall::buildPack(key, recipe);
        auto store = stateStore();
        store.markDiscoveredNow(recipe.petId, pack.bindingPayload());
        (void)directorinstall::writeInstalledPack(paths(), recipe.petId, recipe.versionId, pack.manifestBytes,
                                                  pack.objects);
        store.markInstalledNow(recipe.petId, pack.bindingPayload());
        return pack;
    }
};

}  // namespace plovtern::testing
