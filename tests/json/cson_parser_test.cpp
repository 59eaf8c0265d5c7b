// The parser: result codes by the state the offending byte meets, the values built,
// input cut into pieces anywhere, and the error position.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <clocale>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "json/cson.h"
#include "support/support.h"

namespace {

// One parser case: the input text and the code cson_parse_string must return, 0 meaning accepted.
struct ParseCase {
    const char* name;
    std::string text;
    int rc;
};

// Test listings show the case's name, not its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// nest(3) gives "[[[]]]": depth opening brackets then as many closing ones, so the nesting level
// equals depth.
std::string nest(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Cases are grouped by the state the offending byte meets. The default depth limit lies between 25
// and 26: nest(25) passes, nest(26) is refused, and an innermost object counts as a level just as
// an array does. Input that stops inside a document gives UNBALANCED_COLLECTION whether it stops
// in a string, number, keyword or escape; a one-byte text is a RangeError and whitespace alone is
// UnknownError.
const ParseCase PARSE_CASES[] = {
    // Accepted.
    {"empty_object", "{}", 0},
    {"whitespace_around", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n ", 0},
    {"depth_25", nest(25), 0},
    {"repeated_key", R"({"a":1,"a":2})", 0},
    {"all_escapes", R"(["\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00"])", 0},
    {"high_bytes_raw", "[\"\xff\xfe\x80\"]", 0},
    // Length and emptiness.
    {"one_byte", "[", CSON_RC_RangeError},
    {"whitespace_only", "   \n ", CSON_RC_UnknownError},
    // The root must be a container; brackets out of place at top level are unbalanced.
    {"top_number", "12", CSON_RC_Parse_INVALID_CHAR},
    {"top_string", R"("ab")", CSON_RC_Parse_INVALID_CHAR},
    {"top_keyword", "true", CSON_RC_Parse_INVALID_CHAR},
    {"top_close", "]}", CSON_RC_Parse_UNBALANCED_COLLECTION},
    {"second_root", "[1][2]", CSON_RC_Parse_UNBALANCED_COLLECTION},
    {"trailing_close", "{}}", CSON_RC_Parse_UNBALANCED_COLLECTION},
    {"trailing_garbage", "[1] x", CSON_RC_Parse_INVALID_CHAR},
    {"comment", "/* c */ []", CSON_RC_Parse_INVALID_CHAR},
    {"bom", "\xef\xbb\xbf{}", CSON_RC_Parse_INVALID_CHAR},
    // Arrays.
    {"trailing_comma", "[1,]", CSON_RC_Parse_INVALID_CHAR},
    {"leading_comma", "[,1]", CSON_RC_Parse_INVALID_CHAR},
    {"missing_comma", "[1 2]", CSON_RC_Parse_INVALID_CHAR},
    {"array_closed_by_brace", "[1}", CSON_RC_Parse_UNBALANCED_COLLECTION},
    {"empty_array_closed_by_brace", "[}", CSON_RC_Parse_UNBALANCED_COLLECTION},
    // Objects.
    {"missing_colon", R"({"a" 1})", CSON_RC_Parse_EXPECTED_COLON},
    {"number_key", "{1:2}", CSON_RC_Parse_EXPECTED_KEY},
    {"bare_key", "{a:2}", CSON_RC_Parse_EXPECTED_KEY},
    {"trailing_comma_object", R"({"a":1,})", CSON_RC_Parse_EXPECTED_KEY},
    {"object_closed_by_bracket", "{]", CSON_RC_Parse_EXPECTED_KEY},
    {"member_closed_by_bracket", R"({"a":1])", CSON_RC_Parse_UNBALANCED_COLLECTION},
    {"missing_value", R"({"a":})", CSON_RC_Parse_INVALID_CHAR},
    {"missing_member_comma", R"({"a":1 "b":2})", CSON_RC_Parse_INVALID_CHAR},
    // Keywords.
    {"short_keyword", "[tru]", CSON_RC_Parse_INVALID_KEYWORD},
    {"wrong_case_keyword", "[True]", CSON_RC_Parse_INVALID_CHAR},
    {"bad_null", "[nul1]", CSON_RC_Parse_INVALID_KEYWORD},
    {"keyword_then_letter", "[truex]", CSON_RC_Parse_INVALID_CHAR},
    // Numbers.
    {"leading_zero", "[01]", CSON_RC_Parse_INVALID_NUMBER},
    {"bare_point", "[1.]", CSON_RC_Parse_INVALID_NUMBER},
    {"bare_minus", "[-]", CSON_RC_Parse_INVALID_NUMBER},
    {"minus_letter", "[-a]", CSON_RC_Parse_INVALID_NUMBER},
    {"bare_exponent", "[1e]", CSON_RC_Parse_INVALID_NUMBER},
    {"exponent_sign_only", "[1e+]", CSON_RC_Parse_INVALID_NUMBER},
    {"letter_after_digits", "[12a]", CSON_RC_Parse_INVALID_NUMBER},
    {"leading_plus", "[+1]", CSON_RC_Parse_INVALID_CHAR},
    {"leading_point", "[.5]", CSON_RC_Parse_INVALID_CHAR},
    // Strings.
    {"raw_tab", "[\"a\tb\"]", CSON_RC_Parse_INVALID_CHAR},
    {"raw_newline", "[\"a\nb\"]", CSON_RC_Parse_INVALID_CHAR},
    {"raw_control", "[\"\x01\"]", CSON_RC_Parse_INVALID_CHAR},
    {"control_outside_string", "[1,\x01]", CSON_RC_Parse_INVALID_CHAR},
    {"control_in_keyword", "[tr\x01]", CSON_RC_Parse_INVALID_CHAR},
    {"bad_escape", R"(["\q"])", CSON_RC_Parse_INVALID_ESCAPE_SEQUENCE},
    {"escaped_apostrophe", R"(["\'"])", CSON_RC_Parse_INVALID_ESCAPE_SEQUENCE},
    {"bad_hex", R"(["\u12G4"])", CSON_RC_Parse_INVALID_UNICODE_SEQUENCE},
    {"short_hex", R"(["\u12"])", CSON_RC_Parse_INVALID_UNICODE_SEQUENCE},
    {"lone_low_surrogate", R"(["\uDC00"])", CSON_RC_Parse_INVALID_UNICODE_SEQUENCE},
    {"high_surrogate_then_text", R"(["\uD800x"])", CSON_RC_Parse_INVALID_UNICODE_SEQUENCE},
    {"high_surrogate_then_quote", R"(["\uD800"])", CSON_RC_Parse_INVALID_UNICODE_SEQUENCE},
    {"high_surrogate_then_escape", R"(["\uD800\n"])", CSON_RC_Parse_INVALID_UNICODE_SEQUENCE},
    {"two_high_surrogates", R"(["\uD800\uD800"])", CSON_RC_Parse_INVALID_UNICODE_SEQUENCE},
    // Nesting.
    {"depth_26", nest(26), CSON_RC_Parse_NESTING_DEPTH_REACHED},
    {"depth_26_objects", std::string(25, '[') + "{}" + std::string(25, ']'),
     CSON_RC_Parse_NESTING_DEPTH_REACHED},
    // Input ending inside the document.
    {"unclosed_object", R"({"a":1)", CSON_RC_Parse_UNBALANCED_COLLECTION},
    {"unclosed_array", "[1,2", CSON_RC_Parse_UNBALANCED_COLLECTION},
    {"unclosed_string", R"(["abc)", CSON_RC_Parse_UNBALANCED_COLLECTION},
    {"cut_in_number", "[12", CSON_RC_Parse_UNBALANCED_COLLECTION},
    {"cut_in_keyword", "[fal", CSON_RC_Parse_UNBALANCED_COLLECTION},
    {"cut_after_key", R"({"a")", CSON_RC_Parse_UNBALANCED_COLLECTION},
    {"cut_in_escape", R"(["\u00)", CSON_RC_Parse_UNBALANCED_COLLECTION},
};

// A source that hands out `step` bytes per call.
struct Pieces {
    // The whole input; the source reads it but does not own it.
    const std::string* text;
    // Bytes already handed out; the next piece starts here.
    std::size_t pos;
    // Largest piece per call, whatever room the parser offers.
    unsigned step;
};

// On entry *n is the room in dest; copies min(bytes left, room, step) and reports that count back
// in *n. Example: 10 bytes left, room 4096, step 3 gives 3. Once pos reaches the end it reports 0
// bytes and still returns 0, which is how end of input reaches the parser.
int piece_source(void* state, void* dest, unsigned* n) {
    auto* s = static_cast<Pieces*>(state);
    std::size_t left = s->text->size() - s->pos;
    unsigned k = static_cast<unsigned>(std::min<std::size_t>({left, *n, s->step}));
    std::memcpy(dest, s->text->data() + s->pos, k);
    s->pos += k;
    *n = k;
    return 0;
}

// Returns v's written text, or "<rc N>" when writing fails, so a failure compares unequal to any
// real output; cson_buffer_reserve with zero is called on both paths to drop the buffer.
std::string written(const cson_value* v) {
    cson_buffer buf;
    int rc = cson_output_buffer(v, &buf, nullptr);
    std::string text = rc == 0 ? std::string(buf.data, buf.used) : "<rc " + std::to_string(rc) + ">";
    cson_buffer_reserve(&buf, 0);
    return text;
}

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, GivesResultCode) {
    const ParseCase& c = GetParam();
    // out starts at the shared null constant, so after a failure a pointer comparison shows the
    // parser left *out untouched.
    cson_value* sentinel = cson_value_null();
    cson_value* out = sentinel;
    int rc = cson_parse_string(&out, c.text.data(), static_cast<unsigned>(c.text.size()),
                               nullptr, nullptr);
    EXPECT_EQ(rc, c.rc) << cson_rc_string(rc) << " instead of " << cson_rc_string(c.rc);
    if (rc != 0) {
        EXPECT_EQ(out, sentinel);  // *out left alone on failure
        return;
    }
    JsonPtr whole(out);
    // Every accepted root is a container, matching the refusals of top-level numbers, strings and
    // keywords in the table.
    EXPECT_TRUE(cson_value_is_object(out) || cson_value_is_array(out));
    // The written form of the one-shot parse is the reference every piecewise parse must
    // reproduce.
    std::string want = written(out);

    // Cut into pieces of every small size, the result is the same.
    for (unsigned step : {1u, 2u, 3u, 7u}) {
        Pieces src{&c.text, 0, step};
        cson_value* piecewise = nullptr;
        ASSERT_EQ(cson_parse(&piecewise, piece_source, &src, nullptr, nullptr), 0) << step;
        JsonPtr hold(piecewise);
        EXPECT_EQ(written(piecewise), want) << step;
    }
}

// Failing cases must give the same code when fed byte by byte through cson_parse, so each error
// comes from the state the offending byte meets, not from seeing the whole text at once.
TEST_P(Parse, GivesSameCodeOneByteAtATime) {
    const ParseCase& c = GetParam();
    if (c.rc == CSON_RC_RangeError) return;  // the string form's length rule only
    Pieces src{&c.text, 0, 1};
    cson_value* out = nullptr;
    int rc = cson_parse(&out, piece_source, &src, nullptr, nullptr);
    EXPECT_EQ(rc, c.rc) << cson_rc_string(rc);
    cson_value_free(out);
}

INSTANTIATE_TEST_SUITE_P(Cases, Parse, ::testing::ValuesIn(PARSE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Parses a text that must be accepted, recording a non-fatal failure otherwise; on failure v is
// still null, since a failed parse leaves *out alone.
JsonPtr parse(const std::string& text) {
    cson_value* v = nullptr;
    int rc = cson_parse_string(&v, text.data(), static_cast<unsigned>(text.size()), nullptr,
                               nullptr);
    EXPECT_EQ(rc, 0) << cson_rc_string(rc) << " for " << text;
    return JsonPtr(v);
}

// Integers that fit 64 bits stay integers, including INT64_MIN and -0; one past INT64_MAX, any
// fraction or exponent, and -0.0 become doubles. 1e400 overflows to HUGE_VAL and 1e-400 underflows
// to 0.0 rather than being refused.
TEST(ParseValues, NumbersKeepTheirKind) {
    JsonPtr v = parse("[0, -0, 7, -12, 9223372036854775807, -9223372036854775808, "
                      "9223372036854775808, 1.5, 1E2, -0.0, 1e400, 1e-400]");
    cson_array* ar = cson_value_get_array(v.get());
    ASSERT_EQ(cson_array_length(ar), 12u);
    struct {
        unsigned i;
        bool integer;
        std::int64_t n;
        double d;
    } want[] = {
        {0, true, 0, 0},
        {1, true, 0, 0},
        {2, true, 7, 0},
        {3, true, -12, 0},
        {4, true, INT64_MAX, 0},
        {5, true, INT64_MIN, 0},
        {6, false, 0, 9223372036854775808.0},  // beyond 64 bits: a double
        {7, false, 0, 1.5},
        {8, false, 0, 100.0},
        {9, false, 0, 0.0},
        {10, false, 0, HUGE_VAL},
        {11, false, 0, 0.0},
    };
    for (const auto& w : want) {
        cson_value* e = cson_array_get(ar, w.i);
        if (w.integer) {
            EXPECT_TRUE(cson_value_is_integer(e)) << w.i;
            EXPECT_EQ(cson_value_get_integer(e), w.n) << w.i;
        } else {
            EXPECT_TRUE(cson_value_is_double(e)) << w.i;
            // The comparison is exact; every expected double here is exactly representable,
            // 9223372036854775808 being 2^63.
            EXPECT_EQ(cson_value_get_double(e), w.d) << w.i;
        }
    }
    // Zeros, empty strings and keywords are the shared constants.
    JsonPtr c = parse(R"([0, 0.0, "", true, false, null])");
    cson_array* ca = cson_value_get_array(c.get());
    // Pointer equality: each parsed zero, empty string and keyword is the very object the
    // constructors return for those values.
    EXPECT_EQ(cson_array_get(ca, 0), cson_value_new_integer(0));
    EXPECT_EQ(cson_array_get(ca, 1), cson_value_new_double(0.0));
    EXPECT_EQ(cson_array_get(ca, 2), cson_value_new_string("", 0));
    EXPECT_EQ(cson_array_get(ca, 3), cson_value_true());
    EXPECT_EQ(cson_array_get(ca, 4), cson_value_false());
    EXPECT_EQ(cson_array_get(ca, 5), cson_value_null());
}

TEST(ParseValues, StringsAreUnescapedToUtf8) {
    JsonPtr v = parse(R"({"s":["a\"b\\c\/\b\f\n\r\t", "\u00e9\u20AC", "\ud83d\ude00", "a\u0000b", "raw )"
                      "\xc3\xa9\xff\"]}");
    cson_array* ar = cson_value_get_array(cson_object_get(cson_value_get_object(v.get()), "s"));
    ASSERT_EQ(cson_array_length(ar), 5u);
    const std::string want[] = {
        "a\"b\\c/\b\f\n\r\t",
        "\xc3\xa9\xe2\x82\xac",
        "\xf0\x9f\x98\x80",
        std::string("a\0b", 3),
        "raw \xc3\xa9\xff",
    };
    for (unsigned i = 0; i < 5; ++i) {
        cson_value* s = cson_array_get(ar, i);
        EXPECT_EQ(std::string(cson_value_get_cstr(s), cson_value_get_string_length(s)), want[i])
            << i;
    }
}

// Duplicate keys keep both pairs in input order, the empty key included; lookup by name returns
// the first, and writing shows every pair.
TEST(ParseValues, RepeatedKeysKeepBothPairsAndLookupFindsTheFirst) {
    JsonPtr v = parse(R"({"a":1,"a":2, "":3})");
    cson_object* o = cson_value_get_object(v.get());
    EXPECT_EQ(cson_object_length(o), 3u);
    EXPECT_EQ(cson_value_get_integer(cson_object_get(o, "a")), 1);
    EXPECT_STREQ(cson_object_key_at(o, 2), "");
    EXPECT_EQ(written(v.get()), R"({"a":1, "a":2, "":3})");
}

TEST(ParseInfo, ReportsWhereTheParseStopped) {
    struct {
        std::string text;
        int rc;
        unsigned line, col, length;
    } cases[] = {
        // The '2' after the key on the second line, column 6.
        {"{\"a\":1,\n  \"b\" 2}", CSON_RC_Parse_EXPECTED_COLON, 2, 6, 14},
        {"[1,\n\n]", CSON_RC_Parse_INVALID_CHAR, 3, 0, 5},
        {"[1]\n", CSON_RC_OK, 2, 0, 4},
        {"[1", CSON_RC_Parse_UNBALANCED_COLLECTION, 1, 2, 2},
    };
    for (const auto& c : cases) {
        cson_parse_info info;
        info.line = info.col = info.length = UINT_MAX;  // every field must be set
        info.error_code = -1;
        cson_value* out = nullptr;
        int rc = cson_parse_string(&out, c.text.data(), static_cast<unsigned>(c.text.size()),
                                   nullptr, &info);
        cson_value_free(out);
        EXPECT_EQ(rc, c.rc) << c.text;
        EXPECT_EQ(info.error_code, c.rc) << c.text;
        EXPECT_EQ(info.line, c.line) << c.text;
        EXPECT_EQ(info.col, c.col) << c.text;
        EXPECT_EQ(info.length, c.length) << c.text;
    }
}

// max_depth lets exactly that many levels through: 40 passes and 41 is refused. allow_comments is
// refused outright with UnsupportedError, a null out pointer or null text gives ArgError, and zero
// length gives RangeError.
TEST(ParseOptions, DepthLimitAndArguments) {
    cson_parse_opt deep{.max_depth = 40};
    std::string t = nest(40);
    cson_value* out = nullptr;
    ASSERT_EQ(cson_parse_string(&out, t.data(), static_cast<unsigned>(t.size()), &deep, nullptr), 0);
    cson_value_free(out);
    t = nest(41);
    EXPECT_EQ(cson_parse_string(&out, t.data(), static_cast<unsigned>(t.size()), &deep, nullptr),
              CSON_RC_Parse_NESTING_DEPTH_REACHED);

    cson_parse_opt comments{.allow_comments = true};
    EXPECT_EQ(cson_parse_string(&out, "[] // c", 7, &comments, nullptr),
              CSON_RC_UnsupportedError);

    EXPECT_EQ(cson_parse_string(nullptr, "{}", 2, nullptr, nullptr), CSON_RC_ArgError);
    EXPECT_EQ(cson_parse_string(&out, nullptr, 2, nullptr, nullptr), CSON_RC_ArgError);
    EXPECT_EQ(cson_parse_string(&out, "{}", 0, nullptr, nullptr), CSON_RC_RangeError);
    // Only the first length bytes count.
    ASSERT_EQ(cson_parse_string(&out, "{}garbage", 2, nullptr, nullptr), 0);
    cson_value_free(out);
}

// The tray application runs with the user's locale; numbers must still use '.'.
// A locale whose only definition is a decimal comma is compiled for the test.
TEST(ParseLocale, NumbersIgnoreTheDecimalComma) {
    // The definition sets only LC_NUMERIC, with ',' as decimal point; localedef -c writes the
    // locale despite warnings, and the test skips when the compiled category file does not appear.
    bmtest::TempDir dir;
    bmtest::write_file(dir.file("comma.def"),
                       "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\n"
                       "grouping 3;3\nEND LC_NUMERIC\n");
    std::string cmd = "localedef -c -i '" + dir.file("comma.def") + "' -f UTF-8 '" +
                      dir.file("comma") + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == -1 || !std::filesystem::exists(dir.file("comma/LC_NUMERIC")))
        GTEST_SKIP() << "localedef cannot build a locale here";
    ::setenv("LOCPATH", dir.path().c_str(), 1);
    // LOCPATH set above lets setlocale find "comma" in the temporary directory.
    ASSERT_NE(std::setlocale(LC_NUMERIC, "comma"), nullptr);
    char probe[16];
    // The probe is formatted while the locale is active but checked only after restoring C and
    // LOCPATH, so a failing assertion cannot leave the process in the comma locale.
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    JsonPtr v = parse("[1.5, 2.25e1]");
    std::string text = written(v.get());
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
    ASSERT_STREQ(probe, "1,5");  // the locale really is in force
    // Both reading (2.25e1 as 22.5) and writing use '.' even with ',' in force.
    EXPECT_EQ(text, "[1.5, 22.5]");
}

}  // namespace
