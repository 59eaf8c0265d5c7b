// Private layout of the JSON layer, shared by the value module, the writer and the
// parser. Nothing outside src/json includes this file.
//
// A value is one heap block: the header below and, for strings, the bytes and a
// terminating zero directly after it. Array and object payloads live in the header;
// their slot and pair lists are separate blocks that grow geometrically.
#pragma once

#include <cstdint>

#include "json/cson.h"

struct cson_array {
    cson_value** list;  // slots; an empty slot is nullptr
    unsigned count;     // slots in use
    unsigned alloced;   // slots allocated
};

struct cson_kvp {
    cson_value* key;    // a string value, counted once by the pair
    cson_value* value;  // counted once by the pair; never nullptr
};

struct cson_object {
    cson_kvp* list;     // pairs in insertion order
    unsigned count;     // pairs in use
    unsigned alloced;   // pairs allocated
};

struct cson_value {
    std::uint8_t type;    // cson_type_id
    bool shared;          // one of the process-wide constants: never counted or freed
    unsigned refcount;    // holders (slots and pairs); 0 while only the creator has it
    union {
        std::int64_t i;
        double d;
        unsigned length;  // string: bytes without the terminator; text follows the header
        cson_array ar;
        cson_object obj;
    } u;
};

namespace cson_detail {

inline char* string_bytes(cson_value* v) { return reinterpret_cast<char*>(v + 1); }
inline const char* string_bytes(const cson_value* v) {
    return reinterpret_cast<const char*>(v + 1);
}

// Shared constants. Their storage is static; nothing ever writes to it.
extern cson_value g_undef;
extern cson_value g_null;
extern cson_value g_true;
extern cson_value g_false;
extern cson_value g_int0;
extern cson_value g_dbl0;
extern cson_value g_str_empty;

// Counts a value for a new holder (constants are not counted).
inline void retain(cson_value* v) {
    if (!v->shared) ++v->refcount;
}

// Appends v to an array or object without the public checks; v is counted.
// false when memory runs out (nothing changed then).
bool array_push(cson_array* ar, cson_value* v);
bool object_push(cson_object* obj, cson_value* key, cson_value* v);

}  // namespace cson_detail
