/*
 * Stores the hit-test masks of a sequence's frames in a compact binary file and loads them back
 * without decoding the images. The makePayload overloads collect one mask per frame and pass them
 * to payloadOf, which checks them and adds the manifest's SHA-256; write then lays the payload
 * out, and read takes the same fields in the same order. The fields carry no tags, so write and
 * read have to change together. The failure code tells the cases apart: a payload that cannot be
 * built or written, a damaged file, or a file that does not fit the given sequence.
 */
#include "animation/ActionFrameGeometryCache.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "animation/ActionFrameDecoder.hpp"
#include "localcache/ActionVersionCachePaths.hpp"
#include "platform/FileSystem.hpp"
#include "platform/SHA256.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

namespace fs = std::filesystem;

// String lengths are stored in 16 bits, so a string may take at most 65,535 bytes.
constexpr std::size_t maxStringByteCount = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t maxU32 = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void failPayload(const char* message) { throw DesktopBridgeFailure("frame_geometry_invalid", message); }
[[noreturn]] void failCache(const char* message) {
    throw DesktopBridgeFailure("frame_geometry_cache_invalid", message);
}
[[noreturn]] void failMismatch() {
    throw DesktopBridgeFailure("frame_geometry_cache_mismatch",
                               "Action frame geometry cache does not match action version");
}

constexpr const char* cannotBePrepared = "Action frame geometry cannot be prepared";
// Raised by write under the payload code and by read under the cache code, so only the code tells
// the two sides apart.
constexpr const char* stringIsInvalid = "Action frame geometry string is invalid";
constexpr const char* dimensionsDoNotMatch = "Action frame geometry dimensions do not match";

// The sentinel written for a mask without visible pixels.
std::array<std::int32_t, 4> emptyRectSentinel(const DesktopPolicyProvider& policyProvider) {
    // read never compares against this value: it takes a rectangle as real when x and y are at
    // least 0 and both sides at least 1. A sentinel from the policy has to fail that test, as the
    // fallback does with x = -1.
    const auto& sentinel = policyProvider.policy.frameGeometry.rectEncoding.emptySentinel;
    if (sentinel.size() != 4) return {-1, -1, 0, 0};
    return {sentinel[0], sentinel[1], sentinel[2], sentinel[3]};
}

// Both payloadOf and read hash the file at this path, so the stored digest and the one it is
// checked against come from the same place.
fs::path manifestURL(const ActionFrameSequence& sequence, const DesktopPolicyProvider& policyProvider) {
    return appendingPathComponent(sequence.actionVersionDirectory,
                                  policyProvider.policy.cache.actionVersionManifestFileName);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isStrictUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // low and high narrow only the second byte, where the forbidden ranges show. E0 80 80 is
        // overlong and fails because 80 is below A0; ED A0 80 would be the surrogate U+D800 and
        // fails because A0 is above 9F.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            // Stray continuation bytes end up here, as do C0 and C1, which could only start
            // overlong forms, and F5 and above, which lie past U+10FFFF.
            return false;
        }
        // i is below the size here, so the subtraction cannot wrap; a character cut off by the end
        // of the text fails.
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto continuation = static_cast<unsigned char>(text[i + k]);
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (continuation < min || continuation > max) return false;
        }
        i += length;
    }
    return true;
}

