// Socket owners from the kernel's socket diagnostics.
//
// Request (one netlink datagram to the kernel, NETLINK_SOCK_DIAG):
//   nlmsghdr         type SOCK_DIAG_BY_FAMILY, flags REQUEST (| DUMP for a walk)
//   inet_diag_req_v2 family AF_INET or AF_INET6, protocol TCP, the states asked for,
//                    and for an exact lookup the socket's id: its own address and
//                    port (src, sport), its peer's (dst, dport), no cookie
// Reply: one inet_diag_msg per socket (idiag_uid its owner, idiag_inode 0 when no
// process holds it), then NLMSG_DONE for a walk, or NLMSG_ERROR (ENOENT: none).
#include "server/sock_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A reply longer than this is read in several datagrams.
constexpr std::size_t REPLY_BYTES = 16384;
// The kernel answers while the request is sent; this only bounds a kernel that
// does not.
constexpr long REPLY_TIMEOUT_MS = 1000;

struct diag_request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// Sends request and hands every socket of the reply to each until it returns
// true. false when no socket made each return true; *unasked is then errno when
// the kernel could not be asked at all (no descriptor left, say), else 0.
bool sock_diag(diag_request request, const std::function<bool(const inet_diag_msg&)>& each,
               int* unasked) {
    *unasked = 0;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        *unasked = errno;
        return false;
    }
    timeval timeout{0, REPLY_TIMEOUT_MS * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.body.sdiag_protocol = IPPROTO_TCP;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
        *unasked = errno;
        ::close(fd);
        return false;
    }
    std::vector<char> buffer(REPLY_BYTES);
    for (bool done = false; !done && !found;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        auto length = static_cast<unsigned>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data());
             NLMSG_OK(header, length) && !done && !found; header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                done = true;
            } else if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                errno = -error->error;
                done = true;
            } else if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                       header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                found = each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
            }
        }
        // An exact lookup answers in one datagram, without NLMSG_DONE.
        if (!(request.header.nlmsg_flags & NLM_F_DUMP)) break;
    }
    ::close(fd);
    return found;
}

// The owner of a socket as /proc/net/tcp (or tcp6) lists it, for kernels whose
// socket diagnostics are a module that cannot be loaded (a minimal system, a
// container). One line per socket:
//   sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
// with IPv4 addresses as the 32-bit value in the kernel's byte order, "%08X:%04X"
// with the port in host order; inode 0: no process holds the socket. matches gets
// the local and remote fields and the state; the first line it takes answers.
std::optional<uid_t> proc_tcp_owner(
    const char* path,
    const std::function<bool(const char* local, const char* remote, unsigned state)>& matches) {
    std::FILE* file = std::fopen(path, "re");
    if (!file) return std::nullopt;
    std::optional<uid_t> owner;
    char line[512];
    bool heading = true;
    while (!owner && std::fgets(line, sizeof line, file)) {
        if (heading) {
            heading = false;
            continue;
        }
        char local[64], remote[64];
        unsigned state = 0;
        unsigned long uid = 0, inode = 0;
        if (std::sscanf(line, " %*s %63s %63s %x %*s %*s %*s %lu %*s %lu", local, remote, &state,
                        &uid, &inode) != 5)
            continue;
        if (inode != 0 && matches(local, remote, state)) owner = static_cast<uid_t>(uid);
    }
    std::fclose(file);
    return owner;
}

std::string proc_tcp_address(const sockaddr_in& address) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(address.sin_port)));
    return text;
}

}  // namespace

std::optional<uid_t> net_tcp_peer_owner(const sockaddr_in& local, const sockaddr_in& remote,
                                        int* unasked) {
    diag_request request{};
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = AF_INET;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = local.sin_port;
    request.body.id.idiag_dport = remote.sin_port;
    request.body.id.idiag_src[0] = local.sin_addr.s_addr;
    request.body.id.idiag_dst[0] = remote.sin_addr.s_addr;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::optional<uid_t> owner;
    int ignored = 0;
    sock_diag(
        request,
        [&](const inet_diag_msg& socket) {
            // No inode: no process holds the socket any more, and the kernel reports
            // the owner of such a socket as 0, which is no owner at all.
            if (socket.idiag_inode != 0) owner = socket.idiag_uid;
            return true;
        },
        unasked != nullptr ? unasked : &ignored);
    if (!owner && (unasked == nullptr || *unasked == 0)) {
        const std::string want_local = proc_tcp_address(local),
                          want_remote = proc_tcp_address(remote);
        owner = proc_tcp_owner("/proc/net/tcp", [&](const char* l, const char* r, unsigned) {
            return want_local == l && want_remote == r;
        });
    }
    return owner;
}

std::optional<uid_t> net_tcp_listener_owner(int port) {
    std::optional<uid_t> owner;
    for (const int family : {AF_INET, AF_INET6}) {
        diag_request request{};
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.body.sdiag_family = static_cast<std::uint8_t>(family);
        request.body.idiag_states = 1u << TCP_LISTEN;
        int unasked = 0;
        sock_diag(
            request,
            [&](const inet_diag_msg& socket) {
                if (ntohs(socket.id.idiag_sport) != port || socket.idiag_inode == 0) return false;
                owner = socket.idiag_uid;
                return true;
            },
            &unasked);
        if (owner) break;
    }
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (owner) break;
        char suffix[8];
        std::snprintf(suffix, sizeof suffix, ":%04X", static_cast<unsigned>(port));
        owner = proc_tcp_owner(path, [&](const char* l, const char*, unsigned state) {
            const std::size_t length = std::strlen(l);
            return state == TCP_LISTEN && length > 5 && std::strcmp(l + length - 5, suffix) == 0;
        });
    }
    return owner;
}

std::string net_user_text(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const std::string number = "uid " + std::to_string(uid);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return number;
    return std::string(found->pw_name) + " (" + number + ")";
}

std::string net_port_holder(int port) {
    const std::optional<uid_t> owner = net_tcp_listener_owner(port);
    return owner ? net_user_text(*owner) : std::string();
}
