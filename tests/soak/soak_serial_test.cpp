// A long run of controller sessions against the daemon as a process, on the
// well-known ports (so it runs alone). Phones of protocols 3, 4 and 5 come and go,
// new devices pair with the code the daemon prints and known devices come back
// without one; two games read everything and a third stops reading. Usage reports
// and binding documents are fetched from a small HTTP server on 127.0.0.1. After
// the sessions the daemon holds as many descriptors as when it was idle before,
// its resident memory has not grown by more than 2 MiB, and it stops with status 0
// (in the sanitizer build: with no report).
//
// BM_SOAK_SESSIONS sets the number of sessions (default 40, `make soak` 200) and
// BM_SOAK_SECONDS the time they are spread over (default 0.3 s per session).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "phone/phone.h"
#include "support.h"

constexpr bool RSS_IS_MEANINGFUL = bmtest::RESIDENT_MEMORY_IS_MEANINGFUL;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int DEFAULT_SESSIONS = 40;
constexpr double DEFAULT_SECONDS_PER_SESSION = 0.3;  // 200 sessions: about a minute
constexpr int WORKERS = 8;                           // phones in flight at once at most
constexpr int WARMUP_SESSIONS = 12;  // fills caches and allocator pools before the baseline
// Growth of the resident set allowed over the whole run: far less than what one
// leaked record per session would add over 200 sessions of traffic.
constexpr long RSS_SLACK_KIB = 2048;
// Replies on a loaded machine (the sanitizer build, other builds running) can take
// seconds; a known device is confirmed 1.5 s after its HELLO.
constexpr double REPLY_S = 20.0;

// Game binding document served for every PUSH: the desktop answers with SPD.
constexpr const char* BINDING_DOC =
    R"({"skyletcontroller":"2button","defaultcontroller":"2button",)"
    R"("keybindings":{"a":{"key":"A"},"b":{"key":"B"}}})";

int env_int(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value ? std::atoi(value) : fallback;
}

double env_double(const char* name, double fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value ? std::atof(value) : fallback;
}

std::size_t fd_count(pid_t pid) {
    std::size_t n = 0;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return 0;
    while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
    return n;
}

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

int loopback_socket(int port, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (port == 0) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 64) != 0) {
            ::close(fd);
            return -1;
        }
    } else if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The usage service and the binding host: answers every GET with BINDING_DOC and
// counts the requests by path.
class HttpHost {
  public:
    HttpHost() : m_fd(loopback_socket(0)) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~HttpHost() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }
    int reports() const { return m_reports; }
    int bindings() const { return m_bindings; }

  private:
    void serve() {
        while (!m_stop) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            int conn = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd in{conn, POLLIN, 0};
                if (::poll(&in, 1, 5000) <= 0) break;
                ssize_t n = ::recv(conn, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            if (request.rfind("GET /desktop/a/", 0) == 0) ++m_reports;
            if (request.rfind("GET /api/binding/", 0) == 0) ++m_bindings;
            const std::string body = BINDING_DOC;
            send_all(conn, "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
            ::close(conn);
        }
    }

    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_reports{0};
    std::atomic<int> m_bindings{0};
    std::thread m_thread;
};

// A game on 127.0.0.1:30003 that reads every message on a thread of its own and
// counts controllers coming and going. command, when given, is sent for each
// controller that connects ("CID" replaced by its index).
class ReadingGame {
  public:
    explicit ReadingGame(std::string command) : m_command(std::move(command)) {
        m_fd = loopback_socket(BM_CONSUMER_PORT);
        if (m_fd >= 0) send_all(m_fd, std::string(R"({"op":"info","game":"soak"})") + '\0');
        m_thread = std::thread([this] { run(); });
    }
    ~ReadingGame() { close(); }
    bool connected() const { return m_fd >= 0; }
    int connects() const { return m_connects; }
    int disconnects() const { return m_disconnects; }
    bool closed_by_desktop() const { return m_eof; }
    void close() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

  private:
    void run() {
        std::string pending;
        char buf[65536];
        while (!m_stop && m_fd >= 0) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                m_eof = true;
                return;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t zero;
            while ((zero = pending.find('\0')) != std::string::npos) {
                handle(pending.substr(0, zero));
                pending.erase(0, zero + 1);
            }
        }
    }

    void handle(const std::string& message) {
        if (message.find(R"("op":"CONTROLLERSTATUS")") == std::string::npos) return;
        if (message.find(R"("state":"disconnect")") != std::string::npos) ++m_disconnects;
        if (message.find(R"("state":"connect")") == std::string::npos) return;
        ++m_connects;
        if (m_command.empty()) return;
        auto at = message.find(R"("cid":)");
        std::string cid = message.substr(at + 6, message.find(',', at) - at - 6);
        std::string command = m_command;
        command.replace(command.find("CID"), 3, cid);
        send_all(m_fd, command + '\0');
    }

    std::string m_command;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_eof{false};
    std::atomic<int> m_connects{0};
    std::atomic<int> m_disconnects{0};
    std::thread m_thread;
};

