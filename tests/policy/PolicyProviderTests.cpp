/*
 * Tests the decisions DesktopPolicyProvider derives from its policy: startup delays, behavior
 * signals, capabilities, the choice and order of pets, names and paths that may reach the disk,
 * and window frames. Tests start from the shared fallback provider and, where a rule depends on a
 * policy field, copy it and change that field to show the rule following the policy. Refusals are
 * compared as "code: message" text. Inputs sit on the edges of each rule, such as empty lists,
 * negative slots, NaN and near misses of reserved names.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DesktopPolicyProvider.hpp"

using namespace plovtern;
using Provider = DesktopPolicyProvider;

namespace {

// Hands out the shared instance as const, so a test that wants another policy must take a copy
// first; the other tests keep seeing the unchanged fallback.
const Provider& fallback() { return Provider::fallback(); }

// Gives the refusal as text, or "ok" when the body returns. Other exception types pass through and
// fail the test.
std::string failureCode(const std::function<void()>& body) {
    try {
        body();
    } catch (const DesktopBridgeFailure& failure) {
        return failure.code + ": " + failure.message;
    }
    return "ok";
}

// Builds the nesting the provider reads, localSettings then behavior. The argument may be any JSON
// value, so tests can also put something that is not an object there.
JSONValue::Object behaviorSnapshot(JSONValue behavior) {
    return {{"localSettings", JSONValue(JSONValue::Object{{"behavior", std::move(behavior)}})}};
}

}  // namespace

TEST(PolicyProvider, StartupStaggerPerSlot) {
    // The delay is slot times 0.65 seconds in nanoseconds: slot 3 gives 1.95 s, or 1,950,000,000.
    // A negative slot counts as no delay.
    EXPECT_EQ(fallback().nativeRuntimeStartupStaggerNanoseconds(0), 0u);
    EXPECT_EQ(fallback().nativeRuntimeStartupStaggerNanoseconds(1), 650'000'000u);
    EXPECT_EQ(fallback().nativeRuntimeStartupStaggerNanoseconds(3), 1'950'000'000u);
    EXPECT_EQ(fallback().nativeRuntimeStartupStaggerNanoseconds(-4), 0u);
    Provider odd = fallback();
    // Converting NaN, or a negative product such as 5 times -1, to an unsigned integer is
    // undefined in C++, so such values must be caught before the conversion and give 0.
    odd.policy.nativeBehavior.runtimeStartupStaggerSeconds = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(odd.nativeRuntimeStartupStaggerNanoseconds(5), 0u);
    odd.policy.nativeBehavior.runtimeStartupStaggerSeconds = -1;
    EXPECT_EQ(odd.nativeRuntimeStartupStaggerNanoseconds(5), 0u);
}

TEST(PolicyProvider, RuntimeBehaviorSignals) {
    using Signals = std::map<std::string, JSONValue>;
    // Without a behavior object there are no signals at all, not even defaults. The caller can
    // therefore tell missing settings from empty ones, which yield the full map below.
    EXPECT_EQ(fallback().runtimeBehaviorSignals({}), Signals{});
    EXPECT_EQ(fallback().runtimeBehaviorSignals(behaviorSnapshot(JSONValue("not an object"))), Signals{});
    EXPECT_EQ(fallback().runtimeBehaviorSignals({{"localSettings", JSONValue(JSONValue::Array{})}}), Signals{});

    const Signals defaults{
        {"behavior.doNotDisturb", false}, {"behavior.edgePeek", false}, {"behavior.edgePeekAutoTrigger", true},
        {"behavior.toyWandMode", false},  {"mode.toyWand", false},      {"activityLevel", 0.7},
    };
    EXPECT_EQ(fallback().runtimeBehaviorSignals(behaviorSnapshot(JSONValue(JSONValue::Object{}))), defaults);

    // Two real booleans are mixed with a string and a number. The real ones take effect,
    // toyWandMode under both of its keys, and with these two switches on the activity level drops
    // from 0.7 to 0.05. edgePeekAutoTrigger stays true although the text says "false".
    const auto set = fallback().runtimeBehaviorSignals(behaviorSnapshot(JSONValue(JSONValue::Object{
        {"doNotDisturb", true}, {"toyWandMode", true}, {"edgePeekAutoTrigger", "false"}, {"edgePeek", 1}})));
    Signals expected = defaults;
    expected["behavior.doNotDisturb"] = true;
    expected["behavior.toyWandMode"] = true;
    expected["mode.toyWand"] = true;
    expected["activityLevel"] = 0.05;
    EXPECT_EQ(set, expected) << "a string or a number is not a boolean: defaults apply";
}

TEST(PolicyProvider, RuntimeCapabilityConditions) {
    using Condition = policy::RuntimeCapabilityCondition;
    Provider provider = fallback();
    // The empty lists matter most: "any of nothing" is false, "all of no groups" is true, and a
    // single empty group makes the whole condition false because no action can satisfy it.
    provider.policy.runtimeCapabilities.rules = {
        {"always", Condition::constant(true)},
        {"any", Condition::requiresAnyAction({"walk_left", "walk_right"})},
        {"anyEmpty", Condition::requiresAnyAction({})},
        {"groups", Condition::requiresAllActionGroups({{"walk_left"}, {"idle_breathe", "sleep_breathe"}})},
        {"emptyGroup", Condition::requiresAllActionGroups({{"walk_left"}, {}})},
        {"noGroups", Condition::requiresAllActionGroups({})},
        {"anyAvailable", Condition::anyAvailableAction()},
        {"always", Condition::constant(false)},  // a later rule with the same key wins
    };
    const std::map<std::string, bool> none{{"always", false}, {"any", false},      {"anyEmpty", false},
                                           {"groups", false}, {"emptyGroup", false}, {"noGroups", true},
                                           {"anyAvailable", false}};
    EXPECT_EQ(provider.runtimeCapabilities({}), none);
    const std::map<std::string, bool> some{{"always", false}, {"any", true},        {"anyEmpty", false},
                                           {"groups", true},  {"emptyGroup", false}, {"noGroups", true},
                                           {"anyAvailable", true}};
    // "groups" needs one action from each group, not every action: walk_left meets the first and
    // sleep_breathe the second, although idle_breathe is absent.
    EXPECT_EQ(provider.runtimeCapabilities({"walk_left", "sleep_breathe"}), some);

    // The compiled-in rules give every flag the policy names.
    EXPECT_EQ(fallback().runtimeCapabilities({}).size(), 13u);
}

TEST(PolicyProvider, ActivePetNormalisationAndOrder) {
    // Empty ids are dropped and the first occurrence of a repeated id keeps its place.
    EXPECT_EQ(fallback().normalizeActivePetIds({"A", "", "A", "B"}), (std::vector<std::string>{"A", "B"}));
    Provider keepEmpty = fallback();
    // The two settings work independently. With empties kept, the second empty string still goes
    // as a duplicate.
    keepEmpty.policy.localState.activePetIds.emptyStringBehavior = "keep";
    EXPECT_EQ(keepEmpty.normalizeActivePetIds({"A", "", "A", "", "B"}), (std::vector<std::string>{"A", "", "B"}));
    Provider keepAll = fallback();
    // The reverse case: repeats stay, while the empty string is still dropped.
    keepAll.policy.localState.activePetIds.duplicateBehavior = "keep-all";
    EXPECT_EQ(keepAll.normalizeActivePetIds({"A", "", "A"}), (std::vector<std::string>{"A", "", "A"}));

    const std::vector<std::string> active{"C", "A", "C", "", "B"};
    const std::set<std::string> available{"A", "B"};
    const auto& order = fallback().policy.multiPetArbitration.activeOrder;
    // This expectation holds for the "skip" setting, under which C disappears because it is not in
    // the available set.
    if (order.missingSlotBehavior == "skip") {
        EXPECT_EQ(fallback().orderedAvailablePetIds(active, available), (std::vector<std::string>{"A", "B"}));
    }
    Provider noSkip = fallback();
    // With missing slots kept, C stays in front although it is unavailable; its repeat and the
    // empty id are still removed.
    noSkip.policy.multiPetArbitration.activeOrder.missingSlotBehavior = "keep";
    noSkip.policy.multiPetArbitration.activeOrder.order = "activation-order";
    EXPECT_EQ(noSkip.orderedAvailablePetIds(active, available), (std::vector<std::string>{"C", "A", "B"}));
    // An order name other than the known one returns the stored list untouched, with repeats and
    // the empty id included.
    noSkip.policy.multiPetArbitration.activeOrder.order = "as-stored";
    EXPECT_EQ(noSkip.orderedAvailablePetIds(active, available), active);
}

TEST(PolicyProvider, PointerInteractionChoosesNearestWithHysteresis) {
    using Candidate = Provider::MultiPetPointerInteractionCandidate;
    const auto& p = fallback();
    EXPECT_EQ(p.selectPointerInteractionPetId({}, std::nullopt), std::nullopt);
    // A candidate is its id, its distance and three flags; true, false, false is the combination
    // that can be chosen.
    EXPECT_EQ(p.selectPointerInteractionPetId({{"A", 5, true, false, false}, {"B", 5, true, false, false}}, std::nullopt),
              "A")
        << "ties go to the earlier pet";
    // The current pet is kept while it is not much farther away than the nearest: 30 against 10
    // keeps it, 35 against 10 gives way. This stops the choice from flickering between two pets at
    // similar distances.
    const std::vector<Candidate> near{{"current", 30, true, false, false}, {"best", 10, true, false, false}};
    EXPECT_EQ(p.selectPointerInteractionPetId(near, "current"), "current");
    const std::vector<Candidate> far{{"current", 35, true, false, false}, {"best", 10, true, false, false}};
    EXPECT_EQ(p.selectPointerInteractionPetId(far, "current"), "best");
    // Three candidates at distance 1 each have one flag wrong, so the pet at distance 100 wins.
    // Being the current pet does not help "dragged", since eligibility comes before the preference
    // for the current one.
    const std::vector<Candidate> busy{{"noRunner", 1, false, false, false},
                                      {"moving", 1, true, true, false},
                                      {"dragged", 1, true, false, true},
                                      {"free", 100, true, false, false}};
    EXPECT_EQ(p.selectPointerInteractionPetId(busy, "dragged"), "free");
}

TEST(PolicyProvider, AutomaticLocomotionRoundRobin) {
    using Selection = Provider::MultiPetAutomaticLocomotionSelection;
    const auto& p = fallback();
    // A selection pairs the chosen id with the cursor for the next call. With no candidates the
    // cursor returns to 0.
    EXPECT_EQ(p.selectAutomaticLocomotionPet({}, 3), (Selection{std::nullopt, 0}));
    const std::vector<Provider::MultiPetAutomaticLocomotionCandidate> pets{{"A", true}, {"B", false}, {"C", false}};
    // The search starts at the cursor, passes over A, whose flag is true, and takes B at index 1;
    // the next cursor is the index after it, 2.
    EXPECT_EQ(p.selectAutomaticLocomotionPet(pets, 0), (Selection{"B", 2}));
    // A cursor outside the list is clamped, not wrapped: 7 becomes the last index, 2, which is C,
    // and the next cursor wraps to 0. Taking 7 modulo 3 would have started at B instead. Likewise
    // -3 becomes 0.
    EXPECT_EQ(p.selectAutomaticLocomotionPet(pets, 7), (Selection{"C", 0}));
    EXPECT_EQ(p.selectAutomaticLocomotionPet(pets, -3), (Selection{"B", 2}));
    const std::vector<Provider::MultiPetAutomaticLocomotionCandidate> allBusy{{"A", true}, {"B", true}, {"C", true}};
    // When a full round finds no free pet, the cursor stays where it was.
    EXPECT_EQ(p.selectAutomaticLocomotionPet(allBusy, 1), (Selection{std::nullopt, 1}));
}

TEST(PolicyProvider, EdgePeekSamplersClampTheirSample) {
    const auto& p = fallback();
    const auto& range = p.policy.edgePeek.automatic.durationRangeSeconds;
    // The range is indexed below, so a wrong length has to end the test here.
    ASSERT_EQ(range.size(), 2u);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Finite samples are clamped to 0 through 1, so 1.7 gives the upper end. NaN and infinity are
    // not clamped but treated as 0, which is why infinity gives the lower end.
    EXPECT_EQ(p.automaticEdgePeekDuration(1.7), range[1]);
    EXPECT_EQ(p.automaticEdgePeekDuration(-0.2), range[0]);
    EXPECT_EQ(p.automaticEdgePeekDuration(nan), range[0]);
    EXPECT_EQ(p.automaticEdgePeekDuration(inf), range[0]);
    // Samples between the ends are interpolated linearly, so 0.5 lands on the midpoint; the
    // comparison allows for rounding.
    EXPECT_DOUBLE_EQ(p.automaticEdgePeekDuration(0.5), (range[0] + range[1]) / 2);
    EXPECT_EQ(p.edgePeekDragHoldDuration(1), p.policy.edgePeek.dragHold.durationRangeSeconds.at(1));
    EXPECT_EQ(p.edgePeekExitWalkDistance(0), p.policy.edgePeek.geometry.exitWalkDistanceRangePx.at(0));
    Provider odd = fallback();
    // A range that does not have exactly two ends yields a duration of 0 instead of picking two of
    // its values.
    odd.policy.edgePeek.automatic.durationRangeSeconds = {1, 2, 3};
    EXPECT_EQ(odd.automaticEdgePeekDuration(0.5), 0);
}

TEST(PolicyProvider, CacheComponents) {
    EXPECT_EQ(fallback().safeCacheComponent("pet_01"), "pet_01");
    // "." and ".." consist of allowed characters but would name a directory, so they need a check
    // of their own. The accented letter shows that letters outside ASCII are refused too.
    for (const char* bad : {"", ".", "..", "a/b", "pet one", "pétale", "a\nb"}) {
        EXPECT_EQ(failureCode([&] { fallback().safeCacheComponent(bad); }),
                  "invalid_cache_component: Invalid local cache path component")
            << bad;
    }
}

// A pet id is a folder right in the local cache root and in the director pack root, so it may never be one of the
// entries those roots keep for themselves, in any letter case, nor a hidden name.
TEST(PolicyProvider, PetIdsNeverNameAnEntryACacheRootKeepsForItself) {
    const std::string refused = "invalid_cache_component: Invalid local cache path component";
    // Grouped by the reason for refusal, with the label going into the trace so that a failure
    // names both the group and the id.
    const struct {
        const char* label;
        std::vector<std::string> ids;
    } refusals[] = {
        {"the local cache root's own entries", {"director-packs", "remote-images", ".staging"}},
        {"the director pack root's own entries", {"install-state.v1.json", "objects", "extracted-actions"}},
        {"the install state's companions",
         {"install-state.v1.json.corrupt", "install-state.v1.json.corrupt.2", "install-state.v1.json.recovered"}},
        {"another letter case", {"Objects", "DIRECTOR-PACKS", "Install-State.V1.json", "Remote-Images.x"}},
        {"hidden names", {".hidden", "...", ".pet-official.previous"}},
        {"what the component rule refuses", {"", ".", "..", "a/b", "pet one"}},
    };
    for (const auto& refusal : refusals) {
        for (const auto& id : refusal.ids) {
            SCOPED_TRACE(std::string(refusal.label) + ": " + id);
            // The throwing form and the yes/no form have to agree on each id, so both are asked.
            EXPECT_EQ(failureCode([&] { fallback().safePetCacheComponent(id); }), refused);
            EXPECT_FALSE(fallback().isSafePetCacheComponent(id));
        }
    }
    // Near misses of the reserved names. A reserved name followed by a dot is refused, as
    // Remote-Images.x is above, but one followed by a digit or hyphen, or preceded by other text,
    // is an ordinary id: objects2, director-packs-2 and pet.objects pass.
    const std::vector<std::string> accepted = {"pet_01",           "objects2",      "my-objects",
                                               "director-packs-2", "install-state", "remote",
                                               "pet.objects",      "a.b-c_D",       std::string(120, 'a')};
    for (const auto& id : accepted) {
        SCOPED_TRACE(id);
        EXPECT_EQ(fallback().safePetCacheComponent(id), id);
        EXPECT_TRUE(fallback().isSafePetCacheComponent(id));
    }
    // The installer's staging folder is the policy's to name.
    Provider renamed = fallback();
    // After the rename "staging" is reserved in any letter case, while the unchanged fallback
    // still accepts it as a pet id, so the reserved list cannot be a fixed one.
    renamed.policy.installSafety.staging.directoryName = "staging";
    EXPECT_EQ(failureCode([&] { renamed.safePetCacheComponent("staging"); }), refused);
    EXPECT_EQ(failureCode([&] { renamed.safePetCacheComponent("Staging"); }), refused);
    EXPECT_TRUE(fallback().isSafePetCacheComponent("staging"));
}

// ICU's "$" also matches before a final line terminator: a search for "^[...]+$" accepts all of these.
TEST(PolicyProvider, IdsAndFileNamesMatchWholeText) {
    for (const std::string ending : {"\n", "\r\n", "\r", "\u2028", "\u2029", "\u0085"}) {
        // "pet" shows that the ending alone causes the refusal. ".." is here because ".." plus a
        // newline no longer equals "..", so a comparison with that name would miss it and the
        // character rule has to catch it.
        for (const std::string component : {"pet", "..", "rev-7"}) {
            EXPECT_EQ(failureCode([&] { fallback().safeCacheComponent(component + ending); }),
                      "invalid_cache_component: Invalid local cache path component")
                << component << ending;
        }
        EXPECT_EQ(failureCode([&] { fallback().validateReleasePackageFileName("Plovtern-1.2.0.zip" + ending); }),
                  "release_package_filename_invalid: Release package file name is invalid")
            << ending;
    }
}

TEST(PolicyProvider, ArchiveEntryPaths) {
    // The set is passed in and filled by the call, so one set must follow a whole archive for
    // duplicates to be noticed.
    std::set<std::string> seen;
    fallback().validateInstallArchiveEntryPath("frames/0001.webp", seen);
    EXPECT_EQ(seen, (std::set<std::string>{"frames/0001.webp"}));
    const std::string unsafe = "archive_entry_path_invalid: Archive entry path is unsafe or invalid";
    // The first row is well formed and is refused just because the call above recorded the same
    // path in lower case; the others break the path rules by themselves.
    for (const char* bad : {"Frames/0001.WEBP", "/etc/passwd", "frames\\0001.webp", "a//b", "frames/", "./a", "a/../b", ""}) {
        EXPECT_EQ(failureCode([&] { fallback().validateInstallArchiveEntryPath(bad, seen); }), unsafe) << bad;
    }
    EXPECT_EQ(seen.size(), 1u) << "rejected paths are not recorded";
    Provider lenient = fallback();
    // With the duplicate rule off, the same path is accepted. The set still has one entry because
    // the path is folded to lower case before it is recorded.
    lenient.policy.installSafety.archive.pathRules.forbidsCaseInsensitiveDuplicates = false;
    lenient.validateInstallArchiveEntryPath("Frames/0001.WEBP", seen);
    EXPECT_EQ(seen.size(), 1u);
}

TEST(PolicyProvider, FramePathPatterns) {
    struct Case {
        const char* pattern;
        const char* format;
        bool valid;
    };
    // Pattern and format have to fit together: the extension must be the format's own, in lower
    // case, and there must be a number placeholder, of width 3 or 4 in these rows. An unknown
    // format such as "gif" is refused whatever the pattern.
    const Case cases[] = {
        {"frames/%04d.webp", "webp-alpha", true},  {"frames/%04d.webp", "png-alpha", false},
        {"/frames/%04d.webp", "webp-alpha", false}, {"../%04d.webp", "webp-alpha", false},
        {"frames/0001.webp", "webp-alpha", false},  {"a/%03d.png", "png-alpha", true},
        {"a/%03d.PNG", "png-alpha", false},         {"a/%04d.webp", "gif", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fallback().isValidActionVersionFramePathPattern(c.pattern, c.format), c.valid)
            << c.pattern << " " << c.format;
    }
}

TEST(PolicyProvider, ReleasePackageFileNames) {
    EXPECT_EQ(fallback().validateReleasePackageFileName("Plovtern-1.2.0.zip"), "Plovtern-1.2.0.zip");
    // A leading dot is refused even with a proper .zip ending, and a slash or a space is not
    // allowed anywhere in the name.
    for (const char* bad : {"", ".", "..", ".hidden.zip", "a/b.zip", "update 1.zip"}) {
        EXPECT_EQ(failureCode([&] { fallback().validateReleasePackageFileName(bad); }),
                  "release_package_filename_invalid: Release package file name is invalid")
            << bad;
    }
}

TEST(PolicyProvider, PreviewURLsAndMimeTypes) {
    // The slash is encoded as %2F so that the id stays a single path component; left as it is, it
    // would split the URL path in two.
    EXPECT_EQ(fallback().previewFrameURL("pet_01/walk left"), "plovtern-preview://frame/pet_01%2Fwalk%20left");
    EXPECT_EQ(fallback().previewFrameURL("abc_123"), "plovtern-preview://frame/abc_123");
    struct Case {
        const char* url;
        const char* mime;
    };
    // The type follows the extension without regard to letter case. An unknown or missing
    // extension gets the general binary type, and a plain path works as well as a file URL.
    const Case cases[] = {
        {"file:///cache/frames/0001.png", "image/png"},  {"file:///cache/frames/0001.PNG", "image/png"},
        {"file:///cache/frames/0001.webp", "image/webp"}, {"file:///cache/frames/0001.WebP", "image/webp"},
        {"file:///cache/frames/0001.bin", "application/octet-stream"},
        {"file:///cache/frames/noextension", "application/octet-stream"},
        {"/cache/frames/0002.png", "image/png"},
    };
    for (const auto& c : cases) EXPECT_EQ(fallback().previewMimeType(c.url), c.mime) << c.url;
}

TEST(PolicyProvider, SavedWindowFrames) {
    const std::vector<Rect> screens{{{0, 0}, {1440, 900}}};
    // A side of exactly 80 is too small, and the height of 200 does not make up for it; 81 by 81
    // is enough.
    EXPECT_FALSE(fallback().shouldRestorePetWindowFrame({{100, 100}, {80, 200}}, screens));
    EXPECT_TRUE(fallback().shouldRestorePetWindowFrame({{100, 100}, {81, 81}}, screens));
    // x = 3000 lies beyond the 1440 wide screen, so nothing of the window would be visible. With
    // no screens there is nothing to intersect, and the answer is again no.
    EXPECT_FALSE(fallback().shouldRestorePetWindowFrame({{3000, 100}, {81, 81}}, screens));
    EXPECT_FALSE(fallback().shouldRestorePetWindowFrame({{100, 100}, {81, 81}}, {}));
    Provider anywhere = fallback();
    // Turning the intersection rule off lifts both refusals, even with an empty screen list.
    anywhere.policy.localState.petWindowFrame.restoreRequiresVisibleFrameIntersection = false;
    EXPECT_TRUE(anywhere.shouldRestorePetWindowFrame({{3000, 100}, {81, 81}}, {}));

    EXPECT_EQ(fallback().petWindowFrameStorageKey("pet_official_vomel"), "Plovtern.petWindow.pet_official_vomel.frame");
    // Dots and spaces in an id become underscores, so the id stays one segment of the dotted key.
    // Without an id, that segment is left out.
    EXPECT_EQ(fallback().petWindowFrameStorageKey("my.pet one"), "Plovtern.petWindow.my_pet_one.frame");
    EXPECT_EQ(fallback().petWindowFrameStorageKey(std::nullopt), "Plovtern.petWindow.frame");
}

TEST(PolicyProvider, ActivityLevelSettingsFallBackToTheDefaultLevelThenConstants) {
    const auto& p = fallback();
    EXPECT_EQ(ambientEvaluationInterval(DesktopActivityLevel::lively, p), 3.5);
    EXPECT_EQ(pointerSwatMinimumDwellSeconds(DesktopActivityLevel::quiet, p), 0.8);
    EXPECT_EQ(pointerCooldownMultiplier(DesktopActivityLevel::quiet, p), 1.35);

    Provider partial = p;
    // With its own entry gone, lively takes the default level's values: the interval goes from 3.5
    // to 5.0.
    partial.policy.activityLevels.levels.erase(DesktopActivityLevel::lively);
    EXPECT_EQ(ambientEvaluationInterval(DesktopActivityLevel::lively, partial), 5.0);
    EXPECT_EQ(pointerSwatMinimumDwellSeconds(DesktopActivityLevel::lively, partial), 0.55);

    Provider empty = p;
    // With no levels at all the default level cannot help either, and constants step in: the quiet
    // dwell goes from 0.8 to 0.55 and its cooldown multiplier from 1.35 to 1.0, which leaves
    // cooldowns unscaled.
    empty.policy.activityLevels.levels.clear();
    EXPECT_EQ(ambientEvaluationInterval(DesktopActivityLevel::quiet, empty), 5.0);
    EXPECT_EQ(pointerSwatMinimumDwellSeconds(DesktopActivityLevel::quiet, empty), 0.55);
    EXPECT_EQ(pointerCooldownMultiplier(DesktopActivityLevel::quiet, empty), 1.0);
}
