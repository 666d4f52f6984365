/*
 * Loads the bundled policy and decides whether it may replace the compiled-in one. bundledPolicy
 * reads and decodes the resource, then passes it to validate, which stops at the first failed
 * check; loadProvider turns such a failure into the compiled-in provider. Sections that are
 * contract must equal the compiled-in values, while tuning values are held only to ranges. A
 * document is therefore taken whole or not at all, never merged.
 */
#include "policy/DesktopPolicyLoader.hpp"

#include <algorithm>
#include <set>

#include "platform/FileSystem.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

// Each failed check carries the same code, and only the message tells which section was refused.
void check(bool passes, const char* message) {
    if (!passes) throw DesktopBridgeFailure("desktop_policy_invalid", message);
}

// Order and extra entries do not matter, but the comparison is exact and case-sensitive.
bool containsAll(const std::vector<std::string>& list, std::initializer_list<const char*> required) {
    return std::all_of(required.begin(), required.end(),
                       [&](const char* item) { return std::find(list.begin(), list.end(), item) != list.end(); });
}

// The capability flags the application and the behavior core both know.
const std::set<std::string> requiredCapabilityKeys{
    "framePlayback",          "hitZones",           "pointer.cursorHold",
    "desktop.edge.peek",      "locomotion.walk.left", "locomotion.walk.right",
    "locomotion.walk",        "desktop.window.move",  "desktop.window.top_walk",
    "desktop.system_bar.walk", "desktop.cross_screen.traverse", "pointer.swat",
    "pointer.toy_wand",
};

}  // namespace

DesktopPolicy DesktopPolicyLoader::bundledPolicy(const std::optional<std::filesystem::path>& resourceRootURL) {
    if (!resourceRootURL) {
        throw DesktopBridgeFailure("desktop_policy_unavailable", "Desktop policy resource is unavailable");
    }
    DesktopPolicy policy;
    // Reading, parsing and decoding share one try block, so their various exception types reach
    // the caller as a single failure type, the one loadProvider catches.
    try {
        const auto bytes = readFile(*resourceRootURL / "desktop-policy" / "desktop-policy.v1.json");
        policy = DesktopPolicy::decodeDocument(bytes);
    } catch (const std::exception&) {
        throw DesktopBridgeFailure("desktop_policy_invalid", "Desktop policy resource is invalid");
    }
    // Kept outside the try block: inside it, the general handler would replace the message naming
    // the refused section with the plain "resource is invalid".
    validate(policy);
    return policy;
}

// The caller is not told which policy it got; a missing folder, a broken document and a refused
// one all end in a copy of the compiled-in provider.
DesktopPolicyProvider DesktopPolicyLoader::loadProvider(const std::optional<std::filesystem::path>& resourceRootURL) {
    try {
        return DesktopPolicyProvider{bundledPolicy(resourceRootURL)};
    } catch (const DesktopBridgeFailure&) {
        return DesktopPolicyProvider::fallback();
    }
}