// The daemon with its stderr, and the code it printed for a device name.
class Daemon {
  public:
    Daemon(const bmtest::TempDir& dir, int http_port)
        : m_process({bmtest::bin_path("brindlemarchd"), "--data-dir", dir.file("data"),
                     "--injector", "log:" + dir.file("injected.log"), "--no-advertise",
                     // The page's HTTP daemon starts (two descriptors) at its first
                     // connection; a free port keeps strangers from starting it mid-count.
                     "--web-port", "0"},
                    {{"BM_USAGE_HOST", "127.0.0.1:" + std::to_string(http_port)},
                     {"BM_USAGE_TOKEN", "soak"},
                     {"http_proxy", ""},
                     {"no_proxy", "*"}}) {}
    bmtest::Subprocess& process() { return m_process; }
    pid_t pid() const { return m_process.pid(); }

    std::optional<std::string> code_for(const std::string& device_name) const {
        const std::string head = "pairing code for " + device_name + " at 127.0.0.1: ";
        std::string code;
        bool found = bmtest::wait_until(
            [&] {
                std::string err = m_process.err();
                auto at = err.find(head);
                if (at == std::string::npos) return false;
                auto end = err.find('\n', at);
                if (end == std::string::npos) return false;
                code = err.substr(at + head.size(), end - at - head.size());
                return true;
            },
            REPLY_S);
        if (!found) return std::nullopt;
        return code;
    }

  private:
    bmtest::Subprocess m_process;
};

// Known device ids free for another session; a device is never in two sessions at once.
class DevicePool {
  public:
    std::optional<std::string> take() {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_free.empty()) return std::nullopt;
        std::string id = std::move(m_free.front());
        m_free.pop_front();
        return id;
    }
    void give(std::string id) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_free.push_back(std::move(id));
    }

  private:
    std::mutex m_lock;
    std::deque<std::string> m_free;
};

struct Session {
    int index = 0;
    int proto = 5;
    bool known = false;
    std::string device_id;
    bool push = false;    // asks for a game: a binding document is downloaded
    bool abrupt = false;  // TCP: closes without BYE
};

// Reads until the OK for seq, answering the desktop's own lines on the way.
bool wait_ok(bmphone::Phone& phone, std::int64_t seq) {
    auto deadline = Clock::now() + std::chrono::duration<double>(REPLY_S);
    while (Clock::now() < deadline) {
        auto msg = phone.wait_op("OK", REPLY_S);
        if (!msg) return false;
        if (msg->src == seq) return true;
    }
    return false;
}

// One controller session from HELLO to its end; "" or what went wrong.
std::string run_session(const Daemon& daemon, const Session& s, int http_port) {
    bmphone::PhoneOptions options;
    options.port = BM_CONTROLLER_PORT;
    options.proto = s.proto;
    options.device_id = s.device_id;
    options.device_name = "soak-" + std::to_string(s.index);
    options.srv = "127.0.0.1:" + std::to_string(http_port);
    bmphone::Phone phone(options);
    if (!phone.open() || !phone.hello() || !phone.read_auth(REPLY_S))
        return "hello: " + phone.last_error();
    if (!s.known) {
        auto code = daemon.code_for(options.device_name);
        if (!code) return "no pairing code printed for " + options.device_name;
        if (!phone.send_connect(*code)) return "connect: " + phone.last_error();
    }
    if (!phone.read_confirm(REPLY_S)) return "confirm: " + phone.last_error();

    std::int64_t last_acked;
    if (s.proto == 3) {
        phone.send_text("PAD +a");
        phone.send_text("PAD -a");
        phone.send_text("MOU mot 3 -2");
        phone.send_text("MOU but left");
        if (s.push)
            phone.send_text("PUSH game-" + std::to_string(s.index % 3) +
                            " native http://game.example/");
        last_acked = phone.peek_seq();
        phone.send_text("KEY SPACE");
    } else {
        phone.send_op("PAD", R"("value":"+a")");
        phone.send_op("PAD", R"("value":"-a")");
        phone.send_op("MOT", R"("x":0.25,"y":-1.5,"z":9.75)");
        phone.send_op("ORI", R"("x":10,"y":20,"z":30)");
        phone.send_op("MOU", R"("event":"mot","x":3,"y":-2)");
        phone.send_op("NOTIFY", R"("event":"paddismiss")");
        if (s.push) {
            phone.send_op("PUSH", R"("id":"game-)" + std::to_string(s.index % 3) +
                                      R"(","mode":"native","url":"http://game.example/")");
        }
        last_acked = phone.peek_seq();
        phone.send_op("KEY", R"("value":"SPACE")");
    }
    if (!wait_ok(phone, last_acked)) return "no OK for the last key";
    if (s.push && !phone.wait_op("SPD", REPLY_S)) return "no pad type after the binding download";

    if (s.abrupt) {
        phone.close();
    } else {
        if (s.proto == 3) {
            phone.send_text("BYE");
        } else {
            phone.send_op("BYE");
            if (!phone.wait_closed(REPLY_S)) return "still open after BYE";
        }
    }
    return {};
}

