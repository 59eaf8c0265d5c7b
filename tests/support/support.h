// Test fixtures over real parts: temporary folders, a server on ephemeral loopback
// ports with a real database file and a log injector, UDP and TCP peers on
// 127.0.0.1, and child processes that are always stopped.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

namespace bmtest {

// Stops a child this process started and reaps it: SIGTERM, up to 3 s to end, then
// SIGKILL (stop_child), or SIGKILL at once (kill_child). *pid becomes -1; nothing
// happens when it is not positive.
void stop_child(pid_t* pid);
void kill_child(pid_t* pid);

// A fresh folder under $TMPDIR, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(std::string_view name) const { return m_path + "/" + std::string(name); }

  private:
    std::string m_path;
};

// How long a test waits by default for something bound to happen: a reply, a
// notification, a child's exit. Generous, because a sanitizer build on a machine
// busy with other builds can lag by seconds; a wait returns as soon as its
// condition holds, so only a failing test waits this long. A test that checks
// that something does NOT happen passes its own short time.
constexpr double PATIENCE_S = 30.0;

// Polls pred every few milliseconds until it holds or timeout_s passes.
bool wait_until(const std::function<bool()>& pred, double timeout_s = PATIENCE_S);

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view text);

// Options of a server on 127.0.0.1 with ephemeral ports (discovery and games too), its
// database in data_dir and the host name "Test Desktop".
bm_server_options loopback_options(const std::string& data_dir);

}  // namespace bmtest

// The names under which TestServer records the core's hooks, and their args:
//   CLIENTCONNECTED        {device name, address, controller index}
//   CLIENTDISCONNECTED     {} (the last controller left)
//   DISPLAYPAIRINGSCREEN   {code}
//   REMOVEPAIRINGSCREEN    {}
//   LAUNCHGAMEATURL        {url, browser or ""}
//   DOWNLOADURLMAPPING     {"1", url, controller's addr_key} for a binding document,
//                          {"0", url, ""} for a usage report
//   PAIRINGPAUSED, PAIRINGALLOWED  {}
//   PAIRINGLOCKED          {refusals}
inline constexpr std::string_view NOTE_CLIENT_CONNECTED = "CLIENTCONNECTED";
inline constexpr std::string_view NOTE_CLIENT_DISCONNECTED = "CLIENTDISCONNECTED";
inline constexpr std::string_view NOTE_DISPLAY_PAIRING_SCREEN = "DISPLAYPAIRINGSCREEN";
inline constexpr std::string_view NOTE_REMOVE_PAIRING_SCREEN = "REMOVEPAIRINGSCREEN";
inline constexpr std::string_view NOTE_LAUNCH_GAME_AT_URL = "LAUNCHGAMEATURL";
inline constexpr std::string_view NOTE_DOWNLOAD_URL_MAPPING = "DOWNLOADURLMAPPING";
inline constexpr std::string_view NOTE_PAIRING_PAUSED = "PAIRINGPAUSED";
inline constexpr std::string_view NOTE_PAIRING_LOCKED = "PAIRINGLOCKED";
inline constexpr std::string_view NOTE_PAIRING_ALLOWED = "PAIRINGALLOWED";

namespace bmtest {

// A hook call as TestServer recorded it.
struct SeenNote {
    std::string name;
    std::vector<std::string> args;
};

// A server on 127.0.0.1 with ephemeral ports, a database in a temporary folder and
// the log injector writing to injector_log(). Every hook call is recorded.
class TestServer {
  public:
    // adjust may change the options before creation (ports, time scale, ...).
    explicit TestServer(const std::function<void(bm_server_options&)>& adjust = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    bm_server* get() const { return m_server; }
    bm_server* operator->() const { return m_server; }
    const std::string& data_dir() const { return m_dir.path(); }
    std::string injector_log_path() const { return m_dir.file("injector.log"); }
    std::string injector_log() const;  // the log's current text

    int udp_port() const { return server_controller_udp_port(m_server); }
    int tcp_port() const { return server_controller_tcp_port(m_server); }
    int consumer_port() const { return server_consumer_port(m_server); }
    int discovery_port() const { return server_discovery_port(m_server); }

    // Runs fn on the loop thread and waits.
    void call(const std::function<void()>& fn) const;

    std::vector<SeenNote> notes() const;
    // The latest hook call recorded as name, once one arrives.
    std::optional<SeenNote> wait_note(std::string_view name, double timeout_s = PATIENCE_S) const;
    std::size_t count_notes(std::string_view name) const;

    // Destroys the server now (the destructor then does nothing).
    void stop();

  private:
    TempDir m_dir;
    bm_server* m_server = nullptr;
    mutable std::mutex m_lock;
    std::vector<SeenNote> m_notes;
};

// A UDP socket bound to 127.0.0.1 on an ephemeral port.
class UdpPeer {
  public:
    UdpPeer();
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;
    int port() const;
    void send_to(int port, std::string_view bytes) const;
    // One datagram, or nullopt after timeout_s.
    std::optional<std::string> recv(double timeout_s = PATIENCE_S) const;

