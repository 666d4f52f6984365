/*
 * Turns JSON text into the policy value. decodeDocument parses the bytes and hands the result to
 * decode, which reads each section as its own record type. fallback takes the same path over the
 * embedded document, so both kinds of policy obey the same decoding rules.
 */
#include "policy/DesktopPolicy.hpp"

#include "platform/JSONTextReader.hpp"

namespace plovtern {

// The initialisers must keep the order in which the header declares the fields, as C++ requires.
// They also run in that order, so with several bad sections the first one is the one that throws.
DesktopPolicy DesktopPolicy::decode(const policy::PolicyReader& r) {
    return DesktopPolicy{
        .policyId = r.text("policyId"),
        .version = r.integer("version"),
        .activityLevels = r.record<ActivityLevels>("activityLevels"),
        .nativeBehavior = r.record<NativeBehavior>("nativeBehavior"),
        .nativeActionIds = r.record<NativeActionIds>("nativeActionIds"),
        .runtimeSignals = r.record<RuntimeSignals>("runtimeSignals"),
        .runtimeMemory = r.record<RuntimeMemory>("runtimeMemory"),
        .toyWand = r.record<ToyWand>("toyWand"),
        .edgePeek = r.record<EdgePeek>("edgePeek"),
        .locomotion = r.record<Locomotion>("locomotion"),
        .motion = r.record<Motion>("motion"),
        .playback = r.record<Playback>("playback"),
        .cache = r.record<Cache>("cache"),
        .frameGeometry = r.record<FrameGeometry>("frameGeometry"),
        .manifestCompatibility = r.record<ManifestCompatibility>("manifestCompatibility"),
        .installSafety = r.record<InstallSafety>("installSafety"),
        .preview = r.record<Preview>("preview"),
        .display = r.record<Display>("display"),
        .desktopPresentation = r.record<DesktopPresentation>("desktopPresentation"),
        .runtimeCapabilities = r.record<RuntimeCapabilities>("runtimeCapabilities"),
        .multiPetArbitration = r.record<MultiPetArbitration>("multiPetArbitration"),
        .localState = r.record<LocalState>("localState"),
        .updateHandoff = r.record<UpdateHandoff>("updateHandoff"),
    };
}

DesktopPolicy DesktopPolicy::decodeDocument(std::string_view bytes) {
    return decode(policy::PolicyReader(readJSONText(bytes), ""));
}

const DesktopPolicy& DesktopPolicy::fallback() {
    // The embedded document is checked by the tests; a failure here is a build defect.
    static const DesktopPolicy policy = decodeDocument(embeddedDesktopPolicyDocument);
    // The static is initialised once, even with several threads calling, and the reference stays
    // valid until the process shuts down. If decoding throws, nothing is kept and the next call
    // tries again.
    return policy;
}

}  // namespace plovtern