void DesktopPolicyLoader::validate(const DesktopPolicy& p) {
    // The reference for the equality checks below. A change to a contract value must therefore
    // reach the embedded document and the resource together, or the resource is refused.
    const DesktopPolicy& fb = DesktopPolicy::fallback();

    check(p.policyId == "desktop-policy.v1" && p.version == 1, "Desktop policy version is not supported");
    check(p.activityLevels.runtimeSignalKey == "behavior.activityLevel", "Desktop policy activity signal is invalid");
    // The getters for per-level settings fall back to the default level's entry, so that entry has
    // to exist. Other levels may be missing.
    check(p.activityLevels.levels.count(p.activityLevels.defaultLevel) > 0,
          "Desktop policy default activity level is invalid");
    check(p.nativeBehavior.tickRateHz > 0, "Desktop policy tick rate is invalid");
    // Zero is accepted and means that no slot waits before its start.
    check(p.nativeBehavior.runtimeStartupStaggerSeconds >= 0, "Desktop policy runtime startup stagger is invalid");
    check(p.nativeActionIds == fb.nativeActionIds, "Desktop policy native action ids are invalid");

    const auto& signals = p.runtimeSignals.booleanSignals;
    const auto& fbSignals = fb.runtimeSignals.booleanSignals;
    // runtimeBehaviorSignals takes its paths, keys and defaults from these definitions, so each
    // must equal the compiled-in one.
    check(p.runtimeSignals.source == "desktop-snapshot.localSettings.behavior" &&
              signals.doNotDisturb == fbSignals.doNotDisturb && signals.edgePeek == fbSignals.edgePeek &&
              signals.edgePeekAutoTrigger == fbSignals.edgePeekAutoTrigger &&
              signals.toyWandMode == fbSignals.toyWandMode &&
              p.runtimeSignals.legacyNumericActivityLevel == fb.runtimeSignals.legacyNumericActivityLevel,
          "Desktop policy runtime signals are invalid");
    check(p.runtimeMemory == fb.runtimeMemory, "Desktop policy runtime memory settings are invalid");

    // The pounce motion is tuning, not contract, so it is left free.
    check(p.toyWand.pointer == fb.toyWand.pointer && p.toyWand.intent == fb.toyWand.intent &&
              p.toyWand.activePlay == fb.toyWand.activePlay &&
              p.toyWand.pounceFollowSwatProbability == fb.toyWand.pounceFollowSwatProbability,
          "Desktop policy toy wand settings are invalid");
    // Compared part by part, like the toy wand: a field of the section that is not named here may
    // differ from the compiled-in policy without being refused.
    check(p.edgePeek.automatic == fb.edgePeek.automatic && p.edgePeek.manual == fb.edgePeek.manual &&
              p.edgePeek.dragHold == fb.edgePeek.dragHold && p.edgePeek.geometry == fb.edgePeek.geometry,
          "Desktop policy edge peek settings are invalid");
    check(p.locomotion.stroll == fb.locomotion.stroll && p.locomotion.surface == fb.locomotion.surface,
          "Desktop policy locomotion settings are invalid");
    check(p.motion.gravityFall == fb.motion.gravityFall && p.motion.safeReturn == fb.motion.safeReturn &&
              p.motion.placement == fb.motion.placement && p.motion.windowMotion == fb.motion.windowMotion,
          "Desktop policy motion settings are invalid");

    const auto& playback = p.playback;
    // Playback is tuning, so it is held to ranges. The minimum interval must be positive and the
    // maximum may equal it: 0.02 and 0.02 pass, 0.02 and 0.01 do not. The loop types must include
    // these four and may hold more.
    check(playback.speedScale > 0 && playback.minimumRenderIntervalSeconds > 0 &&
              playback.maximumRenderIntervalSeconds >= playback.minimumRenderIntervalSeconds &&
              playback.stageSlowDrawDurationThresholdSeconds >= 0 &&
              playback.nonInterruptibleForcePriorityThreshold >= 0 &&
              containsAll(playback.loopTypes, {"loop", "oneshot", "hold", "oneshot_to_hold"}),
          "Desktop policy playback settings are invalid");

    check(p.cache == fb.cache, "Desktop policy cache settings are invalid");
    check(p.frameGeometry == fb.frameGeometry, "Desktop policy frame geometry settings are invalid");
    check(p.manifestCompatibility.actionVersion == fb.manifestCompatibility.actionVersion &&
              p.manifestCompatibility.installManifest == fb.manifestCompatibility.installManifest,
          "Desktop policy manifest compatibility settings are invalid");
    // The staging folder's name is part of this check, and safePetCacheComponent reserves that
    // name among the pet folders.
    check(p.installSafety.descriptor == fb.installSafety.descriptor &&
              p.installSafety.staging == fb.installSafety.staging && p.installSafety.archive == fb.installSafety.archive,
          "Desktop policy install safety settings are invalid");
    check(p.preview == fb.preview, "Desktop policy preview settings are invalid");
    check(p.display.scaleRange == fb.display.scaleRange && p.display.opacityRange == fb.display.opacityRange &&
              p.display.defaultScale == fb.display.defaultScale &&
              p.display.defaultOpacity == fb.display.defaultOpacity &&
              p.display.previewBridgeMethod == fb.display.previewBridgeMethod,
          "Desktop policy display settings are invalid");

    const auto& fullscreen = p.desktopPresentation.fullscreenBehavior;
    // The texts are fixed, but the two durations need only be above zero, so they can be tuned in
    // the resource.
    check(p.desktopPresentation.spaceVisibility.defaultValue == "all_spaces" && fullscreen.defaultValue == "show" &&
              fullscreen.runtimeSignalKey == "desktop.fullscreenEdgePeek.active" &&
              fullscreen.exitDebounceSeconds > 0 && fullscreen.fullscreenEdgePeekDurationSeconds > 0,
          "Desktop policy presentation settings are invalid");

    const auto& capabilities = p.runtimeCapabilities;
    std::set<std::string> ruleKeys;
    bool keysDistinct = true;
    // The insert stands on the left so that it runs for every rule; with keysDistinct first,
    // short-circuiting would skip the keys after a duplicate. The flag is needed since a set hides
    // repeats: keys a, b, a leave {a, b}, though runtimeCapabilities would let the last rule for a
    // win.
    for (const auto& rule : capabilities.rules) keysDistinct = ruleKeys.insert(rule.key).second && keysDistinct;
    // Set equality refuses a missing key as well as an unknown one, so a new capability must be
    // added to requiredCapabilityKeys too.
    check(capabilities.rendererKind == "frame2d" && capabilities.availableActionsFieldName == "availableActions" &&
              capabilities.unavailableActionsFieldName == "unavailableActions" &&
              capabilities.capabilitiesFieldName == "capabilities" && keysDistinct &&
              ruleKeys == requiredCapabilityKeys,
          "Desktop policy runtime capability settings are invalid");

    check(p.multiPetArbitration.activeOrder == fb.multiPetArbitration.activeOrder &&
              p.multiPetArbitration.pointerInteraction == fb.multiPetArbitration.pointerInteraction &&
              p.multiPetArbitration.automaticLocomotion == fb.multiPetArbitration.automaticLocomotion,
          "Desktop policy multi-pet arbitration settings are invalid");
    // Covers the rules for active pet ids and window frames, the stored key names among them; a
    // different key would no longer find frames saved earlier.
    check(p.localState.activePetIds == fb.localState.activePetIds &&
              p.localState.petWindowFrame == fb.localState.petWindowFrame,
          "Desktop policy local state settings are invalid");
    check(p.updateHandoff == fb.updateHandoff, "Desktop policy update handoff settings are invalid");
}

}  // namespace plovtern
