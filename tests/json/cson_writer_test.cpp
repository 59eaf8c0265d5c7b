// The compact writer, byte for byte: its output is part of the controller and game
// wire formats.
#include <gtest/gtest.h>

#include <ostream>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "json/cson.h"

namespace {

cson_value* str(const std::string& s) {
    return cson_value_new_string(s.data(), static_cast<unsigned>(s.size()));
}

// A one-member array around v: the writer's rules for strings and doubles apply to
// members, and the brackets keep the expected texts readable.
cson_value* in_array(cson_value* v) {
    cson_value* ar = cson_value_array_alloc();
    cson_array_append(cson_value_get_array(ar), v);
    return ar;
}

cson_value* obj(std::initializer_list<std::pair<const char*, cson_value*>> members) {
    cson_value* o = cson_value_object_alloc();
    for (const auto& [k, v] : members) cson_object_set(cson_value_get_object(o), k, v);
    return o;
}

cson_value* nested_arrays(int count) {
    cson_value* root = cson_value_array_alloc();
    cson_value* cur = root;
    for (int i = 1; i < count; ++i) {
        cson_value* next = cson_value_array_alloc();
        cson_array_append(cson_value_get_array(cur), next);
        cur = next;
    }
    return root;
}

struct WriteCase {
    const char* name;
    std::function<cson_value*()> build;
    std::string want;  // the text written, when rc is 0
    int rc = 0;
};

// Test listings show the case's name, not its bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

const WriteCase WRITE_CASES[] = {
    {"ok_message",
     [] {
         return obj({{"op", str("OK")},
                     {"type", cson_value_new_integer(1)},
                     {"src", cson_value_new_integer(12)},
                     {"seq", cson_value_new_integer(57)}});
     },
     R"({"op":"OK", "type":1, "src":12, "seq":57})"},
    {"empty_object", [] { return cson_value_object_alloc(); }, "{}"},
    {"empty_array", [] { return cson_value_array_alloc(); }, "[]"},
    {"nested_empty_object", [] { return obj({{"a", cson_value_object_alloc()}}); },
     R"({"a":{}})"},
    {"two_members", [] { return obj({{"a", cson_value_new_integer(1)}, {"b", str("x")}}); },
     R"({"a":1, "b":"x"})"},
    {"scalars",
     [] {
         cson_value* ar = cson_value_array_alloc();
         for (cson_value* v : {cson_value_true(), cson_value_false(), cson_value_null(),
                               cson_value_undef(), cson_value_new_integer(0),
                               cson_value_new_integer(-12), cson_value_new_integer(INT64_MIN),
                               cson_value_new_integer(INT64_MAX)})
             cson_array_append(cson_value_get_array(ar), v);
         return ar;
     },
     "[true, false, null, null, 0, -12, -9223372036854775808, 9223372036854775807]"},
    {"empty_slots_as_null",
     [] {
         cson_value* ar = cson_value_array_alloc();
         cson_array_set(cson_value_get_array(ar), 2, cson_value_new_integer(7));
         return ar;
     },
     "[null, null, 7]"},
    {"doubles",
     [] {
         cson_value* ar = cson_value_array_alloc();
         for (double d : {1.0, 0.1, 1e-7, -2.5, 0.5, 2.0, 0.0, -0.0, -1.25, 123.456, 100.0,
                          1234567.0000004, 1e-6, static_cast<double>(123.456f)})
             cson_array_append(cson_value_get_array(ar), cson_value_new_double(d));
         return ar;
     },
     "[1.0, 0.1, 0.0, -2.5, 0.5, 2.0, 0.0, 0.0, -1.25, 123.456, 100.0, 1234567.0, 0.000001, "
     "123.456001]"},
    {"double_too_long", [] { return in_array(cson_value_new_double(2e120)); }, "", 2},
    {"string_escapes", [] { return in_array(str("a\"b\\c/d\te\bf\fg\nh\ri")); },
     R"(["a\"b\\c/d\te\bf\fg\nh\ri"])"},
    // Every byte below 0x20: the short escapes where JSON has one, \u00xx for the
    // rest. DEL and stray continuation bytes stay raw.
    {"control_bytes_escaped_stray_bytes_raw",
     [] {
         std::string all;
         for (char c = 1; c < 0x20; ++c) all += c;
         return in_array(str(all + "\x7f\x80\xbf"));
     },
     R"(["\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
     R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c)"
     R"(\u001d\u001e\u001f)"
     "\x7f\x80\xbf\"]"},
    {"control_bytes_in_key_and_between_text",
     [] {
         return obj({{"a\x01", str("x\x1fy\x0b")}});
     },
     R"({"a\u0001":"x\u001fy\u000b"})"},
    {"two_byte_utf8", [] { return in_array(str("caf\xc3\xa9")); }, R"(["caf\u00e9"])"},
    {"three_byte_utf8", [] { return in_array(str("\xe2\x82\xac 5")); }, R"(["\u20ac 5"])"},
    {"four_byte_utf8_fails", [] { return in_array(str("a\xf0\x9f\x98\x80")); }, "", 2},
    {"lead_without_follower", [] { return in_array(str("\xc3x\xc3")); },
     R"(["\ufffdx\ufffd"])"},
    // Six characters out for every byte in: the most a string can grow.
    {"only_lone_lead_bytes", [] { return in_array(str(std::string(300, '\xff'))); },
     "[\"" + [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "\\ufffd";
         return s;
     }() + "\"]"},
    {"overlong_surrogate_nonchars",
     [] { return in_array(str("\xc0\x80|\xed\xa0\x80|\xef\xbf\xbf|\xef\xbf\xbe")); },
     R"(["\ufffd|\ufffd|\ufffd|\ufffd"])"},
    // A lead byte takes every continuation byte after it, however many.
    {"long_run_of_followers", [] { return in_array(str("\xc3\xa9\xa9\xa9")); }, "", 2},
    {"zero_byte_ends_string", [] { return in_array(str(std::string("ab\0cd", 5))); },
     R"(["ab"])"},
    {"empty_string_and_key", [] { return obj({{"k", str("")}}); }, R"({"k":""})"},
    {"key_escaped", [] { return obj({{"\xc3\xa9\"", cson_value_new_integer(1)}}); },
     R"({"\u00e9\"":1})"},
    {"depth_26_levels", [] { return nested_arrays(26); },
     std::string(26, '[') + std::string(26, ']')},
    {"depth_27_levels_fails", [] { return nested_arrays(27); }, "", 2},
};

