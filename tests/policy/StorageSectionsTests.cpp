// The policy sections from "cache" to "updateHandoff": their compiled-in
// values and their strict decoding.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "PolicySectionsTesting.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/Regex.hpp"
#include "policy/DesktopPolicy.hpp"
#include "policy/PolicyArbitrationLocalState.hpp"
#include "policy/PolicyCacheSections.hpp"
#include "policy/PolicyInstallPreviewDisplay.hpp"
#include "policy/PolicyPresentationCapabilities.hpp"
#include "support/PolicyTesting.hpp"

namespace plovtern::policy {

// Readable failures for condition comparisons.
[[maybe_unused]] static void PrintTo(const RuntimeCapabilityCondition& condition, std::ostream* out) {
    *out << toString(condition.kind);
    // Prints just the payload that belongs to the kind, the same part equality looks at, so a
    // failed comparison doesn't show a stray field that played no role in it. constant(false)
    // prints its kind's name followed by "false".
    switch (condition.kind) {
        case RuntimeCapabilityCondition::Kind::constant:
            *out << " " << (condition.value ? "true" : "false");
            break;
        case RuntimeCapabilityCondition::Kind::requiresAnyAction:
            *out << " " << ::testing::PrintToString(condition.actions);
            break;
        case RuntimeCapabilityCondition::Kind::requiresAllActionGroups:
            *out << " " << ::testing::PrintToString(condition.actionGroups);
            break;
        // This kind has no payload, so its name is the whole text.
        case RuntimeCapabilityCondition::Kind::anyAvailableAction:
            break;
    }
}

namespace {

using Json = nlohmann::json;
using Kind = RuntimeCapabilityCondition::Kind;
using Texts = std::vector<std::string>;
using Numbers = std::vector<double>;
using Int32s = std::vector<std::int32_t>;
using TextMap = std::map<std::string, std::string>;

// The sections are checked through the root record, read the way the loader reads it.
using Sections = DesktopPolicy;

using plovtern::testing::decodeSections;
using plovtern::testing::fallbackDocument;

// "/runtimeCapabilities/rules/1/condition" -> "runtimeCapabilities.rules[1].condition"
std::string codingPath(const std::string& pointer) {
    // Takes the pointer apart token by token. A token made only of digits becomes an index in
    // brackets; any other is joined with a dot unless the path is still empty.
    // "/cache/forbiddenComponents/1" grows from "cache" to "cache.forbiddenComponents" to
    // "cache.forbiddenComponents[1]".
    std::string path;
    // Starts at 1 to step over the leading slash. An empty pointer has size 0, so the loop doesn't
    // run and the root record gets an empty path, which keyCodingPath tests for.
    std::size_t start = 1;
    while (start <= pointer.size()) {
        // After the last slash find returns npos, which min turns into the pointer's size. The
        // last token then ends at the end of the text, and start moves past it and ends the loop.
        const std::size_t end = std::min(pointer.find('/', start), pointer.size());
        const std::string token = pointer.substr(start, end - start);
        // A key made only of digits would be taken for an array index here, and the escapes ~0 and
        // ~1 are not undone, so the pointers in the tables below have to do without both.
        if (token.find_first_not_of("0123456789") == std::string::npos) {
            path += "[" + token + "]";
        } else {
            path += (path.empty() ? "" : ".") + token;
        }
        start = end + 1;
    }
    return path;
}

// Runs decode and hands back the DecodingError it threw, or nothing if it returned normally. Any
// other exception type passes through to the test, so it can't be mistaken for a decoding failure.
std::optional<DecodingError> decodingFailure(const std::function<void()>& decode) {
    try {
        decode();
    } catch (const DecodingError& error) {
        // Returned as a copy, because the caught object does not outlive the handler.
        return error;
    }
    return std::nullopt;
}

// Decodes a whole document and returns how it failed. As decoding starts at the root record, the
// error's path is counted from there, which lets it be compared with codingPath of the pointer
// that was changed.
std::optional<DecodingError> documentFailure(const Json& document) {
    return decodingFailure([&] { decodeSections(document); });
}

// A field's decoded value beside the value the tables give it; the variant's
// alternative must match too, so an integer can't pass for a number.
using StorageFieldValue =
    std::variant<std::string, std::int64_t, double, bool, std::uint8_t, Texts, Numbers, Int32s, TextMap>;

// One field under check. The name serves only the failure trace, so it follows the JSON key even
// where the C++ member is called something else.
struct FieldRow {
    std::string field;
    StorageFieldValue actual;
    StorageFieldValue expected;
};

// Compares every row instead of stopping at the first mismatch, so one run reports all changed
// values of a record. The trace joins record and field, such as "cache.safeComponentPattern",
// since the comparison itself shows only row.actual and row.expected.
void expectFields(const std::string& record, const std::vector<FieldRow>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(record + "." + row.field);
        EXPECT_EQ(row.actual, row.expected);
    }
}

// GoogleTest builds a new fixture for each test, so each one decodes the compiled-in document
// afresh and none sees another's state.
class StorageSectionsFallbackTest : public ::testing::Test {
protected:
    // If the compiled-in document did not decode, this initializer would throw and the test body
    // would not run. The tests keep references into this member, which lives as long as the
    // fixture does.
    const Sections sections = decodeSections(fallbackDocument());
};

TEST_F(StorageSectionsFallbackTest, CacheHoldsTheTableValues) {
    const Cache& c = sections.cache;
    // The rows repeat the values by hand instead of reading them from the fallback document, so an
    // accidental edit of the compiled-in policy shows up here. An intended edit needs the row
    // changed with it.
    const std::vector<FieldRow> cacheFields{
        {"applicationSupportDirectoryName", c.applicationSupportDirectoryName, "Plovtern"},
        {"desktopCacheDirectoryName", c.desktopCacheDirectoryName, "DesktopCache"},
        {"installManifestFileName", c.installManifestFileName, "install-manifest.json"},
        {"petRuntimeManifestFileName", c.petRuntimeManifestFileName, "pet.json"},
        {"actionsDirectoryName", c.actionsDirectoryName, "actions"},
        {"actionVersionManifestFileName", c.actionVersionManifestFileName, "manifest.json"},
        {"safeComponentPattern", c.safeComponentPattern, "^[A-Za-z0-9._-]+$"},
        {"forbiddenComponents", c.forbiddenComponents, Texts{".", ".."}},
    };
    expectFields("cache", cacheFields);

    // Every compiled-in name is one path component the cache itself accepts.
    for (const auto& name : {c.applicationSupportDirectoryName, c.desktopCacheDirectoryName, c.installManifestFileName,
                             c.petRuntimeManifestFileName, c.actionsDirectoryName, c.actionVersionManifestFileName}) {
        // The whole path record is checked above by value; this trace names the component, as the
        // loop runs the same two checks on each of six names.
        SCOPED_TRACE(name);
        // The match has to cover the whole name. The pattern's class contains the dot, so "." and
        // ".." would both pass it.
        EXPECT_TRUE(regexMatchesWhole(c.safeComponentPattern, name));
        // This second check is what keeps "." and ".." out, the two names the pattern alone lets
        // through.
        EXPECT_EQ(std::find(c.forbiddenComponents.begin(), c.forbiddenComponents.end(), name),
                  c.forbiddenComponents.end());
    }
}

TEST_F(StorageSectionsFallbackTest, FrameGeometryHoldsTheTableValues) {
    const FrameGeometry& g = sections.frameGeometry;
    // The variant's alternative counts as well as the number. alphaThreshold must be given as
    // std::uint8_t{8}: the same 8 as a std::int64_t sits in another alternative and compares
    // unequal, while schemaVersion needs std::int64_t{1}.
    const std::vector<FieldRow> frameGeometryFields{
        {"fileName", g.fileName, "frame-geometry.v1.bin"},
        {"magic", g.magic, "QZTGEOM1"},
        {"schemaVersion", g.schemaVersion, std::int64_t{1}},
        {"alphaThreshold", g.alphaThreshold, std::uint8_t{8}},
        {"storage", g.storage, "visibility-bitset"},
        {"byteOrder", g.byteOrder, "little-endian"},
        {"stringEncoding", g.stringEncoding, "utf8"},
        {"stringLengthByteCount", g.stringLengthByteCount, std::int64_t{2}},
    };
    expectFields("frameGeometry", frameGeometryFields);
    // A nested record gets its own rows and its own prefix, so a mismatch is traced as
    // "frameGeometry.manifestDigest.byteCount" and not as a field of the parent.
    const std::vector<FieldRow> manifestDigestFields{
        {"algorithm", g.manifestDigest.algorithm, "sha256"},
        {"byteCount", g.manifestDigest.byteCount, std::int64_t{32}},
    };
    expectFields("frameGeometry.manifestDigest", manifestDigestFields);
    const auto& formats = g.integerFormats;
    // schemaVersion and alphaThreshold occur in the parent record too, but as numbers; here the
    // same names hold format names as text. Only the prefix given to expectFields tells the two
    // apart in a failure.
    const std::vector<FieldRow> integerFormatsFields{
        {"schemaVersion", formats.schemaVersion, "uint16"},    {"alphaThreshold", formats.alphaThreshold, "uint8"},
        {"frameCount", formats.frameCount, "uint32"},          {"frameWidth", formats.frameWidth, "uint32"},
        {"frameHeight", formats.frameHeight, "uint32"},        {"bitsetByteCount", formats.bitsetByteCount, "uint32"},
        {"rectCoordinates", formats.rectCoordinates, "int32"},
    };
    expectFields("frameGeometry.integerFormats", integerFormatsFields);
    // Both lists compare element by element, so order is part of the expected value: {0, 0, -1,
    // -1} would fail for emptySentinel. Int32s keeps the element type at 32 bits; a list of
    // doubles with equal numbers would not match.
    const std::vector<FieldRow> rectEncodingFields{
        {"coordinateOrder", g.rectEncoding.coordinateOrder, Texts{"x", "y", "width", "height"}},
        {"emptySentinel", g.rectEncoding.emptySentinel, Int32s{-1, -1, 0, 0}},
    };
    expectFields("frameGeometry.rectEncoding", rectEncodingFields);
    const std::vector<FieldRow> bitsetFields{
        {"bitOrder", g.bitset.bitOrder, "least-significant-bit-first"},
        {"pixelOrder", g.bitset.pixelOrder, "row-major-top-to-bottom"},
    };
    expectFields("frameGeometry.bitset", bitsetFields);
    const auto& hit = g.hitTest;
    // Doubles are compared exactly, without a tolerance. 0.016 passes because the decoder has to
    // produce the very double this literal stands for, so a value computed on the way, even one
    // off by the last bit, would fail.
    const std::vector<FieldRow> hitTestFields{
        {"frameIndexBase", hit.frameIndexBase, std::int64_t{1}},
        {"alphaComparison", hit.alphaComparison, "greater-than-threshold"},
        {"fallbackWithoutMask", hit.fallbackWithoutMask, "draw-rect"},
        {"mirroredTransform", hit.mirroredTransform, "mirror_horizontal"},
        {"pixelClickThroughRecoveryTickSeconds", hit.pixelClickThroughRecoveryTickSeconds, 0.016},
        {"clickMovementTolerancePx", hit.clickMovementTolerancePx, 6.0},
    };
    expectFields("frameGeometry.hitTest", hitTestFields);
}

TEST_F(StorageSectionsFallbackTest, ManifestCompatibilityHoldsTheTableValues) {
    const auto& action = sections.manifestCompatibility.actionVersion;
    // The lists compare in order, but the alias map compares by key, so the order of its entries
    // in the document is of no account. Each alias leads to one of the four productionLoopTypes,
    // for example "holdable" to "oneshot_to_hold"; a renamed loop type therefore has to change in
    // both rows.
    expectFields(
        "manifestCompatibility.actionVersion",
        {
            {"artifactSchemaVersion", action.artifactSchemaVersion, "action-version.frame2d.v1"},
            {"rendererKind", action.rendererKind, "frame2d"},
            {"petSchemaVersion", action.petSchemaVersion, "pet.frame2d.v1"},
            {"runtimeProtocolVersion", action.runtimeProtocolVersion, "runtime-protocol.v1"},
            {"frameFormats", action.frameFormats, Texts{"webp-alpha", "png-alpha"}},
            {"productionLoopTypes", action.productionLoopTypes, Texts{"loop", "oneshot", "hold", "oneshot_to_hold"}},
            {"legacyLoopTypeAliases", action.legacyLoopTypeAliases,
             TextMap{{"seamless_loop", "loop"},
                     {"responsive_loop", "loop"},
                     {"short_loop", "loop"},
                     {"one_shot", "oneshot"},
                     {"one_shot_or_hold", "oneshot_to_hold"},
                     {"holdable", "oneshot_to_hold"},
                     {"effect_or_static", "hold"}}},
            {"framePathPlaceholders", action.framePathPlaceholders, Texts{"%04d", "%03d"}},
        });
    const std::vector<FieldRow> framePathRulesFields{
        {"mustBeRelative", action.framePathRules.mustBeRelative, true},
        {"forbidsParentDirectorySegment", action.framePathRules.forbidsParentDirectorySegment, true},
        {"webpExtension", action.framePathRules.webpExtension, ".webp"},
        {"pngExtension", action.framePathRules.pngExtension, ".png"},
    };
    expectFields("manifestCompatibility.actionVersion.framePathRules", framePathRulesFields);
    // Three of these limits are 64-bit integers and maxFps is a double, hence 120.0: an integer
    // 120 would select the integer alternative and fail against the decoded field.
    const std::vector<FieldRow> limitsFields{
        {"maxFrameWidthPx", action.limits.maxFrameWidthPx, std::int64_t{8192}},
        {"maxFrameHeightPx", action.limits.maxFrameHeightPx, std::int64_t{8192}},
        {"maxFrameCount", action.limits.maxFrameCount, std::int64_t{10000}},
        {"maxFps", action.limits.maxFps, 120.0},
    };
    expectFields("manifestCompatibility.actionVersion.limits", limitsFields);
    const auto& install = sections.manifestCompatibility.installManifest;
    // initialActionPriority is an ordered list, so swapping its two entries in the policy would
    // fail here although the same texts are present.
    const std::vector<FieldRow> installManifestFields{
        {"schemaVersion", install.schemaVersion, std::int64_t{1}},
        {"currentBindingsFieldName", install.currentBindingsFieldName, "currentBindings"},
        {"requiredActionsFieldName", install.requiredActionsFieldName, "requiredActions"},
        {"assetKinds", install.assetKinds, Texts{"action_version_zip", "derived_transform"}},
        {"derivedTransforms", install.derivedTransforms, Texts{"mirror_horizontal"}},
        {"allowCurrentBindingsOnly", install.allowCurrentBindingsOnly, true},
        {"missingActionBehavior", install.missingActionBehavior, "capability_unavailable"},
        {"initialActionPriority", install.initialActionPriority,
         Texts{"idle_breathe", "first_sorted_available_action"}},
    };
    expectFields("manifestCompatibility.installManifest", installManifestFields);
}

TEST_F(StorageSectionsFallbackTest, InstallSafetyHoldsTheTableValues) {
    const auto& descriptor = sections.installSafety.descriptor;
    // The pattern accepts exactly 64 characters out of a to f and 0 to 9. Upper-case hex digits do
    // not match it.
    const std::vector<FieldRow> descriptorFields{
        {"sizeBytesFieldName", descriptor.sizeBytesFieldName, "sizeBytes"},
        {"sha256FieldName", descriptor.sha256FieldName, "sha256"},
        {"downloadUrlFieldName", descriptor.downloadUrlFieldName, "downloadUrl"},
        {"manifestFieldName", descriptor.manifestFieldName, "manifest"},
        {"sha256Pattern", descriptor.sha256Pattern, "^[a-f0-9]{64}$"},
    };
    expectFields("installSafety.descriptor", descriptorFields);
    const auto& staging = sections.installSafety.staging;
    // directoryName and promotionTemporarySuffix both begin with a dot, which is part of the
    // stored text. The expected values must keep it.
    const std::vector<FieldRow> stagingFields{
        {"directoryName", staging.directoryName, ".staging"},
        {"zipFileName", staging.zipFileName, "action-version.zip"},
        {"extractedDirectoryName", staging.extractedDirectoryName, "extracted"},
        {"promotionTemporarySuffix", staging.promotionTemporarySuffix, ".installing"},
        {"promotionStrategy", staging.promotionStrategy, "same-directory-atomic-replace"},
    };
    expectFields("installSafety.staging", stagingFields);
    const auto& archive = sections.installSafety.archive;
    // The products start from a std::int64_t, so they are computed in 64 bits and select the right
    // alternative. They come to 67108864 bytes for an entry and 268435456 for the total, which
    // equals four entries of the largest size.
    const std::vector<FieldRow> archiveFields{
        {"maxEntries", archive.maxEntries, std::int64_t{4096}},
        {"maxEntryBytes", archive.maxEntryBytes, std::int64_t{64} * 1024 * 1024},
        {"maxTotalBytes", archive.maxTotalBytes, std::int64_t{256} * 1024 * 1024},
        {"rejectsEncryptedEntries", archive.rejectsEncryptedEntries, true},
        {"rejectsUnsupportedEntries", archive.rejectsUnsupportedEntries, true},
    };
    expectFields("installSafety.archive", archiveFields);
    // pathRules is a record inside archive, so its flags are checked under a longer prefix. It
    // stands between maxTotalBytes and rejectsEncryptedEntries in the key order, which matters to
    // the decoding tests but not to these rows.
    const auto& rules = archive.pathRules;
    const std::vector<FieldRow> pathRulesFields{
        {"forbidsAbsolutePath", rules.forbidsAbsolutePath, true},
        {"forbidsBackslash", rules.forbidsBackslash, true},
        {"forbidsEmptySegment", rules.forbidsEmptySegment, true},
        {"forbidsDotSegments", rules.forbidsDotSegments, true},
        {"forbidsCaseInsensitiveDuplicates", rules.forbidsCaseInsensitiveDuplicates, true},
    };
    expectFields("installSafety.archive.pathRules", pathRulesFields);
}

TEST_F(StorageSectionsFallbackTest, PreviewAndDisplayHoldTheTableValues) {
    const Preview& p = sections.preview;
    // The two mimeTypes fields are checked with their parent and carry the nested name in the row
    // itself, so the trace still reads "preview.mimeTypes.webp". tokenParts is compared in order,
    // with zeroBasedFrameIndex last.
    const std::vector<FieldRow> previewFields{
        {"scheme", p.scheme, "plovtern-preview"},
        {"frameHost", p.frameHost, "frame"},
        {"tokenSeparator", p.tokenSeparator, "__"},
        {"urlPattern", p.urlPattern, "plovtern-preview://frame/{token}"},
        {"tokenParts", p.tokenParts,
         Texts{"petId", "actionId", "actionVersionId", "sourceActionIdOrDirect", "sourceActionVersionIdOrDirect",
               "zeroBasedFrameIndex"}},
        {"directSourceFallback", p.directSourceFallback, "direct"},
        {"registryScope", p.registryScope, "native-process-memory"},
        {"exposesFilePaths", p.exposesFilePaths, false},
        {"mimeTypes.webp", p.mimeTypes.webp, "image/webp"},
        {"mimeTypes.fallback", p.mimeTypes.fallback, "application/octet-stream"},
    };
    expectFields("preview", previewFields);
    const Display& d = sections.display;
    // Ranges are plain lists of doubles with the lower bound first. Both defaults lie inside their
    // range: 1.0 between 0.3 and 2.0 for scale, and at the upper end of 0.2 to 1.0 for opacity.
    // The decoder itself doesn't check this, as the accepted values further down show.
    const std::vector<FieldRow> displayFields{
        {"scaleRange", d.scaleRange, Numbers{0.3, 2.0}},
        {"opacityRange", d.opacityRange, Numbers{0.2, 1.0}},
        {"defaultScale", d.defaultScale, 1.0},
        {"defaultOpacity", d.defaultOpacity, 1.0},
        {"previewBridgeMethod", d.previewBridgeMethod, "previewPetDisplaySettings"},
        {"previewStrategy", d.previewStrategy, "local-immediate-remote-on-commit"},
        {"preserveWindowCenterOnScale", d.preserveWindowCenterOnScale, true},
        {"baseSizeSource", d.baseSizeSource, "motion.placement.defaultSizePx"},
    };
    expectFields("display", displayFields);
}

TEST_F(StorageSectionsFallbackTest, DesktopPresentationHoldsTheTableValues) {
    const auto& spaces = sections.desktopPresentation.spaceVisibility;
    // The JSON key is "default", which is a keyword in C++, so the member is called defaultValue.
    // The row uses the key, to agree with the path a decoding error would give.
    const std::vector<FieldRow> spaceVisibilityFields{
        {"values", spaces.values, Texts{"all_spaces", "current_space"}},
        {"default", spaces.defaultValue, "all_spaces"},
        {"localSettingsKey", spaces.localSettingsKey, "appearance.spaceVisibility"},
    };
    expectFields("desktopPresentation.spaceVisibility", spaceVisibilityFields);
    const auto& fullscreen = sections.desktopPresentation.fullscreenBehavior;
    // The default has to be one of the listed values for the section to make sense, and nothing in
    // decoding enforces it. These rows pin both: "show" is the first of the three. 86400.0 seconds
    // is 24 hours.
    const std::vector<FieldRow> fullscreenBehaviorFields{
        {"values", fullscreen.values, Texts{"show", "hide", "edge_peek"}},
        {"default", fullscreen.defaultValue, "show"},
        {"localSettingsKey", fullscreen.localSettingsKey, "appearance.fullscreenBehavior"},
        {"runtimeSignalKey", fullscreen.runtimeSignalKey, "desktop.fullscreenEdgePeek.active"},
        {"fullscreenEdgePeekDurationSeconds", fullscreen.fullscreenEdgePeekDurationSeconds, 86400.0},
        {"exitDebounceSeconds", fullscreen.exitDebounceSeconds, 1.5},
    };
    expectFields("desktopPresentation.fullscreenBehavior", fullscreenBehaviorFields);
    const auto& visibility = fullscreen.windowVisibilityByBehavior;
    // The first two fields go by the behaviours "show" and "hide", while "edge_peek" is split into
    // a trusted and an untrusted field. The trusted one has the same value as show and the
    // untrusted one the same as hide.
    const std::vector<FieldRow> windowVisibilityByBehaviorFields{
        {"show", visibility.show, "auxiliary"},
        {"hide", visibility.hide, "normal"},
        {"edgePeekTrusted", visibility.edgePeekTrusted, "auxiliary"},
        {"edgePeekUntrusted", visibility.edgePeekUntrusted, "normal"},
    };
    expectFields("desktopPresentation.fullscreenBehavior.windowVisibilityByBehavior", windowVisibilityByBehaviorFields);
    const auto& detection = fullscreen.detectionByBehavior;
    // show and hide appear here again as booleans, whereas the record before holds texts under
    // these keys. The variant keeps them apart, so a text "false" could not pass for false.
    const std::vector<FieldRow> detectionByBehaviorFields{
        {"show", detection.show, false},
        {"hide", detection.hide, true},
        {"edgePeekRequiresAccessibility", detection.edgePeekRequiresAccessibility, true},
    };
    expectFields("desktopPresentation.fullscreenBehavior.detectionByBehavior", detectionByBehaviorFields);
    const auto& prompt = fullscreen.accessibilityPrompt;
    // requiredBehavior repeats one of the texts in fullscreenBehavior's values. If "edge_peek"
    // were renamed there, this row and the policy entry behind it would need the same change.
    const std::vector<FieldRow> accessibilityPromptFields{
        {"requiredBehavior", prompt.requiredBehavior, "edge_peek"},
        {"promptOnlyOnUserTransition", prompt.promptOnlyOnUserTransition, true},
        {"hideDoesNotPrompt", prompt.hideDoesNotPrompt, true},
    };
    expectFields("desktopPresentation.fullscreenBehavior.accessibilityPrompt", accessibilityPromptFields);
}

TEST_F(StorageSectionsFallbackTest, RuntimeCapabilitiesHoldTheTableValuesAndRulesInOrder) {
    const RuntimeCapabilities& r = sections.runtimeCapabilities;
    // Only the plain fields go into this table. The rules hold conditions, which the variant has
    // no alternative for, so they are compared one by one below.
    const std::vector<FieldRow> runtimeCapabilitiesFields{
        {"rendererKind", r.rendererKind, "frame2d"},
        {"availableActionsFieldName", r.availableActionsFieldName, "availableActions"},
        {"unavailableActionsFieldName", r.unavailableActionsFieldName, "unavailableActions"},
        {"capabilitiesFieldName", r.capabilitiesFieldName, "capabilities"},
    };
    expectFields("runtimeCapabilities", runtimeCapabilitiesFields);

    using C = RuntimeCapabilityCondition;
    // Four of the rules share this pair, in this order. The order matters because conditions
    // compare their action lists element by element.
    const Texts walks{"walk_left", "walk_right"};
    // The whole rule list in document order, compared by position. requiresAnyAction takes one
    // flat list, requiresAllActionGroups a list of groups: pointer.swat has two actions in a flat
    // list, while pointer.toy_wand has the same two as the first of its three groups. The decoding
    // tests address rules by index into this order (0, 1, 2, 3, 4 and 10), so inserting a rule
    // near the top moves what they point at.
    const std::vector<RuntimeCapabilityRule> expected{
        {"framePlayback", C::anyAvailableAction()},
        {"hitZones", C::constant(false)},
        {"pointer.cursorHold", C::requiresAnyAction({"cursor_hold"})},
        {"desktop.edge.peek", C::requiresAnyAction({"edge_peek_left", "edge_peek_right"})},
        {"locomotion.walk.left", C::requiresAnyAction({"walk_left"})},
        {"locomotion.walk.right", C::requiresAnyAction({"walk_right"})},
        {"locomotion.walk", C::requiresAnyAction(walks)},
        {"desktop.window.move", C::requiresAnyAction(walks)},
        {"desktop.window.top_walk", C::requiresAnyAction(walks)},
        {"desktop.system_bar.walk", C::requiresAnyAction(walks)},
        {"desktop.cross_screen.traverse",
         C::requiresAllActionGroups({{"cross_screen_prepare"}, {"cross_screen_travel"}, {"cross_screen_land"}})},
        {"pointer.swat", C::requiresAnyAction({"toy_swat_left", "toy_swat_right"})},
        {"pointer.toy_wand",
         C::requiresAllActionGroups({{"toy_swat_left", "toy_swat_right"}, {"toy_pounce_left"}, {"toy_pounce_right"}})},
    };
    // Must stop the test on a mismatch: the loop below runs to expected.size() and would index
    // past the end of a shorter decoded list.
    ASSERT_EQ(r.rules.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("rules[" + std::to_string(i) + "]");
        // Key and condition are compared apart, so a failure shows which half of the rule differs
        // and prints the condition through PrintTo.
        EXPECT_EQ(r.rules[i].key, expected[i].key);
        EXPECT_EQ(r.rules[i].condition, expected[i].condition);
    }
}

TEST_F(StorageSectionsFallbackTest, MultiPetArbitrationHoldsTheTableValues) {
    const auto& active = sections.multiPetArbitration.activeOrder;
    // sourceFieldName repeats the name of the localState record "activePetIds", and order repeats
    // that record's "activation-order". The texts are pinned in both places separately, so a
    // change to one side alone is caught in the section where it was made.
    const std::vector<FieldRow> activeOrderFields{
        {"sourceFieldName", active.sourceFieldName, "activePetIds"},
        {"order", active.order, "activation-order"},
        {"missingSlotBehavior", active.missingSlotBehavior, "skip"},
        {"primarySelection", active.primarySelection, "first-active"},
    };
    expectFields("multiPetArbitration.activeOrder", activeOrderFields);
    const auto& pointer = sections.multiPetArbitration.pointerInteraction;
    // The last three values are doubles, in seconds or pixels as the key's ending says. 24.0 is
    // written with a fraction so that it selects the double alternative; 24 would be an integer.
    const std::vector<FieldRow> pointerInteractionFields{
        {"selection", pointer.selection, "nearest"},
        {"distanceMetric", pointer.distanceMetric, "outside-rect-euclidean-zero-inside"},
        {"requiresRuntimeRunner", pointer.requiresRuntimeRunner, true},
        {"excludesActiveWindowMotion", pointer.excludesActiveWindowMotion, true},
        {"excludesActiveUserDrag", pointer.excludesActiveUserDrag, true},
        {"tieBreak", pointer.tieBreak, "first-in-active-order"},
        {"continuityGapSeconds", pointer.continuityGapSeconds, 0.25},
        {"targetSwitchHysteresisPx", pointer.targetSwitchHysteresisPx, 24.0},
        {"appearanceGraceSeconds", pointer.appearanceGraceSeconds, 0.75},
    };
    expectFields("multiPetArbitration.pointerInteraction", pointerInteractionFields);
    const auto& walks = sections.multiPetArbitration.automaticLocomotion;
    // All but one of these fields are texts naming a strategy. Decoding takes any text for them,
    // so these rows are what notices a misspelled name in the compiled-in policy.
    const std::vector<FieldRow> automaticLocomotionFields{
        {"selection", walks.selection, "round-robin"},
        {"cursorAdvance", walks.cursorAdvance, "advance-on-inspection"},
        {"blockedByActiveWindowMotion", walks.blockedByActiveWindowMotion, true},
        {"noCandidateCursorBehavior", walks.noCandidateCursorBehavior, "preserve-start"},
    };
    expectFields("multiPetArbitration.automaticLocomotion", automaticLocomotionFields);
}

TEST_F(StorageSectionsFallbackTest, LocalStateAndUpdateHandoffHoldTheTableValues) {
    const auto& ids = sections.localState.activePetIds;
    // persistenceScope and syncToCloud describe the same thing in two fields that decoding doesn't
    // compare. Here they read "local-first-cloud-sync" with true; in petWindowFrame they read
    // "local-device-only" with false. A change to one usually calls for the other.
    const std::vector<FieldRow> activePetIdsFields{
        {"storageKey", ids.storageKey, "Plovtern.activePetIds"},
        {"order", ids.order, "activation-order"},
        {"duplicateBehavior", ids.duplicateBehavior, "keep-first"},
        {"emptyStringBehavior", ids.emptyStringBehavior, "discard"},
        {"persistenceScope", ids.persistenceScope, "local-first-cloud-sync"},
        {"syncToCloud", ids.syncToCloud, true},
    };
    expectFields("localState.activePetIds", activePetIdsFields);
    const auto& frame = sections.localState.petWindowFrame;
    // keyedStoragePrefix ends with a dot and keyedStorageSuffix begins with one. legacyStorageKey
    // is what the two would give if joined with a single dot and nothing between them, so it is a
    // separate text and is not derived from them.
    const std::vector<FieldRow> petWindowFrameFields{
        {"legacyStorageKey", frame.legacyStorageKey, "Plovtern.petWindow.frame"},
        {"keyedStoragePrefix", frame.keyedStoragePrefix, "Plovtern.petWindow."},
        {"keyedStorageSuffix", frame.keyedStorageSuffix, ".frame"},
        {"petIdSanitization.dotReplacement", frame.petIdSanitization.dotReplacement, "_"},
        {"petIdSanitization.spaceReplacement", frame.petIdSanitization.spaceReplacement, "_"},
        {"serialization", frame.serialization, "NSStringFromRect"},
        {"restoreRequiresVisibleFrameIntersection", frame.restoreRequiresVisibleFrameIntersection, true},
        {"restoreMinimumSizePx", frame.restoreMinimumSizePx, 80.0},
        {"persistenceScope", frame.persistenceScope, "local-device-only"},
        {"syncToCloud", frame.syncToCloud, false},
    };
    expectFields("localState.petWindowFrame", petWindowFrameFields);
    const UpdateHandoff& u = sections.updateHandoff;
    // The pattern and the forbidden names are the same as in the cache section, yet stored and
    // checked on their own. The pattern admits a dot in first place, so ".hidden" matches it and
    // only the forbidsLeadingDotFileName flag speaks about such names; an empty name already fails
    // the pattern's "+".
    const std::vector<FieldRow> updateHandoffFields{
        {"schemaVersion", u.schemaVersion, std::int64_t{1}},
        {"metadataFileName", u.metadataFileName, "pending-release-update.json"},
        {"packageSHA256Field", u.packageSHA256Field, "packageSHA256"},
        {"safeFileNamePattern", u.safeFileNamePattern, "^[A-Za-z0-9._-]+$"},
        {"forbiddenFileNames", u.forbiddenFileNames, Texts{".", ".."}},
        {"forbidsEmptyFileName", u.forbidsEmptyFileName, true},
        {"forbidsLeadingDotFileName", u.forbidsLeadingDotFileName, true},
    };
    expectFields("updateHandoff", updateHandoffFields);
}

// Every record of these sections with its keys in table order. Rule 0 is
// anyAvailableAction, 1 constant, 2 requiresAnyAction, 10 requiresAllActionGroups.
struct RecordKeys {
    // JSON pointer from the root to the record; the empty text means the root itself.
    std::string pointer;
    // The order is data: KeysAreReadInTableOrderAndNullFails takes it for the order in which the
    // decoder reads the keys.
    Texts keys;
};

// The list that drives the two tests over all keys. A key added to a record has to be added here
// by hand at the place where the decoder reads it, or neither test will try it. The table is built
// on the first call and shared afterwards, so callers must not expect a fresh copy.
const std::vector<RecordKeys>& recordsInTableOrder() {
    // A nested record appears twice: as a key of its parent, to test that the record as a whole is
    // required, and as an entry of its own, to test its members. Of the rule conditions one per
    // kind is listed, because the kind decides which payload key is read; "type" stands first
    // since it must be known before the payload.
    static const std::vector<RecordKeys> records{
        {"",
         {"cache", "frameGeometry", "manifestCompatibility", "installSafety", "preview", "display",
          "desktopPresentation", "runtimeCapabilities", "multiPetArbitration", "localState", "updateHandoff"}},
        {"/cache",
         {"applicationSupportDirectoryName", "desktopCacheDirectoryName", "installManifestFileName",
          "petRuntimeManifestFileName", "actionsDirectoryName", "actionVersionManifestFileName", "safeComponentPattern",
          "forbiddenComponents"}},
        {"/frameGeometry",
         {"fileName", "magic", "schemaVersion", "alphaThreshold", "storage", "byteOrder", "stringEncoding",
          "stringLengthByteCount", "manifestDigest", "integerFormats", "rectEncoding", "bitset", "hitTest"}},
        {"/frameGeometry/manifestDigest", {"algorithm", "byteCount"}},
        {"/frameGeometry/integerFormats",
         {"schemaVersion", "alphaThreshold", "frameCount", "frameWidth", "frameHeight", "bitsetByteCount",
          "rectCoordinates"}},
        {"/frameGeometry/rectEncoding", {"coordinateOrder", "emptySentinel"}},
        {"/frameGeometry/bitset", {"bitOrder", "pixelOrder"}},
        {"/frameGeometry/hitTest",
         {"frameIndexBase", "alphaComparison", "fallbackWithoutMask", "mirroredTransform",
          "pixelClickThroughRecoveryTickSeconds", "clickMovementTolerancePx"}},
        {"/manifestCompatibility", {"actionVersion", "installManifest"}},
        {"/manifestCompatibility/actionVersion",
         {"artifactSchemaVersion", "rendererKind", "petSchemaVersion", "runtimeProtocolVersion", "frameFormats",
          "productionLoopTypes", "legacyLoopTypeAliases", "framePathPlaceholders", "framePathRules", "limits"}},
        {"/manifestCompatibility/actionVersion/framePathRules",
         {"mustBeRelative", "forbidsParentDirectorySegment", "webpExtension", "pngExtension"}},
        {"/manifestCompatibility/actionVersion/limits",
         {"maxFrameWidthPx", "maxFrameHeightPx", "maxFrameCount", "maxFps"}},
        {"/manifestCompatibility/installManifest",
         {"schemaVersion", "currentBindingsFieldName", "requiredActionsFieldName", "assetKinds", "derivedTransforms",
          "allowCurrentBindingsOnly", "missingActionBehavior", "initialActionPriority"}},
        {"/installSafety", {"descriptor", "staging", "archive"}},
        {"/installSafety/descriptor",
         {"sizeBytesFieldName", "sha256FieldName", "downloadUrlFieldName", "manifestFieldName", "sha256Pattern"}},
        {"/installSafety/staging",
         {"directoryName", "zipFileName", "extractedDirectoryName", "promotionTemporarySuffix", "promotionStrategy"}},
        {"/installSafety/archive",
         {"maxEntries", "maxEntryBytes", "maxTotalBytes", "pathRules", "rejectsEncryptedEntries",
          "rejectsUnsupportedEntries"}},
        {"/installSafety/archive/pathRules",
         {"forbidsAbsolutePath", "forbidsBackslash", "forbidsEmptySegment", "forbidsDotSegments",
          "forbidsCaseInsensitiveDuplicates"}},
        {"/preview",
         {"scheme", "frameHost", "tokenSeparator", "urlPattern", "tokenParts", "directSourceFallback", "registryScope",
          "exposesFilePaths", "mimeTypes"}},
        {"/preview/mimeTypes", {"webp", "fallback"}},
        {"/display",
         {"scaleRange", "opacityRange", "defaultScale", "defaultOpacity", "previewBridgeMethod", "previewStrategy",
          "preserveWindowCenterOnScale", "baseSizeSource"}},
        {"/desktopPresentation", {"spaceVisibility", "fullscreenBehavior"}},
        {"/desktopPresentation/spaceVisibility", {"values", "default", "localSettingsKey"}},
        {"/desktopPresentation/fullscreenBehavior",
         {"values", "default", "localSettingsKey", "runtimeSignalKey", "fullscreenEdgePeekDurationSeconds",
          "exitDebounceSeconds", "windowVisibilityByBehavior", "detectionByBehavior", "accessibilityPrompt"}},
        {"/desktopPresentation/fullscreenBehavior/windowVisibilityByBehavior",
         {"show", "hide", "edgePeekTrusted", "edgePeekUntrusted"}},
        {"/desktopPresentation/fullscreenBehavior/detectionByBehavior",
         {"show", "hide", "edgePeekRequiresAccessibility"}},
        {"/desktopPresentation/fullscreenBehavior/accessibilityPrompt",
         {"requiredBehavior", "promptOnlyOnUserTransition", "hideDoesNotPrompt"}},
        {"/runtimeCapabilities",
         {"rendererKind", "availableActionsFieldName", "unavailableActionsFieldName", "capabilitiesFieldName",
          "rules"}},
        {"/runtimeCapabilities/rules/0", {"key", "condition"}},
        {"/runtimeCapabilities/rules/0/condition", {"type"}},
        {"/runtimeCapabilities/rules/1/condition", {"type", "value"}},
        {"/runtimeCapabilities/rules/2/condition", {"type", "actions"}},
        {"/runtimeCapabilities/rules/10/condition", {"type", "actionGroups"}},
        {"/multiPetArbitration", {"activeOrder", "pointerInteraction", "automaticLocomotion"}},
        {"/multiPetArbitration/activeOrder", {"sourceFieldName", "order", "missingSlotBehavior", "primarySelection"}},
        {"/multiPetArbitration/pointerInteraction",
         {"selection", "distanceMetric", "requiresRuntimeRunner", "excludesActiveWindowMotion",
          "excludesActiveUserDrag", "tieBreak", "continuityGapSeconds", "targetSwitchHysteresisPx",
          "appearanceGraceSeconds"}},
        {"/multiPetArbitration/automaticLocomotion",
         {"selection", "cursorAdvance", "blockedByActiveWindowMotion", "noCandidateCursorBehavior"}},
        {"/localState", {"activePetIds", "petWindowFrame"}},
        {"/localState/activePetIds",
         {"storageKey", "order", "duplicateBehavior", "emptyStringBehavior", "persistenceScope", "syncToCloud"}},
        {"/localState/petWindowFrame",
         {"legacyStorageKey", "keyedStoragePrefix", "keyedStorageSuffix", "petIdSanitization", "serialization",
          "restoreRequiresVisibleFrameIntersection", "restoreMinimumSizePx", "persistenceScope", "syncToCloud"}},
        {"/localState/petWindowFrame/petIdSanitization", {"dotReplacement", "spaceReplacement"}},
        {"/updateHandoff",
         {"schemaVersion", "metadataFileName", "packageSHA256Field", "safeFileNamePattern", "forbiddenFileNames",
          "forbidsEmptyFileName", "forbidsLeadingDotFileName"}},
    };
    return records;
}

std::string keyCodingPath(const std::string& recordPointer, const std::string& key) {
    // The root gives an empty record path, and a leading dot would then make the path wrong. So
    // ("", "cache") gives "cache", and ("/runtimeCapabilities/rules/0", "key") gives
    // "runtimeCapabilities.rules[0].key".
    const std::string record = codingPath(recordPointer);
    return record.empty() ? key : record + "." + key;
}

// Removes one key at a time and expects decoding to fail at just that key, which rules out silent
// defaults for the listed keys.
TEST(StorageSectionsDecodingTest, EveryKeyIsRequired) {
    const Json fallback = fallbackDocument();
    for (const auto& [pointer, keys] : recordsInTableOrder()) {
        for (const auto& key : keys) {
            SCOPED_TRACE(keyCodingPath(pointer, key));
            // A fresh copy for each key, so exactly one key is gone at a time. With a shared
            // document the failure would stay at whichever removed key is read first.
            Json document = fallback;
            // Erasing a key that isn't there does nothing. A misspelled key in the table thus
            // leaves the document whole, decoding succeeds and the assertion below fails.
            document[Json::json_pointer(pointer)].erase(key);
            const auto failure = documentFailure(document);
            // Guards the dereference after it. It also ends the test, so the keys that follow are
            // not tried in that run.
            ASSERT_TRUE(failure.has_value());
            // For a removed record the path ends at the record's own key: without "mimeTypes" it
            // is "preview.mimeTypes", not the path of a key inside it.
            EXPECT_EQ(failure->codingPath(), keyCodingPath(pointer, key));
        }
    }
}

// With a key and every key after it null, the failure names that key: the
// keys before it were read first and nothing after it was reached.
TEST(StorageSectionsDecodingTest, KeysAreReadInTableOrderAndNullFails) {
    const Json fallback = fallbackDocument();
    for (const auto& [pointer, keys] : recordsInTableOrder()) {
        // Each key in turn is the first null one, so a record with n keys is decoded n times.
        for (std::size_t first = 0; first < keys.size(); ++first) {
            SCOPED_TRACE(keyCodingPath(pointer, keys[first]));
            Json document = fallback;
            // For "/preview/mimeTypes" the first round nulls webp and fallback and expects a
            // failure at webp; the second nulls fallback alone and expects it there. A decoder
            // that read fallback first would fail the first round. A record whose keys are read in
            // another order is thus noticed even though it would decode correctly.
            for (std::size_t i = first; i < keys.size(); ++i) document[Json::json_pointer(pointer)][keys[i]] = nullptr;
            const auto failure = documentFailure(document);
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->codingPath(), keyCodingPath(pointer, keys[first]));
        }
    }
}

