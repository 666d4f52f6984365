/*
 * Exercises how a requested action is turned into one concrete version to install, and how the
 * outcome is labelled. Each test builds a manifest in memory, runs the resolver's task to
 * completion on a manual executor, and compares the calls recorded by a fake installer with the
 * expected pet, action and version ids. Checking the calls as well as the result shows when the
 * installer was not asked at all. The call list grows for the life of a test, so tests that play
 * several manifests clear it between runs.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "localcache/DesktopPetActionPlaybackResolver.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/AsyncTesting.hpp"
#include "support/LocalCacheTesting.hpp"

using namespace plovtern;
using Kind = DesktopPetInstallManifestAction::AssetKind;

namespace {

using Call = std::tuple<std::string, std::string, std::string>;

// Answers a result shaped like an installed version; fails for the listed action ids.
class RecordingInstaller : public ActionVersionInstalling {
public:
    std::vector<Call> calls;
    std::map<std::string, std::string> failingActions;  // action id -> failure code

    // The ids are taken by value because this is a coroutine: its frame keeps its own copies,
    // which stay valid if the body runs after the caller's arguments are gone.
    async::Task<ActionVersionInstallResult> install(std::string petId, std::string actionId,
                                                    std::string actionVersionId) override {
        // Recorded before the failure lookup, so an install that throws still shows up in the
        // list. The failed-install test counts on seeing that one call.
        calls.emplace_back(petId, actionId, actionVersionId);
        if (auto failing = failingActions.find(actionId); failing != failingActions.end()) {
            // Thrown inside a coroutine body, so the failure travels through the task to whoever
            // runs it.
            throw DesktopBridgeFailure(failing->second, "install failed");
        }
        ActionVersionInstallResult result;
        result.petId = petId;
        result.actionId = actionId;
        result.actionVersionId = actionVersionId;
        // Built from the action id that was asked for. A derived action installed through
        // walk_left at ver3 gives /cache/pet-1/actions/walk_left/ver3, which lets a test tell the
        // source's directory from the requested action's.
        result.actionVersionDirectory = "/cache/" + petId + "/actions/" + actionId + "/" + actionVersionId;
        result.manifestURL = result.actionVersionDirectory / "manifest.json";
        co_return result;
    }
};

using plovtern::testing::derivedFrom;
using plovtern::testing::ownVersion;

// Fills only the two maps. A test that needs an initial action must set the priority fields
// itself.
DesktopPetInstallManifest manifestOf(std::map<std::string, std::string> bindings,
                                     std::map<std::string, DesktopPetInstallManifestAction> actions) {
    DesktopPetInstallManifest manifest;
    manifest.currentBindings = std::move(bindings);
    manifest.requiredActions = std::move(actions);
    return manifest;
}

class DesktopPetActionPlaybackResolverTest : public ::testing::Test {
protected:
    async::ManualExecutor executor;
    std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
    // Must stay declared after the installer, since members are initialised in declaration order
    // and this one is built from that pointer.
    DesktopPetActionPlaybackResolver resolver{installer};

    // Fixes the pet id to pet-1, which is why the expected calls in these tests begin with it. A
    // failure thrown by the installer comes out of here as an exception, not as an empty optional.
    std::optional<ActionVersionInstallResult> play(const DesktopPetInstallManifest& manifest,
                                                   const std::string& preferred,
                                                   std::optional<std::string> fallback = std::nullopt) {
        return plovtern::testing::runToCompletion(
            executor, resolver.installPlayableAction("pet-1", manifest, preferred, fallback));
    }
};

TEST_F(DesktopPetActionPlaybackResolverTest, BoundPreferredActionComesBackUnchanged) {
    // The binding says ver2 and the entry says ver1, so the recorded version shows which one wins.
    // The fallback is named but has no entry, and it is not needed because the preferred action
    // resolves.
    const auto result = play(manifestOf({{"wave", "ver2"}}, {{"wave", ownVersion("wave", "ver1")}}), "wave", "idle");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(installer->calls, (std::vector<Call>{{"pet-1", "wave", "ver2"}}));
    EXPECT_EQ(result->actionId, "wave");
    EXPECT_EQ(result->actionVersionId, "ver2");
    // Each optional converts to whether it holds a value, so a single filled field makes the whole
    // expression true and fails the check. An action with its own files must carry no derived or
    // playback data.
    EXPECT_FALSE(result->sourceActionId || result->renderTransform || result->playbackLoopType ||
                 result->playbackPriority || result->playbackDurationSeconds);
}

TEST_F(DesktopPetActionPlaybackResolverTest, EntryVersionIsUsedWithoutBinding) {
    const auto result = play(manifestOf({}, {{"wave", ownVersion("wave", "ver1")}}), "wave");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(installer->calls, (std::vector<Call>{{"pet-1", "wave", "ver1"}}));
}

TEST_F(DesktopPetActionPlaybackResolverTest, FallbackOnlyWhenPreferredYieldsNoVersion) {
    // Only idle has a version, through its binding. The entry for wave has neither a binding nor a
    // version of its own, so being listed is not enough to make it playable.
    const auto manifest = manifestOf({{"idle", "v1"}}, {{"wave", ownVersion("wave")}, {"idle", ownVersion("idle")}});
    struct Case {
        std::string preferred;
        std::optional<std::string> fallback;
        std::vector<Call> expectedCalls;
        bool expectResult;
    };
    // An empty call list means that neither id led to a version. In the fourth case wave has no
    // version and the fallback is not in the manifest, so the answer is an empty result, not an
    // error.
    const std::vector<Case> cases{
        {"wave", "idle", {{"pet-1", "idle", "v1"}}, true},     // preferred has no version
        {"unknown", "idle", {{"pet-1", "idle", "v1"}}, true},  // preferred not in the manifest
        {"unknown", std::nullopt, {}, false},                  // installer never asked
        {"wave", "unknown", {}, false},
        {"idle", "idle", {{"pet-1", "idle", "v1"}}, true},  // preferred resolves; fallback untouched
    };
    for (const auto& c : cases) {
        installer->calls.clear();
        const auto result = play(manifest, c.preferred, c.fallback);
        EXPECT_EQ(result.has_value(), c.expectResult) << c.preferred;
        EXPECT_EQ(installer->calls, c.expectedCalls) << c.preferred;
    }
}

TEST_F(DesktopPetActionPlaybackResolverTest, FailedPreferredInstallNeverTriesTheFallback) {
    installer->failingActions["wave"] = "artifact_checksum_mismatch";
    // Idle is bound as well, so the fallback could be installed. Without that, the missing second
    // call would prove nothing.
    const auto manifest =
        manifestOf({{"wave", "v1"}, {"idle", "v1"}}, {{"wave", ownVersion("wave")}, {"idle", ownVersion("idle")}});
    try {
        play(manifest, "wave", "idle");
        // FAIL returns from the test at once, so the call check at the end runs only after the
        // expected exception was caught.
        FAIL() << "expected the installer's failure";
    } catch (const DesktopBridgeFailure& failure) {
        EXPECT_EQ(failure.code, "artifact_checksum_mismatch");
    }
    EXPECT_EQ(installer->calls, (std::vector<Call>{{"pet-1", "wave", "v1"}}));
}

TEST_F(DesktopPetActionPlaybackResolverTest, DerivedActionInstallsItsSourceAndIsRelabelled) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> bindings;
        std::map<std::string, DesktopPetInstallManifestAction> actions;
        std::optional<std::string> expectedVersion;
    };
    // The version is searched for in order: the source's binding, the source version named by the
    // derived entry, then the source entry's own version. The first case offers ver3, ver2 and
    // ver1 together and must pick ver3; later cases remove the stronger candidates one by one.
    // With no source named, the binding for walk_left is not used.
    const std::vector<Case> cases{
        {"binding wins",
         {{"walk_left", "ver3"}},
         {{"walk_left", ownVersion("walk_left", "ver1")},
          {"walk_right", derivedFrom("walk_right", "walk_left", "ver2")}},
         "ver3"},
        {"entry's source version without any source entry",
         {},
         {{"walk_right", derivedFrom("walk_right", "walk_left", "ver2")}},
         "ver2"},
        {"source entry's own version",
         {},
         {{"walk_left", ownVersion("walk_left", "ver1")}, {"walk_right", derivedFrom("walk_right", "walk_left")}},
         "ver1"},
        {"no version anywhere", {}, {{"walk_right", derivedFrom("walk_right", "walk_left")}}, std::nullopt},
        {"no source", {{"walk_left", "ver3"}}, {{"walk_right", derivedFrom("walk_right", std::nullopt)}}, std::nullopt},
    };
    for (const auto& c : cases) {
        installer->calls.clear();
        const auto result = play(manifestOf(c.bindings, c.actions), "walk_right");
        // No expected version means the resolver must give up before it reaches the installer, so
        // both the result and the call list have to be empty.
        if (!c.expectedVersion) {
            EXPECT_FALSE(result.has_value()) << c.name;
            EXPECT_TRUE(installer->calls.empty()) << c.name;
            continue;
        }
        ASSERT_TRUE(result.has_value()) << c.name;
        // The request was for walk_right, yet the installer is asked for walk_left, because a
        // derived action has no files of its own.
        EXPECT_EQ(installer->calls, (std::vector<Call>{{"pet-1", "walk_left", *c.expectedVersion}})) << c.name;
        EXPECT_EQ(result->actionId, "walk_right") << c.name;
        EXPECT_EQ(result->actionVersionId, *c.expectedVersion) << c.name;
        EXPECT_EQ(result->sourceActionId, "walk_left") << c.name;
        EXPECT_EQ(result->sourceActionVersionId, *c.expectedVersion) << c.name;
        EXPECT_EQ(result->renderTransform, "mirror_horizontal") << c.name;
        // Relabelling changes the ids but not the directory, which must keep pointing at the
        // source's installed files.
        EXPECT_EQ(result->actionVersionDirectory, "/cache/pet-1/actions/walk_left/" + *c.expectedVersion) << c.name;
    }
}

TEST_F(DesktopPetActionPlaybackResolverTest, EntryFiledUnderAnotherKeyInstallsItsOwnActionId) {
    // The binding is found under the map key k, while the installer receives the entry's own id x.
    // Mixing up the two would either lose v1 or install the wrong action.
    const auto result = play(manifestOf({{"k", "v1"}}, {{"k", ownVersion("x")}}), "k");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(installer->calls, (std::vector<Call>{{"pet-1", "x", "v1"}}));
}

TEST_F(DesktopPetActionPlaybackResolverTest, InitialActionUsesTheManifestsInitialId) {
    auto manifest = manifestOf({{"a_wave", "v1"}, {"idle_breathe", "v2"}},
                               {{"a_wave", ownVersion("a_wave")}, {"idle_breathe", ownVersion("idle_breathe")}});
    manifest.initialActionPriority = {"idle_breathe"};
    manifest.firstSortedAvailableActionPriority = "first_sorted_available_action";
    // The expected id comes from the manifest itself, so the test checks that resolver and
    // manifest agree. The id a_wave sorts first, so picking by order alone would differ from the
    // priority idle_breathe.
    const auto expectedId = manifest.initialActionId();
    ASSERT_TRUE(expectedId.has_value());
    const auto result = plovtern::testing::runToCompletion(executor, resolver.installInitialAction("pet-1", manifest));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->actionId, *expectedId);

    // Drops the call from the first run, so the emptiness check below speaks only for the
    // default-constructed manifest, which has no action to offer.
    installer->calls.clear();
    const auto empty = plovtern::testing::runToCompletion(
        executor, resolver.installInitialAction("pet-1", DesktopPetInstallManifest{}));
    EXPECT_FALSE(empty.has_value());
    EXPECT_TRUE(installer->calls.empty());
}

}  // namespace
