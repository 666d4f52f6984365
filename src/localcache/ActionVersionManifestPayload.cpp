/*
 * Turns parsed manifest JSON into a payload and derives frame file names from it. fromJSON reads
 * the fields in a fixed order through the required... helpers, and the first bad one ends the
 * parse by throwing through fail, so a caller gets a payload only after every check has passed.
 * The limits and accepted values come from the policy, which is consulted during parsing and not
 * kept. framePath later relies on the placeholder, numbering base and frame count settled there,
 * and has formatFrameNumber write the number.
 */
#include "localcache/ActionVersionManifestPayload.hpp"

#include <algorithm>
#include <cmath>

#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

using Object = JSONValue::Object;

[[noreturn]] void fail(std::string message) {
    throw DesktopBridgeFailure("cache_manifest_schema_invalid", std::move(message));
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Null both for a missing key and for a value that is not a number, so callers refuse the two
// alike. The pointer leads into object and is good only while that lives.
const double* numberAt(const Object& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : found->second.number();
}

// Whole, greater than 0 and at most maximum (and so representable as int64).
bool isPositiveWholeAtMost(double value, std::int64_t maximum) {
    // The last test matters for a maximum near the int64 limit: as a double it rounds up to 2^63,
    // which would pass the comparison and then overflow in the callers' casts. NaN fails the first
    // test, infinity the third.
    return value > 0 && std::trunc(value) == value && value <= static_cast<double>(maximum) && value < 9.2e18;
}

std::string requiredManifestString(const Object& object, const std::string& key) {
    const auto found = object.find(key);
    const auto* text = found == object.end() ? nullptr : found->second.string();
    // An empty string counts as missing, so required text fields are never blank in a parsed
    // payload.
    if (!text || text->empty()) fail("Missing string field: " + key);
    return *text;
}

std::array<std::int64_t, 2> requiredFrameSize(const Object& object, const DesktopPolicyProvider& policyProvider) {
    const auto& limits = policyProvider.policy.manifestCompatibility.actionVersion.limits;
    const auto found = object.find("frameSize");
    const auto* elements = found == object.end() ? nullptr : found->second.array();
    // The size test must come before the indexing below; a third element is refused, not ignored.
    if (!elements || elements->size() != 2) fail("Frame size is invalid");
    const auto* width = (*elements)[0].number();
    const auto* height = (*elements)[1].number();
    if (!width || !height || !isPositiveWholeAtMost(*width, limits.maxFrameWidthPx) ||
        !isPositiveWholeAtMost(*height, limits.maxFrameHeightPx)) {
        fail("Frame size is invalid");
    }
    return {static_cast<std::int64_t>(*width), static_cast<std::int64_t>(*height)};
}

std::int64_t requiredPositiveInt(const Object& object, const std::string& key, std::int64_t maximum) {
    const auto* value = numberAt(object, key);
    if (!value || !isPositiveWholeAtMost(*value, maximum)) fail("Invalid integer field: " + key);
    return static_cast<std::int64_t>(*value);
}

double requiredPositiveNumber(const Object& object, const std::string& key, double maximum) {
    const auto* value = numberAt(object, key);
    // Phrased as the negation of the accepted range so that NaN is refused; testing for "too small
    // or too large" would let it through.
    if (!value || !(*value > 0 && *value <= maximum)) fail("Invalid number field: " + key);
    return *value;
}

std::string requiredFramePathPlaceholder(const std::string& pattern, const DesktopPolicyProvider& policyProvider) {
    for (const auto& placeholder : policyProvider.policy.manifestCompatibility.actionVersion.framePathPlaceholders) {
        // The policy's order decides when a pattern holds several placeholders. An empty one is
        // skipped because it would match everywhere and keep the replacement loop in framePath
        // from advancing.
        if (!placeholder.empty() && pattern.find(placeholder) != std::string::npos) return placeholder;
    }
    fail("Frame path pattern is invalid");
}

}  // namespace

