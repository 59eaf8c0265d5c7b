// WebServer: libmicrohttpd in its external epoll mode, driven by two libev
// watchers: an ev_io on the daemon's epoll descriptor and an ev_timer for the
// daemon's own timeout (idle connections, deferred work) and for the earliest
// request deadline. Every MHD_run re-arms the timer, so no connection waits for an
// event that epoll will not report again.
//
// Connections are accepted by the owner and handed in (add_connection); the daemon
// never listens. It is started (and libmicrohttpd loaded) when the first one
// arrives, and never starts a thread. Requests are decided on their first handler
// call (headers complete); a request body is never read, and answers close the
// connection unless the handler asks otherwise.
//
// The limits are this file's, not the daemon's: the daemon would leave a new
// connection waiting while slow ones hold every place. A connection that would
// exceed them takes the place of the one whose request began longest ago (of its
// own address when that address has its share), and a request that is not done by
// its deadline ends, however steadily its bytes trickle in. A connection is ended
// by shutting its socket down: the daemon sees the end on its next run and closes
// it as any other.
#include "web/web.h"

#include "web/mhd.h"

#include <ev.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The part of a connection the daemon keeps for us (its socket context).
struct connection_mark {
    int fd = -1;                 // its socket
    in_addr_t address = 0;       // the peer's IPv4 address, network order; 0: unknown
    double request_start = 0.0;  // ev_now when its current request began: accepted, or
                                 // the previous answer sent
    bool upgraded = false;       // handed to the owner; no longer counted
};

}  // namespace

struct WebServer::Impl {
    struct ev_loop* loop = nullptr;
    MHD_Daemon* daemon = nullptr;
    WebServerConfig config;
    ev_io epoll_watcher{};       // the daemon's epoll descriptor; data = this
    ev_timer poll_timer{};       // the daemon's timeout or the next deadline; data = this
    std::size_t http_count = 0;  // connections not upgraded
    // Connections neither upgraded nor ended, in the order they started.
    std::vector<connection_mark*> live;
    bool running = false;        // inside MHD_run (no re-entry)
    bool closed_in_run = false;  // a connection closed during the current MHD_run
    bool poll_again = false;     // poll_soon was asked for during the current MHD_run
    bool stopping = false;       // in the destructor: upgrades are closed, not handed out
    bool start_failed = false;   // said once

    bool start();
    void run();
    void arm_timer();
    void poll_soon();
    void end(connection_mark* mark);
    void make_room(const sockaddr_in& peer);
    void end_overdue();
};

