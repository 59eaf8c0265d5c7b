// Controller links: how the packets of one phone travel, whatever their protocol.
// A link sends one packet, closes, and names its peer and its kind; the three
// kinds are the UDP datagram (protocol 3, one line per datagram), the TCP stream
// (port 30001, SLIP-stuffed frames) and the controller page's WebSocket (one text
// message per packet). The stream and page links wrap an accepted connection of
// the loop layer and hold what only controllers need of it: the stream's receive
// buffer and the first-frame limit.
//
// Links know no clients and no protocol: what a received packet means is handed
// up through the callbacks their owner gives them (transport.h).
#pragma once

#include <ev.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/table.h"

struct bm_loop;
struct bm_tcp_connection;
class WebSocketLink;

constexpr int BM_MAX_FRAME_PAYLOAD = 8192;        // bytes of one frame, after unstuffing
constexpr std::size_t BM_STREAM_RX_SIZE = 16384;  // a stream link's receive buffer
constexpr int BM_FRAME_AREA = 16384;              // a whole outbound frame

enum class LinkKind {
    Datagram,  // UDP 30001: one line per datagram
    Stream,    // TCP 30001: frames
    Page,      // WebSocket text messages from the controller page
};

class ControllerLink {
  public:
    virtual ~ControllerLink() = default;
    virtual LinkKind kind() const = 0;
    // Sends one packet: a datagram's bytes, a frame's payload, a text message.
    // Never blocks; a peer that stops reading has its connection closed by the
    // reaper (server/connection.h). false when nothing could be sent.
    virtual bool send_frame(std::string_view packet) = 0;
    // Ends the link: nothing goes in or out any more. Idempotent.
    virtual void close() = 0;
    virtual const sockaddr_in& peer() const = 0;
    // Bytes sent but not yet taken by the peer's socket (a datagram: none).
    virtual std::size_t unsent_bytes() const { return 0; }
};

// A datagram sender's link: replies go from the controller socket to the sender.
class DatagramLink final : public ControllerLink {
  public:
    DatagramLink(int udp_fd, const sockaddr_in& peer, int peer_len)
        : m_fd(udp_fd), m_peer(peer), m_peer_len(peer_len) {}
    LinkKind kind() const override { return LinkKind::Datagram; }
    // A full socket buffer drops the datagram instead of stalling the loop.
    bool send_frame(std::string_view packet) override;
    void close() override { m_fd = -1; }
    const sockaddr_in& peer() const override { return m_peer; }

  private:
    int m_fd;
    sockaddr_in m_peer;
    int m_peer_len;
};

// A link over an accepted connection, listed (under its addr_key) in its owner's
// table of connections. The connection's context is the link.
class ConnectionLink : public ControllerLink {
  public:
    ~ConnectionLink() override;
    const sockaddr_in& peer() const override;
    // Takes the connection out of the table, gives the socket back or closes it,
    // and frees connection and link after the callback that called has returned.
    void close() override;
    std::size_t unsent_bytes() const override;
    bm_tcp_connection* connection() const { return m_conn; }
    bool closed() const;

    // The first-frame limit: on_timeout runs once, seconds from now, unless stopped.
    void start_first_frame_timer(double seconds, void (*on_timeout)(ConnectionLink* link));
    void stop_first_frame_timer();

    void* owner = nullptr;  // the owner's record, for its callbacks

  protected:
    ConnectionLink(bm_loop* loop, OrderedTable<bm_tcp_connection>* table, bm_tcp_connection* conn);
    // Called once by close, before the connection is closed.
    virtual void detach() {}

    bm_loop* m_loop;
    OrderedTable<bm_tcp_connection>* m_table;
    bm_tcp_connection* m_conn;

  private:
    static void on_timer(struct ev_loop* loop, ev_timer* timer, int revents);
    ev_timer m_first_frame_timer{};
    bool m_first_frame_running = false;
    void (*m_on_timeout)(ConnectionLink* link) = nullptr;
};

// The link of a connection; nullptr for one that is not a controller link.
ConnectionLink* link_of(const bm_tcp_connection* conn);

// ---- Stream frames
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
// connection's first byte must be END: the owner closes one that opens with
// anything else, unread.
//
// As this side writes it (no byte-stuffing: the JSON writer escapes every byte
// from 0xC0 up, so the payload holds neither 0xC0 nor 0xDB):
//   0xC0, payload length big-endian (2 bytes), JSON text, 0xC0

constexpr std::uint8_t BM_FRAME_END = 0xC0;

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

// A TCP stream link: frames out, and a receive buffer for the frames coming in.
class StreamLink final : public ConnectionLink {
  public:
    // The connection is read by on_readable (its watcher's data is the connection).
    StreamLink(bm_loop* loop, OrderedTable<bm_tcp_connection>* table, bm_tcp_connection* conn)
        : ConnectionLink(loop, table, conn) {}
    LinkKind kind() const override { return LinkKind::Stream; }
    // A payload whose frame would not fit BM_FRAME_AREA (no message of the
    // protocol comes near it) is not sent at all.
    bool send_frame(std::string_view packet) override;

    unsigned char rx_buffer[BM_STREAM_RX_SIZE];  // stream bytes not yet consumed
    std::size_t rx_fill = 0;                     // valid bytes at the start of rx_buffer
};

// A controller page link: each packet is one WebSocket text message.
class PageLink final : public ConnectionLink {
  public:
    PageLink(bm_loop* loop, OrderedTable<bm_tcp_connection>* table, bm_tcp_connection* conn)
        : ConnectionLink(loop, table, conn) {}
    LinkKind kind() const override { return LinkKind::Page; }
    bool send_frame(std::string_view packet) override;
    WebSocketLink* socket = nullptr;  // set once the upgrade is adopted

  protected:
    void detach() override;  // gives the socket back to the page's daemon
};
