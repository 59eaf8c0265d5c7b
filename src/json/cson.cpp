// The value model of the JSON layer: creation, reference counting and release,
// converting reads, objects, arrays and path lookup. The writer lives in
// cson_writer.cpp, the parser in JSON_parser.cpp.
#include "json/cson.h"

#include <cstdlib>
#include <cstring>

#include "json/cson_internal.h"

namespace {

// First sizes of the lists; afterwards each grows to twice its count.
constexpr unsigned ARRAY_FIRST_SLOTS = 7;
// Objects start with room for 6 pairs, and object_grow runs only when count equals alloced, so
// capacity goes 6, 12, 24 and so on.
constexpr unsigned OBJECT_FIRST_PAIRS = 6;
// Longest key token of a path lookup (keys of the system's documents are short).
constexpr unsigned PATH_TOKEN_MAX = 127;

// Builds a statically stored value flagged shared, so cson_value_free returns at once and its
// count is never touched. The payload goes into u.i, which is how true carries 1 and false carries
// 0 for the converting reads.
constexpr cson_value make_const(cson_type_id t, std::int64_t payload = 0) {
    cson_value v{};
    v.type = static_cast<std::uint8_t>(t);
    v.shared = true;
    v.u.i = payload;
    return v;
}

// Allocates the header plus extra trailing bytes in one block; a string's text lives there and is
// reached through string_bytes. Only the header is zeroed, giving count 0, not shared, and an
// empty list; the caller fills the trailing bytes.
cson_value* new_value(cson_type_id t, std::size_t extra) {
    auto* v = static_cast<cson_value*>(std::malloc(sizeof(cson_value) + extra));
    if (!v) return nullptr;
    std::memset(v, 0, sizeof(cson_value));
    v->type = static_cast<std::uint8_t>(t);
    return v;
}

// Runs only when the value itself is being destroyed, and drops the one reference that each slot
// or pair holds on its children. A string needs nothing here because its text sits in the same
// block that cson_value_free releases. Array slots left empty by cson_array_set are nullptr, which
// cson_value_free ignores.
void release_contents(cson_value* v) {
    switch (static_cast<cson_type_id>(v->type)) {
    case CSON_TYPE_ARRAY: {
        cson_array& ar = v->u.ar;
        for (unsigned i = 0; i < ar.count; ++i) cson_value_free(ar.list[i]);
        std::free(ar.list);
        break;
    }
    case CSON_TYPE_OBJECT: {
        cson_object& obj = v->u.obj;
        for (unsigned i = 0; i < obj.count; ++i) {
            cson_value_free(obj.list[i].key);
            cson_value_free(obj.list[i].value);
        }
        std::free(obj.list);
        break;
    }
    case CSON_TYPE_UNDEF:
    case CSON_TYPE_NULL:
    case CSON_TYPE_BOOL:
    case CSON_TYPE_INTEGER:
    case CSON_TYPE_DOUBLE:
    case CSON_TYPE_STRING:
        break;
    }
}

// Lengths are compared first, so memcmp never reads past the key's bytes, and text need not be
// terminated, which the path lookup relies on for its unterminated tokens.
bool key_equals(const cson_value* key, const char* text, std::size_t len) {
    return key->u.length == len && std::memcmp(cson_detail::string_bytes(key), text, len) == 0;
}

// Index of the first pair whose key is text[0..len), or -1.
long object_search(const cson_object* obj, const char* text, std::size_t len) {
    // Linear scan in insertion order, so the cost grows with the pair count, and the first match
    // wins if a key appears twice.
    for (unsigned i = 0; i < obj->count; ++i)
        if (key_equals(obj->list[i].key, text, len)) return static_cast<long>(i);
    return -1;
}

// Grows to exactly n slots and zeroes the new ones, so every slot beyond count reads nullptr;
// cson_array_set depends on this when it exposes gap slots. If realloc fails, the old list and
// alloced stay as they were.
bool array_reserve(cson_array* ar, unsigned n) {
    if (n <= ar->alloced) return true;
    auto* list = static_cast<cson_value**>(std::realloc(ar->list, sizeof(cson_value*) * n));
    if (!list) return false;
    std::memset(list + ar->alloced, 0, sizeof(cson_value*) * (n - ar->alloced));
    ar->list = list;
    ar->alloced = n;
    return true;
}

// Example: alloced 0 gives 6; alloced 6 with count 6 gives 12. The check on the next line catches
// count * 2 not exceeding count, which happens at 0 or on overflow. New pairs are not zeroed
// because only pairs below count are ever read.
bool object_grow(cson_object* obj) {
    unsigned n = obj->alloced ? obj->count * 2 : OBJECT_FIRST_PAIRS;
    if (n <= obj->count) n = obj->count + 1;
    auto* list = static_cast<cson_kvp*>(std::realloc(obj->list, sizeof(cson_kvp) * n));
    if (!list) return false;
    obj->list = list;
    obj->alloced = n;
    return true;
}

}  // namespace

