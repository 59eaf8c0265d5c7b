// The writer: turns a value tree into the system's one compact JSON text and manages
// the growable output buffer. Its bytes are part of the controller and game wire
// formats, so every rule here is exact:
//
//   null, undefined      null
//   bool                 true | false
//   integer              "%lld"
//   double               "%f" (C locale), trailing '0's stripped down to one digit
//                        after the point: 2 -> 2.0, 0.5 -> 0.5, 1e-7 -> 0.0
//   string               "..." with \b \t \n \f \r \" \\ escaped, the other bytes
//                        below 0x20 as \u00xx, other bytes below 0x80 raw; a
//                        UTF-8 sequence as \u%04x of its code point
//                        (U+FFFD for overlong forms, surrogates, FFFE and FFFF;
//                        above U+FFFF the write fails with RangeError); a zero
//                        byte ends the text
//   array / object       [a, b] / {"k":v, "k2":v2}: ", " between members, no space
//                        after the colon; {} and [] when empty
//
// Doubles and integers are formatted with <charconv>, which is locale-independent
// and gives exactly the C locale's "%f" / "%lld" text; the tray application runs
// with the user's locale, where printf would write a decimal comma.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "json/cson.h"
#include "json/cson_internal.h"

namespace {

using cson_detail::string_bytes;

// First size of an empty output buffer: controller and game messages are mostly
// below 200 bytes.
constexpr std::size_t FIRST_CAPACITY_BYTES = 256;
// The formatting area of a double: its "%f" text must fit with a terminator.
constexpr std::size_t DOUBLE_AREA_BYTES = 128;

// How each byte of a string is written when it stands alone (below 0xC0):
// 0 copy, 1 two-character escape (letter gives the letter), 2 slash (escaped only
// on request), 3 zero byte (ends the text), 4 lead byte of a UTF-8 sequence,
// 5 another control byte, written \u00xx (JSON allows no raw byte below 0x20).
enum : std::uint8_t { B_COPY = 0, B_ESC = 1, B_SLASH = 2, B_END = 3, B_LEAD = 4, B_CONTROL = 5 };

struct ByteTables {
    std::uint8_t kind[256];
    char letter[256];
};

constexpr ByteTables make_tables() {
    ByteTables t{};
    for (int i = 0; i < 256; ++i) {
        t.kind[i] = i >= 0xC0 ? B_LEAD : i < 0x20 ? B_CONTROL : B_COPY;
        t.letter[i] = 0;
    }
    t.kind[0] = B_END;
    const char pairs[][2] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                             {'\r', 'r'}, {'"', '"'},  {'\\', '\\'}};
    for (const auto& p : pairs) {
        t.kind[static_cast<unsigned char>(p[0])] = B_ESC;
        t.letter[static_cast<unsigned char>(p[0])] = p[1];
    }
    t.kind[static_cast<unsigned char>('/')] = B_SLASH;
    return t;
}

constexpr ByteTables TABLES = make_tables();

constexpr char HEX[] = "0123456789abcdef";

class Writer {
public:
    Writer(cson_buffer* buf, const cson_output_opt& opt) : m_buf(buf), m_opt(opt) {}

    int value(const cson_value* v, unsigned level);
    bool finish();

private:
    // Makes room for n more bytes plus a terminator; the buffer grows to twice
    // what is needed once used + n reaches the capacity.
    bool reserve(std::size_t n) {
        std::size_t need = std::size_t{m_buf->used} + n;
        if (need < m_buf->capacity) return true;
        return grow(need);
    }
    bool grow(std::size_t need);
    char* tail() { return m_buf->data + m_buf->used; }
    void advance(std::size_t n) { m_buf->used += static_cast<unsigned>(n); }
    bool put(const char* s, std::size_t n) {
        if (!reserve(n)) return false;
        std::memcpy(tail(), s, n);
        advance(n);
        return true;
    }
    bool put(char c) { return put(&c, 1); }

    int integer(std::int64_t n);
    int dbl(double d);
    int string(const char* s, std::size_t n);
    int array(const cson_array& ar, unsigned level);
    int object(const cson_object& obj, unsigned level);
    bool newline_indent(unsigned level);
    bool indented(unsigned count) const {
        return m_opt.indentation > 0 && (count > 1 || m_opt.indent_single_member);
    }

    cson_buffer* m_buf;
    const cson_output_opt& m_opt;
};

