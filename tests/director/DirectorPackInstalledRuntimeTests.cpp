/*
 * Writes complete director packs into temporary folders and checks what loading them returns or
 * throws. Each pack starts as a valid in-memory fixture; faults in its content are made before it
 * is written, while missing files, broken text and symbolic links are made on disk afterwards. The
 * install result is then passed to DirectorPackInstalledRuntime::load, and a failure is flattened
 * to code, message and path for comparison. The table tests build a new folder and pack for each
 * case, so one broken pack cannot affect the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DirectorPackFixture.hpp"
#include "director/DirectorPackInstalledRuntime.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using namespace plovtern::testing::directorpack;
using plovtern::testing::TempDirectory;
using plovtern::testing::writeFile;

// Serves both as the expected value in the tables and as what a load really gave. The path is
// nullopt when the failure carries no details, which is itself checked.
struct Failure {
    std::string code;
    std::string message;
    std::optional<std::string> path;  // details {"path": ...}
};

// Catches only DesktopBridgeFailure; any other exception leaves this function and fails the test
// that called it. If the pack loads after all, a test failure is recorded and an empty Failure is
// returned, so the comparisons that follow fail too.
Failure loadFailure(const DirectorPackInstallResult& result) {
    try {
        (void)DirectorPackInstalledRuntime::load(result);
    } catch (const DesktopBridgeFailure& failure) {
        std::optional<std::string> path;
        if (failure.details) {
            // Details that are an object must hold "path" as text, since the value is dereferenced
            // without a check.
            if (const auto* object = failure.details->object()) path = *object->at("path").string();
        }
        return {failure.code, failure.message, path};
    }
    ADD_FAILURE() << "the pack loaded";
    return {};
}

TEST(DirectorPackInstalledRuntime, AWholePackLoadsForItsPet) {
    TempDirectory folder;
    Pack pack;
    auto result = pack.write(folder / "pack");
    // Changes the install result rather than the pack on disk, so that one action has a prepared
    // sequence. An empty sequence is enough, because its presence is what counts: the runtime is
    // expected to hold exactly one action sequence below.
    result.installedActions[1].preparedFrameSequence = ActionFrameSequence{};
    const auto runtime = DirectorPackInstalledRuntime::load(result);

    EXPECT_EQ(runtime.installResult.manifestURL, result.manifestURL);
    EXPECT_EQ(runtime.manifest.displayName, "Quarne's evening");
    // The three documents are optional members and are dereferenced below, so the test has to stop
    // here if one is absent.
    ASSERT_TRUE(runtime.rules && runtime.screenEffects && runtime.motionTimelines);
    EXPECT_NE(runtime.rules->sequence("greet"), nullptr);
    EXPECT_NE(runtime.motionTimelines->timeline("hop"), nullptr);
    const auto* sparkle = runtime.screenEffects->effect("sparkle");
    ASSERT_NE(sparkle, nullptr);
    ASSERT_TRUE(sparkle->spriteAtlas);
    // The atlas must carry the full location of its image inside this pack's folder, not the path
    // relative to the pack.
    EXPECT_EQ(sparkle->spriteAtlas->asset.fileURL, folder / "pack" / "effects/assets/sparkle.png");
    EXPECT_EQ(sparkle->spriteAtlas->asset.atlas.frameCount, 7);
    EXPECT_EQ(runtime.actionSequences.size(), 1u) << "only the action with loaded frames gives a sequence";

    // The rule graph's actions resolve through the index; an unknown id falls back to the looping action.
    const auto& index = runtime.actionIndex;
    EXPECT_EQ(index.fallbackActionId(), "sit");
    EXPECT_EQ(index.resolve("wave", std::nullopt)->action.actionId, "wave");
    // The short id "sit" finds the action whose full id is "pack/sit", so an id in a rule need not
    // match the full id. Callers should use the id of the resolved action from then on.
    EXPECT_EQ(index.resolve("sit", std::nullopt)->action.actionId, "pack/sit");
    const auto fallback = index.resolve("missing", std::nullopt);
    ASSERT_TRUE(fallback);
    // The flag is what separates a real match from a substitute, as asking for "sit" and asking
    // for "missing" both end at "pack/sit".
    EXPECT_TRUE(fallback->usedFallback);
    EXPECT_EQ(fallback->action.actionId, "pack/sit");
    const auto prepared =
        index.resolveUniqueActions(DirectorRuleStep::actionIds(runtime.rules->sequence("greet")->steps));
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].actionId, "wave");
    ASSERT_TRUE(runtime.manifest.interactionOverrides);
    EXPECT_EQ(index.resolveUniqueActions(runtime.manifest.interactionOverrides->referencedActionIds()).size(), 2u);

    const auto triggers = runtime.rules->manualTriggerSummaries();
    ASSERT_EQ(triggers.size(), 2u);
    EXPECT_EQ(triggers[0].label, "Sit down");
    EXPECT_EQ(triggers[1].label, "Wave到左屏");
    EXPECT_EQ(triggers[1].cooldownMs, 2000);
}

TEST(DirectorPackInstalledRuntime, APackWithoutDocumentsLoadsWithNone) {
    TempDirectory folder;
    Pack pack;
    // The keys of each document are removed together with its object entry and the asset list, so
    // no half-described document is left in the manifest.
    for (const char* key : {"rules", "rulesObject", "screenEffects", "screenEffectsObject", "screenEffectAssets",
                            "motionTimelines", "motionTimelinesObject"}) {
        pack.manifest.erase(key);
    }
    const auto runtime = DirectorPackInstalledRuntime::load(pack.write(folder / "pack"));
    EXPECT_FALSE(runtime.rules);
    EXPECT_FALSE(runtime.screenEffects);
    EXPECT_FALSE(runtime.motionTimelines);
    // The action index does not depend on the three optional documents, so actions still resolve
    // without them.
    EXPECT_EQ(runtime.actionIndex.resolve("wave", std::nullopt)->action.actionId, "wave");
}

// Each way a pack on disk can be broken, with what the load says, in the order the load finds them.
TEST(DirectorPackInstalledRuntime, EachBrokenPackFailsWithItsOwnFailure) {
    struct Case {
        std::string name;
        std::function<void(Pack&)> edit;                    // before writing
        std::function<void(const fs::path&)> afterWriting;  // on the written pack
        Failure expected;
    };
    // Returns a function to be run later on the written pack. The path is captured by value
    // because the argument is gone by the time that function is called.
    const auto remove = [](const std::string& relative) {
        return [relative](const fs::path& pack) { fs::remove(pack / relative); };
    };
    const auto overwrite = [](const std::string& relative, const std::string& text) {
        return [relative, text](const fs::path& pack) { writeFile(pack / relative, text); };
    };
    // Only a missing file reports a path. A manifest holding a bare string is well-formed JSON but
    // still counts as invalid JSON, since a pack document has to be an object.
    const std::vector<Case> cases{
        {"manifest not JSON",
         {},
         overwrite("director-pack.json", "{\"schemaVersion\":"),
         {"invalid_json", "Director pack JSON is invalid", std::nullopt}},
        {"manifest a bare string",
         {},
         overwrite("director-pack.json", "\"director-pack.v1\""),
         {"invalid_json", "Director pack JSON is invalid", std::nullopt}},
        {"manifest invalid",
         [](Pack& p) { p.manifest["delivery"] = "zip"; },
         {},
         {"cache_manifest_schema_invalid", "Director pack manifest constants are unsupported", std::nullopt}},
        {"rules missing",
         {},
         remove("rules/main.rules"),
         {"cache_manifest_missing", "Director rule graph is missing", "rules/main.rules"}},
        {"rules not JSON",
         {},
         overwrite("rules/main.rules", "entrypoints: []"),
         {"invalid_json", "Director pack JSON is invalid", std::nullopt}},
        {"rules invalid",
         [](Pack& p) { p.rules["schemaVersion"] = "director-rules.v2"; },
         {},
         {"cache_manifest_schema_invalid", "Director rule graph constants are unsupported", std::nullopt}},
        {"effects file missing before any asset",
         {},
         [](const fs::path& pack) {
             // Both the effects file and its asset are removed, so the message shows that the
             // effects file is looked for first.
             fs::remove(pack / "effects/screen.json");
             fs::remove(pack / "effects/assets/sparkle.png");
         },
         {"cache_manifest_missing", "Director screen effects file is missing", "effects/screen.json"}},
        {"second of three assets missing",
         [](Pack& p) {
             p.manifest["screenEffectAssets"] = {asset("a1", "effects/assets/a1.png"),
                                                 asset("a2", "effects/assets/a2.webp"),
                                                 asset("a3", "effects/assets/a3.png")};
             // Points the effect at one of the new assets, so the effects document stays valid and
             // the missing files are the only fault. With a2 and a3 both gone, the failure names
             // a2, the first missing one in manifest order.
             p.screenEffects["effects"][0]["atlas"]["assetId"] = "a1";
         },
         [](const fs::path& pack) {
             fs::remove(pack / "effects/assets/a2.webp");
             fs::remove(pack / "effects/assets/a3.png");
         },
         {"cache_manifest_missing", "Director screen effect asset is missing", "effects/assets/a2.webp"}},
        {"effects invalid",
         [](Pack& p) { p.screenEffects["effects"][0]["atlas"]["assetId"] = "nothing"; },
         {},
         {"cache_manifest_schema_invalid", "Director screen effect sprite atlas asset is invalid", std::nullopt}},
        {"timelines missing",
         {},
         remove("motion/timelines.json"),
         {"cache_manifest_missing", "Director motion timelines file is missing", "motion/timelines.json"}},
        {"timelines invalid",
         [](Pack& p) { p.motionTimelines["timelines"][0]["durationMs"] = 0; },
         {},
         {"cache_manifest_schema_invalid", "Director motion timeline is invalid", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory folder;
        Pack pack;
        // Either step may be an empty std::function, and calling one would throw, hence the tests.
        // The edit has to come before the write to reach the disk, and the later step before the
        // load.
        if (c.edit) c.edit(pack);
        const auto result = pack.write(folder / "pack");
        if (c.afterWriting) c.afterWriting(folder / "pack");
        const auto failure = loadFailure(result);
        EXPECT_EQ(failure.code, c.expected.code);
        EXPECT_EQ(failure.message, c.expected.message);
        EXPECT_EQ(failure.path, c.expected.path);
    }
}

TEST(DirectorPackInstalledRuntime, AMissingManifestIsAFileError) {
    TempDirectory folder;
    DirectorPackInstallResult result;
    result.manifestURL = folder / "pack" / "director-pack.json";
    // The folder is created so that only the manifest file is missing. This case comes out as a
    // filesystem_error and not as a DesktopBridgeFailure, so a caller has to be ready for both.
    fs::create_directories(folder / "pack");
    EXPECT_THROW((void)DirectorPackInstalledRuntime::load(result), fs::filesystem_error);
}

// A link anywhere in the pack is refused, even one the manifest does not name: a named file must not be able to
// lead out of the pack, and a folder link on the way to one would.
TEST(DirectorPackInstalledRuntime, ALinkAnywhereInThePackIsRefused) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& pack, const fs::path& outside)> link;
        std::string path;
    };
    // Where a link replaces a file or folder, its target holds matching content, so the refusal
    // can only come from the link itself. For a linked folder the reported path is the link,
    // "effects", and not a file beneath it.
    const std::vector<Case> cases{
        {"rules file",
         [](const fs::path& pack, const fs::path& outside) {
             fs::remove(pack / "rules/main.rules");
             fs::create_symlink(outside / "rules.json", pack / "rules/main.rules");
         },
         "rules/main.rules"},
        {"effects folder",
         [](const fs::path& pack, const fs::path& outside) {
             fs::remove_all(pack / "effects");
             fs::create_directory_symlink(outside, pack / "effects");
         },
         "effects"},
        {"unnamed file",
         [](const fs::path& pack, const fs::path& outside) {
             fs::create_symlink(outside / "rules.json", pack / "notes.txt");
         },
         "notes.txt"},
        {"manifest",
         [](const fs::path& pack, const fs::path& outside) {
             fs::rename(pack / "director-pack.json", outside / "director-pack.json");
             fs::create_symlink(outside / "director-pack.json", pack / "director-pack.json");
         },
         "director-pack.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory folder;
        const auto outside = folder / "outside";
        fs::create_directories(outside);
        Pack pack;
        writeFile(outside / "rules.json", pack.rules.dump());
        const auto result = pack.write(folder / "pack");
        fs::create_directories(outside / "assets");
        // Copies the written effects folder, with its subfolders, to the outside folder that the
        // "effects" link will lead to. This has to happen after the pack is written and before the
        // link step removes the original.
        fs::copy(folder / "pack" / "effects", outside, fs::copy_options::recursive);
        c.link(folder / "pack", outside);
        const auto failure = loadFailure(result);
        EXPECT_EQ(failure.code, "director_pack_link_refused");
        EXPECT_EQ(failure.message, "Director pack contains a symbolic link");
        EXPECT_EQ(failure.path, c.path);
    }
}

}  // namespace
}  // namespace plovtern
