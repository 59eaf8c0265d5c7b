/*
 * Encodes bytes as padded Base64 and tests characters against its alphabet. Encoding takes the
 * input three bytes at a time and emits four digits per group.
 */
#include "util/base64.h"

namespace {

constexpr char BASE64_DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    const std::size_t size = bytes.size();
    std::string out;
    out.reserve(4 * ((size + 2) / 3));
    for (std::size_t i = 0; i < size; i += 3) {
        // Missing trailing bytes count as zero. For example, the single byte 0x4D gives group
        // 0x4D0000, digits 19 and 16, then two '=', so "TQ==".
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (i + 1 < size) group |= std::uint32_t{bytes[i + 1]} << 8;
        if (i + 2 < size) group |= bytes[i + 2];
        out += BASE64_DIGITS[group >> 18];
        out += BASE64_DIGITS[(group >> 12) & 63];
        out += i + 1 < size ? BASE64_DIGITS[(group >> 6) & 63] : '=';
        out += i + 2 < size ? BASE64_DIGITS[group & 63] : '=';
    }
    return out;
}

bool is_base64_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}
