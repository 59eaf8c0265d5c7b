// The three controller links and the stream frame scanner. Links hand nothing up
// themselves: their owners read them (transport.cpp, web_controller.cpp).
#include "controllers/link.h"

#include <sys/socket.h>

#include <cstring>

#include "server/connection.h"
#include "server/server.h"
#include "web/web.h"

namespace {

// Byte-stuffing bytes of the frame format (SLIP).
constexpr std::uint8_t FRAME_END = BM_FRAME_END;
constexpr std::uint8_t FRAME_ESC = 0xDB;
constexpr std::uint8_t FRAME_ESC_END = 0xDC;
constexpr std::uint8_t FRAME_ESC_ESC = 0xDD;
constexpr std::size_t FRAME_OVERHEAD = 4;  // END, two length bytes, END

enum class ScanState { Idle, LengthHigh, LengthLow, Payload };

}  // namespace

// ---- Datagram -------------------------------------------------------------------

bool DatagramLink::send_frame(std::string_view packet) {
    if (m_fd < 0) return false;
    net_send_to(m_fd, packet.data(), packet.size(), MSG_DONTWAIT,
                reinterpret_cast<const sockaddr*>(&m_peer), static_cast<socklen_t>(m_peer_len));
    return true;
}

// ---- Connections ----------------------------------------------------------------

ConnectionLink::ConnectionLink(bm_loop* loop, OrderedTable<bm_tcp_connection>* table,
                               bm_tcp_connection* conn)
    : m_loop(loop), m_table(table), m_conn(conn) {
    conn->context = this;
}

ConnectionLink::~ConnectionLink() = default;

ConnectionLink* link_of(const bm_tcp_connection* conn) {
    return static_cast<ConnectionLink*>(conn->context);
}

const sockaddr_in& ConnectionLink::peer() const {
    return m_conn->remote_addr;
}

std::size_t ConnectionLink::unsent_bytes() const {
    return m_conn->out_queue.size() + m_conn->out_batch.size();
}

bool ConnectionLink::closed() const {
    return m_conn->closing || m_conn->sock < 0;
}

void ConnectionLink::start_first_frame_timer(double seconds,
                                             void (*on_timeout)(ConnectionLink* link)) {
    m_on_timeout = on_timeout;
    ev_timer_init(&m_first_frame_timer, on_timer, seconds, 0.0);
    m_first_frame_timer.data = this;
    ev_timer_start(m_loop->event_loop, &m_first_frame_timer);
    m_first_frame_running = true;
}

void ConnectionLink::stop_first_frame_timer() {
    if (!m_first_frame_running) return;
    ev_timer_stop(m_loop->event_loop, &m_first_frame_timer);
    m_first_frame_running = false;
}

void ConnectionLink::on_timer(struct ev_loop*, ev_timer* timer, int) {
    auto* link = static_cast<ConnectionLink*>(timer->data);
    link->m_first_frame_running = false;
    link->m_on_timeout(link);
}

void ConnectionLink::close() {
    bm_tcp_connection* conn = m_conn;
    const bool listed = m_table->find(conn->addr_key) == conn;
    if (!listed && conn->sock < 0) return;  // already closed
    if (listed) m_table->erase(conn->addr_key);
    stop_first_frame_timer();
    detach();
    conn_close(conn);
    conn->closing = true;
    // Freed after the callback that closed it has returned.
    server_defer_release(m_loop, [conn, this] {
        conn_release(conn);
        delete this;
    });
}

// ---- Stream ---------------------------------------------------------------------

bool StreamLink::send_frame(std::string_view packet) {
    // The 16-bit length and the frame area bound a packet; no message of the
    // protocol comes near it, so a larger one is not sent at all.
    if (packet.size() + FRAME_OVERHEAD > static_cast<std::size_t>(BM_FRAME_AREA)) return false;
    unsigned char frame[BM_FRAME_AREA];
    frame[0] = FRAME_END;
    frame[1] = static_cast<unsigned char>(packet.size() >> 8);
    frame[2] = static_cast<unsigned char>(packet.size() & 0xFF);
    std::memcpy(frame + 3, packet.data(), packet.size());
    frame[3 + packet.size()] = FRAME_END;
    return conn_write(m_conn, frame, packet.size() + FRAME_OVERHEAD);
}

FrameStatus frame_scan(std::span<const std::uint8_t> bytes, FrameCursor& cursor,
                       std::string& payload, std::size_t* error_at) {
    ScanState state = ScanState::Idle;
    bool escaped = false;
    std::size_t frame_start = bytes.size();
    unsigned length_high = 0;
    std::size_t length = 0;
    payload.clear();

    for (std::size_t i = cursor.pos; i < bytes.size(); ++i) {
        const std::uint8_t byte = bytes[i];
        if (byte == FRAME_END) {
            escaped = false;
            switch (state) {
                case ScanState::Idle:
                    state = ScanState::LengthHigh;
                    frame_start = i;
                    break;
                case ScanState::LengthHigh:
                case ScanState::LengthLow:
                    break;
                case ScanState::Payload:
                    if (payload.size() != length) {
                        if (error_at != nullptr) *error_at = i;
                        cursor.pos = i;
                        return FrameStatus::Error;
                    }
                    cursor.pos = cursor.consumed = i + 1;
                    return FrameStatus::Frame;
            }
            continue;
        }
        if (byte == FRAME_ESC) {
            // ESC ESC leaves the escape pending; the first ESC yields nothing.
            escaped = true;
            continue;
        }
        std::uint8_t data = byte;
        if (escaped) {
            escaped = false;
            if (byte == FRAME_ESC_END)
                data = FRAME_END;
            else if (byte == FRAME_ESC_ESC)
                data = FRAME_ESC;
            // Any other byte after ESC stands for itself.
        }
        switch (state) {
            case ScanState::Idle:
                break;
            case ScanState::LengthHigh:
                length_high = data;
                state = ScanState::LengthLow;
                break;
            case ScanState::LengthLow:
                length = length_high * 256u + data;
                if (length == 0 || length > static_cast<std::size_t>(BM_MAX_FRAME_PAYLOAD)) {
                    if (error_at != nullptr) *error_at = i;
                    cursor.pos = i;
                    return FrameStatus::Error;
                }
                payload.reserve(length);
                state = ScanState::Payload;
                break;
            case ScanState::Payload:
                if (payload.size() == length) {
                    if (error_at != nullptr) *error_at = i;
                    cursor.pos = i;
                    return FrameStatus::Error;
                }
                payload.push_back(static_cast<char>(data));
                break;
        }
    }
    cursor.pos = bytes.size();
    // Noise between frames is dropped; an unfinished frame is kept from its END.
    cursor.consumed = frame_start;
    payload.clear();
    return FrameStatus::NeedMore;
}

// ---- Page -----------------------------------------------------------------------

bool PageLink::send_frame(std::string_view packet) {
    return socket != nullptr && socket->send_text(packet);
}

void PageLink::detach() {
    if (socket == nullptr) return;
    WebSocketLink* released = socket;
    socket = nullptr;
    released->release();
}