// One value of the wrong type or range and the place it is put. The note only goes into the trace.
struct WrongValueCase {
    std::string pointer;
    Json value;
    std::string note;
};

// Puts one unsuitable value at a time into the fallback document and checks where decoding fails.
// What the error says is left to EachKindOfFailureKeepsItsText.
TEST(StorageSectionsDecodingTest, WrongTypesAndOutOfRangeValuesFailAtTheirPath) {
    // Types are not converted into each other: true is no number, 0 and 1 are no booleans, and "1"
    // is no integer. The range cases sit just outside the limits: 256 and -1 around 0 to 255,
    // 2147483648 and -2147483649 around the signed 32-bit range. A bad list element is named with
    // its index, while a wrong container, such as an array for "/display", is named itself and not
    // by the first key that would be read inside it.
    const std::vector<WrongValueCase> cases{
        {"/cache/applicationSupportDirectoryName", 5, "number for text"},
        {"/cache/forbiddenComponents", ".", "text for list of texts"},
        {"/cache/forbiddenComponents/1", 1, "number in list of texts"},
        {"/frameGeometry/schemaVersion", 1.5, "fraction for integer"},
        {"/frameGeometry/schemaVersion", "1", "text for integer"},
        {"/frameGeometry/schemaVersion", true, "boolean for integer"},
        {"/frameGeometry/alphaThreshold", 256, "above unsigned 8-bit"},
        {"/frameGeometry/alphaThreshold", -1, "below unsigned 8-bit"},
        {"/frameGeometry/alphaThreshold", 8.5, "fraction for unsigned 8-bit"},
        {"/frameGeometry/alphaThreshold", "8", "text for unsigned 8-bit"},
        {"/frameGeometry/rectEncoding/emptySentinel", Json::object(), "object for list of 32-bit integers"},
        {"/frameGeometry/rectEncoding/emptySentinel/0", 2147483648LL, "above 32-bit"},
        {"/frameGeometry/rectEncoding/emptySentinel/1", -2147483649LL, "below 32-bit"},
        {"/frameGeometry/rectEncoding/emptySentinel/2", 0.5, "fraction in list of 32-bit integers"},
        {"/frameGeometry/rectEncoding/emptySentinel/3", "0", "text in list of 32-bit integers"},
        {"/frameGeometry/rectEncoding/emptySentinel/3", nullptr, "null in list of 32-bit integers"},
        {"/frameGeometry/hitTest", Json::array(), "array for record"},
        {"/frameGeometry/hitTest/pixelClickThroughRecoveryTickSeconds", true, "boolean for number"},
        {"/frameGeometry/hitTest/clickMovementTolerancePx", "6", "text for number (px)"},
        {"/manifestCompatibility/actionVersion/legacyLoopTypeAliases", Json::array({"loop"}), "array for map"},
        {"/manifestCompatibility/actionVersion/legacyLoopTypeAliases/holdable", 1, "number in map of texts"},
        {"/manifestCompatibility/actionVersion/framePathRules/mustBeRelative", 1, "number for boolean"},
        {"/manifestCompatibility/actionVersion/limits/maxFrameCount", 10000.5, "fraction for integer"},
        {"/manifestCompatibility/actionVersion/limits/maxFps", "120", "text for number"},
        {"/manifestCompatibility/installManifest/allowCurrentBindingsOnly", "true", "text for boolean"},
        {"/installSafety/archive/maxEntryBytes", 67108864.5, "fraction for integer"},
        {"/installSafety/archive/maxTotalBytes", 268435456.5, "fraction for integer"},
        {"/installSafety/archive/pathRules/forbidsBackslash", 0, "number for boolean"},
        {"/preview/tokenParts", "petId", "text for list of texts"},
        {"/preview/exposesFilePaths", 0, "number for boolean"},
        {"/preview/mimeTypes", "image/webp", "text for record"},
        {"/display", Json::array(), "array for section"},
        {"/display/scaleRange", 1, "number for range"},
        {"/display/scaleRange/1", "2", "text in range"},
        {"/display/defaultScale", false, "boolean for number"},
        {"/desktopPresentation/fullscreenBehavior/default", 1, "number for text"},
        {"/desktopPresentation/fullscreenBehavior/detectionByBehavior/show", "false", "text for boolean"},
        {"/runtimeCapabilities/rules", Json::object(), "object for list of rules"},
        {"/runtimeCapabilities/rules/3", "desktop.edge.peek", "text for rule"},
        {"/runtimeCapabilities/rules/3/key", 4, "number for text"},
        {"/runtimeCapabilities/rules/0/condition", "anyAvailableAction", "text for condition"},
        {"/runtimeCapabilities/rules/10/condition/actionGroups/1", "cross_screen_travel", "text for group"},
        {"/multiPetArbitration/pointerInteraction/requiresRuntimeRunner", 1, "number for boolean"},
        {"/multiPetArbitration/pointerInteraction/targetSwitchHysteresisPx", "24", "text for number (px)"},
        {"/localState/petWindowFrame/restoreMinimumSizePx", true, "boolean for number (px)"},
        {"/localState/petWindowFrame/syncToCloud", 0, "number for boolean"},
        {"/updateHandoff/schemaVersion", 1.5, "fraction for integer"},
        {"/updateHandoff/forbiddenFileNames/0", nullptr, "null in list of texts"},
    };
    const Json fallback = fallbackDocument();
    for (const auto& [pointer, value, note] : cases) {
        SCOPED_TRACE(pointer + " (" + note + ")");
        Json document = fallback;
        // Replaces whatever is at the pointer, a whole subtree included, so Json::array() at
        // "/display" removes the section's members together with the object.
        document[Json::json_pointer(pointer)] = value;
        const auto failure = documentFailure(document);
        ASSERT_TRUE(failure.has_value());
        // The expected path comes from the pointer that was written to, so the table needs no
        // second column for it. This works only while each case fails at the very place it
        // changes.
        EXPECT_EQ(failure->codingPath(), codingPath(pointer));
    }
}

