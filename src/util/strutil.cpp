// String, digest and identifier helpers. SHA-1 is util/sha1.h, UUIDs come from
// libuuid and random codes from getrandom(2); everything else is plain byte work on
// caller-owned or freshly allocated strings. No state is kept.
#include "util/strutil.h"

#include "util/sha1.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr std::string_view DECIMAL_ALPHABET = "0123456789";
constexpr std::string_view ALNUM_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Random bytes are drawn in batches of this many; a 64-character cookie needs about
// 70 draws after rejection, so one batch nearly always suffices.
constexpr std::size_t RANDOM_BATCH_BYTES = 128;

bool is_c_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_url_safe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fills out from the kernel's secure source. getrandom without flags blocks only
// until the pool is first initialised; short reads and EINTR are retried. There is
// no sound fallback, so a persistent failure ends the process.
void secure_random_bytes(unsigned char* out, std::size_t n) {
    while (n > 0) {
        ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

// buf.size() - 1 characters drawn uniformly from alphabet, then a zero byte. A
// random byte b is used only when b < limit, limit being the largest multiple of the
// alphabet size that fits in a byte, so b % size is unbiased.
void random_from(std::span<char> buf, std::string_view alphabet) {
    if (buf.empty()) return;
    const unsigned size = static_cast<unsigned>(alphabet.size());
    const unsigned limit = 256u - 256u % size;
    unsigned char pool[RANDOM_BATCH_BYTES];
    std::size_t used = sizeof pool;
    for (std::size_t i = 0; i + 1 < buf.size();) {
        if (used == sizeof pool) {
            secure_random_bytes(pool, sizeof pool);
            used = 0;
        }
        unsigned b = pool[used++];
        if (b >= limit) continue;
        buf[i++] = alphabet[b % size];
    }
    buf[buf.size() - 1] = 0;
}

// The length of the well-formed UTF-8 sequence that starts at text[at] (2 to 4),
// with its code point in *cp; 0 when the bytes there form none.
std::size_t utf8_sequence(std::string_view text, std::size_t at, std::uint32_t* cp) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t extra = 0;
    std::uint32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        value = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() - at <= extra) return 0;
    for (std::size_t i = 1; i <= extra; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0u) != 0x80u) return 0;
        value = (value << 6) | (next & 0x3Fu);
    }
    if ((extra == 2 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
        (extra == 3 && (value < 0x10000 || value > 0x10FFFF))) {
        return 0;
    }
    *cp = value;
    return extra + 1;
}

// Length in UTF-16 code units of s decoded as UTF-8, or 0 when s is not well-formed
// UTF-8 (overlong forms, surrogates, values above U+10FFFF and truncated sequences
// are all rejected, as a strict decoder does).
std::size_t utf16_length(std::string_view s) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++units;
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t length = utf8_sequence(s, i, &cp);
        if (length == 0) return 0;
        units += cp >= 0x10000 ? 2 : 1;
        i += length;
    }
    return units;
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

}  // namespace

char* str_trim(char* s) {
    if (s == nullptr) return nullptr;
    char* start = s;
    while (*start != 0 && is_c_space(static_cast<unsigned char>(*start))) ++start;
    std::size_t len = std::strlen(start);
    while (len > 0 && is_c_space(static_cast<unsigned char>(start[len - 1]))) --len;
    std::memmove(s, start, len);
    s[len] = 0;
    return s;
}

std::string url_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (is_url_safe(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(HEX_DIGITS[c >> 4]);
            out.push_back(HEX_DIGITS[c & 0x0F]);
        }
    }
    return out;
}

std::optional<std::string> url_unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (s.size() - i < 3) return std::nullopt;
        int hi = hex_value(s[i + 1]);
        int lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // The result is a C string for its users: a decoded zero byte ends it. Escapes
    // after it were still checked above, so a malformed tail still fails the call.
    std::size_t nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
    return out;
}

char* str_tokenize(char* s, const char* delims, char** cursor) {
    char* p = s != nullptr ? s : *cursor;
    if (p == nullptr) return nullptr;
    p += std::strspn(p, delims);
    if (*p == 0) {
        *cursor = p;
        return nullptr;
    }
    char* token = p;
    p += std::strcspn(p, delims);
    if (*p != 0) {
        *p = 0;
        *cursor = p + 1;
    } else {
        *cursor = p;
    }
    return token;
}

void random_digits(std::span<char> buf) {
    random_from(buf, DECIMAL_ALPHABET);
}

void random_alnum(std::span<char> buf) {
    random_from(buf, ALNUM_ALPHABET);
}

void make_uuid(std::span<char> buf) {
    uuid_t uuid;
    char text[37];
    uuid_generate_random(uuid);
    uuid_unparse_lower(uuid, text);
    copy_truncated(buf, text);
}

void sha1_hex(std::string_view a, std::string_view b, std::span<char> out) {
    // Inputs of any length are hashed whole: the packet-signature checks hash a
    // full packet text plus a 64-character cookie, which can exceed any fixed buffer.
    // The digest covers as many bytes as the text has UTF-16 code units: the whole
    // text for ASCII, fewer for multi-byte characters, none for invalid UTF-8.
    // Controllers compute their digests the same way, so this must not be "fixed".
    Sha1 sha;
    if (is_ascii(a) && is_ascii(b)) {
        // Every signed packet: the whole text, with no copy.
        sha.update(a);
        sha.update(b);
    } else {
        std::string joined;
        joined.reserve(a.size() + b.size());
        joined.append(a);
        joined.append(b);
        sha.update(joined.data(), utf16_length(joined));
    }
    const Sha1::Digest digest = sha.finish();
    std::size_t pos = 0;
    for (std::size_t i = 0; i < digest.size() && pos + 2 < out.size(); ++i) {
        out[pos++] = HEX_DIGITS[digest[i] >> 4];
        out[pos++] = HEX_DIGITS[digest[i] & 0x0F];
    }
    if (!out.empty()) out[pos] = 0;
}

namespace {

// Format characters that move text as a terminal or a bidirectional renderer shows
// it: the line and paragraph separators (a new line to many readers) and the
// bidirectional embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069),
// which reorder the rest of a line so that a name can pass for other words.
bool rearranges_text(std::uint32_t cp) {
    return cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string printable_text(std::string_view text) {
    constexpr char SHOWN = '?';
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            out.push_back(byte < 0x20 || byte == 0x7F ? SHOWN : text[i]);
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        if (const std::size_t length = utf8_sequence(text, i, &cp); length > 0) {
            if (cp <= 0x9F || rearranges_text(cp))
                out.push_back(SHOWN);
            else
                out.append(text.substr(i, length));
            i += length;
            continue;
        }
        out.push_back(byte <= 0x9F ? SHOWN : text[i]);
        ++i;
    }
    return out;
}

bool copy_truncated(std::span<char> dst, std::string_view src) {
    if (dst.empty()) return !src.empty();
    std::size_t n = src.size() < dst.size() - 1 ? src.size() : dst.size() - 1;
    std::memcpy(dst.data(), src.data(), n);
    dst[n] = 0;
    return n < src.size();
}

std::size_t put_byte(std::uint8_t byte, std::span<std::uint8_t> buf, std::size_t pos) {
    buf[pos] = byte;
    return pos + 1;
}