bool Writer::grow(std::size_t need) {
    // A fresh buffer starts with room for a typical message, so that writing one
    // costs a single allocation; after that the capacity doubles what is needed.
    std::size_t cap = std::max<std::size_t>(need * 2, m_buf->capacity ? 0 : FIRST_CAPACITY_BYTES);
    if (cap > UINT32_MAX) {
        if (need >= UINT32_MAX) return false;
        cap = UINT32_MAX;
    }
    auto* data = static_cast<char*>(std::realloc(m_buf->data, cap));
    if (!data) return false;
    std::memset(data + m_buf->capacity, 0, cap - m_buf->capacity);
    m_buf->data = data;
    m_buf->capacity = static_cast<unsigned>(cap);
    ++m_buf->expand_count;
    return true;
}

bool Writer::finish() {
    if (m_opt.add_newline && !put('\n')) return false;
    if (!reserve(0)) return false;
    m_buf->data[m_buf->used] = 0;
    return true;
}

int Writer::integer(std::int64_t n) {
    if (!reserve(24)) return CSON_RC_AllocError;
    auto r = std::to_chars(tail(), tail() + 24, n);
    advance(static_cast<std::size_t>(r.ptr - tail()));
    return CSON_RC_OK;
}

int Writer::dbl(double d) {
    char area[DOUBLE_AREA_BYTES];
    auto r = std::to_chars(area, area + DOUBLE_AREA_BYTES - 1, d, std::chars_format::fixed, 6);
    if (r.ec != std::errc()) return CSON_RC_RangeError;
    std::size_t len = static_cast<std::size_t>(r.ptr - area);
    if (std::memchr(area, '.', len)) {
        while (len > 2 && area[len - 1] == '0' && area[len - 2] != '.') --len;
    }
    return put(area, len) ? CSON_RC_OK : CSON_RC_AllocError;
}

int Writer::string(const char* text, std::size_t n) {
    // Worst case: every byte a lead byte without followers, written as the six
    // characters of \ufffd, plus the quotes.
    if (!reserve(n * 6 + 2)) return CSON_RC_AllocError;
    char* out = tail();
    *out++ = '"';
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    const auto* end = s + n;
    while (s < end) {
        const unsigned char* run = s;
        while (s < end && TABLES.kind[*s] == B_COPY) ++s;
        if (s != run) {
            std::memcpy(out, run, static_cast<std::size_t>(s - run));
            out += s - run;
        }
        if (s == end) break;
        unsigned char c = *s;
        switch (TABLES.kind[c]) {
        case B_COPY:
            break;
        case B_ESC:
            *out++ = '\\';
            *out++ = TABLES.letter[c];
            ++s;
            continue;
        case B_SLASH:
            if (m_opt.escape_slashes) *out++ = '\\';
            *out++ = '/';
            ++s;
            continue;
        case B_END:
            s = end;
            continue;
        case B_CONTROL:
            std::memcpy(out, "\\u00", 4);
            out[4] = HEX[c >> 4];
            out[5] = HEX[c & 0xF];
            out += 6;
            ++s;
            continue;
        case B_LEAD:
            break;
        }
        // A lead byte takes every following continuation byte (0x80-0xBF). Its own
        // payload is the bits below its highest zero bit.
        unsigned bits = c >= 0xFE ? 0u : c >= 0xFC ? 1u : c >= 0xF8 ? 2u : c >= 0xF0 ? 3u
                      : c >= 0xE0 ? 4u : 5u;
        std::uint32_t cp = c & ((1u << bits) - 1);
        bool followed = false;
        ++s;
        while (s < end && (*s & 0xC0) == 0x80) {
            // Saturate: anything past U+10FFFF is simply "too big" for the writer.
            cp = cp > 0x10FFFF ? cp : (cp << 6) | (*s & 0x3Fu);
            followed = true;
            ++s;
        }
        if (!followed || cp < 0x80 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
            cp == 0xFFFF)
            cp = 0xFFFD;
        if (cp > 0xFFFF) {
            advance(static_cast<std::size_t>(out - tail()));
            return CSON_RC_RangeError;
        }
        out[0] = '\\';
        out[1] = 'u';
        out[2] = HEX[(cp >> 12) & 0xF];
        out[3] = HEX[(cp >> 8) & 0xF];
        out[4] = HEX[(cp >> 4) & 0xF];
        out[5] = HEX[cp & 0xF];
        out += 6;
    }
    *out++ = '"';
    advance(static_cast<std::size_t>(out - tail()));
    return CSON_RC_OK;
}

bool Writer::newline_indent(unsigned level) {
    if (!put('\n')) return false;
    if (m_opt.indentation == 1) {
        for (unsigned i = 0; i < level; ++i)
            if (!put('\t')) return false;
    } else {
        for (unsigned i = 0; i < level * m_opt.indentation; ++i)
            if (!put(' ')) return false;
    }
    return true;
}

