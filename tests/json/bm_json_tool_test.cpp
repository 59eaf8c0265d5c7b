// The bm-json command: compact output and exit 0 for an accepted text, the result
// code's name on standard error and exit 1 for a refused one.
#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "support/support.h"

namespace {

// One table row: the bytes fed to bm-json, the exit status, and the exact standard output and
// standard error expected for them; name also names the generated test.
struct ToolCase {
    const char* name;
    std::string input;
    int status;
    std::string out;
    std::string err;
};

// Test listings show the case's name, not its bytes.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

const ToolCase TOOL_CASES[] = {
    {"compact", "{ \"op\" : \"OK\",\n \"type\" : 1, \"x\": [1.50, \"\\u00e9\"] }\n", 0,
     "{\"op\":\"OK\", \"type\":1, \"x\":[1.5, \"\\u00e9\"]}\n", ""},
    {"missing_colon", "{\"a\" 1}", 1, "", "Parse_EXPECTED_COLON\n"},
    {"unbalanced", "{\"a\":1", 1, "", "Parse_UNBALANCED_COLLECTION\n"},
    {"top_level_scalar", "12", 1, "", "Parse_INVALID_CHAR\n"},
    {"unwritable", "[\"\\ud83d\\ude00\"]", 1, "", "RangeError\n"},
};

class Tool : public ::testing::TestWithParam<ToolCase> {};

// Each case runs twice, once with the file path as argument and once through standard input closed
// after writing, so both input routes must give the same status and streams.
TEST_P(Tool, FromFileAndFromStandardInput) {
    const ToolCase& c = GetParam();
    bmtest::TempDir dir;
    bmtest::write_file(dir.file("in.json"), c.input);
    {
        bmtest::Subprocess p({bmtest::bin_path("bm-json"), dir.file("in.json")});
        EXPECT_EQ(p.wait(), c.status);
        EXPECT_EQ(p.out(), c.out);
        EXPECT_EQ(p.err(), c.err);
    }
    bmtest::Subprocess p({bmtest::bin_path("bm-json")}, {}, true);
    p.write_stdin(c.input);
    p.close_stdin();
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.out(), c.out);
    EXPECT_EQ(p.err(), c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, Tool, ::testing::ValuesIn(TOOL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Help exits 0 and an unreadable path exits 2, a status apart from the 1 used for refused text;
// the message must name the path that failed.
TEST(ToolUsage, HelpAndBadArguments) {
    bmtest::Subprocess help({bmtest::bin_path("bm-json"), "--help"});
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.out().find("usage: bm-json"), std::string::npos);

    bmtest::Subprocess missing({bmtest::bin_path("bm-json"), "/nonexistent/file.json"});
    EXPECT_EQ(missing.wait(), 2);
    EXPECT_NE(missing.err().find("/nonexistent/file.json"), std::string::npos);
}

}  // namespace
