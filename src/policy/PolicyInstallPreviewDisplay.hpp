/*
 * Holds the decoded install-safety, preview and display settings as value types. InstallSafety
 * groups its descriptor, staging and archive parts, and the archive part in turn holds the path
 * rules; Preview holds its MIME types the same way. Each type is filled by its static decode and
 * can be compared as a whole with the defaulted equality.
 */
#pragma once

// Policy sections "installSafety", "preview" and "display": what guards the
// installation of downloaded action archives, the shape of the preview frame
// URLs handed to the control panel, and a pet window's scale and opacity.

#include <cstdint>
#include <string>
#include <vector>

#include "policy/PolicyDecoding.hpp"

namespace plovtern::policy {

struct InstallSafetyDescriptor {
    std::string sizeBytesFieldName;
    std::string sha256FieldName;
    std::string downloadUrlFieldName;
    std::string manifestFieldName;
    std::string sha256Pattern;

    static InstallSafetyDescriptor decode(const PolicyReader& reader);
    bool operator==(const InstallSafetyDescriptor&) const = default;
};

struct InstallSafetyStaging {
    std::string directoryName;
    std::string zipFileName;
    std::string extractedDirectoryName;
    std::string promotionTemporarySuffix;
    std::string promotionStrategy;

    static InstallSafetyStaging decode(const PolicyReader& reader);
    bool operator==(const InstallSafetyStaging&) const = default;
};

struct InstallSafetyArchivePathRules {
    // The false defaults show only in a struct built without decode, which sets every one of these
    // flags from the document. A default-built value thus forbids nothing.
    bool forbidsAbsolutePath = false;
    bool forbidsBackslash = false;
    bool forbidsEmptySegment = false;
    bool forbidsDotSegments = false;
    bool forbidsCaseInsensitiveDuplicates = false;

    static InstallSafetyArchivePathRules decode(const PolicyReader& reader);
    bool operator==(const InstallSafetyArchivePathRules&) const = default;
};

struct InstallSafetyArchive {
    // Signed, so a negative number in the document also decodes. The zero default comes from a
    // struct built by hand, not from a missing key, which fails.
    std::int64_t maxEntries = 0;
    std::int64_t maxEntryBytes = 0;
    std::int64_t maxTotalBytes = 0;
    // Nested by value, so the archive's equality also covers each path rule.
    InstallSafetyArchivePathRules pathRules;
    bool rejectsEncryptedEntries = false;
    bool rejectsUnsupportedEntries = false;

    static InstallSafetyArchive decode(const PolicyReader& reader);
    bool operator==(const InstallSafetyArchive&) const = default;
};

struct InstallSafety {
    InstallSafetyDescriptor descriptor;
    InstallSafetyStaging staging;
    InstallSafetyArchive archive;

    static InstallSafety decode(const PolicyReader& reader);
    bool operator==(const InstallSafety&) const = default;
};

struct PreviewMimeTypes {
    std::string webp;
    std::string fallback;

    static PreviewMimeTypes decode(const PolicyReader& reader);
    bool operator==(const PreviewMimeTypes&) const = default;
};

struct Preview {
    std::string scheme;
    std::string frameHost;
    std::string tokenSeparator;
    std::string urlPattern;
    // Order matters to equality: the same parts in another order make two Preview values unequal.
    std::vector<std::string> tokenParts;
    std::string directSourceFallback;
    std::string registryScope;
    bool exposesFilePaths = false;
    PreviewMimeTypes mimeTypes;

    static Preview decode(const PolicyReader& reader);
    bool operator==(const Preview&) const = default;
};

struct Display {
    // Ranges: element 0 is the low end, element 1 the high end.
    std::vector<double> scaleRange;
    // decode does not check the length, so a consumer has to confirm there are two elements before
    // reading the high end.
    std::vector<double> opacityRange;
    double defaultScale = 0;
    double defaultOpacity = 0;
    std::string previewBridgeMethod;
    std::string previewStrategy;
    bool preserveWindowCenterOnScale = false;
    std::string baseSizeSource;

    static Display decode(const PolicyReader& reader);
    bool operator==(const Display&) const = default;
};

}  // namespace plovtern::policy