namespace {

enum MHD_Result queue_answer(MHD_Connection* connection, const WebAnswer& answer) {
    MHD_Response* response = mhd().create_response_from_buffer(
        answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    mhd().add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
    for (const auto& [name, value] : answer.headers)
        mhd().add_response_header(response, name.c_str(), value.c_str());
    if (answer.close) mhd().add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    enum MHD_Result rc = mhd().queue_response(connection, answer.status, response);
    mhd().destroy_response(response);
    return rc;
}

connection_mark* mark_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        mhd().get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<connection_mark*>(info->socket_context) : nullptr;
}

void forget_live(WebServer::Impl* impl, connection_mark* mark) {
    std::erase(impl->live, mark);
}

void on_upgraded(void* cls, MHD_Connection* connection, void* /*req_cls*/, const char* extra_in,
                 std::size_t extra_in_size, MHD_socket sock, MHD_UpgradeResponseHandle* urh) {
    auto* impl = static_cast<WebServer::Impl*>(cls);
    if (connection_mark* mark = mark_of(connection); mark != nullptr && !mark->upgraded) {
        mark->upgraded = true;
        --impl->http_count;
        forget_live(impl, mark);
    }
    WebUpgrade upgrade;
    upgrade.fd = sock;
    upgrade.handle = urh;
    if (extra_in_size > 0) upgrade.extra.assign(extra_in, extra_in_size);
    const char* origin = mhd().lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
    if (origin != nullptr) upgrade.origin = origin;
    if (impl->config.on_upgrade && !impl->stopping) {
        impl->config.on_upgrade(std::move(upgrade));
    } else {
        ::shutdown(sock, SHUT_RDWR);
        mhd().upgrade_action(urh, MHD_UPGRADE_ACTION_CLOSE);
    }
}

enum MHD_Result queue_upgrade(WebServer::Impl* impl, MHD_Connection* connection,
                              const WebRequest& request) {
    if (auto error = websocket_handshake_error(request))
        return queue_answer(connection, WebAnswer::refusal(400, *error));
    MHD_Response* response = mhd().create_response_for_upgrade(on_upgraded, impl);
    if (response == nullptr) return MHD_NO;
    std::string accept = websocket_accept_key(*request.header("Sec-WebSocket-Key"));
    mhd().add_response_header(response, MHD_HTTP_HEADER_UPGRADE, "websocket");
    mhd().add_response_header(response, "Sec-WebSocket-Accept", accept.c_str());
    enum MHD_Result rc = mhd().queue_response(connection, MHD_HTTP_SWITCHING_PROTOCOLS, response);
    mhd().destroy_response(response);
    return rc;
}

enum MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char* version, const char* /*upload_data*/,
                           std::size_t* upload_data_size, void** req_cls) {
    auto* impl = static_cast<WebServer::Impl*>(cls);
    if (*req_cls != nullptr) {
        // A body after an answer was queued: not read, the connection closes.
        *upload_data_size = 0;
        return MHD_YES;
    }
    *req_cls = impl;  // answered on this first call
    WebRequest request(connection, method, url, version);
    WebAnswer answer = impl->config.on_request ? impl->config.on_request(request)
                                               : WebAnswer::refusal(404, "nothing here");
    if (answer.status == MHD_HTTP_SWITCHING_PROTOCOLS)
        return queue_upgrade(impl, connection, request);
    return queue_answer(connection, answer);
}

void on_connection_event(void* cls, MHD_Connection* connection, void** socket_context,
                         enum MHD_ConnectionNotificationCode code) {
    auto* impl = static_cast<WebServer::Impl*>(cls);
    switch (code) {
        case MHD_CONNECTION_NOTIFY_STARTED: {
            auto* mark = new connection_mark;
            const MHD_ConnectionInfo* fd =
                mhd().get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            if (fd != nullptr) mark->fd = fd->connect_fd;
            const MHD_ConnectionInfo* peer =
                mhd().get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            if (peer != nullptr && peer->client_addr != nullptr &&
                peer->client_addr->sa_family == AF_INET)
                mark->address =
                    reinterpret_cast<const sockaddr_in*>(peer->client_addr)->sin_addr.s_addr;
            mark->request_start = ev_now(impl->loop);
            *socket_context = mark;
            ++impl->http_count;
            impl->live.push_back(mark);
            return;
        }
        case MHD_CONNECTION_NOTIFY_CLOSED: {
            impl->closed_in_run = true;
            auto* mark = static_cast<connection_mark*>(*socket_context);
            if (mark != nullptr && !mark->upgraded) --impl->http_count;
            forget_live(impl, mark);
            delete mark;
            *socket_context = nullptr;
            return;
        }
    }
}

// An answer has been sent: a kept-alive connection's next request begins now.
void on_request_done(void* cls, MHD_Connection* connection, void** /*req_cls*/,
                     enum MHD_RequestTerminationCode /*code*/) {
    auto* impl = static_cast<WebServer::Impl*>(cls);
    if (connection_mark* mark = mark_of(connection)) mark->request_start = ev_now(impl->loop);
}

// Leaves a path as the client sent it.
std::size_t keep_escapes(void* /*cls*/, MHD_Connection* /*connection*/, char* text) {
    return std::strlen(text);
}

enum MHD_Result add_header_bytes(void* cls, enum MHD_ValueKind /*kind*/, const char* key,
                                 const char* value) {
    auto* total = static_cast<std::size_t*>(cls);
    *total += std::strlen(key) + 2 + (value != nullptr ? std::strlen(value) : 0) + 2;
    return MHD_YES;
}

