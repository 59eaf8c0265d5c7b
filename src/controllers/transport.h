// Controller transports on port 30001: accepting and reading TCP connections, the
// SLIP-stuffed length-prefixed frame parser, protocol detection from the first
// HELLO, the datagram receiver and line tokenizer, and routing to the handlers of
// each protocol.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct bm_controllers;
struct bm_tcp_connection;
struct ev_loop;
struct ev_io;

constexpr int BM_MAX_FRAME_PAYLOAD = 8192;      // bytes of one frame, after unstuffing
constexpr int BM_MAX_DATAGRAM = 1023;           // bytes read of one datagram
constexpr double BM_FIRST_FRAME_LIMIT_S = 5.0;  // an unadmitted connection's first frame
// Connections whose peer has not been admitted: at most this many in all, and at
// most BM_MAX_UNADMITTED_PER_ADDRESS from one address, so that idle connections
// from one host never keep phones elsewhere from connecting.
constexpr std::size_t BM_MAX_UNADMITTED_CONNECTIONS = 32;
constexpr std::size_t BM_MAX_UNADMITTED_PER_ADDRESS = 8;

// ---- Frame scanner: the connection-less part of the stream parser.
//
// Controller stream frame (TCP 30001), as phones send it:
//   OFFSET  SIZE    FIELD
//   0       1       END 0xC0
//   1       2       payload length, big-endian, 1..8192 (counted after unstuffing)
//   3       length  one JSON object, UTF-8, no terminator
//   3+len   1       END 0xC0
//   length and payload SLIP-stuffed: 0xC0 -> DB DC, 0xDB -> DB DD
// Between frames every byte other than END is ignored; an END while the length
// bytes are awaited is skipped, so frames may repeat their opening END. A
// connection's first byte must be END: parse_controller_stream closes one that
// opens with anything else, unread.

enum class FrameStatus {
    NeedMore,  // the bytes end before a frame is complete
    Frame,     // one payload was produced
    Error,     // the stream is malformed: the connection must be dropped
};

// Where a scan stands in a byte buffer. A scan always starts in the idle state at
// pos, so the buffer may be rescanned from consumed after more bytes arrived.
struct FrameCursor {
    std::size_t pos = 0;       // next byte to look at
    std::size_t consumed = 0;  // bytes before this are done with (frames or noise)
};

// Scans bytes from cursor.pos for the next frame. Frame: payload holds the
// unstuffed bytes and cursor.pos = cursor.consumed = just past the closing END.
// NeedMore: cursor.pos = bytes.size() and cursor.consumed = the opening END of
// the unfinished frame (or bytes.size() when none was started). Error: a length
// of 0 or above 8192, an END before the announced length, or a byte beyond it;
// error_at is then the offending byte's offset.
FrameStatus frame_scan(std::span<const std::uint8_t> bytes, FrameCursor& cursor,
                       std::string& payload, std::size_t* error_at = nullptr);

// libev callbacks: listen_watcher, each connection's read_watcher, udp_watcher.
void on_controller_accept(struct ev_loop* loop, ev_io* watcher, int revents);
void on_controller_readable(struct ev_loop* loop, ev_io* watcher, int revents);
void on_controller_datagram(struct ev_loop* loop, ev_io* watcher, int revents);

// Whether one more connection from peer fits the limits of unadmitted connections.
bool controller_connection_room(const bm_controllers* controllers, const sockaddr_in& peer);

// Makes an accepted socket a controller connection (in controller_connections,
// with keep-alive, the first-frame limit and on_readable as its read callback).
// nullptr when the limits of unadmitted connections leave no room: the socket is
// then still the caller's.
bm_tcp_connection* controller_connection_adopt(bm_controllers* controllers, int sock,
                                               const sockaddr_in& peer,
                                               void (*on_readable)(struct ev_loop*, ev_io*, int));

// One whole message of a connection whose transport delivers messages (WebSocket
// text): routed as one frame of the stream, followed by the end-of-read rules
// (a peer never admitted, or refused, is removed). An empty message, or one over
// BM_MAX_FRAME_PAYLOAD bytes, drops the connection as a malformed frame does.
void route_controller_message(bm_controllers* controllers, bm_tcp_connection* conn,
                              std::string_view message);

// Parses every complete frame in conn's rx_buffer and routes it. A connection
// without a registered client whose first byte is not END is removed unanswered.
void parse_controller_stream(bm_controllers* controllers, bm_tcp_connection* conn);

// Handles one datagram of at most 1023 bytes from source.
void handle_controller_datagram(bm_controllers* controllers, const char* bytes, std::size_t length,
                                const sockaddr_in& source, int source_len);

// Takes the connection out of controller_connections, stops its watchers, closes
// its socket and releases it.
void remove_connection(bm_controllers* controllers, bm_tcp_connection* conn);

// The reaper's close path for a controller connection marked closing: removes its
// client when one is registered (or provisional and attached), else the connection.
void controller_connection_closed(bm_controllers* controllers, bm_tcp_connection* conn);
