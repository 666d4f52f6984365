/*
 * Streams a file through an OpenSSL digest context and turns raw digest bytes into hex text. The
 * hashing keeps its descriptor, context and buffer local to the call, so separate calls share none
 * of them. Library setup stands apart and takes effect once per process.
 */
#include "platform/SHA256.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace plovtern {

namespace fs = std::filesystem;

std::vector<std::uint8_t> sha256OfFile(const fs::path& file) {
    // Closes the descriptor on every way out, the throws below included; a failed open leaves -1,
    // which is not closed.
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0) ::close(fd);
        }
    } const opened{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    const int descriptor = opened.fd;
    if (descriptor < 0) {
        throw fs::filesystem_error("cannot open file", file, std::error_code(errno, std::generic_category()));
    }
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 digest unavailable");
    }
    std::array<unsigned char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
        if (count < 0) {
            // A signal that interrupts the read before any data arrives is no failure: the same
            // read is tried again.
            if (errno == EINTR) continue;
            throw fs::filesystem_error("cannot read file", file, std::error_code(errno, std::generic_category()));
        }
        if (count == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) != 1) {
            throw std::runtime_error("SHA-256 digest failed");
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    // The buffer has room for the largest digest OpenSSL makes; only the 32 bytes SHA-256 wrote
    // are returned.
    return {digest.begin(), digest.begin() + length};
}

std::string lowercaseHex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const auto byte : bytes) {
        // High half first: 0xa3 gives "a", then "3".
        hex.push_back(hexDigits[byte >> 4]);
        hex.push_back(hexDigits[byte & 0x0f]);
    }
    return hex;
}

void initializeHashingLibrary() {
    // A static local is initialised once, even when several threads arrive together.
    static const bool initialized = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
    (void)initialized;
}

}  // namespace plovtern
