/*
 * Checks the records that turn a bridge request's params array into typed input: each either
 * builds or throws an invalid_params failure with a fixed message. The tests are tables. request()
 * makes the params from JSON text or from values, build() wraps the making of a record as a call a
 * row can hold, and refusalOf() turns its outcome into an optional message to compare. The id
 * tests cross lists of bad and good ids with a table of every id field, so a new record with an id
 * needs its slots there. The last tests cover cloud request paths and external URLs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BridgeCoreResourcesTesting.hpp"
#include "BridgeLocalDataTesting.hpp"
#include "bridge/DesktopBridgeParameters.hpp"
#include "cloud/DesktopAPIClient.hpp"
#include "platform/FileSystem.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern::testing {
namespace {

namespace fs = std::filesystem;

// A request whose params are the JSON array text.
DesktopBridgeRequest request(const std::string& method, const std::string& paramsJSON) {
    // Must stay alive until the return, because params points into it and the request takes its
    // copy there.
    const auto parsed = JSONValue::fromAny(nlohmann::json::parse(paramsJSON));
    const JSONValue::Array* params = parsed ? parsed->array() : nullptr;
    // A mistake in a test's own text throws a different type from the one refusalOf catches, so it
    // fails the test and is never taken for a refusal.
    if (params == nullptr) throw std::logic_error("params must be a JSON array: " + paramsJSON);
    return DesktopBridgeRequest{.id = "request-1", .method = method, .params = *params};
}

// For values JSON text cannot express, such as infinity or malformed UTF-8, and for objects a test
// puts together itself.
DesktopBridgeRequest request(const std::string& method, std::vector<JSONValue> params) {
    return DesktopBridgeRequest{.id = "request-1", .method = method, .params = std::move(params)};
}

// The message of the invalid_params failure the call throws; nothing when it throws nothing.
std::optional<std::string> refusalOf(const std::function<void()>& call) {
    // Catches DesktopBridgeFailure alone; an exception of another type passes through and fails
    // the test. A built record gives nothing, so the same comparison covers both outcomes.
    try {
        call();
    } catch (const DesktopBridgeFailure& failure) {
        // The code and the absence of details are checked here once for every refusal in these
        // tests, so the rows need to state just the message.
        EXPECT_EQ(failure.code, "invalid_params");
        EXPECT_FALSE(failure.details.has_value());
        return failure.message;
    }
    return std::nullopt;
}

// Starts from the built-in policy and replaces the two ranges. The vectors may have any length,
// which lets a test make a range that is not a pair.
DesktopPolicyProvider displayPolicy(std::vector<double> scaleRange, std::vector<double> opacityRange) {
    DesktopPolicyProvider provider = DesktopPolicyProvider::fallback();
    provider.policy.display.scaleRange = std::move(scaleRange);
    provider.policy.display.opacityRange = std::move(opacityRange);
    return provider;
}

// Fixes scale at 0.5 to 2.0 and opacity at 0.25 to 1.0, so the rows do not depend on the built-in
// policy's numbers. The static object lives as long as the program, so the reference can be used
// in stored calls.
const DesktopPolicyProvider& standardDisplayPolicy() {
    static const DesktopPolicyProvider provider = displayPolicy({0.5, 2.0}, {0.25, 1.0});
    return provider;
}

using Build = std::function<void(const DesktopBridgeRequest&)>;

template <typename Record>
Build build() {
    // The record is made and dropped at once; all that counts here is whether its constructor
    // throws. Tests that look at the values build the record themselves.
    return [](const DesktopBridgeRequest& r) { Record{r}; };
}

struct RecordKind {
    const char* method;
    Build construct;
    // The message for params of the wrong shape. Some records have further messages for a single
    // field, such as the preview duration, which their own tests cover.
    const char* message;
};

const std::vector<RecordKind>& everyRecord() {
    // Built once and shared. Two entries cannot use build(): the display preview also needs a
    // policy, and a cloud request is made by from(), which returns an optional. A new record
    // belongs here, so that the test of empty and null params covers it.
    static const std::vector<RecordKind> records{
        {"installDesktopPet", build<InstallDesktopPetBridgeInput>(), "Invalid pet install input"},
        {"getInstalledActionVersions", build<InstalledActionVersionsBridgeInput>(),
         "Invalid installed action versions input"},
        {"prepareActionVersionPreview", build<PrepareActionVersionPreviewBridgeInput>(),
         "Invalid action preview input"},
        {"previewPetAction", build<PreviewPetActionBridgeInput>(), "Invalid pet action preview input"},
        {"listDirectorManualTriggers", build<ListDirectorManualTriggersBridgeInput>(),
         "Invalid director manual trigger list input"},
        {"triggerDirectorManualAction", build<TriggerDirectorManualActionBridgeInput>(),
         "Invalid director manual trigger input"},
        {"triggerPetCrossScreenTraverse", build<TriggerPetCrossScreenTraverseBridgeInput>(),
         "Invalid pet cross-screen traverse input"},
        {"setNativeBehaviorSetting", build<NativeBehaviorSettingBridgeInput>(),
         "Invalid native behavior setting input"},
        {"setLaunchAtLoginEnabled", build<SetLaunchAtLoginEnabledBridgeInput>(),
         "Invalid launch at login setting input"},
        {"previewPetDisplaySettings",
         [](const DesktopBridgeRequest& r) {
             // Binds the standard policy, so the call has the same shape as the others.
             PreviewPetDisplaySettingsBridgeInput{r, standardDisplayPolicy()};
         },
         "Invalid display settings preview input"},
        {"uploadGenerationReferenceImage", build<UploadGenerationReferenceImageBridgeInput>(),
         "Invalid reference image upload input"},
        {"setAllPetsHidden", build<BoolBridgeInput>(), "Expected boolean input"},
        {"selectPet", build<SelectPetBridgeInput>(), "Invalid pet selection input"},
        {"setPetActive", build<SetDesktopPetActiveBridgeInput>(), "Invalid pet active input"},
        {"applyActionVersion", build<ApplyActionVersionBridgeInput>(), "Invalid action version input"},
        {"setBehaviorSetting", build<SettingBridgeInput>(), "Invalid setting input"},
        {"cloudRequest", [](const DesktopBridgeRequest& r) { (void)CloudRequestBridgeInput::from(r); },
         "Invalid cloud request input"},
        {"deleteActionVersion", build<DeleteActionVersionBridgeInput>(), "Invalid action version delete input"},
        {"openExternalUrl", build<OpenExternalUrlBridgeInput>(), "Invalid external URL input"},
    };
    return records;
}

TEST(DesktopBridgeParameters, EveryRecordRefusesEmptyParamsAndANullFirstElementWithItsOwnMessage) {
    for (const auto& record : everyRecord()) {
        // The third text puts an object after the null: a later element never stands in for the
        // first.
        for (const char* params : {"[]", "[null]", "[null, {}]"}) {
            SCOPED_TRACE(std::string(record.method) + " " + params);
            // A record that accepted the params would yield nothing here, which differs from any
            // message, so acceptance fails the row as well.
            EXPECT_EQ(refusalOf([&] { record.construct(request(record.method, params)); }), record.message);
        }
    }
}

// Each row: the record, its params, and the failure message (none: the record is built).
struct Row {
    const char* label;
    Build construct;
    // Matters to records that look at the method themselves, such as the image upload and the
    // cloud request; it is passed for each row in any case.
    const char* method;
    const char* params;
    std::optional<std::string> failure;
};

// Makes the request inside the call, so each row parses its own params and one row's failure does
// not stop the rest.
void checkRows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(refusalOf([&] { row.construct(request(row.method, row.params)); }), row.failure);
    }
}

// Shows the common rule for object params. Element 0 must be an object, its keys match by exact
// case, ids must be non-empty text, and booleans must be real booleans, so neither 1 nor the text
// true will do. Further elements are ignored: an object followed by other text builds, while a
// number followed by a good object does not.
TEST(DesktopBridgeParameters, ObjectRecordsCheckTheCaseAndEmptinessOfEachField) {
    // The wrapped calls are named once so that a row fits on a line or two; remove avoids the
    // keyword delete.
    const auto install = build<InstallDesktopPetBridgeInput>();
    const auto prepare = build<PrepareActionVersionPreviewBridgeInput>();
    const auto apply = build<ApplyActionVersionBridgeInput>();
    const auto remove = build<DeleteActionVersionBridgeInput>();
    const auto list = build<ListDirectorManualTriggersBridgeInput>();
    const auto trigger = build<TriggerDirectorManualActionBridgeInput>();
    const auto launch = build<SetLaunchAtLoginEnabledBridgeInput>();
    const auto active = build<SetDesktopPetActiveBridgeInput>();
    const std::string installFailure = "Invalid pet install input";
    const std::string deleteFailure = "Invalid action version delete input";
    // The delete rows empty one id at a time, so each of the three checks is shown by itself; a
    // row with all of them empty would still pass if just one were checked.
    checkRows({
        {"install: object with petId", install, "installDesktopPet", R"([{"petId": "p"}, "ignored"])", std::nullopt},
        {"install: a bare string", install, "installDesktopPet", R"(["p"])", installFailure},
        {"install: empty petId", install, "installDesktopPet", R"([{"petId": ""}])", installFailure},
        {"install: petId a number", install, "installDesktopPet", R"([{"petId": 7}])", installFailure},
        {"install: key case differs", install, "installDesktopPet", R"([{"PetId": "p"}])", installFailure},
        {"install: only the first element counts", install, "installDesktopPet", R"([1, {"petId": "p"}])",
         installFailure},
        {"prepare: all present", prepare, "prepareActionVersionPreview",
         R"([{"petId": "p", "actionId": "a", "actionVersionId": "v"}])", std::nullopt},
        {"prepare: empty ids", prepare, "prepareActionVersionPreview",
         R"([{"petId": "", "actionId": "", "actionVersionId": ""}])", "Invalid action preview input"},
        {"prepare: missing version", prepare, "prepareActionVersionPreview", R"([{"petId": "p", "actionId": "a"}])",
         "Invalid action preview input"},
        {"apply: all present", apply, "applyActionVersion",
         R"([{"petId": "p", "actionId": "a", "actionVersionId": "v"}])", std::nullopt},
        {"apply: empty ids", apply, "applyActionVersion", R"([{"petId": "", "actionId": "", "actionVersionId": ""}])",
         "Invalid action version input"},
        {"apply: version null", apply, "applyActionVersion",
         R"([{"petId": "p", "actionId": "a", "actionVersionId": null}])", "Invalid action version input"},
        {"delete: all present", remove, "deleteActionVersion",
         R"([{"petId": "p", "actionId": "a", "actionVersionId": "v"}])", std::nullopt},
        {"delete: empty pet", remove, "deleteActionVersion",
         R"([{"petId": "", "actionId": "a", "actionVersionId": "v"}])", deleteFailure},
        {"delete: empty action", remove, "deleteActionVersion",
         R"([{"petId": "p", "actionId": "", "actionVersionId": "v"}])", deleteFailure},
        {"delete: empty version", remove, "deleteActionVersion",
         R"([{"petId": "p", "actionId": "a", "actionVersionId": ""}])", deleteFailure},
        {"list: petId", list, "listDirectorManualTriggers", R"([{"petId": "p"}])", std::nullopt},
        {"list: empty petId", list, "listDirectorManualTriggers", R"([{"petId": ""}])",
         "Invalid director manual trigger list input"},
        {"trigger: both", trigger, "triggerDirectorManualAction", R"([{"petId": "p", "triggerId": "t"}])",
         std::nullopt},
        {"trigger: empty trigger", trigger, "triggerDirectorManualAction", R"([{"petId": "p", "triggerId": ""}])",
         "Invalid director manual trigger input"},
        {"launch: bool", launch, "setLaunchAtLoginEnabled", R"([{"enabled": false}])", std::nullopt},
        {"launch: number is not a bool", launch, "setLaunchAtLoginEnabled", R"([{"enabled": 1}])",
         "Invalid launch at login setting input"},
        {"active: both", active, "setPetActive", R"([{"petId": "p", "active": true}])", std::nullopt},
        {"active: text is not a bool", active, "setPetActive", R"([{"petId": "p", "active": "true"}])",
         "Invalid pet active input"},
        {"active: missing petId", active, "setPetActive", R"([{"active": true}])", "Invalid pet active input"},
    });
}

// The rows above show only that a record builds; here its members are compared with the input. The
// unknown member extra is ignored and does not cause a refusal.
TEST(DesktopBridgeParameters, ObjectRecordsKeepTheGivenValues) {
    const ApplyActionVersionBridgeInput apply{
        request("applyActionVersion",
                R"([{"petId": "0f8fad5b-d9cb-469f-a165-70867728950e", "actionId": "wave", "actionVersionId": "cv_v2",)"
                R"( "extra": 1}])")};
    EXPECT_EQ(apply.petId, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(apply.actionId, "wave");
    EXPECT_EQ(apply.actionVersionId, "cv_v2");

    const SetDesktopPetActiveBridgeInput active{request("setPetActive", R"([{"petId": "Pet.One", "active": false}])")};
    EXPECT_EQ(active.petId, "Pet.One");  // never case-folded
    EXPECT_FALSE(active.active);

    // Checks the field that is not shared with the other records, the trigger id.
    const TriggerDirectorManualActionBridgeInput trigger{
        request("triggerDirectorManualAction", R"([{"petId": "p", "triggerId": "t"}])")};
    EXPECT_EQ(trigger.triggerId, "t");
    EXPECT_TRUE(
        SetLaunchAtLoginEnabledBridgeInput{request("setLaunchAtLoginEnabled", R"([{"enabled": true}])")}.enabled);
}

// This method takes its ids by position and not as an object: element 0 is the pet, element 1 the
// action, and a third is ignored. An object with the right members is refused.
TEST(DesktopBridgeParameters, InstalledActionVersionsReadTheFirstTwoBareStrings) {
    const InstalledActionVersionsBridgeInput input{
        request("getInstalledActionVersions", R"(["pet", "action", "third"])")};
    EXPECT_EQ(input.petId, "pet");
    EXPECT_EQ(input.actionId, "action");

    const auto versions = build<InstalledActionVersionsBridgeInput>();
    const std::string failure = "Invalid installed action versions input";
    // With one string there is no element 1, so the length must be checked before the action is
    // read.
    checkRows({
        {"one string", versions, "getInstalledActionVersions", R"(["pet"])", failure},
        {"empty action", versions, "getInstalledActionVersions", R"(["pet", ""])", failure},
        {"empty pet", versions, "getInstalledActionVersions", R"(["", "action"])", failure},
        {"second a number", versions, "getInstalledActionVersions", R"(["pet", 2])", failure},
        {"an object", versions, "getInstalledActionVersions", R"([{"petId": "pet", "actionId": "a"}, "a"])", failure},
    });
}

// Two cases are kept apart. A duration that is missing or not a number falls back to 8000, so the
// text 900 gives 8000 and not 900. A number is taken as meant and must be whole and within 500 to
// 10000, both ends included; it is refused otherwise, never rounded or clamped.
TEST(DesktopBridgeParameters, PreviewDurationDefaultsForANonNumberAndMustBeAWholeNumberInRange) {
    struct Case {
        const char* label;
        std::optional<JSONValue> duration;     // none: the key is missing
        std::optional<std::int64_t> expected;  // none: the duration is refused
    };
    // 9999.999 would become 10000 if rounded, and 1200.5 would become 1200 if cut, so both show
    // that a fraction is refused first. For 1e300, infinity and NaN the check has to come before
    // any conversion to an integer, because converting a double outside the integer's range is
    // undefined in C++.
    const std::vector<Case> cases{
        {"missing", std::nullopt, 8000},
        {"numeric text", JSONValue("900"), 8000},
        {"null", JSONValue(), 8000},
        {"bool", JSONValue(true), 8000},
        {"lowest", JSONValue(500.0), 500},
        {"highest", JSONValue(10000.0), 10000},
        {"zero fraction", JSONValue(1200.0), 1200},
        {"below", JSONValue(499.0), std::nullopt},
        {"above", JSONValue(10001.0), std::nullopt},
        {"fraction", JSONValue(1200.5), std::nullopt},
        {"just under the top", JSONValue(9999.999), std::nullopt},
        {"negative", JSONValue(-1000.0), std::nullopt},
        {"huge", JSONValue(1e300), std::nullopt},
        {"infinite", JSONValue(std::numeric_limits<double>::infinity()), std::nullopt},
        {"not a number", JSONValue(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        JSONValue::Object object{{"petId", JSONValue("p")}, {"actionId", JSONValue("a")}};
        // The key is added only when the case has a value, since missing and null are separate
        // cases.
        if (c.duration) object["durationMs"] = *c.duration;
        // Built from values, because JSON has no way to write infinity or NaN.
        const auto r = request("previewPetAction", {JSONValue(object)});
        if (c.expected) {
            const PreviewPetActionBridgeInput input{r};
            EXPECT_EQ(input.durationMs, *c.expected);
            EXPECT_EQ(input.petId, "p");
            EXPECT_EQ(input.actionId, "a");
        } else {
            // The message differs from that of a bad id, so a caller can tell which part was
            // wrong.
            EXPECT_EQ(refusalOf([&] { PreviewPetActionBridgeInput{r}; }), "Invalid pet action preview duration");
        }
    }
    // The ids are checked before the duration.
    const auto preview = build<PreviewPetActionBridgeInput>();
    // The duration 1 lies below 500 and would be refused by itself, so the message shows which
    // check ran first.
    checkRows({
        {"empty ids", preview, "previewPetAction", R"([{"petId": "", "actionId": ""}])",
         "Invalid pet action preview input"},
        {"bad id, bad duration", preview, "previewPetAction", R"([{"petId": "..", "actionId": "a", "durationMs": 1}])",
         "Invalid pet action preview input"},
        {"missing action, bad duration", preview, "previewPetAction", R"([{"petId": "p", "durationMs": 1}])",
         "Invalid pet action preview input"},
    });
}

// As with the duration, a missing or non-text target falls back to a default, here next, while a
// text is taken as meant and must match one of the four names exactly. Empty text is still text,
// so it is refused and does not become next.
TEST(DesktopBridgeParameters, CrossScreenTargetDefaultsToNextAndAcceptsOnlyTheFourTargets) {
    struct Case {
        const char* params;
        std::optional<std::string> target;  // none: refused with the target message
    };
    const std::vector<Case> cases{
        {R"([{"petId": "p"}])", "next"},
        {R"([{"petId": "p", "targetScreen": null}])", "next"},
        {R"([{"petId": "p", "targetScreen": 3}])", "next"},
        {R"([{"petId": "p", "targetScreen": "next"}])", "next"},
        {R"([{"petId": "p", "targetScreen": "previous"}])", "previous"},
        {R"([{"petId": "p", "targetScreen": "leftmost"}])", "leftmost"},
        {R"([{"petId": "p", "targetScreen": "rightmost"}])", "rightmost"},
        {R"([{"petId": "p", "targetScreen": "Next"}])", std::nullopt},
        {R"([{"petId": "p", "targetScreen": "current"}])", std::nullopt},
        {R"([{"petId": "p", "targetScreen": ""}])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const auto r = request("triggerPetCrossScreenTraverse", c.params);
        // Both branches use the same request, so a case states just its params and what comes of
        // them.
        if (c.target) {
            EXPECT_EQ(TriggerPetCrossScreenTraverseBridgeInput{r}.targetScreen, *c.target);
        } else {
            EXPECT_EQ(refusalOf([&] { TriggerPetCrossScreenTraverseBridgeInput{r}; }),
                      "Invalid pet cross-screen target screen");
        }
    }
    const auto traverse = build<TriggerPetCrossScreenTraverseBridgeInput>();
    const std::string failure = "Invalid pet cross-screen traverse input";
    // The pet is checked before the target: with both wrong, the message is the general one and
    // not the one about the target screen.
    checkRows({
        {"missing pet, good target", traverse, "triggerPetCrossScreenTraverse", R"([{"targetScreen": "next"}])",
         failure},
        {"missing pet, bad target", traverse, "triggerPetCrossScreenTraverse", R"([{"targetScreen": "current"}])",
         failure},
        {"empty pet", traverse, "triggerPetCrossScreenTraverse", R"([{"petId": ""}])", failure},
    });
}

// Accepts one key, activityLevel, with one of three values: quiet, balanced or lively. Both are
// compared by exact case, and other keys get the same message as bad values.
TEST(DesktopBridgeParameters, NativeBehaviorSettingAcceptsOnlyTheActivityLevels) {
    const NativeBehaviorSettingBridgeInput input{
        request("setNativeBehaviorSetting", R"([{"key": "activityLevel", "value": "lively"}])")};
    EXPECT_EQ(input.key, "activityLevel");
    EXPECT_EQ(input.value, "lively");

    const auto setting = build<NativeBehaviorSettingBridgeInput>();
    const std::string failure = "Invalid native behavior setting input";
    checkRows({
        {"quiet", setting, "setNativeBehaviorSetting", R"([{"key": "activityLevel", "value": "quiet"}])", std::nullopt},
        {"balanced", setting, "setNativeBehaviorSetting", R"([{"key": "activityLevel", "value": "balanced"}])",
         std::nullopt},
        {"other key", setting, "setNativeBehaviorSetting", R"([{"key": "volume", "value": "quiet"}])", failure},
        {"key case", setting, "setNativeBehaviorSetting", R"([{"key": "ActivityLevel", "value": "quiet"}])", failure},
        {"other value", setting, "setNativeBehaviorSetting", R"([{"key": "activityLevel", "value": "hyper"}])",
         failure},
        {"value case", setting, "setNativeBehaviorSetting", R"([{"key": "activityLevel", "value": "Quiet"}])", failure},
        {"value missing", setting, "setNativeBehaviorSetting", R"([{"key": "activityLevel"}])", failure},
    });
}

// A value that is not a number counts as absent, and at least one of the two must be present. So a
// scale given as text with opacity 0.5 builds with no scale, but the same scale alone is refused
// with the general message. The ends of a range are allowed: 0.5 and 2 pass, 0.49 and 2.01 do not.
// With both values out of range, as in 9 and 9, the scale's message comes out.
TEST(DesktopBridgeParameters, DisplayPreviewChecksEachPresentValueAgainstThePolicyRangeScaleFirst) {
    struct Case {
        const char* params;
        // Empty means that the record must hold no value, which tells a field left alone from one
        // set to some default. For refused cases it is not looked at.
        std::optional<double> scale;
        std::optional<double> opacity;
        std::optional<std::string> failure;
    };
    const std::string inputFailure = "Invalid display settings preview input";
    const std::string scaleFailure = "Invalid display scale preview";
    const std::string opacityFailure = "Invalid display opacity preview";
    const std::vector<Case> cases{
        {R"([{"petId": "p", "scale": 0.5}])", 0.5, std::nullopt, std::nullopt},
        {R"([{"petId": "p", "scale": 2}])", 2.0, std::nullopt, std::nullopt},
        {R"([{"petId": "p", "opacity": 0.25}])", std::nullopt, 0.25, std::nullopt},
        {R"([{"petId": "p", "scale": 1.5, "opacity": 1}])", 1.5, 1.0, std::nullopt},
        {R"([{"petId": "p", "scale": "1.0", "opacity": 0.5}])", std::nullopt, 0.5, std::nullopt},
        {R"([{"petId": "p"}])", {}, {}, inputFailure},
        {R"([{"petId": "p", "scale": "1.0"}])", {}, {}, inputFailure},
        {R"([{"petId": "p", "scale": null, "opacity": true}])", {}, {}, inputFailure},
        {R"([{"petId": "", "scale": 1}])", {}, {}, inputFailure},
        {R"([{"scale": 1}])", {}, {}, inputFailure},
        {R"([{"petId": "p", "scale": 0.49}])", {}, {}, scaleFailure},
        {R"([{"petId": "p", "scale": 2.01}])", {}, {}, scaleFailure},
        {R"([{"petId": "p", "scale": 9, "opacity": 9}])", {}, {}, scaleFailure},
        {R"([{"petId": "p", "scale": 1, "opacity": 0.2}])", {}, {}, opacityFailure},
        {R"([{"petId": "p", "opacity": 1.5}])", {}, {}, opacityFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const auto r = request("previewPetDisplaySettings", c.params);
        if (!c.failure) {
            // Scale and opacity are compared as optionals, so a record that filled in the absent
            // one would fail.
            const PreviewPetDisplaySettingsBridgeInput input{r, standardDisplayPolicy()};
            EXPECT_EQ(input.petId, "p");
            EXPECT_EQ(input.scale, c.scale);
            EXPECT_EQ(input.opacity, c.opacity);
        } else {
            EXPECT_EQ(refusalOf([&] { PreviewPetDisplaySettingsBridgeInput{r, standardDisplayPolicy()}; }), c.failure);
        }
    }
}

// Covers what JSON text cannot carry, then policies whose range is not a pair. Such a range must
// refuse its own field without touching the other, so one bad entry in a policy does not disable
// both settings.
TEST(DesktopBridgeParameters, DisplayPreviewRefusesNonFiniteValuesAndEveryValueOfAMalformedRange) {
    // Leaves a key out entirely when its value is empty, so each check below can send one field
    // alone.
    const auto withValues = [](std::optional<double> scale, std::optional<double> opacity) {
        JSONValue::Object object{{"petId", JSONValue("p")}};
        if (scale) object["scale"] = JSONValue(*scale);
        if (opacity) object["opacity"] = JSONValue(*opacity);
        return request("previewPetDisplaySettings", {JSONValue(object)});
    };
    const double inf = std::numeric_limits<double>::infinity();
    const auto& standard = standardDisplayPolicy();
    EXPECT_EQ(refusalOf([&] { PreviewPetDisplaySettingsBridgeInput(withValues(inf, std::nullopt), standard); }),
              "Invalid display scale preview");
    // NaN makes every ordered comparison false, so a check written as below low or above high
    // would let it through; this line guards against that.
    EXPECT_EQ(
        refusalOf([&] { PreviewPetDisplaySettingsBridgeInput(withValues(std::nan(""), std::nullopt), standard); }),
        "Invalid display scale preview");
    // Negative infinity probes the lower end, as the scale checks above have probed the upper end.
    EXPECT_EQ(refusalOf([&] { PreviewPetDisplaySettingsBridgeInput(withValues(std::nullopt, -inf), standard); }),
              "Invalid display opacity preview");

    // A range that is not [low, high] refuses every value of its field, and only of its field.
    const auto threeScales = displayPolicy({0.5, 1.0, 2.0}, {0.25, 1.0});
    // 1.0 lies between the outer numbers and even equals the middle one, and is still refused: the
    // number of entries is what counts.
    EXPECT_EQ(refusalOf([&] { PreviewPetDisplaySettingsBridgeInput(withValues(1.0, std::nullopt), threeScales); }),
              "Invalid display scale preview");
    // Opacity still has a good pair in this policy, so a request with opacity alone builds.
    EXPECT_EQ(refusalOf([&] { PreviewPetDisplaySettingsBridgeInput(withValues(std::nullopt, 0.5), threeScales); }),
              std::nullopt);
    const auto oneOpacity = displayPolicy({0.5, 2.0}, {1.0});
    // The scale 1.0 passes its good range first, so the message can only come from the opacity,
    // whose range holds a single number equal to the value sent.
    EXPECT_EQ(refusalOf([&] { PreviewPetDisplaySettingsBridgeInput(withValues(1.0, 1.0), oneOpacity); }),
              "Invalid display opacity preview");
}

// This record checks the method as well as the params, by exact case: the same params under a
// method that differs in one letter are refused. The slot must be source or supplemental.
TEST(DesktopBridgeParameters, ReferenceImageUploadNeedsItsOwnMethodAndAKnownSlot) {
    EXPECT_EQ(
        UploadGenerationReferenceImageBridgeInput{request("uploadGenerationReferenceImage", R"([{"slot": "source"}])")}
            .slot,
        "source");
    const auto upload = build<UploadGenerationReferenceImageBridgeInput>();
    const std::string failure = "Invalid reference image upload input";
    // The last two rows have a good slot, so their refusal is due to the method alone.
    checkRows({
        {"supplemental", upload, "uploadGenerationReferenceImage", R"([{"slot": "supplemental"}])", std::nullopt},
        {"slot case", upload, "uploadGenerationReferenceImage", R"([{"slot": "Source"}])", failure},
        {"other slot", upload, "uploadGenerationReferenceImage", R"([{"slot": "mask"}])", failure},
        {"slot missing", upload, "uploadGenerationReferenceImage", R"([{}])", failure},
        {"other method", upload, "uploadGenerationReferenceimage", R"([{"slot": "source"}])", failure},
        {"cloud method", upload, "cloudRequest", R"([{"slot": "source"}])", failure},
    });
}

// The value stands directly in element 0, not in an object, and is never converted from 1 or from
// text. Several methods share this record, and the two lines below use two of them.
TEST(DesktopBridgeParameters, BoolInputIsOneBareBool) {
    EXPECT_TRUE(BoolBridgeInput{request("setAllPetsHidden", "[true]")}.value);
    EXPECT_FALSE(BoolBridgeInput{request("setLoginPromptDismissed", "[false, 1]")}.value);
    const auto flag = build<BoolBridgeInput>();
    const std::string failure = "Expected boolean input";
    checkRows({
        {"number", flag, "setAllPetsHidden", "[1]", failure},
        {"text", flag, "setAllPetsHidden", R"(["true"])", failure},
        {"object", flag, "setAllPetsHidden", R"([{"value": true}])", failure},
    });
}

// One record serves both selecting a pet and removing its local cache. Element 0 may be the id
// itself or an object with petId; the same id rule applies to both forms.
TEST(DesktopBridgeParameters, PetSelectionTakesABareIdOrAnObjectWithOne) {
    EXPECT_EQ(SelectPetBridgeInput{request("selectPet", R"(["pet-a"])")}.petId, "pet-a");
    EXPECT_EQ(SelectPetBridgeInput{request("removeLocalPetCache", R"([{"petId": "pet-b"}])")}.petId, "pet-b");
    const auto select = build<SelectPetBridgeInput>();
    const std::string failure = "Invalid pet selection input";
    // The object without an id uses the key id, which is not accepted as another name for petId.
    checkRows({
        {"empty bare", select, "selectPet", R"([""])", failure},
        {"empty in object", select, "selectPet", R"([{"petId": ""}])", failure},
        {"object without id", select, "selectPet", R"([{"id": "p"}])", failure},
        {"number", select, "selectPet", "[3]", failure},
        {"array", select, "selectPet", R"([["p"]])", failure},
    });
}

// ---- the id rule

// Ids that must never name a pet, action, version or trigger: ways out of a folder, separators of either kind, a
// NUL that would cut a path short, white space, letters outside ASCII and an id longer than any the caches take.
const std::vector<std::pair<std::string, std::string>>& badIds() {
    // The rows with a NUL give their length outright: without the 5 the text would end at the NUL
    // and become pet, a good id. The over-long id is one character past the limit, and goodIds
    // holds one of exactly the limit, so the two together fix the boundary.
    static const std::vector<std::pair<std::string, std::string>> ids{
        {"empty", ""},
        {"dot", "."},
        {"dot dot", ".."},
        {"climbing", "../../../../etc"},
        {"slash", "a/b"},
        {"leading slash", "/etc"},
        {"backslash", "a\\b"},
        {"backslash climbing", "..\\..\\x"},
        {"NUL inside", std::string("pet\0x", 5)},
        {"NUL alone", std::string(1, '\0')},
        {"space", "p 1"},
        {"leading space", " p"},
        {"line break", "p\n"},
        {"escaped dots", "%2e%2e"},
        {"non-ASCII", "caf\xc3\xa9"},
        {"malformed UTF-8", "p\xff"},
        {"over-long", std::string(maximumAcceptedIdLength + 1, 'a')},
    };
    return ids;
}

// Ids the cloud and the built-in pets use, and the edges of the rule.
const std::vector<std::string>& goodIds() {
    // Three dots pass although one and two do not: a name of three dots is an ordinary name to a
    // file system. Upper case, digits, a dot inside and the hyphens of a UUID pass too.
    static const std::vector<std::string> ids{
        "p",
        "pet_official_vomel",
        "pet_official_quarne",
        "av_quarne_idle_v1",
        "cv_av_quarne_idle_v1",
        "0f8fad5b-d9cb-469f-a165-70867728950e",
        "pet_0F8FAD5B.v2",
        "...",
        std::string(maximumAcceptedIdLength, 'a'),
    };
    return ids;
}

// One id-carrying field of one record: the record's params with the given id in that field and good values in
// every other.
struct IdSlot {
    std::string label;
    const char* method;
    Build construct;
    // Returns the whole params array for a given id, which lets the test treat ids sent by
    // position, bare ids and ids in objects alike.
    std::function<std::vector<JSONValue>(const std::string&)> params;
    // The message expected for a bad id. It is the record's general message, so a refused id looks
    // to the caller like any other malformed input.
    const char* message;
    // The default suits action and version ids. A petId is also refused when it equals one of the
    // names in cacheRootEntryNames, and a directorTrigger may contain a colon.
    BridgeIdKind kind = BridgeIdKind::pathComponent;
};

std::function<std::vector<JSONValue>(const std::string&)> objectWith(JSONValue::Object object, std::string key) {
    return [object = std::move(object), key = std::move(key)](const std::string& id) {
        // A fresh copy at each call, because the returned function is called once for every id and
        // must not keep the last one.
        JSONValue::Object filled = object;
        // Adds the key or replaces its good value. With the three ids below and the key actionId,
        // the id .. gives petId p, actionId .. and actionVersionId v.
        filled.insert_or_assign(key, JSONValue(id));
        return std::vector<JSONValue>{JSONValue(std::move(filled))};
    };
}

const std::vector<IdSlot>& everyIdSlot() {
    const auto text = [](const char* t) { return JSONValue(t); };
    // Values that are acceptable in every field, so a refusal can only come from the field under
    // test. objectWith takes the object by value, so the static table does not refer to this local
    // after the function returns.
    const JSONValue::Object ids{{"petId", text("p")}, {"actionId", text("a")}, {"actionVersionId", text("v")}};
    // Holds one entry for each pair of record and id field, so a record with three ids has three.
    // A field left out here would be tested by none of the id lists.
    static const std::vector<IdSlot> slots{
        {"install pet", "installDesktopPet", build<InstallDesktopPetBridgeInput>(), objectWith({}, "petId"),
         "Invalid pet install input", BridgeIdKind::petId},
        {"installed versions pet", "getInstalledActionVersions", build<InstalledActionVersionsBridgeInput>(),
         [](const std::string& id) {
             // Pet first, then action, matching the order in which this record reads its bare
             // strings.
             return std::vector<JSONValue>{JSONValue(id), JSONValue("a")};
         },
         "Invalid installed action versions input", BridgeIdKind::petId},
        {"installed versions action", "getInstalledActionVersions", build<InstalledActionVersionsBridgeInput>(),
         [](const std::string& id) {
             return std::vector<JSONValue>{JSONValue("p"), JSONValue(id)};
         },
         "Invalid installed action versions input"},
        {"preview prepare pet", "prepareActionVersionPreview", build<PrepareActionVersionPreviewBridgeInput>(),
         objectWith(ids, "petId"), "Invalid action preview input", BridgeIdKind::petId},
        {"preview prepare action", "prepareActionVersionPreview", build<PrepareActionVersionPreviewBridgeInput>(),
         objectWith(ids, "actionId"), "Invalid action preview input"},
        {"preview prepare version", "prepareActionVersionPreview", build<PrepareActionVersionPreviewBridgeInput>(),
         objectWith(ids, "actionVersionId"), "Invalid action preview input"},
        {"action preview pet", "previewPetAction", build<PreviewPetActionBridgeInput>(),
         objectWith({{"actionId", text("a")}}, "petId"), "Invalid pet action preview input", BridgeIdKind::petId},
        {"action preview action", "previewPetAction", build<PreviewPetActionBridgeInput>(),
         objectWith({{"petId", text("p")}}, "actionId"), "Invalid pet action preview input"},
        {"trigger list pet", "listDirectorManualTriggers", build<ListDirectorManualTriggersBridgeInput>(),
         objectWith({}, "petId"), "Invalid director manual trigger list input", BridgeIdKind::petId},
        {"trigger pet", "triggerDirectorManualAction", build<TriggerDirectorManualActionBridgeInput>(),
         objectWith({{"triggerId", text("t")}}, "petId"), "Invalid director manual trigger input", BridgeIdKind::petId},
        {"trigger trigger", "triggerDirectorManualAction", build<TriggerDirectorManualActionBridgeInput>(),
         objectWith({{"petId", text("p")}}, "triggerId"), "Invalid director manual trigger input",
         BridgeIdKind::directorTrigger},
        {"traverse pet", "triggerPetCrossScreenTraverse", build<TriggerPetCrossScreenTraverseBridgeInput>(),
         objectWith({}, "petId"), "Invalid pet cross-screen traverse input", BridgeIdKind::petId},
        {"display preview pet", "previewPetDisplaySettings",
         [](const DesktopBridgeRequest& r) {
             // Sent with scale 1.0, which the standard policy allows, so that nothing but the id
             // can be at fault.
             PreviewPetDisplaySettingsBridgeInput{r, standardDisplayPolicy()};
         },
         objectWith({{"scale", JSONValue(1.0)}}, "petId"), "Invalid display settings preview input",
         BridgeIdKind::petId},
        {"select bare", "selectPet", build<SelectPetBridgeInput>(),
         [](const std::string& id) { return std::vector<JSONValue>{JSONValue(id)}; }, "Invalid pet selection input",
         BridgeIdKind::petId},
        {"select object", "removeLocalPetCache", build<SelectPetBridgeInput>(), objectWith({}, "petId"),
         "Invalid pet selection input", BridgeIdKind::petId},
        {"active pet", "setPetActive", build<SetDesktopPetActiveBridgeInput>(),
         objectWith({{"active", JSONValue(true)}}, "petId"), "Invalid pet active input", BridgeIdKind::petId},
        {"apply pet", "applyActionVersion", build<ApplyActionVersionBridgeInput>(), objectWith(ids, "petId"),
         "Invalid action version input", BridgeIdKind::petId},
        {"apply action", "applyActionVersion", build<ApplyActionVersionBridgeInput>(), objectWith(ids, "actionId"),
         "Invalid action version input"},
        {"apply version", "applyActionVersion", build<ApplyActionVersionBridgeInput>(),
         objectWith(ids, "actionVersionId"), "Invalid action version input"},
        {"delete pet", "deleteActionVersion", build<DeleteActionVersionBridgeInput>(), objectWith(ids, "petId"),
         "Invalid action version delete input", BridgeIdKind::petId},
        {"delete action", "deleteActionVersion", build<DeleteActionVersionBridgeInput>(), objectWith(ids, "actionId"),
         "Invalid action version delete input"},
        {"delete version", "deleteActionVersion", build<DeleteActionVersionBridgeInput>(),
         objectWith(ids, "actionVersionId"), "Invalid action version delete input"},
    };
    return slots;
}

// Runs each id field through four sets: bad ids, which must give the record's message; good ids,
// which must build; the cache root's own entry names; and an id with a colon. The last two depend
// on the kind of the slot.
TEST(DesktopBridgeParameters, EveryIdFieldRefusesIdsThatCouldLeaveAFolderAndTakesTheCloudsAndBuiltInPetsIds) {
    // Names that are fine as an action or version id but refused as a pet id.
    const auto& rootEntries = cacheRootEntryNames();
    for (const auto& slot : everyIdSlot()) {
        const bool petId = slot.kind == BridgeIdKind::petId;
        for (const auto& [label, id] : badIds()) {
            SCOPED_TRACE(slot.label + ": " + label);
            // The init-capture gives the id an ordinary name inside the lambda, since a structured
            // binding is not a variable and C++17 does not let a lambda capture one.
            EXPECT_EQ(refusalOf([&, &bad = id] { slot.construct(request(slot.method, slot.params(bad))); }), slot.message);
        }
        for (const auto& id : goodIds()) {
            // A good id that is also one of the root's entry names would be refused as a pet id,
            // so it is passed over here; the loop below checks those names with the right
            // expectation.
            if (petId && std::find(rootEntries.begin(), rootEntries.end(), id) != rootEntries.end()) continue;
            SCOPED_TRACE(slot.label + ": " + id);
            EXPECT_EQ(refusalOf([&] { slot.construct(request(slot.method, slot.params(id))); }), std::nullopt);
        }
        // Trigger slots are left out: this test makes no statement about these names as trigger
        // ids.
        if (slot.kind != BridgeIdKind::directorTrigger) {
            for (const auto& id : rootEntries) {
                SCOPED_TRACE(slot.label + ": " + id);
                // The same name has two outcomes: a pet slot gives the record's message, an action
                // or version slot builds.
                EXPECT_EQ(refusalOf([&] { slot.construct(request(slot.method, slot.params(id))); }),
                          petId ? std::optional<std::string>(slot.message) : std::nullopt);
            }
        }
        // A colon may stand in a director trigger id, never in a folder name.
        SCOPED_TRACE(slot.label + ": colon");
        const bool trigger = slot.kind == BridgeIdKind::directorTrigger;
        // For wave:left the trigger slot builds and every other slot is refused with its own
        // message.
        EXPECT_EQ(refusalOf([&] { slot.construct(request(slot.method, slot.params("wave:left"))); }),
                  trigger ? std::nullopt : std::optional<std::string>(slot.message));
    }
}

// Compares the bridge's rule with the cache's own over one list of ids, so a change to either side
// that the other does not follow shows up here. The one intended difference is the length limit,
// which the expectation adds by hand.
TEST(DesktopBridgeParameters, TheIdRuleIsTheLocalCachesComponentRuleWithALengthLimit) {
    const DesktopPolicyProvider& cacheRule = DesktopPolicyProvider::fallback();
    std::vector<std::string> ids = goodIds();
    // Good and bad ids go into one list, since the expected answer for each is worked out from the
    // cache's rule and not from the list it came from.
    for (const auto& [label, id] : badIds()) ids.push_back(id);
    for (const std::string extra : {"wave:left", ".hidden", "a.b-c_D", "a b"}) ids.push_back(extra);
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        // The cache's rule answers by throwing, so acceptance is assumed until it does. Catching
        // just DesktopBridgeFailure lets an unexpected error fail the test.
        bool cacheAccepts = true;
        try {
            (void)cacheRule.safeCacheComponent(id);
        } catch (const DesktopBridgeFailure&) {
            cacheAccepts = false;
        }
        // The size is counted in bytes. An over-long id made of plain letters is refused by this
        // second condition, whatever the cache's rule says about its characters.
        EXPECT_EQ(isAcceptedBridgeId(id), cacheAccepts && id.size() <= maximumAcceptedIdLength);
    }
    // Without a kind, as in the last line, the stricter rule for path components applies; the
    // colon passes only when the caller names the trigger kind.
    EXPECT_TRUE(isAcceptedBridgeId("wave:left", BridgeIdKind::directorTrigger));
    EXPECT_TRUE(isAcceptedBridgeId("wave.hello", BridgeIdKind::directorTrigger));
    EXPECT_FALSE(isAcceptedBridgeId("wave:left"));
}

// Takes the ids from the index and from the folder names on disk, where each pet has a folder
// actions with one folder for each action and, inside it, one for each version. A new built-in pet
// with an id the rule refuses is thus noticed without a list to keep up here.
TEST(DesktopBridgeParameters, EveryIdOfTheBuiltInPetsPasses) {
    const fs::path pets = officialPetsDirectory();
    // Without the index there is nothing to check, so the test reports itself as skipped instead
    // of passing.
    if (!fs::exists(pets / "bundled-official-pets.v1.json")) GTEST_SKIP() << "the built-in pets are not built";
    const auto index = nlohmann::json::parse(readFile(pets / "bundled-official-pets.v1.json"));
    // Counts what was checked: with empty folders the loops would do nothing and the test would
    // pass without having tested an id.
    std::size_t versions = 0;
    for (const auto& pet : index.at("pets")) {
        const std::string petId = pet.at("petId").get<std::string>();
        for (const auto& action :
             fs::directory_iterator(pets / pet.at("resourcePath").get<std::string>() / "actions")) {
            for (const auto& version : fs::directory_iterator(action.path())) {
                const std::string actionId = action.path().filename().string();
                const std::string versionId = version.path().filename().string();
                SCOPED_TRACE(petId + "/" + actionId + "/" + versionId);
                const JSONValue::Object object{{"petId", JSONValue(petId)},
                                               {"actionId", JSONValue(actionId)},
                                               {"actionVersionId", JSONValue(versionId)}};
                // A refused id throws here and ends the test; the trace above then names the pet,
                // action and version at fault.
                const ApplyActionVersionBridgeInput input{request("applyActionVersion", {JSONValue(object)})};
                // binding() must return the three ids unchanged and in their own members. Mixing
                // up action and version would still build, but fails this comparison.
                EXPECT_EQ(input.binding(), (ActionVersionBridgeBinding{petId, actionId, versionId}));
                ++versions;
            }
        }
    }
    EXPECT_GT(versions, 0u);
}

// A null value and a missing value differ: null is kept as the setting's value, while an object
// without the key value is refused. The record does not judge the value's type, so an object goes
// through whole, but the key must be non-empty text.
TEST(DesktopBridgeParameters, SettingKeepsAnyValueNullIncluded) {
    const SettingBridgeInput withNull{request("setBehaviorSetting", R"([{"key": "speed", "value": null}])")};
    EXPECT_EQ(withNull.key, "speed");
    EXPECT_TRUE(withNull.value.isNull());
    const SettingBridgeInput withObject{request("setAppearanceSetting", R"([{"key": "theme", "value": {"a": [1]}}])")};
    // Written as 1.0 because the expected value is built from a double; the 1 in the text compares
    // equal to it.
    EXPECT_EQ(withObject.value, JSONValue(JSONValue::Object{{"a", JSONValue(JSONValue::Array{JSONValue(1.0)})}}));

    const auto setting = build<SettingBridgeInput>();
    checkRows({
        {"empty key", setting, "setBehaviorSetting", R"([{"key": "", "value": 1}])", "Invalid setting input"},
        {"missing value", setting, "setBehaviorSetting", R"([{"key": "speed"}])", "Invalid setting input"},
        {"key a number", setting, "setBehaviorSetting", R"([{"key": 1, "value": 1}])", "Invalid setting input"},
    });
}

// Three outcomes are kept apart: nothing for another method, a failure for a cloud request with
// bad params, and otherwise the request. The method name is matched by exact case.
TEST(DesktopBridgeParameters, CloudRequestIsReadOnlyForItsMethodAndUpperCasesTheVerb) {
    // Another method yields nothing without looking at params that would be refused.
    EXPECT_FALSE(CloudRequestBridgeInput::from(request("selectPet", "[]")).has_value());
    EXPECT_FALSE(
        CloudRequestBridgeInput::from(request("CloudRequest", R"([{"method": "get", "path": "/x"}])")).has_value());

    // Without a body the record holds an empty object, so later code finds an object there; the
    // next case shows that an explicit null is not replaced in this way.
    const auto plain =
        CloudRequestBridgeInput::from(request("cloudRequest", R"([{"method": "patch", "path": "/api/v1/x"}])"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->method, "PATCH");
    EXPECT_EQ(plain->path, "/api/v1/x");
    EXPECT_EQ(plain->body, JSONValue(JSONValue::Object{}));

    const auto withNull =
        CloudRequestBridgeInput::from(request("cloudRequest", R"([{"method": "Post", "path": "/p", "body": null}])"));
    ASSERT_TRUE(withNull.has_value());
    EXPECT_EQ(withNull->method, "POST");
    EXPECT_TRUE(withNull->body.isNull());

    // The body may be any JSON value, here bare text, and the verb is not checked against a list
    // of known ones.
    const auto withText =
        CloudRequestBridgeInput::from(request("cloudRequest", R"([{"method": "m-é", "path": "/p", "body": "raw"}])"));
    ASSERT_TRUE(withText.has_value());
    EXPECT_EQ(withText->method, "M-é");  // any verb is carried; only ASCII letters change
    EXPECT_EQ(withText->body, JSONValue("raw"));

    // The result is dropped, as the rows look only at the failure. They all use the method
    // cloudRequest, because under another one from() would return nothing and refuse nothing.
    const auto cloud = [](const DesktopBridgeRequest& r) { (void)CloudRequestBridgeInput::from(r); };
    const std::string failure = "Invalid cloud request input";
    checkRows({
        {"empty method", cloud, "cloudRequest", R"([{"method": "", "path": "/p"}])", failure},
        {"empty path", cloud, "cloudRequest", R"([{"method": "GET", "path": ""}])", failure},
        {"method missing", cloud, "cloudRequest", R"([{"path": "/p"}])", failure},
        {"path a number", cloud, "cloudRequest", R"([{"method": "GET", "path": 1}])", failure},
        {"bare string", cloud, "cloudRequest", R"(["GET /p"])", failure},
    });
}

// The path must start with the pets prefix and end with a slash and the suffix, with exactly one
// non-empty segment between them. That segment is then percent-decoded: my%20pet becomes my pet.
// An encoded slash in either case, a broken escape such as p%2 or p%zz, and bytes that are not
// UTF-8 once decoded, such as a lone %C3, all give no id.
TEST(DesktopBridgeParameters, PathPetIdDecodesTheOneSegmentBetweenThePetsPrefixAndTheSuffix) {
    struct Case {
        const char* path;
        const char* suffix;
        std::optional<std::string> petId;
    };
    // A path ending in pets/config has the suffix but no segment before it, and one with a doubled
    // slash has an empty one. In the last row the suffix stands in the query; once that is cut off
    // the path ends in p1, so there is no match.
    const std::vector<Case> cases{
        {"/api/v1/desktop/pets/my%20pet/config", "config", "my pet"},
        {"/api/v1/desktop/pets/plain/pinned", "pinned", "plain"},
        {"/api/v1/desktop/pets/a%2Fb/config", "config", std::nullopt},
        {"/api/v1/desktop/pets/a%2fb/pinned", "pinned", std::nullopt},
        {"/api/v1/desktop/pets/caf%C3%A9/config", "config", "café"},
        {"/api/v1/desktop/pets/config", "config", std::nullopt},
        {"/api/v1/desktop/pets//config", "config", std::nullopt},
        {"/api/v1/desktop/pets/a/b/config", "config", std::nullopt},
        {"/api/v1/desktop/pets/p/pinned", "config", std::nullopt},
        {"/api/v1/desktop/pets/p/config/", "config", std::nullopt},
        {"/api/v1/desktop/other/p/config", "config", std::nullopt},
        {"/api/v2/desktop/pets/p/config", "config", std::nullopt},
        {"api/v1/desktop/pets/p/config", "config", std::nullopt},
        {"/api/v1/desktop/pets/p%2/config", "config", std::nullopt},
        {"/api/v1/desktop/pets/p%zz/config", "config", std::nullopt},
        {"/api/v1/desktop/pets/p%/config", "config", std::nullopt},
        {"/api/v1/desktop/pets/%FF/config", "config", std::nullopt},
        {"/api/v1/desktop/pets/%C3/config", "config", std::nullopt},
        // The query and fragment are cut off first.
        {"/api/v1/desktop/pets/p1/config?fresh=1", "config", "p1"},
        {"/api/v1/desktop/pets/p1/pinned#x", "pinned", "p1"},
        {"/api/v1/desktop/pets/p1?x=/config", "config", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.suffix);
        // The method and body are filled in just to complete the record; the cases vary the path
        // and the suffix alone.
        CloudRequestBridgeInput input{.method = "GET", .path = c.path, .body = JSONValue(JSONValue::Object{})};
        EXPECT_EQ(input.pathPetId(c.suffix), c.petId);
    }
}

// One reading of a pet id out of a path, in the bridge and in the cloud client's reply shaping alike.
TEST(DesktopBridgeParameters, TheBridgeAndTheCloudClientReadAPetIdAlike) {
    // Covers plain ids, escapes, empty and extra segments, queries and fragments. Each path is
    // read by both sides and the answers are compared, so the two must be changed together.
    const std::vector<std::string> paths{
        "/api/v1/desktop/pets/p1/config",    "/api/v1/desktop/pets/my%20pet/config",
        "/api/v1/desktop/pets/a%2Fb/config", "/api/v1/desktop/pets/a%2fb/config",
        "/api/v1/desktop/pets/%2F/config",   "/api/v1/desktop/pets/a/b/config",
        "/api/v1/desktop/pets//config",      "/api/v1/desktop/pets/%zz/config",
        "/api/v1/desktop/pets/%FF/config",   "/api/v1/desktop/pets/p1/config?x=1",
        "/api/v1/desktop/pets/p1/config#x",  "/api/v1/desktop/pets/config",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        CloudRequestBridgeInput input{.method = "PATCH", .path = path, .body = JSONValue(JSONValue::Object{})};
        // This shows agreement, not correctness: two sides with the same mistake would pass. The
        // check after the loop therefore fixes one answer outright.
        EXPECT_EQ(input.pathPetId("config"), DesktopAPIClient::pathPetId(path, "config"));
    }
    // An escaped slash names no pet on either side.
    EXPECT_EQ(DesktopAPIClient::pathPetId("/api/v1/desktop/pets/a%2Fb/config", "config"), std::nullopt);
}

// The URL is checked but not rewritten: scheme and host keep their capitals, and the query and
// fragment stay. The scheme is still compared without regard to case, as the accepted mixed-case
// rows show.
TEST(DesktopBridgeParameters, ExternalUrlMustBeAnHttpOrHttpsUrlWithAHostAndIsKeptAsGiven) {
    EXPECT_EQ(OpenExternalUrlBridgeInput{request("openExternalUrl", R"([{"url": "HTTPS://Example.com/A?b=1#c"}])")}.url,
              "HTTPS://Example.com/A?b=1#c");
    const std::string failure = "Invalid external URL input";
    struct Case {
        std::string url;
        bool accepted;
    };
    // A host is required, not just the part after the two slashes: a user name alone or a port
    // alone leaves the host empty and is refused. An IPv6 address in brackets, a user name and a
    // port are accepted beside a host. Spaces, control characters, angle brackets and broken
    // percent escapes are refused wherever they stand.
    const std::vector<Case> cases{
        {"http://example.com", true},
        {"https://user@example.com:8443/path%20x?q=1", true},
        {"http://[::1]:8080/", true},
        {"HtTp://example.com/", true},
        {"mailto:someone@example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"example.com/path", false},
        {"//example.com/path", false},
        {"ftp://example.com/", false},
        {"http:example.com", false},
        {"https://", false},
        {"http:///path", false},
        {"http://user@/path", false},
        {"http://:80/", false},
        {"http://exa mple.com/", false},
        {"http://example.com/\n", false},
        {"http://example.com/\x7f", false},
        {"http://example.com/<script>", false},
        {"http://example.com/%zz", false},
        {"1http://example.com/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Passed as a value, so the line break and the control character reach the record as they
        // are, without having to be escaped in JSON text.
        const auto r = request("openExternalUrl", {JSONValue(JSONValue::Object{{"url", JSONValue(c.url)}})});
        EXPECT_EQ(refusalOf([&] { OpenExternalUrlBridgeInput{r}; }),
                  c.accepted ? std::nullopt : std::optional<std::string>(failure));
    }
    EXPECT_EQ(refusalOf([&] { OpenExternalUrlBridgeInput{request("openExternalUrl", R"([{"url": 1}])")}; }), failure);
    // Unlike the pet selection, this record takes no bare text, even when that text is a URL that
    // would be accepted inside an object.
    EXPECT_EQ(refusalOf([&] { OpenExternalUrlBridgeInput{request("openExternalUrl", R"(["https://example.com"])")}; }),
              failure);
}

}  // namespace
}  // namespace plovtern::testing
