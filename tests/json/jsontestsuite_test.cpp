// The parser against the public JSON conformance files, whose names carry the
// verdict: y_ must be accepted, n_ refused, i_ may go either way but must not crash.
// This parser refuses a few y_ files by design: the root must be an object or an
// array, and nesting stops at 25 (no y_ file nests deeper). Those are listed here
// by name, so any other refusal of a y_ file fails the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "json/cson.h"
#include "support/support.h"

namespace {

const std::string SUITE_DIR = BM_TESTDATA_DIR "/JSONTestSuite/test_parsing";

const std::set<std::string> REFUSED_BY_DESIGN = {
    // A scalar at top level.
    "y_string_space.json",
    "y_structure_lonely_false.json",
    "y_structure_lonely_int.json",
    "y_structure_lonely_negative_real.json",
    "y_structure_lonely_null.json",
    "y_structure_lonely_string.json",
    "y_structure_lonely_true.json",
    "y_structure_string_empty.json",
};

// The parse result; an accepted tree also goes through the writer, which must cope
// with whatever the parser lets through.
int parse_file(const std::filesystem::path& path) {
    std::string text = bmtest::read_file(path.string());
    cson_value* v = nullptr;
    int rc = cson_parse_string(&v, text.data(), static_cast<unsigned>(text.size()), nullptr,
                               nullptr);
    if (rc == 0) {
        cson_buffer buf;
        cson_output_buffer(v, &buf, nullptr);
        cson_buffer_reserve(&buf, 0);
        cson_value_free(v);
    }
    return rc;
}

TEST(JsonTestSuite, VerdictsMatchTheFileNames) {
    ASSERT_TRUE(std::filesystem::is_directory(SUITE_DIR)) << SUITE_DIR;
    unsigned counts[3] = {0, 0, 0};
    std::set<std::string> refused_as_listed;
    for (const auto& entry : std::filesystem::directory_iterator(SUITE_DIR)) {
        std::string name = entry.path().filename().string();
        if (name.size() < 2 || name[1] != '_') continue;
        int rc = parse_file(entry.path());
        switch (name[0]) {
        case 'y':
            ++counts[0];
            if (REFUSED_BY_DESIGN.count(name)) {
                EXPECT_NE(rc, 0) << name << " is listed as refused but was accepted";
                refused_as_listed.insert(name);
            } else {
                EXPECT_EQ(rc, 0) << name << ": " << cson_rc_string(rc);
            }
            break;
        case 'n':
            ++counts[1];
            EXPECT_NE(rc, 0) << name << " was accepted";
            break;
        case 'i':
            ++counts[2];  // reaching here without a crash is the whole check
            break;
        default:
            break;
        }
    }
    EXPECT_GT(counts[0], 90u);
    EXPECT_GT(counts[1], 150u);
    EXPECT_GT(counts[2], 20u);
    EXPECT_EQ(refused_as_listed, REFUSED_BY_DESIGN) << "a listed file is missing";
}

// Nesting beyond the limit is refused with its own code, not a crash.
TEST(JsonTestSuite, DeepNestingStopsAtTheLimit) {
    EXPECT_EQ(parse_file(SUITE_DIR + "/i_structure_500_nested_arrays.json"),
              CSON_RC_Parse_NESTING_DEPTH_REACHED);
    EXPECT_EQ(parse_file(SUITE_DIR + "/n_structure_100000_opening_arrays.json"),
              CSON_RC_Parse_NESTING_DEPTH_REACHED);
}

}  // namespace
