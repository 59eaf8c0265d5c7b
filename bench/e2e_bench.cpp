// End-to-end benchmark of the paths a player feels, measured from outside the
// server over loopback sockets, each beside a baseline run in the same process
// and the same run:
//   a  round trip of a signed protocol-5 KEY (packet in, OK out) vs a bare TCP echo
//      of the same frame;
//   b  packets per second with 16 signed KEYs in flight vs the echo with 16;
//   c  round trip of a signed protocol-3 KEY line vs a bare UDP echo of the line;
//   d  64 controllers sending PAD at 120 Hz each with 4 games attached: 99th
//      percentile of the controllers' round trip (the half with a binding
//      document, whose pads are typed and acknowledged) and of the delay until the
//      games receive PADSTATUS (the half without one, whose pads go to the games);
//   e  resident memory of the daemon idle, and per controller with 64 connected.
// a to d run the server in this process (server_create, ports 0 on 127.0.0.1,
// injector none); e runs the daemon as a child. The daemon listens only on its
// fixed ports, so the whole benchmark runs in a private network namespace of its
// own (a user namespace when this is not root); where none can be made, e is
// skipped rather than touch ports that a real daemon may hold.
//
// The controllers are known devices of a temporary database, so they are admitted
// without pairing. Each figure is the median of several repetitions; the machine's
// core count and load average are printed beside them, and the last line is one
// JSON object with every figure, for comparing runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "controllers/binding.h"
#include "core/core.h"
#include "phone/phone.h"
#include "store/store.h"

namespace {

using benchutil::device_id;
using benchutil::enter_private_network;
using benchutil::load_average;
using benchutil::make_known;
using benchutil::median;
using benchutil::now_ns;
using benchutil::percentile;

constexpr int REPEATS = 5;              // repetitions of a, b and c; the median is reported
constexpr int RTT_SAMPLES = 2000;       // round trips per repetition (a, c)
constexpr int RTT_WARMUP = 200;         // round trips before each measured repetition
constexpr int WINDOW = 16;              // packets in flight (b)
constexpr int STREAM_PACKETS = 10000;   // replies per repetition (b)
constexpr int CONTROLLERS = 64;         // d, e
constexpr int GAMES = 4;                // d
constexpr int PAD_HZ = 120;             // d: pad events per second per controller
constexpr int LOAD_REPEATS = 3;         // d
constexpr double LOAD_SECONDS = 1.5;    // d: length of one repetition
constexpr double LOAD_WARMUP_S = 0.25;  // d: samples sent before this are not counted
constexpr double TARGET_D_US = 1000.0;
constexpr double TARGET_E_IDLE_KIB = 8 * 1024.0;
constexpr double TARGET_E_PER_CONTROLLER_KIB = 64.0;
constexpr int IO_TIMEOUT_MS = 5000;  // a reply that takes longer fails the figure

// Binds the one button the loaded controllers press, so their pads are typed
// (through the none injector) and acknowledged.
constexpr const char* PAD_DOC = R"({"skyletcontroller":"2button","defaultcontroller":"2button",)"
                                R"("keybindings":{"a":{"key":"A"}}})";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "e2e_bench: %s\n", what.c_str());
    std::exit(1);
}

// ---- Sockets ------------------------------------------------------------------------

void set_nodelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int tcp_connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    set_nodelay(fd);
    return fd;
}

int udp_connect(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        fail("udp connect");
    return fd;
}

int bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(std::string("send: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

// Frames as the desktop sends them (END, two length bytes, payload, END, never
// stuffed), cut out of a byte stream without copying the payloads.
class FrameCutter {
  public:
    FrameCutter() : m_buf(1 << 16) {}
    // One read (waiting up to timeout_ms); false on time-out, close or error.
    bool fill(int fd, int timeout_ms = IO_TIMEOUT_MS) {
        if (timeout_ms > 0 && !wait_readable(fd, timeout_ms)) return false;
        return read_some(fd) > 0;
    }
    // Whatever can be read now; 0 when nothing, -1 on close or error.
    ssize_t read_some(int fd) {
        if (m_head > 0) {
            std::memmove(m_buf.data(), m_buf.data() + m_head, m_tail - m_head);
            m_tail -= m_head;
            m_head = 0;
        }
        if (m_tail == m_buf.size()) m_buf.resize(m_buf.size() * 2);
        ssize_t n = ::recv(fd, m_buf.data() + m_tail, m_buf.size() - m_tail, MSG_DONTWAIT);
        if (n > 0) m_tail += static_cast<std::size_t>(n);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        return n == 0 ? -1 : n;
    }
    // The next complete payload; valid until the next read.
    bool next(std::string_view& payload) {
        while (m_head < m_tail && static_cast<unsigned char>(m_buf[m_head]) != 0xC0) ++m_head;
        if (m_tail - m_head < 3) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(m_buf.data() + m_head);
        const std::size_t length = p[1] * 256u + p[2];
        if (m_tail - m_head < length + 4) return false;
        payload = std::string_view(m_buf.data() + m_head + 3, length);
        m_head += length + 4;
        return true;
    }

  private:
    std::vector<char> m_buf;
    std::size_t m_head = 0, m_tail = 0;
};

// The acknowledged number of an OK from the desktop, -1 for any other message.
// The signed envelope carries the packet as a JSON string: ...\"src\":17...
std::int64_t ok_src(std::string_view payload) {
    const std::size_t at = payload.find("src");
    if (at == std::string_view::npos) return -1;
    std::size_t i = at + 3;
    while (i < payload.size() && (payload[i] < '0' || payload[i] > '9') && payload[i] != '-') ++i;
    return std::strtoll(payload.data() + i, nullptr, 10);
}

// ---- Baselines ----------------------------------------------------------------------

// One thread with one epoll loop, as the server has: TCP connections echo what they
// read, the UDP socket echoes each datagram to its sender.
class EchoServer {
  public:
    EchoServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(0);
        int on = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::bind(m_udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            fail("echo server");
        }
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        add(m_listener);
        add(m_udp);
        if (::pipe2(m_stop, O_CLOEXEC) != 0) fail("echo server pipe");
        add(m_stop[0]);
        m_thread = std::thread([this] { run(); });
    }
    ~EchoServer() {
        [[maybe_unused]] ssize_t n = ::write(m_stop[1], "x", 1);
        m_thread.join();
        for (int fd : m_conns) ::close(fd);
        for (int fd : {m_listener, m_udp, m_epoll, m_stop[0], m_stop[1]}) ::close(fd);
    }
    int tcp_port() const { return bound_port(m_listener); }
    int udp_port() const { return bound_port(m_udp); }

  private:
    void add(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    }
    void run() {
        std::vector<char> buf(1 << 16);
        epoll_event events[32];
        for (;;) {
            int n = ::epoll_wait(m_epoll, events, 32, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == m_stop[0]) return;
                if (fd == m_listener) {
                    int conn = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (conn < 0) continue;
                    set_nodelay(conn);
                    m_conns.push_back(conn);
                    add(conn);
                } else if (fd == m_udp) {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    ssize_t got = ::recvfrom(m_udp, buf.data(), buf.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &len);
                    if (got > 0) {
                        ::sendto(m_udp, buf.data(), static_cast<std::size_t>(got), 0,
                                 reinterpret_cast<sockaddr*>(&from), len);
                    }
                } else {
                    ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
                    if (got <= 0) {
                        epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
                        continue;
                    }
                    ::send(fd, buf.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL);
                }
            }
        }
    }

    int m_listener = -1, m_udp = -1, m_epoll = -1;
    int m_stop[2] = {-1, -1};
    std::vector<int> m_conns;
    std::thread m_thread;
};

// ---- Controllers --------------------------------------------------------------------

// Known devices: HELLO and AUTH one after another (so the connections leave the
// unadmitted state in turn), then every CONFIRM, which all arrive after the one
// connect delay.
std::vector<std::unique_ptr<bmphone::Phone>> connect_known(int port, int proto, int first,
                                                           int count) {
    std::vector<std::unique_ptr<bmphone::Phone>> phones;
    for (int i = first; i < first + count; ++i) {
        bmphone::PhoneOptions options;
        options.port = port;
        options.proto = proto;
        options.device_id = device_id(i);
        // Protocol 3 sends AUTH and CONFIRM stop-and-wait: each needs its OK.
        options.auto_ack = proto == 3;
        auto phone = std::make_unique<bmphone::Phone>(options);
        if (!phone->open() || !phone->hello() || !phone->read_auth(10.0))
            fail("handshake of " + options.device_id + ": " + phone->last_error());
        // The text AUTH does not tell; a text phone learns it from CONFIRM.
        if (proto != 3 && !phone->auto_admitted())
            fail(options.device_id + " is not a known device");
        phones.push_back(std::move(phone));
    }
    for (auto& phone : phones) {
        if (!phone->read_confirm(10.0)) fail("no CONFIRM: " + phone->last_error());
        if (proto != 3) set_nodelay(phone->fd());
    }
    return phones;
}