// One way to break the document and the wording it must fail with.
struct ErrorTextCase {
    std::string pointer;
    std::optional<Json> value;  // nothing: the member is removed
    // The text without the path; what() puts the path in front of it.
    std::string description;
};

// The texts a broken document fails with are what the loader logs when it falls back, so each kind of
// failure keeps its wording.
TEST(StorageSectionsDecodingTest, EachKindOfFailureKeepsItsText) {
    // Wording depends on how the number is written. 9223372036854775808 is one above the largest
    // signed 64-bit integer and is said not to fit, whereas 1e19 and 1e20 are doubles and are
    // called not an integer, although both are whole. Fractions differ by field: 8.5 for the 8-bit
    // field is "not an integer", but 0.5 in the 32-bit list "does not fit". Null differs too: a
    // member says "Expected a value", a list element names the type it wanted.
    const std::vector<ErrorTextCase> cases{
        {"/cache/applicationSupportDirectoryName", std::nullopt, "No value associated with key."},
        {"/cache/applicationSupportDirectoryName", nullptr, "Expected a value but found null."},
        {"/cache/applicationSupportDirectoryName", 5, "Expected a string but found number."},
        {"/cache/applicationSupportDirectoryName", Json::array(), "Expected a string but found array."},
        {"/frameGeometry/schemaVersion", 1.5, "Number 1.5 is not an integer."},
        {"/frameGeometry/schemaVersion", 1e20, "Number 1e+20 is not an integer."},
        {"/frameGeometry/schemaVersion", 1e19, "Number 1e+19 is not an integer."},
        {"/frameGeometry/schemaVersion", 9223372036854775808ULL, "Number does not fit in a 64-bit integer."},
        {"/frameGeometry/schemaVersion", "1", "Expected an integer but found string."},
        {"/frameGeometry/schemaVersion", true, "Expected an integer but found boolean."},
        {"/frameGeometry/schemaVersion", Json::object(), "Expected an integer but found object."},
        {"/frameGeometry/hitTest/clickMovementTolerancePx", "6", "Expected a number but found string."},
        {"/preview/exposesFilePaths", 0, "Expected a boolean but found number."},
        {"/cache/forbiddenComponents", ".", "Expected an array but found string."},
        {"/cache/forbiddenComponents/1", 1, "Expected a string but found number."},
        {"/cache/forbiddenComponents/1", nullptr, "Expected a string but found null."},
        {"/display/scaleRange/1", "2", "Expected a number but found string."},
        {"/display/scaleRange/0", false, "Expected a number but found boolean."},
        {"/display", Json::array(), "Expected an object but found array."},
        {"/manifestCompatibility/actionVersion/legacyLoopTypeAliases", Json::array({"loop"}),
         "Expected an object but found array."},
        {"/manifestCompatibility/actionVersion/legacyLoopTypeAliases/holdable", 1,
         "Expected a string but found number."},
        {"/runtimeCapabilities/rules", Json::object(), "Expected an array but found object."},
        {"/runtimeCapabilities/rules/3", "desktop.edge.peek", "Expected an object but found string."},
        {"/runtimeCapabilities/rules/10/condition/actionGroups", 1, "Expected an array but found number."},
        {"/runtimeCapabilities/rules/10/condition/actionGroups/1", "cross_screen_travel",
         "Expected an array but found string."},
        {"/runtimeCapabilities/rules/10/condition/actionGroups/1/0", false, "Expected a string but found boolean."},
        {"/frameGeometry/alphaThreshold", 256, "Number 256 does not fit in an unsigned 8-bit integer."},
        {"/frameGeometry/alphaThreshold", -1, "Number -1 does not fit in an unsigned 8-bit integer."},
        {"/frameGeometry/alphaThreshold", 8.5, "Number 8.5 is not an integer."},
        {"/frameGeometry/rectEncoding/emptySentinel", "0", "Expected an array but found string."},
        {"/frameGeometry/rectEncoding/emptySentinel/0", 2147483648LL,
         "Number 2147483648 does not fit in a 32-bit integer."},
        {"/frameGeometry/rectEncoding/emptySentinel/1", -2147483649LL,
         "Number -2147483649 does not fit in a 32-bit integer."},
        {"/frameGeometry/rectEncoding/emptySentinel/2", 0.5, "Number 0.5 does not fit in a 32-bit integer."},
        {"/frameGeometry/rectEncoding/emptySentinel/3", "0", "Expected an integer but found string."},
        {"/frameGeometry/rectEncoding/emptySentinel/3", nullptr, "Expected an integer but found null."},
    };
    const Json fallback = fallbackDocument();
    for (const auto& [pointer, value, description] : cases) {
        SCOPED_TRACE(pointer);
        Json document = fallback;
        // Built once, as the branch for removal also needs its two parts.
        const Json::json_pointer member(pointer);
        // An empty optional and an optional holding JSON null are different cases: the first
        // removes the member, the second stores null in it. The first two rows of the table use
        // one each and expect different texts.
        if (value) {
            document[member] = *value;
        } else {
            // A member can only be erased through its parent.
            // "/cache/applicationSupportDirectoryName" splits into the pointer "/cache" and the
            // key "applicationSupportDirectoryName". Erasing by key works on objects, so a removal
            // case must not point at a list element.
            document[member.parent_pointer()].erase(member.back());
        }
        const auto failure = documentFailure(document);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->codingPath(), codingPath(pointer));
        EXPECT_EQ(failure->description(), description);
        // Path and text are joined by a colon and a space, as in
        // "cache.applicationSupportDirectoryName: Expected a string but found number."
        EXPECT_EQ(std::string(failure->what()), codingPath(pointer) + ": " + description);
    }
}

