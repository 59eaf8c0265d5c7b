// The value model: shared constants, the sharing rule, converting reads, objects,
// arrays and path lookup. Leaks and double frees show up under the sanitizer build.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "json/cson.h"

namespace {

// Makes a string value from a C string, its length counted up to the first zero byte.
cson_value* str(const char* s) {
    return cson_value_new_string(s, static_cast<unsigned>(std::char_traits<char>::length(s)));
}

// Written form of v, or "<rc N>" when output fails, so failures show up in the compared text.
std::string written(const cson_value* v) {
    cson_buffer buf;
    int rc = cson_output_buffer(v, &buf, nullptr);
    std::string text = rc == 0 ? std::string(buf.data, buf.used) : "<rc " + std::to_string(rc) + ">";
    cson_buffer_reserve(&buf, 0);
    return text;
}

// Zero integers, zeros of either sign and every empty string come back as one shared object each;
// a null pointer, a zero length, or length 4 starting with a zero byte all yield that empty
// string.
TEST(Constants, ZeroAndEmptyNeverAllocate) {
    EXPECT_EQ(cson_value_new_integer(0), cson_value_new_integer(0));
    EXPECT_EQ(cson_value_new_double(0.0), cson_value_new_double(-0.0));
    cson_value* empty = cson_value_new_string("", 0);
    EXPECT_EQ(cson_value_new_string(nullptr, 5), empty);
    EXPECT_EQ(cson_value_new_string("abc", 0), empty);
    EXPECT_EQ(cson_value_new_string("\0abc", 4), empty);
    EXPECT_STREQ(cson_value_get_cstr(empty), "");
    EXPECT_EQ(cson_value_get_string_length(empty), 0u);

    // Storing and freeing constants any number of times leaves them intact.
    for (int round = 0; round < 3; ++round) {
        // Each round stores every constant under "k", replacing the previous one, and frees it; if
        // either touched the shared objects' lifetime, later rounds and the checks below would use
        // freed memory, which the sanitizer build reports.
        JsonPtr o(cson_value_object_alloc());
        for (cson_value* c : {cson_value_true(), cson_value_null(), empty,
                              cson_value_new_integer(0)}) {
            cson_object_set(cson_value_get_object(o.get()), "k", c);
            cson_value_free(c);
        }
    }
    EXPECT_TRUE(cson_value_get_bool(cson_value_true()));
    EXPECT_EQ(written(cson_value_new_integer(0)), "0");
    // A zero double writes as "0.0", keeping it distinct from the integer "0".
    EXPECT_EQ(written(cson_value_new_double(0.0)), "0.0");
}

// The caller's first reference passes to the array, the object adds a second, so freeing a then b
// releases the string exactly once; the sanitizer build would report a leak or a double free
// otherwise.
TEST(Sharing, ValueInTwoContainersLivesUntilTheLastHolderGoes) {
    cson_value* shared = str("shared text");
    cson_value* a = cson_value_array_alloc();
    cson_value* b = cson_value_object_alloc();
    ASSERT_EQ(cson_array_append(cson_value_get_array(a), shared), 0);
    ASSERT_EQ(cson_object_set(cson_value_get_object(b), "s", shared), 0);
    cson_value_free(a);
    EXPECT_EQ(written(b), R"({"s":"shared text"})");
    cson_value_free(b);

    // Storing the value a slot or pair already holds keeps it alive.
    JsonPtr o(cson_value_object_alloc());
    cson_value* v = str("x");
    cson_object* obj = cson_value_get_object(o.get());
    ASSERT_EQ(cson_object_set(obj, "a", v), 0);
    // Storing the same value again under the same key, and again through a key value, must not
    // release it when the old holder is replaced; the object still writes "x". The key value is
    // never freed here, so cson_object_set_s takes it over.
    ASSERT_EQ(cson_object_set(obj, "a", v), 0);
    cson_value* key = str("a");
    ASSERT_EQ(cson_object_set_s(obj, key, v), 0);
    EXPECT_EQ(written(o.get()), R"({"a":"x"})");
    JsonPtr ar(cson_value_array_alloc());
    // v also fills array slot 0 twice; after the object goes, the array's reference alone keeps
    // "x" readable.
    ASSERT_EQ(cson_array_set(cson_value_get_array(ar.get()), 0, v), 0);
    ASSERT_EQ(cson_array_set(cson_value_get_array(ar.get()), 0, v), 0);
    o.reset();
    EXPECT_EQ(written(ar.get()), R"(["x"])");
}

// Doubles truncate toward zero (2.9 to 2, -2.9 to -2) and clamp at INT64_MAX when too large; a
// string reads as 0 for numbers but true when non-empty; containers read true; zero, false, null
// and undef read false.
TEST(ConvertingReads, FollowTheKindRules) {
    JsonPtr holder(cson_value_array_alloc());
    // keep parks each allocated value in holder so it is freed along with it; shared constants
    // skip it.
    auto keep = [&](cson_value* v) {
        cson_array_append(cson_value_get_array(holder.get()), v);
        return v;
    };
    struct {
        const char* name;
        cson_value* v;
        std::int64_t i;
        double d;
        bool b;
    } cases[] = {
        {"string_5", keep(str("5")), 0, 0.0, true},
        {"string_empty", cson_value_new_string("", 0), 0, 0.0, false},
        {"double_2.9", keep(cson_value_new_double(2.9)), 2, 2.9, true},
        {"double_-2.9", keep(cson_value_new_double(-2.9)), -2, -2.9, true},
        {"double_huge", keep(cson_value_new_double(1e300)), INT64_MAX, 1e300, true},
        {"integer", keep(cson_value_new_integer(-7)), -7, -7.0, true},
        {"integer_0", cson_value_new_integer(0), 0, 0.0, false},
        {"true", cson_value_true(), 1, 1.0, true},
        {"false", cson_value_false(), 0, 0.0, false},
        {"null", cson_value_null(), 0, 0.0, false},
        {"undef", cson_value_undef(), 0, 0.0, false},
        {"object", keep(cson_value_object_alloc()), 0, 0.0, true},
        {"array", keep(cson_value_array_alloc()), 0, 0.0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cson_value_get_integer(c.v), c.i) << c.name;
        EXPECT_EQ(cson_value_get_double(c.v), c.d) << c.name;
        EXPECT_EQ(cson_value_get_bool(c.v), c.b) << c.name;
    }
    // The fetch forms return ArgError for a null value and leave the output variable untouched,
    // while the get forms answer 0, nullptr or CSON_TYPE_UNDEF for the same input.
    std::int64_t n = 42;
    double d = 4.2;
    bool b = true;
    EXPECT_EQ(cson_value_fetch_integer(nullptr, &n), CSON_RC_ArgError);
    EXPECT_EQ(cson_value_fetch_double(nullptr, &d), CSON_RC_ArgError);
    EXPECT_EQ(cson_value_fetch_bool(nullptr, &b), CSON_RC_ArgError);
    EXPECT_EQ(n, 42);
    EXPECT_EQ(d, 4.2);
    EXPECT_TRUE(b);
    EXPECT_EQ(cson_value_get_integer(nullptr), 0);
    JsonPtr three(cson_value_new_integer(3));
    EXPECT_EQ(cson_value_get_cstr(three.get()), nullptr);
    EXPECT_EQ(cson_value_get_cstr(nullptr), nullptr);
    EXPECT_EQ(cson_value_get_object(cson_value_null()), nullptr);
    EXPECT_EQ(cson_value_type(nullptr), CSON_TYPE_UNDEF);
    EXPECT_FALSE(cson_value_is_number(nullptr));
}

// Setting an existing key replaces the value where it stands (a stays first); setting null removes
// the pair and closes the gap; removing or null-setting an absent key gives NotFoundError.
TEST(Objects, SetReplacesInPlaceAndUnsetClosesTheGap) {
    JsonPtr o(cson_value_object_alloc());
    cson_object* obj = cson_value_get_object(o.get());
    ASSERT_EQ(cson_object_set(obj, "a", cson_value_new_integer(1)), 0);
    ASSERT_EQ(cson_object_set(obj, "b", cson_value_new_integer(2)), 0);
    ASSERT_EQ(cson_object_set(obj, "a", cson_value_new_integer(3)), 0);
    EXPECT_EQ(written(o.get()), R"({"a":3, "b":2})");

    ASSERT_EQ(cson_object_set(obj, "c", str("x")), 0);
    ASSERT_EQ(cson_object_set_s(obj, str("b"), str("y")), 0);
    EXPECT_EQ(written(o.get()), R"({"a":3, "b":"y", "c":"x"})");
    ASSERT_EQ(cson_object_set(obj, "a", nullptr), 0);
    EXPECT_EQ(written(o.get()), R"({"b":"y", "c":"x"})");
    EXPECT_EQ(cson_object_set(obj, "zz", nullptr), CSON_RC_NotFoundError);
    EXPECT_EQ(cson_object_unset(obj, "zz"), CSON_RC_NotFoundError);
    ASSERT_EQ(cson_object_unset(obj, "c"), 0);
    EXPECT_EQ(written(o.get()), R"({"b":"y"})");

    cson_value* v = str("kept");
    // Empty or null key, null object and a non-string key value are all refused with ArgError,
    // leaving v with the caller.
    EXPECT_EQ(cson_object_set(obj, "", v), CSON_RC_ArgError);
    EXPECT_EQ(cson_object_set(obj, nullptr, v), CSON_RC_ArgError);
    EXPECT_EQ(cson_object_set(nullptr, "k", v), CSON_RC_ArgError);
    JsonPtr not_a_key(cson_value_new_integer(5));
    EXPECT_EQ(cson_object_set_s(obj, not_a_key.get(), v), CSON_RC_ArgError);
    cson_value_free(v);  // never stored: still the caller's
    EXPECT_EQ(cson_object_get(obj, ""), nullptr);
    EXPECT_EQ(cson_object_get(nullptr, "b"), nullptr);

    // Keys are compared byte for byte, including length.
    ASSERT_EQ(cson_object_set(obj, "bb", cson_value_true()), 0);
    EXPECT_EQ(cson_value_get_cstr(cson_object_get(obj, "b")), std::string("y"));
    EXPECT_EQ(cson_object_get(obj, "B"), nullptr);
    // Two pairs remain, b then bb, so index 2 is past the end and gives null.
    EXPECT_EQ(cson_object_length(obj), 2u);
    EXPECT_STREQ(cson_object_key_at(obj, 1), "bb");
    EXPECT_EQ(cson_object_value_at(obj, 2), nullptr);

    // Many members: the pair list grows past its first size and keeps the order.
    JsonPtr big(cson_value_object_alloc());
    std::string want = "{";
    // want is built with ", " between members, e.g. {"k0":0, "k1":1, ... "k39":39}, so any
    // reordering while the list grows shows in the comparison.
    for (int i = 0; i < 40; ++i) {
        std::string k = "k" + std::to_string(i);
        cson_object_set(cson_value_get_object(big.get()), k.c_str(), cson_value_new_integer(i));
        want += (i ? ", \"" : "\"") + k + "\":" + std::to_string(i);
    }
    EXPECT_EQ(written(big.get()), want + "}");
}

// Setting index 3 of an empty array grows it to length 4, with slots 0 to 2 empty, read back as
// null and written as null; 20 appends then follow index 3, giving length 24 with 19 at index 23.
TEST(Arrays, SetGrowsWithEmptySlotsAndAppendKeepsOrder) {
    JsonPtr a(cson_value_array_alloc());
    cson_array* ar = cson_value_get_array(a.get());
    ASSERT_EQ(cson_array_set(ar, 3, str("d")), 0);
    EXPECT_EQ(cson_array_length(ar), 4u);
    EXPECT_EQ(cson_array_get(ar, 1), nullptr);
    EXPECT_EQ(cson_array_get(ar, 4), nullptr);
    ASSERT_EQ(cson_array_set(ar, 0, str("a")), 0);
    ASSERT_EQ(cson_array_set(ar, 0, str("A")), 0);  // releases "a"
    for (int i = 0; i < 20; ++i) ASSERT_EQ(cson_array_append(ar, cson_value_new_integer(i)), 0);
    EXPECT_EQ(cson_array_length(ar), 24u);
    EXPECT_EQ(cson_value_get_integer(cson_array_get(ar, 23)), 19);
    EXPECT_EQ(written(a.get()).substr(0, 28), R"(["A", null, null, "d", 0, 1,)");
    // A null value or null array cannot be appended to (ArgError), and a null array has length 0.
    EXPECT_EQ(cson_array_append(ar, nullptr), CSON_RC_ArgError);
    EXPECT_EQ(cson_array_append(nullptr, cson_value_null()), CSON_RC_ArgError);
    EXPECT_EQ(cson_array_length(nullptr), 0u);
}

// A path is split on sep, empty tokens from repeated separators are skipped, and each token
// descends one object; a 127-byte token is looked up while 128 bytes is RangeError, as are an
// empty path, a zero separator and a path of separators only.
TEST(PathLookup, TokensSeparatorsAndErrors) {
    cson_value* root_v = nullptr;
    const char text[] = R"({"a":{"b":{"key":"SPACE"}, "n":5}, "x":1})";
    ASSERT_EQ(cson_parse_string(&root_v, text, sizeof text - 1, nullptr, nullptr), 0);
    JsonPtr root(root_v);
    cson_object* obj = cson_value_get_object(root_v);
    std::string long_token(128, 'k');
    std::string max_token(127, 'k');
    struct {
        const char* path;
        char sep;
        int rc;
        const char* found;  // the string found, or nullptr
    } cases[] = {
        {"a.b.key", '.', 0, "SPACE"},
        {"..a..b..key..", '.', 0, "SPACE"},
        {"a/b/key", '/', 0, "SPACE"},
        {"a.b", '.', 0, nullptr},
        {"a.x", '.', CSON_RC_NotFoundError, nullptr},
        {"a.n.key", '.', CSON_RC_NotFoundError, nullptr},  // n is not an object
        {"x.y", '.', CSON_RC_NotFoundError, nullptr},
        {"", '.', CSON_RC_RangeError, nullptr},
        {"a.b", 0, CSON_RC_RangeError, nullptr},
        {"....", '.', CSON_RC_RangeError, nullptr},
        {long_token.c_str(), '.', CSON_RC_RangeError, nullptr},
        {max_token.c_str(), '.', CSON_RC_NotFoundError, nullptr},
    };
    for (const auto& c : cases) {
        cson_value* out = nullptr;
        EXPECT_EQ(cson_object_fetch_sub(obj, &out, c.path, c.sep), c.rc) << c.path;
        if (c.found) {
            EXPECT_STREQ(cson_value_get_cstr(out), c.found) << c.path;
        }
        // get_sub returns non-null exactly when fetch_sub returns 0; "a.b" succeeds with an
        // object, which is why its table entry names no string.
        EXPECT_EQ(cson_object_get_sub(obj, c.path, c.sep) != nullptr, c.rc == 0) << c.path;
    }
    cson_value* out = nullptr;
    EXPECT_EQ(cson_object_fetch_sub(nullptr, &out, "a", '.'), CSON_RC_ArgError);
    EXPECT_EQ(cson_object_fetch_sub(obj, &out, nullptr, '.'), CSON_RC_ArgError);
}

// Codes map to fixed names; 20 and -1, outside the named range, give "UnknownError" just as 10
// does.
TEST(ResultCodes, NamesAreFixed) {
    struct {
        int rc;
        const char* name;
    } cases[] = {
        {0, "OK"},
        {1, "ArgError"},
        {2, "RangeError"},
        {5, "AllocError"},
        {9, "NotFoundError"},
        {10, "UnknownError"},
        {11, "Parse_INVALID_CHAR"},
        {14, "Parse_INVALID_UNICODE_SEQUENCE"},
        {17, "Parse_UNBALANCED_COLLECTION"},
        {19, "Parse_EXPECTED_COLON"},
        {20, "UnknownError"},
        {-1, "UnknownError"},
    };
    for (const auto& c : cases) EXPECT_STREQ(cson_rc_string(c.rc), c.name) << c.rc;
}

}  // namespace
