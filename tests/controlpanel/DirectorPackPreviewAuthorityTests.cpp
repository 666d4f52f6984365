/*
 * Tests how the preview of a director pack is derived from what lies in the cache. A fixture
 * installs a pack on disk, and a test may then damage its state file, manifests or frames before
 * asking for a snapshot. A good pack gives a snapshot with frame sequences, an action order, a
 * default action and a token, which a registry turns into a summary of page URLs. A pack that
 * cannot be used gives no snapshot, and the choice of the default action is also tested alone,
 * without files.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/DirectorCacheTesting.hpp"
#include "preview/DirectorPackPreviewAuthority.hpp"
#include "preview/LocalPreviewRegistry.hpp"
#include "platform/FileSystem.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using testing::DirectorPackCacheFixture;
using testing::directorinstall::PackRecipe;

const std::string pet = "pet-7";

// Wraps a pack cache on disk and gives access to its install state, both to read the expected
// values and to break them.
struct PreviewFixture {
    DirectorPackCacheFixture cache;

    // Builds a new authority on each call, so an answer reflects the files as they are now and not
    // something an earlier object remembered.
    DirectorPackPreviewAuthority authority() const {
        return DirectorPackPreviewAuthority{cache.paths(), DesktopPolicyProvider::fallback()};
    }
    // Reads the record back from the state file, so the expected token uses the values really
    // stored. It throws when the pet is absent, which ends the test instead of comparing against
    // an empty record.
    DirectorPackInstallStateRecord record(const std::string& petId = pet) const {
        for (const auto& r : DirectorPackInstallStateIndex::decode(readFile(cache.paths().stateFileURL())).pets) {
            if (r.petId == petId) return r;
        }
        throw std::out_of_range("no record");
    }
    // Decodes the whole index, lets the caller change it and writes it back, so the file stays
    // well formed and a case fails for its edited value, not for broken syntax.
    void editState(const std::function<void(DirectorPackInstallStateIndex&)>& edit) const {
        auto index = DirectorPackInstallStateIndex::decode(readFile(cache.paths().stateFileURL()));
        edit(index);
        writeAtomically(cache.paths().stateFileURL(), index.encoded());
    }
};

TEST(DirectorPackPreviewAuthority, BuildsSequencesTokenAndSummaryFromTheActivePack) {
    PreviewFixture f;
    f.cache.cachePack(PackRecipe{}, pet);  // actions wave, sit; fallback sit; three frames each
    const auto snapshot = f.authority().snapshot(pet);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(f.authority().hasInstalledPack(pet));

    const auto record = f.record();
    // The token joins the pack version, the record's update time, the manifest hash or "none", and
    // the action versions in manifest order. A change in one of these gives a different token, so
    // it can tell a stale summary from a current one.
    EXPECT_EQ(snapshot->token, "director-pack:dv_1:" + record.updatedAt + ":" +
                                   record.manifestSha256.value_or("none") + ":wave=wave_v1,sit=sit_v1");
    EXPECT_EQ(snapshot->actionOrder, (std::vector<std::string>{"wave", "sit"}));
    EXPECT_EQ(snapshot->defaultActionId, "sit");  // no idle action: the pack's fallback
    ASSERT_EQ(snapshot->sequences.size(), 2u);
    const auto& wave = snapshot->sequences.at("wave");
    EXPECT_EQ(wave.frameURLs.size(), 3u);
    // The source id carries the pack version as well as the action, so wave in dv_1 and wave in
    // another version do not share an id.
    EXPECT_EQ(wave.sourceActionId, "director:dv_1:wave");
    EXPECT_EQ(wave.sourceActionVersionId, "dv_1");
    for (const auto& frame : wave.frameURLs) EXPECT_TRUE(fs::exists(frame)) << frame;

    LocalPreviewRegistry registry(DesktopPolicyProvider::fallback());
    const auto summary = snapshot->summary(registry);
    EXPECT_EQ(summary.petId, pet);
    ASSERT_EQ(summary.actions.size(), 2u);
    // The idle preview is the default action's own entry, with the same URLs and frame rate.
    EXPECT_EQ(summary.idleFrameURLs, summary.actions.at("sit").frameURLs);
    EXPECT_EQ(summary.idleFps, summary.actions.at("sit").fps);
    ASSERT_EQ(summary.actions.at("wave").frameURLs.size(), 3u);
    // The page gets tokens, and each token leads back to its frame file.
    const std::string& url = summary.actions.at("wave").frameURLs[0];
    const std::string prefix = "plovtern-preview://frame/";
    ASSERT_TRUE(url.starts_with(prefix));
    // What follows the prefix must hold no slash, so the token stays one path segment.
    EXPECT_EQ(url.find('/', prefix.size()), std::string::npos);
    EXPECT_EQ(summary, snapshot->summary(registry));  // stable tokens

    // A snapshot whose default action has no sequence shows the first action in manifest order.
    auto withoutDefault = *snapshot;
    // The copy is changed, not the snapshot. The first action in the manifest is wave, so its
    // frames are expected in place of sit's.
    withoutDefault.defaultActionId = "gone";
    EXPECT_EQ(withoutDefault.summary(registry).idleFrameURLs, summary.actions.at("wave").frameURLs);
}

TEST(DirectorPackPreviewAuthority, AnswersNothingForEveryUnusableCacheState) {
    struct Case {
        const char* name;
        std::function<void(PreviewFixture&)> arrange;
        // The two questions differ. A pack counts as installed when the state file lists its
        // active version, even if its manifest cannot be parsed, while a snapshot also needs
        // matching manifests and all the frames.
        bool stillHasInstalledPack;
    };
    const Case cases[] = {
        {"no install state file", [](PreviewFixture&) {}, false},
        {"no record for the pet",
         [](PreviewFixture& f) {
             PackRecipe recipe;
             recipe.petId = "someone-else";
             f.cache.cachePack(recipe, "someone-else");
         },
         false},
        {"active version not installed",
         [](PreviewFixture& f) {
             f.cache.cachePack(PackRecipe{}, pet);
             // The record stays and the pack is still on disk, but dv_9 is not among the installed
             // versions.
             f.editState([](auto& index) { index.pets[0].activeVersionId = "dv_9"; });
         },
         false},
        {"manifest names another pet",
         [](PreviewFixture& f) {
             PackRecipe recipe;
             // The state file still says pet-7, so the mismatch shows up when the manifest is
             // read.
             recipe.edit = [](auto& manifest) { manifest["scope"]["targetPetId"] = "pet-8"; };
             f.cache.cachePack(recipe, pet);
         },
         true},
        {"extracted action manifest names another action",
         [](PreviewFixture& f) {
             f.cache.cachePack(PackRecipe{}, pet);
             const auto file = f.cache.paths().installedActionDirectory(pet, "dv_1", "sit") /
                               DesktopPolicyProvider::fallback().policy.cache.actionVersionManifestFileName;
             auto manifest = nlohmann::json::parse(readFile(file));
             // The file lies in sit's directory but now claims to be wave, and wave itself is
             // intact. One wrong action is enough to lose the whole snapshot.
             manifest["actionId"] = "wave";
             writeAtomically(file, manifest.dump());
         },
         true},
        {"a frame file is gone",
         [](PreviewFixture& f) {
             f.cache.cachePack(PackRecipe{}, pet);
             const auto sequenceDirectory =
                 f.cache.paths().installedActionDirectory(pet, "dv_1", "sit");
             for (const auto& entry : fs::recursive_directory_iterator(sequenceDirectory)) {
                 if (entry.path().extension() == ".webp" || entry.path().extension() == ".png") {
                     fs::remove(entry.path());
                     // One missing frame out of sit's three is enough for the case. Leaving the
                     // loop here also avoids walking on through a directory that was just changed.
                     break;
                 }
             }
         },
         true},
        {"manifest is not JSON",
         [](PreviewFixture& f) {
             f.cache.cachePack(PackRecipe{}, pet);
             writeAtomically(f.cache.paths().manifestURL(pet, "dv_1"), "{not json");
         },
         true},
        {"active version id from the state file leaves the cache",
         [](PreviewFixture& f) {
             f.cache.cachePack(PackRecipe{}, pet);
             // Both ids change together. With the active one alone, this would repeat the case of
             // a version that is not installed and never test the path.
             f.editState([](auto& index) {
                 index.pets[0].activeVersionId = "../escape";
                 index.pets[0].installedVersions[0].versionId = "../escape";
             });
             // Even a manifest waiting at the place the id points to is never reached.
             // root / pet-7 / ../escape is root / escape.
             const auto outside = f.cache.paths().rootDirectory / "escape/extracted";
             fs::create_directories(outside);
             fs::copy_file(f.cache.paths().manifestURL(pet, "dv_1"), outside / "director-pack.json");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own cache, so damage done by one does not reach the next.
        PreviewFixture f;
        c.arrange(f);
        EXPECT_EQ(f.authority().snapshot(pet), std::nullopt);
        EXPECT_EQ(f.authority().hasInstalledPack(pet), c.stillHasInstalledPack);
    }
}

TEST(DirectorPackPreviewAuthority, ChoosesTheIdleActionThenTheFallbackThenTheFirst) {
    struct Case {
        std::vector<std::string> actions;
        std::optional<std::string> fallback;
        std::set<std::string> installed;
        std::optional<std::string> expected;
    };
    // An installed idle action wins over the fallback and over earlier actions: rest/idle_2 is
    // taken although walk comes first and jump is the fallback. Without one, the installed
    // fallback is used, then the first installed action in manifest order. With nothing installed
    // there is no answer.
    const Case cases[] = {
        {{"walk", "rest/idle_2", "jump"}, "jump", {"walk", "rest/idle_2", "jump"}, "rest/idle_2"},
        {{"walk", "jump"}, "jump", {"walk", "jump"}, "jump"},
        {{"walk", "jump"}, std::nullopt, {"walk", "jump"}, "walk"},
        {{"walk", "Idle"}, "walk", {"walk", "Idle"}, "Idle"},
        {{"walk", "sleepy_idle"}, std::nullopt, {"walk", "sleepy_idle"}, "sleepy_idle"},
        {{"walk", "idle"}, "jump", {"walk"}, "walk"},  // neither the idle nor the fallback is installed
        {{"idler", "walk"}, std::nullopt, {"idler", "walk"}, "idler"},  // "idler" is not idle: first wins
        {{"walk"}, std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        DirectorPackManifestPayload manifest;
        // The choice needs just the action ids, their order and the fallback, so the rest of the
        // manifest is left at its defaults.
        for (const auto& id : c.actions) {
            DirectorPackManifestActionPayload action;
            action.actionId = id;
            manifest.actions.push_back(action);
        }
        manifest.fallbackActionId = c.fallback;
        EXPECT_EQ(DirectorPackPreviewAuthority::previewActionId(manifest, c.installed), c.expected);
    }
    // The last path segment decides. The trailing slash is ignored, which leaves IDLE_x, and case
    // does not matter. In idle/walk the last segment is walk, so the idle before it does not
    // count.
    EXPECT_TRUE(DirectorPackPreviewAuthority::isIdleActionId("a/b/IDLE_x/"));
    EXPECT_FALSE(DirectorPackPreviewAuthority::isIdleActionId("idle/walk"));
}

}  // namespace
}  // namespace plovtern
