// The availability authority over a hand-made pet cache in a temp folder: version folders with their manifests
// and frame files, an install manifest, and a runtime package written by the real store.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "sync/LocalPetAvailabilityAuthority.hpp"
#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "localcache/InstalledPetRuntimePackage.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::TempDirectory;
using testing::versionManifest;
using testing::writeFile;

// All tests use this one pet id, and it must match the "petId" in a runtime package: the case that
// rewrites that field to "q" expects no snapshot.
const std::string pet = "p";

// A throwaway cache on disk. The writers and the authority both take their locations from paths(),
// so a test file lands exactly where the lookup goes to read it.
struct PetCache {
    TempDirectory temp;
    LocalJSONFileCache jsonCache;

    ActionVersionCachePaths paths() const { return {temp.path(), DesktopPolicyProvider::fallback()}; }
    // Builds a new authority on each call, but every one gets a pointer to the same jsonCache.
    // Repeated calls within a test therefore go through a JSON cache that earlier reads have
    // already used, and the PetCache must outlive any authority taken from it.
    LocalPetAvailabilityAuthority authority() {
        return LocalPetAvailabilityAuthority{paths(), &jsonCache, DesktopPolicyProvider::fallback()};
    }

    // Frames count from 1 and are padded to four digits, so the default of 2 gives frame_0001.webp
    // and frame_0002.webp. Their content is plain text rather than an image, which is enough for
    // the snapshots expected here.
    void writeVersion(const std::string& action, const std::string& version, int frames = 2) const {
        const auto directory = paths().versionDirectory(pet, action, version);
        writeFile(directory / DesktopPolicyProvider::fallback().policy.cache.actionVersionManifestFileName,
                  versionManifest(action, version, frames).dump());
        for (int frame = 1; frame <= frames; ++frame) {
            char name[32];
            std::snprintf(name, sizeof name, "frames/frame_%04d.webp", frame);
            writeFile(directory / name, "frame");
        }
    }
    void writeInstallManifest(const json& manifest) const {
        writeFile(paths().petDirectory(pet) / DesktopPolicyProvider::fallback().policy.cache.installManifestFileName,
                  manifest.dump());
    }
    fs::path packageFile() const {
        return paths().petDirectory(pet) / DesktopPolicyProvider::fallback().policy.cache.petRuntimeManifestFileName;
    }
};

