// Test fixtures over real parts; see support.h.
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "input/injector.h"

// environ is read by the Subprocess constructor, so each child starts with this process's
// variables, and the caller's env map overrides entries with the same name.
extern char** environ;

namespace bmtest {

void stop_child(pid_t* pid) {
    if (*pid <= 0) return;
    ::kill(*pid, SIGTERM);
    // A waitpid result other than *pid (0 while the child runs, -1 on error) keeps polling; only
    // after all 300 polls of 10 ms does it fall through to kill_child.
    for (int i = 0; i < 300; ++i) {
        if (waitpid(*pid, nullptr, WNOHANG) == *pid) {
            *pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_child(pid);
}

// The waitpid here has no WNOHANG and blocks until the child is reaped; SIGKILL cannot be caught,
// so that wait ends.
void kill_child(pid_t* pid) {
    if (*pid <= 0) return;
    ::kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
    *pid = -1;
}

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// The timeout is truncated to whole milliseconds, so 0.0005 s becomes 0 and polls without waiting.
// EINTR restarts the poll with the full timeout. Any returned event counts, including a hangup or
// error, which wait_closed and recv_exact then detect through recv.
bool wait_readable(int fd, double timeout_s) {
    pollfd pfd{fd, POLLIN, 0};
    int ms = static_cast<int>(timeout_s * 1000);
    for (;;) {
        int rc = ::poll(&pfd, 1, ms);
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

}  // namespace

// An empty TMPDIR counts as unset. mkdtemp rewrites the XXXXXX in place, which is why a mutable
// NUL-terminated copy is passed instead of the string.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/bmtest.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
}

// The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
// left behind silently.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

// pred is checked once more after the deadline, so a condition that turns true during the last 5
// ms sleep still counts; with timeout 0, pred runs at most twice.
bool wait_until(const std::function<bool()>& pred, double timeout_s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A file that cannot be opened yields an empty string rather than an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// trunc replaces earlier content; write errors are not reported.
void write_file(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

/* ---- TestServer ---- */

bm_server_options loopback_options(const std::string& data_dir) {
    // Each listener gets port 0 so the server takes ephemeral ports, and tests read the real ones
    // back through TestServer's port accessors.
    bm_server_options options;
    options.bind_address = "127.0.0.1";
    options.controller_udp_port = 0;
    options.controller_tcp_port = 0;
    options.discovery_port = 0;
    options.consumer_port = 0;
    options.web_port = -1;  // tests that use the controller page ask for port 0
    options.data_dir = data_dir;
    options.host_name = "Test Desktop";
    // Test games that only listen never send an opening; on a busy machine a test
    // may outlast the 10 s limit. The tests of the limit set their own.
    options.game_opening_limit_s = 60.0;
    return options;
}

// m_dir is declared before m_server, so it already exists here. The log injector is set before
// adjust runs, so adjust can replace it along with any port.
TestServer::TestServer(const std::function<void(bm_server_options&)>& adjust) {
    bm_server_options options = loopback_options(m_dir.path());
    options.injector = injector_create_log(injector_log_path());
    if (adjust) adjust(options);
    m_server = server_create("openstage", "osx", std::move(options));
    if (m_server == nullptr) throw std::runtime_error("server_create failed");
    // Every hook lambda holds a copy of record, and all of them append to m_notes under m_lock,
    // since hooks may fire on another thread than the one reading notes.
    auto record = [this](std::string_view name, std::vector<std::string> args = {}) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_notes.push_back({std::string(name), std::move(args)});
    };
    bm_shell_hooks hooks;
    hooks.client_connected = [record](const std::string& name, const std::string& address,
                                      int index) {
        record(NOTE_CLIENT_CONNECTED, {name, address, std::to_string(index)});
    };
    hooks.last_client_disconnected = [record] { record(NOTE_CLIENT_DISCONNECTED); };
    hooks.show_pairing_code = [record](const std::string& code) {
        record(NOTE_DISPLAY_PAIRING_SCREEN, {code});
    };
    hooks.remove_pairing_screen = [record] { record(NOTE_REMOVE_PAIRING_SCREEN); };
    hooks.pairing_paused = [record] { record(NOTE_PAIRING_PAUSED); };
    hooks.pairing_locked = [record](std::size_t refusals) {
        record(NOTE_PAIRING_LOCKED, {std::to_string(refusals)});
    };
    hooks.pairing_allowed = [record] { record(NOTE_PAIRING_ALLOWED); };
    hooks.launch_game = [record](const std::string& url, const std::string& browser) {
        record(NOTE_LAUNCH_GAME_AT_URL, {url, browser});
    };
    // Binding downloads and usage reports share one note name; a test waiting for it may receive
    // either and must check args[0].
    hooks.download_binding = [record](const std::string& url, const std::string& key) {
        record(NOTE_DOWNLOAD_URL_MAPPING, {"1", url, key});
    };
    hooks.send_usage_report = [record](const std::string& url) {
        record(NOTE_DOWNLOAD_URL_MAPPING, {"0", url, ""});
    };
    // The hooks are attached after server_create, so no hook call made during creation is
    // recorded.
    server_add_hooks(m_server, std::move(hooks));
}

TestServer::~TestServer() {
    stop();
}

// Nulling m_server makes a second stop and the destructor do nothing; get() returns nullptr
// afterwards.
void TestServer::stop() {
    if (m_server == nullptr) return;
    server_destroy(m_server);
    m_server = nullptr;
}

std::string TestServer::injector_log() const {
    return read_file(injector_log_path());
}

void TestServer::call(const std::function<void()>& fn) const {
    server_call_on_loop(server_loop(m_server), fn);
}

// Returns a copy taken under the lock, so the caller can iterate while hooks keep appending.
std::vector<SeenNote> TestServer::notes() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_notes;
}

// The scan runs newest first, so with several notes of that name the latest wins, and a note
// recorded before the call matches at once. found stays empty on timeout, giving nullopt.
std::optional<SeenNote> TestServer::wait_note(std::string_view name, double timeout_s) const {
    std::optional<SeenNote> found;
    wait_until(
        [&] {
            std::lock_guard<std::mutex> guard(m_lock);
            for (auto it = m_notes.rbegin(); it != m_notes.rend(); ++it) {
                if (it->name == name) {
                    found = *it;
                    return true;
                }
            }
            return false;
        },
        timeout_s);
    return found;
}

std::size_t TestServer::count_notes(std::string_view name) const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::size_t n = 0;
    // The bool comparison adds 1 or 0.
    for (const auto& note : m_notes) n += note.name == name;
    return n;
}

/* ---- UdpPeer ---- */

UdpPeer::UdpPeer() {
    // SOCK_CLOEXEC keeps the socket out of children started by Subprocess. A failed socket
    // short-circuits the bind and throws the same error.
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        throw std::runtime_error("UdpPeer: cannot bind");
    }
}

UdpPeer::~UdpPeer() {
    if (m_fd >= 0) ::close(m_fd);
}

// Reads back the port the kernel chose when the constructor bound port 0.
int UdpPeer::port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

void UdpPeer::send_to(int port, std::string_view bytes) const {
    sockaddr_in addr = loopback(port);
    ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
}

// 65536 bytes hold any UDP datagram over IPv4. A recv error is reported like a timeout.
std::optional<std::string> UdpPeer::recv(double timeout_s) const {
    if (!wait_readable(m_fd, timeout_s)) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

/* ---- TcpPeer ---- */

TcpPeer::TcpPeer(int port, const std::string& source) {
    // Binding the source before connect fixes the local address (port 0, so the kernel picks the
    // port), letting a test appear as a different peer such as 127.0.0.2. Any failure leaves m_fd
    // at -1 and connected() false; unlike UdpPeer, nothing is thrown.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd >= 0 && !source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    sockaddr_in addr = loopback(port);
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

TcpPeer::~TcpPeer() {
    close();
}

void TcpPeer::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

int TcpPeer::local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

void TcpPeer::send(std::string_view bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE in the test process; the
        // loop covers partial sends and stops silently on the first error.
        ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// A single recv, so it may return only part of what the server sent; timeout, close and error all
// give "".
std::string TcpPeer::recv_some(double timeout_s) const {
    if (m_fd < 0 || !wait_readable(m_fd, timeout_s)) return {};
    char buf[65536];
    ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// One deadline covers all reads, so timeout_s bounds the whole call. Each recv asks only for the
// bytes still missing, so anything beyond n stays queued for the next call: for n = 10 arriving as
// 4 then 6, two reads.
std::optional<std::string> TcpPeer::recv_exact(std::size_t n, double timeout_s) const {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (out.size() < n) {
        double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !wait_readable(m_fd, left)) return std::nullopt;
        char buf[65536];
        ssize_t got = ::recv(m_fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (got <= 0) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// Data still arriving is read and discarded until recv returns 0 (orderly close) or an error such
// as a reset; an open connection gives false at the deadline.
bool TcpPeer::wait_closed(double timeout_s) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !wait_readable(m_fd, left)) return false;
        char buf[4096];
        ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
        if (n <= 0) return true;
    }
}

/* ---- Subprocess ---- */

Subprocess::Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                       bool with_stdin) {
    // Output goes to files in this object's own TempDir, truncated at each start, so out() and
    // err() can read them while the child is still running.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out_path = m_dir.file("stdout");
    std::string err_path = m_dir.file("stderr");
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    int pipe_fds[2] = {-1, -1};
    // Both pipe ends are close-on-exec; adddup2 onto fd 0 gives the child the read end without
    // that flag, while the write end stays only with the parent as m_stdin. Without a pipe, stdin
    // is /dev/null, so the child reads EOF at once.
    if (with_stdin && ::pipe2(pipe_fds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
        m_stdin = pipe_fds[1];
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }

    // A map keeps one value per name, so an entry from env replaces the inherited one; inherited
    // entries without '=' are dropped.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto& [k, v] : env) merged[k] = v;
    // envp and args point into env_strings and argv, which must stay alive until posix_spawnp
    // returns.
    std::vector<std::string> env_strings;
    for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    // An empty mask and default handling for SIGPIPE, SIGTERM and SIGINT mean the child reacts
    // normally to these even if the test process blocks or ignores them, so signal(SIGTERM) ends a
    // child that has no handler.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawnp searches PATH when args[0] contains no slash.
    int rc = posix_spawnp(&m_pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copy of the read end, so the child sees EOF once m_stdin is closed.
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    if (rc != 0) {
        m_pid = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

// stdin is closed first; SIGKILL and the blocking reap happen only when running() has not already
// recorded an exit.
Subprocess::~Subprocess() {
    if (m_stdin >= 0) ::close(m_stdin);
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

// Once waitpid reaps the child, m_status is set and later calls return false without calling
// waitpid again. A death by signal maps to 128 + signal, e.g. SIGKILL (9) gives 137. A waitpid
// error returns false with m_status still empty.
bool Subprocess::running() {
    if (m_status || m_pid <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return r == 0;
}

void Subprocess::signal(int sig) const {
    // After the exit is recorded, the pid has been reaped, so it is no longer signalled.
    if (m_pid > 0 && !m_status) ::kill(m_pid, sig);
}

std::optional<int> Subprocess::wait(double timeout_s) {
    // If the child is still running at the deadline, m_status is still empty and nullopt is
    // returned.
    wait_until([this] { return !running(); }, timeout_s);
    return m_status;
}

std::string Subprocess::out() const {
    return read_file(m_dir.file("stdout"));
}
std::string Subprocess::err() const {
    return read_file(m_dir.file("stderr"));
}

void Subprocess::write_stdin(std::string_view text) const {
    if (m_stdin < 0) return;
    std::size_t sent = 0;
    while (sent < text.size()) {
        // The write blocks while the pipe is full, and it stops silently at the first failed
        // write.
        ssize_t n = ::write(m_stdin, text.data() + sent, text.size() - sent);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

void Subprocess::close_stdin() {
    if (m_stdin >= 0) ::close(m_stdin);
    // Setting -1 keeps the destructor and write_stdin from touching the closed descriptor.
    m_stdin = -1;
}

bool Subprocess::wait_err(std::string_view text, double timeout_s) const {
    // The whole file is reread on every poll, so text may span several separate writes by the
    // child.
    return wait_until([&] { return err().find(text) != std::string::npos; }, timeout_s);
}

bool Subprocess::wait_out(std::string_view text, double timeout_s) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, timeout_s);
}

std::string bin_path(std::string_view name) {
    return std::string(BM_BIN_DIR) + "/" + std::string(name);
}

namespace {

// The kernel's range for ephemeral ports (connect, bind to 0); every test that
// connects somewhere takes its local port from it.
std::pair<int, int> ephemeral_range() {
    // These defaults stand when the proc file cannot be opened.
    int low = 32768, high = 60999;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    in >> low >> high;
    return {low, high};
}

// The probe socket is closed at once, so the port is only found free, not held.
bool bindable(int type, int port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr = loopback(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// A real listener, so a connect there succeeds and the port is taken for TCP. On any failure the
// constructor returns early and m_port stays 0.
PortHolder::PortHolder() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_fd, 1) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    m_port = ntohs(addr.sin_port);
}

PortHolder::~PortHolder() {
    if (m_fd >= 0) ::close(m_fd);
}

int free_port() {
    // Below the ephemeral range (and above the well-known 30001-30003) no socket of
    // a parallel test is given the port by the kernel meanwhile; the start point
    // depends on the process, so tests running side by side probe different ports.
    constexpr int LOWEST = 20000;
    // With an ephemeral range starting at 32768 and BM_CONTROLLER_PORT above it, highest is 32767
    // and span is 12768 ports.
    const int highest = std::min(ephemeral_range().first, BM_CONTROLLER_PORT) - 1;
    const int span = highest - LOWEST + 1;
    if (span < 1000) {  // an odd ephemeral range: take whatever the kernel hands out
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        return ntohs(addr.sin_port);
    }
    // Initialised once per process and advanced on each call, so consecutive calls in one test
    // return different ports without holding any. For pid 54321 and span 12768, next starts at
    // 3249, so the first probe is port 23249.
    static int next = static_cast<int>(::getpid() % span);
    for (int tries = 0; tries < span; ++tries) {
        const int port = LOWEST + next;
        next = (next + 1) % span;
        // The port must bind for both kinds, because the returned port is promised free for TCP
        // and UDP.
        if (bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port)) return port;
    }
    // Reached only after every one of the span ports was probed once in this call.
    throw std::runtime_error("free_port: no free port below the ephemeral range");
}

StderrCapture::StderrCapture(std::string path) : m_path(std::move(path)) {
    // The flush sends text already buffered by stdio to the old stderr, not the file. dup keeps
    // the original fd 2 for the destructor; after dup2 the file's own descriptor is redundant and
    // closed.
    std::fflush(stderr);
    m_saved = ::dup(2);
    int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    // The flush sends buffered output into the file before fd 2 is restored.
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
}

std::string StderrCapture::text() const {
    std::fflush(stderr);
    return read_file(m_path);
}

std::size_t StderrCapture::count(std::string_view needle) const {
    const std::string all = text();
    std::size_t n = 0;
    // Searching again from pos + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1))
        ++n;
    return n;
}

std::string latest_pairing_code(const std::string& err) {
    // rfind picks the last such line in err.
    const auto at = err.rfind("pairing code for ");
    if (at == std::string::npos) return {};
    const auto end = err.find('\n', at);
    const auto colon = err.rfind(": ", end);
    // A ": " found only before the line start is rejected, so a line without one gives "".
    if (colon == std::string::npos || colon < at) return {};
    return err.substr(colon + 2, end == std::string::npos ? std::string::npos : end - colon - 2);
}

}  // namespace bmtest
