#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "director/DirectorPackManifest.hpp"
#include "platform/Bundle.hpp"
#include "platform/Environment.hpp"
#include "platform/JSONValue.hpp"
#include "policy/DesktopPersistenceScope.hpp"

namespace plovtern {

// Where the trusted signing keys are configured. Nothing is built into the program.
inline constexpr std::string_view directorTrustedSigningKeysInfoKey = "YarrinDirectorTrustedSigningKeys";
inline constexpr std::string_view directorTrustedSigningKeysEnvironmentVariable =
    "YARRIN_DIRECTOR_TRUSTED_SIGNING_KEYS";

inline constexpr std::size_t ed25519PublicKeySize = 32;
inline constexpr std::size_t ed25519SignatureSize = 64;

struct DirectorPackTrustedSigningKey {
    // A retired key still verifies; a revoked one fails every manifest that names it.
    enum class Status { active, retired, revoked };

    std::string keyId;
    std::array<std::uint8_t, ed25519PublicKeySize> publicKey{};  // raw form
    Status status = Status::active;
    bool operator==(const DirectorPackTrustedSigningKey&) const = default;
};

std::string_view toString(DirectorPackTrustedSigningKey::Status status);
// The exact raw value ("active", "retired", "revoked"), else nothing.
std::optional<DirectorPackTrustedSigningKey::Status> signingKeyStatusFromString(std::string_view text);

struct DirectorPackTrustedKeyring {
    std::vector<DirectorPackTrustedSigningKey> keys;  // in configuration order, duplicates kept

    // The Info.plist keys, then the environment's. The environment counts only in the development
    // scope: in production anyone who can set a variable for the process could otherwise make it trust
    // their own packs. Never fails; malformed entries are skipped.
    static DirectorPackTrustedKeyring fromLocalConfiguration(const Environment& environment,
                                                             const std::optional<Bundle>& bundle);
    // The same with the scope already known; infoDictionary is the bundle's Info.plist.
    static DirectorPackTrustedKeyring fromConfiguration(const JSONValue& infoDictionary,
                                                        const Environment& environment, DesktopPersistenceScope scope);

    // The first key with exactly this id, so an Info.plist key wins over an environment key.
    const DirectorPackTrustedSigningKey* key(std::string_view keyId) const;

    // One configuration entry ("keyId", "publicKeyBase64", optional "status") to a key, or nothing when
    // the id is empty or the public key is not standard base64 of a 32-byte Ed25519 key. A status other
    // than "active", "retired" or "revoked" (any case) counts as revoked: a key nobody can vouch for
    // must not verify.
    static std::optional<DirectorPackTrustedSigningKey> keyFromEntry(const std::map<std::string, std::string>& entry);
    // "keyId:publicKeyBase64[:status]"; only the first two colons split, empty pieces are dropped.
    static std::optional<DirectorPackTrustedSigningKey> keyFromEnvironmentEntry(std::string_view entry);
};

// Checks a director pack manifest's Ed25519 signature against the trusted keys. Immutable once made, so
// any thread may use it; verification touches nothing on disk but the signature file it reads.
class DirectorPackSignatureVerifier {
public:
    explicit DirectorPackSignatureVerifier(DirectorPackTrustedKeyring keyring) : keyring_(std::move(keyring)) {}

    // The process-wide verifier: keys from the main bundle and the process environment, read once on
    // first use, so later changes to either need a restart.
    static const DirectorPackSignatureVerifier& current();

    const DirectorPackTrustedKeyring& keyring() const { return keyring_; }

    // Throws DesktopBridgeFailure "director_pack_signature_invalid" at the first failed check, or the
    // file system's error when the signature file is there but cannot be read as UTF-8 text.
    // extractedDirectory holds the manifest and the files it names.
    void verify(const DirectorPackManifestPayload& manifest, const JSONValue& rawJSON,
                const std::filesystem::path& extractedDirectory) const;

    // The signed bytes: the raw manifest without its "signature" member, as canonical UTF-8 text.
    static std::string canonicalSignaturePayload(const JSONValue& rawManifest);

private:
    DirectorPackTrustedKeyring keyring_;
};

// The canonical text of a value: no whitespace, object keys in code point order of their composed
// (NFC) form, whole numbers in the 64-bit range as integers, other numbers in their shortest form.
std::string directorStableJSONString(const JSONValue& value);
// A JSON string literal escaping only what JSON requires; "/" and non-ASCII text stay as they are.
std::string jsonStringLiteral(std::string_view text);

}  // namespace plovtern