TEST(LocalPetAvailabilityAuthority, PreparedManifestNeedsEveryBoundDirectActionAtItsVersion) {
    struct Case {
        const char* name;
        json manifest;
        bool available;
    };
    // A derived action names a source action instead of a version, and no folder is written for
    // walk_left. It neither blocks a snapshot nor, in the last case, is enough for one.
    const json derivedWalkLeft = {
        {"assetKind", "derived_transform"}, {"sourceActionId", "walk"}, {"transform", "mirror_horizontal"}};
    // Each case meets the same three versions on disk, so the manifest alone decides. A binding to
    // the absent idle_v3 refuses the whole snapshot although walk_v1 matches, while jump, which
    // has no version at all, is passed over as long as walk matches.
    const Case cases[] = {
        {"every direct action at its bound version",
         {{"currentBindings", {{"idle", "idle_v2"}, {"walk", "walk_v1"}}}, {"requiredActions", {{"walk_left", derivedWalkLeft}}}},
         true},
        {"one direct action bound to a version the cache does not hold",
         {{"currentBindings", {{"idle", "idle_v3"}, {"walk", "walk_v1"}}}},
         false},
        {"a version given by the required action itself",
         {{"currentBindings", json::object()},
          {"requiredActions", {{"walk", {{"assetKind", "action_version_zip"}, {"actionVersionId", "walk_v1"}}}}}},
         true},
        {"an unbound direct action next to a matched one is skipped",
         {{"currentBindings", {{"walk", "walk_v1"}}}, {"requiredActions", {{"jump", {{"assetKind", "action_version_zip"}}}}}},
         true},
        {"an unbound direct action alone",
         {{"currentBindings", json::object()}, {"requiredActions", {{"jump", {{"assetKind", "action_version_zip"}}}}}},
         false},
        {"only derived actions",
         {{"currentBindings", json::object()}, {"requiredActions", {{"walk_left", derivedWalkLeft}}}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PetCache cache;
        cache.writeVersion("idle", "idle_v1");  // an older idle beside the bound one
        cache.writeVersion("idle", "idle_v2");
        cache.writeVersion("walk", "walk_v1");
        cache.writeInstallManifest(c.manifest);
        const auto snapshot = cache.authority().preparedManifestSnapshot(pet);
        // A failed ASSERT leaves the whole test, so the remaining cases do not run; the trace
        // names the case that stopped it.
        ASSERT_EQ(snapshot.has_value(), c.available);
        if (!snapshot) continue;
        EXPECT_EQ(snapshot->petId, pet);
        std::string order;
        // The order is taken from the snapshot itself, so the check below fixes how the token is
        // put together, not which order the actions come in.
        for (const auto& id : snapshot->runtimeIndex.actionOrder) order += (order.empty() ? "" : ",") + id;
        EXPECT_EQ(snapshot->token, "prepared-manifest:" + c.manifest.dump() + ":" + order);
        EXPECT_EQ(cache.authority().preparedManifestSnapshot(pet), snapshot);  // stable while nothing changes
    }
}

// Both manifests have the same length and differ only in walk_v1 against walk_v2, and the second
// is read through a jsonCache already used for the first. The folder of walk_v1 stays on disk, so
// the new answer must come from the binding.
TEST(LocalPetAvailabilityAuthority, TheTokenFollowsTheFilesItWasReadFrom) {
    PetCache cache;
    cache.writeVersion("idle", "idle_v1");
    cache.writeVersion("walk", "walk_v1");
    cache.writeInstallManifest({{"currentBindings", {{"idle", "idle_v1"}, {"walk", "walk_v1"}}}});
    const auto before = cache.authority().preparedManifestSnapshot(pet);
    ASSERT_TRUE(before);

    cache.writeVersion("walk", "walk_v2");
    cache.writeInstallManifest({{"currentBindings", {{"idle", "idle_v1"}, {"walk", "walk_v2"}}}});
    const auto after = cache.authority().preparedManifestSnapshot(pet);
    ASSERT_TRUE(after);
    EXPECT_NE(before->token, after->token);
    EXPECT_EQ(after->action("walk")->actionVersionId, "walk_v2");
}

TEST(LocalPetAvailabilityAuthority, RuntimePackageSnapshotAndItsToken) {
    struct Case {
        const char* name;
        // Changes the package JSON before it goes back to disk; an empty token below means that no
        // snapshot is expected.
        std::function<void(json&)> edit;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"as written", [](json&) {}, "runtime-package:2026-01-01T00:00:00Z:none:idle,walk"},
        {"with an initial action", [](json& p) { p["initialActionId"] = "walk"; },
         "runtime-package:2026-01-01T00:00:00Z:walk:idle,walk"},
        {"naming another pet", [](json& p) { p["petId"] = "q"; }, std::nullopt},
        {"without actions", [](json& p) { p["actionOrder"] = json::array(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PetCache cache;
        cache.writeVersion("idle", "idle_v1");
        cache.writeVersion("walk", "walk_v1");
        const auto manifest = DesktopPetInstallManifest::fromJSON(
            *JSONValue::fromAny(json{{"currentBindings", {{"idle", "idle_v1"}, {"walk", "walk_v1"}}}}),
            DesktopPolicyProvider::fallback());
        // The version folders must be written before this, since the index is built from the cache
        // they live in.
        const auto index = InstalledPetRuntimeIndexBuilder{cache.paths(), DesktopPolicyProvider::fallback()}.build(
            pet, manifest);
        InstalledPetRuntimePackageStore{cache.paths(), [] { return *parseISO8601("2026-01-01T00:00:00Z"); },
                                        &cache.jsonCache, DesktopPolicyProvider::fallback()}
            .write(index);
        // Brings the package to a known base: without initialActionId the token reads "none" in
        // that place, and a fixed generatedAt makes the whole token predictable.
        auto package = json::parse(readFile(cache.packageFile()));
        package.erase("initialActionId");
        package["generatedAt"] = "2026-01-01T00:00:00Z";  // the text is taken as it stands
        // Runs after the base is set, so a case can put back the initialActionId that was just
        // erased.
        c.edit(package);
        // The store was given the same jsonCache, so the snapshot has to reflect this edited file
        // and not the package as the store wrote it.
        writeAtomically(cache.packageFile(), package.dump());

        const auto snapshot = cache.authority().runtimePackageSnapshot(pet);
        ASSERT_EQ(snapshot.has_value(), c.token.has_value());
        if (snapshot) {
            EXPECT_EQ(snapshot->token, *c.token);
        }
    }
}

TEST(LocalPetAvailabilityAuthority, ARuntimePackageWithAMissingFrameIsNotAvailable) {
    PetCache cache;
    cache.writeVersion("idle", "idle_v1");
    const auto manifest = DesktopPetInstallManifest::fromJSON(
        *JSONValue::fromAny(json{{"currentBindings", {{"idle", "idle_v1"}}}}), DesktopPolicyProvider::fallback());
    InstalledPetRuntimePackageStore{cache.paths(), [] { return *parseISO8601("2026-01-01T00:00:00Z"); },
                                    &cache.jsonCache, DesktopPolicyProvider::fallback()}
        .write(InstalledPetRuntimeIndexBuilder{cache.paths(), DesktopPolicyProvider::fallback()}.build(pet, manifest));
    // Shows that the package is available while complete, so the refusal below can only come from
    // the removed frame.
    ASSERT_TRUE(cache.authority().runtimePackageSnapshot(pet));

    // Only the second of two frames goes; the package and the version manifest stay as they were.
    // One missing frame is enough to refuse the package, even after an earlier successful read.
    fs::remove(cache.paths().versionDirectory(pet, "idle", "idle_v1") / "frames/frame_0002.webp");
    EXPECT_EQ(cache.authority().runtimePackageSnapshot(pet), std::nullopt);
}

}  // namespace
}  // namespace plovtern
