/*
 * Value types for three policy sections, each filled by its static decode from a PolicyReader and
 * comparable field by field. FrameGeometry and ManifestCompatibility are built from smaller
 * structs held by value, so copying the outer one copies the whole section. The fields describe
 * formats and limits as data; nothing in these types reads a geometry file or checks a manifest.
 * Field order matters, because the decode functions name the fields in designated initialisers,
 * which must follow the declarations.
 */
#pragma once

// Policy sections "cache", "frameGeometry" and "manifestCompatibility":
// the local action cache's names, the frame-geometry file's declared layout
// and hit-test rules, and the accepted forms of pet and action manifests.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "policy/PolicyDecoding.hpp"

namespace plovtern::policy {

struct Cache {
    std::string applicationSupportDirectoryName;
    std::string desktopCacheDirectoryName;
    std::string installManifestFileName;
    std::string petRuntimeManifestFileName;
    std::string actionsDirectoryName;
    std::string actionVersionManifestFileName;
    // Held as text, not as a compiled expression, which keeps the struct copyable and comparable
    // by plain string equality.
    std::string safeComponentPattern;
    std::vector<std::string> forbiddenComponents;

    static Cache decode(const PolicyReader& reader);
    bool operator==(const Cache&) const = default;
};

struct FrameGeometryManifestDigest {
    std::string algorithm;
    // A count of bytes, not of hex characters: a 32-byte digest written in hex has 64 characters.
    std::int64_t byteCount = 0;

    static FrameGeometryManifestDigest decode(const PolicyReader& reader);
    bool operator==(const FrameGeometryManifestDigest&) const = default;
};

// Each field names an integer format: "uint8", "uint16", "uint32" or "int32".
struct FrameGeometryIntegerFormats {
    // Names the format of the version field; the version number itself is
    // FrameGeometry::schemaVersion. The same split applies to alphaThreshold.
    std::string schemaVersion;
    std::string alphaThreshold;
    std::string frameCount;
    std::string frameWidth;
    std::string frameHeight;
    std::string bitsetByteCount;
    std::string rectCoordinates;

    static FrameGeometryIntegerFormats decode(const PolicyReader& reader);
    bool operator==(const FrameGeometryIntegerFormats&) const = default;
};

struct FrameGeometryRectEncoding {
    // Order is part of the meaning, and the comparison below respects it: x before y is not equal
    // to y before x.
    std::vector<std::string> coordinateOrder;
    // Signed elements allow a sentinel such as -1, which cannot be mistaken for a pixel position
    // counted from zero.
    std::vector<std::int32_t> emptySentinel;

    static FrameGeometryRectEncoding decode(const PolicyReader& reader);
    bool operator==(const FrameGeometryRectEncoding&) const = default;
};

struct FrameGeometryBitset {
    std::string bitOrder;
    std::string pixelOrder;

    static FrameGeometryBitset decode(const PolicyReader& reader);
    bool operator==(const FrameGeometryBitset&) const = default;
};

struct FrameGeometryHitTest {
    // The index given to the first frame: with a base of 1, frame 1 would be element 0 of a C++
    // array. The default of 0 is only a placeholder until decode fills it in.
    std::int64_t frameIndexBase = 0;
    std::string alphaComparison;
    std::string fallbackWithoutMask;
    std::string mirroredTransform;
    // In seconds and fractional, so it needs converting before use with a millisecond timer: 0.05
    // is 50 ms.
    double pixelClickThroughRecoveryTickSeconds = 0;
    double clickMovementTolerancePx = 0;

    static FrameGeometryHitTest decode(const PolicyReader& reader);
    bool operator==(const FrameGeometryHitTest&) const = default;
};

struct FrameGeometry {
    std::string fileName;
    std::string magic;
    std::int64_t schemaVersion = 0;
    // Decoding rejects numbers outside 0 to 255 instead of wrapping them. Convert it to int before
    // writing it to a stream, which would otherwise print 65 as the letter A.
    std::uint8_t alphaThreshold = 0;
    std::string storage;
    std::string byteOrder;
    std::string stringEncoding;
    std::int64_t stringLengthByteCount = 0;
    FrameGeometryManifestDigest manifestDigest;
    FrameGeometryIntegerFormats integerFormats;
    FrameGeometryRectEncoding rectEncoding;
    FrameGeometryBitset bitset;
    FrameGeometryHitTest hitTest;

    static FrameGeometry decode(const PolicyReader& reader);
    bool operator==(const FrameGeometry&) const = default;
};

struct FramePathRules {
    bool mustBeRelative = false;
    bool forbidsParentDirectorySegment = false;
    std::string webpExtension;
    std::string pngExtension;

    static FramePathRules decode(const PolicyReader& reader);
    bool operator==(const FramePathRules&) const = default;
};

struct ActionVersionManifestLimits {
    // These limits start at 0 in a default-made struct, which is not the same as having no limit,
    // so use them only after decoding.
    std::int64_t maxFrameWidthPx = 0;
    std::int64_t maxFrameHeightPx = 0;
    std::int64_t maxFrameCount = 0;
    double maxFps = 0;

    static ActionVersionManifestLimits decode(const PolicyReader& reader);
    bool operator==(const ActionVersionManifestLimits&) const = default;
};

struct ActionVersionManifestCompatibility {
    std::string artifactSchemaVersion;
    std::string rendererKind;
    std::string petSchemaVersion;
    std::string runtimeProtocolVersion;
    std::vector<std::string> frameFormats;
    std::vector<std::string> productionLoopTypes;
    // Older loop type name -> the production loop type it is read as.
    std::map<std::string, std::string> legacyLoopTypeAliases;
    // A list compared by order as well as content, like the other vectors here; the alias map
    // above is sorted by key, so the order of its entries in the document does not affect
    // equality.
    std::vector<std::string> framePathPlaceholders;
    FramePathRules framePathRules;
    ActionVersionManifestLimits limits;

    static ActionVersionManifestCompatibility decode(const PolicyReader& reader);
    bool operator==(const ActionVersionManifestCompatibility&) const = default;
};

struct InstallManifestCompatibility {
    std::int64_t schemaVersion = 0;
    std::string currentBindingsFieldName;
    std::string requiredActionsFieldName;
    std::vector<std::string> assetKinds;
    std::vector<std::string> derivedTransforms;
    bool allowCurrentBindingsOnly = false;
    std::string missingActionBehavior;
    std::vector<std::string> initialActionPriority;

    static InstallManifestCompatibility decode(const PolicyReader& reader);
    bool operator==(const InstallManifestCompatibility&) const = default;
};

// The two members keep separate version fields and rules, so a change to what one manifest kind
// accepts does not alter the other.
struct ManifestCompatibility {
    ActionVersionManifestCompatibility actionVersion;
    InstallManifestCompatibility installManifest;

    static ManifestCompatibility decode(const PolicyReader& reader);
    bool operator==(const ManifestCompatibility&) const = default;
};

}  // namespace plovtern::policy
