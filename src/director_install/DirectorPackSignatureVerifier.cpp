/*
 * Decides whether a pack manifest was signed with an Ed25519 key this client accepts. The raw
 * JSON, without its signature member, is rewritten as deterministic text; the digest of that text
 * is compared with the manifest's claim, and the signature is then verified over the same text.
 * Accepted keys come from the bundle's info dictionary and, in the development scope, from the
 * environment, and the shared verifier gathers them once. The text must match the signer's byte
 * for byte, so changing key order, number format or escaping would make valid signatures fail.
 */
#include "director_install/DirectorPackSignatureVerifier.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <system_error>

#include "platform/Base64.hpp"
#include "platform/Crypto.hpp"
#include "platform/DoubleFormat.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Log.hpp"
#include "platform/SHA256.hpp"
#include "platform/Text.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

// Shared by the refusals raised through signatureFailure, so callers tell them apart by message
// and details. File system and crypto library errors travel as other exception types.
constexpr std::string_view signatureFailureCode = "director_pack_signature_invalid";

DesktopBridgeFailure signatureFailure(std::string message, std::optional<JSONValue> details = std::nullopt) {
    return DesktopBridgeFailure(std::string(signatureFailureCode), std::move(message), std::move(details));
}

JSONValue detail(const char* name, const std::string& value) { return JSONValue(JSONValue::Object{{name, value}}); }

struct PublicKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using PublicKeyHandle = std::unique_ptr<EVP_PKEY, PublicKeyDeleter>;

// Returns null for a wrong length or for bytes OpenSSL refuses. Besides verification, keyFromEntry
// uses it to test a configured key before accepting it.
PublicKeyHandle ed25519PublicKey(std::span<const std::uint8_t> raw) {
    if (raw.size() != ed25519PublicKeySize) return nullptr;
    PublicKeyHandle key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    // A refused key leaves its reason on this thread's error queue; nobody reads it.
    if (!key) ERR_clear_error();
    return key;
}

// False means that the key, the signature length or the signature itself is unacceptable. An
// exception means that OpenSSL could not do the work, which says nothing about the signature.
bool ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
    const PublicKeyHandle key = ed25519PublicKey(publicKey);
    if (!key || signature.size() != ed25519SignatureSize) return false;
    const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context) throw CryptoFailure("EVP_MD_CTX_new failed");
    // Ed25519 hashes internally: no digest is named, and the message goes in one piece.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        ERR_clear_error();
        throw CryptoFailure("Ed25519 verification could not start");
    }
    const int result =
        EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size());
    // Only 1 means a match; 0 and negative results both count as a refusal. Clearing the queue
    // keeps this failure from being read as the cause of a later, unrelated OpenSSL error on the
    // thread.
    if (result != 1) ERR_clear_error();
    return result == 1;
}

bool isASCII(std::string_view text) {
    // The cast matters where char is signed: the byte 0xC3 would be -61 there and pass as smaller
    // than 0x80.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The canonical composition of a key, for ordering only: the key itself is written as it stands.
std::string composed(const std::string& text) {
    // ASCII text is already in composed form, so the usual keys never need ICU.
    if (isASCII(text)) return text;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // If ICU fails, the key is ordered by its own bytes instead of aborting; the same holds for a
    // failure in the normalization below.
    if (U_FAILURE(status) || nfc == nullptr) return text;
    const icu::UnicodeString normalized = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return text;
    std::string result;
    normalized.toUTF8String(result);
    return result;
}

void appendNumber(std::string& out, double number) {
    // JSON has no spelling for these; the writer's convention is null. A parsed manifest never holds one.
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    constexpr double lowest = -9223372036854775808.0;  // -2^63
    constexpr double limit = 9223372036854775808.0;    // 2^63
    // Whole numbers are written without a fraction, so 3.0 gives "3" and -0.0 gives "0". The upper
    // bound is exclusive because 2^63 itself does not fit a signed 64-bit integer, and converting
    // it would be undefined.
    if (std::round(number) == number && number >= lowest && number < limit) {
        out += std::to_string(static_cast<std::int64_t>(number));
        return;
    }
    // Non-integral numbers are below 2^52 in magnitude, where this is plain decimal from 1e-4 up and
    // "1e-05" style below. Whole numbers past the 64-bit range get its exponent form ("1e+19").
    out += formatDouble(number);
}

// Escapes only what JSON requires: the quote, the backslash and control characters. Slashes and
// non-ASCII text are written as they stand, and an escaper that treated them differently would
// change the signed text.
void appendStringLiteral(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Byte by byte is scalar by scalar here: UTF-8 continuation and lead bytes are never below 0x80.
    for (const char c : text) {
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default: {
                // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is
                // signed and be taken for control characters.
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20) {
                    out += "\\u00";
                    out += hex[byte >> 4];
                    out += hex[byte & 0xF];
                } else {
                    out += c;
                }
            }
        }
    }
    out += '"';
}