// Covers the root value itself, which no key leads to. The texts are valid JSON, so they get past
// parsing and fail on the type of the root.
TEST(StorageSectionsDecodingTest, ADocumentThatIsNotAnObjectFailsWithoutAPath) {
    for (const auto& [text, found] : std::vector<std::pair<std::string, std::string>>{
             {"[]", "array"}, {"\"policy\"", "string"}, {"1", "number"}, {"true", "boolean"}, {"null", "null"}}) {
        SCOPED_TRACE(text);
        // Calls decodeDocument with the text as it stands, with no JSON tree in between. The
        // capture gives the structured binding a name of its own, because C++17 does not let a
        // lambda capture a structured binding directly.
        const auto failure = decodingFailure([&document = text] { DesktopPolicy::decodeDocument(document); });
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->codingPath(), "");
        // With an empty path what() is the description alone, without the colon that otherwise
        // joins the two.
        EXPECT_EQ(std::string(failure->what()), "Expected an object but found " + found + ".");
    }
}

// A value the decoder accepts, and the same change made to the decoded fallback.
struct AcceptedValueCase {
    std::string pointer;
    Json value;
    // Makes on the decoded record the change that value makes in the document; the two have to be
    // kept in step by hand.
    std::function<void(Sections&)> change;
};

// Fixes the line between decoding and judging: a value of the right type and range decodes even if
// it makes little sense for its field.
TEST(StorageSectionsDecodingTest, ValuesOnlyTheLoaderOrConsumersJudgeDecode) {
    // The numbers are the ends of their types: 0 and 255 for the 8-bit field, the smallest and
    // largest signed 32-bit values for the sentinel. The lists show that length isn't checked: a
    // sentinel of three, a scale range of one or three, no token parts. Empty texts, an empty map
    // and repeated entries are taken as they come. Code that uses these fields therefore can't
    // count on a range having two bounds or on a separator having any characters.
    const std::vector<AcceptedValueCase> cases{
        {"/frameGeometry/alphaThreshold", 255, [](Sections& s) { s.frameGeometry.alphaThreshold = 255; }},
        {"/frameGeometry/alphaThreshold", 0, [](Sections& s) { s.frameGeometry.alphaThreshold = 0; }},
        {"/frameGeometry/rectEncoding/emptySentinel", Json::array({-2147483648LL, 2147483647, 0}),
         [](Sections& s) {
             // Spells the smallest 32-bit integer without the literal 2147483648, which does not
             // fit in a 32-bit int.
             s.frameGeometry.rectEncoding.emptySentinel = {-2147483647 - 1, 2147483647, 0};
         }},
        {"/manifestCompatibility/actionVersion/legacyLoopTypeAliases", Json::object(),
         [](Sections& s) { s.manifestCompatibility.actionVersion.legacyLoopTypeAliases.clear(); }},
        {"/display/scaleRange", Json::array({0.5}), [](Sections& s) { s.display.scaleRange = {0.5}; }},
        {"/display/scaleRange", Json::array({0.3, 2, 3}),
         [](Sections& s) {
             // In the document 2 and 3 are whole JSON numbers; in the decoded range they are
             // doubles like 0.3.
             s.display.scaleRange = {0.3, 2, 3};
         }},
        {"/preview/tokenParts", Json::array(), [](Sections& s) { s.preview.tokenParts.clear(); }},
        {"/preview/tokenSeparator", "", [](Sections& s) { s.preview.tokenSeparator.clear(); }},
        {"/installSafety/archive/pathRules/forbidsBackslash", false,
         [](Sections& s) { s.installSafety.archive.pathRules.forbidsBackslash = false; }},
        {"/multiPetArbitration/pointerInteraction/targetSwitchHysteresisPx", 24.5,
         [](Sections& s) { s.multiPetArbitration.pointerInteraction.targetSwitchHysteresisPx = 24.5; }},
        {"/localState/petWindowFrame/restoreMinimumSizePx", 80.25,
         [](Sections& s) { s.localState.petWindowFrame.restoreMinimumSizePx = 80.25; }},
        {"/localState/petWindowFrame/petIdSanitization/dotReplacement", "",
         [](Sections& s) { s.localState.petWindowFrame.petIdSanitization.dotReplacement.clear(); }},
        {"/localState/petWindowFrame/petIdSanitization/spaceReplacement", "--",
         [](Sections& s) { s.localState.petWindowFrame.petIdSanitization.spaceReplacement = "--"; }},
        {"/updateHandoff/forbiddenFileNames", Json::array(),
         [](Sections& s) { s.updateHandoff.forbiddenFileNames.clear(); }},
        {"/cache/forbiddenComponents", Json::array({"..", "..", "."}),
         [](Sections& s) {
             // Order and repeats both survive decoding: ".." stays in the list twice.
             s.cache.forbiddenComponents = {"..", "..", "."};
         }},
    };
    const Json fallback = fallbackDocument();
    // Decoded once and copied for each case, so a change made for one case does not carry over to
    // the next.
    const Sections fallbackSections = decodeSections(fallback);
    for (const auto& [pointer, value, change] : cases) {
        SCOPED_TRACE(pointer + " = " + value.dump());
        Json document = fallback;
        document[Json::json_pointer(pointer)] = value;
        Sections expected = fallbackSections;
        change(expected);
        // Compares the complete policy and not just the changed field, so a value that also
        // disturbed another section would be noticed.
        EXPECT_TRUE(decodeSections(document) == expected);
    }
}

