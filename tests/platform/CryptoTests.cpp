/*
 * Checks hashing, key derivation, AES-256-GCM sealing and random bytes, partly against published
 * vectors and partly by altering inputs. The vectors are hex text: fromHex turns them into bytes
 * for the call, and lowercaseHex turns the result back for comparison. A sealed box can be
 * flattened into one byte string of nonce, ciphertext and tag, and the tests go through that form
 * in both directions.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/Crypto.hpp"
#include "platform/SHA256.hpp"

namespace plovtern {
namespace {

std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    // Takes two digits at a time. The bound keeps a whole pair in reach, so empty text gives no
    // bytes and an odd last digit is dropped.
    for (std::size_t index = 0; index + 1 < hex.size(); index += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(index, 2)), nullptr, 16)));
    }
    return bytes;
}

std::array<std::uint8_t, aesGCMNonceSize> nonceFromHex(std::string_view hex) {
    const auto bytes = fromHex(hex);
    std::array<std::uint8_t, aesGCMNonceSize> nonce{};
    // Copies as many bytes as the text holds, with no check against the array, so the text must
    // have at most 24 digits for the 12-byte nonce. Shorter text would leave zeros at the end.
    std::copy(bytes.begin(), bytes.end(), nonce.begin());
    return nonce;
}

TEST(CryptoTest, SHA256OfBytesMatchesTheStandardVectors) {
    EXPECT_EQ(lowercaseHex(sha256(bytesOf(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(lowercaseHex(sha256(bytesOf("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The key material, salt, info and expected fields are hex, while length counts bytes: a length of
// 42 goes with 84 expected digits.
struct HKDFVector {
    const char* name;
    std::string_view inputKeyMaterial;
    std::string_view salt;
    std::string_view info;
    std::size_t length;
    std::string_view expected;
};

TEST(CryptoTest, HKDFSHA256MatchesTheRFC5869Vectors) {
    const HKDFVector vectors[] = {
        {"basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"empty salt and info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& vector : vectors) {
        const auto okm = hkdfSHA256(fromHex(vector.inputKeyMaterial), fromHex(vector.salt), fromHex(vector.info),
                                    vector.length);
        EXPECT_EQ(lowercaseHex(okm), vector.expected) << vector.name;
    }
}

TEST(CryptoTest, HKDFOutputIsAPrefixOfLongerOutputAndItsLengthIsBounded) {
    const auto ikm = bytesOf("machine");
    const auto salt = bytesOf("salt");
    const auto info = bytesOf("info");
    const auto shortKey = hkdfSHA256(ikm, salt, info, 32);
    // HKDF builds its output from at most 255 hash blocks. With SHA-256 that is 255 * 32 = 8160
    // bytes, so 8160 is the last length accepted and 8161 throws, as does 0.
    const auto longKey = hkdfSHA256(ikm, salt, info, 8160);
    ASSERT_EQ(longKey.size(), 8160u);
    // The requested length does not enter the derivation, so the same inputs give overlapping keys
    // at different lengths. Keys meant to be independent need a different info, as the next check
    // shows.
    EXPECT_TRUE(std::equal(shortKey.begin(), shortKey.end(), longKey.begin()));
    EXPECT_NE(hkdfSHA256(ikm, salt, bytesOf("other"), 32), shortKey) << "info separates keys";
    EXPECT_THROW(hkdfSHA256(ikm, salt, info, 0), std::invalid_argument);
    EXPECT_THROW(hkdfSHA256(ikm, salt, info, 8161), std::invalid_argument);
}

// Fields other than name are hex. The associated data is authenticated but not encrypted: it
// affects the tag and appears nowhere in the combined form, so whoever opens the box must supply
// it again.
struct GCMVector {
    const char* name;
    std::string_view key;
    std::string_view nonce;
    std::string_view plaintext;
    std::string_view associatedData;
    std::string_view ciphertext;
    std::string_view tag;
};

// The AES-256 cases of the GCM submission that NIST SP 800-38D builds on (test cases 13, 14, 16).
const GCMVector gcmVectors[] = {
    {"empty", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"one block", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"with associated data", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(CryptoTest, AESGCMSealsAndOpensTheNISTVectors) {
    for (const auto& vector : gcmVectors) {
        const auto key = fromHex(vector.key);
        const auto plaintext = fromHex(vector.plaintext);
        const auto associatedData = fromHex(vector.associatedData);
        // The nonce is passed in to make the output repeatable. Calls that leave it out get a
        // fresh one, and their ciphertext could not be compared with a fixed vector.
        const auto box = aes256GCMSeal(key, plaintext, associatedData, nonceFromHex(vector.nonce));
        EXPECT_EQ(lowercaseHex(box.ciphertext), vector.ciphertext) << vector.name;
        EXPECT_EQ(lowercaseHex({box.tag.begin(), box.tag.end()}), vector.tag) << vector.name;
        // Combined form: nonce, ciphertext, tag.
        EXPECT_EQ(lowercaseHex(box.combined()),
                  std::string(vector.nonce) + std::string(vector.ciphertext) + std::string(vector.tag))
            << vector.name;

        // Built from the vector's own text instead of from box, so splitting is checked apart from
        // sealing. The first 12 bytes are the nonce, the last 16 the tag, and what lies between is
        // the ciphertext, possibly empty.
        const auto reread = AESGCMSealedBox::fromCombined(fromHex(std::string(vector.nonce) +
                                                                  std::string(vector.ciphertext) + std::string(vector.tag)));
        ASSERT_TRUE(reread.has_value()) << vector.name;
        EXPECT_EQ(aes256GCMOpen(key, *reread, associatedData), plaintext) << vector.name;
    }
}

TEST(CryptoTest, AnyChangedByteOrOtherKeyOrAssociatedDataFailsToOpen) {
    const auto& vector = gcmVectors[2];
    const auto key = fromHex(vector.key);
    const auto associatedData = fromHex(vector.associatedData);
    // No nonce is given, so it differs from run to run. The result has 12 + 60 + 16 = 88 bytes,
    // and the loop below tries each of them.
    const auto combined = aes256GCMSeal(key, fromHex(vector.plaintext), associatedData).combined();

    // Every byte of the nonce, the ciphertext and the tag is covered.
    for (std::size_t index = 0; index < combined.size(); ++index) {
        // A new copy each round keeps the change to one bit of one byte. The length stays the
        // same, so fromCombined still yields a box and the refusal has to come from opening it.
        auto tampered = combined;
        tampered[index] ^= 0x01;
        EXPECT_EQ(aes256GCMOpen(key, *AESGCMSealedBox::fromCombined(tampered), associatedData), std::nullopt)
            << "byte " << index;
    }
    const auto box = *AESGCMSealedBox::fromCombined(combined);
    auto otherKey = key;
    otherKey[31] ^= 0x80;
    EXPECT_EQ(aes256GCMOpen(otherKey, box, associatedData), std::nullopt);
    auto otherData = associatedData;
    // One extra zero byte is enough to fail, so associated data must be repeated exactly, length
    // included.
    otherData.push_back(0);
    EXPECT_EQ(aes256GCMOpen(key, box, otherData), std::nullopt);
    EXPECT_EQ(aes256GCMOpen(key, box, {}), std::nullopt);
    auto truncated = box;
    // The tag is kept while the ciphertext loses a byte, so a shortened message must not open as a
    // shorter plaintext.
    truncated.ciphertext.pop_back();
    EXPECT_EQ(aes256GCMOpen(key, truncated, associatedData), std::nullopt);
}

// GCM loses both its secrecy and its integrity when a nonce is repeated under one key, so equal
// input must still be sealed with different nonces.
TEST(CryptoTest, SealingTheSameBytesTwiceUsesFreshNonces) {
    const std::vector<std::uint8_t> key(32, 7);
    const auto first = aes256GCMSeal(key, bytesOf("secret"), {});
    const auto second = aes256GCMSeal(key, bytesOf("secret"), {});
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.combined(), second.combined());
    EXPECT_EQ(aes256GCMOpen(key, second, {}), std::vector<std::uint8_t>(bytesOf("secret").begin(), bytesOf("secret").end()));
}

TEST(CryptoTest, CombinedFormNeedsANonceAndATag) {
    // A nonce of 12 bytes and a tag of 16 need 28 bytes, so 27 are refused. With exactly 28 the
    // ciphertext is empty. Splitting looks at the length alone, so even zeros pass; only opening
    // checks the tag.
    EXPECT_EQ(AESGCMSealedBox::fromCombined(std::vector<std::uint8_t>(27, 0)), std::nullopt);
    const auto minimal = AESGCMSealedBox::fromCombined(std::vector<std::uint8_t>(28, 0));
    ASSERT_TRUE(minimal.has_value());
    EXPECT_TRUE(minimal->ciphertext.empty());
}

// A key must have 32 bytes. The wrong size throws, while a box that does not match gives nullopt,
// so a caller can tell misuse from data that fails to open.
TEST(CryptoTest, KeysOfTheWrongSizeAreRefused) {
    const std::vector<std::uint8_t> shortKey(16, 1);
    EXPECT_THROW(aes256GCMSeal(shortKey, bytesOf("x"), {}), std::invalid_argument);
    EXPECT_THROW(aes256GCMOpen(shortKey, AESGCMSealedBox{}, {}), std::invalid_argument);
}

TEST(CryptoTest, SecureRandomBytesHaveTheAskedSizeAndDoNotRepeat) {
    EXPECT_TRUE(secureRandomBytes(0).empty());
    std::set<std::vector<std::uint8_t>> seen;
    for (int round = 0; round < 8; ++round) {
        const auto bytes = secureRandomBytes(32);
        ASSERT_EQ(bytes.size(), 32u);
        seen.insert(bytes);
    }
    // The set drops duplicates, so a size of 8 means that the eight results all differed.
    EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace plovtern
