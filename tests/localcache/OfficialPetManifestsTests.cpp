/*
 * Reads the manifests of two built-in pets from the built app bundle with the cache's own readers
 * and checks them against the files beside them. For each pet it reads the install manifest, then
 * walks the action folders and their version folders. The bundle must have been built before the
 * test runs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "localcache/ActionVersionManifestPayload.hpp"
#include "localcache/DesktopPetInstallManifest.hpp"
#include "platform/FileSystem.hpp"
#include "policy/DesktopPolicyProvider.hpp"

// The built-in pets the build draws must read with the cache's own manifest readers.
namespace {

plovtern::JSONValue readJSON(const std::filesystem::path& path) {
    return *plovtern::JSONValue::fromAny(nlohmann::json::parse(plovtern::readFile(path)));
}

}  // namespace

TEST(OfficialPetManifests, ReadWithTheCacheReaders) {
    const auto root = std::filesystem::path(PLOVTERN_TEST_BUILD_DIR) / "PlovternMac.app/Contents/Resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources/OfficialPets";
    const auto& provider = plovtern::DesktopPolicyProvider::fallback();
    for (const char* petId : {"pet_official_vomel", "pet_official_quarne"}) {
        SCOPED_TRACE(petId);
        const auto manifest =
            plovtern::DesktopPetInstallManifest::fromJSON(readJSON(root / petId / "install-manifest.json"), provider);
        EXPECT_EQ(manifest.initialActionId(), "idle_breathe");
        std::size_t versions = 0;
        for (const auto& action : std::filesystem::directory_iterator(root / petId / "actions")) {
            for (const auto& version : std::filesystem::directory_iterator(action.path())) {
                SCOPED_TRACE(version.path().string());
                const auto payload =
                    plovtern::ActionVersionManifestPayload::fromJSON(readJSON(version.path() / "manifest.json"), provider);
                // Stops the test on a count of zero, since the checks below ask for the first and
                // the last frame. Frames are numbered from 1, so 12 frames end at framePath(12).
                ASSERT_GT(payload.frameCount, 0);
                EXPECT_TRUE(std::filesystem::is_regular_file(version.path() / payload.framePath(1)));
                EXPECT_TRUE(std::filesystem::is_regular_file(version.path() / payload.framePath(payload.frameCount)));
                ++versions;
            }
        }
        // Compares totals: an install manifest with three action ids needs three version folders
        // overall.
        EXPECT_EQ(versions, manifest.sortedActionIds().size());
    }
}