// Shows that the decoder keeps a rule list as it is, whether empty or with a key that occurs
// twice. Whoever looks a rule up by key must be ready for none or several.
TEST(StorageSectionsDecodingTest, RuleListsNeedNeitherRulesNorDistinctKeys) {
    Json document = fallbackDocument();
    document["runtimeCapabilities"]["rules"] = Json::array();
    EXPECT_TRUE(decodeSections(document).runtimeCapabilities.rules.empty());

    // Braced pairs whose first element is a text become a JSON object, so this is one rule record
    // with a nested condition record.
    const Json rule = {{"key", "hitZones"}, {"condition", {{"type", "constant"}, {"value", true}}}};
    document["runtimeCapabilities"]["rules"] = Json::array({rule, rule});
    const auto rules = decodeSections(document).runtimeCapabilities.rules;
    ASSERT_EQ(rules.size(), 2u);
    // Equal rules at both places, together with the size of 2, mean that the repeat was neither
    // dropped nor merged.
    EXPECT_EQ(rules[0], rules[1]);
    EXPECT_EQ(rules[1].key, "hitZones");
}

// Adds a key to every record below `value`; a map's entries are data, not keys.
void addUnlistedKeys(Json& value) {
    // Works in place and depth first. Texts, numbers, booleans and null match neither branch and
    // stay as they are, which ends the recursion.
    if (value.is_object()) {
        for (auto& [key, child] : value.items()) {
            // Maps, not records: every key in them is data.
            if (key != "legacyLoopTypeAliases" && key != "levels") addUnlistedKeys(child);
        }
        // Added after the loop, so the walk doesn't enter the new value and give it an unlisted
        // key in turn. The value is an object with a mixed list inside; in a map of texts it would
        // be read as an entry and fail, which is why the loop leaves maps out.
        value["unlistedKey"] = {{"nested", Json::array({1, "two", nullptr})}};
    } else if (value.is_array()) {
        // Lists are walked because they may hold records, as the rules do. The list itself gets no
        // extra element, since that would be data.
        for (auto& element : value) addUnlistedKeys(element);
    }
}