// Writes a value without any whitespace, calling itself for nested values. Arrays keep their order
// because it carries meaning, while object members are sorted. So {"b": [1, 2], "a": true} becomes
// {"a":true,"b":[1,2]}. Each dereference is valid because the kind has just been tested.
void appendStable(std::string& out, const JSONValue& value) {
    switch (value.kind()) {
        case JSONValue::Kind::string:
            appendStringLiteral(out, *value.string());
            return;
        case JSONValue::Kind::number:
            appendNumber(out, *value.number());
            return;
        case JSONValue::Kind::boolean:
            out += *value.boolean() ? "true" : "false";
            return;
        case JSONValue::Kind::null:
            out += "null";
            return;
        case JSONValue::Kind::array: {
            out += '[';
            bool first = true;
            for (const JSONValue& element : *value.array()) {
                if (!first) out += ',';
                first = false;
                appendStable(out, element);
            }
            out += ']';
            return;
        }
        case JSONValue::Kind::object: {
            struct Member {
                // The composed form can change the order: "e" followed by a combining acute accent
                // starts with byte 0x65 and would sort before "f", but composed it starts with
                // 0xC3 and sorts after "z".
                std::string order;
                // Key and value are pointed to, not copied; they stay valid because the object is
                // not changed during the call.
                const std::string* key;
                const JSONValue* value;
            };
            std::vector<Member> members;
            members.reserve(value.object()->size());
            for (const auto& [key, member] : *value.object()) members.push_back({composed(key), &key, &member});
            // UTF-8 byte order is code point order. Keys that compose alike fall back to their own
            // bytes, so the text stays deterministic.
            std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
                if (a.order != b.order) return a.order < b.order;
                return *a.key < *b.key;
            });
            out += '{';
            bool first = true;
            for (const Member& member : members) {
                if (!first) out += ',';
                first = false;
                appendStringLiteral(out, *member.key);
                out += ':';
                appendStable(out, *member.value);
            }
            out += '}';
            return;
        }
    }
}

// A missing status means active. A status that is present but unknown gives nullopt, which
// keyFromEntry turns into revoked. Case and surrounding blanks do not matter here, so " Retired "
// is read as retired.
std::optional<DirectorPackTrustedSigningKey::Status> statusFromConfiguration(const std::string* text) {
    if (text == nullptr) return DirectorPackTrustedSigningKey::Status::active;
    return signingKeyStatusFromString(lowercased(trimmingWhitespaceAndNewlines(*text)));
}

}  // namespace

std::string_view toString(DirectorPackTrustedSigningKey::Status status) {
    switch (status) {
        case DirectorPackTrustedSigningKey::Status::active:
            return "active";
        case DirectorPackTrustedSigningKey::Status::retired:
            return "retired";
        case DirectorPackTrustedSigningKey::Status::revoked:
            return "revoked";
    }
    return "active";
}

