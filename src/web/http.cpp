// WebServer: libmicrohttpd in its external epoll mode, driven by two libev
// watchers: an ev_io on the daemon's epoll descriptor and an ev_timer for the
// daemon's own timeout (idle connections, deferred work). Every MHD_run re-arms
// the timer from MHD_get_timeout, so no connection waits for an event that epoll
// will not report again. At its connection limit the daemon takes its listening
// socket out of its epoll set and puts it back only at the start of a later run,
// so a run in which a connection closed is followed by another one at once: else
// a port whose connections all ended together would never accept again.
//
// The daemon is started (and libmicrohttpd loaded) when the first connection
// arrives: until then a listening socket is watched by an ev_io of our own. It never
// starts a thread. Requests are decided on their first handler
// call (headers complete); a request body is never read, and answers close the
// connection unless the handler asks otherwise.
#include "web/web.h"

#include "web/mhd.h"

#include <ev.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// The part of a connection the daemon keeps for us (its socket context).
struct connection_mark {
    bool upgraded = false;  // handed to the owner; no longer counted
};

}  // namespace

struct WebServer::Impl {
    struct ev_loop* loop = nullptr;
    MHD_Daemon* daemon = nullptr;
    WebServerConfig config;
    ev_io listen_watcher{};      // config.listen_fd until the daemon runs; data = this
    ev_io epoll_watcher{};       // the daemon's epoll descriptor; data = this
    ev_timer poll_timer{};       // the daemon's timeout; data = this
    std::size_t http_count = 0;  // connections not upgraded
    bool running = false;        // inside MHD_run (no re-entry)
    bool closed_in_run = false;  // a connection closed during the current MHD_run
    bool poll_again = false;     // poll_soon was asked for during the current MHD_run
    bool stopping = false;       // in the destructor: upgrades are closed, not handed out
    bool start_failed = false;   // said once

    bool start();
    void run();
    void arm_timer();
    void poll_soon();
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

void on_upgraded(void* cls, MHD_Connection* connection, void* /*req_cls*/, const char* extra_in,
                 std::size_t extra_in_size, MHD_socket sock, MHD_UpgradeResponseHandle* urh) {
    auto* impl = static_cast<WebServer::Impl*>(cls);
    const MHD_ConnectionInfo* info =
        mhd().get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr && info->socket_context != nullptr) {
        auto* mark = static_cast<connection_mark*>(info->socket_context);
        if (!mark->upgraded) {
            mark->upgraded = true;
            --impl->http_count;
        }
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

void on_connection_event(void* cls, MHD_Connection* /*connection*/, void** socket_context,
                         enum MHD_ConnectionNotificationCode code) {
    auto* impl = static_cast<WebServer::Impl*>(cls);
    switch (code) {
        case MHD_CONNECTION_NOTIFY_STARTED:
            *socket_context = new connection_mark;
            ++impl->http_count;
            return;
        case MHD_CONNECTION_NOTIFY_CLOSED: {
            impl->closed_in_run = true;
            auto* mark = static_cast<connection_mark*>(*socket_context);
            if (mark != nullptr && !mark->upgraded) --impl->http_count;
            delete mark;
            *socket_context = nullptr;
            return;
        }
    }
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

// The first connection on a listening socket: the daemon takes the socket over.
void on_listen_ready(struct ev_loop* /*loop*/, ev_io* watcher, int /*revents*/) {
    auto* impl = static_cast<WebServer::Impl*>(watcher->data);
    if (impl->start()) {
        impl->run();
        return;
    }
    // No daemon to take it: the connection is refused rather than left to wait.
    int fd = ::accept4(watcher->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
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
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_UPGRADE | MHD_USE_SUPPRESS_DATE_NO_CLOCK;
    if (config.listen_fd < 0) flags |= MHD_USE_NO_LISTEN_SOCKET;
    MHD_OptionItem options[] = {
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(on_connection_event), this},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(config.idle_timeout_s), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(config.connection_memory_bytes),
         nullptr},
        {MHD_OPTION_END, 0, nullptr},
        {MHD_OPTION_END, 0, nullptr},
        {MHD_OPTION_END, 0, nullptr},
        {MHD_OPTION_END, 0, nullptr},
        {MHD_OPTION_END, 0, nullptr},
    };
    // The optional ones fill the slots before the last, which always ends the array.
    std::size_t slot = 3;
    if (config.listen_fd >= 0)
        options[slot++] = {MHD_OPTION_LISTEN_SOCKET, config.listen_fd, nullptr};
    if (config.raw_paths)
        options[slot++] = {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(keep_escapes),
                           nullptr};
    if (config.connection_limit > 0)
        options[slot++] = {MHD_OPTION_CONNECTION_LIMIT,
                           static_cast<intptr_t>(config.connection_limit), nullptr};
    if (config.per_address_limit > 0)
        options[slot++] = {MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                           static_cast<intptr_t>(config.per_address_limit), nullptr};
    daemon = mhd().start_daemon(flags, 0, nullptr, nullptr, on_request, this, MHD_OPTION_ARRAY,
                                options, MHD_OPTION_END);
    if (daemon == nullptr) return fail("the HTTP daemon could not be started");
    const MHD_DaemonInfo* info = mhd().get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    if (info == nullptr || info->epoll_fd < 0) {
        mhd().stop_daemon(daemon);
        daemon = nullptr;
        return fail("the HTTP daemon has no epoll descriptor");
    }
    ev_io_stop(loop, &listen_watcher);  // the daemon accepts from now on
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
    MHD_UNSIGNED_LONG_LONG timeout_ms = 0;
    if (mhd().get_timeout(daemon, &timeout_ms) != MHD_YES) return;
    ev_timer_set(&poll_timer, static_cast<double>(timeout_ms) / 1000.0, 0.0);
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
    if (impl->config.listen_fd >= 0) {
        ev_io_init(&impl->listen_watcher, on_listen_ready, impl->config.listen_fd, EV_READ);
        impl->listen_watcher.data = impl.get();
        ev_io_start(loop, &impl->listen_watcher);
    }
    (void)error;  // nothing can fail before the first connection
    return std::unique_ptr<WebServer>(new WebServer(std::move(impl)));
}

WebServer::~WebServer() {
    if (m_impl->daemon == nullptr) {
        ev_io_stop(m_impl->loop, &m_impl->listen_watcher);
        if (m_impl->config.listen_fd >= 0) ::close(m_impl->config.listen_fd);
        return;
    }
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
