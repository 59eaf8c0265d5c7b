// The shared string, digest and identifier helpers, checked against independent
// references (OpenSSL's one-shot SHA1, hand-written tables).
#include "util/strutil.h"

#include "util/base64.h"
#include "util/sha1.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

std::string reference_sha1(std::string_view bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

std::string digest_of(std::string_view a, std::string_view b = {}) {
    std::array<char, 41> out;
    out.fill('#');
    sha1_hex(a, b, out);
    EXPECT_EQ(out[40], '\0');
    return out.data();
}

TEST(StrTrim, RemovesCLocaleWhitespaceOnly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a b  ", "a b"},
        {"   ", ""},
        {"", ""},
        {"\t\n\v\f\rx y\r\n", "x y"},
        {"abc", "abc"},
        // Bytes from 0x80 up are never whitespace, even 0xA0 (NBSP in Latin-1).
        {"\xa0x\x85", "\xa0x\x85"},
    };
    for (const auto& c : cases) {
        std::string buf = c.in;
        buf.push_back('\0');
        char* result = str_trim(buf.data());
        EXPECT_EQ(result, buf.data());
        EXPECT_STREQ(result, c.out) << "input: \"" << c.in << "\"";
    }
    EXPECT_EQ(str_trim(nullptr), nullptr);
}

TEST(UrlEscape, EncodesEverythingOutsideTheKeptSet) {
    struct Case {
        std::string_view in;
        std::string out;
    } cases[] = {
        {"My Mac", "My%20Mac"},
        {"a/b_c.d~e-f", "a/b_c.d~e-f"},
        {"\xc3\xa9", "%c3%a9"},
        {"", ""},
        {"100%+&=?#", "100%25%2b%26%3d%3f%23"},
        {std::string_view("\x00\x01\x7f\xff", 4), "%00%01%7f%ff"},
        {"AZaz09", "AZaz09"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_escape(c.in), c.out);
}

TEST(UrlUnescape, DecodesOrRefuses) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"a%2Fb", "a/b"},
        {"a%2fb", "a/b"},
        {"a+b", "a+b"},
        {"%41%42c", "ABc"},
        {"", ""},
        {"My%20Mac", "My Mac"},
        {"a%00b", "a"},  // a decoded zero byte ends the string
        {"50%", std::nullopt},
        {"%zz", std::nullopt},
        {"a%2", std::nullopt},
        {"%g1", std::nullopt},
        {"a%00b%", std::nullopt},  // the tail after a zero byte is still checked
    };
    for (const auto& c : cases) EXPECT_EQ(url_unescape(c.in), c.out) << "input: " << c.in;
}

TEST(UrlEscape, EveryNonZeroByteRoundTrips) {
    std::string all;
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(url_unescape(url_escape(all)), all);
}

TEST(StrTokenize, SkipsDelimitersAndEndsWithNothing) {
    char text[] = "  HELLO  V4 ";
    char* cursor = nullptr;
    EXPECT_STREQ(str_tokenize(text, " ", &cursor), "HELLO");
    EXPECT_STREQ(str_tokenize(nullptr, " ", &cursor), "V4");
    EXPECT_EQ(str_tokenize(nullptr, " ", &cursor), nullptr);
    EXPECT_EQ(str_tokenize(nullptr, " ", &cursor), nullptr);

    char only_delims[] = " \t ";
    EXPECT_EQ(str_tokenize(only_delims, " \t", &cursor), nullptr);
    char empty[] = "";
    EXPECT_EQ(str_tokenize(empty, " ", &cursor), nullptr);
}

TEST(StrTokenize, DelimiterSetMayChangeBetweenCalls) {
    // First token split at a space only; later ones at space, tab, CR and LF.
    char text[] = "DISCOVER\tX dev-1\tuid-a|uid-b\r\nextra";
    char* cursor = nullptr;
    EXPECT_STREQ(str_tokenize(text, " ", &cursor), "DISCOVER\tX");
    EXPECT_STREQ(str_tokenize(nullptr, " \t\r\n", &cursor), "dev-1");
    EXPECT_STREQ(str_tokenize(nullptr, " \t\r\n", &cursor), "uid-a|uid-b");
    // The token ran to a delimiter: the cursor sits just after it.
    EXPECT_EQ(*cursor, '\n');
    EXPECT_STREQ(str_tokenize(nullptr, " \t\r\n", &cursor), "extra");
    // The token ran to the end: the cursor sits on the terminator.
    EXPECT_EQ(*cursor, '\0');
    EXPECT_EQ(str_tokenize(nullptr, " ", &cursor), nullptr);
}

