#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plovtern {

// The crypto library refused an operation it should always be able to do (out of memory, a
// provider missing). Never carries key material.
struct CryptoFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The bytes of a text, for the functions below.
std::span<const std::uint8_t> bytesOf(std::string_view text);

// Overwrites key material in a way the optimiser cannot drop.
void secureErase(std::span<std::uint8_t> bytes);

// SHA-256 of bytes in memory (32 bytes).
std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> bytes);

// HKDF with SHA-256 (RFC 5869): extract with salt (empty means HashLen zero bytes), then expand
// with info to outputLength bytes. outputLength must be 1 to 8160 (std::invalid_argument).
std::vector<std::uint8_t> hkdfSHA256(std::span<const std::uint8_t> inputKeyMaterial, std::span<const std::uint8_t> salt,
                                     std::span<const std::uint8_t> info, std::size_t outputLength);

// Bytes from the system's cryptographically secure source; throws CryptoFailure when it has none.
std::vector<std::uint8_t> secureRandomBytes(std::size_t count);

inline constexpr std::size_t aesGCMKeySize = 32;
inline constexpr std::size_t aesGCMNonceSize = 12;
inline constexpr std::size_t aesGCMTagSize = 16;

// An AES-256-GCM sealed box. Its combined form is the nonce, the ciphertext (as long as the
// plaintext), then the tag.
struct AESGCMSealedBox {
    std::array<std::uint8_t, aesGCMNonceSize> nonce{};
    std::vector<std::uint8_t> ciphertext;
    std::array<std::uint8_t, aesGCMTagSize> tag{};

    std::vector<std::uint8_t> combined() const;
    // nullopt when fewer bytes than a nonce and a tag.
    static std::optional<AESGCMSealedBox> fromCombined(std::span<const std::uint8_t> combined);
};

// Seals under a 32-byte key (std::invalid_argument otherwise) with a fresh random nonce, or the
// given one (only for known-answer tests: a nonce must never repeat under one key).
AESGCMSealedBox aes256GCMSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                              std::span<const std::uint8_t> associatedData,
                              std::optional<std::array<std::uint8_t, aesGCMNonceSize>> nonce = std::nullopt);

// The plaintext, or nullopt when the box does not authenticate under this key and associated data.
std::optional<std::vector<std::uint8_t>> aes256GCMOpen(std::span<const std::uint8_t> key, const AESGCMSealedBox& box,
                                                       std::span<const std::uint8_t> associatedData);

}  // namespace plovtern
