// Who owns a TCP socket on this machine, through the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG with inet_diag requests), as the tools that list sockets by
// user do, or through /proc/net/tcp where the diagnostics are a module that the
// kernel cannot load. The game port takes games only from its own user with it, and the
// summary names the user of a process that holds a port the server wanted.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string>

// The user of the process that holds the TCP socket whose own end is local and
// whose peer is remote: for a connection accepted on a loopback listener, local is
// the accepted peer's address and remote the listener's. nullopt when the kernel
// knows no such socket, when no process holds it any more (closed, waiting out its
// last packets: the kernel reports no owner then), or when the kernel cannot be
// asked; *unasked (when given) is then errno if the question could not even be
// sent (no descriptor left, say), else 0.
std::optional<uid_t> net_tcp_peer_owner(const sockaddr_in& local, const sockaddr_in& remote,
                                        int* unasked = nullptr);

// The user of a process listening on TCP port (IPv4 or IPv6, any address);
// nullopt when there is none or the kernel cannot be asked.
std::optional<uid_t> net_tcp_listener_owner(int port);

// "NAME (uid N)", or "uid N" for a user without a name.
std::string net_user_text(uid_t uid);

// The user text of whoever listens on TCP port, for saying why the port could not
// be opened; "" when nobody is found.
std::string net_port_holder(int port);