int Writer::array(const cson_array& ar, unsigned level) {
    if (level > m_opt.max_depth) return CSON_RC_RangeError;
    if (ar.count == 0) return put("[]", 2) ? CSON_RC_OK : CSON_RC_AllocError;
    bool indent = indented(ar.count);
    if (!put('[')) return CSON_RC_AllocError;
    if (indent && !newline_indent(level + 1)) return CSON_RC_AllocError;
    for (unsigned i = 0; i < ar.count; ++i) {
        if (i > 0) {
            bool ok = indent ? put(',') && newline_indent(level + 1) : put(", ", 2);
            if (!ok) return CSON_RC_AllocError;
        }
        int rc = ar.list[i] ? value(ar.list[i], level + 1)
                            : (put("null", 4) ? CSON_RC_OK : CSON_RC_AllocError);
        if (rc) return rc;
    }
    if (indent && !newline_indent(level)) return CSON_RC_AllocError;
    return put(']') ? CSON_RC_OK : CSON_RC_AllocError;
}

int Writer::object(const cson_object& obj, unsigned level) {
    if (level > m_opt.max_depth) return CSON_RC_RangeError;
    if (obj.count == 0) return put("{}", 2) ? CSON_RC_OK : CSON_RC_AllocError;
    bool indent = indented(obj.count);
    if (!put('{')) return CSON_RC_AllocError;
    if (indent && !newline_indent(level + 1)) return CSON_RC_AllocError;
    for (unsigned i = 0; i < obj.count; ++i) {
        if (i > 0) {
            bool ok = indent ? put(',') && newline_indent(level + 1) : put(", ", 2);
            if (!ok) return CSON_RC_AllocError;
        }
        const cson_kvp& pair = obj.list[i];
        int rc = pair.key->u.length ? string(string_bytes(pair.key), pair.key->u.length)
                                    : (put("\"\"", 2) ? CSON_RC_OK : CSON_RC_AllocError);
        if (rc) return rc;
        bool ok = m_opt.space_after_colon ? put(": ", 2) : put(':');
        if (!ok) return CSON_RC_AllocError;
        rc = pair.value ? value(pair.value, level + 1)
                        : (put("null", 4) ? CSON_RC_OK : CSON_RC_AllocError);
        if (rc) return rc;
    }
    if (indent && !newline_indent(level)) return CSON_RC_AllocError;
    return put('}') ? CSON_RC_OK : CSON_RC_AllocError;
}

int Writer::value(const cson_value* v, unsigned level) {
    switch (static_cast<cson_type_id>(v->type)) {
    case CSON_TYPE_UNDEF:
    case CSON_TYPE_NULL:
        return put("null", 4) ? CSON_RC_OK : CSON_RC_AllocError;
    case CSON_TYPE_BOOL:
        return (v->u.i ? put("true", 4) : put("false", 5)) ? CSON_RC_OK : CSON_RC_AllocError;
    case CSON_TYPE_INTEGER:
        return integer(v->u.i);
    case CSON_TYPE_DOUBLE:
        return dbl(v->u.d);
    case CSON_TYPE_STRING:
        if (v->u.length == 0) return put("\"\"", 2) ? CSON_RC_OK : CSON_RC_AllocError;
        return string(string_bytes(v), v->u.length);
    case CSON_TYPE_ARRAY:
        return array(v->u.ar, level);
    case CSON_TYPE_OBJECT:
        return object(v->u.obj, level);
    }
    return CSON_RC_InternalError;
}

}  // namespace

int cson_buffer_reserve(cson_buffer* buf, unsigned n) {
    if (!buf) return CSON_RC_ArgError;
    if (n == 0) {
        std::free(buf->data);
        *buf = cson_buffer{};
        return CSON_RC_OK;
    }
    if (n <= buf->capacity) return CSON_RC_OK;
    auto* data = static_cast<char*>(std::realloc(buf->data, n));
    if (!data) return CSON_RC_AllocError;
    std::memset(data + buf->capacity, 0, n - buf->capacity);
    buf->data = data;
    buf->capacity = n;
    ++buf->expand_count;
    return CSON_RC_OK;
}

int cson_output_buffer(const cson_value* v, cson_buffer* buf, const cson_output_opt* opt) {
    if (!v || !buf) return CSON_RC_ArgError;
    static const cson_output_opt DEFAULTS{};
    Writer w(buf, opt ? *opt : DEFAULTS);
    int rc = w.value(v, 0);
    if (rc == CSON_RC_OK && !w.finish()) rc = CSON_RC_AllocError;
    return rc;
}