// Matches exact lower-case names only; text from configuration has to be trimmed and lowercased
// first, as statusFromConfiguration does.
std::optional<DirectorPackTrustedSigningKey::Status> signingKeyStatusFromString(std::string_view text) {
    if (text == "active") return DirectorPackTrustedSigningKey::Status::active;
    if (text == "retired") return DirectorPackTrustedSigningKey::Status::retired;
    if (text == "revoked") return DirectorPackTrustedSigningKey::Status::revoked;
    return std::nullopt;
}

std::string jsonStringLiteral(std::string_view text) {
    std::string out;
    // Room for the text and its two quotes; escapes may make the string grow further.
    out.reserve(text.size() + 2);
    appendStringLiteral(out, text);
    return out;
}

std::string directorStableJSONString(const JSONValue& value) {
    std::string out;
    appendStable(out, value);
    return out;
}

// Keyring

std::optional<DirectorPackTrustedSigningKey> DirectorPackTrustedKeyring::keyFromEntry(
    const std::map<std::string, std::string>& entry) {
    // An entry needs a non-blank id and a usable key. If either is missing it yields nullopt, and
    // the caller skips just that entry.
    const auto keyId = entry.find("keyId");
    if (keyId == entry.end()) return std::nullopt;
    const std::string id = trimmingWhitespaceAndNewlines(keyId->second);
    if (id.empty()) return std::nullopt;

    const auto publicKeyText = entry.find("publicKeyBase64");
    if (publicKeyText == entry.end()) return std::nullopt;
    const auto bytes = base64Decode(trimmingWhitespaceAndNewlines(publicKeyText->second));
    // Builds the OpenSSL key only to see whether it is accepted, then discards it. The length test
    // inside also protects the copy below, which writes as many bytes as were decoded.
    if (!bytes || !ed25519PublicKey(*bytes)) return std::nullopt;

    DirectorPackTrustedSigningKey key;
    key.keyId = id;
    std::copy(bytes->begin(), bytes->end(), key.publicKey.begin());
    const auto status = entry.find("status");
    // A misspelled status such as "actve" must not enable a key, so it counts as revoked. The key
    // stays in the ring, and verify then reports it as revoked, not as unknown.
    key.status = statusFromConfiguration(status == entry.end() ? nullptr : &status->second)
                     .value_or(DirectorPackTrustedSigningKey::Status::revoked);
    return key;
}

std::optional<DirectorPackTrustedSigningKey> DirectorPackTrustedKeyring::keyFromEnvironmentEntry(
    std::string_view entry) {
    // Reads "id:key" or "id:key:status". Colons can separate the fields because Base64 text
    // contains none.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Only the first two colons split; the status keeps any after them.
    while (pieces.size() < 2) {
        const std::size_t colon = entry.find(':', start);
        if (colon == std::string_view::npos) break;
        // Empty pieces are dropped and do not count towards the two: "k1::AAAA" gives "k1" and
        // "AAAA", the same as "k1:AAAA".
        if (colon > start) pieces.emplace_back(entry.substr(start, colon - start));
        start = colon + 1;
    }
    // What remains after the second colon is the status. "k1:AAAA:" has nothing left, so it yields
    // two pieces and the key counts as active, while "k1:AAAA:retired:x" gets the unknown status
    // "retired:x" and counts as revoked.
    if (start < entry.size()) pieces.emplace_back(entry.substr(start));
    if (pieces.size() < 2 || pieces.size() > 3) return std::nullopt;
    std::map<std::string, std::string> fields{{"keyId", pieces[0]}, {"publicKeyBase64", pieces[1]}};
    if (pieces.size() == 3) fields.emplace("status", pieces[2]);
    return keyFromEntry(fields);
}

