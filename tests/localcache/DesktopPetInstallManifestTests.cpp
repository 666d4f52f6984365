/*
 * Pins down how JSON text becomes an install manifest and which shapes are refused. Text is
 * parsed, wrapped as a JSONValue and read together with a policy provider; the outcome is either a
 * DesktopBridgeFailure or a manifest holding bindings, actions and the initial-action priority.
 * The policy decides whether bindings alone produce actions and which action comes first, so some
 * tests pass an altered copy of the fallback provider. Nothing is shared between tests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "localcache/DesktopPetInstallManifest.hpp"
#include "policy/DesktopBridgeFailure.hpp"

using namespace plovtern;
using Action = DesktopPetInstallManifestAction;
using Kind = DesktopPetInstallManifestAction::AssetKind;

namespace {

// Text that is not JSON throws from the parser before the manifest reader is reached, so the
// malformed cases are all valid JSON of the wrong shape.
JSONValue jsonValue(const std::string& text) { return *JSONValue::fromAny(nlohmann::json::parse(text)); }

DesktopPetInstallManifest readManifest(const std::string& text,
                                       const DesktopPolicyProvider& provider = DesktopPolicyProvider::fallback()) {
    return DesktopPetInstallManifest::fromJSON(jsonValue(text), provider);
}

// Returns the message for the caller to compare, and checks here what the refusals have in common:
// one code and no details. EXPECT lets the function carry on to its return value, which ASSERT
// cannot do in a function that returns a string.
std::string manifestFailureOf(const std::string& text) {
    try {
        readManifest(text);
    } catch (const DesktopBridgeFailure& failure) {
        EXPECT_EQ(failure.code, "install_manifest_invalid");
        EXPECT_FALSE(failure.details.has_value());
        return failure.message;
    }
    // Matches none of the expected messages, so a manifest that is wrongly accepted fails the
    // comparison and shows up clearly in the output.
    return "(no failure)";
}

}  // namespace

TEST(DesktopPetInstallManifest, RefusesMalformedManifests) {
    // The bindings object is mandatory, even when requiredActions is present. An empty map key and
    // an empty actionId give the same message. A derived action needs both a source and a
    // supported transform: leaving out either one, or naming flip, is refused with a single shared
    // message.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[]", "Install manifest is invalid"},
        {"\"text\"", "Install manifest is invalid"},
        {"{}", "Install manifest bindings are invalid"},
        {R"({"requiredActions":{}})", "Install manifest bindings are invalid"},
        {R"({"currentBindings":[]})", "Install manifest bindings are invalid"},
        {R"({"currentBindings":null})", "Install manifest bindings are invalid"},
        {R"({"currentBindings":{"a":""}})", "Install manifest binding is invalid"},
        {R"({"currentBindings":{"a":7}})", "Install manifest binding is invalid"},
        {R"({"currentBindings":{},"requiredActions":{"a":[]}})", "Install manifest action is invalid"},
        {R"({"currentBindings":{},"requiredActions":{"":{}}})", "Install manifest action id is invalid"},
        {R"({"currentBindings":{},"requiredActions":{"a":{"actionId":""}}})", "Install manifest action id is invalid"},
        {R"({"currentBindings":{},"requiredActions":{"a":{"assetKind":""}}})",
         "Install manifest action kind is invalid"},
        {R"({"currentBindings":{},"requiredActions":{"a":{"assetKind":"zip"}}})",
         "Install manifest action kind is invalid"},
        {R"({"currentBindings":{},"requiredActions":{"a":{"assetKind":"derived_transform","transform":"mirror_horizontal"}}})",
         "Derived action is invalid"},
        {R"({"currentBindings":{},"requiredActions":{"a":{"assetKind":"derived_transform","sourceActionId":"b"}}})",
         "Derived action is invalid"},
        {R"({"currentBindings":{},"requiredActions":{"a":{"assetKind":"derived_transform","sourceActionId":"b","transform":"flip"}}})",
         "Derived action is invalid"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(manifestFailureOf(text), message) << text;
}

TEST(DesktopPetInstallManifest, EmptyBindingsMakeAManifestWithoutActions) {
    const auto manifest = readManifest(R"({"currentBindings":{}})");
    EXPECT_TRUE(manifest.requiredActions.empty());
    EXPECT_TRUE(manifest.sortedActionIds().empty());
    EXPECT_EQ(manifest.initialActionId(), std::nullopt);
    // The priority list is filled in although there is no action to choose, so an empty initial id
    // comes from having no candidates and not from a missing priority.
    EXPECT_EQ(manifest.initialActionPriority,
              (std::vector<std::string>{"idle_breathe", "first_sorted_available_action"}));
    EXPECT_EQ(manifest.firstSortedAvailableActionPriority, "first_sorted_available_action");
}

TEST(DesktopPetInstallManifest, BindingsAloneBecomeActionsWhenThePolicyAllows) {
    const auto text = R"({"currentBindings":{"walk_left":"ver1"}})";
    // The binding's key becomes the action id and its value the action version. The kind is the
    // plain zip one, and the source and transform fields stay empty.
    EXPECT_EQ(readManifest(text).requiredActions,
              (std::map<std::string, Action>{
                  {"walk_left", Action{"walk_left", Kind::actionVersionZip, "ver1", {}, {}, {}}}}));

    // Held by value, so switching the flag off affects only this test's provider.
    auto provider = DesktopPolicyProvider::fallback();
    provider.policy.manifestCompatibility.installManifest.allowCurrentBindingsOnly = false;
    const auto strict = readManifest(text, provider);
    EXPECT_TRUE(strict.requiredActions.empty());
    // The strict policy suppresses the made-up action but keeps the binding, so walk_left is still
    // listed. Code that walks the sorted ids must therefore expect ids that have no entry in
    // requiredActions.
    EXPECT_EQ(strict.sortedActionIds(), std::vector<std::string>{"walk_left"});
}

TEST(DesktopPetInstallManifest, ReadsActionsAsFiled) {
    // Covers the lenient side of reading. An empty entry such as k takes its id from the key and
    // the zip kind by default. A number as assetKind or sourceActionVersionId counts as absent, as
    // does an empty actionVersionId, whereas an empty or unknown assetKind string is refused.
    // Unknown members are skipped.
    const auto manifest = readManifest(R"({
        "currentBindings": {"idle": "bound", "walk_right": "w2"},
        "requiredActions": {
            "idle": {"actionVersionId": "own", "extra": true},
            "k": {},
            "renamed": {"actionId": "x", "assetKind": 3, "actionVersionId": ""},
            "walk_right": {"actionVersionId": "w1"},
            "walk_left": {"assetKind": "derived_transform", "sourceActionId": "walk_right",
                          "sourceActionVersionId": 5, "transform": "mirror_horizontal"}
        },
        "ignored": 1})");
    // The entry filed under renamed keeps that key while its id is x, so key and id may differ.
    // The entry for idle keeps its own version although a binding names another: reading does not
    // merge the two.
    const std::map<std::string, Action> expected{
        {"idle", Action{"idle", Kind::actionVersionZip, "own", {}, {}, {}}},
        {"k", Action{"k", Kind::actionVersionZip, {}, {}, {}, {}}},
        {"renamed", Action{"x", Kind::actionVersionZip, {}, {}, {}, {}}},
        {"walk_right", Action{"walk_right", Kind::actionVersionZip, "w1", {}, {}, {}}},
        {"walk_left", Action{"walk_left", Kind::derivedTransform, {}, "walk_right", {}, "mirror_horizontal"}},
    };
    EXPECT_EQ(manifest.requiredActions, expected);
    EXPECT_EQ(manifest.currentBindings, (std::map<std::string, std::string>{{"idle", "bound"}, {"walk_right", "w2"}}));
}

TEST(DesktopPetInstallManifest, RequiredActionsThatAreNotAnObjectMeanNone) {
    // Unlike currentBindings, a value of the wrong type is tolerated here and counts as no
    // required actions. The id a then comes from the binding alone.
    for (const std::string value : {"[]", "null", "\"x\"", "1"}) {
        const auto manifest = readManifest(R"({"currentBindings":{"a":"v"},"requiredActions":)" + value + "}");
        EXPECT_EQ(manifest.sortedActionIds(), std::vector<std::string>{"a"}) << value;
    }
}

TEST(DesktopPetInstallManifest, ZipActionsIgnoreTheirTransform) {
    const auto manifest = readManifest(R"({"currentBindings":{},"requiredActions":{"a":{"transform":"anything"}}})");
    // The same text on a derived action would be refused, since only that kind has its transform
    // checked. Here it is stored as written.
    EXPECT_EQ(manifest.requiredActions.at("a").transform, "anything");
}

TEST(DesktopPetInstallManifest, SortedActionIdsUniteBothMaps) {
    const auto manifest = readManifest(R"({"currentBindings":{"b":"1","a":"2"},"requiredActions":{"c":{},"a":{}}})");
    // The id a is in both maps but appears once, b is only bound and c is only required. The
    // result is in ascending order, not in the order of the JSON.
    EXPECT_EQ(manifest.sortedActionIds(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(DesktopPetInstallManifest, InitialActionPrefersIdleThenTheFirstSortedId) {
    // In the second case idle_breathe is absent, so the smallest id of both maps together is
    // chosen: beta before zeta, though only zeta is bound. In the third, a sorts first but the
    // idle id has priority.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {R"({"currentBindings":{"zeta":"1","idle_breathe":"2"}})", "idle_breathe"},
        {R"({"currentBindings":{"zeta":"1"},"requiredActions":{"beta":{}}})", "beta"},
        {R"({"currentBindings":{},"requiredActions":{"idle_breathe":{},"a":{}}})", "idle_breathe"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(readManifest(text).initialActionId(), expected) << text;

    // Bindings count for the idle candidate even when required actions are not derived from them.
    auto provider = DesktopPolicyProvider::fallback();
    provider.policy.manifestCompatibility.installManifest.allowCurrentBindingsOnly = false;
    // With the flag off there are no required actions, so idle_breathe can only be found through
    // the bindings. If they were not consulted for it, a would be chosen as the first sorted id.
    EXPECT_EQ(readManifest(R"({"currentBindings":{"idle_breathe":"2","a":"1"}})", provider).initialActionId(),
              "idle_breathe");

    // The list now holds neither an action that exists nor the marker for the first sorted one.
    // The bound action a is therefore not picked, and the manifest has no initial action.
    provider.policy.manifestCompatibility.installManifest.initialActionPriority = {"sleep"};
    const auto manifest = readManifest(R"({"currentBindings":{"a":"1"}})", provider);
    EXPECT_EQ(manifest.firstSortedAvailableActionPriority, std::nullopt);
    EXPECT_EQ(manifest.initialActionId(), std::nullopt);
}

TEST(DesktopPetInstallManifestAction, AssetKindRawValues) {
    // Writing a kind out and reading it back must give the same kind, so both conversions have to
    // change together when a kind is added.
    for (auto kind : {Kind::actionVersionZip, Kind::derivedTransform})
        EXPECT_EQ(assetKindFromString(toString(kind)), kind);
    // Text that differs in letter case is not mapped to a known kind.
    EXPECT_EQ(assetKindFromString("Action_Version_Zip"), std::nullopt);
}
