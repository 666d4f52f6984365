/*
 * Runs the Director pack signature verifier, its canonical JSON payload and its trusted keyring
 * against packs signed and written to disk inside each test. SignedPack computes the payload,
 * records its digest, signs it and then reads manifest and raw JSON back from the files, so an
 * edit made between signing and verifying decides which check fails. The failures that carry a
 * bridge code go through expectSignatureFailure, which pins code, message and details together.
 * The later tests cover the payload text itself, then how keyring entries are read from Info.plist
 * and the environment, and end by verifying a pack with a configured key.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "director/DirectorPackManifestFixture.hpp"
#include "director_install/DirectorPackSignatureVerifier.hpp"
#include "director_install/DirectorPackInstallFixture.hpp"
#include "platform/Base64.hpp"
#include "platform/Crypto.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/PropertyList.hpp"
#include "platform/SHA256.hpp"
#include "support/CapturedLog.hpp"
#include "support/FailureTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
namespace pack = testing::directorpack;
using nlohmann::json;
using testing::failureOf;
using testing::TempDirectory;
using Status = DirectorPackTrustedSigningKey::Status;

using testing::directorinstall::SigningKey;

// Builds a keyring entry straight from key bytes, skipping the Base64 and trimming steps that
// keyFromEntry performs. The copy runs for the length of the raw key, so that length must fit the
// publicKey member.
DirectorPackTrustedSigningKey trusted(const std::string& keyId, const SigningKey& key, Status status = Status::active) {
    DirectorPackTrustedSigningKey result;
    result.keyId = keyId;
    const auto raw = key.publicKey();
    std::copy(raw.begin(), raw.end(), result.publicKey.begin());
    result.status = status;
    return result;
}

// Gives the form that manifestSha256 is stored in: the SHA-256 of the text's bytes as lowercase
// hex.
std::string hex(std::string_view text) { return lowercaseHex(sha256(bytesOf(text))); }

// Must equal the key id inside pack::manifest(), because SignedPack leaves that member alone and
// the verifier looks its key up by it.
constexpr const char* keyId = "release-2026";
// Relative to the extracted pack. It has to match the path named in the fixture manifest, since
// the signature file is written here but found through the manifest.
constexpr const char* signaturePath = "signatures/director-pack.sig";

// A pack as the pipeline leaves it before verification: director-pack.json signed with the test key and
// its signature file beside it, both read back from disk.
class SignedPack {
public:
    // Drops the fixture's inline signature first, so the signature file is the single source
    // unless a test puts an inline one back. The key is held by reference and must outlive the
    // pack.
    explicit SignedPack(const SigningKey& key, pack::json document = pack::manifest()) : key_(key) {
        document_ = std::move(document);
        document_["signature"].erase("signatureBase64");
        sign();
    }

    // Signs the document as it stands, rewriting manifestSha256 and the signature file.
    void sign() {
        // The payload leaves out the signature member, so storing the digest there afterwards does
        // not change what was signed. The digest must be set before the manifest is written, or
        // the file on disk would carry the old one.
        payload_ = DirectorPackSignatureVerifier::canonicalSignaturePayload(pack::value(document_));
        document_["signature"]["manifestSha256"] = hex(payload_);
        writeManifest();
        writeSignatureFile(key_.signBase64(payload_) + "\n");
    }

    // Writes the document without signing it again. Tests call this instead of sign() when the
    // file should disagree with the digest or signature made earlier.
    void writeManifest() {
        fs::create_directories(directory());
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before anything reads it back.
        std::ofstream(directory() / "director-pack.json") << document_.dump(2);
    }
    // Replaces the whole file with exactly these bytes. Binary mode matters for tests that write
    // text that is malformed or not UTF-8.
    void writeSignatureFile(const std::string& text) {
        fs::create_directories(directory() / "signatures");
        std::ofstream(directory() / signaturePath, std::ios::binary | std::ios::trunc) << text;
    }
    void removeSignatureFile() { fs::remove(directory() / signaturePath); }

    // Parses the file anew on every call, so the verifier sees what is on disk and not later edits
    // to document_. After changing document(), call writeManifest() or sign() for the change to
    // count.
    JSONValue rawJSON() const { return *JSONValue::fromAny(parseJSON(readFile(directory() / "director-pack.json"))); }
    DirectorPackManifestPayload manifest() const { return DirectorPackManifestPayload::read(rawJSON()); }

    // The typed manifest and the raw JSON come from the same file here. Tests that need the two to
    // differ call the verifier directly.
    void verify(const DirectorPackSignatureVerifier& verifier) const {
        verifier.verify(manifest(), rawJSON(), directory());
    }

    fs::path directory() const { return temp_ / "extracted"; }
    pack::json& document() { return document_; }
    const std::string& payload() const { return payload_; }

private:
    static std::string readFile(const fs::path& path) {
        // The empty braces become the end-of-stream iterator. A file that cannot be opened gives
        // an empty string, not an error.
        std::ifstream stream(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(stream), {});
    }

    const SigningKey& key_;
    TempDirectory temp_;
    pack::json document_;
    // Belongs to the last sign(). Edits to the document and writeManifest() leave it unchanged,
    // which lets a test sign the original payload after altering the file.
    std::string payload_;
};

// Pass nullopt as details to require that the failure carries none; it does not mean that details
// are ignored.
void expectSignatureFailure(const std::function<void()>& body, const std::string& message,
                            const std::optional<JSONValue>& details) {
    const DesktopBridgeFailure failure = failureOf(body);
    EXPECT_EQ(failure.code, "director_pack_signature_invalid");
    EXPECT_EQ(failure.message, message);
    EXPECT_EQ(failure.details, details);
}

JSONValue detail(const char* name, const std::string& value) { return JSONValue(JSONValue::Object{{name, value}}); }

class DirectorPackSignatureVerifierTest : public ::testing::Test {
protected:
    // Declared before verifier because members are initialised in declaration order and the
    // verifier's keyring is built from this key.
    SigningKey key;
    SigningKey otherKey;
    DirectorPackSignatureVerifier verifier{DirectorPackTrustedKeyring{{trusted(keyId, key)}}};
};

TEST_F(DirectorPackSignatureVerifierTest, SignedManifestVerifies) {
    SignedPack pack(key);
    // verify reports a problem by throwing, so returning normally is the success result. The
    // signature file ends in a newline here, which has to be trimmed before decoding.
    EXPECT_NO_THROW(pack.verify(verifier));
    // The payload is the manifest without its signature member, and the signature file's text is trimmed.
    EXPECT_EQ(pack.payload().find("\"signature\""), std::string::npos);
    // No space follows the colon although the file on disk is indented by dump(2). The payload is
    // built from the values, not from the file's layout.
    EXPECT_NE(pack.payload().find("\"displayName\":\"Quarne's evening\""), std::string::npos);
}

TEST_F(DirectorPackSignatureVerifierTest, RetiredKeyStillVerifies) {
    SignedPack pack(key);
    // Same key and id as the fixture's verifier with only the status changed. Retired keys go on
    // verifying packs, unlike revoked ones.
    const DirectorPackSignatureVerifier retired(DirectorPackTrustedKeyring{{trusted(keyId, key, Status::retired)}});
    EXPECT_NO_THROW(pack.verify(retired));
}

TEST_F(DirectorPackSignatureVerifierTest, InlineSignatureServesWhenNoFileIsThere) {
    SignedPack pack(key);
    pack.removeSignatureFile();
    // Adding the inline signature changes only the signature member, which is outside the payload,
    // so the stored digest and the signature both stay valid without another sign().
    pack.document()["signature"]["signatureBase64"] = key.signBase64(pack.payload());
    pack.writeManifest();
    EXPECT_NO_THROW(pack.verify(verifier));

    // Trimmed like the file's text.
    DirectorPackManifestPayload manifest = pack.manifest();
    // Changes the typed manifest while the raw JSON on disk keeps the untrimmed text out. This
    // works because the inline signature is taken from the typed manifest and the payload from the
    // raw JSON.
    manifest.signature->signatureBase64 = " " + key.signBase64(pack.payload()) + "\n";
    EXPECT_NO_THROW(verifier.verify(manifest, pack.rawJSON(), pack.directory()));
}

TEST_F(DirectorPackSignatureVerifierTest, SignatureFileWinsOverTheInlineSignature) {
    SignedPack pack(key);
    // A well-formed but wrong inline signature is never looked at while the file is there.
    pack.document()["signature"]["signatureBase64"] = pack::signatureText();
    pack.writeManifest();
    EXPECT_NO_THROW(pack.verify(verifier));

    // And a broken file is not rescued by a good inline signature.
    pack.document()["signature"]["signatureBase64"] = key.signBase64(pack.payload());
    pack.writeManifest();
    // The good inline signature is already on disk at this point, so the failure shows that a
    // present but malformed file does not fall back to it.
    pack.writeSignatureFile("not base64\n");
    expectSignatureFailure([&] { pack.verify(verifier); }, "Director pack signature file is malformed",
                           detail("signaturePath", signaturePath));
}

TEST_F(DirectorPackSignatureVerifierTest, EachFailedCheckHasItsOwnMessage) {
    // Each change picks its failing check by what it refreshes. Calling sign() renews digest and
    // signature, writeManifest() renews neither, and recomputing the digest by hand leaves just
    // the signature stale.
    const struct {
        const char* name;
        std::function<void(SignedPack&)> change;
        std::string message;
        std::optional<JSONValue> details;
    } cases[] = {
        {"unknown key",
         [](SignedPack& p) {
             // Signing again keeps digest and signature correct, so the lookup of the key id is
             // the one thing that can fail.
             p.document()["signature"]["keyId"] = "release-2027";
             p.sign();
         },
         "Director pack signing key is not trusted by this client", detail("keyId", "release-2027")},
        {"key id differs in case",
         [](SignedPack& p) {
             // Differs from the trusted id by one capital letter. Key ids are compared exactly,
             // without folding case.
             p.document()["signature"]["keyId"] = "Release-2026";
             p.sign();
         },
         "Director pack signing key is not trusted by this client", detail("keyId", "Release-2026")},
        {"tampered manifest",
         [](SignedPack& p) {
             // The payload changes but manifestSha256 still describes the old one, so the digest
             // comparison reports the failure and not the signature check.
             p.document()["displayName"] = "Quarne's night";
             p.writeManifest();
         },
         "Director pack manifest sha256 does not match signature metadata", detail("keyId", keyId)},
        {"wrong manifestSha256",
         [](SignedPack& p) {
             // The payload is untouched and its signature is still good. A wrong digest in the
             // metadata is enough to refuse the pack.
             p.document()["signature"]["manifestSha256"] = pack::digest('0');
             p.writeManifest();
         },
         "Director pack manifest sha256 does not match signature metadata", detail("keyId", keyId)},
        {"tampered manifest with its digest updated",
         [](SignedPack& p) {
             // The digest is brought up to date, so that check passes. The signature file still
             // covers the old payload, and this is the case that shows a matching digest alone
             // proves nothing.
             p.document()["scope"]["targetPetId"] = "pet-8";
             const std::string payload =
                 DirectorPackSignatureVerifier::canonicalSignaturePayload(pack::value(p.document()));
             p.document()["signature"]["manifestSha256"] = hex(payload);
             p.writeManifest();
         },
         "Director pack manifest signature is invalid", detail("keyId", keyId)},
        {"signed by another key", [this](SignedPack& p) { p.writeSignatureFile(otherKey.signBase64(p.payload())); },
         "Director pack manifest signature is invalid", detail("keyId", keyId)},
        {"no signature file and no inline signature", [](SignedPack& p) { p.removeSignatureFile(); },
         "Director pack signature file is missing", detail("signaturePath", signaturePath)},
        {"signature of 63 bytes",
         [](SignedPack& p) { p.writeSignatureFile(base64Encode(std::vector<std::uint8_t>(63, 7))); },
         "Director pack signature file is malformed", detail("signaturePath", signaturePath)},
        {"signature of 65 bytes",
         [](SignedPack& p) { p.writeSignatureFile(base64Encode(std::vector<std::uint8_t>(65, 7)) + "\n"); },
         "Director pack signature file is malformed", detail("signaturePath", signaturePath)},
        {"signature without padding",
         [this](SignedPack& p) {
             // A 64-byte signature encodes to 88 characters ending in two equals signs. Stripping
             // them leaves 86, which would still hold all the bits, but the padding is required.
             std::string text = key.signBase64(p.payload());
             while (text.ends_with('=')) text.pop_back();
             p.writeSignatureFile(text);
         },
         "Director pack signature file is malformed", detail("signaturePath", signaturePath)},
        {"empty signature file", [](SignedPack& p) { p.writeSignatureFile("\n"); },
         "Director pack signature file is malformed", detail("signaturePath", signaturePath)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pack for every case keeps one case's edits and missing files from reaching the
        // next.
        SignedPack pack(key);
        c.change(pack);
        expectSignatureFailure([&] { pack.verify(verifier); }, c.message, c.details);
    }
}

TEST_F(DirectorPackSignatureVerifierTest, RevokedKeyFailsBeforeTheSignatureIsRead) {
    SignedPack pack(key);
    pack.removeSignatureFile();  // would fail later, at the signature file
    // With the signature file gone, a verifier that read the file first would report it as
    // missing. Getting the revoked message instead fixes the order of the two checks.
    const DirectorPackSignatureVerifier revoked(DirectorPackTrustedKeyring{{trusted(keyId, key, Status::revoked)}});
    expectSignatureFailure([&] { pack.verify(revoked); }, "Director pack signing key has been revoked by this client",
                           detail("keyId", keyId));
}

TEST_F(DirectorPackSignatureVerifierTest, EmptyKeyringTrustsNothing) {
    SignedPack pack(key);
    // An empty keyring is a valid configuration that refuses every key id, with the same message
    // as an unknown key.
    const DirectorPackSignatureVerifier empty(DirectorPackTrustedKeyring{});
    expectSignatureFailure([&] { pack.verify(empty); }, "Director pack signing key is not trusted by this client",
                           detail("keyId", keyId));
}

TEST_F(DirectorPackSignatureVerifierTest, ManifestWithoutSignatureFails) {
    pack::json document = pack::manifest();
    document.erase("signature");
    const JSONValue raw = pack::value(document);
    // An empty directory is enough, since the missing signature member is reported without needing
    // any file. There is no key id or path to name yet, so the failure has no details.
    TempDirectory temp;
    expectSignatureFailure([&] { verifier.verify(DirectorPackManifestPayload::read(raw), raw, temp.path()); },
                           "Director pack manifest signature is missing", std::nullopt);
}

TEST_F(DirectorPackSignatureVerifierTest, SignaturePathIsCheckedBeforeTheKey) {
    SignedPack pack(key);
    // The paths break the rule in different places: letter case of the extension, a different
    // folder, letter case of the folder, and an extension that is present but not at the end.
    for (const std::string path :
         {"signatures/director-pack.SIG", "sigs/director-pack.sig", "Signatures/pack.sig", "signatures/pack.sig.txt"}) {
        SCOPED_TRACE(path);
        // Starts from an unmodified manifest each round. Just the typed copy is edited, so the
        // pack on disk stays correctly signed throughout.
        DirectorPackManifestPayload manifest = pack.manifest();
        manifest.signature->signaturePath = path;
        manifest.signature->keyId = "nobody";  // an untrusted key would fail next
        expectSignatureFailure([&] { verifier.verify(manifest, pack.rawJSON(), pack.directory()); },
                               "Director pack signature path is invalid", detail("signaturePath", path));
    }
}

TEST_F(DirectorPackSignatureVerifierTest, PayloadFailuresArePassedOn) {
    SignedPack pack(key);
    // The typed manifest is good, but the raw value is an array, and a payload can be built only
    // from an object.
    expectSignatureFailure(
        [&] { verifier.verify(pack.manifest(), JSONValue(JSONValue::Array{JSONValue(1)}), pack.directory()); },
        "Director pack manifest signature payload is invalid", std::nullopt);

    // Only text built in memory can hold bytes that are not UTF-8.
    JSONValue::Object raw = *pack.rawJSON().object();
    // 0xE9 opens a multi-byte UTF-8 sequence that never continues here. The typed manifest knows
    // nothing of this member, yet the raw JSON still feeds it into the payload, so extra members
    // are signed too.
    raw["x-studio"] = JSONValue(std::string("caf\xE9"));
    expectSignatureFailure([&] { verifier.verify(pack.manifest(), JSONValue(raw), pack.directory()); },
                           "Director pack manifest signature payload is not UTF-8", std::nullopt);
}

TEST_F(DirectorPackSignatureVerifierTest, UnreadableSignatureFileFailsWithTheFileSystemError) {
    SignedPack pack(key);
    // The signature after the two bytes is correct, so the failure comes from reading the text. It
    // surfaces as a filesystem_error and not as the coded failure used for malformed Base64.
    pack.writeSignatureFile(std::string("\xFF\xFE", 2) + key.signBase64(pack.payload()));
    EXPECT_THROW(pack.verify(verifier), fs::filesystem_error);

    // A link in place of the file is not followed, even to a good signature.
    pack.removeSignatureFile();
    TempDirectory elsewhere;
    // Lies outside the pack directory and holds a signature that would verify if the link were
    // followed.
    std::ofstream(elsewhere / "good.sig") << key.signBase64(pack.payload());
    fs::create_symlink(elsewhere / "good.sig", pack.directory() / signaturePath);
    EXPECT_THROW(pack.verify(verifier), fs::filesystem_error);
}

TEST_F(DirectorPackSignatureVerifierTest, PayloadIgnoresLayoutKeyOrderAndTheSignatureMember) {
    // Mixes number spellings: 2.0 and 2e0 both become 2, and 1.50 becomes 1.5. The members are
    // also out of order at both levels.
    const std::string compact =
        R"({"b":[1,2.0,2e0,{"z":null,"y":true}],"a":"x/y","signature":{"keyId":"k1"},"c":1.50})";
    const std::string spread = R"({
        "signature" : { "keyId" : "k2", "manifestSha256" : "00" },
        "c" : 1.5,
        "a" : "x\/y",
        "b" : [ 1.0, 2, 2, { "y" : true, "z" : null } ]
    })";
    // Has no signature member at all, showing that leaving it out gives the same payload as
    // removing it.
    const std::string withoutSignature = R"({"a":"x/y","c":1.5,"b":[1,2,2,{"y":true,"z":null}]})";
    const auto payloadOf = [](const std::string& text) {
        return DirectorPackSignatureVerifier::canonicalSignaturePayload(*JSONValue::fromAny(parseJSON(text)));
    };
    // Members are sorted inside nested objects as well, while array elements keep their places,
    // since their order carries meaning.
    const std::string expected = R"({"a":"x/y","b":[1,2,2,{"y":true,"z":null}],"c":1.5})";
    EXPECT_EQ(payloadOf(compact), expected);
    EXPECT_EQ(payloadOf(spread), expected);
    EXPECT_EQ(payloadOf(withoutSignature), expected);
}

TEST(DirectorStableJSONStringTest, OrdersKeysByCodePointOfTheirComposedForm) {
    const auto text = [](const json& document) { return directorStableJSONString(pack::value(document)); };
    // The empty key sorts first and "B" (0x42) comes before "a" (0x61). The space in "a b" (0x20)
    // puts that key before "aa", and a prefix such as "a" precedes both.
    EXPECT_EQ(text(json{{"b", 1}, {"a", 2}, {"B", 3}, {"aa", 4}, {"", 5}, {"a b", 6}}),
              R"({"":5,"B":3,"a":2,"a b":6,"aa":4,"b":1})");
    // Decomposed "e" + U+0301 composes to U+00E9, which sorts after "f"; the key keeps its own form.
    EXPECT_EQ(text(json{{"e\xCC\x81z", 1}, {"f", 2}}), "{\"f\":2,\"e\xCC\x81z\":1}");
    // The composed spelling lands in the same place as the decomposed one, so a key's position
    // does not depend on how its accent was typed.
    EXPECT_EQ(text(json{{"\xC3\xA9", 1}, {"f", 2}}), "{\"f\":2,\"\xC3\xA9\":1}");
    // Keys that compose alike keep a fixed order by their own bytes.
    EXPECT_EQ(text(json{{"\xC3\x85", 1}, {"A\xCC\x8A", 2}}), "{\"A\xCC\x8A\":2,\"\xC3\x85\":1}");
    // Code point order, not UTF-16 order: U+FF5E sorts before U+1F600.
    EXPECT_EQ(text(json{{"\xF0\x9F\x98\x80", 1}, {"\xEF\xBD\x9E", 2}}), "{\"\xEF\xBD\x9E\":2,\"\xF0\x9F\x98\x80\":1}");
    // Sorting reaches nested objects, and empty containers are written with nothing between their
    // brackets.
    EXPECT_EQ(text(json{{"outer", {{"y", json::array()}, {"x", json::object()}}}}), R"({"outer":{"x":{},"y":[]}})");
}

TEST(DirectorStableJSONStringTest, RendersNumbersFromTheirValue) {
    // Whole numbers within the signed 64-bit range are written as plain digits and others in the
    // shortest form that reads back the same. 9007199254740993 is 2^53 + 1, which a double cannot
    // hold, so it has already become ...992 before rendering. Negative zero loses its sign, an
    // exponent appears below 0.0001, and infinity and NaN become null because JSON has no form for
    // them.
    const struct {
        double number;
        const char* text;
    } cases[] = {
        {3.0, "3"},
        {-0.0, "0"},
        {0.0, "0"},
        {-42.0, "-42"},
        {1e15, "1000000000000000"},
        {9007199254740993.0, "9007199254740992"},
        {-9223372036854775808.0, "-9223372036854775808"},
        {9223372036854775808.0, "9.223372036854776e+18"},  // 2^63 is outside the integer range
        {1e19, "1e+19"},
        {-1e300, "-1e+300"},
        {0.5, "0.5"},
        {-12.25, "-12.25"},
        {1.5, "1.5"},
        {2.5, "2.5"},  // halves are not integers
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456.789, "123456.789"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {2.5e-7, "2.5e-07"},
        {-3.25e-5, "-3.25e-05"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(directorStableJSONString(JSONValue(c.number)), c.text) << c.text;
    }
    // Written forms that read as the same value render alike.
    for (const std::string written : {"2", "2.0", "2e0", "20e-1", "2.000"}) {
        // Goes through the parser, unlike the table above, to show that the written spelling is
        // lost on reading: 20e-1 arrives as 2 and renders without a fraction.
        EXPECT_EQ(directorStableJSONString(*JSONValue::fromAny(parseJSON("[" + written + "]"))), "[2]") << written;
    }
    for (const std::string written : {"1.5", "1.50", "15e-1", "0.15e1"}) {
        EXPECT_EQ(directorStableJSONString(*JSONValue::fromAny(parseJSON("[" + written + "]"))), "[1.5]") << written;
    }
}

TEST(DirectorStableJSONStringTest, RendersEveryOtherKind) {
    // The array holds each remaining kind once, in an order that sorting would disturb, so the
    // result also shows that elements stay in place.
    const JSONValue value(JSONValue::Object{
        {"list", JSONValue(JSONValue::Array{JSONValue(true), JSONValue(false), JSONValue(nullptr), JSONValue("s"),
                                            JSONValue(JSONValue::Array{}), JSONValue(JSONValue::Object{})})},
    });
    EXPECT_EQ(directorStableJSONString(value), R"({"list":[true,false,null,"s",[],{}]})");
    // Values other than objects are accepted at the top level too.
    EXPECT_EQ(directorStableJSONString(JSONValue(nullptr)), "null");
    EXPECT_EQ(directorStableJSONString(JSONValue("top")), R"("top")");
}

TEST(DirectorStableJSONStringTest, StringLiteralsEscapeOnlyWhatJSONRequires) {
    // Control characters below 0x20 use the short escape where JSON has one and four lowercase hex
    // digits otherwise. The slash, 0x7F, U+2028 and all other non-ASCII text pass through as they
    // are. The NUL row gives an explicit length because a plain literal would end at it.
    const struct {
        std::string text;
        std::string literal;
    } cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x0B", R"("\u000b")"},
        {"\x1B[0m", "\"\\u001b[0m\""},
        {"\x1F", R"("\u001f")"},
        {"a/b", R"("a/b")"},
        {"\x7F", "\"\x7F\""},
        {"caf\xC3\xA9 \xF0\x9F\x90\x88", "\"caf\xC3\xA9 \xF0\x9F\x90\x88\""},
        {"e\xCC\x81", "\"e\xCC\x81\""},  // written as given, not composed
        {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonStringLiteral(c.text), c.literal) << c.literal;
        // Keys are written the same way.
        EXPECT_EQ(directorStableJSONString(JSONValue(JSONValue::Object{{c.text, JSONValue(1)}})),
                  "{" + c.literal + ":1}");
    }
}

// Keyring configuration.

struct ExpectedKey {
    std::string keyId;
    Status status;
    // Lets EXPECT_EQ compare whole vectors of these.
    bool operator==(const ExpectedKey&) const = default;
};

// Keeps keyring order, which matters because the first entry with an id wins. The key bytes are
// left out, so tests that care about them compare them separately.
std::vector<ExpectedKey> summary(const DirectorPackTrustedKeyring& keyring) {
    std::vector<ExpectedKey> result;
    for (const auto& key : keyring.keys) result.push_back({key.keyId, key.status});
    return result;
}

// GoogleTest finds this by argument-dependent lookup and prints a mismatch as id and status. It
// must stay in the same namespace as ExpectedKey.
void PrintTo(const ExpectedKey& key, std::ostream* out) { *out << key.keyId << ":" << toString(key.status); }

TEST(DirectorPackTrustedKeyringTest, ReadsOneConfigurationEntry) {
    const SigningKey key;
    // A 32-byte key encodes to 44 characters with a single equals sign at the end, so taking the
    // first 43 below removes exactly the padding.
    const std::string publicKey = key.publicKeyBase64();
    using Entry = std::map<std::string, std::string>;
    const struct {
        const char* name;
        Entry entry;
        // nullopt means the entry is dropped. An id or key that cannot be used drops it, a missing
        // status means active, and an unrecognised status keeps the entry but as revoked. The "
        // RETIRED " row is the one that shows case and spaces are ignored, since an unknown status
        // would give revoked as well.
        std::optional<ExpectedKey> expected;
    } cases[] = {
        {"plain", {{"keyId", "k1"}, {"publicKeyBase64", publicKey}}, ExpectedKey{"k1", Status::active}},
        {"trimmed",
         {{"keyId", " k1\n"}, {"publicKeyBase64", "\t" + publicKey + " \n"}},
         ExpectedKey{"k1", Status::active}},
        {"active",
         {{"keyId", "k1"}, {"publicKeyBase64", publicKey}, {"status", "active"}},
         ExpectedKey{"k1", Status::active}},
        {"retired",
         {{"keyId", "k1"}, {"publicKeyBase64", publicKey}, {"status", " RETIRED "}},
         ExpectedKey{"k1", Status::retired}},
        {"revoked",
         {{"keyId", "k1"}, {"publicKeyBase64", publicKey}, {"status", "Revoked"}},
         ExpectedKey{"k1", Status::revoked}},
        // A status nobody recognises must not leave the key trusted.
        {"misspelt status",
         {{"keyId", "k1"}, {"publicKeyBase64", publicKey}, {"status", "actve"}},
         ExpectedKey{"k1", Status::revoked}},
        {"empty status",
         {{"keyId", "k1"}, {"publicKeyBase64", publicKey}, {"status", ""}},
         ExpectedKey{"k1", Status::revoked}},
        {"extra member",
         {{"keyId", "k1"}, {"publicKeyBase64", publicKey}, {"note", "x"}},
         ExpectedKey{"k1", Status::active}},
        {"no id", {{"publicKeyBase64", publicKey}}, std::nullopt},
        {"blank id", {{"keyId", " \n"}, {"publicKeyBase64", publicKey}}, std::nullopt},
        {"no public key", {{"keyId", "k1"}}, std::nullopt},
        {"public key not base64", {{"keyId", "k1"}, {"publicKeyBase64", "not*base64"}}, std::nullopt},
        {"public key without padding", {{"keyId", "k1"}, {"publicKeyBase64", publicKey.substr(0, 43)}}, std::nullopt},
        {"31-byte key",
         {{"keyId", "k1"}, {"publicKeyBase64", base64Encode(std::vector<std::uint8_t>(31, 1))}},
         std::nullopt},
        {"33-byte key",
         {{"keyId", "k1"}, {"publicKeyBase64", base64Encode(std::vector<std::uint8_t>(33, 1))}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = DirectorPackTrustedKeyring::keyFromEntry(c.entry);
        ASSERT_EQ(key.has_value(), c.expected.has_value());
        // A rejected entry has nothing further to compare, and reading it would be undefined
        // behaviour.
        if (!key) continue;
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // macro argument at the comma inside the braces.
        EXPECT_EQ((ExpectedKey{key->keyId, key->status}), *c.expected);
    }
    // ExpectedKey has no key bytes, so one more read checks that the decoded key is the one that
    // was encoded.
    const auto read = DirectorPackTrustedKeyring::keyFromEntry({{"keyId", "k1"}, {"publicKeyBase64", publicKey}});
    ASSERT_TRUE(read);
    EXPECT_EQ(std::vector<std::uint8_t>(read->publicKey.begin(), read->publicKey.end()), key.publicKey());
}

TEST(DirectorPackTrustedKeyringTest, ReadsOneEnvironmentEntry) {
    const std::string publicKey = SigningKey().publicKeyBase64();
    // The form is id:key with an optional :status. Base64 has no colon, so the key never splits.
    // In "k1:KEY::retired" the remainder after the key is ":retired", which is no known status and
    // gives revoked, while a trailing colon leaves an empty remainder and so active.
    const struct {
        std::string entry;
        std::optional<ExpectedKey> expected;
    } cases[] = {
        {"k1:" + publicKey, ExpectedKey{"k1", Status::active}},
        {"k1:" + publicKey + ":retired", ExpectedKey{"k1", Status::retired}},
        {"k1:" + publicKey + ":REVOKED", ExpectedKey{"k1", Status::revoked}},
        {"k1::" + publicKey, ExpectedKey{"k1", Status::active}},  // empty pieces are dropped
        {":k1:" + publicKey + ":", ExpectedKey{"k1", Status::active}},
        {" k1 :" + publicKey, ExpectedKey{"k1", Status::active}},
        // The third colon stays in the status, which then names no known status.
        {"k1:" + publicKey + ":retired:x", ExpectedKey{"k1", Status::revoked}},
        // After the second split the rest is the status, colon and all.
        {"k1:" + publicKey + "::retired", ExpectedKey{"k1", Status::revoked}},
        {"k1", std::nullopt},
        {publicKey, std::nullopt},
        {"k1:", std::nullopt},
        {"", std::nullopt},
        {":::", std::nullopt},
        {"k1:AAAA", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const auto key = DirectorPackTrustedKeyring::keyFromEnvironmentEntry(c.entry);
        ASSERT_EQ(key.has_value(), c.expected.has_value());
        if (!key) continue;
        EXPECT_EQ((ExpectedKey{key->keyId, key->status}), *c.expected);
    }
}

// An application bundle whose Info.plist holds info.
std::optional<Bundle> bundleWith(const TempDirectory& temp, const json& info) {
    const fs::path path = temp / "Plovtern.app";
    fs::create_directories(path / "Contents");
    // The stream closes at the end of this statement, so the property list is complete before a
    // Bundle is made for the path.
    std::ofstream(path / "Contents" / "Info.plist") << PropertyList::toXML(info);
    return Bundle(path);
}

// Leaves status out, which reads as active. Tests that need another status add the member
// afterwards.
json entry(const std::string& id, const std::string& publicKey) {
    return json{{"keyId", id}, {"publicKeyBase64", publicKey}};
}

TEST(DirectorPackTrustedKeyringTest, TakesInfoPlistKeysThenEnvironmentKeysInTheDevelopmentScope) {
    const SigningKey a, b, c;
    TempDirectory temp;
    // The last entry is well typed but its key decodes to 3 bytes. It is dropped alone and its
    // neighbours stay.
    json keys = json::array(
        {entry("plist-1", a.publicKeyBase64()), entry("plist-2", b.publicKeyBase64()), entry("bad", "AAAA")});
    keys[1]["status"] = "retired";
    const auto bundle =
        bundleWith(temp, {{"PlovternReleaseEnvironment", "dev"}, {"YarrinDirectorTrustedSigningKeys", keys}});
    // The empty pieces between commas and the piece without a key are skipped without losing the
    // entries around them. env-2 repeats the bytes of plist-1 under another id, and both are kept
    // because entries are told apart by id.
    const Environment environment(
        {{"YARRIN_DIRECTOR_TRUSTED_SIGNING_KEYS",
          ",env-1:" + c.publicKeyBase64() + ",,broken,env-2:" + a.publicKeyBase64() + ":revoked,"}});
    const auto keyring = DirectorPackTrustedKeyring::fromLocalConfiguration(environment, bundle);
    // Info.plist entries come before environment entries, each group in its written order. Lookup
    // depends on this, since an earlier entry hides a later one with the same id.
    EXPECT_EQ(summary(keyring), (std::vector<ExpectedKey>{{"plist-1", Status::active},
                                                          {"plist-2", Status::retired},
                                                          {"env-1", Status::active},
                                                          {"env-2", Status::revoked}}));
}

TEST(DirectorPackTrustedKeyringTest, IgnoresTheEnvironmentOutsideTheDevelopmentScope) {
    const SigningKey a, b;
    TempDirectory temp;
    const auto bundle =
        bundleWith(temp, {{"PlovternReleaseEnvironment", "prod"},
                          {"YarrinDirectorTrustedSigningKeys", json::array({entry("plist-1", a.publicKeyBase64())})}});
    const Environment environment({{"YARRIN_DIRECTOR_TRUSTED_SIGNING_KEYS", "env-1:" + b.publicKeyBase64()}});
    // Must exist before the keyring is read, or the message logged during that call would be
    // missed.
    testing::CapturedLog log;
    const auto keyring = DirectorPackTrustedKeyring::fromLocalConfiguration(environment, bundle);
    EXPECT_EQ(summary(keyring), (std::vector<ExpectedKey>{{"plist-1", Status::active}}));
    EXPECT_TRUE(log.contains(
        "Plovtern Director install ignored YARRIN_DIRECTOR_TRUSTED_SIGNING_KEYS outside the development scope"));
    // The log names the ignored variable but must not repeat its content.
    EXPECT_FALSE(log.contains(b.publicKeyBase64()));

    // Without a bundle there is no Info.plist; the scope is then development.
    EXPECT_EQ(summary(DirectorPackTrustedKeyring::fromLocalConfiguration(environment, std::nullopt)),
              (std::vector<ExpectedKey>{{"env-1", Status::active}}));
}

TEST(DirectorPackTrustedKeyringTest, InfoPlistSettingCountsOnlyAsAWhole) {
    const SigningKey a, b;
    const Environment environment({{"YARRIN_DIRECTOR_TRUSTED_SIGNING_KEYS", "env-1:" + b.publicKeyBase64()}});
    // A value of the wrong type, such as the number 5 as a key, true as a status or a bare string
    // as an element, discards the whole setting including the good plist-1. This differs from a
    // text value that fails to decode, which costs just its own entry. The last two settings are
    // not arrays at all.
    const std::vector<json> settings = {
        json::array({entry("plist-1", a.publicKeyBase64()), json{{"keyId", "plist-2"}, {"publicKeyBase64", 5}}}),
        json::array({entry("plist-1", a.publicKeyBase64()), json{{"keyId", "plist-2"}, {"status", true}}}),
        json::array({entry("plist-1", a.publicKeyBase64()), "plist-2"}),
        json{{"plist-1", a.publicKeyBase64()}},
        "plist-1:" + a.publicKeyBase64(),
    };
    for (const json& setting : settings) {
        SCOPED_TRACE(setting.dump());
        const auto keyring = DirectorPackTrustedKeyring::fromConfiguration(
            pack::value(json{{"YarrinDirectorTrustedSigningKeys", setting}}), environment,
            DesktopPersistenceScope::development);
        // Discarding the Info.plist setting is not an error and does not stop the environment from
        // being read.
        EXPECT_EQ(summary(keyring), (std::vector<ExpectedKey>{{"env-1", Status::active}}));
    }
}

TEST(DirectorPackTrustedKeyringTest, FirstKeyWithTheIdWins) {
    const SigningKey signer, impostor;
    SignedPack pack(signer);
    // The Info.plist's key for the id is the wrong one: the environment's correct key is never tried.
    const auto keyring = DirectorPackTrustedKeyring::fromConfiguration(
        pack::value(json{{"YarrinDirectorTrustedSigningKeys", json::array({entry(keyId, impostor.publicKeyBase64())})}}),
        Environment({{"YARRIN_DIRECTOR_TRUSTED_SIGNING_KEYS", std::string(keyId) + ":" + signer.publicKeyBase64()}}),
        DesktopPersistenceScope::development);
    // Both entries stay in the list. Duplicates are resolved at lookup, not removed on reading.
    ASSERT_EQ(keyring.keys.size(), 2u);
    // Compares addresses, because the two entries share id and status and could not be told apart
    // by those.
    EXPECT_EQ(keyring.key(keyId), &keyring.keys[0]);
    EXPECT_EQ(keyring.key("RELEASE-2026"), nullptr);
    // The key id is found and the digest matches, so the failure comes from checking the signature
    // against the wrong key. There is no second attempt with the next entry.
    expectSignatureFailure([&] { pack.verify(DirectorPackSignatureVerifier(keyring)); },
                           "Director pack manifest signature is invalid", detail("keyId", keyId));

    // Within the environment the earlier entry wins as well, a revoked one included.
    const auto environmentOnly = DirectorPackTrustedKeyring::fromConfiguration(
        JSONValue::Object(),
        Environment(
            {{"YARRIN_DIRECTOR_TRUSTED_SIGNING_KEYS", std::string(keyId) + ":" + signer.publicKeyBase64() +
                                                          ":Revoked," + keyId + ":" + signer.publicKeyBase64()}}),
        DesktopPersistenceScope::development);
    // The second entry holds the same key as active and would verify the pack. The earlier revoked
    // entry decides, so a revocation listed first cannot be undone by a later duplicate.
    expectSignatureFailure([&] { pack.verify(DirectorPackSignatureVerifier(environmentOnly)); },
                           "Director pack signing key has been revoked by this client", detail("keyId", keyId));
}

TEST(DirectorPackTrustedKeyringTest, ConfiguredKeyVerifiesASignedPack) {
    const SigningKey signer;
    SignedPack pack(signer);
    TempDirectory temp;
    json keys = json::array({entry(keyId, signer.publicKeyBase64())});
    const auto bundle =
        bundleWith(temp, {{"PlovternReleaseEnvironment", "prod"}, {"YarrinDirectorTrustedSigningKeys", keys}});
    // The environment is empty and the scope is not development, so the key can come from
    // Info.plist alone.
    EXPECT_NO_THROW(pack.verify(
        DirectorPackSignatureVerifier(DirectorPackTrustedKeyring::fromLocalConfiguration(Environment(), bundle))));

    // Marked revoked, in any letter case, the same configuration refuses it.
    keys[0]["status"] = "REVOKED";
    // A separate directory keeps this property list from overwriting the one that the first bundle
    // was made from.
    TempDirectory revokedTemp;
    const auto revokedBundle =
        bundleWith(revokedTemp, {{"PlovternReleaseEnvironment", "prod"}, {"YarrinDirectorTrustedSigningKeys", keys}});
    expectSignatureFailure(
        [&] {
            pack.verify(DirectorPackSignatureVerifier(
                DirectorPackTrustedKeyring::fromLocalConfiguration(Environment(), revokedBundle)));
        },
        "Director pack signing key has been revoked by this client", detail("keyId", keyId));
}

TEST(DirectorPackTrustedKeyringTest, StatusRawValues) {
    for (const Status status : {Status::active, Status::retired, Status::revoked}) {
        EXPECT_EQ(signingKeyStatusFromString(toString(status)), status);
    }
    // This function matches the exact lowercase spelling. Trimming and case folding, as seen with
    // " RETIRED " in an entry, happen before it is reached.
    EXPECT_EQ(signingKeyStatusFromString("Active"), std::nullopt);
}

}  // namespace
}  // namespace plovtern
