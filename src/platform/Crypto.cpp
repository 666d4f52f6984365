/*
 * Wraps OpenSSL's EVP interface for hashing, key derivation, random bytes and AES-256-GCM. The
 * functions share no state: a call builds its own OpenSSL context, and owning pointers free it on
 * return or throw. Sealing yields a box whose combined form is a flat byte string; opening
 * reverses that, splitting the bytes first and then checking the tag. Wrong key sizes and
 * oversized GCM inputs raise std::invalid_argument, refusals by the library raise CryptoFailure,
 * and a box that fails to authenticate comes back as nullopt.
 */
#include "platform/Crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace plovtern {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newCipherContext() {
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!context) throw CryptoFailure("AES-GCM context unavailable");
    return context;
}

// EVP update calls take an int length, so a plain cast of a larger size could turn negative.
// 2147483647 bytes pass; one more throws.
int checkedLength(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) throw std::invalid_argument("input too large for AES-GCM");
    return static_cast<int>(size);
}

// EVP receives the key as a bare pointer with no length, so a shorter span would be read past its
// end. Seal and open both call this before touching the key.
void checkKey(std::span<const std::uint8_t> key) {
    if (key.size() != aesGCMKeySize) throw std::invalid_argument("AES-256-GCM needs a 32-byte key");
}

// OpenSSL takes non-const pointers for input parameters; it does not write through them.
void* mutableBytes(std::span<const std::uint8_t> bytes) {
    return const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

// The span borrows the text's storage, so the text must outlive it.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void secureErase(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> digest(32);
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        throw CryptoFailure("SHA-256 digest failed");
    }
    return digest;
}

std::vector<std::uint8_t> hkdfSHA256(std::span<const std::uint8_t> inputKeyMaterial, std::span<const std::uint8_t> salt,
                                     std::span<const std::uint8_t> info, std::size_t outputLength) {
    // HKDF numbers its output blocks with one byte starting at 1, which leaves 255 blocks of 32
    // bytes: 8160 in total.
    if (outputLength == 0 || outputLength > 255 * 32) {
        throw std::invalid_argument("HKDF-SHA256 output length must be 1 to 8160 bytes");
    }
    const std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
    if (!kdf) throw CryptoFailure("HKDF unavailable");
    const std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf.get()),
                                                                            EVP_KDF_CTX_free);
    if (!context) throw CryptoFailure("HKDF context unavailable");

    // OSSL_PARAM entries store pointers, not copies, so this array and the input spans must stay
    // alive until the derive call returns. The length 0 passed below makes OpenSSL measure the
    // string itself.
    char digest[] = "SHA256";
    // A one-byte stand-in keeps the pointer valid for empty key material; the length is still zero.
    static const std::uint8_t empty = 0;
    std::vector<OSSL_PARAM> params;
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
    params.push_back(OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, inputKeyMaterial.empty() ? const_cast<std::uint8_t*>(&empty) : mutableBytes(inputKeyMaterial),
        inputKeyMaterial.size()));
    // Leaving the salt out means HashLen zero bytes, which HMAC treats exactly as an empty salt.
    if (!salt.empty()) {
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableBytes(salt), salt.size()));
    }
    if (!info.empty()) {
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutableBytes(info), info.size()));
    }
    // OpenSSL walks the array until this end marker, so it has to be pushed last.
    params.push_back(OSSL_PARAM_construct_end());

    std::vector<std::uint8_t> output(outputLength);
    if (EVP_KDF_derive(context.get(), output.data(), output.size(), params.data()) != 1) {
        // A failed derivation may have written part of the key, so the buffer is wiped before it
        // is freed.
        OPENSSL_cleanse(output.data(), output.size());
        throw CryptoFailure("HKDF-SHA256 derivation failed");
    }
    return output;
}

std::vector<std::uint8_t> secureRandomBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // The range test comes first so that the cast to int cannot overflow. A count of zero skips
    // the generator and returns an empty vector.
    if (count > static_cast<std::size_t>(INT_MAX) || (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)) {
        throw CryptoFailure("secure random bytes unavailable");
    }
    return bytes;
}

std::vector<std::uint8_t> AESGCMSealedBox::combined() const {
    std::vector<std::uint8_t> bytes;
    // The tag goes last, where fromCombined looks for it. A 5-byte ciphertext gives 12 + 5 + 16 =
    // 33 bytes.
    bytes.reserve(nonce.size() + ciphertext.size() + tag.size());
    bytes.insert(bytes.end(), nonce.begin(), nonce.end());
    bytes.insert(bytes.end(), ciphertext.begin(), ciphertext.end());
    bytes.insert(bytes.end(), tag.begin(), tag.end());
    return bytes;
}