// An unknown key, even with a structured value, must not change the result or fail the document,
// at the root or in any record below it.
TEST(StorageSectionsDecodingTest, UnlistedKeysAreIgnoredAtEveryLevel) {
    const Json fallback = fallbackDocument();
    Json document = fallback;
    addUnlistedKeys(document);
    // Makes sure the walk got through objects and a list down to a rule's condition. Without this
    // the comparison below could pass with hardly any keys added.
    ASSERT_TRUE(document["runtimeCapabilities"]["rules"][1]["condition"].contains("unlistedKey"));
    EXPECT_EQ(decodeSections(document), decodeSections(fallback));
}

// The text of one condition and what it must decode to.
struct ConditionCase {
    std::string json;
    RuntimeCapabilityCondition expected;
};

// The type decides which single key is read as payload. Keys that belong to other types are passed
// over without a look at their value, so they may even be of the wrong type.
TEST(RuntimeCapabilityConditionTest, DecodesEachCaseReadingOnlyItsOwnPayload) {
    using C = RuntimeCapabilityCondition;
    // "actions": 5 beside a constant does no harm, since a constant reads "value" alone. Empty
    // payloads are accepted and kept distinct: "actionGroups": [] gives no groups, while [[]]
    // gives one group with no actions. Repeated actions stay repeated.
    const std::vector<ConditionCase> cases{
        {R"({"type": "constant", "value": true})", C::constant(true)},
        {R"({"type": "constant", "value": false})", C::constant(false)},
        {R"({"type": "constant", "value": true, "actions": 5})", C::constant(true)},
        {R"({"type": "requiresAnyAction", "actions": ["walk_left", "walk_right"]})",
         C::requiresAnyAction({"walk_left", "walk_right"})},
        {R"({"type": "requiresAnyAction", "actions": ["tap", "tap"], "value": "x", "actionGroups": 1})",
         C::requiresAnyAction({"tap", "tap"})},
        {R"({"type": "requiresAnyAction", "actions": []})", C::requiresAnyAction({})},
        {R"({"type": "requiresAllActionGroups", "actionGroups": [["a", "b"], ["c"]], "actions": null})",
         C::requiresAllActionGroups({{"a", "b"}, {"c"}})},
        {R"({"type": "requiresAllActionGroups", "actionGroups": []})", C::requiresAllActionGroups({})},
        {R"({"type": "requiresAllActionGroups", "actionGroups": [[]]})", C::requiresAllActionGroups({{}})},
        {R"({"type": "anyAvailableAction"})", C::anyAvailableAction()},
        {R"({"type": "anyAvailableAction", "value": null, "actions": "x", "actionGroups": false})",
         C::anyAvailableAction()},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const JSONValue json = readJSONText(text);
        // "condition" is the path this reader starts from. It takes the place of the longer path a
        // condition has inside a document, and the failure cases below begin with it.
        const auto decoded = C::decode(PolicyReader(json, "condition"));
        EXPECT_EQ(decoded, expected);
        // Checks the kind directly too, so that this test does not rest on the condition's own
        // equality operator alone.
        EXPECT_EQ(decoded.kind, expected.kind);
    }
}

