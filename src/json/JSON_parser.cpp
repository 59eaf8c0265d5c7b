// The parser: a byte-at-a-time state machine over RFC 4627 JSON that builds the
// value tree as it goes. Input may arrive in pieces of any size (down to one byte);
// a token cut by a piece boundary is carried over in a scratch buffer, otherwise
// strings and numbers are taken straight from the input.
//
// Limits and refusals, each with the result code it gives:
//   root not an object or array, or any  11 (a stray bracket at top level: 17)
//   other byte where it cannot stand
//   a byte 0x00-0x1F other than space,   11 wherever it appears, inside strings
//   tab, LF, CR                             too (tab, LF and CR must be escaped there)
//   bad keyword / escape / \u digits     12 / 13 / 14 (lone or unpaired surrogate: 14)
//   bad number                           15
//   a 26th nested container              16 (max_depth)
//   input ending inside the document,    17
//   or a mismatched closing bracket
//   no key where one must start          18
//   no colon after a key                 19
//   only whitespace                      10
// Bytes from 0x80 up are copied unchanged inside strings (no UTF-8 check); \u
// escapes become UTF-8, a surrogate pair one four-byte sequence. Integers beyond the
// signed 64-bit range become doubles, which keeps their magnitude.
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <locale.h>

#include "json/cson.h"
#include "json/cson_internal.h"

