// One accepted TCP connection, controller (port 30001) or game (port 30003), with
// a bounded output queue. What only one owner needs of it (a controller stream's
// receive buffer and first-frame limit, a WebSocket's session) is the owner's,
// found through context.
//
// Writes never block the loop: conn_write collects the bytes of one loop pass, and
// they go out in one send before the loop next waits for events (conn_flush_all,
// from the server's ev_prepare pass), so the replies to every frame of one read
// leave together. What the socket does not take then is queued and flushed by a
// write watcher when the socket becomes writable. A peer that stops reading lets
// its queue grow to the connection's limit; the write that would pass it is
// refused, the connection is marked closing, and the server's reaper (an
// ev_prepare pass, so never inside a callback that still holds the record) calls
// the close function its owner gave it (on_close). The reaper knows no kinds of
// connection. A connection is never destroyed inside its own callback.
#pragma once

#include <ev.h>
#include <netinet/in.h>

#include <cstddef>
#include <string>

struct bm_loop;

constexpr std::size_t BM_CONTROLLER_OUT_LIMIT = 256 * 1024;  // queued bytes to a phone
constexpr std::size_t BM_CONSUMER_OUT_LIMIT = 1024 * 1024;   // queued bytes to a game

struct bm_tcp_connection {
    char addr_key[22] = {};     // "a.b.c.d:port"; key in its table
    sockaddr_in remote_addr{};  // the peer, as accept returned it
    int remote_addr_len = 0;    // length of remote_addr
    ev_io read_watcher{};       // readable events; data set by the owner
    int sock = -1;              // the connected socket; -1 once closed
    bm_loop* owner = nullptr;   // the loop
    void* context = nullptr;    // the owner's record, for its callbacks
    // Set by the owner: releases a connection marked closing (called by the reaper,
    // which has already forgotten it). nullptr: the reaper only forgets it.
    void (*on_close)(bm_tcp_connection* conn) = nullptr;
    ev_io write_watcher{};      // started while out_queue is not empty
    std::string out_queue;      // bytes the socket refused, sent by write_watcher
    std::string out_batch;      // written in this loop pass, sent by the next flush;
                                //   only used while out_queue is empty
    bool flush_queued = false;  // listed in the loop's unflushed_connections
    std::size_t out_limit = BM_CONTROLLER_OUT_LIMIT;  // chosen by the owner
    bool closing = false;                             // marked for the reaper; no more I/O
    ev_timer opening_timer{};                         // a game's: closes a connection whose opening
    bool opening_timer_running = false;  //   (first whole message) did not arrive in time
    double accepted_at = 0;              // ev_now when accepted
};

// Allocates a connection for an accepted socket (non-blocking writes are set up
// here; reads stay one per readiness) whose output queue holds at most out_limit
// bytes. The caller inserts it into its table and starts read_watcher. Released with
// conn_release.
bm_tcp_connection* conn_create(bm_loop* loop, int sock, const sockaddr_in& peer,
                               std::size_t out_limit);

// Queues bytes for the next flush. false when the connection is closing or the
// bytes would pass out_limit even after trying to send the queue now: the
// connection is then marked closing and nothing is queued.
bool conn_write(bm_tcp_connection* conn, const void* bytes, std::size_t length);

// Sends the queued bytes of every connection written to since the last flush, one
// send each. Runs before the loop waits (after the reaper); closing or marking a
// connection flushes it first, so nothing written before is held back.
void conn_flush_all(bm_loop* loop);

// Marks the connection for the reaper (idempotent): its watchers stop at once and
// it is closed by its owner's close path in the next ev_prepare pass.
void conn_mark_closing(bm_tcp_connection* conn);

// Stops every watcher and closes the socket (net_close); the record stays allocated
// (sock becomes -1) and the reaper no longer sees it. Idempotent.
void conn_close(bm_tcp_connection* conn);

// conn_close, then frees the record. The caller has already taken it out of its
// table. Inside a callback, free through server_defer_release instead.
void conn_release(bm_tcp_connection* conn);