std::string key_frame(bmphone::Phone& phone, std::int64_t seq) {
    return bmphone::build_frame(
        bmphone::sign_envelope(phone.packet("KEY", "\"value\":\"A\"", 0, seq), phone.cookie()));
}

struct Percentiles {
    double median_us = 0;
    double p99_us = 0;
};

// One round trip of frame over fd, in microseconds. daemon: the reply is the OK of
// the frame; otherwise it is the frame itself, echoed.
double tcp_round_trip(int fd, const std::string& frame, bool daemon, FrameCutter& cutter) {
    char echo[4096];
    const std::int64_t start = now_ns();
    send_all(fd, frame);
    if (daemon) {
        std::string_view payload;
        for (bool done = false; !done;) {
            while (!done && cutter.next(payload)) done = ok_src(payload) >= 0;
            if (!done && !cutter.fill(fd)) fail("no OK from the server");
        }
    } else {
        std::size_t got = 0;
        while (got < frame.size()) {
            ssize_t n = ::recv(fd, echo, sizeof echo, 0);
            if (n <= 0) fail("echo closed");
            got += static_cast<std::size_t>(n);
        }
    }
    return static_cast<double>(now_ns() - start) / 1000.0;
}

// One round trip of a datagram over a connected UDP socket; the reply is any datagram.
double udp_round_trip(int fd, const std::string& line) {
    char reply[2048];
    const std::int64_t start = now_ns();
    send_all(fd, line);
    if (!wait_readable(fd, IO_TIMEOUT_MS)) fail("no datagram reply");
    if (::recv(fd, reply, sizeof reply, 0) <= 0) fail("datagram receive");
    return static_cast<double>(now_ns() - start) / 1000.0;
}

// Round trips to the server and to the echo taken in turn, in blocks of the same
// packets, so that the machine's changing load weighs on both alike. Blocks rather
// than single trips: alternating every packet would wake each side cold, and the
// cost of waking a sleeping core would swamp what is measured. The first trips of
// each block only warm it up.
template <typename Trip>
void paired_round_trips(std::size_t count, Trip trip, Percentiles& server, Percentiles& echo) {
    constexpr std::size_t BLOCK = 50;
    constexpr std::size_t BLOCK_WARMUP = 5;
    std::vector<double> to_server, to_echo;
    for (std::size_t block = 0; block * BLOCK < count; ++block) {
        const std::size_t first = block * BLOCK;
        const std::size_t end = std::min(count, first + BLOCK);
        for (int side = 0; side < 2; ++side) {
            const bool to_server_now = (side == 0) == (block % 2 == 0);
            for (std::size_t i = first; i < end; ++i) {
                const double us = trip(i, to_server_now);
                if (i < static_cast<std::size_t>(RTT_WARMUP) || i - first < BLOCK_WARMUP) continue;
                (to_server_now ? to_server : to_echo).push_back(us);
            }
        }
    }
    server = {median(to_server), percentile(to_server, 0.99)};
    echo = {median(to_echo), percentile(to_echo, 0.99)};
}