// A condition that must not decode, the path it fails at and, where given, the wording.
struct ConditionFailureCase {
    std::string json;
    std::string path;
    // Nothing here means that only the path is checked, as for plain type errors, whose wording
    // has its own test above.
    std::optional<std::string> description;
};

TEST(RuntimeCapabilityConditionTest, FailuresNameTheFailingKey) {
    // The type text must match exactly: another case, an extra letter or a leading space makes it
    // unsupported. The message repeats the text unchanged, so " anyAvailableAction" leaves two
    // spaces after the colon and an empty type leaves ": .". A known type without its own payload
    // fails at that payload's key, even when another type's key is present. Inside groups the path
    // carries both indexes: false as the second action of the second group is at
    // "condition.actionGroups[1][1]".
    const std::vector<ConditionFailureCase> cases{
        {R"({"value": true})", "condition.type", std::nullopt},
        {R"({"type": null})", "condition.type", std::nullopt},
        {R"({"type": 1})", "condition.type", std::nullopt},
        {R"({"type": "Constant", "value": true})", "condition.type",
         "Unsupported runtime capability condition type: Constant."},
        {R"({"type": "requiresAnyActions", "actions": ["walk_left"]})", "condition.type",
         "Unsupported runtime capability condition type: requiresAnyActions."},
        {R"({"type": " anyAvailableAction"})", "condition.type",
         "Unsupported runtime capability condition type:  anyAvailableAction."},
        {R"({"type": ""})", "condition.type", "Unsupported runtime capability condition type: ."},
        {R"({"type": "constant"})", "condition.value", std::nullopt},
        {R"({"type": "constant", "value": null})", "condition.value", std::nullopt},
        {R"({"type": "constant", "value": "true"})", "condition.value", std::nullopt},
        {R"({"type": "constant", "value": 1})", "condition.value", std::nullopt},
        {R"({"type": "requiresAnyAction", "actionGroups": [["walk_left"]]})", "condition.actions", std::nullopt},
        {R"({"type": "requiresAnyAction", "actions": "walk_left"})", "condition.actions", std::nullopt},
        {R"({"type": "requiresAnyAction", "actions": ["walk_left", 2]})", "condition.actions[1]", std::nullopt},
        {R"({"type": "requiresAllActionGroups", "actions": ["walk_left"]})", "condition.actionGroups", std::nullopt},
        {R"({"type": "requiresAllActionGroups", "actionGroups": {}})", "condition.actionGroups", std::nullopt},
        {R"({"type": "requiresAllActionGroups", "actionGroups": ["walk_left"]})", "condition.actionGroups[0]",
         std::nullopt},
        {R"({"type": "requiresAllActionGroups", "actionGroups": [["a"], ["b", false]]})",
         "condition.actionGroups[1][1]", std::nullopt},
    };
    for (const auto& [text, path, description] : cases) {
        SCOPED_TRACE(text);
        const JSONValue json = readJSONText(text);
        const auto failure =
            decodingFailure([&] { RuntimeCapabilityCondition::decode(PolicyReader(json, "condition")); });
        // Stops before the two reads of failure below, which would be undefined on an empty
        // optional.
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->codingPath(), path);
        if (description) {
            EXPECT_EQ(failure->description(), *description);
        }
    }
}