class Write : public ::testing::TestWithParam<WriteCase> {};

TEST_P(Write, WritesExactBytes) {
    const WriteCase& c = GetParam();
    JsonPtr v(c.build());
    ASSERT_TRUE(v);
    cson_buffer buf;
    int rc = cson_output_buffer(v.get(), &buf, nullptr);
    EXPECT_EQ(rc, c.rc) << cson_rc_string(rc);
    if (c.rc == 0 && !c.want.empty()) {
        EXPECT_EQ(std::string(buf.data, buf.used), c.want);
        EXPECT_EQ(buf.data[buf.used], 0);
    }
    cson_buffer_reserve(&buf, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Write, ::testing::ValuesIn(WRITE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WriteDouble, LongestTextFitsAndIsStripped) {
    JsonPtr v(in_array(cson_value_new_double(2e119)));
    cson_buffer buf;
    ASSERT_EQ(cson_output_buffer(v.get(), &buf, nullptr), 0);
    std::string text(buf.data, buf.used);
    // "%f" of 2e119 is 120 digits and ".000000": 127 characters, the most that fits
    // the formatting area (2e120 does not). 2e119 is not exact in binary; what
    // matters is the shape.
    EXPECT_EQ(text.size(), 2 + 120 + 2u);
    EXPECT_EQ(text.substr(text.size() - 3), ".0]");
    cson_buffer_reserve(&buf, 0);
}

TEST(WriteBuffer, AppendsAndGrowsGeometrically) {
    cson_buffer buf;
    JsonPtr a(obj({{"op", str("PING")}, {"type", cson_value_new_integer(0)}}));
    ASSERT_EQ(cson_output_buffer(a.get(), &buf, nullptr), 0);
    ASSERT_EQ(cson_output_buffer(a.get(), &buf, nullptr), 0);
    EXPECT_EQ(std::string(buf.data, buf.used),
              R"({"op":"PING", "type":0}{"op":"PING", "type":0})");
    EXPECT_EQ(buf.data[buf.used], 0);
    EXPECT_GT(buf.capacity, buf.used);

    // Growth is geometric: 2000 members take a few expansions, not one per member.
    cson_buffer big;
    JsonPtr ar(cson_value_array_alloc());
    for (int i = 0; i < 2000; ++i)
        cson_array_append(cson_value_get_array(ar.get()), str("some text of a member"));
    ASSERT_EQ(cson_output_buffer(ar.get(), &big, nullptr), 0);
    EXPECT_LT(big.expand_count, 20u);
    cson_buffer_reserve(&big, 0);

    ASSERT_EQ(cson_buffer_reserve(&buf, 4096), 0);
    EXPECT_GE(buf.capacity, 4096u);
    unsigned cap = buf.capacity;
    ASSERT_EQ(cson_buffer_reserve(&buf, 16), 0);
    EXPECT_EQ(buf.capacity, cap);  // never shrinks
    ASSERT_EQ(cson_buffer_reserve(&buf, 0), 0);
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.capacity, 0u);
    EXPECT_EQ(buf.used, 0u);
    EXPECT_EQ(cson_buffer_reserve(nullptr, 8), CSON_RC_ArgError);
    EXPECT_EQ(cson_output_buffer(nullptr, &buf, nullptr), CSON_RC_ArgError);
}

// A buffer with room for three characters per byte must still grow for a string
// of lone lead bytes, which takes six (found by fuzzing; the overrun shows under
// the sanitizer build).
TEST(WriteBuffer, GrowsForTheLongestStringEscape) {
    const std::string lone(100, '\xfe');
    JsonPtr v(str(lone));
    cson_buffer buf;
    ASSERT_EQ(cson_buffer_reserve(&buf, 3 * 100 + 3), 0);
    ASSERT_EQ(cson_output_buffer(v.get(), &buf, nullptr), 0);
    EXPECT_EQ(buf.used, 6 * 100 + 2u);
    EXPECT_GT(buf.capacity, buf.used);
    cson_buffer_reserve(&buf, 0);
}

// The options no caller of the system sets; one case each shows they are honoured.
TEST(WriteOptions, IndentationNewlineColonAndSlashes) {
    JsonPtr v(obj({{"a", cson_value_new_integer(1)},
                   {"b", obj({{"c", str("x/y")}})},
                   {"d", cson_value_array_alloc()}}));
    struct {
        cson_output_opt opt;
        std::string want;
    } cases[] = {
        {{.indentation = 2}, "{\n  \"a\":1,\n  \"b\":{\"c\":\"x/y\"},\n  \"d\":[]\n}"},
        {{.indentation = 1, .indent_single_member = true},
         "{\n\t\"a\":1,\n\t\"b\":{\n\t\t\"c\":\"x/y\"\n\t},\n\t\"d\":[]\n}"},
        {{.add_newline = true, .space_after_colon = true, .escape_slashes = true},
         "{\"a\": 1, \"b\": {\"c\": \"x\\/y\"}, \"d\": []}\n"},
    };
    for (const auto& c : cases) {
        cson_buffer buf;
        ASSERT_EQ(cson_output_buffer(v.get(), &buf, &c.opt), 0);
        EXPECT_EQ(std::string(buf.data, buf.used), c.want);
        cson_buffer_reserve(&buf, 0);
    }
}

}  // namespace
