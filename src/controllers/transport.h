// Controller transports on port 30001: accepting and reading TCP connections, the
// SLIP-stuffed length-prefixed frame parser, protocol detection from the first
// HELLO, the datagram receiver and line tokenizer, and routing to the handlers of
// each protocol.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

struct bm_server;
struct bm_tcp_connection;
struct ev_loop;
struct ev_io;

constexpr int BM_MAX_FRAME_PAYLOAD = 8192;       // bytes of one frame, after unstuffing
constexpr int BM_MAX_DATAGRAM = 1023;            // bytes read of one datagram
constexpr double BM_FIRST_FRAME_LIMIT_S = 5.0;   // an unadmitted connection's first frame
constexpr std::size_t BM_MAX_UNADMITTED_CONNECTIONS = 32;

// libev callbacks: listen_watcher, each connection's read_watcher, udp_watcher.
void on_controller_accept(struct ev_loop* loop, ev_io* watcher, int revents);
void on_controller_readable(struct ev_loop* loop, ev_io* watcher, int revents);
void on_controller_datagram(struct ev_loop* loop, ev_io* watcher, int revents);

// Parses every complete frame in conn's rx_buffer and routes it.
void parse_controller_stream(bm_server* server, bm_tcp_connection* conn);

// Handles one datagram of at most 1023 bytes from source.
void handle_controller_datagram(bm_server* server, const char* bytes, std::size_t length,
                                const sockaddr_in& source, int source_len);

// Takes the connection out of controller_connections, stops its watchers, closes
// its socket and releases it.
void remove_connection(bm_server* server, bm_tcp_connection* conn);

// The reaper's close path for a controller connection marked closing: removes its
// client when one is registered (or provisional and attached), else the connection.
void controller_connection_closed(bm_server* server, bm_tcp_connection* conn);