std::optional<AESGCMSealedBox> AESGCMSealedBox::fromCombined(std::span<const std::uint8_t> combined) {
    // This guards the iterator arithmetic below. 27 bytes are refused, and 28 give a box with an
    // empty ciphertext. With 40 bytes the nonce is 0 to 11, the ciphertext 12 to 23 and the tag 24
    // to 39. Nothing is authenticated here; that is left to aes256GCMOpen.
    if (combined.size() < aesGCMNonceSize + aesGCMTagSize) return std::nullopt;
    AESGCMSealedBox box;
    std::copy_n(combined.begin(), aesGCMNonceSize, box.nonce.begin());
    box.ciphertext.assign(combined.begin() + aesGCMNonceSize, combined.end() - aesGCMTagSize);
    std::copy_n(combined.end() - aesGCMTagSize, aesGCMTagSize, box.tag.begin());
    return box;
}

AESGCMSealedBox aes256GCMSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                              std::span<const std::uint8_t> associatedData,
                              std::optional<std::array<std::uint8_t, aesGCMNonceSize>> nonce) {
    checkKey(key);
    AESGCMSealedBox box;
    if (nonce) {
        box.nonce = *nonce;
    } else if (RAND_bytes(box.nonce.data(), static_cast<int>(box.nonce.size())) != 1) {
        throw CryptoFailure("secure random bytes unavailable");
    }
    box.ciphertext.resize(plaintext.size());

    const CipherContext context = newCipherContext();
    int length = 0;
    // The cipher is chosen first, then the nonce length, and the key and nonce come last, because
    // the length must be settled before the nonce is read.
    bool sealed = EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(aesGCMNonceSize),
                                      nullptr) == 1 &&
                  EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), box.nonce.data()) == 1;
    // A null output pointer marks the input as associated data: it is authenticated but not
    // encrypted. It must go in before the plaintext.
    if (sealed && !associatedData.empty()) {
        sealed = EVP_EncryptUpdate(context.get(), nullptr, &length, associatedData.data(),
                                   checkedLength(associatedData.size())) == 1;
    }
    if (sealed && !plaintext.empty()) {
        sealed = EVP_EncryptUpdate(context.get(), box.ciphertext.data(), &length, plaintext.data(),
                                   checkedLength(plaintext.size())) == 1;
    }
    // GCM writes nothing at the end; the scratch block only keeps the output pointer valid.
    std::array<std::uint8_t, 16> scratch{};
    // The tag exists only once the final call has run, so the order of these two calls matters.
    sealed = sealed && EVP_EncryptFinal_ex(context.get(), scratch.data(), &length) == 1 &&
             EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(aesGCMTagSize),
                                 box.tag.data()) == 1;
    if (!sealed) throw CryptoFailure("AES-256-GCM encryption failed");
    return box;
}

std::optional<std::vector<std::uint8_t>> aes256GCMOpen(std::span<const std::uint8_t> key, const AESGCMSealedBox& box,
                                                       std::span<const std::uint8_t> associatedData) {
    checkKey(key);
    std::vector<std::uint8_t> plaintext(box.ciphertext.size());
    const CipherContext context = newCipherContext();
    int length = 0;
    // A failure in this setup says nothing about the box, so it throws instead of returning
    // nullopt, which callers read as a failed authentication.
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(aesGCMNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), box.nonce.data()) != 1) {
        throw CryptoFailure("AES-256-GCM decryption unavailable");
    }
    bool opened = true;
    if (!associatedData.empty()) {
        opened = EVP_DecryptUpdate(context.get(), nullptr, &length, associatedData.data(),
                                   checkedLength(associatedData.size())) == 1;
    }
    if (opened && !box.ciphertext.empty()) {
        // These bytes are not yet verified, so they stay in the local buffer until the final call
        // succeeds.
        opened = EVP_DecryptUpdate(context.get(), plaintext.data(), &length, box.ciphertext.data(),
                                   checkedLength(box.ciphertext.size())) == 1;
    }
    // The expected tag must be set before the final call, which compares against it. The control
    // call takes a mutable pointer but just reads the tag here.
    opened = opened && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(aesGCMTagSize),
                                           const_cast<std::uint8_t*>(box.tag.data())) == 1;
    // The tag is checked here; nothing decrypted may be released before it passes.
    std::array<std::uint8_t, 16> scratch{};
    opened = opened && EVP_DecryptFinal_ex(context.get(), scratch.data(), &length) == 1;
    if (!opened) {
        // A forged or damaged box still decrypts to something, so that output is wiped rather than
        // left in freed memory.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::nullopt;
    }
    return plaintext;
}

}  // namespace plovtern
