// The JSON layer: reference-counted values of eight kinds, a byte-at-a-time parser
// for texts of known length, and the one compact writer whose bytes are part of the
// controller and game wire formats ("{\"op\":\"OK\", \"type\":1}": ", " between
// members, no space after the colon, doubles with "%f" less trailing zeros,
// non-ASCII as \u00e9).
//
// Ownership: a new value has count 0 and belongs to its creator. Storing it in an
// array slot or object pair counts it once; removing or replacing it there releases
// that reference. cson_value_free releases a value whose count is 0 or 1 together
// with everything it holds, and only decrements a higher count. Shared constants
// (undefined, null, true, false, integer 0, double 0, "") are never counted or freed.
// C++ callers may hold a root through JsonPtr, which frees it once.
//
// No global mutable state: separate trees may live on separate threads.
#pragma once

#include <cstdint>
#include <memory>

struct cson_value;
struct cson_object;
struct cson_array;

// Result codes. The numbers and the names given by cson_rc_string are fixed.
enum cson_rc : int {
    CSON_RC_OK = 0,
    CSON_RC_ArgError = 1,
    CSON_RC_RangeError = 2,
    CSON_RC_TypeError = 3,
    CSON_RC_IOError = 4,
    CSON_RC_AllocError = 5,
    CSON_RC_NYIError = 6,
    CSON_RC_InternalError = 7,
    CSON_RC_UnsupportedError = 8,
    CSON_RC_NotFoundError = 9,
    CSON_RC_UnknownError = 10,
    CSON_RC_Parse_INVALID_CHAR = 11,
    CSON_RC_Parse_INVALID_KEYWORD = 12,
    CSON_RC_Parse_INVALID_ESCAPE_SEQUENCE = 13,
    CSON_RC_Parse_INVALID_UNICODE_SEQUENCE = 14,
    CSON_RC_Parse_INVALID_NUMBER = 15,
    CSON_RC_Parse_NESTING_DEPTH_REACHED = 16,
    CSON_RC_Parse_UNBALANCED_COLLECTION = 17,
    CSON_RC_Parse_EXPECTED_KEY = 18,
    CSON_RC_Parse_EXPECTED_COLON = 19,
};

// "OK", "ArgError", ..., "Parse_EXPECTED_COLON"; "UnknownError" for any other code.
const char* cson_rc_string(int rc);

enum cson_type_id : int {
    CSON_TYPE_UNDEF = 0,
    CSON_TYPE_NULL = 1,
    CSON_TYPE_BOOL = 2,
    CSON_TYPE_INTEGER = 3,
    CSON_TYPE_DOUBLE = 4,
    CSON_TYPE_STRING = 5,
    CSON_TYPE_ARRAY = 6,
    CSON_TYPE_OBJECT = 7,
};

// ---- Creation: a new value (count 0), or nullptr when memory runs out. ----
cson_value* cson_value_object_alloc();
cson_value* cson_value_array_alloc();
// Copies length bytes; nullptr bytes, a first byte of zero or length 0 give the shared "".
cson_value* cson_value_new_string(const char* bytes, unsigned length);
cson_value* cson_value_new_integer(std::int64_t n);  // 0 gives the shared constant
cson_value* cson_value_new_double(double x);         // +-0.0 gives the shared constant
cson_value* cson_value_true();
cson_value* cson_value_false();
cson_value* cson_value_null();
cson_value* cson_value_undef();

void cson_value_free(cson_value* v);  // see the ownership rule above; nullptr is a no-op

// ---- Kind tests (false for nullptr). ----
cson_type_id cson_value_type(const cson_value* v);  // CSON_TYPE_UNDEF for nullptr
bool cson_value_is_undef(const cson_value* v);
bool cson_value_is_null(const cson_value* v);
bool cson_value_is_bool(const cson_value* v);
bool cson_value_is_integer(const cson_value* v);
bool cson_value_is_double(const cson_value* v);
bool cson_value_is_number(const cson_value* v);
bool cson_value_is_string(const cson_value* v);
bool cson_value_is_array(const cson_value* v);
bool cson_value_is_object(const cson_value* v);

// ---- Access. ----
// The terminated text of a string value ("" for the shared empty string); nullptr for
// any other kind. cson_value_get_string_length gives its byte length (0 otherwise).
const char* cson_value_get_cstr(const cson_value* v);
unsigned cson_value_get_string_length(const cson_value* v);
cson_object* cson_value_get_object(const cson_value* v);  // nullptr unless an object
cson_array* cson_value_get_array(const cson_value* v);    // nullptr unless an array

