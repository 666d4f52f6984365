/*
 * Checks how a policy document on disk becomes a DesktopPolicy, and where the folder holding it is
 * found. The validation tests are tables of rows: a row edits a fresh copy of the compiled-in
 * document, the result is written to a temporary folder, loaded through DesktopPolicyLoader, and
 * the outcome is compared as one line of text. Later tests cover the two entry points side by
 * side, bundledPolicy, which throws, and loadProvider, which falls back, and then the search order
 * of DesktopResourceBundle.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/FileSystem.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DesktopPolicyLoader.hpp"
#include "policy/DesktopResourceBundle.hpp"
#include "support/PolicyTesting.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using Json = nlohmann::ordered_json;

namespace {

// Writes the document into a resource folder.
void write(const plovtern::testing::TempDirectory& folder, const std::string& text) {
    // The loader is given the parent folder and finds this subfolder and file name by itself, so
    // both must match what it looks for. Creating a directory that exists is no error, which lets
    // one folder take many documents in turn, each replacing the last.
    std::filesystem::create_directories(folder.path() / "desktop-policy");
    writeAtomically(folder.path() / "desktop-policy" / "desktop-policy.v1.json", text);
}

// Goes through a real file rather than handing the text to a parser, so lookup and reading are
// tested along with validation.
DesktopPolicy load(const plovtern::testing::TempDirectory& folder, const std::string& text) {
    write(folder, text);
    return DesktopPolicyLoader::bundledPolicy(folder.path());
}

// Turns an outcome into text that a row can hold: "code: message" for a refusal, "passed"
// otherwise. Just DesktopBridgeFailure is caught, so a JSON or file system exception that leaks
// out of the loader fails the test instead of looking like a refusal.
std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const DesktopBridgeFailure& failure) {
        return failure.code + ": " + failure.message;
    }
    return "passed";
}

Json::json_pointer pointer(const std::string& path) { return Json::json_pointer(path); }

// Changes the first scalar found under `path`, depth first, so a row can say
// "something inside this record differs" without naming a field.
void changeFirstLeaf(Json& node) {
    // Descends into the first child that is not null and no other. The ordered JSON type keeps the
    // order of the document, so "first" means first as written. An empty container, or one with
    // nothing but nulls, is left as it was, and its siblings are not tried; such a row would then
    // load unchanged.
    if (node.is_object() || node.is_array()) {
        for (auto& child : node) {
            if (!child.is_null()) return changeFirstLeaf(child);
        }
        return;
    }
    // Each kind keeps its JSON type, so the edited document still decodes and reaches the
    // section's own check. The integer test has to come before the general number test, which
    // integers also satisfy: 64 must become 65, since 65.5 in an integer field would fail earlier
    // with the general decoding message.
    if (node.is_boolean()) node = !node.get<bool>();
    else if (node.is_number_integer()) node = node.get<std::int64_t>() + 1;
    else if (node.is_number()) node = node.get<double>() + 1.5;
    else if (node.is_string()) node = node.get<std::string>() + "-changed";
}

// One edit and its outcome: mutate changes the document in place, expected is the exact text
// failureOf returns, and name shows up in the failure output.
struct Row {
    const char* name;
    std::function<void(Json&)> mutate;
    std::string expected;
};

// The path doubles as the row's name. The lookup throws when the path is absent, and rows are
// mutated outside failureOf, so a mistyped path surfaces as a test error rather than as a policy
// refusal.
Row leaf(const char* path, const std::string& message) {
    return {path, [p = std::string(path)](Json& d) { changeFirstLeaf(d.at(pointer(p))); }, message};
}

// Replaces a value that is already there; like leaf, it cannot add a key. Path and value are
// copied into the closure because the row is run after this call has returned.
Row set(const char* name, const char* path, Json value, const std::string& message) {
    return {name, [p = std::string(path), value](Json& d) { d.at(pointer(p)) = value; }, message};
}

// Code and separator in the form failureOf joins them, so a row has to spell out just the message.
const std::string invalid = "desktop_policy_invalid: ";

// Loads the compiled-in document with each row's change and compares the outcome.
void expectRows(const std::vector<Row>& rows) {
    // One folder serves all rows, but each row starts from a newly made document, so edits do not
    // pile up from row to row.
    plovtern::testing::TempDirectory folder;
    for (const auto& row : rows) {
        auto document = plovtern::testing::fallbackPolicyDocument();
        row.mutate(document);
        EXPECT_EQ(failureOf([&] { load(folder, document.dump()); }), row.expected) << row.name;
    }
}

}  // namespace

TEST(DesktopPolicyLoader, TheCompiledInDocumentLoadsAndEqualsTheFallback) {
    plovtern::testing::TempDirectory folder;
    // Indented text and the embedded text as it stands must give the same policy, so layout has no
    // influence on the result.
    EXPECT_EQ(load(folder, plovtern::testing::fallbackPolicyDocument().dump(2)), DesktopPolicy::fallback());
    EXPECT_EQ(load(folder, std::string(embeddedDesktopPolicyDocument)), DesktopPolicy::fallback());
}

TEST(DesktopPolicyLoader, EveryValidationStepHasItsMessage) {
    const std::vector<Row> rows{
        set("version", "/version", 2, invalid + "Desktop policy version is not supported"),
        set("policy id", "/policyId", "desktop-policy.v2", invalid + "Desktop policy version is not supported"),
        set("activity signal", "/activityLevels/runtimeSignalKey", "activity",
            invalid + "Desktop policy activity signal is invalid"),
        {"default level missing",
         [](Json& d) {
             // Both edits are needed. "lively" is still a level name the decoder knows, so the
             // document decodes and the check for a default without an entry is what refuses it.
             // Compare the last row, where "normal" is no known level and decoding itself fails.
             d["activityLevels"]["levels"].erase("lively");
             d["activityLevels"]["default"] = "lively";
         },
         invalid + "Desktop policy default activity level is invalid"},
        set("tick rate", "/nativeBehavior/tickRateHz", 0, invalid + "Desktop policy tick rate is invalid"),
        set("stagger", "/nativeBehavior/runtimeStartupStaggerSeconds", -0.1,
            invalid + "Desktop policy runtime startup stagger is invalid"),
        leaf("/nativeActionIds/priorityBackgroundActions", invalid + "Desktop policy native action ids are invalid"),
        set("signal source", "/runtimeSignals/source", "elsewhere", invalid + "Desktop policy runtime signals are invalid"),
        leaf("/runtimeSignals/booleanSignals/toyWandMode/signalKeys", invalid + "Desktop policy runtime signals are invalid"),
        leaf("/runtimeSignals/legacyNumericActivityLevel", invalid + "Desktop policy runtime signals are invalid"),
        leaf("/runtimeMemory", invalid + "Desktop policy runtime memory settings are invalid"),
        leaf("/toyWand/pointer", invalid + "Desktop policy toy wand settings are invalid"),
        leaf("/toyWand/activePlay", invalid + "Desktop policy toy wand settings are invalid"),
        leaf("/edgePeek/dragHold", invalid + "Desktop policy edge peek settings are invalid"),
        leaf("/locomotion/surface", invalid + "Desktop policy locomotion settings are invalid"),
        leaf("/motion/windowMotion", invalid + "Desktop policy motion settings are invalid"),
        set("speed scale", "/playback/speedScale", 0, invalid + "Desktop policy playback settings are invalid"),
        {"render interval order",
         [](Json& d) {
             // Half the minimum puts the maximum below it while both remain plain numbers, so the
             // order of the two is what gets refused.
             d["playback"]["maximumRenderIntervalSeconds"] = d["playback"]["minimumRenderIntervalSeconds"].get<double>() / 2;
         },
         invalid + "Desktop policy playback settings are invalid"},
        set("loop types without hold", "/playback/loopTypes", Json::array({"loop", "oneshot", "oneshot_to_hold"}),
            invalid + "Desktop policy playback settings are invalid"),
        leaf("/cache", invalid + "Desktop policy cache settings are invalid"),
        leaf("/frameGeometry", invalid + "Desktop policy frame geometry settings are invalid"),
        leaf("/manifestCompatibility/installManifest", invalid + "Desktop policy manifest compatibility settings are invalid"),
        leaf("/installSafety/archive", invalid + "Desktop policy install safety settings are invalid"),
        leaf("/preview/mimeTypes", invalid + "Desktop policy preview settings are invalid"),
        leaf("/display/scaleRange", invalid + "Desktop policy display settings are invalid"),
        set("fullscreen default", "/desktopPresentation/fullscreenBehavior/default", "hide",
            invalid + "Desktop policy presentation settings are invalid"),
        set("exit debounce", "/desktopPresentation/fullscreenBehavior/exitDebounceSeconds", 0,
            invalid + "Desktop policy presentation settings are invalid"),
        set("renderer", "/runtimeCapabilities/rendererKind", "frame3d",
            invalid + "Desktop policy runtime capability settings are invalid"),
        {"duplicated capability key",
         [](Json& d) { d["runtimeCapabilities"]["rules"][1]["key"] = d["runtimeCapabilities"]["rules"][0]["key"]; },
         invalid + "Desktop policy runtime capability settings are invalid"},
        {"missing capability key", [](Json& d) { d["runtimeCapabilities"]["rules"].erase(0); },
         invalid + "Desktop policy runtime capability settings are invalid"},
        {"extra capability key",
         [](Json& d) {
             // Copying an existing rule keeps its condition well formed, which leaves the unknown
             // key as the one thing wrong.
             auto extra = d["runtimeCapabilities"]["rules"][0];
             extra["key"] = "pointer.tickle";
             d["runtimeCapabilities"]["rules"].push_back(extra);
         },
         invalid + "Desktop policy runtime capability settings are invalid"},
        leaf("/multiPetArbitration/pointerInteraction", invalid + "Desktop policy multi-pet arbitration settings are invalid"),
        leaf("/localState/petWindowFrame", invalid + "Desktop policy local state settings are invalid"),
        leaf("/updateHandoff", invalid + "Desktop policy update handoff settings are invalid"),
        {"two sections wrong",
         [](Json& d) {
             // The edits run in the reverse of the expected order: the handoff section is broken
             // first, yet the tick rate is reported. The message comes from the first check to
             // fail, so reordering checks in the loader changes this outcome.
             d["updateHandoff"]["schemaVersion"] = 99;
             d["nativeBehavior"]["tickRateHz"] = -1;
         },
         invalid + "Desktop policy tick rate is invalid"},
        // Decoding failures all read the same.
        {"missing key", [](Json& d) { d["runtimeMemory"].erase("maxRecentEvents"); },
         invalid + "Desktop policy resource is invalid"},
        set("fractional integer", "/runtimeMemory/maxRecentEvents", 64.5, invalid + "Desktop policy resource is invalid"),
        set("unknown level", "/activityLevels/default", "normal", invalid + "Desktop policy resource is invalid"),
    };
    expectRows(rows);
}

TEST(DesktopPolicyLoader, UncheckedFieldsAndOrderMayDiffer) {
    // These rows mark the limits of the checks above. A stagger of 0 passes where -0.1 is refused,
    // and loop types may be reordered or gain "bounce" as long as "hold" and the other required
    // ones are present.
    const std::vector<Row> rows{
        leaf("/toyWand/pounceMotion", "passed"),
        leaf("/playback/slowTickDurationThresholdSeconds", "passed"),
        leaf("/playback/legacyLoopTypes", "passed"),
        set("preview strategy", "/display/previewStrategy", "something-else", "passed"),
        leaf("/desktopPresentation/fullscreenBehavior/values", "passed"),
        leaf("/activityLevels/levels/quiet", "passed"),
        set("stagger zero", "/nativeBehavior/runtimeStartupStaggerSeconds", 0, "passed"),
        {"loop types reordered and extended",
         [](Json& d) { d["playback"]["loopTypes"] = Json::array({"hold", "oneshot_to_hold", "bounce", "oneshot", "loop"}); },
         "passed"},
        {"capability rules reordered",
         [](Json& d) {
             // Order is free here because keys must be unique; a document with a repeated key has
             // already been shown to be refused.
             auto& rules = d["runtimeCapabilities"]["rules"];
             std::reverse(rules.begin(), rules.end());
         },
         "passed"},
        {"extra keys everywhere",
         [](Json& d) {
             // Unknown keys are ignored at the top level and also inside cache, a section where
             // changing a known value is refused.
             d["futureSection"] = {{"x", 1}};
             d["cache"]["futureKey"] = true;
         },
         "passed"},
    };
    expectRows(rows);
}

TEST(DesktopPolicyLoader, MissingFolderFileOrTextFailAndCallersFallBack) {
    // No folder at all has its own code, "unavailable"; a folder without the file reads the same
    // as broken text.
    EXPECT_EQ(failureOf([] { DesktopPolicyLoader::bundledPolicy(std::nullopt); }),
              "desktop_policy_unavailable: Desktop policy resource is unavailable");
    plovtern::testing::TempDirectory folder;
    EXPECT_EQ(failureOf([&] { DesktopPolicyLoader::bundledPolicy(folder.path()); }),
              invalid + "Desktop policy resource is invalid");
    EXPECT_EQ(failureOf([&] { load(folder, "{ not json"); }), invalid + "Desktop policy resource is invalid");
    // An unchecked field nested deeper than any reader goes (about 24 KB of arrays): refused like text
    // that is not JSON, before anything walks it.
    const std::string valid = plovtern::testing::fallbackPolicyDocument().dump();
    // 12,000 opening and as many closing brackets make balanced, valid JSON, so depth is the one
    // ground for refusal.
    const std::string deep = std::string(12'000, '[') + std::string(12'000, ']');
    // Dropping the opening brace of the valid dump splices the extra member in front of its first
    // key, and the rest of the document stays acceptable.
    EXPECT_EQ(failureOf([&] { load(folder, "{\"extra\":" + deep + "," + valid.substr(1)); }),
              invalid + "Desktop policy resource is invalid");

    // A document that loads but differs in an unchecked field is used as it is.
    auto document = plovtern::testing::fallbackPolicyDocument();
    document["display"]["previewStrategy"] = "custom";
    write(folder, document.dump());
    EXPECT_EQ(DesktopPolicyLoader::loadProvider(folder.path()).policy.display.previewStrategy, "custom");
    // An empty array is valid JSON but no policy object. Where bundledPolicy would throw,
    // loadProvider hands back the fallback policy.
    write(folder, "[]");
    EXPECT_EQ(DesktopPolicyLoader::loadProvider(folder.path()).policy, DesktopPolicy::fallback());
    EXPECT_EQ(DesktopPolicyLoader::loadProvider(std::nullopt).policy, DesktopPolicy::fallback());
}

TEST(DesktopResourceBundle, FindsTheCoreBundleInsideOrBesideTheApplication) {
    plovtern::testing::TempDirectory folder;
    const auto app = folder.path() / "PlovternMac.app";
    const auto inside = app / "Contents/Resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources";
    const auto beside = app / "PlovternMac_PlovternMacCore.bundle/Contents/Resources";
    const auto module = folder.path() / "build/PlovternMac_PlovternMacCore.bundle";

    // The folders are created from lowest to highest precedence, and the earlier ones stay in
    // place, so each step proves that the new location wins over those before it. Here none exists
    // yet, and the result is empty.
    EXPECT_EQ(DesktopResourceBundle::resourceURL(Bundle(app), std::nullopt), std::nullopt);
    std::filesystem::create_directories(module / "Contents/Resources");
    // The module path serves as the last resort, used while the application has no copy of its
    // own.
    EXPECT_EQ(DesktopResourceBundle::resourceURL(Bundle(app), module), module / "Contents/Resources");
    std::filesystem::create_directories(beside);
    EXPECT_EQ(DesktopResourceBundle::resourceURL(Bundle(app), module), beside);
    std::filesystem::create_directories(inside);
    EXPECT_EQ(DesktopResourceBundle::resourceURL(Bundle(app), module), inside);
    EXPECT_EQ(DesktopResourceBundle::resourceURL(std::nullopt, std::nullopt), std::nullopt);
}

TEST(DesktopResourceBundle, TheBuiltApplicationCarriesTheEmbeddedDocument) {
    // Tests are not inside the bundle, so the lookup ends at the build's own copy.
    const auto resources = DesktopResourceBundle::resourceURL();
    // Must stop the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(resources);
    EXPECT_EQ(readFile(*resources / "desktop-policy/desktop-policy.v1.json"), embeddedDesktopPolicyDocument);
    EXPECT_EQ(DesktopPolicyLoader::bundledPolicy(resources), DesktopPolicy::fallback());
}
