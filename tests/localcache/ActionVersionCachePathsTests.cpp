/*
 * Checks how cache paths are put together from a root and ids, and how the root itself is found
 * from an application support folder and a scope. The path tests compare values under "/cache",
 * while the cacheRoot tests need a real temporary directory because that call creates the support
 * folder. Refused ids are observed through one helper that turns the thrown failure into its code,
 * so a test compares plain strings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "localcache/ActionVersionCachePaths.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/PolicyTesting.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
namespace fs = std::filesystem;

namespace {

ActionVersionCachePaths pathsAt(const fs::path& root) {
    return ActionVersionCachePaths{root, DesktopPolicyProvider::fallback()};
}

// Message and details are checked here, so a caller has to compare the code alone. Any other
// exception type passes through and fails the test. The text for a normal return contains brackets
// and a space, so it cannot be taken for the expected code.
std::string pathFailureCode(const std::function<void()>& body) {
    try {
        body();
    } catch (const DesktopBridgeFailure& failure) {
        EXPECT_EQ(failure.message, "Invalid local cache path component");
        EXPECT_FALSE(failure.details.has_value());
        return failure.code;
    }
    return "(no failure)";
}

}  // namespace

TEST(ActionVersionCachePaths, ComposesTheVersionDirectoryAndItsManifest) {
    const auto paths = pathsAt("/cache");
    EXPECT_EQ(paths.actionDirectory("pet-one", "idle_breathe"), fs::path("/cache/pet-one/actions/idle_breathe"));
    EXPECT_EQ(paths.petDirectory("pet-one"), fs::path("/cache/pet-one"));
    const auto version = paths.versionDirectory("pet-one", "idle_breathe", "rev-7");
    EXPECT_EQ(version, fs::path("/cache/pet-one/actions/idle_breathe/rev-7"));
    // The file name is read from the policy, and the literal on the right pins what the fallback
    // policy gives.
    EXPECT_EQ(version / paths.policyProvider.policy.cache.actionVersionManifestFileName,
              fs::path("/cache/pet-one/actions/idle_breathe/rev-7/manifest.json"));
}

TEST(ActionVersionCachePaths, RefusesUnsafeIdsInEveryPosition) {
    const auto paths = pathsAt("/cache");
    const std::vector<std::string> unsafe{"", ".", "..", "a/b", "/abs", "with space", "caf\u00e9", "tab\t", "x\\y"};
    for (const auto& id : unsafe) {
        // One position at a time gets the bad id while the others hold good ones, so a refusal can
        // be blamed on that position.
        EXPECT_EQ(pathFailureCode([&] { paths.actionDirectory(id, "idle"); }), "invalid_cache_component") << id;
        EXPECT_EQ(pathFailureCode([&] { paths.actionDirectory("pet", id); }), "invalid_cache_component") << id;
        EXPECT_EQ(pathFailureCode([&] { paths.versionDirectory("pet", "idle", id); }), "invalid_cache_component") << id;
        EXPECT_EQ(pathFailureCode([&] { paths.petDirectory(id); }), "invalid_cache_component") << id;
    }
}

TEST(ActionVersionCachePaths, AcceptsSafeIdsUnchanged) {
    const auto paths = pathsAt("/cache");
    // "..." passes although "." and ".." are refused above: a name made of dots, or starting with
    // one, is no reason to refuse it.
    for (const std::string id : {"...", ".hidden", "a.b-c_D", "0"}) {
        EXPECT_EQ(paths.actionDirectory(id, id), fs::path("/cache") / id / "actions" / id) << id;
    }
}

TEST(ActionVersionCachePaths, FollowsARenamedActionsDirectory) {
    auto document = plovtern::testing::fallbackPolicyJSON();
    document["cache"]["actionsDirectoryName"] = "moves";
    const ActionVersionCachePaths paths{"/cache",
                                        DesktopPolicyProvider{DesktopPolicy::decodeDocument(document.dump())}};
    EXPECT_EQ(paths.actionDirectory("p", "a"), fs::path("/cache/p/moves/a"));
    EXPECT_EQ(paths.versionDirectory("p", "a", "v"), fs::path("/cache/p/moves/a/v"));
}

TEST(ActionVersionCachePaths, RootDependsOnTheScopeAndCreatesOnlyApplicationSupport) {
    plovtern::testing::TempDirectory temp;
    const auto support = temp / "share";
    const auto& provider = DesktopPolicyProvider::fallback();
    const auto production = ActionVersionCachePaths::cacheRoot(support, provider, DesktopPersistenceScope::production);
    const auto development =
        ActionVersionCachePaths::cacheRoot(support, provider, DesktopPersistenceScope::development);
    // Fatal on purpose, since the lines below dereference both optionals.
    ASSERT_TRUE(production && development);
    EXPECT_EQ(*production, support / "Plovtern" / "Production" / "DesktopCache");
    EXPECT_EQ(*development, support / "Plovtern" / "Development" / "DesktopCache");
    EXPECT_TRUE(fs::is_directory(support));
    // Only the support folder was made. The rest of the returned path is a plan that a later
    // writer has to create.
    EXPECT_FALSE(fs::exists(support / "Plovtern"));
}

TEST(ActionVersionCachePaths, NoRootWhenApplicationSupportCannotBeCreated) {
    plovtern::testing::TempDirectory temp;
    { std::ofstream blocker(temp / "file"); }
    // Here the parent of the support folder is a regular file, and in the next call the support
    // folder itself is one. Both give an empty optional, not an exception.
    EXPECT_EQ(ActionVersionCachePaths::cacheRoot(temp / "file" / "share", DesktopPolicyProvider::fallback(),
                                                 DesktopPersistenceScope::production),
              std::nullopt);
    EXPECT_EQ(ActionVersionCachePaths::cacheRoot(temp / "file", DesktopPolicyProvider::fallback(),
                                                 DesktopPersistenceScope::production),
              std::nullopt);
}

TEST(ActionVersionCachePaths, PolicyNamesAreAppendedAsTheyStand) {
    // The / operator of std::filesystem would drop the left side when the right one is absolute
    // and yield "/etc". The helper keeps the name below the root.
    EXPECT_EQ(appendingPathComponent("/cache", "/etc"), fs::path("/cache/etc"));
    EXPECT_EQ(appendingPathComponent("/cache", "actions"), fs::path("/cache/actions"));
}
