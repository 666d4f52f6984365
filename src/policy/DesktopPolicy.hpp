#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "policy/PolicyArbitrationLocalState.hpp"
#include "policy/PolicyBehaviorSections.hpp"
#include "policy/PolicyCacheSections.hpp"
#include "policy/PolicyEdgePeekLocomotion.hpp"
#include "policy/PolicyInstallPreviewDisplay.hpp"
#include "policy/PolicyMotionPlayback.hpp"
#include "policy/PolicyPresentationCapabilities.hpp"
#include "policy/PolicyToyWand.hpp"

namespace plovtern {

// The application's whole configuration: one immutable value decoded from
// "desktop-policy.v1.json". The compiled-in policy is the same document,
// embedded in the binary at build time.
struct DesktopPolicy {
    using ActivityLevels = policy::ActivityLevels;
    using NativeBehavior = policy::NativeBehavior;
    using NativeActionIds = policy::NativeActionIds;
    using RuntimeSignals = policy::RuntimeSignals;
    using RuntimeMemory = policy::RuntimeMemory;
    using ToyWand = policy::ToyWand;
    using EdgePeek = policy::EdgePeek;
    using Locomotion = policy::Locomotion;
    using Motion = policy::Motion;
    using Playback = policy::Playback;
    using Cache = policy::Cache;
    using FrameGeometry = policy::FrameGeometry;
    using ManifestCompatibility = policy::ManifestCompatibility;
    using InstallSafety = policy::InstallSafety;
    using Preview = policy::Preview;
    using Display = policy::Display;
    using DesktopPresentation = policy::DesktopPresentation;
    using RuntimeCapabilities = policy::RuntimeCapabilities;
    using MultiPetArbitration = policy::MultiPetArbitration;
    using LocalState = policy::LocalState;
    using UpdateHandoff = policy::UpdateHandoff;

    std::string policyId;
    std::int64_t version = 0;
    ActivityLevels activityLevels;
    NativeBehavior nativeBehavior;
    NativeActionIds nativeActionIds;
    RuntimeSignals runtimeSignals;
    RuntimeMemory runtimeMemory;
    ToyWand toyWand;
    EdgePeek edgePeek;
    Locomotion locomotion;
    Motion motion;
    Playback playback;
    Cache cache;
    FrameGeometry frameGeometry;
    ManifestCompatibility manifestCompatibility;
    InstallSafety installSafety;
    Preview preview;
    Display display;
    DesktopPresentation desktopPresentation;
    RuntimeCapabilities runtimeCapabilities;
    MultiPetArbitration multiPetArbitration;
    LocalState localState;
    UpdateHandoff updateHandoff;

    static DesktopPolicy decode(const policy::PolicyReader& reader);
    // Parses and decodes a whole document; throws DecodingError, or
    // nlohmann::json::parse_error for text that is not JSON or nests too deep.
    static DesktopPolicy decodeDocument(std::string_view bytes);
    // The compiled-in policy, decoded once from the embedded document.
    static const DesktopPolicy& fallback();

    bool operator==(const DesktopPolicy&) const = default;
};

// The compiled-in policy document, byte for byte the bundled resource file.
extern const std::string_view embeddedDesktopPolicyDocument;

}  // namespace plovtern