// Packets per second with WINDOW frames in flight: each reply lets the next frame go.
double tcp_stream(int fd, const std::vector<std::string>& frames, bool daemon) {
    FrameCutter cutter;
    std::vector<std::size_t> ends;  // echo: cumulative bytes at the end of each frame
    std::size_t total = 0;
    for (const auto& f : frames) ends.push_back(total += f.size());
    std::size_t sent = 0, done = 0, echoed = 0;
    std::vector<char> echo(1 << 16);
    const std::int64_t start = now_ns();
    while (sent < frames.size() && sent < static_cast<std::size_t>(WINDOW))
        send_all(fd, frames[sent++]);
    while (done < frames.size()) {
        std::size_t replies = 0;
        if (daemon) {
            if (!cutter.fill(fd)) fail("stream stalled");
            std::string_view payload;
            while (cutter.next(payload)) replies += ok_src(payload) >= 0 ? 1 : 0;
        } else {
            if (!wait_readable(fd, IO_TIMEOUT_MS)) fail("echo stalled");
            ssize_t n = ::recv(fd, echo.data(), echo.size(), 0);
            if (n <= 0) fail("echo closed");
            echoed += static_cast<std::size_t>(n);
            while (done + replies < frames.size() && ends[done + replies] <= echoed) ++replies;
        }
        done += replies;
        for (; replies > 0 && sent < frames.size(); --replies) send_all(fd, frames[sent++]);
    }
    return static_cast<double>(frames.size()) * 1e9 / static_cast<double>(now_ns() - start);
}

// ---- Figures ------------------------------------------------------------------------

struct Figures {
    Percentiles a, a_echo;
    double b = 0, b_echo = 0;
    Percentiles c, c_echo;
    double d_controller_p99_us = 0, d_game_p99_us = 0;
    double d_controller_median_us = 0, d_game_median_us = 0;
    long d_sent = 0, d_lost = 0;
    double e_idle_kib = -1, e_per_controller_kib = -1;
    std::string e_note;
};

Percentiles median_of(const std::vector<Percentiles>& runs) {
    std::vector<double> m, p;
    for (const auto& r : runs) {
        m.push_back(r.median_us);
        p.push_back(r.p99_us);
    }
    return {median(m), median(p)};
}

void measure_tcp(bm_server* server, const EchoServer& echo, Figures& out) {
    auto phones = connect_known(server_controller_tcp_port(server), 5, 0, 1);
    bmphone::Phone& phone = *phones[0];
    const int echo_fd = tcp_connect(echo.tcp_port());
    if (echo_fd < 0) fail("echo connect");

    std::int64_t seq = 100;
    auto frames = [&](int n) {
        std::vector<std::string> list;
        for (int i = 0; i < n; ++i) list.push_back(key_frame(phone, seq++));
        return list;
    };
    std::vector<Percentiles> rtt, rtt_echo;
    std::vector<double> pps, pps_echo;
    for (int r = 0; r < REPEATS; ++r) {
        auto list = frames(RTT_WARMUP + RTT_SAMPLES);
        FrameCutter cutter;
        Percentiles server_run, echo_run;
        paired_round_trips(
            list.size(),
            [&](std::size_t i, bool to_server) {
                return to_server ? tcp_round_trip(phone.fd(), list[i], true, cutter)
                                 : tcp_round_trip(echo_fd, list[i], false, cutter);
            },
            server_run, echo_run);
        rtt.push_back(server_run);
        rtt_echo.push_back(echo_run);
    }
    for (int r = 0; r < REPEATS; ++r) {
        auto list = frames(STREAM_PACKETS);
        pps_echo.push_back(tcp_stream(echo_fd, list, false));
        pps.push_back(tcp_stream(phone.fd(), list, true));
    }
    out.a = median_of(rtt);
    out.a_echo = median_of(rtt_echo);
    out.b = median(pps);
    out.b_echo = median(pps_echo);
    ::close(echo_fd);
}

void measure_udp(bm_server* server, const EchoServer& echo, Figures& out) {
    auto phones = connect_known(server_controller_udp_port(server), 3, 1, 1);
    bmphone::Phone& phone = *phones[0];
    const int echo_fd = udp_connect(echo.udp_port());
    std::int64_t seq = 100;
    std::vector<Percentiles> rtt, rtt_echo;
    for (int r = 0; r < REPEATS; ++r) {
        std::vector<std::string> lines;
        for (int i = 0; i < RTT_WARMUP + RTT_SAMPLES; ++i)
            lines.push_back(phone.text_line("KEY A", seq++));
        Percentiles server_run, echo_run;
        paired_round_trips(
            lines.size(),
            [&](std::size_t i, bool to_server) {
                return udp_round_trip(to_server ? phone.fd() : echo_fd, lines[i]);
            },
            server_run, echo_run);
        rtt.push_back(server_run);
        rtt_echo.push_back(echo_run);
    }
    out.c = median_of(rtt);
    out.c_echo = median_of(rtt_echo);
    ::close(echo_fd);
}