// Bundled keys are added before those from the environment. Since key() returns the first match,
// an environment entry cannot replace a bundled key with the same id, not even to change its
// status.
DirectorPackTrustedKeyring DirectorPackTrustedKeyring::fromConfiguration(const JSONValue& infoDictionary,
                                                                         const Environment& environment,
                                                                         DesktopPersistenceScope scope) {
    DirectorPackTrustedKeyring keyring;

    // All or nothing: one entry that is not a dictionary of texts voids the whole setting.
    std::vector<std::map<std::string, std::string>> entries;
    // Stays false when the dictionary or the setting is missing or the setting is not an array;
    // the bundle then contributes no keys.
    bool wellFormed = false;
    if (const JSONValue::Object* info = infoDictionary.object()) {
        const auto setting = info->find(std::string(directorTrustedSigningKeysInfoKey));
        const JSONValue::Array* elements = setting == info->end() ? nullptr : setting->second.array();
        if (elements != nullptr) {
            wellFormed = true;
            for (const JSONValue& element : *elements) {
                const JSONValue::Object* members = element.object();
                if (members == nullptr) {
                    wellFormed = false;
                    break;
                }
                std::map<std::string, std::string> entry;
                for (const auto& [name, member] : *members) {
                    const std::string* text = member.string();
                    if (text == nullptr) {
                        wellFormed = false;
                        break;
                    }
                    entry.emplace(name, *text);
                }
                // The break above leaves only the loop over members, so this one is needed to stop
                // reading further entries.
                if (!wellFormed) break;
                entries.push_back(std::move(entry));
            }
        }
    }
    if (wellFormed) {
        for (const auto& entry : entries) {
            // Unlike a wrong shape, an unusable key in a well-formed entry costs only that entry.
            if (auto key = keyFromEntry(entry)) keyring.keys.push_back(std::move(*key));
        }
    }

    if (const auto value = environment.value(directorTrustedSigningKeysEnvironmentVariable)) {
        // Outside development the variable is only logged, so setting it cannot add a signing key
        // there.
        if (scope != DesktopPersistenceScope::development) {
            log("Plovtern Director install ignored YARRIN_DIRECTOR_TRUSTED_SIGNING_KEYS outside the development scope");
        } else {
            std::size_t start = 0;
            // Start passes the end after the last entry. For "a,b", of size 3, the passes read "a"
            // from 0 to 1 and "b" from 2 to 3, and start becomes 4. An empty value or a doubled
            // comma gives an empty piece, which is skipped.
            while (start <= value->size()) {
                std::size_t comma = value->find(',', start);
                if (comma == std::string::npos) comma = value->size();
                if (comma > start) {
                    if (auto key = keyFromEnvironmentEntry(std::string_view(*value).substr(start, comma - start))) {
                        keyring.keys.push_back(std::move(*key));
                    }
                }
                start = comma + 1;
            }
        }
    }
    return keyring;
}

// Without a bundle the info dictionary counts as empty, which leaves the environment as the sole
// possible source of keys.
DirectorPackTrustedKeyring DirectorPackTrustedKeyring::fromLocalConfiguration(const Environment& environment,
                                                                              const std::optional<Bundle>& bundle) {
    static const JSONValue noInfo = JSONValue::Object();
    return fromConfiguration(bundle ? bundle->infoDictionary() : noInfo, environment,
                             DesktopPersistenceScopes::current(bundle, environment));
}

// Ids are compared exactly, including case, and the first match wins. The pointer refers into the
// keyring, so it is valid only while the list of keys is unchanged.
const DirectorPackTrustedSigningKey* DirectorPackTrustedKeyring::key(std::string_view keyId) const {
    for (const auto& candidate : keys) {
        if (candidate.keyId == keyId) return &candidate;
    }
    return nullptr;
}

// Verifier

const DirectorPackSignatureVerifier& DirectorPackSignatureVerifier::current() {
    // Built on the first call, with initialization that C++ makes safe between threads. Later
    // changes to the environment or the bundle have no effect until the process restarts.
    static const DirectorPackSignatureVerifier verifier(
        DirectorPackTrustedKeyring::fromLocalConfiguration(Environment::process(), Bundle::main()));
    return verifier;
}

