#include "web/mhd.h"

#include <dlfcn.h>

#include <cstdio>

#include "server/symbols.h"

const MhdApi& mhd() {
    static const MhdApi api = [] {
        MhdApi a;
        // The soname of the Debian package the build links against; the library
        // stays loaded for the process's life.
        void* library = ::dlopen("libmicrohttpd.so.12", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::fprintf(stderr, "web: libmicrohttpd cannot be loaded: %s\n", ::dlerror());
            return a;
        }
        a.loaded = true;
#define BM_MHD_BIND(name) a.loaded = a.loaded && bind_symbol(library, "MHD_" #name, &a.name);
        BM_MHD_FUNCTIONS(BM_MHD_BIND)
#undef BM_MHD_BIND
        if (!a.loaded) std::fprintf(stderr, "web: libmicrohttpd lacks a needed function\n");
        return a;
    }();
    return api;
}
