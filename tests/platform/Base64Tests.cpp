/*
 * Checks that Base64 decoding undoes encoding, over fixed pairs and random bytes, and that text
 * which is not in strict padded form is refused.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/Base64.hpp"

namespace plovtern {
namespace {

TEST(Base64Test, EncodesRFC4648Vectors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\xBF", 3), "+/+/"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64Encode(bytes), text);
        const auto decoded = base64Decode(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
    }
}

// Zh== has the right length and padding, yet h is 33, binary 100001, and the low four bits left
// over after one byte must be zero, as in Zg==.
TEST(Base64Test, RejectsMalformedText) {
    for (const char* text :
         {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm 9", "Zm9-", "=Zm9", "Zg==Zg==", "Zh==", "Zm9=", "Zm8=="}) {
        EXPECT_EQ(base64Decode(text), std::nullopt) << text;
    }
}

TEST(Base64Test, RandomBytesRoundTrip) {
    std::mt19937 random(7);
    // Lengths 0 to 99 cover each remainder modulo 3, and so each form of padding.
    for (std::size_t length = 0; length < 100; ++length) {
        std::vector<std::uint8_t> bytes(length);
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(random());
        }
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    }
}

}  // namespace
}  // namespace plovtern