// Converting reads. Integer: bool 0/1, double truncated toward zero, other kinds 0.
// Double: integer converted, bool 1.0/0.0, other kinds 0.0. Bool: numbers true when
// non-zero, strings when their first byte is non-zero, arrays and objects true,
// undefined and null false. The fetch forms return 1 (ArgError) for nullptr and
// leave *out alone; the get forms return 0 / 0.0 / false for nullptr.
int cson_value_fetch_integer(const cson_value* v, std::int64_t* out);
int cson_value_fetch_double(const cson_value* v, double* out);
int cson_value_fetch_bool(const cson_value* v, bool* out);
std::int64_t cson_value_get_integer(const cson_value* v);
double cson_value_get_double(const cson_value* v);
bool cson_value_get_bool(const cson_value* v);

// ---- Objects: pairs in insertion order; keys compared byte for byte. ----
// The value of the first pair whose key equals key; nullptr when absent.
cson_value* cson_object_get(const cson_object* obj, const char* key);
// Stores v under key: an existing pair is replaced in place (it keeps its position),
// otherwise a pair is appended. v == nullptr removes the key (9 when it is absent).
// 1 for a missing object or an empty key, 5 when memory runs out.
int cson_object_set(cson_object* obj, const char* key, cson_value* v);
int cson_object_set_s(cson_object* obj, cson_value* key_string, cson_value* v);
int cson_object_unset(cson_object* obj, const char* key);
// Path lookup: path split at runs of sep (leading and trailing separators ignored);
// every token but the last must name an object. 1: missing object or path;
// 2: empty path, zero sep, no token, or a token longer than 127 bytes; 9: a key is
// missing or an intermediate value is not an object.
int cson_object_fetch_sub(const cson_object* obj, cson_value** out, const char* path, char sep);
cson_value* cson_object_get_sub(const cson_object* obj, const char* path, char sep);
// Iteration in insertion order: the number of pairs, and the key text and value of
// pair i (nullptr when i is out of range).
unsigned cson_object_length(const cson_object* obj);
const char* cson_object_key_at(const cson_object* obj, unsigned i);
cson_value* cson_object_value_at(const cson_object* obj, unsigned i);

// ---- Arrays. ----
unsigned cson_array_length(const cson_array* ar);
cson_value* cson_array_get(const cson_array* ar, unsigned i);  // nullptr: out of range / empty slot
int cson_array_append(cson_array* ar, cson_value* v);
int cson_array_set(cson_array* ar, unsigned i, cson_value* v);

// ---- Writing. ----
// The writer's destination. The caller owns it; cson_buffer_reserve(buf, 0) frees it.
struct cson_buffer {
    unsigned capacity = 0;      // bytes allocated
    unsigned used = 0;          // bytes of text, not counting the terminator
    unsigned expand_count = 0;  // times grown
    char* data = nullptr;       // the text; data[used] == 0 after a successful write
};

struct cson_output_opt {
    std::uint8_t indentation = 0;
    std::uint16_t max_depth = 25;
    bool add_newline = false;
    bool space_after_colon = false;
    bool indent_single_member = false;
    bool escape_slashes = false;
};

// Appends the text of v to buf (opt nullptr: the defaults) and terminates it.
// 2 (RangeError) when nesting exceeds max_depth, a string holds a character above
// U+FFFF, or a double's "%f" text would not fit 127 bytes. The first failing step
// stops the write; buf then holds a partial text.
int cson_output_buffer(const cson_value* v, cson_buffer* buf, const cson_output_opt* opt);
int cson_buffer_reserve(cson_buffer* buf, unsigned n);

// ---- Parsing. ----
struct cson_parse_opt {
    std::uint16_t max_depth = 25;
    bool allow_comments = false;  // not supported: true makes the parse fail with 8
};

struct cson_parse_info {
    unsigned line = 0;     // 1-based line of the byte that stopped the parse
    unsigned col = 0;      // 0-based column of that byte
    unsigned length = 0;   // bytes consumed
    int error_code = 0;    // the result code
};

// Parses the first length bytes of text (RFC 4627: the root is an object or an
// array; nesting up to 25). On success *out receives the root (count 0, owned by
// the caller). 1: out or text missing; 2: length below 2; 11-19: the parser's
// errors; 17 for input that ends inside a document; 10 for a text with no value.
// On failure *out is left alone.
int cson_parse_string(cson_value** out, const char* text, unsigned length,
                      const cson_parse_opt* opt, cson_parse_info* info);

// A byte source for cson_parse: copies at most *n bytes to dest and stores the count
// in *n (0 at the end of the input). A non-zero return stops the parse with that code.
using cson_data_source_f = int (*)(void* state, void* dest, unsigned* n);

// The general form of cson_parse_string: pulls the text from src in pieces of any
// size (the result does not depend on where the pieces are cut). 1: out or src
// missing; otherwise as cson_parse_string, without its minimum length.
int cson_parse(cson_value** out, cson_data_source_f src, void* state, const cson_parse_opt* opt,
               cson_parse_info* info);

// ---- C++ conveniences. ----
struct CsonFree {
    void operator()(cson_value* v) const { cson_value_free(v); }
};
using JsonPtr = std::unique_ptr<cson_value, CsonFree>;
