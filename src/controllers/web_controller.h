// Controllers in a phone's browser: an HTTP port of its own (30004 on every
// interface of bind_address) that serves the controller page and upgrades
// /controller to a WebSocket whose text messages carry protocol 5:
//
//   phone -> desktop   one text message = one protocol-5 message, the JSON text of
//                      a stream frame's payload (at most 8192 bytes; longer: close
//                      1009; binary: close 1003)
//   desktop -> phone   one text message per packet, the same JSON text
//
// Such a peer is a controller connection like any other (controller_connections,
// the limits of unadmitted connections, the first-frame limit, the same
// handshake, signing and sequencing); only its transport differs.
//
// HTTP rules: GET and HEAD only (405), the page's files only (404; paths are
// compared as sent, so escapes and dot segments never name a file), header
// lines over BM_WEB_HEADER_LIMIT bytes get 431 and the connection closes, a Host
// that names none of this machine's addresses or names gets 421 (DNS
// rebinding), and the upgrade needs an Origin equal to the page's own origin
// (http:// and the request's Host). Every answer carries Content-Type,
// Cache-Control: no-store, X-Content-Type-Options: nosniff and a
// Content-Security-Policy that allows the page's own origin only.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct bm_controllers;

constexpr int BM_WEB_PORT = 30004;
constexpr std::size_t BM_WEB_HEADER_LIMIT = 16 * 1024;  // request header lines, bytes
constexpr const char* BM_WEB_SOCKET_PATH = "/controller";

// One file of the page, compiled in (webpad_files.cpp, generated from assets/webpad).
struct bm_page_file {
    const char* path;          // "/index.html"
    const char* content_type;  // "text/html; charset=utf-8"
    const unsigned char* bytes;
    std::size_t size;
};
std::span<const bm_page_file> web_controller_page_files();

// Opens the listener on port (0: ephemeral; -1: none) and its HTTP daemon. A port
// that cannot be opened leaves controllers->web_error saying why; nothing else
// depends on it. Loop thread or before the loop runs.
void web_controller_open(bm_controllers* controllers, int port);
// Closes the daemon, after every client has been removed (controllers_close).
void web_controller_close(bm_controllers* controllers);
// The port listened on, -1 when none.
int web_controller_port(const bm_controllers* controllers);
// HTTP connections (not upgraded) the port's daemon holds now. Loop thread.
std::size_t web_controller_http_connections(const bm_controllers* controllers);

// Whether host (a Host header: name or address, with an optional port) names this
// machine on port: "localhost", the host name (also with ".local"), or an address
// of one of its interfaces (IPv6 in brackets). Case does not matter.
bool web_host_is_local(std::string_view host, int port);

// This machine's addresses a phone on the LAN may use, best first: the IPv4
// addresses of interfaces that are up, private ranges first, loopback last.
std::vector<std::string> web_lan_addresses();

// The page's URL for a phone: "http://ADDRESS:PORT/" with the best LAN address
// (the bound address when it is not the wildcard); "" when no port is open.
std::string web_controller_url(const bm_controllers* controllers);
