/*
 * Checks how a motion timelines document is read from JSON, and which message a bad one is refused
 * with. One good document is the base: each row of a table edits a fresh copy, reads it and
 * expects either success or one exact message. Because the reader stops at its first failure, rows
 * with two faults pin the order of the checks, from the document through timeline and track down
 * to keyframe. Other tests compare the whole result with a hand-built value, sample it, look
 * timelines up by id and call the inner readers directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/NonFiniteNumbers.hpp"
#include "director/DirectorMotionTimelines.hpp"
#include "platform/JSONParsing.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"

using namespace plovtern;
using nlohmann::json;

namespace {

using plovtern::testing::infinity;
using plovtern::testing::notANumber;

// Two timelines using every key, with the bounds of ids, durations and values.
constexpr std::string_view goodTimelinesText = R"({
  "schemaVersion": "director-motion.v1",
  "metadata": {"author": "Quarne", "tuning": {"": [1, 2.5, null, true, "x", {"": -3}]}},
  "timelines": [
    {"timelineId": "hop.small:v1-a_b", "durationMs": 1000, "tracks": [
      {"target": "window", "property": "y", "keyframes": [
        {"atMs": 0, "value": 0, "easing": "easeOut"},
        {"atMs": 500, "value": 40, "easing": "easeIn"},
        {"atMs": 1000, "value": 0}]},
      {"target": "sprite", "property": "opacity", "keyframes": [
        {"atMs": 200, "value": 1, "easing": "easeInOut"},
        {"atMs": 1000.0, "value": 0.25}]}]},
    {"timelineId": "Spin", "durationMs": 600000, "tracks": [
      {"target": "sprite", "property": "rotation", "keyframes": [
        {"atMs": 0, "value": -100000, "easing": "spring"},
        {"atMs": 600000, "value": 100000, "easing": "linear"}]}]}
  ]
})";

// Parses the text anew on every call, so a caller may edit its result freely without changing what
// the next row starts from.
json goodTimelinesDocument() { return parseJSON(goodTimelinesText); }

// Takes a document already in memory rather than text, because rows need NaN and infinity, which
// JSON text cannot express.
DirectorMotionTimelines readTimelines(const json& document) {
    return DirectorMotionTimelines::read(*JSONValue::fromAny(document));
}

// The message of the failure reading the document throws, checked for its code and missing details.
std::string timelinesFailureMessage(const json& document) {
    const auto failure = plovtern::testing::failureOf([&] { (void)readTimelines(document); });
    // The code is the same for every refusal in these tables, so rows differ by message alone.
    // These checks are not fatal: after a mismatch the message is still returned and compared.
    EXPECT_EQ(failure.code, "cache_manifest_schema_invalid");
    EXPECT_FALSE(failure.details.has_value());
    return failure.message;
}

// Leaves the easing key out, so the keyframe is read with no easing.
json keyframe(std::int64_t atMs, double value) { return json{{"atMs", atMs}, {"value", value}}; }

// All values are 0, so a row built with this can fail only because of its times or their number.
json keyframesAt(std::initializer_list<std::int64_t> times) {
    json keyframes = json::array();
    for (const auto atMs : times) keyframes.push_back(keyframe(atMs, 0));
    return keyframes;
}

// Keyframe i sits at i ms with value i, so times rise strictly: 500 keyframes run from 0 to 499
// ms. That leaves the count as the rule under test.
json countingKeyframes(int count) {
    json keyframes = json::array();
    for (int i = 0; i < count; ++i) keyframes.push_back(keyframe(i, i));
    return keyframes;
}

// Makes identical copies, which suits tracks because two equal tracks are allowed in one timeline.
// The element may be a reference into the document being edited: it is copied into the new array
// before the caller assigns that array.
json timelineCopies(const json& element, int count) {
    json array = json::array();
    for (int i = 0; i < count; ++i) array.push_back(element);
    return array;
}

// Distinct ids: "t0", "t1", ...
json numberedTimelines(const json& timeline, int count) {
    json array = json::array();
    for (int i = 0; i < count; ++i) {
        // The copy keeps the source's id until the next line replaces it. Without distinct ids,
        // the row with 200 timelines would be refused for repeated ids instead of showing that the
        // count is allowed.
        array.push_back(timeline);
        array.back()["timelineId"] = "t" + std::to_string(i);
    }
    return array;
}

using Edit = std::function<void(json&)>;

// Shortcuts into the good document.
json& firstTimeline(json& document) { return document["timelines"][0]; }
// These helpers return references into the document, so an edit that replaces a timeline or track
// also ends the references to what was inside it. The good document's first track is window y,
// with keyframes at 0, 500 and 1000 ms.
json& firstTrack(json& document) { return firstTimeline(document)["tracks"][0]; }
// This is the sprite opacity track, with keyframes at 200 and 1000 ms; it serves rows that need
// one track to fail after another.
json& secondTrack(json& document) { return firstTimeline(document)["tracks"][1]; }
json& firstKeyframe(json& document) { return firstTrack(document)["keyframes"][0]; }

// One refusal: the name labels a failed row, the edit spoils the good document, and the message
// must match in full.
struct TimelinesFailureRow {
    std::string_view name;
    Edit edit;
    std::string_view message;
};

void expectTimelinesFailures(const std::vector<TimelinesFailureRow>& rows) {
    for (const auto& row : rows) {
        // Each row gets its own document, so edits never add up and the rows can be reordered
        // freely.
        auto document = goodTimelinesDocument();
        row.edit(document);
        EXPECT_EQ(timelinesFailureMessage(document), row.message) << row.name;
    }
}

}  // namespace

TEST(DirectorMotionTimelines, ReadsAGoodDocumentWhole) {
    using enum DirectorMotionEasing;
    using enum DirectorMotionTarget;
    using enum DirectorMotionProperty;
    const auto document = readTimelines(goodTimelinesDocument());
    // Built by hand rather than through the reader, so a field that the reader drops or changes
    // shows up. The text writes one time as 1000.0, which must arrive as the integer 1000, and a
    // keyframe without an easing must arrive as nullopt rather than as linear.
    const DirectorMotionTimelines expected{
        .schemaVersion = "director-motion.v1",
        .timelines = {DirectorMotionTimeline{
                          .timelineId = "hop.small:v1-a_b",
                          .durationMs = 1000,
                          .tracks = {{.target = window,
                                      .property = y,
                                      .keyframes = {{.atMs = 0, .value = 0, .easing = easeOut},
                                                    {.atMs = 500, .value = 40, .easing = easeIn},
                                                    {.atMs = 1000, .value = 0, .easing = std::nullopt}}},
                                     {.target = sprite,
                                      .property = opacity,
                                      .keyframes = {{.atMs = 200, .value = 1, .easing = easeInOut},
                                                    {.atMs = 1000, .value = 0.25, .easing = std::nullopt}}}}},
                      DirectorMotionTimeline{
                          .timelineId = "Spin",
                          .durationMs = 600000,
                          .tracks = {{.target = sprite,
                                      .property = rotation,
                                      .keyframes = {{.atMs = 0, .value = -100000, .easing = spring},
                                                    {.atMs = 600000, .value = 100000, .easing = linear}}}}}},
        .metadata = JSONValue::fromAny(goodTimelinesDocument()["metadata"]),
    };
    EXPECT_EQ(document, expected);
    // This must be fatal, because the next line dereferences the metadata.
    ASSERT_TRUE(document.metadata.has_value());
    EXPECT_EQ(*document.metadata->object()->at("author").string(), "Quarne");

    // Leaving the metadata out is allowed and gives no value; writing it as null is refused, as a
    // later table shows.
    auto withoutMetadata = goodTimelinesDocument();
    withoutMetadata.erase("metadata");
    EXPECT_FALSE(readTimelines(withoutMetadata).metadata.has_value());

    // What was read samples as written: easeOut up, easeIn down, opacity held until its first keyframe at 200 ms
    // and then easeInOut (at 1/16 of its segment: 2 / 256).
    const auto& hop = document.timelines[0];
    EXPECT_EQ(DirectorMotionSampler::sample(hop, 100)[1].value, 1);
    // Window y is halfway through its first segment at 250 ms: easeOut turns .5 into .75, and .75
    // of 40 is 30. Opacity is (250 - 200) / 800 = 1/16 along its own segment.
    EXPECT_EQ(DirectorMotionSampler::sample(hop, 250),
              (std::vector<DirectorMotionTrackSample>{
                  {.trackIndex = 0, .target = window, .property = y, .value = 30},
                  {.trackIndex = 1, .target = sprite, .property = opacity, .value = 1 - 0.75 * 2.0 / 256}}));
    // Halfway from 500 to 1000 ms, easeIn gives .25, so the value has fallen by a quarter of 40,
    // to 30.
    EXPECT_EQ(DirectorMotionSampler::sample(hop, 750)[0].value, 30);
    // Opacity is (600 - 200) / 800 = .5 along, where easeInOut is also .5, so it is 1 - .75 * .5 =
    // .625.
    EXPECT_EQ(DirectorMotionSampler::sample(hop, 600)[1].value, 0.625);
}

// The expected results are addresses: a lookup returns a pointer to the element inside the
// document's own vector, not to a copy, so it must not outlive the document. An unknown id gives a
// null pointer. A different case, a bare prefix, a trailing space or empty text does not match.
TEST(DirectorMotionTimelines, FindsATimelineByItsExactId) {
    const auto document = readTimelines(goodTimelinesDocument());
    EXPECT_EQ(document.timeline("hop.small:v1-a_b"), &document.timelines[0]);
    EXPECT_EQ(document.timeline("Spin"), &document.timelines[1]);
    for (const std::string_view unknown : {"spin", "SPIN", "hop.small", "hop.small:v1-a_b ", ""}) {
        EXPECT_EQ(document.timeline(unknown), nullptr) << unknown;
    }
}

// Each row sits on the permitted side of a limit whose other side is refused in the tables below,
// such as 200 timelines here and 201 there. Moving a limit therefore means changing both rows.
TEST(DirectorMotionTimelines, AcceptsTheEdgesOfEveryRule) {
    const std::vector<std::pair<std::string_view, Edit>> rows{
        {"200 timelines", [](json& d) { d["timelines"] = numberedTimelines(firstTimeline(d), 200); }},
        {"50 tracks", [](json& d) { firstTimeline(d)["tracks"] = timelineCopies(firstTrack(d), 50); }},
        {"500 keyframes",
         [](json& d) {
             firstTimeline(d)["durationMs"] = 600000;
             firstTrack(d)["keyframes"] = countingKeyframes(500);
         }},
        {"120-character id", [](json& d) { firstTimeline(d)["timelineId"] = std::string(120, 'a'); }},
        {"ids differing in case", [](json& d) { d["timelines"][1]["timelineId"] = "HOP.small:v1-a_b"; }},
        {"duration of 1 ms",
         [](json& d) {
             // The original tracks have keyframes at 1000 ms, which a duration of 1 ms would
             // refuse, so the tracks are replaced along with it. The new last keyframe lies
             // exactly at the end.
             firstTimeline(d)["durationMs"] = 1;
             firstTimeline(d)["tracks"] =
                 json::array({json{{"target", "window"}, {"property", "x"}, {"keyframes", keyframesAt({0, 1})}}});
         }},
        {"no keyframe at 0 or at the end",
         [](json& d) {
             // A track need not cover the whole timeline, since the sampler holds the first value
             // before 200 ms and the last one after 300 ms.
             firstTrack(d)["keyframes"] = keyframesAt({200, 300});
         }},
        {"a keyframe at 0 and one at the end",
         [](json& d) {
             // A keyframe time equal to the duration is allowed; only a later one is refused.
             firstTrack(d)["keyframes"] = keyframesAt({0, 1000});
         }},
        {"keyframe at 200 and at the duration",
         [](json& d) {
             firstTrack(d)["keyframes"] = keyframesAt({200, 1000});
         }},
        {"negative zero time", [](json& d) { firstKeyframe(d)["atMs"] = -0.0; }},
        {"unused target and property pairs",
         [](json& d) {
             // The reader checks target and property separately, so pairs that the good document
             // does not use, such as sprite x and window scale, are accepted too.
             firstTrack(d)["target"] = "sprite";
             firstTrack(d)["property"] = "x";
             secondTrack(d)["target"] = "window";
             secondTrack(d)["property"] = "scale";
         }},
        {"empty metadata", [](json& d) { d["metadata"] = json::object(); }},
        {"metadata with an empty key inside",
         [](json& d) {
             // An empty key is refused only at the top level of the metadata; one level further
             // down it is allowed.
             d["metadata"] = {{"a", {{"", 1}}}};
         }},
        {"metadata of any shape",
         [](json& d) {
             // Inside the metadata, null is allowed although the metadata itself may not be null.
             // Numbers need only be finite: 1e300 passes here, while a keyframe value may not go
             // beyond 100000.
             d["metadata"] = {{"a", nullptr}, {"b", json::array({json::array({1e300}), "s", false})}};
         }},
    };
    for (const auto& [name, edit] : rows) {
        auto document = goodTimelinesDocument();
        edit(document);
        EXPECT_NO_THROW((void)readTimelines(document)) << name;
    }
}

// The rows fix this order: the document must be an object, have no unknown keys, hold a string
// version and an array of timelines, carry the supported version and 1 to 200 timelines, then have
// readable timelines, unique ids and valid metadata. Swapping two of these steps changes the
// message of a row with two faults.
TEST(DirectorMotionTimelines, RefusesABadDocumentAtTheFirstFailedCheck) {
    expectTimelinesFailures({
        {"an array", [](json& d) { d = json::array(); }, "Director motion timelines document is invalid"},
        {"a string", [](json& d) { d = "director-motion.v1"; }, "Director motion timelines document is invalid"},
        {"an extra key", [](json& d) { d["notes"] = "x"; },
         "Director motion timelines document has unsupported fields"},
        {"an extra key before every other check",
         [](json& d) {
             // This document also has a numeric version and no timelines, yet the unknown key is
             // what gets reported.
             d = {{"version", 1}, {"schemaVersion", 2}};
         },
         "Director motion timelines document has unsupported fields"},
        {"no schema version", [](json& d) { d.erase("schemaVersion"); },
         "Director motion timelines document is invalid"},
        {"a numeric schema version", [](json& d) { d["schemaVersion"] = 1; },
         "Director motion timelines document is invalid"},
        {"no timelines", [](json& d) { d.erase("timelines"); }, "Director motion timelines document is invalid"},
        {"timelines as an object",
         [](json& d) {
             // The right side copies the timeline into a new object before the assignment replaces
             // the array it came from.
             d["timelines"] = {{"hop", firstTimeline(d)}};
         },
         "Director motion timelines document is invalid"},
        {"a missing array before a wrong version",
         [](json& d) {
             // Both faults are in top-level fields, but they are checked in two steps: the types
             // of the fields first, and only then the value of the version.
             d["schemaVersion"] = "director-motion.v2";
             d["timelines"] = nullptr;
         },
         "Director motion timelines document is invalid"},
        {"another version", [](json& d) { d["schemaVersion"] = "director-motion.v2"; },
         "Director motion timelines constants are unsupported"},
        {"the version in other letter case", [](json& d) { d["schemaVersion"] = "Director-motion.v1"; },
         "Director motion timelines constants are unsupported"},
        {"no timelines in the array", [](json& d) { d["timelines"] = json::array(); },
         "Director motion timelines constants are unsupported"},
        {"201 timelines", [](json& d) { d["timelines"] = numberedTimelines(firstTimeline(d), 201); },
         "Director motion timelines constants are unsupported"},
        {"a wrong version before a bad timeline",
         [](json& d) {
             // A timeline that is a number would fail with its own message, so this shows that no
             // timeline is read until the version and count have passed.
             d["schemaVersion"] = "v1";
             firstTimeline(d) = 7;
         },
         "Director motion timelines constants are unsupported"},
        {"a bad timeline's own message", [](json& d) { d["timelines"][1]["durationMs"] = 0; },
         "Director motion timeline is invalid"},
        {"two equal ids", [](json& d) { d["timelines"][1]["timelineId"] = "hop.small:v1-a_b"; },
         "Director motion timeline ids must be unique"},
        {"equal ids, then a bad timeline",
         [](json& d) {
             // The repeated id comes before the broken timeline in the array, yet the broken one
             // is reported: ids are compared after every timeline has been read, not while reading
             // them.
             d["timelines"][1]["timelineId"] = "hop.small:v1-a_b";
             d["timelines"].push_back(json{{"timelineId", "late"}});
         },
         "Director motion timeline is invalid"},
        {"equal ids and bad metadata",
         [](json& d) {
             // The metadata comes last, after the comparison of ids, so its fault stays hidden
             // here.
             d["timelines"][1]["timelineId"] = "hop.small:v1-a_b";
             d["metadata"] = json::array();
         },
         "Director motion timeline ids must be unique"},
        {"a bad timeline and bad metadata",
         [](json& d) {
             // The value is one above the limit of 100000. The keyframe's own message comes out
             // unchanged through the track, timeline and document readers.
             firstKeyframe(d)["value"] = 100001;
             d["metadata"] = json::array();
         },
         "Director motion keyframe is invalid"},
        {"metadata as an array", [](json& d) { d["metadata"] = json::array({1}); },
         "Director motion metadata is invalid"},
        {"metadata as null", [](json& d) { d["metadata"] = nullptr; }, "Director motion metadata is invalid"},
        {"metadata as a string", [](json& d) { d["metadata"] = "note"; }, "Director motion metadata is invalid"},
        {"metadata with an empty top-level key", [](json& d) { d["metadata"][""] = "x"; },
         "Director motion metadata is invalid"},
        {"NaN at the top of the metadata", [](json& d) { d["metadata"]["n"] = notANumber; },
         "Director motion metadata is invalid"},
        {"infinity deep in the metadata",
         [](json& d) {
             // The infinity lies several levels down, inside the array under an empty key, so the
             // search for non-finite numbers has to walk the whole metadata tree.
             d["metadata"]["tuning"][""].push_back({{"x", {-infinity}}});
         },
         "Director motion metadata is invalid"},
    });
}

// A timeline is checked as an object, then for unknown keys, then for its id, duration and track
// array; after that its tracks are read, and keyframe times are compared last. Durations run from
// 1 to 600000 ms and must be whole numbers: 1000.5 is refused, not rounded. The value 1e19 is
// whole but above the 64-bit maximum of about 9.22e18, so it has to be refused before any
// conversion to an integer.
TEST(DirectorMotionTimelines, RefusesABadTimelineAtTheFirstFailedCheck) {
    expectTimelinesFailures({
        {"a string", [](json& d) { firstTimeline(d) = "hop"; }, "Director motion timeline is invalid"},
        {"an extra key", [](json& d) { firstTimeline(d)["loop"] = true; },
         "Director motion timeline has unsupported fields"},
        {"an extra key before a bad id",
         [](json& d) {
             firstTimeline(d)["loop"] = true;
             firstTimeline(d)["timelineId"] = "";
         },
         "Director motion timeline has unsupported fields"},
        {"no id", [](json& d) { firstTimeline(d).erase("timelineId"); }, "Director motion timeline is invalid"},
        {"an empty id", [](json& d) { firstTimeline(d)["timelineId"] = ""; }, "Director motion timeline is invalid"},
        {"a 121-character id", [](json& d) { firstTimeline(d)["timelineId"] = std::string(121, 'a'); },
         "Director motion timeline is invalid"},
        {"an id with a space", [](json& d) { firstTimeline(d)["timelineId"] = "hop small"; },
         "Director motion timeline is invalid"},
        {"an id with a slash", [](json& d) { firstTimeline(d)["timelineId"] = "hop/small"; },
         "Director motion timeline is invalid"},
        {"an id with a letter outside ASCII", [](json& d) { firstTimeline(d)["timelineId"] = "h\u00f6p"; },
         "Director motion timeline is invalid"},
        {"a numeric id", [](json& d) { firstTimeline(d)["timelineId"] = 12; }, "Director motion timeline is invalid"},
        {"no duration", [](json& d) { firstTimeline(d).erase("durationMs"); }, "Director motion timeline is invalid"},
        {"duration 0", [](json& d) { firstTimeline(d)["durationMs"] = 0; }, "Director motion timeline is invalid"},
        {"duration 600001", [](json& d) { firstTimeline(d)["durationMs"] = 600001; },
         "Director motion timeline is invalid"},
        {"duration 1000.5", [](json& d) { firstTimeline(d)["durationMs"] = 1000.5; },
         "Director motion timeline is invalid"},
        {"duration as text", [](json& d) { firstTimeline(d)["durationMs"] = "1000"; },
         "Director motion timeline is invalid"},
        {"duration true", [](json& d) { firstTimeline(d)["durationMs"] = true; },
         "Director motion timeline is invalid"},
        {"duration beyond 64 bits", [](json& d) { firstTimeline(d)["durationMs"] = 1e19; },
         "Director motion timeline is invalid"},
        {"duration of infinity", [](json& d) { firstTimeline(d)["durationMs"] = infinity; },
         "Director motion timeline is invalid"},
        {"duration of NaN", [](json& d) { firstTimeline(d)["durationMs"] = notANumber; },
         "Director motion timeline is invalid"},
        {"no tracks", [](json& d) { firstTimeline(d).erase("tracks"); }, "Director motion timeline is invalid"},
        {"an empty track array", [](json& d) { firstTimeline(d)["tracks"] = json::array(); },
         "Director motion timeline is invalid"},
        {"51 tracks", [](json& d) { firstTimeline(d)["tracks"] = timelineCopies(firstTrack(d), 51); },
         "Director motion timeline is invalid"},
        {"tracks as an object",
         [](json& d) {
             firstTimeline(d)["tracks"] = {{"y", firstTrack(d)}};
         },
         "Director motion timeline is invalid"},
        {"a bad track's own message", [](json& d) { secondTrack(d)["target"] = "Window"; },
         "Director motion track is invalid"},
        {"keyframes at 0, 500, 500",
         [](json& d) {
             // Equal neighbours are refused as well as falling times, so a track that has been
             // read has no segment of zero length.
             firstTrack(d)["keyframes"] = keyframesAt({0, 500, 500});
         },
         "Director motion keyframes must be strictly ordered"},
        {"keyframes going back",
         [](json& d) {
             firstTrack(d)["keyframes"] = keyframesAt({0, 600, 400});
         },
         "Director motion keyframes must be strictly ordered"},
        {"keyframes at 0 and 1200 of 1000 ms",
         [](json& d) {
             // 1200 is within the keyframe reader's own limit of 600000, so only the comparison
             // with this timeline's 1000 ms can refuse it.
             firstTrack(d)["keyframes"] = keyframesAt({0, 1200});
         },
         "Director motion keyframe must not exceed timeline duration"},
        {"keyframes at 1 ms past the end",
         [](json& d) {
             firstTrack(d)["keyframes"] = keyframesAt({999, 1001});
         },
         "Director motion keyframe must not exceed timeline duration"},
        // Each keyframe is checked for its order, then for the duration, before the next one.
        {"past the end, then going back",
         [](json& d) {
             // 1200 follows 0 in order but passes 1000, which ends the reading there; the step
             // back to 1100 is never looked at.
             firstTrack(d)["keyframes"] = keyframesAt({0, 1200, 1100});
         },
         "Director motion keyframe must not exceed timeline duration"},
        {"going back, then past the end",
         [](json& d) {
             // Here 400 fails the order check against 500 before 1200 is reached.
             firstTrack(d)["keyframes"] = keyframesAt({500, 400, 1200});
         },
         "Director motion keyframes must be strictly ordered"},
        {"the first track past the end, the second going back",
         [](json& d) {
             // The times are compared track by track, so the first track's fault wins even though
             // the second track breaks the other rule.
             firstTrack(d)["keyframes"] = keyframesAt({0, 1200});
             secondTrack(d)["keyframes"] = keyframesAt({500, 500});
         },
         "Director motion keyframe must not exceed timeline duration"},
        // Times are compared only once every track has been read.
        {"an unordered track, then a bad one",
         [](json& d) {
             firstTrack(d)["keyframes"] = keyframesAt({500, 500});
             secondTrack(d)["property"] = "alpha";
         },
         "Director motion track is invalid"},
    });
}

// A track is checked as an object, then for unknown keys, then for its target, property and an
// array of 2 to 500 keyframes, and only then is each keyframe read. The faults in its own fields
// share one message, while a broken keyframe reports its own.
TEST(DirectorMotionTimelines, RefusesABadTrackAtTheFirstFailedCheck) {
    expectTimelinesFailures({
        {"a number", [](json& d) { firstTrack(d) = 3; }, "Director motion track is invalid"},
        {"an array", [](json& d) { firstTrack(d) = json::array(); }, "Director motion track is invalid"},
        {"an extra key", [](json& d) { firstTrack(d)["loop"] = false; },
         "Director motion track has unsupported fields"},
        {"an extra key before a bad target",
         [](json& d) {
             firstTrack(d)["loop"] = false;
             firstTrack(d)["target"] = "screen";
         },
         "Director motion track has unsupported fields"},
        {"no target", [](json& d) { firstTrack(d).erase("target"); }, "Director motion track is invalid"},
        {"a capital target", [](json& d) { firstTrack(d)["target"] = "Window"; }, "Director motion track is invalid"},
        {"an unknown target", [](json& d) { firstTrack(d)["target"] = "screen"; }, "Director motion track is invalid"},
        {"no property", [](json& d) { firstTrack(d).erase("property"); }, "Director motion track is invalid"},
        {"an unknown property", [](json& d) { firstTrack(d)["property"] = "alpha"; },
         "Director motion track is invalid"},
        {"a capital property", [](json& d) { firstTrack(d)["property"] = "Y"; }, "Director motion track is invalid"},
        {"no keyframes", [](json& d) { firstTrack(d).erase("keyframes"); }, "Director motion track is invalid"},
        {"one keyframe", [](json& d) { firstTrack(d)["keyframes"] = keyframesAt({0}); },
         "Director motion track is invalid"},
        {"501 keyframes",
         [](json& d) {
             // Keyframes run from 0 to 500 ms, in order and within the duration, so the count of
             // 501 is the one rule broken.
             firstTimeline(d)["durationMs"] = 600000;
             firstTrack(d)["keyframes"] = countingKeyframes(501);
         },
         "Director motion track is invalid"},
        {"keyframes as an object",
         [](json& d) {
             firstTrack(d)["keyframes"] = {{"0", keyframe(0, 0)}};
         },
         "Director motion track is invalid"},
        {"a bad keyframe's own message", [](json& d) { firstTrack(d)["keyframes"][2]["easing"] = "bounce"; },
         "Director motion easing is invalid"},
        // The whole track is checked before its keyframes are read.
        {"a bad keyframe in a track with a bad target",
         [](json& d) {
             firstKeyframe(d)["easing"] = "bounce";
             firstTrack(d)["target"] = "Window";
         },
         "Director motion track is invalid"},
    });
}

// A keyframe is checked as an object, then for unknown keys, then for its time and value, and last
// for its easing, which has a message of its own. The value limit applies to the exact number:
// -100000.5 is refused although cutting off the fraction would bring it inside. An easing key that
// is present must hold a known name, so null is refused; leaving the key out is the way to have
// none.
TEST(DirectorMotionTimelines, RefusesABadKeyframeAtTheFirstFailedCheck) {
    expectTimelinesFailures({
        {"a number", [](json& d) { firstKeyframe(d) = 0; }, "Director motion keyframe is invalid"},
        {"null", [](json& d) { firstKeyframe(d) = nullptr; }, "Director motion keyframe is invalid"},
        {"an extra key", [](json& d) { firstKeyframe(d)["curve"] = "linear"; },
         "Director motion keyframe has unsupported fields"},
        {"an extra key before a bad time",
         [](json& d) {
             // The negative time would give the other message, so this row fails if the unknown
             // key is looked for later.
             firstKeyframe(d)["curve"] = "linear";
             firstKeyframe(d)["atMs"] = -1;
         },
         "Director motion keyframe has unsupported fields"},
        {"no time", [](json& d) { firstKeyframe(d).erase("atMs"); }, "Director motion keyframe is invalid"},
        {"time -1", [](json& d) { firstKeyframe(d)["atMs"] = -1; }, "Director motion keyframe is invalid"},
        {"time 600001", [](json& d) { firstKeyframe(d)["atMs"] = 600001; }, "Director motion keyframe is invalid"},
        {"time 0.5", [](json& d) { firstKeyframe(d)["atMs"] = 0.5; }, "Director motion keyframe is invalid"},
        {"time as text", [](json& d) { firstKeyframe(d)["atMs"] = "0"; }, "Director motion keyframe is invalid"},
        {"time of NaN", [](json& d) { firstKeyframe(d)["atMs"] = notANumber; }, "Director motion keyframe is invalid"},
        {"no value", [](json& d) { firstKeyframe(d).erase("value"); }, "Director motion keyframe is invalid"},
        {"value 100001", [](json& d) { firstKeyframe(d)["value"] = 100001; }, "Director motion keyframe is invalid"},
        {"value -100000.5", [](json& d) { firstKeyframe(d)["value"] = -100000.5; },
         "Director motion keyframe is invalid"},
        {"value NaN", [](json& d) { firstKeyframe(d)["value"] = notANumber; }, "Director motion keyframe is invalid"},
        {"value infinity", [](json& d) { firstKeyframe(d)["value"] = infinity; },
         "Director motion keyframe is invalid"},
        {"value minus infinity", [](json& d) { firstKeyframe(d)["value"] = -infinity; },
         "Director motion keyframe is invalid"},
        {"value as text", [](json& d) { firstKeyframe(d)["value"] = "1"; }, "Director motion keyframe is invalid"},
        {"value false", [](json& d) { firstKeyframe(d)["value"] = false; }, "Director motion keyframe is invalid"},
        {"an unknown easing", [](json& d) { firstKeyframe(d)["easing"] = "bounce"; },
         "Director motion easing is invalid"},
        {"an easing in other letter case", [](json& d) { firstKeyframe(d)["easing"] = "EaseOut"; },
         "Director motion easing is invalid"},
        {"a numeric easing", [](json& d) { firstKeyframe(d)["easing"] = 1; }, "Director motion easing is invalid"},
        {"a null easing", [](json& d) { firstKeyframe(d)["easing"] = nullptr; }, "Director motion easing is invalid"},
        {"a bad time before a bad value",
         [](json& d) {
             // Time and value faults share a message, so what this row pins is that either is
             // reported ahead of the easing.
             firstKeyframe(d)["atMs"] = -1;
             firstKeyframe(d)["value"] = notANumber;
             firstKeyframe(d)["easing"] = "bounce";
         },
         "Director motion keyframe is invalid"},
        {"a bad value before a bad easing",
         [](json& d) {
             // The easing alone would be reported with its own message, so the value must have
             // been checked first.
             firstKeyframe(d)["value"] = infinity;
             firstKeyframe(d)["easing"] = "bounce";
         },
         "Director motion keyframe is invalid"},
    });
}

// Each reader can be called on its own fragment, without a surrounding document. What a reader
// cannot see it does not check: rules that relate keyframes to each other or to the duration
// belong to the timeline.
TEST(DirectorMotionTimelines, EachObjectReaderStandsAlone) {
    using enum DirectorMotionEasing;
    // The time 5.0 is accepted as the integer 5 because it has no fraction; the value keeps its
    // fraction.
    EXPECT_EQ(
        DirectorMotionKeyframe::read(*JSONValue::fromAny(json{{"atMs", 5.0}, {"value", -2.5}, {"easing", "spring"}})),
        (DirectorMotionKeyframe{.atMs = 5, .value = -2.5, .easing = spring}));
    const auto track =
        DirectorMotionTrack::read(*JSONValue::fromAny(goodTimelinesDocument()["timelines"][0]["tracks"][1]));
    EXPECT_EQ(track.keyframes.size(), 2u);
    EXPECT_EQ(track.property, DirectorMotionProperty::opacity);
    // The track reader alone knows no duration: the timeline compares the times.
    EXPECT_NO_THROW((void)DirectorMotionTrack::read(
        *JSONValue::fromAny(json{{"target", "window"}, {"property", "x"}, {"keyframes", keyframesAt({900, 100})}})));
    // The timeline reader makes the comparison itself: 101 is one past its duration of 100. The
    // failure carries the same code as one raised through the whole document.
    const auto failure = plovtern::testing::failureOf([] {
        (void)DirectorMotionTimeline::read(*JSONValue::fromAny(json{
            {"timelineId", "a"},
            {"durationMs", 100},
            {"tracks",
             json::array({json{{"target", "window"}, {"property", "x"}, {"keyframes", keyframesAt({0, 101})}}})}}));
    });
    EXPECT_EQ(failure.message, "Director motion keyframe must not exceed timeline duration");
    EXPECT_EQ(failure.code, "cache_manifest_schema_invalid");
}
