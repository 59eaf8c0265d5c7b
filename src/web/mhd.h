// libmicrohttpd, opened with dlopen when the first HTTP connection arrives rather
// than linked: with GnuTLS and the libraries under it, loading it costs an idle
// daemon about 3 MiB of resident memory, and most runs never see a browser.
//
// Only the web module's own files include this.
#pragma once

#include <microhttpd.h>

// Every libmicrohttpd function the module calls, as X(name) for MHD_<name>.
// clang-format off
#define BM_MHD_FUNCTIONS(X)                                                      \
    X(start_daemon) X(stop_daemon) X(run) X(get_timeout) X(get_daemon_info)      \
    X(add_connection) X(get_connection_info) X(lookup_connection_value)          \
    X(create_response_from_buffer) X(create_response_for_upgrade)                \
    X(add_response_header) X(queue_response) X(destroy_response)                 \
    X(upgrade_action) X(get_reason_phrase_for) X(get_connection_values)
// clang-format on

struct MhdApi {
#define BM_MHD_POINTER(name) decltype(&::MHD_##name) name = nullptr;
    BM_MHD_FUNCTIONS(BM_MHD_POINTER)
#undef BM_MHD_POINTER
    bool loaded = false;  // every function was found
};

// The library, loaded once (thread-safe). When it cannot be loaded, loaded is false,
// the reason has been printed on standard error once, and no pointer may be called.
const MhdApi& mhd();
