#pragma once

// The parameter records of the bridge methods. Each reads the request's positional params before the method
// does anything, and throws DesktopBridgeFailure "invalid_params" with its own message (no details) when they
// do not fit. The records keep no state and may be built any number of times from one request.
//
// Every id a record reads passes the bridge's id rule (isAcceptedBridgeId), so no id the page makes up reaches a
// store or a path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/DesktopAPIPathIds.hpp"  // percentDecodedPathSegment
#include "cloud/DesktopBridgeInvoking.hpp"
#include "platform/JSONValue.hpp"
#include "policy/AcceptedIds.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// What an id names, for the bridge's id rule.
enum class BridgeIdKind {
    // An action or action version id: each may become a folder of the local caches, below its pet's.
    pathComponent,
    // A pet id: it names the pet's folders right in the cache roots, beside the entries those roots keep for
    // themselves.
    petId,
    // A director pack's manual trigger id.
    directorTrigger,
};

// The bridge's one id rule, applied where an id enters from the page. A path component id is what the local
// cache's own component rule accepts (DesktopPolicyProvider::safeCacheComponent under the compiled-in policy:
// ASCII letters, digits, ".", "_" and "-", never "." or ".."); a pet id is what the caches' pet id rule accepts
// (isAcceptedPetId: that, never beginning with "." nor naming an entry a cache root keeps for itself, the rule
// stored pet ids pass too); a trigger id is a director id (the same letters and ":"), never "." or "..". Each is
// at most maximumAcceptedIdLength bytes.
bool isAcceptedBridgeId(std::string_view id, BridgeIdKind kind = BridgeIdKind::pathComponent);

struct InstallDesktopPetBridgeInput {
    std::string petId;
    explicit InstallDesktopPetBridgeInput(const DesktopBridgeRequest& request);
};

// Two bare strings: the pet id, then the action id.
struct InstalledActionVersionsBridgeInput {
    std::string petId;
    std::string actionId;
    explicit InstalledActionVersionsBridgeInput(const DesktopBridgeRequest& request);
};

struct PrepareActionVersionPreviewBridgeInput {
    std::string petId;
    std::string actionId;
    std::string actionVersionId;
    explicit PrepareActionVersionPreviewBridgeInput(const DesktopBridgeRequest& request);
};

struct PreviewPetActionBridgeInput {
    static constexpr std::int64_t defaultDurationMs = 8000;
    std::string petId;
    std::string actionId;
    std::int64_t durationMs = defaultDurationMs;  // 500...10000
    explicit PreviewPetActionBridgeInput(const DesktopBridgeRequest& request);
};

struct ListDirectorManualTriggersBridgeInput {
    std::string petId;
    explicit ListDirectorManualTriggersBridgeInput(const DesktopBridgeRequest& request);
};

struct TriggerDirectorManualActionBridgeInput {
    std::string petId;
    std::string triggerId;
    explicit TriggerDirectorManualActionBridgeInput(const DesktopBridgeRequest& request);
};

struct TriggerPetCrossScreenTraverseBridgeInput {
    std::string petId;
    std::string targetScreen = "next";  // "next", "previous", "leftmost" or "rightmost"
    explicit TriggerPetCrossScreenTraverseBridgeInput(const DesktopBridgeRequest& request);
};

struct NativeBehaviorSettingBridgeInput {
    std::string key;    // "activityLevel"
    std::string value;  // "quiet", "balanced" or "lively"
    explicit NativeBehaviorSettingBridgeInput(const DesktopBridgeRequest& request);
};

struct SetLaunchAtLoginEnabledBridgeInput {
    bool enabled = false;
    explicit SetLaunchAtLoginEnabledBridgeInput(const DesktopBridgeRequest& request);
};

// At least one of the values, each within the policy's display range.
struct PreviewPetDisplaySettingsBridgeInput {
    std::string petId;
    std::optional<double> scale;
    std::optional<double> opacity;
    PreviewPetDisplaySettingsBridgeInput(const DesktopBridgeRequest& request,
                                         const DesktopPolicyProvider& policyProvider);
};

struct UploadGenerationReferenceImageBridgeInput {
    std::string slot;  // "source" or "supplemental"
    explicit UploadGenerationReferenceImageBridgeInput(const DesktopBridgeRequest& request);
};

// One bare boolean.
struct BoolBridgeInput {
    bool value = false;
    explicit BoolBridgeInput(const DesktopBridgeRequest& request);
};

// A bare pet id, or an object with "petId".
struct SelectPetBridgeInput {
    std::string petId;
    explicit SelectPetBridgeInput(const DesktopBridgeRequest& request);
};

struct SetDesktopPetActiveBridgeInput {
    std::string petId;
    bool active = false;
    explicit SetDesktopPetActiveBridgeInput(const DesktopBridgeRequest& request);
};

// One action of a pet bound to one installed action version.
struct ActionVersionBridgeBinding {
    std::string petId;
    std::string actionId;
    std::string actionVersionId;

    bool operator==(const ActionVersionBridgeBinding&) const = default;
};

// A validated change of a pet's configuration: every accepted key in `values`, and again in its group.
struct PetConfigPatch {
    JSONValue::Object values;
    JSONValue::Object profile;  // "displayName", "personality", "birthday"
    JSONValue::Object display;  // "scale", "opacity", "alwaysOnTop"

    bool operator==(const PetConfigPatch&) const = default;
};

// One action of a pet switched on or off for its autonomous behaviour.
struct ActionRuntimePreferenceBridgeInput {
    std::string petId;
    std::string actionId;
    bool enabled = false;

    bool operator==(const ActionRuntimePreferenceBridgeInput&) const = default;
};

struct ApplyActionVersionBridgeInput {
    std::string petId;
    std::string actionId;
    std::string actionVersionId;
    explicit ApplyActionVersionBridgeInput(const DesktopBridgeRequest& request);

    ActionVersionBridgeBinding binding() const { return {petId, actionId, actionVersionId}; }
};

struct SettingBridgeInput {
    std::string key;
    JSONValue value;  // any value, null included
    explicit SettingBridgeInput(const DesktopBridgeRequest& request);
};

struct CloudRequestBridgeInput {
    std::string method;  // upper-cased
    std::string path;
    JSONValue body;  // an empty object when none was given

    // Nothing (and no failure) for a request whose method is not "cloudRequest".
    static std::optional<CloudRequestBridgeInput> from(const DesktopBridgeRequest& request);
    // The percent-decoded pet id of a path "/api/v1/desktop/pets/<id>/<suffix>", read as desktopAPIPathPetId
    // reads it: the query and fragment cut off; nothing for any other path, an empty id, an id holding "/"
    // before or after decoding, or a malformed escape.
    std::optional<std::string> pathPetId(const std::string& suffix) const;
    // The percent-decoded pet id of a "DELETE" of "/api/v1/desktop/pets/<id>", read the same way: nothing for
    // any other method or path. A query or fragment is no part of the id.
    std::optional<std::string> petDeletePetId() const;
};

struct DeleteActionVersionBridgeInput {
    std::string petId;
    std::string actionId;
    std::string actionVersionId;
    explicit DeleteActionVersionBridgeInput(const DesktopBridgeRequest& request);
};

// An absolute http or https URL, kept as given.
struct OpenExternalUrlBridgeInput {
    std::string url;
    explicit OpenExternalUrlBridgeInput(const DesktopBridgeRequest& request);
};

}  // namespace plovtern
