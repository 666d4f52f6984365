#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/AppTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "app/StartupSupport.hpp"

namespace plovtern {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string marker = officialPetMarkerId;

// The built-in pets' activation comes back when the device state still names the old official pet or has no
// list at all; a list of the user's own pets is left alone.
TEST(BuiltInPetActivation, IsRestoredOnlyWhenTheDeviceStateAsksForIt) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> active;
        std::optional<std::string> selected;
        std::optional<std::vector<std::string>> expectedActive;
        std::optional<std::string> expectedSelected;
    };
    const std::vector<Case> cases = {
        {"the marker alone, selected", std::vector<std::string>{marker}, marker,
         std::vector<std::string>{vomel, quarne}, vomel},
        {"no list, a built-in pet selected", std::nullopt, quarne, std::vector<std::string>{vomel, quarne}, quarne},
        {"the user's own pet", std::vector<std::string>{"pet_own"}, std::string("pet_own"),
         std::vector<std::string>{"pet_own"}, std::string("pet_own")},
        {"an empty list without a selection", std::vector<std::string>{}, std::nullopt, std::vector<std::string>{},
         std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        AppHarness h;
        DesktopLocalDeviceStateSnapshot state;
        state.activePetIds = testCase.active;
        state.selectedPetId = testCase.selected;
        h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>(state);
        const auto delegate = MacAppDelegate::make(h.context());
        delegate->applicationDidFinishLaunching();
        // What launch left, before any reconciliation wrote the list back.
        const auto restored = h.deviceState->snapshot();
        EXPECT_EQ(restored.activePetIds, testCase.expectedActive);
        EXPECT_EQ(restored.selectedPetId, testCase.expectedSelected);
        h.settle();
        h.quit(delegate);
    }
}

TEST(BuiltInPetActivation, ABrokenBuiltInIndexIsLoggedAndLaunchGoesOn) {
    AppHarness h;
    TempDirectory resources;
    fs::create_directories(resources / "OfficialPets");
    std::ofstream(resources / "OfficialPets" / "bundled-official-pets.v1.json") << "{ not json";
    auto context = h.context();
    context.resourceRoot = resources.path();
    const auto delegate = MacAppDelegate::make(std::move(context));
    delegate->applicationDidFinishLaunching();
    h.advanceBy(1);
    EXPECT_TRUE(h.log.contains("Plovtern failed to prepare bundled official pets: "));
    EXPECT_TRUE(DelegateAccess::desktopWorkflowsStarted(*delegate));
    EXPECT_NE(DelegateAccess::services(*delegate).actionVersionInstaller, nullptr);
    h.quit(delegate);
}

TEST(ActionVersionInstallerFactory, BuildsOverTheScopedCacheAndNeedsAnApplicationSupportFolder) {
    AppHarness h;
    auto context = h.context();
    const auto installer = makeActionVersionInstaller(nullptr, context);
    ASSERT_NE(installer, nullptr);
    // The test bundle has no identifier, so the development scope.
    const auto root = installer->installer().cache().paths.rootDirectory;
    EXPECT_EQ(root, h.dataHome() / "Plovtern" / "Development" / "DesktopCache");
    EXPECT_EQ(installer->installer().policyProvider().policy, DesktopPolicy::fallback());

    // A policy file that cannot be read still names the compiled-in folders.
    TempDirectory emptyResources;
    context.resourceRoot = emptyResources.path();
    EXPECT_EQ(makeActionVersionInstaller(nullptr, context)->installer().cache().paths.rootDirectory, root);

    context.applicationSupportDirectory.reset();
    EXPECT_EQ(makeActionVersionInstaller(nullptr, context), nullptr);
}

// Without an application support folder there is no installer, so the pets get no slots; launch still
// finishes and says nothing alarming.
TEST(ActionVersionInstallerFactory, WithoutAnApplicationSupportFolderLaunchFinishesWithoutSlots) {
    AppHarness h;
    auto context = h.context();
    context.applicationSupportDirectory.reset();
    const auto delegate = MacAppDelegate::make(std::move(context));
    delegate->applicationDidFinishLaunching();
    h.advanceBy(1);
    EXPECT_EQ(DelegateAccess::services(*delegate).actionVersionInstaller, nullptr);
    EXPECT_TRUE(DelegateAccess::petSlots(*delegate).byPetId().empty());
    h.quit(delegate);
}

}  // namespace
}  // namespace plovtern
