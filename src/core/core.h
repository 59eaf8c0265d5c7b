// Start-up and shutdown of the whole system: server_create opens each module in a
// fixed order (store, controller datagrams, subsystem timers, discovery, controller
// listener, game listener) and starts the loop thread last; server_destroy closes
// them on the loop thread in the reverse order of their dependencies and joins it.
#pragma once

#include "server/server.h"

// Creates the server and starts its loop thread. kind and platform are trimmed
// and must not be empty ("openstage", "osx"). nullptr on failure: a missing kind or
// platform (nothing opened), or the controller datagram socket could not be opened
// ("socket() failed: ..." on standard error).
bm_server* server_create(const char* kind, const char* platform, bm_server_options options = {});

// Shuts everything down (on the loop thread), joins the loop thread and releases
// the record. nullptr is a no-op.
void server_destroy(bm_server* server);

// The port a socket of the server is bound to (after ephemeral binding in tests);
// -1 when that socket is not open.
int server_controller_udp_port(const bm_server* server);
int server_controller_tcp_port(const bm_server* server);
int server_discovery_port(const bm_server* server);
int server_consumer_port(const bm_server* server);