namespace cson_detail {

// Constant-initialised, so they are valid before any constructor of another file runs.
constinit cson_value g_undef = make_const(CSON_TYPE_UNDEF);
constinit cson_value g_null = make_const(CSON_TYPE_NULL);
constinit cson_value g_true = make_const(CSON_TYPE_BOOL, 1);
constinit cson_value g_false = make_const(CSON_TYPE_BOOL);
constinit cson_value g_int0 = make_const(CSON_TYPE_INTEGER);
constinit cson_value g_dbl0 = make_const(CSON_TYPE_DOUBLE);
// The shared empty string has length 0 and no trailing bytes, so readers test shared before
// calling string_bytes, as cson_value_get_cstr and cson_value_fetch_bool do.
constinit cson_value g_str_empty = make_const(CSON_TYPE_STRING);

// Example: alloced 0 grows to 7 slots; with 7 of 7 used it grows to 14. The guard on the following
// line covers a doubling that does not exceed count.
bool array_push(cson_array* ar, cson_value* v) {
    if (ar->count == ar->alloced) {
        unsigned n = ar->alloced ? ar->count * 2 : ARRAY_FIRST_SLOTS;
        if (n <= ar->count) n = ar->count + 1;
        if (!array_reserve(ar, n)) return false;
    }
    ar->list[ar->count++] = v;
    // The slot's reference is counted only after the store succeeds. On an allocation failure
    // nothing is retained, and the caller still owns v.
    retain(v);
    return true;
}

// Key and value are each counted once for the pair. If growth fails, neither is counted and the
// object is left as it was.
bool object_push(cson_object* obj, cson_value* key, cson_value* v) {
    if (obj->count == obj->alloced && !object_grow(obj)) return false;
    obj->list[obj->count].key = key;
    obj->list[obj->count].value = v;
    ++obj->count;
    retain(key);
    retain(v);
    return true;
}

}  // namespace cson_detail

using namespace cson_detail;

