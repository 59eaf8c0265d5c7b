// The LAN discovery responder on UDP 30002.
//
// Request (one datagram): "DISCOVER" SP device-id [SP uuid|uuid|...]; later
// separators any of space, tab, CR, LF; tokens after the third are ignored.
// Reply (to the sender): "CLIENT <server_uid> <escaped_name> T\n" (the device has
// a clients row) or "... F\n". A desktop with controllers answers only their devices.
//
// A reply is larger than its request and goes to whatever source address the
// datagram names, so replies are limited: at most BM_DISCOVERY_REPLIES_PER_SOURCE
// in any second to one source address and BM_DISCOVERY_REPLIES_TOTAL in all; the
// other requests are dropped. A phone asks a few times while its list is open.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

struct bm_controllers;
struct ev_loop;
struct ev_io;

constexpr std::size_t BM_DISCOVERY_REPLIES_PER_SOURCE = 10;  // per second, one address
constexpr std::size_t BM_DISCOVERY_REPLIES_TOTAL = 200;      // per second, all addresses
constexpr double BM_DISCOVERY_WINDOW_S = 1.0;

// Send times (monotonic seconds) of the replies of the last BM_DISCOVERY_WINDOW_S,
// oldest first. A source address has an entry only while it has replies in the
// window (entries are swept once there are more than the window can hold).
struct bm_discovery_limits {
    std::deque<double> sent;                                          // every reply
    std::unordered_map<std::uint32_t, std::deque<double>> by_source;  // key: IPv4, network order
};

// Opens the discovery socket on bind_address:port (port < 0: none, discovery_error
// "disabled"; a failure leaves why in discovery_error).
void open_discovery(bm_controllers* controllers, int port);
void close_discovery(bm_controllers* controllers);
void on_discovery_datagram(struct ev_loop* loop, ev_io* watcher, int revents);

// The reply to one request, or "" when none is due. Exposed for tests and the fuzzer.
std::string discovery_reply(bm_controllers* controllers, const char* bytes, std::size_t length);

// True when a reply to source may go out at now (monotonic seconds), which is then
// counted; false when either limit is reached. now never decreases between calls.
bool discovery_admit(bm_discovery_limits& limits, std::uint32_t source, double now);
