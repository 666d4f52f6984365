/*
 * Checks how an index of installed actions turns a requested action id into one installed action.
 * Each test builds an index from a list of install results and an optional fallback id, then
 * compares what it resolves with what is expected. A request is tried as an exact id, then as a
 * path suffix that fits a single action, and last through a fallback. Duplicate ids and the
 * merging of repeated requests are covered as well.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "director/DirectorPackActionIndex.hpp"

namespace plovtern {
namespace {

// An empty version id becomes the action id plus "_v1", so "idle" gets "idle_v1". Tests that
// install one id twice pass version ids of their own to tell the two apart.
ActionVersionInstallResult installedVersion(const std::string& actionId,
                                            std::optional<std::string> loopType = std::nullopt,
                                            const std::string& versionId = "") {
    ActionVersionInstallResult action;
    action.petId = "pet_1";
    action.actionId = actionId;
    action.actionVersionId = versionId.empty() ? actionId + "_v1" : versionId;
    action.playbackLoopType = std::move(loopType);
    return action;
}

std::vector<std::string> ids(const std::vector<ActionVersionInstallResult>& actions) {
    std::vector<std::string> result;
    for (const auto& action : actions) result.push_back(action.actionId);
    return result;
}

struct Resolution {
    std::string requested;
    std::optional<std::string> fallbackId;
    std::optional<std::string> expected;  // action id; none: nothing resolves
    bool usedFallback;
};

void expectResolutions(const DirectorPackActionIndex& index, const std::vector<Resolution>& cases) {
    for (const auto& c : cases) {
        const auto resolved = index.resolve(c.requested, c.fallbackId);
        if (!c.expected) {
            EXPECT_FALSE(resolved) << c.requested;
            continue;
        }
        // ASSERT_TRUE leaves this helper at once because an empty result cannot be read. The cases
        // after it are then skipped, but the calling test goes on.
        ASSERT_TRUE(resolved) << c.requested;
        EXPECT_EQ(resolved->action.actionId, *c.expected) << c.requested;
        // The id is reported as it was asked for, even when another action stands in: "missing" is
        // answered by "rest" and still reads "missing" here.
        EXPECT_EQ(resolved->requestedActionId, c.requested);
        EXPECT_EQ(resolved->usedFallback, c.usedFallback) << c.requested;
    }
}

TEST(DirectorPackActionIndex, MatchesExactlyThenByAUniquePathSuffixThenFallsBack) {
    // "idle" comes first but is "oneshot", so the looping "rest" is the general fallback. That
    // keeps the loop rule apart from the first-action rule in the cases below.
    const DirectorPackActionIndex index(
        {installedVersion("idle", "oneshot"), installedVersion("pack/wave"), installedVersion("a/jump"),
         installedVersion("b/jump"), installedVersion("rest", "seamless_loop")},
        std::nullopt);
    expectResolutions(index, {
                                 {"idle", std::nullopt, "idle", false},
                                 {"wave", std::nullopt, "pack/wave", false},   // suffix of an installed id
                                 {"other/idle", std::nullopt, "idle", false},  // installed id is the suffix
                                 {"ave", std::nullopt, "rest", true},          // no "/" before the match
                                 {"jump", std::nullopt, "rest", true},         // two candidates: ambiguous
                                 {"jump", "idle", "idle", true},               // the caller's fallback first
                                 {"missing", "nope", "rest", true},            // an unknown fallback id
                             });
}

TEST(DirectorPackActionIndex, TheFallbackPrefersTheGivenIdThenALoopThenTheFirstAction) {
    const DirectorPackActionIndex looping(
        {installedVersion("intro", "oneshot"), installedVersion("rest", "seamless_loop")}, std::nullopt);
    expectResolutions(looping, {{"x", std::nullopt, "rest", true}, {"x", "intro", "intro", true}});
    // The index's own fallback "intro" outranks the looping "rest", yet a fallback given by the
    // caller outranks both.
    const DirectorPackActionIndex withOwnFallback(
        {installedVersion("intro", "oneshot"), installedVersion("rest", "loop")}, "intro");
    expectResolutions(withOwnFallback, {{"x", std::nullopt, "intro", true}, {"x", "rest", "rest", true}});
    // An unset loop type, as on "outro", does not count as a loop, so position decides and "intro"
    // is taken.
    const DirectorPackActionIndex noLoops({installedVersion("intro", "oneshot"), installedVersion("outro")},
                                          std::nullopt);
    expectResolutions(noLoops, {{"x", std::nullopt, "intro", true}});
    EXPECT_EQ(noLoops.fallbackAction("outro")->actionId, "outro");
}

TEST(DirectorPackActionIndex, AnIndexWithoutActionsResolvesNothing) {
    // The fallback id names an action that is not installed, so it cannot rescue a request either.
    const DirectorPackActionIndex empty({}, "idle");
    EXPECT_FALSE(empty.resolve("idle", std::nullopt));
    EXPECT_FALSE(empty.fallbackAction("idle"));
    EXPECT_TRUE(empty.resolveUniqueActions({"idle", "wave"}).empty());
}

TEST(DirectorPackActionIndex, TheFirstOfTwoActionsWithOneIdWins) {
    const DirectorPackActionIndex index(
        {installedVersion("wave", std::nullopt, "wave_v1"), installedVersion("wave", std::nullopt, "wave_v2")},
        std::nullopt);
    EXPECT_EQ(index.action("wave")->actionVersionId, "wave_v1");
    EXPECT_EQ(index.resolve("wave", std::nullopt)->action.actionVersionId, "wave_v1");
    // Both versions stay in the list; only the lookup by id prefers the first.
    EXPECT_EQ(index.actions().size(), 2u);
    // Two installed actions with a matching id count as two suffix candidates.
    const DirectorPackActionIndex twins(
        {installedVersion("p/wave", std::nullopt, "v1"), installedVersion("p/wave", std::nullopt, "v2"),
         installedVersion("rest", "loop")},
        std::nullopt);
    EXPECT_TRUE(twins.resolve("wave", std::nullopt)->usedFallback);
}

TEST(DirectorPackActionIndex, UniqueActionsKeepTheOrderOfFirstAppearance) {
    const DirectorPackActionIndex index({installedVersion("wave"), installedVersion("rest")}, "rest");
    // "nothing" resolves to the fallback "rest", so fallbacks join the list too. In the second
    // call it brings "rest" in first, and the explicit "rest" after it is merged.
    EXPECT_EQ(ids(index.resolveUniqueActions({"wave", "wave", "nothing"})), (std::vector<std::string>{"wave", "rest"}));
    EXPECT_EQ(ids(index.resolveUniqueActions({"nothing", "rest", "wave"})), (std::vector<std::string>{"rest", "wave"}));
    // The same action id in another version is another action.
    const DirectorPackActionIndex versions(
        {installedVersion("p/wave", std::nullopt, "v1"), installedVersion("wave", std::nullopt, "v2")}, std::nullopt);
    // Both requests match exactly. Were the suffix rule tried first, "wave" could land on "p/wave"
    // and the two would merge into one.
    EXPECT_EQ(versions.resolveUniqueActions({"wave", "p/wave"}).size(), 2u);
}

}  // namespace
}  // namespace plovtern