const char* cson_rc_string(int rc) {
    switch (rc) {
    case CSON_RC_OK: return "OK";
    case CSON_RC_ArgError: return "ArgError";
    case CSON_RC_RangeError: return "RangeError";
    case CSON_RC_TypeError: return "TypeError";
    case CSON_RC_IOError: return "IOError";
    case CSON_RC_AllocError: return "AllocError";
    case CSON_RC_NYIError: return "NYIError";
    case CSON_RC_InternalError: return "InternalError";
    case CSON_RC_UnsupportedError: return "UnsupportedError";
    case CSON_RC_NotFoundError: return "NotFoundError";
    case CSON_RC_UnknownError: return "UnknownError";
    case CSON_RC_Parse_INVALID_CHAR: return "Parse_INVALID_CHAR";
    case CSON_RC_Parse_INVALID_KEYWORD: return "Parse_INVALID_KEYWORD";
    case CSON_RC_Parse_INVALID_ESCAPE_SEQUENCE: return "Parse_INVALID_ESCAPE_SEQUENCE";
    case CSON_RC_Parse_INVALID_UNICODE_SEQUENCE: return "Parse_INVALID_UNICODE_SEQUENCE";
    case CSON_RC_Parse_INVALID_NUMBER: return "Parse_INVALID_NUMBER";
    case CSON_RC_Parse_NESTING_DEPTH_REACHED: return "Parse_NESTING_DEPTH_REACHED";
    case CSON_RC_Parse_UNBALANCED_COLLECTION: return "Parse_UNBALANCED_COLLECTION";
    case CSON_RC_Parse_EXPECTED_KEY: return "Parse_EXPECTED_KEY";
    case CSON_RC_Parse_EXPECTED_COLON: return "Parse_EXPECTED_COLON";
    }
    // Reached for any code outside the enum's values.
    return "UnknownError";
}

// ---- Creation -------------------------------------------------------------------

cson_value* cson_value_object_alloc() { return new_value(CSON_TYPE_OBJECT, 0); }
cson_value* cson_value_array_alloc() { return new_value(CSON_TYPE_ARRAY, 0); }

cson_value* cson_value_new_string(const char* bytes, unsigned length) {
    // A leading zero byte yields the shared "" even when length is larger, so bytes after that
    // zero are not copied.
    if (!bytes || length == 0 || bytes[0] == 0) return &g_str_empty;
    // One extra byte for the terminator. Widening to std::size_t before adding 1 keeps a length of
    // UINT_MAX from wrapping to 0.
    cson_value* v = new_value(CSON_TYPE_STRING, std::size_t{length} + 1);
    if (!v) return nullptr;
    v->u.length = length;
    char* text = string_bytes(v);
    std::memcpy(text, bytes, length);
    text[length] = 0;
    return v;
}

cson_value* cson_value_new_integer(std::int64_t n) {
    if (n == 0) return &g_int0;
    cson_value* v = new_value(CSON_TYPE_INTEGER, 0);
    if (v) v->u.i = n;
    return v;
}

cson_value* cson_value_new_double(double x) {
    // -0.0 also compares equal to 0.0, so negative zero becomes the shared constant and its sign
    // is lost.
    if (x == 0.0) return &g_dbl0;
    cson_value* v = new_value(CSON_TYPE_DOUBLE, 0);
    if (v) v->u.d = x;
    return v;
}

cson_value* cson_value_true() { return &g_true; }
cson_value* cson_value_false() { return &g_false; }
cson_value* cson_value_null() { return &g_null; }
cson_value* cson_value_undef() { return &g_undef; }

// Example: a value appended to two arrays has count 2. Freeing the first array drops it to 1, and
// freeing the second destroys it.
void cson_value_free(cson_value* v) {
    if (!v || v->shared) return;
    if (v->refcount > 1) {
        --v->refcount;
        return;
    }
    release_contents(v);
    std::free(v);
}

// ---- Kind tests -----------------------------------------------------------------

cson_type_id cson_value_type(const cson_value* v) {
    // A null pointer reads as undefined rather than failing.
    return v ? static_cast<cson_type_id>(v->type) : CSON_TYPE_UNDEF;
}
bool cson_value_is_undef(const cson_value* v) { return v && v->type == CSON_TYPE_UNDEF; }
bool cson_value_is_null(const cson_value* v) { return v && v->type == CSON_TYPE_NULL; }
bool cson_value_is_bool(const cson_value* v) { return v && v->type == CSON_TYPE_BOOL; }
bool cson_value_is_integer(const cson_value* v) { return v && v->type == CSON_TYPE_INTEGER; }
bool cson_value_is_double(const cson_value* v) { return v && v->type == CSON_TYPE_DOUBLE; }
bool cson_value_is_number(const cson_value* v) {
    return v && (v->type == CSON_TYPE_INTEGER || v->type == CSON_TYPE_DOUBLE);
}
bool cson_value_is_string(const cson_value* v) { return v && v->type == CSON_TYPE_STRING; }
bool cson_value_is_array(const cson_value* v) { return v && v->type == CSON_TYPE_ARRAY; }
bool cson_value_is_object(const cson_value* v) { return v && v->type == CSON_TYPE_OBJECT; }

