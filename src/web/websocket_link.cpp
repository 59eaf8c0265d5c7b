// WebSocketLink: an upgraded socket taken onto the loop. The game link and the
// controller page each make their own connection record for it and decide what a
// text message means; reading, framing, writing and handing the socket back to the
// daemon are done here once.
#include <errno.h>
#include <ev.h>
#include <sys/socket.h>

#include "server/connection.h"
#include "server/server.h"
#include "web/web.h"

namespace {

constexpr std::size_t READ_CHUNK_BYTES = 16384;

}  // namespace

WebSocketLink* WebSocketLink::adopt(
    bm_loop* loop, WebServer& http, WebUpgrade&& upgrade, std::size_t max_message_bytes,
    const MakeConnection& make_connection,
    std::function<void(bm_tcp_connection*, std::string_view)> on_text) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    getpeername(upgrade.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    bm_tcp_connection* conn = loop->stopping ? nullptr : make_connection(upgrade.fd, peer);
    if (conn == nullptr) {
        http.close_upgraded(upgrade.handle, upgrade.fd);
        return nullptr;
    }
    auto* link = new WebSocketLink;
    link->m_loop = loop;
    link->m_http = &http;
    link->m_handle = upgrade.handle;
    link->m_conn = conn;
    link->m_extra = std::move(upgrade.extra);
    WebSocketSession::Io io;
    io.write = [conn](const char* bytes, std::size_t length) {
        return conn_write(conn, bytes, length);
    };
    io.on_text = [conn, on_text = std::move(on_text)](std::string_view text) {
        if (!conn->closing) on_text(conn, text);
    };
    link->m_session = std::make_unique<WebSocketSession>(max_message_bytes, std::move(io));
    return link;
}

void WebSocketLink::start() {
    ev_io_init(&m_conn->read_watcher, on_readable, m_conn->sock, EV_READ);
    m_conn->read_watcher.data = this;
    ev_io_start(m_loop->event_loop, &m_conn->read_watcher);
    if (!m_extra.empty()) {
        const std::string extra = std::move(m_extra);
        receive(extra.data(), extra.size());
    }
}

bool WebSocketLink::send_text(std::string_view text) {
    if (m_released || m_conn->closing) return false;
    if (m_session->send_text(text)) return true;
    conn_mark_closing(m_conn);
    return false;
}

void WebSocketLink::release() {
    if (m_released) return;
    m_released = true;
    ev_io_stop(m_loop->event_loop, &m_conn->read_watcher);
    ev_io_stop(m_loop->event_loop, &m_conn->write_watcher);
    const int fd = m_conn->sock;
    m_conn->sock = -1;  // closed by the daemon, never by the connection
    m_http->close_upgraded(m_handle, fd);
    // The session may be the caller (a message whose handler ended the connection).
    server_defer_release(m_loop, [this] { delete this; });
}

void WebSocketLink::receive(const char* bytes, std::size_t count) {
    if (m_released || m_conn->closing) return;
    // The link may be released inside receive; it is freed only in the next pass,
    // and the connection is then closing already.
    if (!m_session->receive(bytes, count)) conn_mark_closing(m_conn);
}

void WebSocketLink::on_readable(struct ev_loop*, struct ev_io* watcher, int) {
    auto* link = static_cast<WebSocketLink*>(watcher->data);
    bm_tcp_connection* conn = link->m_conn;
    if (conn->closing || conn->sock < 0) return;
    char bytes[READ_CHUNK_BYTES];
    const ssize_t n = net_recv(conn->sock, bytes, sizeof bytes, 0);
    if (n > 0) {
        link->receive(bytes, static_cast<std::size_t>(n));
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    conn_mark_closing(conn);
}
