// The web module: HTTP and WebSocket for the loop, without threads of its own.
//
// - WebServer: a libmicrohttpd daemon run from the libev loop in its external
//   polling mode (its epoll descriptor is watched by an ev_io, MHD_run runs when it
//   is readable or when the daemon's own timeout expires). Connections are handed
//   in (add_connection) by a listener of the caller, which has at most peeked at
//   them. One handler answers every request; an answer of 101 upgrades the
//   connection to WebSocket, and the socket is then handed to the owner
//   (on_upgrade), who reads and writes it on the loop and gives it back
//   (close_upgraded) when done.
// - WebSocketSession: the frames of one upgraded connection through wslay, which
//   leaves all I/O to the caller.
// - WebSocketLink: an upgraded socket read and written on the loop through a
//   WebSocketSession; the one adoption that the game link and the controller page
//   share.
// - The handshake check (RFC 6455) and OriginPolicy, the Origin rules of pages.
//
// Everything runs on the thread of the libev loop the server was created with.
// What a request or a message means is the owner's business: the game link
// (consumers/) and, later, the controller page use the same pieces.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct bm_loop;
struct bm_tcp_connection;
struct ev_loop;
struct MHD_Connection;
struct MHD_UpgradeResponseHandle;

// ---- HTTP ------------------------------------------------------------------------

// One request as libmicrohttpd parsed it; valid during the handler call only.
class WebRequest {
  public:
    WebRequest(MHD_Connection* connection, const char* method, const char* url, const char* version)
        : m_connection(connection), m_method(method), m_url(url), m_version(version) {}
    std::string_view method() const { return m_method; }
    std::string_view url() const { return m_url; }  // the path (see WebServerConfig::raw_paths)
    std::string_view version() const { return m_version; }  // "HTTP/1.1"
    // The value of a request header (name matched without case), nullopt when absent.
    std::optional<std::string_view> header(const char* name) const;
    // Bytes of the request's header lines as received (names, values, ": ", CRLF).
    std::size_t header_bytes() const;
    // The peer's address (IPv4), nullopt when the daemon does not know it.
    std::optional<sockaddr_in> peer() const;

  private:
    MHD_Connection* m_connection;
    std::string_view m_method, m_url, m_version;
};

// What the handler answers.
struct WebAnswer {
    unsigned status = 400;                                     // HTTP status; 101: upgrade
    std::string content_type = "text/plain; charset=utf-8";    // of body
    std::string body;                                          // sent as it is (not for HEAD)
    std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
    bool close = true;  // "Connection: close": the connection ends after this answer

    // A short plain-text refusal ("403 Forbidden: <reason>\n").
    static WebAnswer refusal(unsigned status, std::string_view reason);
    // The WebSocket upgrade of a request that websocket_handshake_error accepts.
    static WebAnswer upgrade();
};

// A connection after its 101: the socket is the owner's to read and write (it is
// non-blocking) and to shut down, but never to close; hand it back with
// WebServer::close_upgraded, which closes it.
struct WebUpgrade {
    int fd = -1;                                  // the connected socket
    std::string extra;                            // bytes read after the request: read them first
    std::string origin;                           // the request's Origin ("" when absent)
    MHD_UpgradeResponseHandle* handle = nullptr;  // for close_upgraded
};

struct WebServerConfig {
    std::function<WebAnswer(const WebRequest&)> on_request;  // every request
    std::function<void(WebUpgrade&&)> on_upgrade;            // after each 101
    // A connection that sends nothing for this long before its request is complete
    // is closed, so a half-sent request does not hold a descriptor.
    unsigned idle_timeout_s = 10;
    // Memory of one connection; it bounds the request line and headers (a larger
    // request is refused by the daemon).
    std::size_t connection_memory_bytes = 32 * 1024;
    // The handler sees the path as sent, its percent escapes not decoded (a decoded
    // "%00" would cut it short where the handler cannot see).
    bool raw_paths = false;
    // Connections (not upgraded) held at once, in all and from one address; 0: no
    // bound. A connection handed in beyond them takes the place of the one whose
    // request began longest ago: of its own address when that address has its
    // share, else of any.
    unsigned connection_limit = 0;
    unsigned per_address_limit = 0;
    // A request must be answered within this many seconds of its start (the
    // connection's start, or for a kept-alive connection the previous answer), else
    // its connection ends; unlike idle_timeout_s, no trickle of bytes stretches it.
    // 0: none.
    double request_deadline_s = 0.0;
};

class WebServer {
  public:
    // Starts the daemon and its watchers on loop. nullptr (and error set) when the
    // daemon cannot be started.
    static std::unique_ptr<WebServer> create(struct ev_loop* loop, WebServerConfig config,
                                             std::string* error);
    // Stops the daemon; connections still in HTTP are closed, upgraded ones must
    // have been handed back already.
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Hands an accepted socket (nothing read from it yet) to the daemon, which owns
    // it from now on, also when this fails (false: it was closed).
    bool add_connection(int fd, const sockaddr_in& peer);
    // Connections the daemon holds that have not been upgraded.
    std::size_t http_connections() const;
    // Gives an upgraded socket back: it is shut down now and closed by the daemon.
    void close_upgraded(MHD_UpgradeResponseHandle* handle, int fd);