// Little-endian writer into one buffer.
class ByteWriter {
public:
    void bytes(std::string_view data) { buffer_.append(data); }
    void bytes(const std::vector<std::uint8_t>& data) {
        buffer_.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    void u8(std::uint8_t value) { buffer_.push_back(static_cast<char>(value)); }
    void u16(std::uint16_t value) { little(value, 2); }
    void u32(std::uint32_t value) { little(value, 4); }
    void i32(std::int32_t value) { little(static_cast<std::uint32_t>(value), 4); }
    void string(const std::string& text) {
        // The cast would cut a longer length short and shift everything after it, so write checks
        // each string against maxStringByteCount first.
        u16(static_cast<std::uint16_t>(text.size()));
        bytes(text);
    }
    const std::string& buffer() const { return buffer_; }

private:
    void little(std::uint64_t value, int count) {
        // The lowest byte goes first whatever the machine's own byte order: 0x0102 as two bytes
        // becomes 02 01.
        for (int i = 0; i < count; ++i) buffer_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    std::string buffer_;
};

// Consumes the file front to back; running out of bytes is "truncated".
class ByteReader {
public:
    // Keeps only a view, so the file's contents must outlive the reader and the views that bytes()
    // returns.
    explicit ByteReader(std::string_view data) : data_(data) {}

    std::size_t remaining() const { return data_.size(); }
    std::string_view bytes(std::size_t count) {
        // Every other read goes through this check, so a length taken from the file cannot reach
        // past its end.
        if (count > data_.size()) failCache("Action frame geometry cache is truncated");
        const auto taken = data_.substr(0, count);
        data_.remove_prefix(count);
        return taken;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(little(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(little(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::string string() { return std::string(bytes(u16())); }

private:
    std::uint64_t little(std::size_t count) {
        const auto taken = bytes(count);
        std::uint64_t value = 0;
        // Without the step through unsigned char, a byte of 0x80 or more could be sign-extended
        // and set all the higher bits.
        for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t{static_cast<unsigned char>(taken[i])} << (8 * i);
        return value;
    }
    std::string_view data_;
};

// A rectangle coordinate rounded half away from zero; one that no 32-bit field can hold cannot be written.
std::int32_t rectCoordinate(double value) {
    const double rounded = std::round(value);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(rounded >= std::numeric_limits<std::int32_t>::min() && rounded <= std::numeric_limits<std::int32_t>::max())) {
        failPayload(dimensionsDoNotMatch);
    }
    return static_cast<std::int32_t>(rounded);
}

// The payload of a sequence from the masks its frameCount frames gave, in frame order.
ActionFrameGeometryCachePayload payloadOf(const std::optional<std::string>& petId, const ActionFrameSequence& sequence,
                                          std::size_t frameCount, std::vector<PetFrameHitTestMask> masks,
                                          const DesktopPolicyProvider& policyProvider) {
    // The callers drop frames that gave no mask, which would shift the later masks to wrong frame
    // numbers. A count below frameCount reveals such a gap, and the whole payload is refused.
    if (frameCount != sequence.frameURLs.size() || masks.size() != frameCount || masks.empty()) {
        failPayload(cannotBePrepared);
    }
    // The file holds one width and height for all its frames, so every mask has to share the first
    // one's size.
    const auto width = masks.front().width;
    const auto height = masks.front().height;
    for (const auto& mask : masks) {
        if (mask.width != width || mask.height != height) failPayload(cannotBePrepared);
    }

    ActionFrameGeometryCachePayload payload;
    // An id given by the caller wins over the one in the folder path; the result may still be
    // empty when the path names no pet.
    payload.petId = petId ? petId : ActionFrameGeometryCache::inferredPetId(sequence.actionVersionDirectory);
    payload.actionId = sequence.actionId;
    payload.actionVersionId = sequence.actionVersionId;
    // Ties the payload to the manifest as it is on disk now; once the manifest changes, read
    // reports a mismatch.
    payload.manifestSHA256 = sha256OfFile(manifestURL(sequence, policyProvider));
    payload.frameCount = static_cast<std::int64_t>(masks.size());
    payload.frameWidth = width;
    payload.frameHeight = height;
    // Moved last, because the frame count above is taken from masks.
    payload.frameMasks = std::move(masks);
    return payload;
}

}  // namespace

ActionFrameTrackGeometry ActionFrameGeometryCachePayload::trackGeometry() const {
    std::map<std::int64_t, PetFrameHitTestMask> masks;
    // Payload masks are in frame order from position 0, while the geometry is keyed from 1, so
    // frameMasks[0] becomes frame 1.
    std::int64_t index = 1;
    for (const auto& mask : frameMasks) masks.emplace(index++, mask);
    return ActionFrameTrackGeometry(std::move(masks));
}

ActionFrameGeometryCachePayload ActionFrameGeometryCache::makePayload(
    const std::optional<std::string>& petId, const ActionFrameSequence& sequence,
    const std::optional<std::vector<ActionFrame>>& frames, const DesktopPolicyProvider& policyProvider) {
    // Full size, one frame at a time: only the mask of each is kept.
    if (!frames) return makePayload(petId, sequence, ConcurrentFrameMaskDecoder(nullptr, 1), policyProvider);
    // A mask the frame already carries is reused, and only frames without one have theirs computed
    // from the image. A frame that yields neither adds nothing here, which payloadOf then notices
    // by the count.
    std::vector<PetFrameHitTestMask> masks;
    for (const auto& frame : *frames) {
        if (frame.hitTestMask) {
            masks.push_back(*frame.hitTestMask);
        } else if (frame.image) {
            if (auto mask = PetFrameHitTestMask::fromImage(*frame.image, policyProvider)) {
                masks.push_back(std::move(*mask));
            }
        }
    }
    return payloadOf(petId, sequence, frames->size(), std::move(masks), policyProvider);
}

ActionFrameGeometryCachePayload ActionFrameGeometryCache::makePayload(const std::optional<std::string>& petId,
                                                                      const ActionFrameSequence& sequence,
                                                                      const ConcurrentFrameMaskDecoder& decoder,
                                                                      const DesktopPolicyProvider& policyProvider) {
    std::vector<PetFrameHitTestMask> masks;
    for (auto& mask : decoder.decodeMasks(sequence, policyProvider)) {
        if (mask) masks.push_back(std::move(*mask));
    }
    return payloadOf(petId, sequence, sequence.frameURLs.size(), std::move(masks), policyProvider);
}

void ActionFrameGeometryCache::write(const ActionFrameGeometryCachePayload& payload, const fs::path& fileURL,
                                     const DesktopPolicyProvider& policyProvider) {
    const auto& format = policyProvider.policy.frameGeometry;
    // An absent pet id is stored as an empty string, so unlike the two action ids it may be empty.
    const std::string petId = payload.petId.value_or("");
    for (const auto* text : {&petId, &payload.actionId, &payload.actionVersionId}) {
        if (text->size() > maxStringByteCount) failPayload(stringIsInvalid);
    }
    if (payload.actionId.empty() || payload.actionVersionId.empty()) failPayload(stringIsInvalid);
    // What the layout cannot express would give a file that no reader accepts.
    if (payload.manifestSHA256.size() != static_cast<std::size_t>(format.manifestDigest.byteCount) ||
        payload.frameMasks.empty() || payload.frameCount != static_cast<std::int64_t>(payload.frameMasks.size()) ||
        static_cast<std::uint64_t>(payload.frameCount) > maxU32) {
        failPayload(cannotBePrepared);
    }
    if (payload.frameWidth < 1 || payload.frameHeight < 1 || static_cast<std::uint64_t>(payload.frameWidth) > maxU32 ||
        static_cast<std::uint64_t>(payload.frameHeight) > maxU32) {
        failPayload(dimensionsDoNotMatch);
    }
    const auto pixelCount =
        static_cast<std::uint64_t>(payload.frameWidth) * static_cast<std::uint64_t>(payload.frameHeight);
    // One bit per pixel, rounded up to whole bytes: 10 by 10 pixels need (100 + 7) / 8 = 13 bytes.
    // Both sides fit in 32 bits by now, so the 64-bit product cannot overflow.
    const std::uint64_t bitsetByteCount = (pixelCount + 7) / 8;
    if (bitsetByteCount > maxU32) failPayload(dimensionsDoNotMatch);

    ByteWriter out;
    out.bytes(format.magic);
    out.u16(static_cast<std::uint16_t>(format.schemaVersion));
    // Stored so that read refuses the file once the policy's threshold has changed.
    out.u8(format.alphaThreshold);
    out.string(petId);
    out.string(payload.actionId);
    out.string(payload.actionVersionId);
    // Has no length prefix: read takes as many bytes as the policy's digest size, which was
    // checked against this digest above.
    out.bytes(payload.manifestSHA256);
    out.u32(static_cast<std::uint32_t>(payload.frameCount));
    out.u32(static_cast<std::uint32_t>(payload.frameWidth));
    out.u32(static_cast<std::uint32_t>(payload.frameHeight));

    const auto sentinel = emptyRectSentinel(policyProvider);
    for (const auto& mask : payload.frameMasks) {
        // The records do not repeat the frame size, so a mask of another size could not be told
        // apart when read. Failing this late is harmless to the file on disk, since everything is
        // still in the buffer.
        if (mask.width != payload.frameWidth || mask.height != payload.frameHeight ||
            mask.visibilityBitsetStorage.size() != bitsetByteCount) {
            failPayload(dimensionsDoNotMatch);
        }
        if (const auto& rect = mask.occupiedRect) {
            out.i32(rectCoordinate(rect->origin.x));
            out.i32(rectCoordinate(rect->origin.y));
            out.i32(rectCoordinate(rect->size.width));
            out.i32(rectCoordinate(rect->size.height));
        } else {
            for (const auto value : sentinel) out.i32(value);
        }
        // Follows from the frame size, yet is stored with each record so that read can check it. A
        // 10 by 10 frame takes 16 bytes of rectangle, 4 of length and 13 of bits, 33 in all.
        out.u32(static_cast<std::uint32_t>(bitsetByteCount));
        out.bytes(mask.visibilityBitsetStorage);
    }

    // The disk is touched only from here on, when the whole layout has passed its checks.
    fs::create_directories(fileURL.parent_path());
    writeAtomically(fileURL, out.buffer());
}

ActionFrameTrackGeometry ActionFrameGeometryCache::read(const ActionFrameSequence& sequence, const fs::path& fileURL,
                                                        const std::optional<std::string>& expectedPetId,
                                                        const DesktopPolicyProvider& policyProvider) {
    const auto& format = policyProvider.policy.frameGeometry;
    // Has to stay alive to the end of the function, because the reader, digest and bits are views
    // into it.
    const std::string contents = readFile(fileURL);
    ByteReader in(contents);

    constexpr const char* invalid = "Action frame geometry cache is invalid";
    if (in.bytes(format.magic.size()) != format.magic) failCache(invalid);
    if (in.u16() != format.schemaVersion) failCache(invalid);
    if (in.u8() != format.alphaThreshold) failCache(invalid);

    auto petId = in.string();
    auto actionId = in.string();
    auto actionVersionId = in.string();
    for (const auto* text : {&petId, &actionId, &actionVersionId}) {
        if (!isStrictUTF8(*text)) failCache(stringIsInvalid);
    }
    if (actionId.empty() || actionVersionId.empty()) failCache(stringIsInvalid);

    // A negative count from the policy would turn into a huge size when cast, so it is raised to 0
    // first.
    const auto digest = in.bytes(static_cast<std::size_t>(std::max<std::int64_t>(format.manifestDigest.byteCount, 0)));
    const std::uint32_t frameCount = in.u32();
    const std::uint32_t width = in.u32();
    const std::uint32_t height = in.u32();

    // Who the file belongs to is settled before any frame record is read.
    if (actionId != sequence.actionId || actionVersionId != sequence.actionVersionId) failMismatch();
    // The caller's id comes first, then the one from the folder path. When neither exists, the
    // stored pet id is not checked.
    const auto owner = expectedPetId ? expectedPetId : inferredPetId(sequence.actionVersionDirectory);
    if (owner && *owner != petId) failMismatch();
    // Hashing reads the manifest from disk, so it waits until the cheaper id comparisons have
    // passed.
    const auto manifestDigest = sha256OfFile(manifestURL(sequence, policyProvider));
    if (std::string_view(reinterpret_cast<const char*>(manifestDigest.data()), manifestDigest.size()) != digest) {
        failMismatch();
    }
    if (width == 0 || height == 0) failMismatch();
    if (frameCount != sequence.frameURLs.size()) failMismatch();
    // Never written: the writer refuses a payload without frames.
    if (frameCount == 0) failCache(invalid);

    // Widened before multiplying, as 70,000 by 70,000 pixels already exceed 32 bits.
    const std::uint64_t expectedBitsetByteCount = (std::uint64_t{width} * height + 7) / 8;
    std::map<std::int64_t, PetFrameHitTestMask> masks;
    for (std::uint32_t frame = 1; frame <= frameCount; ++frame) {
        // One read per statement, in the order write uses, because each call moves the reader
        // forward.
        const std::int32_t x = in.i32();
        const std::int32_t y = in.i32();
        const std::int32_t rectWidth = in.i32();
        const std::int32_t rectHeight = in.i32();
        const std::uint32_t bitsetByteCount = in.u32();
        if (bitsetByteCount != expectedBitsetByteCount) failCache("Action frame geometry bitset size is invalid");
        // Checked against what the file holds before anything is allocated for it.
        const auto bits = in.bytes(bitsetByteCount);
        std::vector<std::uint8_t> bitset(bits.begin(), bits.end());
        std::optional<PetFrameHitTestMask> mask;
        if (x >= 0 && y >= 0 && rectWidth >= 1 && rectHeight >= 1) {
            // The stored rectangle saves scanning the bitset.
            mask = PetFrameHitTestMask{width, height, std::move(bitset),
                                       Rect{{static_cast<double>(x), static_cast<double>(y)},
                                            {static_cast<double>(rectWidth), static_cast<double>(rectHeight)}}};
        } else {
            // Reached for the empty sentinel, where no usable rectangle is stored and the mask has
            // to be made from the bits alone. This is also the only branch that can leave mask
            // empty for the check below.
            mask = PetFrameHitTestMask::fromBitset(width, height, std::move(bitset));
        }
        if (!mask) failCache("Action frame geometry mask is invalid");
        masks.emplace(frame, std::move(*mask));
    }
    // The frame count and bitset sizes fix the file's exact length, so leftover bytes mean that
    // the layout is not the expected one.
    if (in.remaining() != 0) failCache("Action frame geometry cache has trailing data");
    // The union of the masks is not stored in the file; this constructor computes it again.
    return ActionFrameTrackGeometry(std::move(masks));
}

std::optional<std::string> ActionFrameGeometryCache::inferredPetId(const fs::path& actionVersionDirectory) {
    std::vector<std::string> components;
    // Normalizing first keeps "." and ".." from counting as folders, and the empty component left
    // by a trailing slash is skipped.
    for (const auto& component : actionVersionDirectory.lexically_normal()) {
        if (!component.empty()) components.push_back(component.string());
    }
    // Searches from the end, and the last folder named "actions" decides even when it gives no id.
    // For /cache/cat/actions/wave/v1 the components are "/", cache, cat, actions, wave and v1: i
    // is 3, 6 - 3 leaves the required 3, and the answer is cat.
    for (std::size_t i = components.size(); i-- > 0;) {
        if (components[i] != "actions") continue;
        // The layout is <pet>/actions/<action>/<version>; the root folder is nobody's pet.
        if (i == 0 || components.size() - i < 3 || components[i - 1] == "/") return std::nullopt;
        return components[i - 1];
    }
    return std::nullopt;
}

}  // namespace plovtern
