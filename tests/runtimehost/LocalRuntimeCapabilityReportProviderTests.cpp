/*
 * These tests write pets into a temporary cache folder, build a provider over it with a chosen
 * policy, and compare the capability report with the expected JSON. A successful report splits the
 * actions bound by the manifest into available and unavailable ones, evaluates the policy's rules
 * against the available ones, and lays the result over the caller's fallback. When the manifest or
 * an installed version cannot be read, the fallback comes back untouched. The JSON cache belongs
 * to the fixture and is shared by its providers, so a test that rewrites files must invalidate it
 * before asking again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtimehost/JSONValueTesting.hpp"
#include "runtimehost/LocalRuntimeCapabilityReportProvider.hpp"
#include "runtimehost/LocalStateTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::installManifestBinding;
using testing::jsonOf;
using testing::valueOf;
using testing::writeFile;
using testing::writeInstalledVersion;
using Condition = policy::RuntimeCapabilityCondition;

// Providers built here hold a pointer to jsonCache and must not outlive the fixture. googletest
// creates a new fixture for each test, so no files or cached entries carry over from one test to
// another.
class LocalRuntimeCapabilityReportProviderTest : public ::testing::Test {
protected:
    plovtern::testing::TempDirectory root;
    LocalJSONFileCache jsonCache;

    // The compiled-in policy with the given capability rules.
    static DesktopPolicyProvider policyWith(std::vector<policy::RuntimeCapabilityRule> rules) {
        // A local provider is changed, so the rules of one test do not leak into the fallback
        // policy that makeProvider uses for the paths.
        DesktopPolicyProvider provider = DesktopPolicyProvider::fallback();
        provider.policy.runtimeCapabilities.rules = std::move(rules);
        return provider;
    }

    LocalRuntimeCapabilityReportProvider makeProvider(const DesktopPolicyProvider& policy) {
        const auto& fallback = DesktopPolicyProvider::fallback();
        // The cache and the index builder get the compiled-in policy, and only the report provider
        // gets the policy under test. Changing rules or field names therefore cannot move the
        // files that writePet has laid out.
        auto cache = std::make_shared<LocalActionVersionCache>(
            LocalActionVersionCache{ActionVersionCachePaths{root.path(), fallback}, &jsonCache, fallback});
        return {cache, InstalledPetRuntimeIndexBuilder{ActionVersionCachePaths{root.path(), fallback}, fallback},
                policy};
    }

    // A pet whose manifest binds `listed`, of which only `installed` are on disk.
    void writePet(const std::string& petId, const std::vector<std::string>& listed,
                  const std::vector<std::string>& installed) {
        // Files are only added, so a pet written earlier under the same id has to be removed
        // first, or its installed versions would remain. Each version is named after its action,
        // for example wave_v1 for wave.
        writeFile(root / petId / "install-manifest.json", installManifestBinding(listed).dump());
        for (const auto& action : installed) writeInstalledVersion(root / petId, action, action + "_v1");
    }
};

// With idle and walk_left installed, walk holds because one of its two actions is enough. The
// empty lists mark the edges: any of no actions is false, all of no groups is true, and an empty
// group can never be met, so emptyGroup is false although idle is there.
TEST_F(LocalRuntimeCapabilityReportProviderTest, ReportListsInstalledAndMissingActionsAndEvaluatesTheRules) {
    writePet("pet_a", {"wave", "idle", "walk_left"}, {"idle", "walk_left"});
    const auto provider = makeProvider(policyWith({
        {"walk", Condition::requiresAnyAction({"walk_left", "walk_right"})},
        {"walkRight", Condition::requiresAnyAction({"walk_right"})},
        {"noneListed", Condition::requiresAnyAction({})},
        {"pounce", Condition::requiresAllActionGroups({{"toy_pounce_left"}, {"toy_pounce_right"}})},
        {"noGroups", Condition::requiresAllActionGroups({})},
        {"emptyGroup", Condition::requiresAllActionGroups({{"idle"}, {}})},
        {"anything", Condition::anyAvailableAction()},
        {"fixed", Condition::constant(true)},
        {"fixed", Condition::constant(false)},  // a later rule with the same key wins
    }));

    // Shares two keys with the report to show that they are replaced, stale action included, while
    // the unrelated custom key survives.
    const auto fallback = valueOf({{"rendererKind", "old"}, {"availableActions", {"stale"}}, {"custom", 7}});
    const auto report = provider.capabilityReport("pet_a", fallback);

    EXPECT_EQ(jsonOf(report), (json{{"rendererKind", "frame2d"},
                                    {"availableActions", {"idle", "walk_left"}},
                                    {"unavailableActions", {"wave"}},
                                    {"custom", 7},
                                    {"capabilities",
                                     {{"walk", true},
                                      {"walkRight", false},
                                      {"noneListed", false},
                                      {"pounce", false},
                                      {"noGroups", true},
                                      {"emptyGroup", false},
                                      {"anything", true},
                                      {"fixed", false}}}}));
}

// Idle is bound but never installed, so it is unavailable in each case. With only the left pounce
// present, the second group has no match and pounce is false, while anything needs just one
// available action and stays true.
TEST_F(LocalRuntimeCapabilityReportProviderTest, CapabilitiesFollowWhatIsInstalled) {
    const auto policy = policyWith({
        {"pounce", Condition::requiresAllActionGroups({{"toy_pounce_left"}, {"toy_pounce_right"}})},
        {"anything", Condition::anyAvailableAction()},
    });
    struct Case {
        const char* name;
        std::vector<std::string> installed;
        json capabilities;
        json unavailable;
    };
    const std::vector<Case> cases = {
        {"both pounces", {"toy_pounce_left", "toy_pounce_right"}, {{"pounce", true}, {"anything", true}},
         {"idle"}},
        {"one pounce", {"toy_pounce_left"}, {{"pounce", false}, {"anything", true}}, {"idle", "toy_pounce_right"}},
        {"nothing installed", {}, {{"pounce", false}, {"anything", false}},
         {"idle", "toy_pounce_left", "toy_pounce_right"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(root / "pet_b");
        // The cache outlives each round of the loop, so entries read for the previous case are
        // dropped before the same paths are written again.
        jsonCache.invalidateUnder(root.path());
        writePet("pet_b", {"idle", "toy_pounce_left", "toy_pounce_right"}, testCase.installed);

        const auto report = jsonOf(makeProvider(policy).capabilityReport("pet_b", JSONValue()));
        EXPECT_EQ(report.at("capabilities"), testCase.capabilities);
        EXPECT_EQ(report.at("unavailableActions"), testCase.unavailable);
    }
}

TEST_F(LocalRuntimeCapabilityReportProviderTest, TheFieldNamesAndRendererComeFromThePolicy) {
    writePet("pet_a", {"idle"}, {"idle"});
    auto policy = policyWith({{"anything", Condition::anyAvailableAction()}});
    // A reference into the local policy, so the edits below reach the provider because they are
    // made before makeProvider is called.
    auto& section = policy.policy.runtimeCapabilities;
    section.rendererKind = "frame3d";
    section.availableActionsFieldName = "playable";
    section.unavailableActionsFieldName = "missing";
    section.capabilitiesFieldName = "granted";

    // A fallback that is not an object contributes nothing.
    EXPECT_EQ(jsonOf(makeProvider(policy).capabilityReport("pet_a", JSONValue("not a report"))),
              (json{{"rendererKind", "frame3d"},
                    {"playable", {"idle"}},
                    {"missing", json::array()},
                    {"granted", {{"anything", true}}}}));
}

// The fallback carries a sleep capability that no rule defines and an extra null field. A report
// that was only partly merged before the failure would differ from it and fail the comparison.
TEST_F(LocalRuntimeCapabilityReportProviderTest, AnyFailureOnTheWayGivesTheFallbackUnchanged) {
    const auto fallback = valueOf({{"rendererKind", "frame2d"},
                                   {"availableActions", {"idle"}},
                                   {"unavailableActions", json::array()},
                                   {"capabilities", {{"sleep", true}}},
                                   {"extra", nullptr}});
    struct Case {
        const char* name;
        std::string petId;
        std::string manifestText;  // empty: no manifest
    };
    // The two broken manifests fail at different stages: the first is cut off and does not parse,
    // while the second is valid JSON whose currentBindings is a number.
    const std::vector<Case> cases = {
        {"no manifest in the cache", "pet_a", ""},
        {"manifest is not JSON", "pet_a", "{\"currentBindings\":"},
        {"manifest is not an install manifest", "pet_a", R"({"currentBindings": 3})"},
        {"pet id that is no safe cache folder", "..", ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(root / "pet_a");
        jsonCache.invalidateUnder(root.path());
        // With an empty text nothing is written, and since the pet's folder was just removed, the
        // manifest really is absent.
        if (!testCase.manifestText.empty()) writeFile(root / "pet_a" / "install-manifest.json", testCase.manifestText);
        const auto provider = makeProvider(policyWith({{"anything", Condition::anyAvailableAction()}}));
        EXPECT_EQ(provider.capabilityReport(testCase.petId, fallback), fallback);
        // A null fallback also comes back as null on failure, whereas a successful report is an
        // object even when the fallback is not one.
        EXPECT_EQ(provider.capabilityReport(testCase.petId, JSONValue()), JSONValue());
    }
}

// A version that is present but damaged is treated differently from one that was never installed.
// The latter is merely listed as unavailable, while here one missing frame of wave discards the
// whole report, including the intact idle.
TEST_F(LocalRuntimeCapabilityReportProviderTest, AnInstalledVersionThatCannotBeLoadedGivesTheFallback) {
    writePet("pet_a", {"idle", "wave"}, {"idle", "wave"});
    fs::remove(root / "pet_a" / "actions" / "wave" / "wave_v1" / "frames" / "frame_0002.webp");
    const auto fallback = valueOf({{"availableActions", json::array()}});
    // No rules are needed, because a successful report would list idle as available and so could
    // not equal this fallback with its empty list.
    EXPECT_EQ(makeProvider(policyWith({})).capabilityReport("pet_a", fallback), fallback);
}

}  // namespace
}  // namespace plovtern