void on_epoll_ready(struct ev_loop* /*loop*/, ev_io* watcher, int /*revents*/) {
    static_cast<WebServer::Impl*>(watcher->data)->run();
}

void on_poll_timer(struct ev_loop* /*loop*/, ev_timer* timer, int /*revents*/) {
    static_cast<WebServer::Impl*>(timer->data)->run();
}

}  // namespace

bool WebServer::Impl::start() {
    if (daemon != nullptr) return true;
    auto fail = [this](const char* why) {
        if (!start_failed) std::fprintf(stderr, "web: %s\n", why);
        start_failed = true;
        return false;
    };
    if (!mhd().loaded) return fail("HTTP is unavailable");
    const unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_UPGRADE | MHD_USE_SUPPRESS_DATE_NO_CLOCK |
                           MHD_USE_NO_LISTEN_SOCKET;
    MHD_OptionItem options[] = {
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(on_connection_event), this},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(on_request_done), this},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(config.idle_timeout_s), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(config.connection_memory_bytes),
         nullptr},
        {MHD_OPTION_END, 0, nullptr},
        {MHD_OPTION_END, 0, nullptr},
    };
    // The optional one fills the slot before the last, which always ends the array.
    if (config.raw_paths)
        options[4] = {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(keep_escapes),
                      nullptr};
    daemon = mhd().start_daemon(flags, 0, nullptr, nullptr, on_request, this, MHD_OPTION_ARRAY,
                                options, MHD_OPTION_END);
    if (daemon == nullptr) return fail("the HTTP daemon could not be started");
    const MHD_DaemonInfo* info = mhd().get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    if (info == nullptr || info->epoll_fd < 0) {
        mhd().stop_daemon(daemon);
        daemon = nullptr;
        return fail("the HTTP daemon has no epoll descriptor");
    }
    ev_io_init(&epoll_watcher, on_epoll_ready, info->epoll_fd, EV_READ);
    epoll_watcher.data = this;
    ev_io_start(loop, &epoll_watcher);
    ev_timer_init(&poll_timer, on_poll_timer, 0.0, 0.0);
    poll_timer.data = this;
    arm_timer();
    return true;
}

void WebServer::Impl::run() {
    if (running) return;
    end_overdue();
    running = true;
    closed_in_run = false;
    poll_again = false;
    mhd().run(daemon);
    running = false;
    // Another run puts the listening socket back when a close made room.
    if (closed_in_run || poll_again)
        poll_soon();
    else
        arm_timer();
}

void WebServer::Impl::arm_timer() {
    ev_timer_stop(loop, &poll_timer);
    double wait_s = INFINITY;
    MHD_UNSIGNED_LONG_LONG timeout_ms = 0;
    if (mhd().get_timeout(daemon, &timeout_ms) == MHD_YES)
        wait_s = static_cast<double>(timeout_ms) / 1000.0;
    if (config.request_deadline_s > 0.0) {
        for (const connection_mark* mark : live)
            wait_s =
                std::min(wait_s, mark->request_start + config.request_deadline_s - ev_now(loop));
    }
    if (!std::isfinite(wait_s)) return;
    ev_timer_set(&poll_timer, std::max(0.0, wait_s), 0.0);
    ev_timer_start(loop, &poll_timer);
}

// Runs the daemon from the loop, soon, not from inside the caller's callback.
void WebServer::Impl::poll_soon() {
    // From a callback inside MHD_run: run() re-arms the timer after it.
    if (running) {
        poll_again = true;
        return;
    }
    ev_timer_stop(loop, &poll_timer);
    ev_timer_set(&poll_timer, 0.0, 0.0);
    ev_timer_start(loop, &poll_timer);
}

// Shuts the connection down; the daemon closes it on its next run.
void WebServer::Impl::end(connection_mark* mark) {
    forget_live(this, mark);
    if (mark->fd >= 0) ::shutdown(mark->fd, SHUT_RDWR);
    poll_soon();
}