  private:
    int m_fd = -1;
};

// A TCP client connected to 127.0.0.1:port.
class TcpPeer {
  public:
    // Connects to 127.0.0.1:port, from source (an address of 127.0.0.0/8) when given.
    explicit TcpPeer(int port, const std::string& source = {});
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;
    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    int local_port() const;
    void send(std::string_view bytes) const;
    // Whatever arrives within timeout_s ("" on time-out or close).
    std::string recv_some(double timeout_s = PATIENCE_S) const;
    // Exactly n bytes, or nullopt on time-out or close.
    std::optional<std::string> recv_exact(std::size_t n, double timeout_s = PATIENCE_S) const;
    // True once the server closed the connection (reads return 0 or an error).
    bool wait_closed(double timeout_s = PATIENCE_S) const;
    void close();

  private:
    int m_fd = -1;
};

// A child process with its output in files; killed (SIGKILL) and reaped when
// destroyed unless it already ended.
class Subprocess {
  public:
    Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
               bool with_stdin = false);
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;
    pid_t pid() const { return m_pid; }
    bool running();
    void signal(int sig) const;
    // Exit status (or 128 + signal), or nullopt after timeout_s.
    std::optional<int> wait(double timeout_s = PATIENCE_S);
    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far
    // Writes to the child's standard input (with_stdin); close_stdin sends EOF.
    void write_stdin(std::string_view text) const;
    void close_stdin();
    // Waits until standard error (or output) contains text.
    bool wait_err(std::string_view text, double timeout_s = PATIENCE_S) const;
    bool wait_out(std::string_view text, double timeout_s = PATIENCE_S) const;

  private:
    TempDir m_dir;
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::optional<int> m_status;
};

// Path of a built program (build/bin/<name>).
std::string bin_path(std::string_view name);

// A port on 127.0.0.1 free for TCP and UDP, taken below the kernel's ephemeral
// range so that no connection of a test running alongside is given it. Not
// reserved: the caller binds it (or counts on nothing listening there).
int free_port();

// Another program's listener on a free port of 127.0.0.1, held while it lives (a
// port that the server under test finds taken).
class PortHolder {
  public:
    PortHolder();
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    int port() const { return m_port; }  // 0 when no listener could be made

  private:
    int m_fd = -1;
    int m_port = 0;
};

// Standard error of this process goes to a file while the capture lives (for code
// under test that reports there: the injector, the advertiser).
class StderrCapture {
  public:
    explicit StderrCapture(std::string path);
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string text() const;                          // everything written so far
    std::size_t count(std::string_view needle) const;  // occurrences in text()

  private:
    std::string m_path;
    int m_saved = -1;  // the standard error before the capture
};

// Freed blocks wait in the sanitizer's quarantine instead of being reused, so in
// that build resident memory says nothing about a leak (its exit report does).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool RESIDENT_MEMORY_IS_MEANINGFUL = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool RESIDENT_MEMORY_IS_MEANINGFUL = false;
#else
inline constexpr bool RESIDENT_MEMORY_IS_MEANINGFUL = true;
#endif
#else
inline constexpr bool RESIDENT_MEMORY_IS_MEANINGFUL = true;
#endif

// The code of the latest "pairing code for DEVICE at ADDRESS: NNNN" line in a
// daemon's standard error; "" when there is none.
std::string latest_pairing_code(const std::string& err);

}  // namespace bmtest
