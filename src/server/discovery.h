// The LAN discovery responder on UDP 30002.
//
// Request (one datagram): "DISCOVER" SP device-id [SP uuid|uuid|...]; later
// separators any of space, tab, CR, LF; tokens after the third are ignored.
// Reply (to the sender): "CLIENT <server_uid> <escaped_name> T\n" (the device has
// a clients row) or "... F\n". A desktop with controllers answers only their devices.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

struct bm_server;
struct ev_loop;
struct ev_io;

void open_discovery(bm_server* server);
void close_discovery(bm_server* server);
void on_discovery_datagram(struct ev_loop* loop, ev_io* watcher, int revents);

// The reply to one request, or "" when none is due. Exposed for tests and the fuzzer.
std::string discovery_reply(bm_server* server, const char* bytes, std::size_t length);