// ---- Access ---------------------------------------------------------------------

const char* cson_value_get_cstr(const cson_value* v) {
    if (!v || v->type != CSON_TYPE_STRING) return nullptr;
    // A shared string has no trailing bytes, so a literal "" is returned in their place.
    return v->shared ? "" : string_bytes(v);
}

unsigned cson_value_get_string_length(const cson_value* v) {
    return v && v->type == CSON_TYPE_STRING ? v->u.length : 0;
}

cson_object* cson_value_get_object(const cson_value* v) {
    // The object lives inside the value's union and is not a separate allocation. The pointer
    // stays valid only as long as the value does, and the cast lets callers modify it through a
    // const value.
    return v && v->type == CSON_TYPE_OBJECT ? const_cast<cson_object*>(&v->u.obj) : nullptr;
}

cson_array* cson_value_get_array(const cson_value* v) {
    return v && v->type == CSON_TYPE_ARRAY ? const_cast<cson_array*>(&v->u.ar) : nullptr;
}

int cson_value_fetch_integer(const cson_value* v, std::int64_t* out) {
    if (!v || !out) return CSON_RC_ArgError;
    switch (static_cast<cson_type_id>(v->type)) {
    case CSON_TYPE_INTEGER:
    // Booleans keep 0 or 1 in u.i, so they read directly as integers.
    case CSON_TYPE_BOOL: *out = v->u.i; break;
    case CSON_TYPE_DOUBLE: {
        // Truncation toward zero; out-of-range doubles (and NaN) would be undefined
        // behaviour in the conversion, so they clamp.
        double d = v->u.d;
        // Only NaN compares unequal to itself. Example: -2.7 becomes -2, and 1e300 becomes
        // INT64_MAX.
        if (d != d) *out = 0;
        else if (d >= 9223372036854775807.0) *out = INT64_MAX;
        else if (d <= -9223372036854775808.0) *out = INT64_MIN;
        else *out = static_cast<std::int64_t>(d);
        break;
    }
    case CSON_TYPE_UNDEF:
    case CSON_TYPE_NULL:
    case CSON_TYPE_STRING:
    case CSON_TYPE_ARRAY:
    // These kinds give 0 yet still return OK; only null arguments fail.
    case CSON_TYPE_OBJECT: *out = 0; break;
    }
    return CSON_RC_OK;
}

int cson_value_fetch_double(const cson_value* v, double* out) {
    if (!v || !out) return CSON_RC_ArgError;
    switch (static_cast<cson_type_id>(v->type)) {
    case CSON_TYPE_DOUBLE: *out = v->u.d; break;
    case CSON_TYPE_INTEGER:
    // Integers beyond 2^53 in magnitude round to the nearest representable double.
    case CSON_TYPE_BOOL: *out = static_cast<double>(v->u.i); break;
    case CSON_TYPE_UNDEF:
    case CSON_TYPE_NULL:
    case CSON_TYPE_STRING:
    case CSON_TYPE_ARRAY:
    case CSON_TYPE_OBJECT: *out = 0.0; break;
    }
    return CSON_RC_OK;
}