// Runs count sessions spread over seconds with two reading games and one that
// stops reading, and waits until every session has ended at the desktop.
void run_sessions(const Daemon& daemon, DevicePool& pool, int first, int count, double seconds,
                  int http_port) {
    ReadingGame beeper(R"({"op":"beep","cid":CID,"duration":10})");
    ReadingGame tilter(R"({"op":"enabletilt","cid":CID,"value":true})");
    ASSERT_TRUE(beeper.connected() && tilter.connected());
    // Asks for INFO and never reads: its replies pile up in a small receive buffer.
    int stalled = loopback_socket(BM_CONSUMER_PORT, 4096);
    ASSERT_GE(stalled, 0);
    send_all(stalled, std::string(R"({"op":"info","game":"stalled"})") + '\0');

    std::atomic<int> next{0};
    std::mutex errors_lock;
    std::vector<std::string> errors;
    const auto start = Clock::now();
    const double interval = count > 0 ? seconds / count : 0;
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; ++w) {
        workers.emplace_back([&] {
            for (int i; (i = next++) < count;) {
                std::this_thread::sleep_until(start + std::chrono::duration<double>(i * interval));
                Session s;
                s.index = first + i;
                s.proto = 5 - s.index % 3;
                std::optional<std::string> known;
                if ((s.index / 3) % 2 == 1) known = pool.take();
                s.known = known.has_value();
                s.device_id = known ? *known : "soak-device-" + std::to_string(s.index);
                s.push = s.index % 4 == 1;
                s.abrupt = s.proto != 3 && s.index % 5 == 0;
                std::string error = run_session(daemon, s, http_port);
                if (error.empty()) {
                    pool.give(s.device_id);
                } else {
                    std::lock_guard<std::mutex> guard(errors_lock);
                    errors.push_back("session " + std::to_string(s.index) + " (protocol " +
                                     std::to_string(s.proto) + (s.known ? ", known" : ", new") +
                                     "): " + error);
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    for (const auto& error : errors) ADD_FAILURE() << error;

    // Every controller told to both games as connected, then as gone.
    for (const ReadingGame* game : {&beeper, &tilter}) {
        EXPECT_TRUE(bmtest::wait_until(
            [&] { return game->connects() == count && game->disconnects() == count; }, 60.0))
            << "connects " << game->connects() << ", disconnects " << game->disconnects() << " of "
            << count;
        EXPECT_FALSE(game->closed_by_desktop());
    }
    ::close(stalled);
}

TEST(Soak, SessionsLeaveNoDescriptorsNoMemoryAndNoSanitizerReport) {
    const int sessions = env_int("BM_SOAK_SESSIONS", DEFAULT_SESSIONS);
    const double seconds = env_double("BM_SOAK_SECONDS", sessions * DEFAULT_SECONDS_PER_SESSION);
    bmtest::TempDir dir;
    HttpHost http;
    Daemon daemon(dir, http.port());
    ASSERT_TRUE(daemon.process().wait_err("ready", 60)) << daemon.process().err();
    const pid_t pid = daemon.pid();
    const std::size_t idle_fds = fd_count(pid);
    ASSERT_GT(idle_fds, 0u);
    DevicePool pool;

    // Warm-up: the same mix, so the baseline already holds the database pages, the
    // allocator's pools and the thread stacks a session leaves behind legitimately.
    run_sessions(daemon, pool, 0, WARMUP_SESSIONS, WARMUP_SESSIONS * DEFAULT_SECONDS_PER_SESSION,
                 http.port());
    ASSERT_FALSE(::testing::Test::HasFailure()) << daemon.process().err();
    ASSERT_TRUE(bmtest::wait_until([&] { return fd_count(pid) == idle_fds; }, 30.0))
        << "after the warm-up: " << fd_count(pid) << " descriptors, " << idle_fds << " idle";
    const long rss_before = rss_kib(pid);
    ASSERT_GT(rss_before, 0);

    const auto start = Clock::now();
    run_sessions(daemon, pool, WARMUP_SESSIONS, sessions, seconds, http.port());
    const double took = std::chrono::duration<double>(Clock::now() - start).count();

    EXPECT_TRUE(bmtest::wait_until([&] { return fd_count(pid) == idle_fds; }, 30.0))
        << fd_count(pid) << " descriptors open after the sessions, " << idle_fds << " before";
    const long rss_after = rss_kib(pid);
    if (RSS_IS_MEANINGFUL) {
        EXPECT_LE(rss_after - rss_before, RSS_SLACK_KIB)
            << "resident " << rss_before << " KiB before, " << rss_after << " KiB after";
    }
    EXPECT_GT(http.reports(), 0);
    EXPECT_GT(http.bindings(), 0);
    std::printf(
        "soak: %d sessions in %.1f s; descriptors %zu; resident %ld KiB -> %ld KiB; "
        "%d usage reports, %d binding downloads\n",
        sessions, took, idle_fds, rss_before, rss_after, http.reports(), http.bindings());

    daemon.process().signal(SIGTERM);
    auto status = daemon.process().wait(60);
    ASSERT_TRUE(status.has_value());
    const std::string err = daemon.process().err();
    EXPECT_EQ(*status, 0) << err;
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
        EXPECT_EQ(err.find(report), std::string::npos) << err;
}

}  // namespace