// d: even controllers have the binding document (their pads are acknowledged: the
// round trip), odd ones have none (their pads reach the games as PADSTATUS: the
// delay). The k-th PADSTATUS of a cid at a game is that controller's k-th pad.
void measure_load(bm_server* server, Figures& out) {
    std::vector<int> games;
    for (int g = 0; g < GAMES; ++g) {
        int fd = tcp_connect(server_consumer_port(server));
        if (fd < 0) fail("game connect");
        // A game shows itself at once, or the desktop closes it at the opening limit
        // (the controllers' handshakes take longer than that on a busy machine).
        static constexpr char OPENING[] = "{\"op\":\"info\"}";
        send_all(fd, std::string_view(OPENING, sizeof OPENING));  // with the zero byte
        games.push_back(fd);
    }
    auto phones = connect_known(server_controller_tcp_port(server), 5, 2, CONTROLLERS);
    // The hand-off holds BM_BINDING_RESULTS_MAX documents: posted in batches.
    constexpr int BATCH = 2 * static_cast<int>(BM_BINDING_RESULTS_MAX);
    for (int first = 0; first < CONTROLLERS; first += BATCH) {
        const int end = std::min(CONTROLLERS, first + BATCH);
        for (int i = first; i < end; i += 2) {
            const std::string key = "127.0.0.1:" + std::to_string(phones[i]->local_port());
            server_post_binding(server, "config", key.c_str(), PAD_DOC);
        }
        for (int i = first; i < end; i += 2) {
            if (!phones[i]->wait_op("SPD", 10.0)) fail("binding document not applied");
        }
    }

    const int ticks_per_run = static_cast<int>(LOAD_SECONDS * PAD_HZ);
    const int ticks = ticks_per_run * LOAD_REPEATS;
    constexpr std::int64_t FIRST_SEQ = 1000;
    std::vector<std::vector<std::string>> frames(CONTROLLERS);
    std::vector<int> index_of_cid(4096, -1);
    for (int i = 0; i < CONTROLLERS; ++i) {
        for (int t = 0; t < ticks; ++t) {
            std::string extra = (t % 2 == 0) ? "\"value\":\"+a\"" : "\"value\":\"-a\"";
            frames[i].push_back(bmphone::build_frame(bmphone::sign_envelope(
                phones[i]->packet("PAD", extra, 0, FIRST_SEQ + t), phones[i]->cookie())));
        }
        const int cid = phones[i]->cid();
        if (cid >= 0 && cid < 4096) index_of_cid[cid] = i;
    }
    std::vector<std::atomic<std::int64_t>> sent_at(static_cast<std::size_t>(CONTROLLERS) * ticks);
    for (auto& a : sent_at) a.store(0);
    auto slot = [&](int controller, long tick) -> std::atomic<std::int64_t>& {
        return sent_at[static_cast<std::size_t>(controller) * ticks + tick];
    };

    // Receiver: every controller and game socket in one epoll set.
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < CONTROLLERS; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<std::uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, phones[i]->fd(), &ev);
    }
    for (int g = 0; g < GAMES; ++g) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<std::uint32_t>(CONTROLLERS + g);
        epoll_ctl(ep, EPOLL_CTL_ADD, games[g], &ev);
    }
    std::atomic<bool> sending_done{false};
    // Samples per repetition, in microseconds.
    std::vector<std::vector<double>> rtt_samples(LOAD_REPEATS), game_samples(LOAD_REPEATS);
    long received_oks = 0, received_pads = 0;
    std::thread receiver([&] {
        std::vector<FrameCutter> cutters(CONTROLLERS);
        std::vector<std::string> game_buf(GAMES);
        std::vector<std::vector<long>> game_count(GAMES, std::vector<long>(CONTROLLERS, 0));
        const long expected_oks = static_cast<long>(CONTROLLERS / 2) * ticks;
        const long expected_pads = static_cast<long>(CONTROLLERS / 2) * ticks * GAMES;
        std::int64_t deadline = 0;
        char chunk[65536];
        epoll_event events[80];
        while (received_oks < expected_oks || received_pads < expected_pads) {
            if (sending_done.load() && deadline == 0) deadline = now_ns() + 2'000'000'000LL;
            if (deadline != 0 && now_ns() > deadline) break;
            int n = ::epoll_wait(ep, events, 80, 100);
            const std::int64_t at = now_ns();
            for (int e = 0; e < n; ++e) {
                const int who = static_cast<int>(events[e].data.u32);
                if (who < CONTROLLERS) {
                    FrameCutter& cutter = cutters[who];
                    if (cutter.read_some(phones[who]->fd()) < 0) fail("controller closed");
                    std::string_view payload;
                    while (cutter.next(payload)) {
                        const std::int64_t src = ok_src(payload);
                        if (src < FIRST_SEQ || src >= FIRST_SEQ + ticks) continue;
                        const std::int64_t sent = slot(who, src - FIRST_SEQ).load();
                        ++received_oks;
                        if (sent != 0) {
                            rtt_samples[(src - FIRST_SEQ) / ticks_per_run].push_back(
                                static_cast<double>(at - sent) / 1e3);
                        }
                    }
                } else {
                    const int g = who - CONTROLLERS;
                    ssize_t got = ::recv(games[g], chunk, sizeof chunk, MSG_DONTWAIT);
                    if (got == 0) fail("game closed");
                    if (got < 0) continue;
                    std::string& buf = game_buf[g];
                    buf.append(chunk, static_cast<std::size_t>(got));
                    std::size_t begin = 0;
                    for (std::size_t end; (end = buf.find('\0', begin)) != std::string::npos;
                         begin = end + 1) {
                        std::string_view msg(buf.data() + begin, end - begin);
                        if (msg.find("PADSTATUS") == std::string_view::npos) continue;
                        const std::size_t c = msg.find("\"cid\"");
                        if (c == std::string_view::npos) continue;
                        std::size_t d = c + 5;
                        while (d < msg.size() && (msg[d] < '0' || msg[d] > '9')) ++d;
                        const long cid = std::strtol(msg.data() + d, nullptr, 10);
                        const int who_sent = (cid >= 0 && cid < 4096) ? index_of_cid[cid] : -1;
                        if (who_sent < 0) continue;
                        const long k = game_count[g][who_sent]++;
                        if (k >= ticks) continue;
                        ++received_pads;
                        const std::int64_t sent = slot(who_sent, k).load();
                        if (sent != 0) {
                            game_samples[k / ticks_per_run].push_back(
                                static_cast<double>(at - sent) / 1e3);
                        }
                    }
                    buf.erase(0, begin);
                }
            }
        }
    });

    // Sender: controller i sends its tick t at start + t/120 s + i/(64*120) s.
    const std::int64_t period = 1'000'000'000LL / PAD_HZ;
    const std::int64_t stagger = period / CONTROLLERS;
    for (int run = 0; run < LOAD_REPEATS; ++run) {
        const std::int64_t start = now_ns() + 20'000'000;
        const std::int64_t count_from = start + static_cast<std::int64_t>(LOAD_WARMUP_S * 1e9);
        for (int t = 0; t < ticks_per_run; ++t) {
            for (int i = 0; i < CONTROLLERS; ++i) {
                const std::int64_t due = start + t * period + i * stagger;
                std::int64_t now = now_ns();
                if (now < due) {
                    std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
                    now = now_ns();
                }
                const long tick = static_cast<long>(run) * ticks_per_run + t;
                // Sends of the warm-up are not sampled (their slot stays 0).
                if (due >= count_from) slot(i, tick).store(now);
                send_all(phones[i]->fd(), frames[i][tick]);
                ++out.d_sent;
            }
        }
        // Let this run's replies arrive before the next starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    sending_done.store(true);
    receiver.join();
    ::close(ep);
    std::vector<double> rtt_p99, rtt_med, game_p99, game_med;
    for (int run = 0; run < LOAD_REPEATS; ++run) {
        rtt_p99.push_back(percentile(rtt_samples[run], 0.99));
        rtt_med.push_back(median(rtt_samples[run]));
        game_p99.push_back(percentile(game_samples[run], 0.99));
        game_med.push_back(median(game_samples[run]));
    }
    out.d_controller_p99_us = median(rtt_p99);
    out.d_controller_median_us = median(rtt_med);
    out.d_game_p99_us = median(game_p99);
    out.d_game_median_us = median(game_med);
    const long expected = static_cast<long>(CONTROLLERS / 2) * ticks * (1 + GAMES);
    out.d_lost = expected - received_oks - received_pads;
    for (int fd : games) ::close(fd);
}

