// Fuzz target for the JSON parser and writer: parse -> write -> parse -> write.
// Checks, beyond the sanitizers' own:
//   - the parser gives the same verdict and tree whether it sees the text whole or
//     in pieces (piece size taken from the first byte);
//   - a written text never holds a raw byte below 0x20 (they are escaped);
//   - a written text that is JSON (no "inf" from a huge number) parses again,
//     and writing that tree gives the same bytes. The one
//     allowed change: a tiny negative double is written "-0.0", which reads back
//     as the zero constant and is written "0.0"; from then on the text is stable.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "json/cson.h"

namespace {

struct Pieces {
    std::string_view rest;
    unsigned step;
};

int piece_source(void* state, void* dest, unsigned* n) {
    auto* s = static_cast<Pieces*>(state);
    unsigned k = static_cast<unsigned>(std::min<std::size_t>({s->rest.size(), *n, s->step}));
    std::memcpy(dest, s->rest.data(), k);
    s->rest.remove_prefix(k);
    *n = k;
    return 0;
}

// The written text of v, or nothing with the writer's code in *rc.
std::string write(const cson_value* v, int* rc) {
    cson_buffer buf;
    *rc = cson_output_buffer(v, &buf, nullptr);
    std::string text = *rc == 0 ? std::string(buf.data, buf.used) : std::string();
    cson_buffer_reserve(&buf, 0);
    return text;
}

bool has_control_byte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20; });
}

void check(bool ok) {
    if (!ok) std::abort();
}

// Parses a text the writer produced and writes it again; both steps must succeed.
std::string rewrite(const std::string& text) {
    cson_value* v = nullptr;
    int rc = cson_parse_string(&v, text.data(), static_cast<unsigned>(text.size()), nullptr,
                               nullptr);
    check(rc == 0);
    JsonPtr hold(v);
    std::string out = write(v, &rc);
    check(rc == 0);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    const char* text = reinterpret_cast<const char*>(data);

    cson_value* first = nullptr;
    int rc = cson_parse_string(&first, text, static_cast<unsigned>(size), nullptr, nullptr);
    JsonPtr hold_first(first);

    Pieces src{std::string_view(text, size), size ? data[0] % 7u + 1 : 1};
    cson_value* piecewise = nullptr;
    int piece_rc = cson_parse(&piecewise, piece_source, &src, nullptr, nullptr);
    JsonPtr hold_piecewise(piecewise);
    if (size >= 2) check(piece_rc == rc);
    if (rc != 0) return 0;

    int wrc = 0;
    std::string once = write(first, &wrc);
    int piece_wrc = 0;
    check(write(piecewise, &piece_wrc) == once && piece_wrc == wrc);
    if (wrc != 0) return 0;
    check(!has_control_byte(once));
    if (once.find("inf") != std::string::npos) return 0;

    std::string twice = rewrite(once);
    if (once.find("-0.0") == std::string::npos) check(twice == once);
    check(rewrite(twice) == twice);
    return 0;
}
