// Connection records shared by the controller and game links, with the bounded,
// non-blocking output queue. Sockets stay blocking for reads (one read per
// readiness); every send passes MSG_DONTWAIT so a full socket buffer never stalls
// the loop.
#include "server/connection.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "server/server.h"

namespace {

// Sends as much of bytes as the socket takes now. Returns the count sent; a hard
// error (the peer is gone) counts as all sent: the read side notices the end of the
// connection and removes it through the normal path.
std::size_t send_now(int sock, const char* bytes, std::size_t length) {
    std::size_t sent = 0;
    while (sent < length) {
        ssize_t n = ::send(sock, bytes + sent, length - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return sent;
        return length;
    }
    return sent;
}

void on_writable(struct ev_loop* loop, ev_io* watcher, int /*revents*/) {
    auto* conn = static_cast<bm_tcp_connection*>(watcher->data);
    std::size_t sent = send_now(conn->sock, conn->out_queue.data(), conn->out_queue.size());
    conn->out_queue.erase(0, sent);
    if (conn->out_queue.empty()) ev_io_stop(loop, watcher);
}

}  // namespace

bm_tcp_connection* conn_create(bm_loop* loop, int sock, const sockaddr_in& peer,
                               std::size_t out_limit) {
    auto* conn = new bm_tcp_connection;
    std::string key = net_addr_key(peer);
    std::memcpy(conn->addr_key, key.c_str(), key.size() + 1);
    conn->remote_addr = peer;
    conn->remote_addr_len = sizeof(peer);
    conn->sock = sock;
    conn->owner = loop;
    conn->out_limit = out_limit;
    conn->accepted_at = ev_now(loop->event_loop);
    ev_io_init(&conn->write_watcher, on_writable, sock, EV_WRITE);
    conn->write_watcher.data = conn;
    conn->read_watcher.data = conn;
    return conn;
}

bool conn_write(bm_tcp_connection* conn, const void* bytes, std::size_t length) {
    if (conn->closing || conn->sock < 0) return false;
    const char* data = static_cast<const char*>(bytes);
    std::size_t sent = 0;
    if (conn->out_queue.empty()) sent = send_now(conn->sock, data, length);
    if (sent == length) return true;
    std::size_t rest = length - sent;
    if (conn->out_queue.size() + rest > conn->out_limit) {
        // The peer stopped reading: drop it rather than let it hold the loop or memory.
        conn_mark_closing(conn);
        return false;
    }
    conn->out_queue.append(data + sent, rest);
    if (!ev_is_active(&conn->write_watcher))
        ev_io_start(conn->owner->event_loop, &conn->write_watcher);
    return true;
}

void conn_mark_closing(bm_tcp_connection* conn) {
    if (conn->closing) return;
    conn->closing = true;
    struct ev_loop* loop = conn->owner->event_loop;
    ev_io_stop(loop, &conn->read_watcher);
    ev_io_stop(loop, &conn->write_watcher);
    conn->owner->closing_connections.push_back(conn);
}

void conn_close(bm_tcp_connection* conn) {
    std::erase(conn->owner->closing_connections, conn);
    struct ev_loop* loop = conn->owner->event_loop;
    ev_io_stop(loop, &conn->read_watcher);
    ev_io_stop(loop, &conn->write_watcher);
    if (conn->first_frame_timer_running) {
        ev_timer_stop(loop, &conn->first_frame_timer);
        conn->first_frame_timer_running = false;
    }
    if (conn->sock >= 0) {
        net_close(conn->sock);
        conn->sock = -1;
    }
    conn->out_queue.clear();
}

void conn_release(bm_tcp_connection* conn) {
    conn_close(conn);
    delete conn;
}