int cson_value_fetch_bool(const cson_value* v, bool* out) {
    if (!v || !out) return CSON_RC_ArgError;
    switch (static_cast<cson_type_id>(v->type)) {
    case CSON_TYPE_BOOL:
    case CSON_TYPE_INTEGER: *out = v->u.i != 0; break;
    case CSON_TYPE_DOUBLE: *out = v->u.d != 0.0; break;
    // Only the first byte is tested, so the string "0" reads as true. The shared check comes first
    // because the shared "" has no bytes to read.
    case CSON_TYPE_STRING: *out = !v->shared && string_bytes(v)[0] != 0; break;
    case CSON_TYPE_ARRAY:
    case CSON_TYPE_OBJECT: *out = true; break;
    case CSON_TYPE_UNDEF:
    case CSON_TYPE_NULL: *out = false; break;
    }
    return CSON_RC_OK;
}

std::int64_t cson_value_get_integer(const cson_value* v) {
    std::int64_t n = 0;
    // The result code is ignored, so for nullptr the preset default is returned.
    cson_value_fetch_integer(v, &n);
    return n;
}

double cson_value_get_double(const cson_value* v) {
    double d = 0.0;
    cson_value_fetch_double(v, &d);
    return d;
}

bool cson_value_get_bool(const cson_value* v) {
    bool b = false;
    cson_value_fetch_bool(v, &b);
    return b;
}

// ---- Objects --------------------------------------------------------------------

cson_value* cson_object_get(const cson_object* obj, const char* key) {
    if (!obj || !key || !*key) return nullptr;
    long i = object_search(obj, key, std::strlen(key));
    return i < 0 ? nullptr : obj->list[i].value;
}

int cson_object_unset(cson_object* obj, const char* key) {
    if (!obj || !key || !*key) return CSON_RC_ArgError;
    long i = object_search(obj, key, std::strlen(key));
    if (i < 0) return CSON_RC_NotFoundError;
    // The pair is copied before memmove overwrites it so that its members can still be released.
    // Example: count 4, i 1 moves pairs 2 and 3 down one place, keeping their order.
    cson_kvp gone = obj->list[i];
    std::memmove(obj->list + i, obj->list + i + 1,
                 sizeof(cson_kvp) * (obj->count - static_cast<unsigned>(i) - 1));
    --obj->count;
    // Releasing happens after the list is consistent again, so the object never holds a freed
    // pair.
    cson_value_free(gone.key);
    cson_value_free(gone.value);
    return CSON_RC_OK;
}

int cson_object_set_s(cson_object* obj, cson_value* key, cson_value* v) {
    if (!obj || !key || key->type != CSON_TYPE_STRING || key->u.length == 0)
        return CSON_RC_ArgError;
    const char* text = string_bytes(key);
    // A null value removes the key, as cson_object_set does.
    if (!v) return cson_object_unset(obj, text);
    long i = object_search(obj, text, key->u.length);
    // A new pair stores the key value itself, counted once, rather than a copy of its text.
    if (i < 0) return object_push(obj, key, v) ? CSON_RC_OK : CSON_RC_AllocError;
    // Count the new pair members before releasing the old ones: either may be the
    // very value already stored there.
    cson_kvp& pair = obj->list[i];
    retain(key);
    retain(v);
    cson_value_free(pair.key);
    cson_value_free(pair.value);
    pair.key = key;
    pair.value = v;
    return CSON_RC_OK;
}

int cson_object_set(cson_object* obj, const char* key, cson_value* v) {
    if (!obj || !key || !*key) return CSON_RC_ArgError;
    if (!v) return cson_object_unset(obj, key);
    long i = object_search(obj, key, std::strlen(key));
    if (i >= 0) {
        // The pair keeps its key; only the value changes.
        cson_kvp& pair = obj->list[i];
        retain(v);
        cson_value_free(pair.value);
        pair.value = v;
        return CSON_RC_OK;
    }
    // The key text is copied into a fresh string value, count 0, which the pair then counts.
    cson_value* k = cson_value_new_string(key, static_cast<unsigned>(std::strlen(key)));
    if (!k) return CSON_RC_AllocError;
    if (!object_push(obj, k, v)) {
        // The new key was never counted, so this destroys it and leaves the object unchanged.
        cson_value_free(k);
        return CSON_RC_AllocError;
    }
    return CSON_RC_OK;
}

