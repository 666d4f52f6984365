/*
 * Covers the two steps between installed frames and the page: a registry that hands out URLs for
 * files, and a store that remembers finished summaries. The registry builds a token for each
 * frame, returns a URL holding the encoded token and later maps the token back to the file. The
 * store runs a build function when it has no entry for a pet under the given token, and its cached
 * answers go stale with age. Its time comes from a manual executor, so the tests move the clock
 * themselves.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "preview/LocalPreviewRegistry.hpp"
#include "preview/LocalPreviewSummaryStore.hpp"
#include "controlpanel/ControlPanelPreviewTesting.hpp"
#include "localcache/ActionFrameSequence.hpp"
#include "platform/async/ManualExecutor.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

// Leaves the source empty unless given. An action without a source gets "direct" in both source
// places of its tokens, while one made from another action, such as walk_left from walk_right,
// names it there.
InstalledPetRuntimeAction runtimeAction(std::string actionId, std::string versionId,
                                        std::vector<std::filesystem::path> frames,
                                        std::optional<std::string> sourceId = std::nullopt,
                                        std::optional<std::string> sourceVersionId = std::nullopt) {
    InstalledPetRuntimeAction action;
    action.actionId = std::move(actionId);
    action.actionVersionId = std::move(versionId);
    action.sourceActionId = std::move(sourceId);
    action.sourceActionVersionId = std::move(sourceVersionId);
    action.frameURLs = std::move(frames);
    return action;
}

TEST(LocalPreviewRegistryTest, FrameTokensAreStableAndURLsCarryOnlyTheEncodedToken) {
    struct Case {
        std::string petId;
        InstalledPetRuntimeAction action;
        std::vector<std::string> urls;
        std::vector<std::string> tokens;
    };
    // A token joins pet, action, version, source, source version and frame index. The URL holds it
    // percent-encoded, but the registry looks it up unencoded: "a/b c" appears as a%2Fb%20c in the
    // URL and as it is in the token. An action without frames gives no URLs.
    const std::vector<Case> cases{
        {"p", runtimeAction("idle", "3", {"/cache/p/0.png"}),
         {"plovtern-preview://frame/p__idle__3__direct__direct__0"}, {"p__idle__3__direct__direct__0"}},
        {"p", runtimeAction("walk_left", "7", {"/c/a.png", "/c/b.png"}, "walk_right", "6"),
         {"plovtern-preview://frame/p__walk_left__7__walk_right__6__0",
          "plovtern-preview://frame/p__walk_left__7__walk_right__6__1"},
         {"p__walk_left__7__walk_right__6__0", "p__walk_left__7__walk_right__6__1"}},
        {"a/b c", runtimeAction("idle", "1", {"/c/x.png"}),
         {"plovtern-preview://frame/a%2Fb%20c__idle__1__direct__direct__0"}, {"a/b c__idle__1__direct__direct__0"}},
        {"p", runtimeAction("idle", "1", {}), {}, {}},
    };
    // One registry serves all the cases, as it would serve several pets at once. Their tokens
    // differ, so no case overwrites another.
    LocalPreviewRegistry registry(DesktopPolicyProvider::fallback());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.petId + "/" + c.action.actionId);
        EXPECT_EQ(registry.registerAction(c.petId, c.action), c.urls);
        for (std::size_t i = 0; i < c.tokens.size(); ++i) {
            EXPECT_EQ(registry.frameURL(c.tokens[i]), c.action.frameURLs[i]);
            // A frame token is unknown to the table of remote assets, so the two kinds of lookup
            // cannot be confused.
            EXPECT_EQ(registry.remotePreviewAsset(c.tokens[i]), std::nullopt);
            // No part of the file's path reaches the page.
            EXPECT_EQ(c.urls[i].find("/c/"), std::string::npos);
        }
    }
}

TEST(LocalPreviewRegistryTest, SequencesShareTheTokensOfTheSameFramesAndReRegistrationReplaces) {
    LocalPreviewRegistry registry(DesktopPolicyProvider::fallback());
    const auto first = registry.registerAction("p", runtimeAction("idle", "3", {"/old/0.png"}));
    ActionFrameSequence sequence;
    sequence.actionId = "idle";
    sequence.actionVersionId = "3";
    sequence.frameURLs = {"/new/0.png"};
    // Same pet, action, version and index, so the URL is the same although this comes in as a
    // sequence and with another path.
    EXPECT_EQ(registry.registerSequence("p", sequence), first);
    // The token now leads to the new file. A URL the page already holds therefore serves the
    // latest frame.
    EXPECT_EQ(registry.frameURL("p__idle__3__direct__direct__0"), std::filesystem::path("/new/0.png"));
}

TEST(LocalPreviewRegistryTest, TemporaryPreviewsGetAFreshTokenEachTimeAndRemoteAssetsTheirOwnTable) {
    LocalPreviewRegistry registry(DesktopPolicyProvider::fallback());
    const auto a = registry.registerTemporaryPreview("/picked/ref.png");
    const auto b = registry.registerTemporaryPreview("/picked/ref.png");
    // The same file registered twice gives two tokens, unlike installed frames, whose tokens
    // follow from their ids.
    EXPECT_NE(a, b);
    const std::string prefix = "plovtern-preview://frame/generation-reference-";
    for (const auto& url : {a, b}) {
        ASSERT_TRUE(url.starts_with(prefix)) << url;
        const auto token = url.substr(std::string("plovtern-preview://frame/").size());
        EXPECT_EQ(token.size(), std::string("generation-reference-").size() + 36);
        // Compares the token with a lower-case copy of itself, so a capital letter fails. The cast
        // to unsigned char is needed because tolower is undefined for negative values.
        EXPECT_EQ(token, [&] {
            std::string lower = token;
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return lower;
        }());
        // The first token still works after the second registration, so the new one does not
        // replace it.
        EXPECT_EQ(registry.frameURL(token), std::filesystem::path("/picked/ref.png"));
    }

    const RemotePreviewAssetRecord record{"remote-" + std::string(64, 'a'), "/cache/remote-images/x.webp",
                                          "image/webp", 12};
    // A remote record brings its own token, and the URL is built from that, not from the file path
    // or a frame index.
    EXPECT_EQ(registry.registerRemotePreviewAsset(record), "plovtern-preview://frame/" + record.token);
    EXPECT_EQ(registry.remotePreviewAsset(record.token), record);
    // The asset is found in its own table but not as a frame, so a caller has to ask both.
    EXPECT_EQ(registry.frameURL(record.token), std::nullopt);
    EXPECT_EQ(registry.remotePreviewAsset("unknown"), std::nullopt);
}

TEST(LocalPreviewRegistryTest, SummaryOfAnInstalledPetCoversEveryActionAndPicksTheIdleOne) {
    testing::TempDirectory root;
    testing::InstalledPetFixture pet{{root.path(), DesktopPolicyProvider::fallback()}, "pet-1"};
    const auto index = pet.install({{"idle_breathe", "v1", 2}, {"walk_right", "v7", 3}});
    LocalPreviewRegistry registry(DesktopPolicyProvider::fallback());

    const auto summary = registry.summary(index);
    EXPECT_EQ(summary.petId, "pet-1");
    ASSERT_EQ(summary.actions.size(), 2u);
    EXPECT_EQ(summary.actions.at("walk_right").frameURLs.size(), 3u);
    EXPECT_EQ(summary.actions.at("walk_right").fps, 12);
    EXPECT_EQ(summary.idleFrameURLs, summary.actions.at("idle_breathe").frameURLs);
    EXPECT_EQ(summary.idleFps, 12);
    EXPECT_EQ(summary.idleRenderTransform, std::nullopt);
    // Building the summary registered the frames as well. Index 2 is the last of walk_right's
    // three.
    EXPECT_EQ(registry.frameURL("pet-1__walk_right__v7__direct__direct__2"), index.actions.at("walk_right").frameURLs[2]);
    // Built again from the same install: the same URLs.
    EXPECT_EQ(registry.summary(index), summary);

    // An index without actions still gives a summary for the pet. Its frame rate is unset, not 0,
    // since there is no idle action to take it from.
    const auto empty = registry.summary(InstalledPetRuntimeIndex{"pet-2", {}, {}});
    EXPECT_TRUE(empty.idleFrameURLs.empty());
    EXPECT_EQ(empty.idleFps, std::nullopt);
    EXPECT_TRUE(empty.actions.empty());
}

// --- summary store

class LocalPreviewSummaryStoreTest : public ::testing::Test {
protected:
    // The store reads its time from this executor, so ages come out exact and no test has to
    // sleep.
    std::shared_ptr<async::ManualExecutor> clock = std::make_shared<async::ManualExecutor>(100);
    LocalPreviewSummaryStore store{clock};
    int builds = 0;

    // Counts how often the store really runs a build, so the counter tells a hit from a miss even
    // when both would give the same answer.
    LocalPreviewSummaryStore::Build building(std::optional<LocalPreviewPetSummary> answer) {
        return [this, answer] {
            ++builds;
            return answer;
        };
    }
    static LocalPreviewPetSummary summaryNamed(const std::string& petId) {
        return LocalPreviewPetSummary{petId, {"u"}, 12.0, std::nullopt, {}};
    }
};

TEST_F(LocalPreviewSummaryStoreTest, BuildsOncePerTokenAndAgainAfterANewTokenOrInvalidate) {
    const auto s = summaryNamed("p");
    EXPECT_EQ(store.summary("p", "t1", building(s)), s);
    // This build would answer none, so getting s back shows that the stored summary was used.
    EXPECT_EQ(store.summary("p", "t1", building(std::nullopt)), s);
    EXPECT_EQ(builds, 1);
    // A new token discards the old summary even when the new answer is none.
    EXPECT_EQ(store.summary("p", "t2", building(std::nullopt)), std::nullopt);
    EXPECT_EQ(builds, 2);
    // None is remembered for its token as well.
    EXPECT_EQ(store.summary("p", "t2", building(s)), std::nullopt);
    EXPECT_EQ(builds, 2);

    store.invalidate("p");
    // invalidate clears both the summary and the availability, and the same token t2 is then built
    // afresh.
    EXPECT_FALSE(store.cachedSummary("p", clock->now()).resolved);
    EXPECT_EQ(store.cachedInstalledAvailability("p", clock->now()), std::nullopt);
    EXPECT_EQ(store.summary("p", "t2", building(s)), s);
    EXPECT_EQ(builds, 3);
}

TEST_F(LocalPreviewSummaryStoreTest, AvailabilityIsRecordedByASummaryButNotByNone) {
    store.summary("none", "t", building(std::nullopt));
    // A build that answers none leaves the availability unknown, not false. Being told that a pet
    // is unavailable is a separate call, used below.
    EXPECT_EQ(store.cachedInstalledAvailability("none", clock->now()), std::nullopt);
    store.summary("some", "t", building(summaryNamed("some")));
    EXPECT_EQ(store.cachedInstalledAvailability("some", clock->now()), true);

    store.cacheUnavailableSummary("gone", clock->now());
    EXPECT_EQ(store.cachedInstalledAvailability("gone", clock->now() + 4.9), false);
    // Resolved with none means the answer is known to be nothing, which differs from an unresolved
    // result, where the caller still has to find out.
    EXPECT_EQ(store.cachedSummary("gone", clock->now()), LocalPreviewSummaryCacheResult::resolvedWith(std::nullopt));
    store.cacheInstalledAvailability(true, "gone", clock->now());
    // A later record replaces the earlier false at once, without waiting for it to age out.
    EXPECT_EQ(store.cachedInstalledAvailability("gone", clock->now()), true);
}

TEST_F(LocalPreviewSummaryStoreTest, CachedAnswersAreFreshForLessThanFiveSeconds) {
    const auto s = summaryNamed("p");
    store.summary("p", "t", building(s));
    const double builtAt = clock->now();
    struct Case {
        double age;
        bool fresh;
    };
    // The limit itself is already stale: 4.9 seconds is fresh, 5 is not. Availability ages by the
    // same rule as the summary.
    for (const auto& c : {Case{0, true}, Case{4.9, true}, Case{5, false}, Case{60, false}}) {
        SCOPED_TRACE(c.age);
        const auto cached = store.cachedSummary("p", builtAt + c.age);
        EXPECT_EQ(cached.resolved, c.fresh);
        if (c.fresh) {
            EXPECT_EQ(cached.summary, s);
        }
        EXPECT_EQ(store.cachedInstalledAvailability("p", builtAt + c.age).has_value(), c.fresh);
    }
    // A hit refreshes the entry's time.
    clock->advanceBy(4);
    store.summary("p", "t", building(s));
    // This is 8 seconds after the build but 4 after the hit, so it is fresh because the hit moved
    // the time forward.
    EXPECT_TRUE(store.cachedSummary("p", builtAt + 8).resolved);
}

TEST_F(LocalPreviewSummaryStoreTest, AFailingBuildPassesItsErrorOnAndStoresNothing) {
    store.summary("p", "t1", building(summaryNamed("p")));
    // The new token forces a build, and that build throws. The error reaches the caller as it is,
    // not as an empty summary.
    EXPECT_THROW(store.summary("p", "t2", [] () -> std::optional<LocalPreviewPetSummary> {
        throw std::runtime_error("unreadable");
    }), std::runtime_error);
    // The entry for t1 outlived the failed build for t2. The count stays at 1, since the throwing
    // function does not add to it and this call is a hit.
    EXPECT_EQ(store.summary("p", "t1", building(std::nullopt)), summaryNamed("p"));
    EXPECT_EQ(builds, 1);
}

}  // namespace
}  // namespace plovtern
