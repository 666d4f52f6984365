/*
 * Verifies the index of playable actions that is built from a manifest and the versions found on
 * disk. Tests lay out version directories under a temporary root, describe them in a manifest,
 * build, and inspect the resulting actions, their order and their frame paths. The files must
 * exist before the build, because that is when the disk is read. A version whose directory is
 * absent is left out quietly, while one that is present but broken fails the whole build. Derived
 * actions have no files and reuse those of a source already in the index.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
namespace fs = std::filesystem;
using Kind = DesktopPetInstallManifestAction::AssetKind;

namespace {

using plovtern::testing::versionManifest;
using plovtern::testing::writeFile;

using plovtern::testing::derivedFrom;
using plovtern::testing::ownVersion;

class InstalledPetRuntimeIndexTest : public ::testing::Test {
protected:
    // Declared before the builder, whose cache paths are made from this directory while the
    // members are being initialised.
    plovtern::testing::TempDirectory root;
    InstalledPetRuntimeIndexBuilder builder{ActionVersionCachePaths{root.path(), DesktopPolicyProvider::fallback()},
                                            DesktopPolicyProvider::fallback()};

    // Has to mirror the cache layout the builder looks in. If the two drift apart, installed
    // versions would seem absent and simply drop out of the index.
    fs::path versionDirectory(const std::string& action, const std::string& version) const {
        return root / "pet-1" / "actions" / action / version;
    }

    // A complete installed version: manifest plus every frame file.
    fs::path install(const std::string& action, const std::string& version, int frameCount = 2) {
        const auto directory = versionDirectory(action, version);
        // The manifest states the same frame count as the number of files written below, so a test
        // can break a version just by deleting one of them.
        writeFile(directory / "manifest.json", versionManifest(action, version, frameCount).dump());
        for (int frame = 1; frame <= frameCount; ++frame) {
            char name[32];
            // Frame numbers start at 1 and are padded to four digits, so frame 2 becomes
            // frames/frame_0002.webp. The buffer has room for the number of any positive int.
            std::snprintf(name, sizeof name, "frames/frame_%04d.webp", frame);
            // The content is not a real image, so these tests rely on the builder not decoding the
            // frames.
            writeFile(directory / name, "frame");
        }
        return directory;
    }

    static DesktopPetInstallManifest manifestOf(std::map<std::string, std::string> bindings,
                                                std::vector<DesktopPetInstallManifestAction> actions) {
        DesktopPetInstallManifest manifest;
        manifest.currentBindings = std::move(bindings);
        // The key is copied from the action's id before the action itself is moved into the pair,
        // because a pair builds its first member first. Entries are filed under their own id, and
        // if two share an id, emplace keeps the earlier one.
        for (auto& action : actions) manifest.requiredActions.emplace(action.actionId, std::move(action));
        return manifest;
    }

    // Only DesktopBridgeFailure is turned into a code; any other exception escapes and fails the
    // test. The text returned after a normal run equals none of the expected codes.
    static std::string failureCode(const std::function<void()>& body) {
        try {
            body();
        } catch (const DesktopBridgeFailure& failure) {
            return failure.code;
        }
        return "(no failure)";
    }
};

TEST_F(InstalledPetRuntimeIndexTest, IndexesOnlyVersionsPresentOnDisk) {
    const auto directory = install("walk_left", "ver1", 3);
    // Both actions are bound, but only walk_left at ver1 was installed. The missing ver2 must
    // remove walk_right without raising an error.
    const auto manifest = manifestOf({{"walk_left", "ver1"}, {"walk_right", "ver2"}},
                                     {ownVersion("walk_left"), ownVersion("walk_right")});
    const auto index = builder.build("pet-1", manifest);

    EXPECT_EQ(index.petId, "pet-1");
    EXPECT_EQ(index.actionOrder, std::vector<std::string>{"walk_left"});
    ASSERT_EQ(index.actions.size(), 1u);
    const auto& action = index.actions.at("walk_left");
    EXPECT_EQ(action.actionVersionId, "ver1");
    EXPECT_FALSE(action.sourceActionId || action.sourceActionVersionId || action.renderTransform);
    EXPECT_EQ(action.actionVersionDirectory, directory);
    EXPECT_EQ(action.manifest.frameCount, 3);
    // Paths are listed in playback order and their number follows the manifest's frame count, here
    // three.
    EXPECT_EQ(action.frameURLs,
              (std::vector<fs::path>{directory / "frames/frame_0001.webp", directory / "frames/frame_0002.webp",
                                     directory / "frames/frame_0003.webp"}));
    EXPECT_FALSE(index.action("walk_right").has_value());
}

TEST_F(InstalledPetRuntimeIndexTest, BindingWinsOverTheEntrysOwnVersion) {
    install("idle", "bound");
    // Both versions are on disk, so the choice between them cannot come from one being absent.
    install("idle", "listed");
    const auto index = builder.build("pet-1", manifestOf({{"idle", "bound"}}, {ownVersion("idle", "listed")}));
    EXPECT_EQ(index.actions.at("idle").actionVersionId, "bound");

    const auto unbound = builder.build("pet-1", manifestOf({}, {ownVersion("idle", "listed")}));
    EXPECT_EQ(unbound.actions.at("idle").actionVersionId, "listed");

    // With neither a binding nor a version of its own, the action is left out although two
    // versions of it are installed. The builder does not guess a version from the directories it
    // could find.
    const auto versionless = builder.build("pet-1", manifestOf({}, {ownVersion("idle")}));
    EXPECT_TRUE(versionless.actions.empty());
}

TEST_F(InstalledPetRuntimeIndexTest, DerivedActionBorrowsItsSourcesFrames) {
    install("walk_left", "ver1");
    const auto manifest =
        manifestOf({{"walk_left", "ver1"}}, {ownVersion("walk_left"), derivedFrom("walk_right", "walk_left")});
    const auto index = builder.build("pet-1", manifest);

    EXPECT_EQ(index.actionOrder, (std::vector<std::string>{"walk_left", "walk_right"}));
    const auto& source = index.actions.at("walk_left");
    const auto& derived = index.actions.at("walk_right");
    EXPECT_EQ(derived.actionId, "walk_right");
    EXPECT_EQ(derived.actionVersionId, "ver1");
    EXPECT_EQ(derived.sourceActionId, "walk_left");
    EXPECT_EQ(derived.sourceActionVersionId, "ver1");
    EXPECT_EQ(derived.renderTransform, "mirror_horizontal");
    // The derived action points at the very same files. Mirroring is only recorded as a render
    // transform, and no flipped frames exist on disk.
    EXPECT_EQ(derived.frameURLs, source.frameURLs);
    EXPECT_EQ(derived.actionVersionDirectory, source.actionVersionDirectory);
    EXPECT_EQ(derived.manifest, source.manifest);
}

TEST_F(InstalledPetRuntimeIndexTest, DerivedVersionPrefersBindingThenEntryThenSource) {
    install("walk_left", "ver1");
    struct Case {
        std::map<std::string, std::string> bindings;
        std::optional<std::string> sourceVersion;
        std::string expected;
    };
    // In the first case the binding's ver1 beats the named version. In the second there is no
    // binding, so the entry's version is recorded. In the third neither is given, so the version
    // of the indexed source is taken over.
    const std::vector<Case> cases{
        {{{"walk_left", "ver1"}}, "named", "ver1"},
        {{}, "named", "named"},  // recorded even though the frames are ver1's
        {{}, std::nullopt, "ver1"},
    };
    for (const auto& c : cases) {
        const auto index =
            builder.build("pet-1", manifestOf(c.bindings, {ownVersion("walk_left", "ver1"),
                                                           derivedFrom("walk_right", "walk_left", c.sourceVersion)}));
        const auto& derived = index.actions.at("walk_right");
        EXPECT_EQ(derived.actionVersionId, c.expected);
        EXPECT_EQ(derived.sourceActionVersionId, c.expected);
        // Whatever version is recorded, the directory is that of the source as indexed. In the
        // second case the two differ: the id says named while the files are those of ver1.
        EXPECT_EQ(derived.actionVersionDirectory, versionDirectory("walk_left", "ver1"));
    }
}

TEST_F(InstalledPetRuntimeIndexTest, DerivedActionWithoutUsableSourceIsLeftOut) {
    install("idle", "v");
    const std::vector<DesktopPetInstallManifestAction> derivedEntries{
        derivedFrom("walk_right", "walk_left"),   // source not installed
        derivedFrom("walk_right", std::nullopt),  // no source named
    };
    for (const auto& entry : derivedEntries) {
        // The binding for walk_left names a version that was not installed, so the source does not
        // reach the index and the first derived entry has nothing to borrow. Idle stays, which
        // shows that an unusable derived entry is dropped without failing the build.
        const auto index = builder.build("pet-1", manifestOf({{"idle", "v"}, {"walk_left", "missing"}},
                                                             {ownVersion("idle"), ownVersion("walk_left"), entry}));
        EXPECT_EQ(index.actionOrder, std::vector<std::string>{"idle"});
    }
}

TEST_F(InstalledPetRuntimeIndexTest, DerivedChainsResolveOnlyInAscendingOrder) {
    install("b_walk", "v");
    // a_mirror derives from c_mirror, which sorts after it: not yet stored when a_mirror is seen.
    // d_mirror derives from c_mirror, which sorts before it.
    const auto manifest =
        manifestOf({{"b_walk", "v"}}, {ownVersion("b_walk"), derivedFrom("c_mirror", "b_walk"),
                                       derivedFrom("a_mirror", "c_mirror"), derivedFrom("d_mirror", "c_mirror")});
    // The ids are a_mirror, b_walk, c_mirror and d_mirror in sorted order. The first is dropped
    // because c_mirror is not stored yet, c_mirror then borrows from b_walk, and d_mirror borrows
    // from c_mirror. There is no second pass that would pick up a_mirror.
    const auto index = builder.build("pet-1", manifest);
    EXPECT_EQ(index.actionOrder, (std::vector<std::string>{"b_walk", "c_mirror", "d_mirror"}));
    // A chain records its direct parent as the source, not the action at its root, while the frame
    // paths are still the root's.
    EXPECT_EQ(index.actions.at("d_mirror").sourceActionId, "c_mirror");
    EXPECT_EQ(index.actions.at("d_mirror").frameURLs, index.actions.at("b_walk").frameURLs);
}

TEST_F(InstalledPetRuntimeIndexTest, BrokenPresentVersionFailsTheWholeBuild) {
    // A healthy action next to the broken one shows that the failure is not limited to the entry
    // that caused it.
    install("idle", "good");
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> breakVersion;
        std::string code;
    };
    // Whatever exists at the version's path counts as present, even an empty directory or a plain
    // file, and from then on it must be complete. Valid JSON that is not an object gets a
    // different code from an object with missing fields.
    const std::vector<Case> cases{
        {"no manifest", [](const fs::path& d) { fs::create_directories(d); }, "cache_manifest_missing"},
        {"frame missing",
         [this](const fs::path&) {
             // Writes a full three-frame version to the same path and then removes the middle
             // frame, so the manifest still promises a file that is gone. The path argument is not
             // needed for that.
             install("walk", "broken", 3);
             fs::remove(versionDirectory("walk", "broken") / "frames/frame_0002.webp");
         },
         "frame_asset_missing"},
        {"bad schema", [](const fs::path& d) { writeFile(d / "manifest.json", R"({"frameCount": 1})"); },
         "cache_manifest_schema_invalid"},
        {"not an object", [](const fs::path& d) { writeFile(d / "manifest.json", "[1]"); }, "cache_manifest_invalid"},
        {"file in place of the directory", [](const fs::path& d) { writeFile(d, "x"); }, "cache_manifest_missing"},
    };
    for (const auto& c : cases) {
        const auto broken = versionDirectory("walk", "broken");
        // Clears what the previous case left behind; otherwise its files would leak into the next
        // one. Removing a path that does not exist is not an error, which covers the first round.
        fs::remove_all(broken);
        c.breakVersion(broken);
        const auto manifest =
            manifestOf({{"idle", "good"}, {"walk", "broken"}}, {ownVersion("idle"), ownVersion("walk")});
        EXPECT_EQ(failureCode([&] { builder.build("pet-1", manifest); }), c.code) << c.name;
    }
}

TEST_F(InstalledPetRuntimeIndexTest, MissingFrameReportsItsIndex) {
    install("walk", "v", 3);
    fs::remove(versionDirectory("walk", "v") / "frames/frame_0002.webp");
    try {
        builder.build("pet-1", manifestOf({{"walk", "v"}}, {ownVersion("walk")}));
        FAIL() << "expected a failure";
    } catch (const DesktopBridgeFailure& failure) {
        EXPECT_EQ(failure.message, "Action frame asset is missing");
        // Stops the test when there are no details, since the next line dereferences them.
        ASSERT_TRUE(failure.details.has_value());
        // The reported index counts from 1 like the file names: removing frame_0002.webp gives 2,
        // not the zero-based 1.
        EXPECT_EQ(*failure.details, JSONValue(JSONValue::Object{{"frameIndex", JSONValue(2)}}));
    }
}

TEST_F(InstalledPetRuntimeIndexTest, UnsafePathComponentsFailOnlyWhenAnOwnVersionIsLookedUp) {
    install("idle", "v");
    // The slash makes the pet id unusable as a single path component. It is rejected when idle's
    // own version has to be located, before it matters whether anything is installed there.
    EXPECT_EQ(failureCode([&] {
                  builder.build("a/b", manifestOf({{"idle", "v"}}, {ownVersion("idle")}));
              }),
              "invalid_cache_component");
    // Only derived entries: the pet id never becomes a path.
    const auto derivedOnly = builder.build("a/b", manifestOf({}, {derivedFrom("walk_right", "walk_left")}));
    EXPECT_TRUE(derivedOnly.actions.empty());
    // The id is copied into the index as given. It is checked only on the way to a path, so its
    // presence here does not mean it can be used as a directory name.
    EXPECT_EQ(derivedOnly.petId, "a/b");
    // A bad version id fails everything, even with the rest installed.
    EXPECT_EQ(failureCode([&] {
                  // A version of ../v would lead out of the action's directory. It raises an
                  // error, unlike a version that is merely absent, so idle is lost as well.
                  builder.build(
                      "pet-1", manifestOf({{"idle", "v"}, {"walk", "../v"}}, {ownVersion("idle"), ownVersion("walk")}));
              }),
              "invalid_cache_component");
}

TEST_F(InstalledPetRuntimeIndexTest, InitialActionFollowsCompiledInPriority) {
    install("a_wave", "v");
    install("idle_breathe", "v");
    const auto& policy = DesktopPolicyProvider::fallback();
    const auto both = builder.build("pet-1", manifestOf({{"a_wave", "v"}, {"idle_breathe", "v"}},
                                                        {ownVersion("a_wave"), ownVersion("idle_breathe")}));
    // Sorting alone would give a_wave, so this result shows that the priority list is consulted
    // first.
    EXPECT_EQ(both.initialAction(policy)->actionId, "idle_breathe");

    // The binding for idle_breathe names a version that is not on disk, so the action is missing
    // from the index and the choice falls to the first sorted id that is really there.
    const auto withoutIdle = builder.build("pet-1", manifestOf({{"a_wave", "v"}, {"idle_breathe", "gone"}},
                                                               {ownVersion("a_wave"), ownVersion("idle_breathe")}));
    EXPECT_EQ(withoutIdle.initialAction(policy)->actionId, "a_wave");

    EXPECT_FALSE(InstalledPetRuntimeIndex{}.initialAction(policy).has_value());
}

TEST_F(InstalledPetRuntimeIndexTest, InitialActionReadsPriorityFromTheGivenProvider) {
    install("a_wave", "v");
    install("idle_breathe", "v");
    // Built once and reused for all cases, because the priority is read from the provider passed
    // to initialAction and not fixed at build time.
    const auto index = builder.build("pet-1", manifestOf({{"a_wave", "v"}, {"idle_breathe", "v"}},
                                                         {ownVersion("a_wave"), ownVersion("idle_breathe")}));
    struct Case {
        std::vector<std::string> priority;
        std::string expected;
    };
    // Entries are tried in order: the marker ahead of idle_breathe yields a_wave, and an unknown
    // id is skipped. When the list is exhausted or empty, the first sorted action is still
    // returned. The manifest's own initialActionId differs here, as it gives nothing for a list
    // without a match.
    const std::vector<Case> cases{
        {{"first_sorted_available_action", "idle_breathe"}, "a_wave"},
        {{"unknown", "idle_breathe"}, "idle_breathe"},
        {{"unknown"}, "a_wave"},
        {{}, "a_wave"},
    };
    for (const auto& c : cases) {
        // A new copy for each case, so one case's priority list does not carry over into the next.
        auto policy = DesktopPolicyProvider::fallback();
        policy.policy.manifestCompatibility.installManifest.initialActionPriority = c.priority;
        EXPECT_EQ(index.initialAction(policy)->actionId, c.expected);
    }
}

}  // namespace
