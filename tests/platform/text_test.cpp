#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

// The test vectors of RFC 4648 both ways, every byte value, and the texts the
// decoder must refuse (the SMTP login encodes, the metrics endpoint's Basic
// login and the session's hidden password decode).
TEST(Base64, StandardVectorsAllBytesAndRefusedTexts)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xFF\xFE", 3), "AP/+"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(platform::Base64Encode(bytes), text);
        std::string decoded = "stale";
        EXPECT_TRUE(platform::Base64Decode(text, decoded)) << text;
        EXPECT_EQ(decoded, bytes) << text;
    }

    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    for (std::size_t length = all.size() - 2; length <= all.size(); ++length) {
        std::string decoded;
        ASSERT_TRUE(platform::Base64Decode(platform::Base64Encode(all.substr(0, length)), decoded));
        EXPECT_EQ(decoded, all.substr(0, length));
    }

    for (const char* bad : {"Zg=", "Zg", "Z===", "====", "Zg==Zm8=", "Zm9v Yg==", "Zm9v\nYg==",
                            "Zm-v", "Zm_v", "Z=9v", "Zg=A"}) {
        std::string decoded = "stale";
        EXPECT_FALSE(platform::Base64Decode(bad, decoded)) << bad;
        EXPECT_EQ(decoded, "") << bad;
    }
}

TEST(Printf, FormatsTextsOfAnyLength)
{
    EXPECT_EQ(platform::Printf("%s:%d", "port", 25), "port:25");
    EXPECT_EQ(platform::Printf("%s", ""), "");
    // Longer than a first pass holds: formatted again at full length.
    const std::string longText(5000, 'x');
    EXPECT_EQ(platform::Printf("<%s>", longText.c_str()), "<" + longText + ">");
    // Arguments are not formats.
    EXPECT_EQ(platform::Printf("host '%s'", "%s%n"), "host '%s%n'");
}

TEST(FillIn, ReplacesTheFirstPlaceholderOnly)
{
    const struct {
        const char* format;
        const char* text;
        const char* filled;
    } cases[] = {
        {"Host '%s' querying", "db1", "Host 'db1' querying"},
        {"%s and %s", "a%sb", "a%sb and %s"}, // the text is not searched again
        {"100 %d %% of '%s'", "x", "100 %d %% of 'x'"},
        {"no placeholder", "x", "no placeholder"},
        {"%s", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::FillIn(c.format, c.text), c.filled) << c.format;
}
