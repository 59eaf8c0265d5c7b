// PLACEHOLDER until the helpers module lands; its owner deletes this file.
#include <cstring>

#include "server/strutil.h"

char* str_trim(char* s) { return s; }
std::string url_escape(std::string_view s) { return std::string(s); }
std::optional<std::string> url_unescape(std::string_view s) { return std::string(s); }
// The cursor carries the scan position between calls: pass s on the first call and nullptr on
// later ones to get the following tokens.
char* str_tokenize(char* s, const char* delims, char** cursor) { return strtok_r(s, delims, cursor); }
void random_digits(std::span<char> buf) { for (auto& c : buf) c = '0'; buf.back() = 0; }
void random_alnum(std::span<char> buf) { for (auto& c : buf) c = 'a'; buf.back() = 0; }
void make_uuid(std::span<char> buf) { std::strcpy(buf.data(), "00000000-0000-4000-8000-000000000000"); }
void sha1_hex(std::string_view, std::string_view, std::span<char> out) { out[0] = 0; }
bool copy_truncated(std::span<char> dst, std::string_view src) {
    // Copies at most dst.size() - 1 bytes to leave room for the terminator: with an 8-byte dst and
    // the 11-byte "hello world", 7 bytes are copied, dst[7] becomes 0, and the call returns true.
    std::size_t n = src.size() < dst.size() - 1 ? src.size() : dst.size() - 1;
    std::memcpy(dst.data(), src.data(), n);
    dst[n] = 0;
    return n < src.size();
}
// Returns the position after the written byte, so successive calls can be chained.
std::size_t put_byte(std::uint8_t byte, std::span<std::uint8_t> buf, std::size_t pos) { buf[pos] = byte; return pos + 1; }
