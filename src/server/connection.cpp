// Connection records shared by the controller and game links, with the bounded,
// non-blocking output queue. Sockets stay blocking for reads (one read per
// readiness); every send passes MSG_DONTWAIT so a full socket buffer never stalls
// the loop.
//
// Output is written once per loop pass: conn_write appends to out_batch and lists
// the connection; conn_flush_all sends each listed batch in one call before the
// loop waits. A send costs about as much as the whole round trip of a small
// packet on loopback, so sixteen replies to one read in one send is most of the
// throughput. The bytes and their order are the same as with a send per message.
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

// Sends the batch of a listed connection; what the socket refuses moves to
// out_queue for the write watcher. The caller takes conn off the list (or clears it).
void flush_one(bm_tcp_connection* conn) {
    conn->flush_queued = false;
    if (conn->sock >= 0 && !conn->out_batch.empty()) {
        std::size_t sent = send_now(conn->sock, conn->out_batch.data(), conn->out_batch.size());
        if (sent < conn->out_batch.size()) {
            conn->out_queue.append(conn->out_batch, sent);
            if (!ev_is_active(&conn->write_watcher))
                ev_io_start(conn->owner->event_loop, &conn->write_watcher);
        }
    }
    conn->out_batch.clear();  // keeps its capacity for the next pass
}

// flush_one outside conn_flush_all: also takes conn off the server's list.
void flush_now(bm_tcp_connection* conn) {
    if (!conn->flush_queued) return;
    std::erase(conn->owner->unflushed_connections, conn);
    flush_one(conn);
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
    // While out_queue waits for the socket, later bytes line up behind it; the
    // batch is only used while nothing waits, so the order is kept.
    if (conn->out_queue.empty()) {
        if (conn->out_batch.size() + length <= conn->out_limit) {
            conn->out_batch.append(data, length);
            if (!conn->flush_queued) {
                conn->flush_queued = true;
                conn->owner->unflushed_connections.push_back(conn);
            }
            return true;
        }
        // Only what the socket refuses counts against the limit: a batch this
        // large and these bytes are tried now.
        flush_now(conn);
        if (conn->out_queue.empty()) {
            std::size_t sent = send_now(conn->sock, data, length);
            data += sent;
            length -= sent;
            if (length == 0) return true;
        }
    }
    if (conn->out_queue.size() + length > conn->out_limit) {
        // The peer stopped reading: drop it rather than let it hold the loop or memory.
        conn_mark_closing(conn);
        return false;
    }
    conn->out_queue.append(data, length);
    if (!ev_is_active(&conn->write_watcher))
        ev_io_start(conn->owner->event_loop, &conn->write_watcher);
    return true;
}

void conn_flush_all(bm_loop* loop) {
    // A flush never writes or closes, so the list is not changed while it runs.
    for (bm_tcp_connection* conn : loop->unflushed_connections) flush_one(conn);
    loop->unflushed_connections.clear();
}

void conn_mark_closing(bm_tcp_connection* conn) {
    if (conn->closing) return;
    // What was written before the mark goes out, as it would have without it.
    flush_now(conn);
    conn->closing = true;
    struct ev_loop* loop = conn->owner->event_loop;
    ev_io_stop(loop, &conn->read_watcher);
    ev_io_stop(loop, &conn->write_watcher);
    conn->owner->closing_connections.push_back(conn);
}

void conn_close(bm_tcp_connection* conn) {
    std::erase(conn->owner->closing_connections, conn);
    // A reply written just before the close (BYE, the policy answer) still leaves.
    flush_now(conn);
    struct ev_loop* loop = conn->owner->event_loop;
    ev_io_stop(loop, &conn->read_watcher);
    ev_io_stop(loop, &conn->write_watcher);
    if (conn->opening_timer_running) {
        ev_timer_stop(loop, &conn->opening_timer);
        conn->opening_timer_running = false;
    }
    if (conn->sock >= 0) {
        net_close(conn->sock);
        conn->sock = -1;
    }
    conn->out_queue.clear();
    conn->out_batch.clear();
}

void conn_release(bm_tcp_connection* conn) {
    conn_close(conn);
    delete conn;
}