// Ends the connection whose place a new one from peer takes, if the limits call
// for one.
void WebServer::Impl::make_room(const sockaddr_in& peer) {
    connection_mark *oldest = nullptr, *oldest_here = nullptr;
    std::size_t here = 0;
    auto older = [](const connection_mark* a, const connection_mark* b) {
        return b == nullptr || a->request_start < b->request_start;
    };
    for (connection_mark* mark : live) {
        if (older(mark, oldest)) oldest = mark;
        if (mark->address != peer.sin_addr.s_addr) continue;
        ++here;
        if (older(mark, oldest_here)) oldest_here = mark;
    }
    if (config.per_address_limit > 0 && here >= config.per_address_limit)
        end(oldest_here);
    else if (config.connection_limit > 0 && live.size() >= config.connection_limit)
        end(oldest);
}

void WebServer::Impl::end_overdue() {
    if (config.request_deadline_s <= 0.0) return;
    const double now = ev_now(loop);
    std::vector<connection_mark*> overdue;
    for (connection_mark* mark : live)
        if (now >= mark->request_start + config.request_deadline_s) overdue.push_back(mark);
    for (connection_mark* mark : overdue) end(mark);
}

// ---- Public ------------------------------------------------------------------------

std::optional<std::string_view> WebRequest::header(const char* name) const {
    const char* value = mhd().lookup_connection_value(m_connection, MHD_HEADER_KIND, name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

std::size_t WebRequest::header_bytes() const {
    std::size_t total = 0;
    mhd().get_connection_values(m_connection, MHD_HEADER_KIND, add_header_bytes, &total);
    return total;
}

std::optional<sockaddr_in> WebRequest::peer() const {
    const MHD_ConnectionInfo* info =
        mhd().get_connection_info(m_connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr || info->client_addr->sa_family != AF_INET)
        return std::nullopt;
    sockaddr_in addr{};
    std::memcpy(&addr, info->client_addr, sizeof addr);
    return addr;
}

WebAnswer WebAnswer::refusal(unsigned status, std::string_view reason) {
    WebAnswer answer;
    answer.status = status;
    const char* phrase = mhd().loaded ? mhd().get_reason_phrase_for(status) : nullptr;
    answer.body = std::to_string(status) + " " + (phrase != nullptr ? phrase : "") + ": " +
                  std::string(reason) + "\n";
    return answer;
}

WebAnswer WebAnswer::upgrade() {
    WebAnswer answer;
    answer.status = MHD_HTTP_SWITCHING_PROTOCOLS;
    return answer;
}

WebServer::WebServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

std::unique_ptr<WebServer> WebServer::create(struct ev_loop* loop, WebServerConfig config,
                                             std::string* error) {
    auto impl = std::make_unique<Impl>();
    impl->loop = loop;
    impl->config = std::move(config);
    (void)error;  // nothing can fail before the first connection
    return std::unique_ptr<WebServer>(new WebServer(std::move(impl)));
}

WebServer::~WebServer() {
    if (m_impl->daemon == nullptr) return;
    ev_io_stop(m_impl->loop, &m_impl->epoll_watcher);
    ev_timer_stop(m_impl->loop, &m_impl->poll_timer);
    // Lets the daemon finish the upgraded sockets already handed back.
    m_impl->stopping = true;
    mhd().run(m_impl->daemon);
    mhd().stop_daemon(m_impl->daemon);
}

bool WebServer::add_connection(int fd, const sockaddr_in& peer) {
    if (!m_impl->start()) {
        ::close(fd);
        return false;
    }
    m_impl->make_room(peer);
    bool added = mhd().add_connection(m_impl->daemon, fd, reinterpret_cast<const sockaddr*>(&peer),
                                      sizeof peer) == MHD_YES;
    // The request may already be waiting in the socket: an edge that epoll reported
    // to nobody.
    m_impl->poll_soon();
    return added;
}

std::size_t WebServer::http_connections() const {
    return m_impl->http_count;
}

void WebServer::close_upgraded(MHD_UpgradeResponseHandle* handle, int fd) {
    // The peer sees the end now; the daemon closes the descriptor on its next run.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    mhd().upgrade_action(handle, MHD_UPGRADE_ACTION_CLOSE);
    m_impl->poll_soon();
}
