/*
 * Decodes the cache, frame geometry and manifest sections into value structs. Plain fields use the
 * reader's own getters, and nested objects go through reader.record. Two forms need helpers that
 * check the range before narrowing: the alpha threshold, which must fit a byte, and the empty
 * sentinel, a list of 32-bit integers. Both helpers reject a bad value with an error naming its
 * place in the document, so no wrapped or rounded number reaches a struct.
 */
#include "policy/PolicyCacheSections.hpp"

#include <cmath>
#include <limits>

#include "platform/JSONTextWriter.hpp"

namespace plovtern::policy {

namespace {

// The alpha threshold is a byte in the geometry file, so a value that does
// not fit one is a broken document rather than something to clamp.
std::uint8_t unsignedByte(const PolicyReader& reader, std::string_view key) {
    // Reading into 64 bits first keeps the original number for both the check and the message. 0
    // and 255 pass, while -1 and 256 fail.
    const std::int64_t value = reader.integer(key);
    if (value < 0 || value > std::numeric_limits<std::uint8_t>::max()) {
        reader.fail(key, "Number " + std::to_string(value) + " does not fit in an unsigned 8-bit integer.");
    }
    // The range check makes this cast lossless, provided reader.fail does not return. Without the
    // check, 256 would wrap to 0. Returning a byte also matters to the caller, since a braced
    // initialiser does not accept a narrowing conversion from 64 bits.
    return static_cast<std::uint8_t>(value);
}

// Takes a finished path instead of a reader and key, because reader.fail is given only a key and
// could not point at one element of an array. That is why this helper throws DecodingError itself.
std::int32_t int32Element(const JSONValue& element, const std::string& path) {
    const auto* number = element.number();
    if (!number) throw DecodingError(path, std::string("Expected an integer but found ") + jsonTypeName(element) + ".");
    const double value = *number;
    // The whole-number test accepts 3.0 and turns down 2.5. A double holds both 32-bit limits
    // exactly, so the bounds are sharp: 2147483647 passes and 2147483648 does not. NaN fails the
    // first comparison and infinity fails a bound, so both end at the error below.
    if (std::trunc(value) == value && value >= std::numeric_limits<std::int32_t>::min() &&
        value <= std::numeric_limits<std::int32_t>::max()) {
        // Converting a double outside the target range is undefined behaviour in C++, so the cast
        // has to stay behind the range test.
        return static_cast<std::int32_t>(value);
    }
    // Fractions end here as well as large values, so 2.5 is also reported as not fitting. The
    // element is written out by the JSON text writer, because std::to_string would print a double
    // with six decimals.
    throw DecodingError(path, "Number " + jsontext::text(element) + " does not fit in a 32-bit integer.");
}

std::vector<std::int32_t> int32List(const PolicyReader& reader, std::string_view key) {
    // Fetches the raw value because each element gets its own check and its own path in errors.
    const auto& found = reader.value(key);
    const auto* array = found.array();
    if (!array) reader.fail(key, std::string("Expected an array but found ") + jsonTypeName(found) + ".");
    std::vector<std::int32_t> result;
    result.reserve(array->size());
    // Stops at the first bad element, and the partly filled list is dropped as the exception
    // leaves. Indexes in paths count from zero, so a bad second element of emptySentinel is
    // reported at the key's path followed by [1]. An empty array skips the loop and gives an empty
    // list.
    for (std::size_t i = 0; i < array->size(); ++i) {
        result.push_back(int32Element((*array)[i], reader.keyPath(key) + "[" + std::to_string(i) + "]"));
    }
    return result;
}

}  // namespace

// The component pattern and the forbidden components are only loaded here. None of the names read
// beside them is tested against those two rules in this function.
Cache Cache::decode(const PolicyReader& reader) {
    return Cache{
        .applicationSupportDirectoryName = reader.text("applicationSupportDirectoryName"),
        .desktopCacheDirectoryName = reader.text("desktopCacheDirectoryName"),
        .installManifestFileName = reader.text("installManifestFileName"),
        .petRuntimeManifestFileName = reader.text("petRuntimeManifestFileName"),
        .actionsDirectoryName = reader.text("actionsDirectoryName"),
        .actionVersionManifestFileName = reader.text("actionVersionManifestFileName"),
        .safeComponentPattern = reader.text("safeComponentPattern"),
        .forbiddenComponents = reader.texts("forbiddenComponents"),
    };
}

FrameGeometryManifestDigest FrameGeometryManifestDigest::decode(const PolicyReader& reader) {
    return FrameGeometryManifestDigest{
        .algorithm = reader.text("algorithm"),
        .byteCount = reader.integer("byteCount"),
    };
}

// Every value here is text that names a format, even under keys such as schemaVersion and
// alphaThreshold, which hold numbers in the enclosing FrameGeometry object. Swapping the getters
// between the two functions would break both.
FrameGeometryIntegerFormats FrameGeometryIntegerFormats::decode(const PolicyReader& reader) {
    return FrameGeometryIntegerFormats{
        .schemaVersion = reader.text("schemaVersion"),
        .alphaThreshold = reader.text("alphaThreshold"),
        .frameCount = reader.text("frameCount"),
        .frameWidth = reader.text("frameWidth"),
        .frameHeight = reader.text("frameHeight"),
        .bitsetByteCount = reader.text("bitsetByteCount"),
        .rectCoordinates = reader.text("rectCoordinates"),
    };
}

// The order is a list of names and the sentinel a list of numbers, so only the second needs
// int32List.
FrameGeometryRectEncoding FrameGeometryRectEncoding::decode(const PolicyReader& reader) {
    return FrameGeometryRectEncoding{
        .coordinateOrder = reader.texts("coordinateOrder"),
        .emptySentinel = int32List(reader, "emptySentinel"),
    };
}

FrameGeometryBitset FrameGeometryBitset::decode(const PolicyReader& reader) {
    return FrameGeometryBitset{
        .bitOrder = reader.text("bitOrder"),
        .pixelOrder = reader.text("pixelOrder"),
    };
}

FrameGeometryHitTest FrameGeometryHitTest::decode(const PolicyReader& reader) {
    return FrameGeometryHitTest{
        .frameIndexBase = reader.integer("frameIndexBase"),
        .alphaComparison = reader.text("alphaComparison"),
        .fallbackWithoutMask = reader.text("fallbackWithoutMask"),
        .mirroredTransform = reader.text("mirroredTransform"),
        .pixelClickThroughRecoveryTickSeconds = reader.number("pixelClickThroughRecoveryTickSeconds"),
        .clickMovementTolerancePx = reader.number("clickMovementTolerancePx"),
    };
}

// The reads run in the order written, so a bad alphaThreshold is reported before any fault in the
// nested records, whatever their order in the document.
FrameGeometry FrameGeometry::decode(const PolicyReader& reader) {
    return FrameGeometry{
        .fileName = reader.text("fileName"),
        .magic = reader.text("magic"),
        .schemaVersion = reader.integer("schemaVersion"),
        .alphaThreshold = unsignedByte(reader, "alphaThreshold"),
        .storage = reader.text("storage"),
        .byteOrder = reader.text("byteOrder"),
        .stringEncoding = reader.text("stringEncoding"),
        .stringLengthByteCount = reader.integer("stringLengthByteCount"),
        .manifestDigest = reader.record<FrameGeometryManifestDigest>("manifestDigest"),
        .integerFormats = reader.record<FrameGeometryIntegerFormats>("integerFormats"),
        .rectEncoding = reader.record<FrameGeometryRectEncoding>("rectEncoding"),
        .bitset = reader.record<FrameGeometryBitset>("bitset"),
        .hitTest = reader.record<FrameGeometryHitTest>("hitTest"),
    };
}

FramePathRules FramePathRules::decode(const PolicyReader& reader) {
    return FramePathRules{
        .mustBeRelative = reader.boolean("mustBeRelative"),
        .forbidsParentDirectorySegment = reader.boolean("forbidsParentDirectorySegment"),
        .webpExtension = reader.text("webpExtension"),
        .pngExtension = reader.text("pngExtension"),
    };
}

// Frame sizes and the frame count are whole numbers, but maxFps is read as a number so that a
// limit such as 29.97 can be expressed.
ActionVersionManifestLimits ActionVersionManifestLimits::decode(const PolicyReader& reader) {
    return ActionVersionManifestLimits{
        .maxFrameWidthPx = reader.integer("maxFrameWidthPx"),
        .maxFrameHeightPx = reader.integer("maxFrameHeightPx"),
        .maxFrameCount = reader.integer("maxFrameCount"),
        .maxFps = reader.number("maxFps"),
    };
}

// Loop type aliases are loaded as a text map; no loop type is translated here. The path rules and
// limits are nested objects with their own decode functions.
ActionVersionManifestCompatibility ActionVersionManifestCompatibility::decode(const PolicyReader& reader) {
    return ActionVersionManifestCompatibility{
        .artifactSchemaVersion = reader.text("artifactSchemaVersion"),
        .rendererKind = reader.text("rendererKind"),
        .petSchemaVersion = reader.text("petSchemaVersion"),
        .runtimeProtocolVersion = reader.text("runtimeProtocolVersion"),
        .frameFormats = reader.texts("frameFormats"),
        .productionLoopTypes = reader.texts("productionLoopTypes"),
        .legacyLoopTypeAliases = reader.textMap("legacyLoopTypeAliases"),
        .framePathPlaceholders = reader.texts("framePathPlaceholders"),
        .framePathRules = reader.record<FramePathRules>("framePathRules"),
        .limits = reader.record<ActionVersionManifestLimits>("limits"),
    };
}

// schemaVersion is an integer here, while the action manifest's version fields above are read as
// text.
InstallManifestCompatibility InstallManifestCompatibility::decode(const PolicyReader& reader) {
    return InstallManifestCompatibility{
        .schemaVersion = reader.integer("schemaVersion"),
        .currentBindingsFieldName = reader.text("currentBindingsFieldName"),
        .requiredActionsFieldName = reader.text("requiredActionsFieldName"),
        .assetKinds = reader.texts("assetKinds"),
        .derivedTransforms = reader.texts("derivedTransforms"),
        .allowCurrentBindingsOnly = reader.boolean("allowCurrentBindingsOnly"),
        .missingActionBehavior = reader.text("missingActionBehavior"),
        .initialActionPriority = reader.texts("initialActionPriority"),
    };
}

ManifestCompatibility ManifestCompatibility::decode(const PolicyReader& reader) {
    return ManifestCompatibility{
        .actionVersion = reader.record<ActionVersionManifestCompatibility>("actionVersion"),
        .installManifest = reader.record<InstallManifestCompatibility>("installManifest"),
    };
}

}  // namespace plovtern::policy
