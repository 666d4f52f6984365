/*
 * Makes, reads, prints and hashes 128-bit UUIDs. random() fills the sixteen bytes from the kernel
 * and then stamps the version and variant bits, throwing if the kernel call fails. parse() takes
 * only the 36-character hyphenated form and answers nullopt for anything else. Both printed forms
 * share one formatter and differ only in the digit table passed to it.
 */
#include "platform/UUID.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace plovtern {
namespace {

constexpr bool isHyphenPosition(std::size_t position) {
    return position == 8 || position == 13 || position == 18 || position == 23;
}

int hexValue(char character) {
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    if (character >= 'a' && character <= 'f') {
        return character - 'a' + 10;
    }
    if (character >= 'A' && character <= 'F') {
        return character - 'A' + 10;
    }
    return -1;
}

// Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where parse()
// demands them, so either form reads back to the same bytes.
std::string format(const UUID& uuid, const char* digits) {
    std::string text;
    text.reserve(36);
    for (std::size_t index = 0; index < uuid.bytes.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text.push_back('-');
        }
        text.push_back(digits[uuid.bytes[index] >> 4]);
        text.push_back(digits[uuid.bytes[index] & 0x0F]);
    }
    return text;
}

}  // namespace

UUID UUID::random() {
    UUID uuid;
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked, so each round asks for the rest, starting at
    // filled.
    while (filled < uuid.bytes.size()) {
        const ssize_t got = ::getrandom(uuid.bytes.data() + filled, uuid.bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
    // Must follow the fill, which would overwrite these bits. A random 0xAB becomes 0x4B here, and
    // 0xFF in byte 8 becomes 0xBF.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    UUID uuid;
    std::size_t nibble = 0;
    for (std::size_t position = 0; position < text.size(); ++position) {
        if (isHyphenPosition(position)) {
            if (text[position] != '-') {
                return std::nullopt;
            }
            continue;
        }
        const int value = hexValue(text[position]);
        if (value < 0) {
            return std::nullopt;
        }
        std::uint8_t& byte = uuid.bytes[nibble / 2];
        // The first digit of a pair sets the high half and the second is or-ed in: "A7" gives
        // 0xA0, then 0xA7. nibble counts digits without hyphens, so the index stays below 16.
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
        ++nibble;
    }
    return uuid;
}

std::string UUID::uuidString() const { return format(*this, "0123456789ABCDEF"); }

std::string UUID::lowercasedString() const { return format(*this, "0123456789abcdef"); }

}  // namespace plovtern

std::size_t std::hash<plovtern::UUID>::operator()(const plovtern::UUID& uuid) const noexcept {
    // The bytes are already uniformly random for generated UUIDs; FNV-1a keeps parsed ones spread too.
    std::size_t hash = 1469598103934665603ULL;
    for (const std::uint8_t byte : uuid.bytes) {
        hash = (hash ^ byte) * 1099511628211ULL;
    }
    return hash;
}