std::string formatFrameNumber(const std::string& placeholder, std::int64_t number) {
    auto digits = std::to_string(number);
    // "%" [ "0" ] [ width ] "d"
    if (placeholder.size() < 2 || placeholder.front() != '%' || placeholder.back() != 'd') return digits;
    const auto format = std::string_view(placeholder).substr(1, placeholder.size() - 2);
    const bool zeroPadded = !format.empty() && format.front() == '0';
    const auto widthText = zeroPadded ? format.substr(1) : format;
    // At most three digits keeps the width to 999 or less, so a placeholder cannot ask for huge
    // padding. No digits at all, as in "%d", gives width 0 and thus no padding.
    if (!std::all_of(widthText.begin(), widthText.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        widthText.size() > 3) {
        return digits;
    }
    std::size_t width = 0;
    for (char c : widthText) width = width * 10 + static_cast<std::size_t>(c - '0');
    // A number wider than the field is kept whole, never cut. Returning here also keeps the
    // unsigned subtraction below from wrapping around.
    if (digits.size() >= width) return digits;
    const auto padding = width - digits.size();
    if (!zeroPadded) return std::string(padding, ' ') + digits;
    // The sign goes before the zeros: -7 with "%04d" has two characters, needs two more and gives
    // "-007".
    if (number < 0) return "-" + std::string(padding, '0') + digits.substr(1);
    return std::string(padding, '0') + digits;
}

ActionVersionManifestPayload ActionVersionManifestPayload::fromJSON(const JSONValue& json,
                                                                    const DesktopPolicyProvider& policyProvider) {
    const auto& compatibility = policyProvider.policy.manifestCompatibility.actionVersion;
    const auto* object = json.object();
    if (!object) fail("Manifest is not an object");

    ActionVersionManifestPayload payload;
    payload.artifactSchemaVersion = requiredManifestString(*object, "artifactSchemaVersion");
    payload.rendererKind = requiredManifestString(*object, "rendererKind");
    payload.rendererVersion = requiredManifestString(*object, "rendererVersion");
    payload.petSchemaVersion = requiredManifestString(*object, "petSchemaVersion");
    payload.runtimeProtocolVersion = requiredManifestString(*object, "runtimeProtocolVersion");
    payload.actionId = requiredManifestString(*object, "actionId");
    payload.actionVersionId = requiredManifestString(*object, "actionVersionId");
    payload.frameFormat = requiredManifestString(*object, "frameFormat");
    payload.frameSize = requiredFrameSize(*object, policyProvider);
    payload.frameCount = requiredPositiveInt(*object, "frameCount", compatibility.limits.maxFrameCount);
    payload.fps = requiredPositiveNumber(*object, "fps", compatibility.limits.maxFps);

    payload.loopType = requiredManifestString(*object, "loopType");
    // Aliases are looked up only for names that are not production types. The replacement is not
    // trusted blindly: validateConstants below checks it, so it has to run after this step.
    if (!contains(compatibility.productionLoopTypes, payload.loopType)) {
        if (const auto alias = compatibility.legacyLoopTypeAliases.find(payload.loopType);
            alias != compatibility.legacyLoopTypeAliases.end()) {
            payload.loopType = alias->second;
        }
    }

    payload.framePathPattern = requiredManifestString(*object, "framePathPattern");
    payload.framePathPlaceholder = requiredFramePathPlaceholder(payload.framePathPattern, policyProvider);
    // "%03d" patterns were written by an exporter that counts from 0.
    payload.frameNumberingBase = contains(compatibility.framePathPlaceholders, "%03d") &&
                                         payload.framePathPattern.find("%03d") != std::string::npos
                                     ? 0
                                     : 1;

    payload.validateConstants(policyProvider);
    if (!policyProvider.isValidActionVersionFramePathPattern(payload.framePathPattern, payload.frameFormat)) {
        fail("Frame path pattern is invalid");
    }
    return payload;
}

// rendererVersion is not compared here; any non-empty value passes.
void ActionVersionManifestPayload::validateConstants(const DesktopPolicyProvider& policyProvider) const {
    const auto& compatibility = policyProvider.policy.manifestCompatibility.actionVersion;
    if (artifactSchemaVersion != compatibility.artifactSchemaVersion || rendererKind != compatibility.rendererKind ||
        petSchemaVersion != compatibility.petSchemaVersion ||
        runtimeProtocolVersion != compatibility.runtimeProtocolVersion) {
        fail("Manifest protocol constants are unsupported");
    }
    if (!contains(compatibility.frameFormats, frameFormat)) fail("Frame format is unsupported");
    if (!contains(compatibility.productionLoopTypes, loopType)) fail("Loop type is unsupported");
}

std::string ActionVersionManifestPayload::framePath(std::int64_t frameIndex) const {
    // A default-built payload has frameCount 0, so it refuses every index.
    if (frameIndex < 1 || frameIndex > frameCount) fail("Frame index is outside manifest range");
    // Callers count from 1 whatever the files do: index 7 becomes number 7 with base 1 and number
    // 6 with base 0.
    const auto number = formatFrameNumber(framePathPlaceholder, frameNumberingBase + frameIndex - 1);
    std::string path;
    std::size_t start = 0;
    for (auto found = framePathPattern.find(framePathPlaceholder); found != std::string::npos;
         found = framePathPattern.find(framePathPlaceholder, start)) {
        // Searching goes on in the pattern, not in the output, so inserted digits are never
        // scanned again. For "frames/%04d.png" and number 7 this appends "frames/" and "0007",
        // start becomes 11, and ".png" is added after the loop.
        path.append(framePathPattern, start, found - start).append(number);
        start = found + framePathPlaceholder.size();
    }
    return path.append(framePathPattern, start, std::string::npos);
}

std::filesystem::path ActionVersionManifestPayload::frameURL(const std::filesystem::path& versionDirectory,
                                                             std::int64_t frameIndex) const {
    // The join keeps versionDirectory only while framePath is relative; an absolute right-hand
    // side would replace it.
    return versionDirectory / framePath(frameIndex);
}

}  // namespace plovtern