// ---- Daemon (e) ---------------------------------------------------------------------

double rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
    }
    return -1;
}

std::string self_dir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

void measure_daemon(const std::string& data_dir, Figures& out) {
    const std::string daemon = self_dir() + "/brindlemarchd";
    if (::access(daemon.c_str(), X_OK) != 0) {
        out.e_note = "brindlemarchd not built";
        return;
    }
    const std::string log = data_dir + "/daemon.err";
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 2);
            ::dup2(fd, 1);
        }
        ::execl(daemon.c_str(), daemon.c_str(), "--data-dir", data_dir.c_str(), "--injector",
                "none", "--no-advertise", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto stop = [pid] {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    };
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
        int fd = tcp_connect(BM_CONTROLLER_PORT);
        if (fd >= 0) {
            ::close(fd);
            up = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    if (!up) {
        stop();
        out.e_note = "the daemon did not start (see its standard error)";
        return;
    }
    // Settle: the connection just opened is closed and reaped, start-up work is done.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    out.e_idle_kib = rss_kib(pid);
    {
        auto phones = connect_known(BM_CONTROLLER_PORT, 5, 2, CONTROLLERS);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double loaded = rss_kib(pid);
        out.e_per_controller_kib = (loaded - out.e_idle_kib) / CONTROLLERS;
        for (auto& phone : phones) phone->close();
    }
    stop();
}

// ---- Report -------------------------------------------------------------------------

std::string fixed(double v, int digits = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

void report(const Figures& f, const std::string& load_before, const std::string& load_after,
            bool private_network) {
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\nEnd-to-end (%u cores, load average %s at start, %s at end; median of %d runs)\n",
                std::thread::hardware_concurrency(), load_before.c_str(), load_after.c_str(),
                REPEATS);
    std::printf(
        "a  protocol-5 KEY round trip   median %7.1f us (echo %6.1f) ratio %.2f   "
        "p99 %7.1f us (echo %6.1f) ratio %.2f   target <= 1.10\n",
        f.a.median_us, f.a_echo.median_us, ratio(f.a.median_us, f.a_echo.median_us), f.a.p99_us,
        f.a_echo.p99_us, ratio(f.a.p99_us, f.a_echo.p99_us));
    std::printf(
        "b  16 in flight                %9.0f packets/s (echo %9.0f) ratio %.2f   "
        "target >= 0.90\n",
        f.b, f.b_echo, ratio(f.b, f.b_echo));
    std::printf(
        "c  protocol-3 KEY round trip   median %7.1f us (echo %6.1f) ratio %.2f   "
        "p99 %7.1f us (echo %6.1f) ratio %.2f   target <= 1.10\n",
        f.c.median_us, f.c_echo.median_us, ratio(f.c.median_us, f.c_echo.median_us), f.c.p99_us,
        f.c_echo.p99_us, ratio(f.c.p99_us, f.c_echo.p99_us));
    std::printf(
        "d  64 x 120 Hz, 4 games        controller round trip p99 %7.1f us (median %.1f), "
        "PADSTATUS delay p99 %7.1f us (median %.1f); ratio to 1 ms %.2f / %.2f; "
        "%ld sent, %ld missing\n",
        f.d_controller_p99_us, f.d_controller_median_us, f.d_game_p99_us, f.d_game_median_us,
        f.d_controller_p99_us / TARGET_D_US, f.d_game_p99_us / TARGET_D_US, f.d_sent, f.d_lost);
    if (f.e_idle_kib >= 0) {
        std::printf(
            "e  daemon resident memory      idle %.0f KiB (ratio to 8 MiB %.2f), "
            "%.1f KiB per controller with 64 (ratio to 64 KiB %.2f)\n",
            f.e_idle_kib, f.e_idle_kib / TARGET_E_IDLE_KIB, f.e_per_controller_kib,
            f.e_per_controller_kib / TARGET_E_PER_CONTROLLER_KIB);
    } else {
        std::printf("e  daemon resident memory      not measured: %s\n", f.e_note.c_str());
    }

    std::ostringstream json;
    json << "{\"bench\":\"e2e\",\"cores\":" << std::thread::hardware_concurrency()
         << ",\"load_start\":\"" << load_before << "\",\"load_end\":\"" << load_after
         << "\",\"repeats\":" << REPEATS
         << ",\"private_network\":" << (private_network ? "true" : "false")
         << ",\"a_median_us\":" << fixed(f.a.median_us) << ",\"a_p99_us\":" << fixed(f.a.p99_us)
         << ",\"a_echo_median_us\":" << fixed(f.a_echo.median_us)
         << ",\"a_echo_p99_us\":" << fixed(f.a_echo.p99_us)
         << ",\"a_ratio_median\":" << fixed(ratio(f.a.median_us, f.a_echo.median_us), 3)
         << ",\"a_ratio_p99\":" << fixed(ratio(f.a.p99_us, f.a_echo.p99_us), 3)
         << ",\"b_pps\":" << fixed(f.b, 0) << ",\"b_echo_pps\":" << fixed(f.b_echo, 0)
         << ",\"b_ratio\":" << fixed(ratio(f.b, f.b_echo), 3)
         << ",\"c_median_us\":" << fixed(f.c.median_us) << ",\"c_p99_us\":" << fixed(f.c.p99_us)
         << ",\"c_echo_median_us\":" << fixed(f.c_echo.median_us)
         << ",\"c_echo_p99_us\":" << fixed(f.c_echo.p99_us)
         << ",\"c_ratio_median\":" << fixed(ratio(f.c.median_us, f.c_echo.median_us), 3)
         << ",\"c_ratio_p99\":" << fixed(ratio(f.c.p99_us, f.c_echo.p99_us), 3)
         << ",\"d_controller_p99_us\":" << fixed(f.d_controller_p99_us)
         << ",\"d_game_p99_us\":" << fixed(f.d_game_p99_us) << ",\"d_sent\":" << f.d_sent
         << ",\"d_missing\":" << f.d_lost;
    if (f.e_idle_kib >= 0) {
        json << ",\"e_idle_kib\":" << fixed(f.e_idle_kib, 0)
             << ",\"e_per_controller_kib\":" << fixed(f.e_per_controller_kib);
    } else {
        json << ",\"e_idle_kib\":null,\"e_per_controller_kib\":null";
    }
    json << "}";
    std::printf("%s\n", json.str().c_str());
}

}  // namespace

