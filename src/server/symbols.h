// Binding the functions of a library opened with dlopen: the libraries that only
// some runs need (the HTTP client, the HTTP server) are opened on first use rather
// than linked, so an idle daemon does not carry them.
#pragma once

#include <dlfcn.h>

// *out = the function name in library, typed as the header that declares it says
// (F is decltype(&function)); false when the library lacks it.
template <typename F>
bool bind_symbol(void* library, const char* name, F* out) {
    *out = reinterpret_cast<F>(::dlsym(library, name));
    return *out != nullptr;
}
