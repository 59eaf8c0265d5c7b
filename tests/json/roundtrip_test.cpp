// Round trip: every file of roundtrip/ is a text in the writer's compact form;
// parsed and written back it must come out byte for byte the same, whether the
// parser saw it whole or one byte at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "json/cson.h"
#include "support/support.h"

namespace {

const std::string ROUNDTRIP_DIR = BM_SOURCE_DIR "/tests/json/roundtrip";

int one_byte_source(void* state, void* dest, unsigned* n) {
    auto* rest = static_cast<std::string_view*>(state);
    *n = rest->empty() ? 0 : 1;
    if (*n) {
        *static_cast<char*>(dest) = rest->front();
        rest->remove_prefix(1);
    }
    return 0;
}

std::string write(const cson_value* v) {
    cson_buffer buf;
    int rc = cson_output_buffer(v, &buf, nullptr);
    std::string text = rc == 0 ? std::string(buf.data, buf.used) : "<rc " + std::to_string(rc) + ">";
    cson_buffer_reserve(&buf, 0);
    return text;
}

TEST(RoundTrip, FilesComeBackByteForByte) {
    unsigned files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ROUNDTRIP_DIR)) {
        if (entry.path().extension() != ".json") continue;
        ++files;
        std::string name = entry.path().filename().string();
        std::string text = bmtest::read_file(entry.path().string());

        cson_value* whole = nullptr;
        int rc = cson_parse_string(&whole, text.data(), static_cast<unsigned>(text.size()),
                                   nullptr, nullptr);
        ASSERT_EQ(rc, 0) << name << ": " << cson_rc_string(rc);
        JsonPtr hold_whole(whole);
        EXPECT_EQ(write(whole), text) << name;

        std::string_view rest(text);
        cson_value* bytewise = nullptr;
        ASSERT_EQ(cson_parse(&bytewise, one_byte_source, &rest, nullptr, nullptr), 0) << name;
        JsonPtr hold_bytewise(bytewise);
        EXPECT_EQ(write(bytewise), text) << name;
    }
    EXPECT_GE(files, 5u);
}

}  // namespace