namespace {

using uchar = unsigned char;

// Nesting fits this stack without a heap block for the system's limit of 25.
constexpr unsigned FIXED_STACK_DEPTH = 32;
// Bytes pulled from a source per call.
constexpr unsigned SOURCE_CHUNK_BYTES = 4096;

// 1 for the bytes that a string body copies as they are: everything from 0x20 up
// except the quote and the backslash.
struct PlainTable {
    bool plain[256];
};
constexpr PlainTable make_plain() {
    PlainTable t{};
    for (int i = 0; i < 256; ++i) t.plain[i] = i >= 0x20 && i != '"' && i != '\\';
    return t;
}
constexpr PlainTable PLAIN = make_plain();

// The byte a two-character escape stands for, by the character after the
// backslash; 0 for \u and for characters that are no escape.
struct EscapeTable {
    char to[256];
};
constexpr EscapeTable make_escapes() {
    EscapeTable t{};
    t.to[static_cast<uchar>('"')] = '"';
    t.to[static_cast<uchar>('\\')] = '\\';
    t.to[static_cast<uchar>('/')] = '/';
    t.to[static_cast<uchar>('b')] = '\b';
    t.to[static_cast<uchar>('f')] = '\f';
    t.to[static_cast<uchar>('n')] = '\n';
    t.to[static_cast<uchar>('r')] = '\r';
    t.to[static_cast<uchar>('t')] = '\t';
    return t;
}
constexpr EscapeTable SIMPLE_ESCAPE = make_escapes();

inline bool is_digit(uchar c) {
    return c >= '0' && c <= '9';
}
inline bool is_ws(uchar c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline int hex_value(uchar c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal-to-double in the C locale whatever the process locale is. from_chars
// covers every in-range text; strtod_l handles overflow (to infinity) and underflow
// (to zero or a subnormal) the way the C library does.
double to_double(const char* s, std::size_t n) {
    double d = 0.0;
    auto r = std::from_chars(s, s + n, d);
    if (r.ec == std::errc()) return d;
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string text(s, n);
    return strtod_l(text.c_str(), nullptr, c_locale);
}

class Parser {
  public:
    explicit Parser(const cson_parse_opt& opt) : m_max_depth(opt.max_depth) {
        m_stack = opt.max_depth <= FIXED_STACK_DEPTH ? m_fixed : new cson_value*[opt.max_depth];
    }
    ~Parser() {
        cson_value_free(m_key);
        cson_value_free(m_root);
        if (m_stack != m_fixed) delete[] m_stack;
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Consumes n bytes; false once the text is known to be bad (see rc()).
    bool feed(const uchar* p, std::size_t n);
    // The end of the input. On success the root moves to *out.
    int finish(cson_value** out);
    void fail_alloc() { m_rc = CSON_RC_AllocError; }
    void fill_info(cson_parse_info* info) const;

  private:
    // Where the parser stands in the grammar. The string states and the number
    // states each form one contiguous range (in_string, in_number).
    enum class State : std::uint8_t {
        BeforeRoot,          // whitespace, then '{' or '['
        AfterRoot,           // whitespace only
        ArrayFirst,          // after '[': a value or ']'
        ArrayValue,          // after ',' in an array: a value
        ArrayNext,           // after an array element: ',' or ']'
        ObjectFirstKey,      // after '{': a key or '}'
        ObjectKey,           // after ',' in an object: a key
        ObjectColon,         // after a key: ':'
        ObjectValue,         // after ':': a value
        ObjectNext,          // after a member value: ',' or '}'
        StringBody,          // inside a key or string value
        StringEscape,        // after '\'
        StringUnicode,       // inside the four digits of \u
        SurrogateBackslash,  // after a high surrogate: '\' of the low one
        SurrogateU,          // after that '\': 'u'
        NumberMinus,         // after '-': a digit
        NumberZero,          // after a leading '0': '.', 'e' or the end
        NumberInt,           // in the integer digits
        NumberDot,           // after '.': a digit
        NumberFrac,          // in the fraction digits
        NumberExp,           // after 'e': sign or digit
        NumberExpSign,       // after the exponent sign: a digit
        NumberExpDigits,     // in the exponent digits
        Keyword,             // inside true, false or null
    };

    std::size_t offset(const uchar* p) const {
        return m_base + static_cast<std::size_t>(p - m_chunk);
    }
    // An error that is not the byte's fault (memory, size): rc as it is.
    bool stop(int rc, const uchar* p) {
        m_rc = rc;
        m_err_offset = offset(p);
        return false;
    }
    bool fail(int rc, const uchar* p) {
        // A control byte is an invalid character wherever it stands.
        m_rc = *p < 0x20 && !is_ws(*p) ? CSON_RC_Parse_INVALID_CHAR : rc;
        m_err_offset = offset(p);
        return false;
    }
    const uchar* skip_ws(const uchar* p, const uchar* end) {
        while (p < end) {
            uchar c = *p;
            if (c == ' ' || c == '\t' || c == '\r') {
                ++p;
            } else if (c == '\n') {
                ++m_line;
                m_line_start = offset(p) + 1;
                ++p;
            } else {
                break;
            }
        }
        return p;
    }
    bool in_string() const { return m_state >= State::StringBody && m_state <= State::SurrogateU; }
    bool in_number() const {
        return m_state >= State::NumberMinus && m_state <= State::NumberExpDigits;
    }
    // The states whose bytes are copied from the input as one run (escapes are
    // decoded into m_tok as they come and start a new run after them).
    bool in_token() const { return m_state == State::StringBody || in_number(); }
    void start_token(const uchar* p) {
        m_run = p;
        m_tok_used = false;
        m_tok.clear();
    }
    void append_run(const uchar* from, const uchar* to) {
        m_tok.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from));
        m_tok_used = true;
    }
    void append_utf8(std::uint32_t cp);
    // The finished token, which ends before p: straight from the input when it lies
    // whole in this piece, else from m_tok.
    std::string_view token_text(const uchar* p) {
        if (!m_tok_used) {
            return {reinterpret_cast<const char*>(m_run), static_cast<std::size_t>(p - m_run)};
        }
        append_run(m_run, p);
        return m_tok;
    }

    // One step in each family of states: p is at the next byte (structure: past the
    // whitespace) and moves past what the step consumed; false once the text is bad.
    bool structure_step(const uchar*& p);
    bool string_step(const uchar*& p, const uchar* end);
    bool number_step(const uchar*& p, const uchar* end);
    bool keyword_step(const uchar*& p, const uchar* end);

    bool begin_value(const uchar*& p);
    // p is at the opening quote of a key or a string value.
    void begin_string(const uchar*& p, bool is_key) {
        m_is_key = is_key;
        m_state = State::StringBody;
        ++p;
        start_token(p);
    }
    // Starts matching keyword (its first byte already seen) that yields value.
    void begin_keyword(const char* keyword, unsigned length, cson_value* value) {
        m_kw = keyword;
        m_kw_len = length;
        m_kw_value = value;
        m_state = State::Keyword;
        m_kw_pos = 1;
    }
    bool open(const uchar* p, bool object);
    void close();
    bool attach(cson_value* v, const uchar* p);
    bool value_done(cson_value* v, const uchar* p);
    bool member_next(const uchar*& p);

    bool string_body(const uchar*& p, const uchar* end);
    bool unicode_digit(const uchar*& p);
    void begin_unicode() {
        m_state = State::StringUnicode;
        m_hex = 0;
        m_hex_count = 0;
    }
    // Back in the string body after an escape that ends before p.
    void resume_string(const uchar* p) {
        m_state = State::StringBody;
        m_run = p;
    }
    bool string_done(const uchar* p);

    bool number_after_digits(const uchar*& p);
    bool number_done(const uchar* p);
    bool number_end(const uchar* p);

    State m_state = State::BeforeRoot;
    int m_rc = CSON_RC_OK;
    std::uint16_t m_max_depth;
    unsigned m_depth = 0;  // open containers
    cson_value** m_stack;  // open containers, root first
    cson_value* m_fixed[FIXED_STACK_DEPTH];
    cson_value* m_root = nullptr;    // owned until finish() hands it out
    cson_value* m_key = nullptr;     // key waiting for its value; owned
    bool m_is_key = false;           // the string being read is a key
    bool m_is_int = true;            // the number being read has no fraction or exponent
    bool m_tok_used = false;         // m_tok holds the token's beginning
    std::string m_tok;               // token bytes carried across pieces or unescaped
    const uchar* m_run = nullptr;    // start of the token's bytes in the current piece
    const uchar* m_chunk = nullptr;  // the current piece
    std::size_t m_base = 0;          // offset of the current piece in the text
    std::size_t m_err_offset = 0;    // offset of the byte that stopped the parse
    std::size_t m_line_start = 0;    // offset of the current line's first byte
    unsigned m_line = 1;
    std::uint32_t m_hex = 0;     // \u digits so far
    unsigned m_hex_count = 0;    // how many
    std::uint32_t m_high = 0;    // pending high surrogate, 0 when none
    const char* m_kw = nullptr;  // keyword being matched
    unsigned m_kw_len = 0;
    unsigned m_kw_pos = 0;  // bytes of it matched
    cson_value* m_kw_value = nullptr;
};

void Parser::append_utf8(std::uint32_t cp) {
    char b[4];
    std::size_t n;
    if (cp < 0x80) {
        b[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        b[0] = static_cast<char>(0xC0 | (cp >> 6));
        b[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = static_cast<char>(0xE0 | (cp >> 12));
        b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        b[0] = static_cast<char>(0xF0 | (cp >> 18));
        b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    m_tok.append(b, n);
    m_tok_used = true;
}

// Stores a finished value in the open container (or makes it the root).
bool Parser::attach(cson_value* v, const uchar* p) {
    if (m_depth == 0) {
        m_root = v;
        return true;
    }
    cson_value* top = m_stack[m_depth - 1];
    bool ok;
    if (top->type == CSON_TYPE_ARRAY) {
        ok = cson_detail::array_push(&top->u.ar, v);
    } else {
        ok = cson_detail::object_push(&top->u.obj, m_key, v);
        if (ok) m_key = nullptr;
    }
    if (!ok) {
        cson_value_free(v);
        m_rc = CSON_RC_AllocError;
        m_err_offset = offset(p);
    }
    return ok;
}

bool Parser::value_done(cson_value* v, const uchar* p) {
    if (!v) return stop(CSON_RC_AllocError, p);
    if (!attach(v, p)) return false;
    m_state = m_stack[m_depth - 1]->type == CSON_TYPE_ARRAY ? State::ArrayNext : State::ObjectNext;
    return true;
}

bool Parser::open(const uchar* p, bool object) {
    if (m_depth >= m_max_depth) return fail(CSON_RC_Parse_NESTING_DEPTH_REACHED, p);
    cson_value* v = object ? cson_value_object_alloc() : cson_value_array_alloc();
    if (!v) return stop(CSON_RC_AllocError, p);
    if (!attach(v, p)) return false;
    m_stack[m_depth++] = v;
    m_state = object ? State::ObjectFirstKey : State::ArrayFirst;
    return true;
}

void Parser::close() {
    --m_depth;
    if (m_depth == 0)
        m_state = State::AfterRoot;
    else
        m_state =
            m_stack[m_depth - 1]->type == CSON_TYPE_ARRAY ? State::ArrayNext : State::ObjectNext;
}

// After an element or a member: ',' or the container's own closing bracket; the
// other bracket is a mismatch.
bool Parser::member_next(const uchar*& p) {
    const bool array = m_state == State::ArrayNext;
    if (*p == ',') {
        m_state = array ? State::ArrayValue : State::ObjectKey;
    } else if (*p == (array ? ']' : '}')) {
        close();
    } else if (*p == (array ? '}' : ']')) {
        return fail(CSON_RC_Parse_UNBALANCED_COLLECTION, p);
    } else {
        return fail(CSON_RC_Parse_INVALID_CHAR, p);
    }
    ++p;
    return true;
}

// p points at the first byte of a value (whitespace already skipped).
bool Parser::begin_value(const uchar*& p) {
    uchar c = *p;
    switch (c) {
        case '"':
            begin_string(p, false);
            return true;
        case '{':
        case '[':
            if (!open(p, c == '{')) return false;
            ++p;
            return true;
        case '-':
            m_state = State::NumberMinus;
            break;
        case '0':
            m_state = State::NumberZero;
            break;
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            m_state = State::NumberInt;
            break;
        case 't':
            begin_keyword("true", 4, cson_value_true());
            ++p;
            return true;
        case 'f':
            begin_keyword("false", 5, cson_value_false());
            ++p;
            return true;
        case 'n':
            begin_keyword("null", 4, cson_value_null());
            ++p;
            return true;
        default:
            return fail(CSON_RC_Parse_INVALID_CHAR, p);
    }
    // A number: its text starts here.
    m_is_int = true;
    start_token(p);
    ++p;
    return true;
}

bool Parser::string_done(const uchar* p) {
    const std::string_view token = token_text(p);
    const char* text = token.data();
    const std::size_t len = token.size();
    if (len > UINT32_MAX) return stop(CSON_RC_RangeError, p);
    cson_value* v = cson_value_new_string(text, static_cast<unsigned>(len));
    if (!m_is_key) return value_done(v, p);
    if (!v) return stop(CSON_RC_AllocError, p);
    m_key = v;
    m_state = State::ObjectColon;
    return true;
}

// The number's text ends before p.
bool Parser::number_done(const uchar* p) {
    const std::string_view token = token_text(p);
    const char* text = token.data();
    const std::size_t len = token.size();
    cson_value* v;
    if (m_is_int) {
        // Up to 18 digits cannot overflow; longer texts go through the checked path.
        const char* s = text;
        bool neg = *s == '-';
        if (neg) ++s;
        std::size_t digits = len - (neg ? 1 : 0);
        if (digits <= 18) {
            std::int64_t n = 0;
            for (std::size_t i = 0; i < digits; ++i) n = n * 10 + (s[i] - '0');
            v = cson_value_new_integer(neg ? -n : n);
        } else {
            std::int64_t n = 0;
            auto r = std::from_chars(text, text + len, n);
            v = r.ec == std::errc() ? cson_value_new_integer(n)
                                    : cson_value_new_double(to_double(text, len));
        }
    } else {
        v = cson_value_new_double(to_double(text, len));
    }
    return value_done(v, p);
}

// c ends a number, or is a bad byte inside one.
bool Parser::number_end(const uchar* p) {
    uchar c = *p;
    if (is_ws(c) || c == ',' || c == ']' || c == '}') return number_done(p);
    return fail(CSON_RC_Parse_INVALID_NUMBER, p);
}

bool Parser::structure_step(const uchar*& p) {
    const uchar c = *p;
    switch (m_state) {
        case State::BeforeRoot:
            if (c == ']' || c == '}') return fail(CSON_RC_Parse_UNBALANCED_COLLECTION, p);
            if (c != '{' && c != '[') return fail(CSON_RC_Parse_INVALID_CHAR, p);
            if (!open(p, c == '{')) return false;
            ++p;
            return true;
        case State::AfterRoot:
            if (c == '{' || c == '[' || c == ']' || c == '}')
                return fail(CSON_RC_Parse_UNBALANCED_COLLECTION, p);
            return fail(CSON_RC_Parse_INVALID_CHAR, p);
        case State::ArrayFirst:
            if (c == '}') return fail(CSON_RC_Parse_UNBALANCED_COLLECTION, p);
            if (c != ']') return begin_value(p);
            close();
            ++p;
            return true;
        case State::ArrayValue:
        case State::ObjectValue:
            return begin_value(p);
        case State::ArrayNext:
        case State::ObjectNext:
            return member_next(p);
        case State::ObjectFirstKey:
        case State::ObjectKey:
            if (c == '"') {
                begin_string(p, true);
            } else if (c == '}' && m_state == State::ObjectFirstKey) {
                close();
                ++p;
            } else {
                return fail(CSON_RC_Parse_EXPECTED_KEY, p);
            }
            return true;
        case State::ObjectColon:
            if (c != ':') return fail(CSON_RC_Parse_EXPECTED_COLON, p);
            m_state = State::ObjectValue;
            ++p;
            return true;
        default:
            return true;  // not a structure state: feed never calls this then
    }
}

// Plain bytes are skipped as one run; two-byte escapes whole in this piece are
// decoded on the spot; \u, a bad escape or one cut by the piece's end go through
// the escape states.
bool Parser::string_body(const uchar*& p, const uchar* end) {
    const uchar* s = p;
    for (;;) {
        while (s < end && PLAIN.plain[*s]) ++s;
        if (s + 1 >= end || *s != '\\' || !SIMPLE_ESCAPE.to[s[1]]) break;
        append_run(m_run, s);
        m_tok.push_back(SIMPLE_ESCAPE.to[s[1]]);
        s += 2;
        m_run = s;
    }
    p = s;
    if (s == end) return true;
    if (*s == '"') {
        if (!string_done(s)) return false;
        ++p;
    } else if (*s == '\\') {
        append_run(m_run, s);
        m_state = State::StringEscape;
        ++p;
    } else {
        return fail(CSON_RC_Parse_INVALID_CHAR, s);
    }
    return true;
}

// One of the four hex digits of \u; the fourth completes a code point, or a high
// surrogate that must be followed by \u and a low one.
bool Parser::unicode_digit(const uchar*& p) {
    const int h = hex_value(*p);
    if (h < 0) return fail(CSON_RC_Parse_INVALID_UNICODE_SEQUENCE, p);
    m_hex = (m_hex << 4) | static_cast<std::uint32_t>(h);
    ++p;
    if (++m_hex_count < 4) return true;
    const std::uint32_t cp = m_hex;
    const bool low = cp >= 0xDC00 && cp <= 0xDFFF;
    if (m_high) {
        if (!low) return fail(CSON_RC_Parse_INVALID_UNICODE_SEQUENCE, p - 1);
        append_utf8(0x10000 + ((m_high - 0xD800) << 10) + (cp - 0xDC00));
        m_high = 0;
    } else if (cp >= 0xD800 && cp <= 0xDBFF) {
        m_high = cp;
        m_state = State::SurrogateBackslash;
        return true;
    } else if (low) {
        return fail(CSON_RC_Parse_INVALID_UNICODE_SEQUENCE, p - 1);
    } else {
        append_utf8(cp);
    }
    resume_string(p);
    return true;
}

bool Parser::string_step(const uchar*& p, const uchar* end) {
    switch (m_state) {
        case State::StringBody:
            return string_body(p, end);
        case State::StringEscape:
            if (*p == 'u') {
                begin_unicode();
            } else if (const char out = SIMPLE_ESCAPE.to[*p]) {
                m_tok.push_back(out);
                resume_string(p + 1);
            } else {
                return fail(CSON_RC_Parse_INVALID_ESCAPE_SEQUENCE, p);
            }
            ++p;
            return true;
        case State::StringUnicode:
            return unicode_digit(p);
        case State::SurrogateBackslash:
            if (*p != '\\') return fail(CSON_RC_Parse_INVALID_UNICODE_SEQUENCE, p);
            m_state = State::SurrogateU;
            ++p;
            return true;
        case State::SurrogateU:
            if (*p != 'u') return fail(CSON_RC_Parse_INVALID_UNICODE_SEQUENCE, p);
            begin_unicode();
            ++p;
            return true;
        default:
            return true;  // not a string state: feed never calls this then
    }
}

// p is past the digits of the integer part (or its lone '0'), the fraction or the
// exponent: what may follow depends on which part ended.
bool Parser::number_after_digits(const uchar*& p) {
    const bool integer_part = m_state == State::NumberZero || m_state == State::NumberInt;
    if (*p == '.' && integer_part) {
        m_state = State::NumberDot;
    } else if ((*p == 'e' || *p == 'E') && m_state != State::NumberExpDigits) {
        m_state = State::NumberExp;
    } else {
        return number_end(p);
    }
    m_is_int = false;
    ++p;
    return true;
}

//   -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
// Runs of digits are skipped whole; every other state takes one byte.
bool Parser::number_step(const uchar*& p, const uchar* end) {
    const uchar c = *p;
    switch (m_state) {
        case State::NumberExp:
            if (c == '+' || c == '-') {
                m_state = State::NumberExpSign;
                break;
            }
            [[fallthrough]];
        case State::NumberMinus:
        case State::NumberDot:
        case State::NumberExpSign:
            // A digit must come: it starts the integer part, the fraction or the exponent.
            if (!is_digit(c)) return fail(CSON_RC_Parse_INVALID_NUMBER, p);
            if (m_state == State::NumberMinus) {
                m_state = c == '0' ? State::NumberZero : State::NumberInt;
            } else {
                m_state = m_state == State::NumberDot ? State::NumberFrac : State::NumberExpDigits;
            }
            break;
        case State::NumberInt:
        case State::NumberFrac:
        case State::NumberExpDigits:
            while (p < end && is_digit(*p)) ++p;
            if (p == end) return true;
            return number_after_digits(p);
        case State::NumberZero:
            return number_after_digits(p);
        default:
            return true;  // not a number state: feed never calls this then
    }
    ++p;
    return true;
}

bool Parser::keyword_step(const uchar*& p, const uchar* end) {
    while (p < end && m_kw_pos < m_kw_len) {
        if (*p != static_cast<uchar>(m_kw[m_kw_pos])) return fail(CSON_RC_Parse_INVALID_KEYWORD, p);
        ++p;
        ++m_kw_pos;
    }
    return m_kw_pos < m_kw_len || value_done(m_kw_value, p);
}

bool Parser::feed(const uchar* begin, std::size_t n) {
    if (m_rc) return false;
    const uchar* p = begin;
    const uchar* const end = begin + n;
    m_chunk = begin;
    m_run = begin;
    while (p < end) {
        bool ok;
        if (in_string()) {
            ok = string_step(p, end);
        } else if (in_number()) {
            ok = number_step(p, end);
        } else if (m_state == State::Keyword) {
            ok = keyword_step(p, end);
        } else {
            p = skip_ws(p, end);
            ok = p == end || structure_step(p);
        }
        if (!ok) return false;
    }
    // A token cut by the end of this piece continues in the next one.
    if (in_token()) append_run(m_run, end);
    m_base += n;
    return true;
}

int Parser::finish(cson_value** out) {
    if (m_rc) return m_rc;
    m_err_offset = m_base;
    switch (m_state) {
        case State::AfterRoot:
            *out = m_root;
            m_root = nullptr;
            return CSON_RC_OK;
        case State::BeforeRoot:
            m_rc = CSON_RC_UnknownError;
            return m_rc;
        case State::ArrayFirst:
        case State::ArrayValue:
        case State::ArrayNext:
        case State::ObjectFirstKey:
        case State::ObjectKey:
        case State::ObjectColon:
        case State::ObjectValue:
        case State::ObjectNext:
        case State::StringBody:
        case State::StringEscape:
        case State::StringUnicode:
        case State::SurrogateBackslash:
        case State::SurrogateU:
        case State::NumberMinus:
        case State::NumberZero:
        case State::NumberInt:
        case State::NumberDot:
        case State::NumberFrac:
        case State::NumberExp:
        case State::NumberExpSign:
        case State::NumberExpDigits:
        case State::Keyword:
            break;
    }
    m_rc = CSON_RC_Parse_UNBALANCED_COLLECTION;
    return m_rc;
}

void Parser::fill_info(cson_parse_info* info) const {
    if (!info) return;
    std::size_t at = m_rc ? m_err_offset : m_base;
    info->line = m_line;
    info->col = static_cast<unsigned>(at - m_line_start);
    info->length = static_cast<unsigned>(at);
    info->error_code = m_rc;
}

int run_parse(cson_value** out, cson_data_source_f src, void* state, const uchar* text,
              std::size_t length, const cson_parse_opt* opt, cson_parse_info* info) {
    static const cson_parse_opt DEFAULTS{};
    // No caller asks for comments; refusing the option beats ignoring it silently.
    if (opt && opt->allow_comments) return CSON_RC_UnsupportedError;
    Parser parser(opt ? *opt : DEFAULTS);
    int rc;
    try {
        if (text) {
            parser.feed(text, length);
        } else {
            uchar chunk[SOURCE_CHUNK_BYTES];
            for (;;) {
                unsigned n = SOURCE_CHUNK_BYTES;
                int src_rc = src(state, chunk, &n);
                if (src_rc) {
                    if (info) {
                        parser.fill_info(info);
                        info->error_code = src_rc;
                    }
                    return src_rc;
                }
                if (n == 0 || !parser.feed(chunk, n)) break;
            }
        }
        rc = parser.finish(out);
    } catch (const std::bad_alloc&) {
        parser.fail_alloc();
        rc = CSON_RC_AllocError;
    }
    parser.fill_info(info);
    return rc;
}

}  // namespace

int cson_parse(cson_value** out, cson_data_source_f src, void* state, const cson_parse_opt* opt,
               cson_parse_info* info) {
    if (!out || !src) return CSON_RC_ArgError;
    return run_parse(out, src, state, nullptr, 0, opt, info);
}

int cson_parse_string(cson_value** out, const char* text, unsigned length,
                      const cson_parse_opt* opt, cson_parse_info* info) {
    if (!out || !text) return CSON_RC_ArgError;
    if (length < 2) return CSON_RC_RangeError;
    return run_parse(out, nullptr, nullptr, reinterpret_cast<const uchar*>(text), length, opt,
                     info);
}