    struct Impl;

  private:
    explicit WebServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// ---- WebSocket handshake and Origin ------------------------------------------------

// Why request is not a WebSocket opening handshake of version 13 that this server
// accepts (GET over HTTP/1.1, "Upgrade: websocket", "Connection" naming upgrade, a
// Sec-WebSocket-Key of 16 bytes in base64, Sec-WebSocket-Version 13); nullopt when
// it is one.
std::optional<std::string> websocket_handshake_error(const WebRequest& request);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64(SHA-1(key + the RFC's GUID)).
std::string websocket_accept_key(std::string_view key);

// An origin as browsers send it: scheme "://" host [":" port], lower-cased; port 0
// when absent. nullopt for anything else ("null" included).
struct WebOrigin {
    std::string scheme;  // "http" or "https"
    std::string host;    // name or address, lower case
    unsigned port = 0;   // 0: the scheme's default
};
std::optional<WebOrigin> web_origin_parse(std::string_view text);

// Which page origins may open a WebSocket: http://localhost and http://127.0.0.1,
// https:// of the web-site host and its subdomains (any port for all of these),
// and each listed origin exactly (scheme and host without case; "null" when
// listed). A request without Origin is not a browser's and is not judged here.
class OriginPolicy {
  public:
    OriginPolicy(std::string website_host, std::vector<std::string> extra_origins);
    bool allows(std::string_view origin) const;

  private:
    std::string m_website_host;             // lower case; "" names no site
    std::vector<std::string> m_extra;       // as given, for "null"
    std::vector<WebOrigin> m_extra_parsed;  // the parseable ones
};

// ---- WebSocket frames --------------------------------------------------------------

// The frames of one server-side WebSocket. Incoming bytes go to receive(); every
// complete text message reaches on_text; ping is answered with pong; a close is
// answered and ends the session; a binary message is answered with close 1003, a
// message longer than max_message_bytes or sent in more than 256 frames with close
// 1009, and a frame that breaks RFC 6455 with close 1002. Outgoing frames go to
// write, which returns false when the connection cannot take them (the session
// then fails).
class WebSocketSession {
  public:
    struct Io {
        std::function<bool(const char* bytes, std::size_t length)> write;
        std::function<void(std::string_view text)> on_text;
    };
    WebSocketSession(std::size_t max_message_bytes, Io io);
    ~WebSocketSession();
    WebSocketSession(const WebSocketSession&) = delete;
    WebSocketSession& operator=(const WebSocketSession&) = delete;

    // Feeds bytes read from the socket. false once the session is over: the owner
    // closes the connection (the closing frames have been written).
    bool receive(const char* bytes, std::size_t length);
    // Sends one text message. false once the session is over.
    bool send_text(std::string_view text);
    bool finished() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

// ---- Upgraded sockets on the loop --------------------------------------------------

// One upgraded socket on the loop: the owner's connection record (server/connection.h)
// whose reads feed a WebSocketSession, whose output is the session's frames through
// conn_write, and whose socket goes back to the daemon on release. The owner makes
// the connection (and lists it wherever it keeps its connections); the link starts
// reading once the owner has recorded it (start). The link is freed by release,
// after the callback that asked has returned: a text message whose handler ends the
// connection never frees the session under its own feet.
class WebSocketLink {
  public:
    // Makes the owner's connection for an upgraded socket (peer as the socket
    // says), with its context and on_close set, read_watcher not started; nullptr
    // declines the socket.
    using MakeConnection = std::function<bm_tcp_connection*(int fd, const sockaddr_in& peer)>;

    // Takes an upgraded socket onto loop; on_text gets each whole text message of
    // a connection that is not closing. nullptr, with the socket given back to
    // http, when the loop is stopping or make_connection declines it.
    static WebSocketLink* adopt(
        bm_loop* loop, WebServer& http, WebUpgrade&& upgrade, std::size_t max_message_bytes,
        const MakeConnection& make_connection,
        std::function<void(bm_tcp_connection* conn, std::string_view text)> on_text);
    WebSocketLink(const WebSocketLink&) = delete;
    WebSocketLink& operator=(const WebSocketLink&) = delete;

    // Starts reading: the bytes that came with the upgrade first, then the socket.
    void start();
    // Sends one text message. false when the connection is closing or the session
    // is over; the connection is then marked closing.
    bool send_text(std::string_view text);
    // Stops reading and writing, gives the socket back to the daemon (the
    // connection's sock becomes -1) and frees the link after the current callback.
    // Idempotent.
    void release();
    bm_tcp_connection* connection() const { return m_conn; }

  private:
    WebSocketLink() = default;
    ~WebSocketLink() = default;
    static void on_readable(struct ev_loop* loop, struct ev_io* watcher, int revents);
    void receive(const char* bytes, std::size_t count);

    bm_loop* m_loop = nullptr;
    WebServer* m_http = nullptr;
    MHD_UpgradeResponseHandle* m_handle = nullptr;
    bm_tcp_connection* m_conn = nullptr;
    std::unique_ptr<WebSocketSession> m_session;
    std::string m_extra;  // bytes read after the request, fed first by start
    bool m_released = false;
};
