/*
 * Checks how the cache turns pet, version, action and digest strings into paths. Names follow one
 * of two rules: action ids, digests, extensions and the names used for staging and downloads are
 * rewritten into a single path component, while ids that name a pack folder are refused with
 * invalid_cache_component. Many tests only compare path values under a root that need not exist,
 * and those that touch the disk work in a TempDirectory. The default root is tested apart from the
 * rest, for where the scope folder goes and for what the call creates or throws.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "director_install/DirectorPackCachePaths.hpp"
#include "director_install/DirectorPackInstallStateStore.hpp"
#include "localcache/ActionVersionCachePaths.hpp"
#include "platform/FileSystem.hpp"
#include "support/FailureTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;
using testing::TempDirectory;

// Pairs a root with the fallback policy. A test that needs other rules has to edit its own copy of
// the provider and build the paths from that.
DirectorPackCachePaths pathsAt(const fs::path& root) { return {root, DesktopPolicyProvider::fallback()}; }

TEST(DirectorPackCachePathsTest, LocalComponentKeepsLettersMarksNumbersAndRewritesEveryOtherScalar) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Replacement goes by scalar, not by byte: the flag is eight bytes but two scalars, so it
    // becomes two underscores. Dots are kept, so "../../etc" loses only its slashes and ends as
    // one component that cannot climb. The "\xFF" literal is split because a hex escape would take
    // the following b as another digit, and the last case passes a length because the string would
    // otherwise end at its null.
    const std::vector<Case> cases = {
        {"", "_"},
        {"a/b", "a_b"},
        {"a b", "a_b"},
        {"a:b", "a_b"},
        {"Pet-01.v2_final", "Pet-01.v2_final"},
        {"小猫", "小猫"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},             // precomposed é
        {"cafe\xCC\x81", "cafe\xCC\x81"},           // e followed by a combining acute: a mark
        {"\xD9\xA3\xE2\x85\xA7", "\xD9\xA3\xE2\x85\xA7"},  // Arabic-Indic three, Roman numeral eight
        {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", "__"},  // a flag: two regional indicator scalars
        {"../../etc", ".._.._etc"},
        {"\\x", "_x"},
        {"a\xFF" "b", "a_b"},                        // a byte that is not UTF-8
        {std::string("a\0b", 3), "a_b"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(DirectorPackCachePaths::localActionComponent(input), expected) << "input: " << input;
    }
}

TEST(DirectorPackCachePathsTest, ObjectURLUsesTheLowerCaseDigestAndKeepsTheExtensionCase) {
    TempDirectory temp;
    const auto paths = pathsAt(temp / "root");
    const auto objects = temp / "root" / "objects" / "sha256";
    // Lower-casing makes both spellings of a digest name one file. The extension is left alone, so
    // PNG and png would be different names.
    EXPECT_EQ(paths.objectURL("ABCDEF0123", "json"), objects / "abcdef0123.json");
    EXPECT_EQ(paths.objectURL("abcdef0123", "PNG"), objects / "abcdef0123.PNG");
    EXPECT_EQ(paths.objectURL("abc", ""), objects / "abc._");
    // Digest and extension are rewritten separately: "../abc" gives ".._abc" and "x/y" gives
    // "x_y", so the object still lies directly in the objects folder.
    EXPECT_EQ(paths.objectURL("../abc", "x/y"), objects / ".._abc.x_y");
    EXPECT_EQ(paths.objectURL("abc", "json").parent_path(), paths.objectsDirectory());
}

TEST(DirectorPackCachePathsTest, PackDirectoryJoinsSafePetAndVersionIds) {
    const auto paths = pathsAt("/cache/director-packs");
    EXPECT_EQ(paths.packDirectory("pet_1", "v-2.0"), fs::path("/cache/director-packs/pet_1/v-2.0"));
    EXPECT_EQ(paths.manifestURL("pet_1", "v-2.0"),
              fs::path("/cache/director-packs/pet_1/v-2.0/extracted/director-pack.json"));
}

TEST(DirectorPackCachePathsTest, PackDirectoryRefusesIdsTheSafeComponentRuleRejects) {
    const auto paths = pathsAt("/cache/director-packs");
    // This rule is narrower than the one for action components: "caf\xC3\xA9" passes there
    // unchanged, and a space is merely rewritten, but here both are refused.
    const std::vector<std::string> refused = {"", ".", "..", "a/b", "/abs", "with space", "caf\xC3\xA9", "a\\b"};
    for (const auto& id : refused) {
        // Each bad id is tried once as the pet and once as the version, with a good partner, so a
        // check left out for either position shows up.
        for (const auto& [pet, version] : {std::pair{id, std::string("v1")}, std::pair{std::string("pet"), id}}) {
            const auto failure = failureOf([&, pet = pet, version = version] { (void)paths.packDirectory(pet, version); });
            EXPECT_EQ(failure.code, "invalid_cache_component") << "pet: " << pet << " version: " << version;
            EXPECT_EQ(failure.message, "Invalid local cache path component");
            EXPECT_FALSE(failure.details.has_value());
        }
    }
}

TEST(DirectorPackCachePathsTest, PackDirectoryHonoursThePolicysForbiddenComponents) {
    auto provider = DesktopPolicyProvider::fallback();
    // The provider is a copy, so the shared fallback policy stays as it is. The new entry is made
    // of plain letters, so its characters cannot be what gets it refused.
    provider.policy.cache.forbiddenComponents.push_back("reserved");
    const DirectorPackCachePaths paths{"/cache/director-packs", provider};
    EXPECT_EQ(failureOf([&] { (void)paths.packDirectory("reserved", "v1"); }).code, "invalid_cache_component");
    EXPECT_EQ(failureOf([&] { (void)paths.packDirectory("pet", "reserved"); }).code, "invalid_cache_component");
    EXPECT_EQ(paths.packDirectory("pet", "v1"), fs::path("/cache/director-packs/pet/v1"));
}

TEST(DirectorPackCachePathsTest, EveryNameOfTheLayoutLiesWhereReadersExpectIt) {
    const fs::path root = "/cache/director-packs";
    const auto paths = pathsAt(root);
    const auto uuid = std::string("5F0C2D8E-1A2B-4C3D-8E9F-0123456789AB");
    // Lies outside the root on purpose: the static staging helpers build on the folder they are
    // given, not on the cache root.
    const fs::path staging = "/elsewhere/staging";
    // Digest case differs by place: "ABC" becomes "abc" under extracted-actions/sha256 but stays
    // "ABC" in the staging name. Download folders accept "my pet" and rewrite it, although
    // packDirectory would refuse the same id.
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        {paths.stateFileURL(), root / "install-state.v1.json"},
        {paths.petDirectory("pet"), root / "pet"},
        {paths.packArchiveURL("pet", "v1"), root / "pet/v1/director-pack.zip"},
        {paths.extractedDirectory("pet", "v1"), root / "pet/v1/extracted"},
        {paths.installedActionDirectory("pet", "v1", "wave/left"), root / "pet/v1/extracted/.installed-actions/wave_left"},
        {paths.extractedActionDirectory("ABC"), root / "extracted-actions/sha256/abc"},
        {paths.defaultStagingRootDirectory(), root / ".staging"},
        {paths.downloadDirectory("my pet", "v 1"), root / ".staging/downloads/my_pet/v_1"},
        {paths.petDownloadsDirectory("my pet"), root / ".staging/downloads/my_pet"},
        {DirectorPackCachePaths::stagingDirectory(staging, "v/1", uuid), staging / ("v_1-" + uuid)},
        {DirectorPackCachePaths::stagingObjectURL(staging, "obj 1", uuid, "png"),
         staging / "objects" / ("obj_1-" + uuid + ".png")},
        {DirectorPackCachePaths::stagingExtractedActionDirectory(staging, "ABC", uuid),
         staging / "extracted-actions" / ("ABC-" + uuid)},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// A pet's pack folder sits beside the entries the root keeps for itself, and the root sits in the local cache root
// beside the pets' folders there: no pet id may name any of them, whatever the layout calls them.
TEST(DirectorPackCachePathsTest, NoPetIdNamesAnEntryTheRootOrTheLocalCacheRootKeepsForItself) {
    TempDirectory temp;
    const auto& provider = DesktopPolicyProvider::fallback();
    const auto root =
        DirectorPackCachePaths::defaultRootDirectory(temp.path(), provider, DesktopPersistenceScope::production);
    const auto localCacheRoot =
        ActionVersionCachePaths::cacheRoot(temp.path(), provider, DesktopPersistenceScope::production);
    ASSERT_TRUE(localCacheRoot);
    // This is why the root's own folder name is among the entries below: it sits where a pet's
    // folder would sit in the local cache root.
    ASSERT_EQ(root.parent_path(), *localCacheRoot);
    const auto paths = pathsAt(root);
    // Gives the first component below the root, by text alone. The downloads folder
    // .staging/downloads therefore yields ".staging", the name a pet id would collide with.
    const auto entryOfRoot = [&root](const fs::path& path) { return path.lexically_relative(root).begin()->string(); };
    // The copies a damaged state file is kept as, a first and a second damage.
    fs::create_directories(root);
    const auto firstCopy = keepCorruptStoreFileAside(paths.stateFileURL(), "{damaged");
    const auto secondCopy = keepCorruptStoreFileAside(paths.stateFileURL(), "{damaged again");
    ASSERT_FALSE(firstCopy.failure || secondCopy.failure);

    const std::vector<std::string> entries = {
        root.filename().string(),
        entryOfRoot(paths.stateFileURL()),
        entryOfRoot(DirectorPackInstallStateStore(paths.stateFileURL()).recoveredMarkerURL()),
        entryOfRoot(firstCopy.aside),
        entryOfRoot(secondCopy.aside),
        entryOfRoot(paths.objectsDirectory()),
        entryOfRoot(paths.extractedActionsDirectory()),
        entryOfRoot(paths.defaultStagingRootDirectory()),
        entryOfRoot(paths.downloadsDirectory()),
    };
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry);
        // The policy's answer alone would not show that the path functions ask for it, so both are
        // checked.
        EXPECT_FALSE(provider.isSafePetCacheComponent(entry));
        EXPECT_EQ(failureOf([&] { (void)paths.petDirectory(entry); }).code, "invalid_cache_component");
        EXPECT_EQ(failureOf([&] { (void)paths.packDirectory(entry, "v1"); }).code, "invalid_cache_component");
    }
    // An ordinary id still passes, so the refusals above do not come from a function that refuses
    // everything.
    EXPECT_EQ(paths.petDirectory("pet_1"), root / "pet_1");
}

TEST(DirectorPackCachePathsTest, DefaultRootPutsTheScopeBeforeTheCacheFolderAndCreatesOnlyApplicationSupport) {
    TempDirectory temp;
    // Does not exist yet, so finding it as a directory below shows that the calls made it.
    const auto support = temp / "Application Support";
    const auto& provider = DesktopPolicyProvider::fallback();
    const auto production =
        DirectorPackCachePaths::defaultRootDirectory(support, provider, DesktopPersistenceScope::production);
    const auto development =
        DirectorPackCachePaths::defaultRootDirectory(support, provider, DesktopPersistenceScope::development);
    EXPECT_EQ(production, support / "Plovtern" / "Production" / "DesktopCache" / "director-packs");
    EXPECT_EQ(development, support / "Plovtern" / "Development" / "DesktopCache" / "director-packs");
    EXPECT_TRUE(fs::is_directory(support));
    // The returned root is only a name at this point; whoever writes into it has to create its
    // folders first.
    EXPECT_TRUE(fs::is_empty(support));

    // Every path of the two scopes lies below its own root, so they never share a cache.
    const auto productionObject = pathsAt(production).objectURL("abc", "json");
    EXPECT_EQ(productionObject.lexically_relative(support).begin()->string(), "Plovtern");
    EXPECT_NE(pathsAt(development).objectURL("abc", "json"), productionObject);
}

TEST(DirectorPackCachePathsTest, DefaultRootPutsTheScopeBeforeTheLastComponentOfANestedCacheName) {
    TempDirectory temp;
    auto provider = DesktopPolicyProvider::fallback();
    provider.policy.cache.applicationSupportDirectoryName = "Plovtern";
    provider.policy.cache.desktopCacheDirectoryName = "x/y";
    // The scope goes between the two parts of "x/y", giving x/Development/y. With a name of one
    // part it comes directly before that part.
    EXPECT_EQ(DirectorPackCachePaths::defaultRootDirectory(temp.path(), provider, DesktopPersistenceScope::development),
              temp / "Plovtern" / "x" / "Development" / "y" / "director-packs");
}

TEST(DirectorPackCachePathsTest, DefaultRootFailsWhenApplicationSupportCannotBeCreated) {
    TempDirectory temp;
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the first call.
    std::ofstream(temp / "file") << "not a folder";
    EXPECT_THROW((void)DirectorPackCachePaths::defaultRootDirectory(temp / "file", DesktopPolicyProvider::fallback(),
                                                                     DesktopPersistenceScope::production),
                 fs::filesystem_error);
    // Here a regular file stands in place of a parent folder, not of the support folder itself.
    EXPECT_THROW((void)DirectorPackCachePaths::defaultRootDirectory(temp / "file" / "below",
                                                                     DesktopPolicyProvider::fallback(),
                                                                     DesktopPersistenceScope::production),
                 fs::filesystem_error);
}

}  // namespace
}  // namespace plovtern