// Arguments: the parts to run ("ab", "d", "e"; default all of them), for profiling
// one part at a time. Parts not run print zeros.
int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string parts = "abcde";
    if (argc > 1) parts = argv[1];
    auto wanted = [&](char part) { return parts.find(part) != std::string::npos; };
    const bool private_network = enter_private_network();
    const std::string load_before = load_average();

    char dir_template[] = "/tmp/bm-e2e-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) fail("mkdtemp");
    const std::string data_dir = dir_template;

    Figures figures;
    {
        bm_server_options options;
        options.controller_udp_port = 0;
        options.controller_tcp_port = 0;
        options.discovery_port = -1;
        options.consumer_port = 0;
        options.bind_address = "127.0.0.1";
        options.data_dir = data_dir;
        options.host_name = "Bench Desktop";
        bm_server* server = server_create("openstage", "osx", options);
        if (server == nullptr) fail("server_create");
        make_known(server, CONTROLLERS + 2);
        {
            EchoServer echo;
            if (wanted('a') || wanted('b')) measure_tcp(server, echo, figures);
            if (wanted('c')) measure_udp(server, echo, figures);
        }
        if (wanted('d')) measure_load(server, figures);
        server_destroy(server);
    }
    if (!wanted('e')) {
        figures.e_note = "not asked for";
    } else if (private_network) {
        measure_daemon(data_dir, figures);
    } else {
        figures.e_note = "no private network namespace for the daemon's fixed ports";
    }
    std::error_code ignored;
    std::filesystem::remove_all(data_dir, ignored);
    report(figures, load_before, load_average(), private_network);
    return 0;
}
