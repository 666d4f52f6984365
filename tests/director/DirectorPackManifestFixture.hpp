/*
 * Builds a complete manifest as JSON and gives tests the means to alter it. The small builders
 * fill in the nested objects, manifest() assembles a fresh document on each call, and a Mutation
 * made by set, erase or both then edits that document in place. value() converts the outcome for
 * code that reads JSONValue, and a Refusal ties a mutation to the failure a test should see.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/JSONValue.hpp"

// A director pack manifest that uses every member, and small edits to make it wrong one way at a time.
namespace plovtern::testing::directorpack {

using nlohmann::json;

// Repeats one character to the length of a SHA-256 in hex. It is the hash of no content here, so
// pass a hex digit to keep the text well formed.
inline std::string digest(char digit) { return std::string(64, digit); }

// The key follows from the id: "obj-wave" gives "cas/obj-wave", and an empty id, as the preview
// uses, leaves just "cas/".
inline json descriptor(const std::string& objectId, const std::string& contentType, std::int64_t sizeBytes,
                       const std::string& sha256) {
    return json{
        {"objectId", objectId},       {"provider", "r2"},       {"bucket", "packs"}, {"objectKey", "cas/" + objectId},
        {"contentType", contentType}, {"sizeBytes", sizeBytes}, {"sha256", sha256}};
}

// Size and digest are written both on the action and on its artifact object, so the two agree;
// changing one of them through a mutation makes them differ.
inline json action(const std::string& actionId, char digit, std::int64_t sizeBytes) {
    return json{{"actionId", actionId},
                {"artifact", "actions/" + actionId + "/action-version.zip"},
                {"artifactObject", descriptor("obj-" + actionId, "application/zip", sizeBytes, digest(digit))},
                {"playbackMode", "loop"},
                {"fps", 12.5},
                {"frameCount", 24},
                {"sizeBytes", sizeBytes},
                {"sha256", digest(digit)}};
}

// Four columns by two rows give 8 cells for 7 frames, so the last cell stays empty.
inline json atlas() {
    return json{{"columns", 4},      {"rows", 2},          {"frameCount", 7},
                {"cellWidthPx", 64}, {"cellHeightPx", 48}, {"readingOrder", "columnMajor"}};
}

inline json asset(const std::string& assetId, const std::string& path) {
    return json{{"assetId", assetId},
                {"path", path},
                {"object", descriptor("obj-" + assetId, "image/png", 2048, digest('4'))},
                {"contentType", "image/png"},
                {"atlas", atlas()}};
}

// The base64 text of a 64-byte signature: 88 characters, two of them padding.
inline std::string signatureText() { return std::string(86, 'A') + "=="; }

// Some members are there to be tolerated: a capability listed twice, an action of size 0, a
// preview with an empty object id, and the extra members "note" and "x-studio". The fallback and
// the overrides refer to "wave" and "sit" by id, so a mutation that removes or renames an action
// leaves those references pointing at nothing.
inline json manifest() {
    return json{
        {"schemaVersion", "director-pack.v1"},
        {"delivery", "cas"},
        {"displayName", "Quarne's evening"},
        {"runtimeMode", "directorExclusive"},
        {"minClientVersion", "1.4.0"},
        {"assetProfile", "pet.frame2d.v1"},
        {"rendererKind", "frame2d"},
        {"scope", {{"projectId", "proj-1"}, {"targetPetId", "pet-7"}, {"note", "kept out"}}},
        {"capabilities", {"window.move", "screen.effect", "window.move"}},
        {"actions", {action("wave", '1', 1000), action("sit", '2', 0)}},
        {"rules", "rules/main.rules"},
        {"rulesObject", descriptor("obj-rules", "application/json", 300, digest('a'))},
        {"screenEffects", "effects/screen.json"},
        {"screenEffectsObject", descriptor("obj-effects", "application/json", 400, digest('b'))},
        {"screenEffectAssets", {asset("sparkle.v1", "effects/assets/sparkle.png")}},
        {"motionTimelines", "motion/timelines.json"},
        {"motionTimelinesObject", descriptor("obj-motion", "application/json", 500, digest('c'))},
        {"previewObject", descriptor("", "image/webp", 0, digest('d'))},
        {"fallbackActionId", "sit"},
        {"interactionOverrides",
         {{"drag",
           {{"actionId", "wave"},
            {"playbackMode", "hold"},
            {"fallbackActionId", "sit"},
            {"priority", 10000},
            {"interruptible", false},
            {"holdLastFrame", true}}},
          {"drop", {{"actionId", "sit"}}}}},
        {"signature",
         {{"algorithm", "ed25519"},
          {"keyId", "release-2026"},
          {"manifestSha256", digest('e')},
          {"signaturePath", "signatures/director-pack.sig"},
          {"signatureBase64", signatureText()}}},
        {"x-studio", {{"build", 31}}},
    };
}

// The result is dereferenced without a check, so the document must be one that fromAny can
// convert.
inline JSONValue value(const json& document) { return *JSONValue::fromAny(document); }

using Mutation = std::function<void(json&)>;

// Sets the member at a JSON pointer, creating what is missing on the way.
inline Mutation set(const std::string& pointer, json member) {
    // Pointer and member are captured by value, so a mutation can be stored in a table and applied
    // to several documents. "/actions/0/fps" reaches into the first action, and "/actions/-"
    // appends to the list.
    return [pointer, member](json& document) { document[json::json_pointer(pointer)] = member; };
}

// The member's parent must exist as an object or array, since erasing from another kind of value
// throws. Erasing an object key that is absent changes nothing.
inline Mutation erase(const std::string& pointer) {
    return [pointer](json& document) {
        const json::json_pointer path(pointer);
        auto& parent = document[path.parent_pointer()];
        if (parent.is_array()) {
            // Array elements are erased by position: "/actions/1" removes "sit", and later
            // elements would move down by one.
            parent.erase(static_cast<std::size_t>(std::stoul(path.back())));
        } else {
            parent.erase(path.back());
        }
    };
}

// The second edit sees the result of the first, so order matters: erasing "/actions/0" twice
// removes both actions. Nest calls to combine more than two.
inline Mutation both(Mutation first, Mutation second) {
    return [first, second](json& document) {
        first(document);
        second(document);
    };
}

// The code of the failure a reader throws for a document of the wrong shape.
inline constexpr const char* schemaInvalid = "cache_manifest_schema_invalid";

// A mutation a reader has to refuse, with the failure it throws.
struct Refusal {
    const char* name;
    Mutation mutation;
    const char* message;
    // Defaulted, so a row for a document of the wrong shape can leave it out and give just name,
    // mutation and message.
    const char* code = schemaInvalid;
};

}  // namespace plovtern::testing::directorpack
