/*
 * Checks the reading of an action version's manifest: which documents are accepted, which message
 * each refusal carries, and in what order the checks run. The tests start from one valid manifest
 * and change or remove a single key, so a refusal points at that key. The later tests take an
 * accepted payload and follow a frame index through the numbering base and the placeholder to a
 * file name.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "localcache/ActionVersionManifestPayload.hpp"
#include "policy/DesktopBridgeFailure.hpp"

using namespace plovtern;
using nlohmann::json;

namespace {

// The values depend on each other: webp-alpha goes with the .webp ending of the pattern, and a
// frameCount of 12 makes 1 to 12 the valid frame indices used further down.
json validManifest() {
    return {{"artifactSchemaVersion", "action-version.frame2d.v1"},
            {"rendererKind", "frame2d"},
            {"rendererVersion", "2.3-beta"},
            {"petSchemaVersion", "pet.frame2d.v1"},
            {"runtimeProtocolVersion", "runtime-protocol.v1"},
            {"actionId", "idle_breathe"},
            {"actionVersionId", "rev-7"},
            {"frameFormat", "webp-alpha"},
            {"frameSize", {256, 128}},
            {"frameCount", 12},
            {"fps", 24},
            {"loopType", "loop"},
            {"framePathPattern", "frames/frame_%04d.webp"}};
}

ActionVersionManifestPayload readPayload(const json& document) {
    return ActionVersionManifestPayload::fromJSON(*JSONValue::fromAny(document), DesktopPolicyProvider::fallback());
}

// Returns the message because the code is the same for all refusals and is checked here.
// Exceptions of another type are not caught, so a document that breaks the reader in an unplanned
// way fails the test.
std::string schemaFailureOf(const json& document) {
    try {
        readPayload(document);
    } catch (const DesktopBridgeFailure& failure) {
        EXPECT_EQ(failure.code, "cache_manifest_schema_invalid");
        EXPECT_FALSE(failure.details.has_value());
        return failure.message;
    }
    return "(no failure)";
}

// Sets the key whether or not it exists, and works on a fresh copy each time, so cases cannot
// influence one another.
json with(const std::string& key, const json& value) {
    auto document = validManifest();
    document[key] = value;
    return document;
}

json without(const std::string& key) {
    auto document = validManifest();
    document.erase(key);
    return document;
}

}  // namespace

TEST(ActionVersionManifestPayload, ReadsAValidManifest) {
    auto document = validManifest();
    // A key the reader does not know is neither refused nor remembered: the last line of this test
    // finds the payload equal to one read without it.
    document["unknownKey"] = {1, 2};
    const auto payload = readPayload(document);
    EXPECT_EQ(payload.rendererVersion, "2.3-beta");
    EXPECT_EQ(payload.actionId, "idle_breathe");
    EXPECT_EQ(payload.actionVersionId, "rev-7");
    EXPECT_EQ(payload.frameSize, (std::array<std::int64_t, 2>{256, 128}));
    EXPECT_EQ(payload.frameCount, 12);
    EXPECT_EQ(payload.fps, 24.0);
    EXPECT_EQ(payload.loopType, "loop");
    EXPECT_EQ(payload.framePathPlaceholder, "%04d");
    // Follows from the pattern: "%04d" alone counts files from 1, whereas a pattern containing
    // "%03d" counts from 0.
    EXPECT_EQ(payload.frameNumberingBase, 1);
    EXPECT_EQ(payload, readPayload(validManifest()));
}

TEST(ActionVersionManifestPayload, RefusesWhatThisBuildCannotPlay) {
    // The size limit holds for each side, as {8193, 10} is refused despite its small area. Numbers
    // just past a limit are listed here (10001 frames, 120.5 fps) and the limits themselves in the
    // accepting test below. The ending must match the frame format exactly, so both .png and .WEBP
    // are refused for webp-alpha. A wrong type, an empty text and a missing key give the same
    // "Missing string field" message.
    const std::vector<std::pair<json, std::string>> cases{
        {json::array(), "Manifest is not an object"},
        {"manifest", "Manifest is not an object"},
        {without("artifactSchemaVersion"), "Missing string field: artifactSchemaVersion"},
        {with("rendererKind", ""), "Missing string field: rendererKind"},
        {with("rendererVersion", 2), "Missing string field: rendererVersion"},
        {without("frameFormat"), "Missing string field: frameFormat"},
        {with("frameSize", {8192, 8193}), "Frame size is invalid"},
        {with("frameSize", {8193, 10}), "Frame size is invalid"},
        {with("frameSize", {0, 10}), "Frame size is invalid"},
        {with("frameSize", {10.5, 10}), "Frame size is invalid"},
        {with("frameSize", {10, 10, 10}), "Frame size is invalid"},
        {with("frameSize", {10}), "Frame size is invalid"},
        {with("frameSize", {"10", 10}), "Frame size is invalid"},
        {with("frameSize", -1), "Frame size is invalid"},
        {without("frameSize"), "Frame size is invalid"},
        {with("frameCount", 10001), "Invalid integer field: frameCount"},
        {with("frameCount", 0), "Invalid integer field: frameCount"},
        {with("frameCount", 2.5), "Invalid integer field: frameCount"},
        {with("frameCount", "3"), "Invalid integer field: frameCount"},
        {with("fps", 120.5), "Invalid number field: fps"},
        {with("fps", 0), "Invalid number field: fps"},
        {without("fps"), "Invalid number field: fps"},
        {with("loopType", ""), "Missing string field: loopType"},
        {with("loopType", "bounce"), "Loop type is unsupported"},
        {with("framePathPattern", ""), "Missing string field: framePathPattern"},
        {with("framePathPattern", "frames/frame.webp"), "Frame path pattern is invalid"},
        {with("framePathPattern", "frames/%d.webp"), "Frame path pattern is invalid"},
        {with("frameFormat", "gif"), "Frame format is unsupported"},
        {with("petSchemaVersion", "pet.frame2d.v2"), "Manifest protocol constants are unsupported"},
        {with("runtimeProtocolVersion", "runtime-protocol.v0"), "Manifest protocol constants are unsupported"},
        {with("framePathPattern", "frames/%04d.png"), "Frame path pattern is invalid"},
        {with("framePathPattern", "frames/%04d.WEBP"), "Frame path pattern is invalid"},
        {with("framePathPattern", "/frames/%04d.webp"), "Frame path pattern is invalid"},
        {with("framePathPattern", "frames/../%04d.webp"), "Frame path pattern is invalid"},
        {with("framePathPattern", "../%04d.webp"), "Frame path pattern is invalid"},
    };
    for (const auto& [document, message] : cases) EXPECT_EQ(schemaFailureOf(document), message) << document.dump();
}

TEST(ActionVersionManifestPayload, ChecksRunInTheirOrder) {
    // Each document here has two faults, and the one reported shows which check comes first. The
    // pattern is looked at twice: a missing placeholder is reported before the protocol constants,
    // but an absolute path only after them. Both give the same message, so moving either check
    // would change what this test sees.
    auto document = with("artifactSchemaVersion", "other");
    document["framePathPattern"] = "frames/frame.webp";
    EXPECT_EQ(schemaFailureOf(document), "Frame path pattern is invalid");
    document["framePathPattern"] = "/frames/%04d.webp";
    EXPECT_EQ(schemaFailureOf(document), "Manifest protocol constants are unsupported");
    document = with("frameFormat", "gif");
    document["loopType"] = "bounce";
    EXPECT_EQ(schemaFailureOf(document), "Frame format is unsupported");
    // Missing texts are reported before a bad frame size, although {0, 0} is refused as well.
    document = with("frameSize", {0, 0});
    document.erase("artifactSchemaVersion");
    EXPECT_EQ(schemaFailureOf(document), "Missing string field: artifactSchemaVersion");
}

TEST(ActionVersionManifestPayload, AcceptsTheLimitsAndTheirEdges) {
    // Whole numbers written as 12.0 or 3.0 count as integers. In the pattern only a path part that
    // is exactly ".." is refused, so "..x" passes, and so does a doubled slash.
    const std::vector<json> cases{
        with("frameSize", {8192, 8192}),
        with("frameSize", {12.0, 1}),
        with("frameCount", 10000),
        with("frameCount", 3.0),
        with("fps", 120),
        with("fps", 0.5),
        with("framePathPattern", "frames/..x/%04d.webp"),
        with("framePathPattern", "frames//%04d.webp"),
        with("rendererVersion", "anything at all"),
    };
    for (const auto& document : cases) EXPECT_EQ(schemaFailureOf(document), "(no failure)") << document.dump();
}

TEST(ActionVersionManifestPayload, MapsLegacyLoopTypes) {
    // The older names are translated while reading, so the payload holds the current ones. The
    // last two entries are current names already and come through unchanged.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"seamless_loop", "loop"},
        {"responsive_loop", "loop"},
        {"short_loop", "loop"},
        {"one_shot", "oneshot"},
        {"one_shot_or_hold", "oneshot_to_hold"},
        {"holdable", "oneshot_to_hold"},
        {"effect_or_static", "hold"},
        {"hold", "hold"},
        {"oneshot_to_hold", "oneshot_to_hold"},
    };
    for (const auto& [written, read_] : cases)
        EXPECT_EQ(readPayload(with("loopType", written)).loopType, read_) << written;
}

TEST(ActionVersionManifestPayload, NamesFrameFiles) {
    struct Case {
        std::string pattern;
        std::int64_t index;
        std::string expected;
    };
    // The index counts from 1 and the number written is index - 1 + base. With "%03d" the base is
    // 0, so index 10 gives 9 and "009"; with "%04d" the base is 1, so index 12 stays "0012". All
    // occurrences of the chosen placeholder are replaced: in the last case both become "0002" and
    // the first "%" is left over, giving "%00020002.webp".
    const std::vector<Case> cases{
        {"frames/frame_%04d.webp", 1, "frames/frame_0001.webp"},
        {"frames/frame_%04d.webp", 12, "frames/frame_0012.webp"},
        {"frames/%03d.webp", 1, "frames/000.webp"},
        {"frames/%03d.webp", 10, "frames/009.webp"},
        // "%04d" is preferred; the "%03d" in the name still makes the numbering start at 0.
        {"f%03d/%04d.webp", 1, "f%03d/0000.webp"},
        {"%04d/frame_%04d.webp", 3, "0003/frame_0003.webp"},
        // Literal replacement: "%%" is no escape here.
        {"%%04d%04d.webp", 2, "%00020002.webp"},
    };
    for (const auto& [pattern, index, expected] : cases) {
        auto document = with("framePathPattern", pattern);
        const auto payload = readPayload(document);
        EXPECT_EQ(payload.framePath(index), expected) << pattern;
    }
    const auto payload = readPayload(validManifest());
    EXPECT_EQ(payload.frameURL("/cache/p/actions/a/v", 1),
              std::filesystem::path("/cache/p/actions/a/v/frames/frame_0001.webp"));
}

TEST(ActionVersionManifestPayload, RefusesFrameIndicesOutsideTheRange) {
    const auto payload = readPayload(validManifest());
    // The valid manifest has 12 frames, so these are the nearest values outside 1 to 12, plus a
    // negative one.
    for (std::int64_t index : {0, -1, 13}) {
        try {
            payload.framePath(index);
            // Reached when nothing was thrown. It records the failure without ending the test, so
            // the other indices are still tried.
            ADD_FAILURE() << index;
        } catch (const DesktopBridgeFailure& failure) {
            EXPECT_EQ(failure.code, "cache_manifest_schema_invalid");
            EXPECT_EQ(failure.message, "Frame index is outside manifest range");
        }
    }
}

TEST(ActionVersionManifestPayload, FormatsFrameNumbersWithoutPrintf) {
    // A number wider than the field is kept whole, as 12345 is with width 4. Placeholders outside
    // the understood forms give the plain number: the huge width adds no padding and "%04x" yields
    // 10, not hexadecimal. The placeholder comes from a manifest, and handing "%s" with an integer
    // to printf would be undefined behaviour.
    const std::vector<std::tuple<std::string, std::int64_t, std::string>> cases{
        {"%04d", 7, "0007"}, {"%04d", 12345, "12345"}, {"%03d", 0, "000"},    {"%d", 42, "42"},   {"%5d", 42, "   42"},
        {"%s", 9, "9"},      {"%n", 9, "9"},           {"%0999999d", 3, "3"}, {"%04x", 10, "10"},
    };
    for (const auto& [placeholder, number, expected] : cases) {
        EXPECT_EQ(formatFrameNumber(placeholder, number), expected) << placeholder;
    }
}