int cson_object_fetch_sub(const cson_object* obj, cson_value** out, const char* path, char sep) {
    if (!obj || !path) return CSON_RC_ArgError;
    if (!*path || sep == 0) return CSON_RC_RangeError;
    const cson_object* cur = obj;
    cson_value* found = nullptr;
    const char* p = path;
    bool any = false;
    for (;;) {
        while (*p == sep) ++p;
        if (!*p) break;
        const char* tok = p;
        while (*p && *p != sep) ++p;
        std::size_t len = static_cast<std::size_t>(p - tok);
        if (len > PATH_TOKEN_MAX) return CSON_RC_RangeError;
        // From the second token on, the value found for the previous token must itself be an
        // object. Example: with "a.b.c", b is searched inside a's object and c inside b's.
        if (any) {
            // The previous token named something that must be an object.
            cur = cson_value_get_object(found);
            if (!cur) return CSON_RC_NotFoundError;
        }
        any = true;
        long i = object_search(cur, tok, len);
        if (i < 0) return CSON_RC_NotFoundError;
        found = cur->list[i].value;
    }
    // Reached when the path holds only separators, such as "///".
    if (!any) return CSON_RC_RangeError;
    // out may be null, which just tests whether the path resolves.
    if (out) *out = found;
    return CSON_RC_OK;
}

cson_value* cson_object_get_sub(const cson_object* obj, const char* path, char sep) {
    cson_value* v = nullptr;
    // Any error gives nullptr, so a missing key and a malformed path look the same here.
    return cson_object_fetch_sub(obj, &v, path, sep) == CSON_RC_OK ? v : nullptr;
}

unsigned cson_object_length(const cson_object* obj) { return obj ? obj->count : 0; }

const char* cson_object_key_at(const cson_object* obj, unsigned i) {
    // Keys are string values, so this yields their terminated text.
    return obj && i < obj->count ? cson_value_get_cstr(obj->list[i].key) : nullptr;
}

cson_value* cson_object_value_at(const cson_object* obj, unsigned i) {
    return obj && i < obj->count ? obj->list[i].value : nullptr;
}

// ---- Arrays ---------------------------------------------------------------------

unsigned cson_array_length(const cson_array* ar) { return ar ? ar->count : 0; }

cson_value* cson_array_get(const cson_array* ar, unsigned i) {
    // Slots created as gaps by cson_array_set read nullptr.
    return ar && i < ar->count ? ar->list[i] : nullptr;
}

int cson_array_append(cson_array* ar, cson_value* v) {
    if (!ar || !v) return CSON_RC_ArgError;
    return array_push(ar, v) ? CSON_RC_OK : CSON_RC_AllocError;
}

int cson_array_set(cson_array* ar, unsigned i, cson_value* v) {
    if (!ar || !v) return CSON_RC_ArgError;
    // For the largest 32-bit index, i + 1 would wrap to 0.
    if (i == UINT32_MAX) return CSON_RC_RangeError;
    if (i >= ar->count) {
        if (i >= ar->alloced) {
            // Example: alloced 7, count 7, i 20: doubling gives 14, which is below 21, so 21 slots
            // are reserved.
            unsigned n = ar->alloced ? ar->count * 2 : ARRAY_FIRST_SLOTS;
            if (n < i + 1) n = i + 1;
            if (!array_reserve(ar, n)) return CSON_RC_AllocError;
        }
        ar->count = i + 1;  // the new slots in between stay empty (zero-filled)
    }
    cson_value* old = ar->list[i];
    // Storing the value already in the slot returns early, so its count is not changed twice.
    if (old == v) return CSON_RC_OK;
    // v is retained before the old value is released, so a v held only inside the old value
    // survives the release.
    retain(v);
    ar->list[i] = v;
    // A gap slot holds nullptr, which cson_value_free ignores.
    cson_value_free(old);
    return CSON_RC_OK;
}