// One unknown type is enough to fail everything: the rule is not skipped and no partial policy is
// returned.
TEST(RuntimeCapabilityConditionTest, AnUnsupportedTypeFailsTheWholeDocument) {
    Json document = fallbackDocument();
    // Rule 4 is "locomotion.walk.left". Its actions stay valid, so the type is the only thing
    // wrong with the document.
    document["runtimeCapabilities"]["rules"][4]["condition"]["type"] = "requiresEveryAction";
    const auto failure = documentFailure(document);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->codingPath(), "runtimeCapabilities.rules[4].condition.type");
    EXPECT_EQ(failure->description(), "Unsupported runtime capability condition type: requiresEveryAction.");
}

TEST(RuntimeCapabilityConditionTest, EqualityComparesTheKindAndOnlyItsPayload) {
    using C = RuntimeCapabilityCondition;
    // A difference in the payload alone or in the kind alone is enough. An empty action list and
    // an empty list of groups are told apart by the kind. Order counts, so {a, b} differs from {b,
    // a}, and so does grouping: one group of two actions is not two groups of one.
    EXPECT_NE(C::constant(true), C::constant(false));
    EXPECT_NE(C::constant(false), C::anyAvailableAction());
    EXPECT_NE(C::requiresAnyAction({}), C::requiresAllActionGroups({}));
    EXPECT_NE(C::requiresAnyAction({"a", "b"}), C::requiresAnyAction({"b", "a"}));
    EXPECT_NE(C::requiresAllActionGroups({{"a", "b"}}), C::requiresAllActionGroups({{"a"}, {"b"}}));

    // Fills a field that a constant doesn't use. Equality must ignore it, as the decoder ignores
    // the matching key in the JSON.
    C constantWithStrayPayload = C::constant(true);
    constantWithStrayPayload.actions = {"walk_left"};
    EXPECT_EQ(constantWithStrayPayload, C::constant(true));
}

TEST(RuntimeCapabilityConditionTest, KindNamesAreTheTypeTextsExactly) {
    // The kinds are listed by hand, so a new one has to be added here as well as to the switch in
    // PrintTo.
    for (const Kind kind :
         {Kind::constant, Kind::requiresAnyAction, Kind::requiresAllActionGroups, Kind::anyAvailableAction}) {
        // The round trip shows only that the two functions agree with each other; they would also
        // agree on a wrong name.
        EXPECT_EQ(runtimeCapabilityConditionKindFromString(toString(kind)), kind);
    }
    // Pins one name to its literal text, which the round trip can't do.
    EXPECT_EQ(toString(Kind::requiresAllActionGroups), "requiresAllActionGroups");
    // Lookup is case-sensitive, and an unknown or empty text gives nothing instead of some default
    // kind.
    EXPECT_EQ(runtimeCapabilityConditionKindFromString("anyavailableaction"), std::nullopt);
    EXPECT_EQ(runtimeCapabilityConditionKindFromString(""), std::nullopt);
}

}  // namespace
}  // namespace plovtern::policy