// Works from the raw JSON, not the parsed manifest, so members the parser may not know are also
// covered by the signature.
std::string DirectorPackSignatureVerifier::canonicalSignaturePayload(const JSONValue& rawManifest) {
    const JSONValue::Object* object = rawManifest.object();
    if (object == nullptr) throw signatureFailure("Director pack manifest signature payload is invalid");
    JSONValue::Object members = *object;
    // A signature cannot cover itself, so it is taken out of a copy. Only the top-level member
    // goes; one of the same name deeper in the manifest remains part of the signed text.
    members.erase("signature");
    std::string payload = directorStableJSONString(JSONValue(std::move(members)));
    // Text built in memory may carry bytes no parser would have let through.
    if (!isValidUTF8(payload)) throw signatureFailure("Director pack manifest signature payload is not UTF-8");
    return payload;
}

// Returns normally only when every check has passed. The manifest must have been parsed from this
// same rawJSON, because the signature details come from the one and the signed text from the
// other.
void DirectorPackSignatureVerifier::verify(const DirectorPackManifestPayload& manifest, const JSONValue& rawJSON,
                                           const std::filesystem::path& extractedDirectory) const {
    if (!manifest.signature) throw signatureFailure("Director pack manifest signature is missing");
    const DirectorPackManifestSignaturePayload& signature = *manifest.signature;

    const std::string& path = signature.signaturePath;
    if (!path.starts_with("signatures/") || !path.ends_with(".sig")) {
        throw signatureFailure("Director pack signature path is invalid", detail("signaturePath", path));
    }

    const DirectorPackTrustedSigningKey* key = keyring_.key(signature.keyId);
    if (key == nullptr) {
        throw signatureFailure("Director pack signing key is not trusted by this client",
                               detail("keyId", signature.keyId));
    }
    // Only revoked keys are refused here; a retired key still verifies.
    if (key->status == DirectorPackTrustedSigningKey::Status::revoked) {
        throw signatureFailure("Director pack signing key has been revoked by this client",
                               detail("keyId", signature.keyId));
    }

    const std::string payload = canonicalSignaturePayload(rawJSON);
    // Tells an altered manifest apart from a bad signature. The digest stands in the manifest
    // itself and so proves nothing alone; the Ed25519 check at the end decides. The comparison is
    // exact, so the manifest must give it in lower-case hex.
    if (lowercaseHex(sha256(bytesOf(payload))) != signature.manifestSha256) {
        throw signatureFailure("Director pack manifest sha256 does not match signature metadata",
                               detail("keyId", signature.keyId));
    }

    std::string signatureText;
    // The reader made the path a plain relative one; opening it beneath the pack follows no link.
    if (existsAt(extractedDirectory / path)) {
        const std::string contents = readFileBeneath(extractedDirectory, path);
        if (!isValidUTF8(contents)) {
            throw std::filesystem::filesystem_error("Director pack signature file is not UTF-8 text",
                                                    extractedDirectory / path,
                                                    std::make_error_code(std::errc::illegal_byte_sequence));
        }
        // Text files often end in a newline, which is not part of the Base64 text.
        signatureText = trimmingWhitespaceAndNewlines(contents);
    } else if (signature.signatureBase64) {
        signatureText = trimmingWhitespaceAndNewlines(*signature.signatureBase64);
    } else {
        throw signatureFailure("Director pack signature file is missing", detail("signaturePath", path));
    }

    const auto signatureBytes = base64Decode(signatureText);
    // The length is tested here as well as in ed25519Verify, so a truncated file is reported as
    // malformed and not as a signature that does not match.
    if (!signatureBytes || signatureBytes->size() != ed25519SignatureSize) {
        throw signatureFailure("Director pack signature file is malformed", detail("signaturePath", path));
    }
    // The signature covers the canonical text itself, neither its digest nor the manifest file's
    // own bytes, so different spacing in the file does not matter.
    if (!ed25519Verify(key->publicKey, bytesOf(payload), *signatureBytes)) {
        throw signatureFailure("Director pack manifest signature is invalid", detail("keyId", signature.keyId));
    }
}

}  // namespace plovtern
