// Controller transports on port 30001: accepting and reading TCP connections, the
// SLIP-stuffed length-prefixed frame parser, protocol detection from the first
// HELLO, the datagram receiver and line tokenizer, and routing to the handlers of
// each protocol.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "controllers/link.h"
#include "controllers/record.h"

struct bm_tcp_connection;
struct ev_loop;
struct ev_io;

constexpr int BM_MAX_DATAGRAM = 1023;           // bytes read of one datagram
constexpr double BM_FIRST_FRAME_LIMIT_S = 5.0;  // an unadmitted connection's first frame
// Connections whose peer has not been admitted, for each transport on its own (the
// stream port, the controller page's WebSockets): at most this many in all, and at
// most BM_MAX_UNADMITTED_PER_ADDRESS from one address. A new connection that finds
// its transport's share full takes the place of the oldest unadmitted one of that
// transport (from its own address when that address has its share, else from any).
// A phone says HELLO as soon as it is connected and, admitted, no longer counts, so
// connections that never speak cannot keep phones out, and those of one transport
// never crowd out the other.
constexpr std::size_t BM_MAX_UNADMITTED_CONNECTIONS = 32;
constexpr std::size_t BM_MAX_UNADMITTED_PER_ADDRESS = 8;

// libev callbacks: listen_watcher, each connection's read_watcher, udp_watcher.
void on_controller_accept(struct ev_loop* loop, ev_io* watcher, int revents);
void on_controller_readable(struct ev_loop* loop, ev_io* watcher, int revents);
void on_controller_datagram(struct ev_loop* loop, ev_io* watcher, int revents);

// Makes an accepted socket a controller connection of kind Stream or Page (in
// controller_connections, with keep-alive and the first-frame limit), first
// closing the oldest unadmitted connection that the limits of unadmitted
// connections say it replaces. A stream link is read from now on; a page link's
// owner starts reading it (web_controller.cpp).
ConnectionLink* controller_connection_adopt(bm_controllers* controllers, int sock,
                                            const sockaddr_in& peer, LinkKind kind);

// One whole message of a connection whose transport delivers messages (WebSocket
// text): routed as one frame of the stream, followed by the end-of-read rules
// (a peer never admitted, or refused, is removed). An empty message, or one over
// BM_MAX_FRAME_PAYLOAD bytes, drops the connection as a malformed frame does.
void route_controller_message(bm_controllers* controllers, bm_tcp_connection* conn,
                              std::string_view message);

// Parses every complete frame in the stream link's rx_buffer and routes it. A
// connection without a registered client whose first byte is not END is removed
// unanswered.
void parse_controller_stream(bm_controllers* controllers, StreamLink* link);

// Handles one datagram of at most 1023 bytes from source.
void handle_controller_datagram(bm_controllers* controllers, const char* bytes, std::size_t length,
                                const sockaddr_in& source, int source_len);

// Closes the connection's link (ConnectionLink::close).
void remove_connection(bm_controllers* controllers, bm_tcp_connection* conn);

// The reaper's close path for a controller connection marked closing: removes its
// client when one is registered (or provisional and attached), else the connection.
void controller_connection_closed(bm_controllers* controllers, bm_tcp_connection* conn);