TEST(RandomCodes, DrawOnlyFromTheirAlphabets) {
    const std::string digits = "0123456789";
    const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

    std::array<char, 5> code;
    code.fill('#');
    random_digits(code);
    EXPECT_EQ(std::strlen(code.data()), 4u);
    EXPECT_EQ(std::string(code.data()).find_first_not_of(digits), std::string::npos);

    std::array<char, 65> cookie;
    random_alnum(cookie);
    EXPECT_EQ(std::strlen(cookie.data()), 64u);
    EXPECT_EQ(std::string(cookie.data()).find_first_not_of(alnum), std::string::npos);

    std::array<char, 1> tiny{'#'};
    random_alnum(tiny);
    EXPECT_EQ(tiny[0], '\0');

    // Every symbol shows up in a long draw: a biased or truncated mapping (for
    // example a modulo over a too-small range) would miss some.
    std::vector<char> big(62 * 300 + 1);
    random_alnum(big);
    EXPECT_EQ(std::set<char>(big.begin(), big.end() - 1).size(), 62u);
    std::vector<char> many(10 * 300 + 1);
    random_digits(many);
    EXPECT_EQ(std::set<char>(many.begin(), many.end() - 1).size(), 10u);
}

TEST(MakeUuid, IsRandomVersion4InLowercase) {
    std::array<char, 37> a;
    std::array<char, 37> b;
    make_uuid(a);
    make_uuid(b);
    std::string s = a.data();
    ASSERT_EQ(s.size(), 36u);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(s[i], '-');
        } else {
            EXPECT_NE(std::string("0123456789abcdef").find(s[i]), std::string::npos) << s;
        }
    }
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
    EXPECT_STRNE(a.data(), b.data());
}

TEST(Sha1Hex, KnownVectorsAndConcatenation) {
    EXPECT_EQ(digest_of("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(digest_of(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(digest_of("ab", "c"), digest_of("abc"));
    EXPECT_EQ(digest_of("", "abc"), digest_of("abc"));
    EXPECT_EQ(digest_of("The quick brown fox jumps over the lazy dog"),
              "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
}

TEST(Sha1Hex, LongInputsAreHashedWhole) {
    std::string text;
    for (int i = 0; text.size() < 600; ++i) text += "{\"seq\":" + std::to_string(i) + "}";
    text.resize(600);
    std::string cookie(64, 'Q');
    EXPECT_EQ(digest_of(text), reference_sha1(text));
    EXPECT_EQ(digest_of(text, cookie), reference_sha1(text + cookie));
    // Exactly at and around the old 511-byte work-buffer limit.
    for (std::size_t n : {510u, 511u, 512u, 513u}) {
        std::string s(n, 'x');
        EXPECT_EQ(digest_of(s), reference_sha1(s)) << n;
    }
}

// The streaming digest against OpenSSL for every length across several blocks, fed
// in pieces that cross the 64-byte block boundary at every offset, with the
// processor's SHA instructions (where it has them) and with the portable code.
class Sha1Engines : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { Sha1::use_portable(GetParam()); }
    void TearDown() override { Sha1::use_portable(false); }
};

TEST_P(Sha1Engines, StreamingMatchesTheReferenceAtEveryLengthAndSplit) {
    if (!GetParam() && !Sha1::accelerated()) GTEST_SKIP() << "no SHA instructions here";
    std::string text;
    for (int i = 0; i < 300; ++i) text += static_cast<char>('!' + (i * 7) % 90);
    for (std::size_t n = 0; n <= text.size(); ++n) {
        const std::string_view whole(text.data(), n);
        for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 300u}) {
            Sha1 sha;
            for (std::size_t at = 0; at < n; at += piece) sha.update(whole.substr(at, piece));
            const Sha1::Digest digest = sha.finish();
            unsigned char expected[SHA_DIGEST_LENGTH];
            SHA1(reinterpret_cast<const unsigned char*>(whole.data()), n, expected);
            ASSERT_EQ(0, std::memcmp(digest.data(), expected, sizeof expected))
                << n << " bytes in pieces of " << piece;
        }
    }
    // FIPS 180-4's long vector; finish() resets the object for the next message.
    Sha1 sha;
    for (int i = 0; i < 1000; ++i) sha.update(std::string(1000, 'a'));
    const Sha1::Digest million = sha.finish();
    const std::uint8_t expected[] = {0x34, 0xaa, 0x97, 0x3c, 0xd4, 0xc4, 0xda, 0xa4, 0xf6, 0x1e,
                                     0xeb, 0x2b, 0xdb, 0xad, 0x27, 0x31, 0x65, 0x34, 0x01, 0x6f};
    EXPECT_EQ(0, std::memcmp(million.data(), expected, sizeof expected));
    sha.update("abc");
    EXPECT_EQ(sha.finish(), Sha1::of("abc"));
}

