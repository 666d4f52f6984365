/*
 * Supplies default director pack documents for tests and writes them out as a pack directory. Pack
 * holds a changeable copy of each document; its write method puts them where the manifest says and
 * returns a matching install result. The documents refer to one another by id, so an id changed in
 * one has to be changed in the others, unless a broken reference is wanted. Changes must come
 * before the call to write, because the files do not follow later ones.
 */
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DirectorPackManifestFixture.hpp"
#include "animation/FrameFixtures.hpp"
#include "director/DirectorPackInstallResult.hpp"
#include "support/LocalCacheTesting.hpp"

// A whole installed director pack on disk: the manifest of the manifest fixture, a rule graph with manual
// triggers, screen effects drawn from a real PNG sprite atlas, and motion timelines; and the install result
// that names it, with the pet's installed actions.
namespace plovtern::testing::directorpack {

inline json rules() {
    // "boot" and "wave-now" both start "greet", whose steps need the installed action "wave", the
    // effect "sparkle" and the timeline "hop". "sit-now" starts "rest", which needs the installed
    // action "pack/sit".
    return json::parse(R"({
      "schemaVersion": "director-rules.v1",
      "entrypoints": [
        {"entrypointId": "boot", "trigger": {"type": "desktopEvent", "eventName": "bootstrap"}, "sequenceId": "greet",
         "priority": 10},
        {"entrypointId": "wave-now", "trigger": {"type": "manual", "triggerId": "wave_to_left_screen"},
         "sequenceId": "greet", "priority": 5, "cooldownMs": 2000},
        {"entrypointId": "sit-now", "trigger": {"type": "manual", "triggerId": "sit", "label": "Sit down"},
         "sequenceId": "rest", "priority": 5}
      ],
      "sequences": [
        {"sequenceId": "greet", "steps": [
          {"type": "playAction", "actionId": "wave", "waitForCompletion": true},
          {"type": "playScreenEffect", "effectId": "sparkle"},
          {"type": "playTimeline", "timelineId": "hop"}]},
        {"sequenceId": "rest", "steps": [{"type": "playAction", "actionId": "pack/sit"}]}
      ]
    })");
}

inline json screenEffects() {
    // "sparkle" takes its picture from an asset named by id, while "flash" is a primitive and
    // names no asset.
    return json::parse(R"({
      "schemaVersion": "director-screen-effects.v1",
      "effects": [
        {"effectId": "sparkle", "kind": "spriteAtlas", "fps": 12, "atlas": {"assetId": "sparkle.v1"}},
        {"effectId": "flash", "kind": "runtimePrimitive", "primitive": "screenFlash", "durationMs": 300}
      ]
    })");
}

inline json motionTimelines() {
    return json::parse(R"({
      "schemaVersion": "director-motion.v1",
      "timelines": [
        {"timelineId": "hop", "durationMs": 600, "tracks": [
          {"target": "window", "property": "y", "keyframes": [{"atMs": 0, "value": 0}, {"atMs": 600, "value": 30}]}]}
      ]
    })");
}

// The manifest's 4 x 2 grid of 64 x 48 cells, seven of them drawn.
inline RGBAImage atlasImage() {
    RGBAImage image(4 * 64, 2 * 48);
    // Cells run down each column before moving right. Cell 5 is column 5 / 2 = 2 and row 5 % 2 =
    // 1, so its fill starts at (136, 56). The eighth cell, at the lower right, stays undrawn.
    for (std::uint32_t cell = 0; cell < 7; ++cell) image.fill((cell / 2) * 64 + 8, (cell % 2) * 48 + 8, 16 + cell, 16);
    return image;
}

inline ActionVersionInstallResult installedAction(const std::filesystem::path& packDirectory,
                                                  const std::string& actionId, const std::string& loopType) {
    ActionVersionInstallResult action;
    action.petId = "pet-7";
    action.actionId = actionId;
    action.actionVersionId = actionId + "_v1";
    // A "/" in the action id makes nested directories: "pack/sit" ends up under
    // installed/pack/sit. These paths are only put together here; nothing is created on disk.
    action.actionVersionDirectory = packDirectory / "installed" / actionId;
    action.manifestURL = action.actionVersionDirectory / "manifest.json";
    action.playbackLoopType = loopType;
    return action;
}

// Writes the pack into `packDirectory` and answers its install result. Every document can be changed first.
struct Pack {
    // The namespace prefix is needed because each member has the same name as the function that
    // fills it and would hide it.
    json manifest = directorpack::manifest();
    json rules = directorpack::rules();
    json screenEffects = directorpack::screenEffects();
    json motionTimelines = directorpack::motionTimelines();

    DirectorPackInstallResult write(const std::filesystem::path& packDirectory) const {
        std::filesystem::create_directories(packDirectory);
        // The target path comes from the manifest. A member missing there arrives as null and its
        // file is not written, so a test can leave a document out by erasing its path.
        const auto place = [&](const json& path, const std::string& text) {
            if (!path.is_string()) return;
            const auto file = packDirectory / path.get<std::string>();
            std::filesystem::create_directories(file.parent_path());
            writeFile(file, text);
        };
        place(manifest.value("rules", json()), rules.dump());
        place(manifest.value("screenEffects", json()), screenEffects.dump());
        place(manifest.value("motionTimelines", json()), motionTimelines.dump());
        // Each listed asset gets the same picture, whatever its id. A manifest without the list
        // writes none.
        for (const auto& asset : manifest.value("screenEffectAssets", json::array())) {
            place(asset["path"], encodePNG(atlasImage()));
        }
        // The manifest has a fixed place, and manifestURL below must name the same file.
        writeFile(packDirectory / "director-pack.json", manifest.dump());

        DirectorPackInstallResult result;
        result.petId = "pet-7";
        result.packDirectory = packDirectory;
        result.manifestURL = packDirectory / "director-pack.json";
        // These are the two action ids that the default rules play.
        result.installedActions = {installedAction(packDirectory, "wave", "oneshot"),
                                   installedAction(packDirectory, "pack/sit", "loop")};
        return result;
    }
};

}  // namespace plovtern::testing::directorpack
