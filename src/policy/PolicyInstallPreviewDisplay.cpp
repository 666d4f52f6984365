/*
 * Decodes the install-safety, preview and display settings into structs, checking that each key is
 * present and has the right type. InstallSafety and Preview pass nested objects to their own
 * record types through record(), while Display is flat. The contents of the texts are not examined
 * here: patterns, strategy names and URL parts are stored as read. A failure anywhere leaves
 * through the DecodingError of the reader that met it.
 */
#include "policy/PolicyInstallPreviewDisplay.hpp"

namespace plovtern::policy {

// These keys hold the names of fields, not the fields' values. The pattern is kept as text and not
// compiled, so decoding says nothing about whether it is well formed.
InstallSafetyDescriptor InstallSafetyDescriptor::decode(const PolicyReader& reader) {
    return InstallSafetyDescriptor{
        .sizeBytesFieldName = reader.text("sizeBytesFieldName"),
        .sha256FieldName = reader.text("sha256FieldName"),
        .downloadUrlFieldName = reader.text("downloadUrlFieldName"),
        .manifestFieldName = reader.text("manifestFieldName"),
        .sha256Pattern = reader.text("sha256Pattern"),
    };
}

InstallSafetyStaging InstallSafetyStaging::decode(const PolicyReader& reader) {
    return InstallSafetyStaging{
        .directoryName = reader.text("directoryName"),
        .zipFileName = reader.text("zipFileName"),
        .extractedDirectoryName = reader.text("extractedDirectoryName"),
        .promotionTemporarySuffix = reader.text("promotionTemporarySuffix"),
        .promotionStrategy = reader.text("promotionStrategy"),
    };
}

// Each rule must be stated as true or false. Leaving one out is an error and does not count as
// false.
InstallSafetyArchivePathRules InstallSafetyArchivePathRules::decode(const PolicyReader& reader) {
    return InstallSafetyArchivePathRules{
        .forbidsAbsolutePath = reader.boolean("forbidsAbsolutePath"),
        .forbidsBackslash = reader.boolean("forbidsBackslash"),
        .forbidsEmptySegment = reader.boolean("forbidsEmptySegment"),
        .forbidsDotSegments = reader.boolean("forbidsDotSegments"),
        .forbidsCaseInsensitiveDuplicates = reader.boolean("forbidsCaseInsensitiveDuplicates"),
    };
}

// The limits go through integer(): 1024.0 reads as 1024, 1.5 fails, and so does 2^63, one more
// than a signed 64-bit integer can hold.
InstallSafetyArchive InstallSafetyArchive::decode(const PolicyReader& reader) {
    return InstallSafetyArchive{
        .maxEntries = reader.integer("maxEntries"),
        .maxEntryBytes = reader.integer("maxEntryBytes"),
        .maxTotalBytes = reader.integer("maxTotalBytes"),
        .pathRules = reader.record<InstallSafetyArchivePathRules>("pathRules"),
        .rejectsEncryptedEntries = reader.boolean("rejectsEncryptedEntries"),
        .rejectsUnsupportedEntries = reader.boolean("rejectsUnsupportedEntries"),
    };
}

InstallSafety InstallSafety::decode(const PolicyReader& reader) {
    return InstallSafety{
        .descriptor = reader.record<InstallSafetyDescriptor>("descriptor"),
        .staging = reader.record<InstallSafetyStaging>("staging"),
        .archive = reader.record<InstallSafetyArchive>("archive"),
    };
}

PreviewMimeTypes PreviewMimeTypes::decode(const PolicyReader& reader) {
    return PreviewMimeTypes{
        .webp = reader.text("webp"),
        .fallback = reader.text("fallback"),
    };
}

// tokenParts keeps the order of the array, and an element that is not a string fails at its own
// index, such as "tokenParts[1]".
Preview Preview::decode(const PolicyReader& reader) {
    return Preview{
        .scheme = reader.text("scheme"),
        .frameHost = reader.text("frameHost"),
        .tokenSeparator = reader.text("tokenSeparator"),
        .urlPattern = reader.text("urlPattern"),
        .tokenParts = reader.texts("tokenParts"),
        .directSourceFallback = reader.text("directSourceFallback"),
        .registryScope = reader.text("registryScope"),
        .exposesFilePaths = reader.boolean("exposesFilePaths"),
        .mimeTypes = reader.record<PreviewMimeTypes>("mimeTypes"),
    };
}

// Defaults and ranges are read independently: a scaleRange of [0.5, 2] with a defaultScale of 3
// decodes without error.
Display Display::decode(const PolicyReader& reader) {
    return Display{
        .scaleRange = reader.numbers("scaleRange"),
        .opacityRange = reader.numbers("opacityRange"),
        .defaultScale = reader.number("defaultScale"),
        .defaultOpacity = reader.number("defaultOpacity"),
        .previewBridgeMethod = reader.text("previewBridgeMethod"),
        .previewStrategy = reader.text("previewStrategy"),
        .preserveWindowCenterOnScale = reader.boolean("preserveWindowCenterOnScale"),
        .baseSizeSource = reader.text("baseSizeSource"),
    };
}

}  // namespace plovtern::policy