INSTANTIATE_TEST_SUITE_P(Engines, Sha1Engines, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "portable" : "fastest"; });

TEST(Sha1Hex, CoversAsManyBytesAsUtf16CodeUnits) {
    const std::string e_acute = "\xc3\xa9";           // one code unit, two bytes
    const std::string grinning = "\xf0\x9f\x98\x80";  // two code units, four bytes
    struct Case {
        std::string a;
        std::string b;
        std::string covered;
    } cases[] = {
        {"caf" + e_acute, "", "caf\xc3"},
        {"caf", e_acute, "caf\xc3"},
        {e_acute + e_acute, "", e_acute},
        {grinning, "", "\xf0\x9f"},
        {"\xe2\x82\xac", "", "\xe2"},  // the euro sign: three bytes, one unit
        {std::string(600, 'a') + e_acute, "", std::string(600, 'a') + "\xc3"},
        // Not well-formed UTF-8: nothing is covered.
        {"abc\xff", "", ""},
        {"\xc0\x80", "", ""},          // overlong zero
        {"\xed\xa0\x80", "", ""},      // a UTF-16 surrogate
        {"ab\xc3", "", ""},            // truncated sequence
        {"\xf4\x90\x80\x80", "", ""},  // above U+10FFFF
        {"ab", "\x80", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digest_of(c.a, c.b), reference_sha1(c.covered))
            << "input of " << c.a.size() + c.b.size() << " bytes";
    }
}

// Names from the network are printed on terminals: no control character of any
// kind may get through, and everything else must.
// RFC 4648's vectors cover every padding length; the byte cases reach the last two
// digits of the alphabet and the top bits of each group.
TEST(Base64, EncodesRfcVectorsAndEveryDigitPosition) {
    struct Case {
        std::vector<std::uint8_t> in;
        const char* out;
    };
    auto text = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    const Case cases[] = {
        {text(""), ""},
        {text("f"), "Zg=="},
        {text("fo"), "Zm8="},
        {text("foo"), "Zm9v"},
        {text("foob"), "Zm9vYg=="},
        {text("fooba"), "Zm9vYmE="},
        {text("foobar"), "Zm9vYmFy"},
        {{0xFB, 0xFF}, "+/8="},
        {{0xFF, 0xFF, 0xFF}, "////"},
        {{0x00, 0x00, 0x00, 0x80}, "AAAAgA=="},
    };
    for (const Case& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.out;

    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        EXPECT_EQ(is_base64_digit(c), alphabet.find(c) != std::string::npos) << b;
    }
}

TEST(PrintableText, ReplacesEveryControlCharacterAndKeepsTheRest) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Pixel 7", "Pixel 7"},
        {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE"},
        {"a\nb\rc\td", "a?b?c?d"},                      // C0
        {std::string("x\0y", 3), "x?y"},                // C0: the zero byte
        {"\x1B[2J\x1B]0;title\x07", "?[2J?]0;title?"},  // escape sequences
        {"del\x7F", "del?"},                            // DEL
        {"\xC2\x9B"
         "31m \xC2\x80\xC2\x9F",
         "?31m ??"},  // C1 in UTF-8
        {"\x9B"
         "31m \x85",
         "?31m ?"},  // C1 as bare bytes
        {"\xE2\x9B"
         "x",
         "\xE2?x"},                                  // cut sequence: its C1 byte
        {"\xC2\xA0nbsp \xFF", "\xC2\xA0nbsp \xFF"},  // not control characters
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         "a?b?c"},  // line, paragraph separator
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE"
         "gpj.exe",
         "?????gpj.exe"},  // embeddings, pops, overrides
        {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "????"},  // isolates
        {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},  // their neighbours stay
    };
    for (const Case& c : cases) EXPECT_EQ(printable_text(c.in), c.out) << c.in;
}

TEST(FixedFields, CopyTruncatedAndPutByte) {
    std::array<char, 5> field;
    EXPECT_FALSE(copy_truncated(field, "abcd"));
    EXPECT_STREQ(field.data(), "abcd");
    EXPECT_TRUE(copy_truncated(field, "abcdef"));
    EXPECT_STREQ(field.data(), "abcd");
    EXPECT_FALSE(copy_truncated(field, ""));
    EXPECT_STREQ(field.data(), "");

    std::array<std::uint8_t, 3> packet{};
    std::size_t pos = put_byte(0xC0, packet, 0);
    pos = put_byte(0x01, packet, pos);
    pos = put_byte(0xC0, packet, pos);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(packet, (std::array<std::uint8_t, 3>{0xC0, 0x01, 0xC0}));
}

}  // namespace
