// Input lag per injection backend: from a controller's signed packet leaving the
// phone's socket to the event a window receives, as a player feels it.
//   x11      a private Xvfb; an X client's window over the whole screen
//   wayland  a private headless sway; the Wayland test window
//   gnome    a private headless Mutter on a bus of its own (remote desktop)
//   portal   a private headless KWin with the desktop portal and its KDE back end
//   uinput   Debian's kernel under QEMU's emulation (these machines have no uinput):
//            the gamepad test's guest runs the daemon with --injector uinput and
//            a phone over its loopback, and libinput reads the virtual keyboard;
//            a only (PAD presses of a bound key, to libinput's key event), and
//            emulation makes it slower than the same path on real hardware
// For each, the server runs in this process with that backend (ports 0 on
// 127.0.0.1), and known controllers speak protocol 5 to it:
//   a  single KEY taps, one at a time: sent to the key press the window sees;
//   b  one phone's relative pointer motion (MOU "mot") at 120 Hz for 5 s;
//   c  four phones at 120 Hz each for 10 s.
// Every motion moves the pointer one pixel right, so the window's x says how
// many motions have reached it, whichever phone sent them and however many the
// injector merged: a motion's lag ends at the first event at or beyond its x.
// The pointer goes back after ROUND motions (the wait for that is not measured).
//
// The Wayland windows stamp each event with CLOCK_MONOTONIC as they receive it
// (bm_wayland_window --stamp); the X client is a thread of this process. A
// backend whose display server cannot start here is skipped with the reason.
// Everything runs in a private network namespace and on private display
// servers and buses; no real desktop is touched.
//
// Arguments: the backends to run (default all five). With BM_LAG_TRACE=FILE each
// motion's lag is appended to FILE ("PHONES INDEX MICROSECONDS" lines). Output: per backend the
// p50 and p99 of a, b and c in microseconds with the load average, the goals
// (a, b p99 under 2 ms on x11 and wayland, 5 ms on gnome and portal; c p99 within
// 1.5 times b's), and a last line with one JSON object.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "core/core.h"
#include "input/backends/backends.h"
#include "phone/phone.h"
#include "support/desktop_session.h"
#include "support/support.h"
#include "support/sway.h"
#include "support/xvfb.h"

// Last: Xlib's macros (None, Bool, ...) clash with names in other headers.
#include "input/x11_observer.h"

namespace {

using benchutil::now_ns;
using benchutil::percentile;

constexpr int WIDTH = 1024;
constexpr int HEIGHT = 768;
constexpr int TAPS = 100;          // a
constexpr int TAP_WARMUP = 5;      // a: taps before these are not counted
constexpr int HZ = 120;            // b, c: motions per second per phone
constexpr double B_SECONDS = 5.0;  // b
constexpr double C_SECONDS = 10.0;
constexpr int C_PHONES = 4;
constexpr int ROUND = 800;                   // motions before the pointer goes back
constexpr int START_X = 100, START_Y = 300;  // where each round starts
constexpr std::uint32_t KEY_A = 38;          // the XKB keycode of the key the taps press
constexpr double WAIT_S = 5.0;               // for an event that is bound to come
constexpr double START_S = 20.0;             // for the first key through a new session

struct Failure {
    std::string why;
};

// ---- What a window received ---------------------------------------------------------

struct Seen {
    char kind;  // 'k' key press (x: keycode), 'm' motion (x, y), 'c' configured (x, y: size)
    int x, y;
    std::int64_t at_ns;
};

class Watcher {
  public:
    virtual ~Watcher() = default;
    // Waits until pred holds for some event received since the last clear; that
    // event, or nullopt after timeout_s.
    std::optional<Seen> wait_for(const std::function<bool(const Seen&)>& pred, double timeout_s) {
        std::unique_lock<std::mutex> lock(m_lock);
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(timeout_s));
        for (;;) {
            for (; m_scanned < m_seen.size(); ++m_scanned)
                if (pred(m_seen[m_scanned])) return m_seen[m_scanned++];
            if (m_wake.wait_until(lock, deadline) == std::cv_status::timeout &&
                m_scanned == m_seen.size())
                return std::nullopt;
        }
    }
    void clear() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_seen.clear();
        m_scanned = 0;
    }
    std::vector<Seen> events() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_seen;
    }

  protected:
    void add(Seen seen) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_seen.push_back(seen);
        m_wake.notify_all();
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<Seen> m_seen;
    std::size_t m_scanned = 0;
};

// The X client of the X11 tests, read by a thread that stamps each event.
class X11Watcher final : public Watcher {
  public:
    explicit X11Watcher(const std::string& display) : m_observer(display) {
        if (!m_observer.ok()) throw Failure{"cannot open the X display " + display};
        add({'c', WIDTH, HEIGHT, now_ns()});
        m_thread = std::thread([this] { run(); });
    }
    ~X11Watcher() override {
        m_stop = true;
        m_thread.join();
    }

  private:
    void run() {
        Display* dpy = m_observer.dpy();
        while (!m_stop) {
            if (!XPending(dpy)) {
                pollfd p{ConnectionNumber(dpy), POLLIN, 0};
                ::poll(&p, 1, 50);
                continue;
            }
            XEvent ev;
            XNextEvent(dpy, &ev);
            const std::int64_t at = now_ns();
            if (ev.type == KeyPress) add({'k', int(ev.xkey.keycode), 0, at});
            if (ev.type == MotionNotify) add({'m', ev.xmotion.x_root, ev.xmotion.y_root, at});
        }
    }

    x11test::Observer m_observer;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// bm_wayland_window --stamp as a child, its standard output read line by line.
class WaylandWatcher final : public Watcher {
  public:
    explicit WaylandWatcher(const std::string& socket) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw Failure{"pipe"};
        const std::string program = bmtest::bin_path("bm_wayland_window");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::execl(program.c_str(), program.c_str(), socket.c_str(), "--stamp",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        m_out = out[0];
        if (m_pid < 0) throw Failure{"fork"};
        m_thread = std::thread([this] { run(); });
    }
    ~WaylandWatcher() override {
        bmtest::stop_child(&m_pid);
        m_thread.join();
        ::close(m_out);
    }

  private:
    void run() {
        std::string buf;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            buf.append(chunk, std::size_t(n));
            std::size_t begin = 0;
            for (std::size_t end; (end = buf.find('\n', begin)) != std::string::npos;
                 begin = end + 1)
                parse(buf.substr(begin, end - begin));
            buf.erase(0, begin);
        }
    }
    void parse(const std::string& line) {
        const std::size_t stamp = line.rfind(" @");
        if (stamp == std::string::npos) return;
        const std::int64_t at = std::strtoll(line.c_str() + stamp + 2, nullptr, 10);
        std::istringstream in(line.substr(0, stamp));
        std::string what;
        in >> what;
        if (what == "configured") {
            int w = 0, h = 0;
            in >> w >> h;
            add({'c', w, h, at});
        } else if (what == "key") {
            int code = 0;
            std::string state;
            in >> code >> state;
            if (state == "press") add({'k', code, 0, at});
        } else if (what == "motion") {
            int x = 0, y = 0;
            in >> x >> y;
            add({'m', x, y, at});
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::thread m_thread;
};

// ---- The display servers ------------------------------------------------------------

// A backend's display server, window and injector; throws Failure with the reason
// when the display server cannot start here (skip) or fails later.
struct Desk {
    std::unique_ptr<bmtest::Xvfb> xvfb;
    std::unique_ptr<bmtest::Sway> sway;
    std::unique_ptr<bmtest::DesktopSession> session;
    std::unique_ptr<Watcher> watcher;
    std::shared_ptr<Injector> backend;

    explicit Desk(const std::string& name) {
        std::string error;
        if (name == "x11") {
            xvfb = std::make_unique<bmtest::Xvfb>(WIDTH, HEIGHT);
            if (!xvfb->ok()) throw Failure{"Xvfb: " + xvfb->error()};
            watcher = std::make_unique<X11Watcher>(xvfb->display());
            backend = injector_create_x11(xvfb->display(), &error);
        } else if (name == "wayland") {
            sway = std::make_unique<bmtest::Sway>(
                std::vector<bmtest::SwayOutput>{bmtest::SwayOutput{WIDTH, HEIGHT}});
            if (!sway->ok()) throw Failure{"sway: " + sway->error()};
            watcher = std::make_unique<WaylandWatcher>(sway->socket());
            backend = injector_create_wayland(sway->socket(), &error);
        } else {
            using Kind = bmtest::DesktopSession::Kind;
            session = std::make_unique<bmtest::DesktopSession>(name == "gnome" ? Kind::Mutter
                                                                               : Kind::KWin);
            if (!session->ok()) throw Failure{"desktop session: " + session->error()};
            watcher = std::make_unique<WaylandWatcher>(session->socket());
            backend =
                name == "gnome" ? injector_create_gnome(&error) : injector_create_portal(&error);
        }
        if (!backend) throw Failure{"no " + name + " backend: " + error};
        if (!watcher->wait_for(
                [](const Seen& s) { return s.kind == 'c' && s.x == WIDTH && s.y == HEIGHT; },
                START_S))
            throw Failure{"the window was not mapped at " + std::to_string(WIDTH) + "x" +
                          std::to_string(HEIGHT)};
    }
};

// ---- Controllers --------------------------------------------------------------------

class Controllers {
  public:
    Controllers(bm_server* server, int count) {
        for (int i = 0; i < count; ++i) {
            bmphone::PhoneOptions options;
            options.port = server_controller_tcp_port(server);
            options.proto = 5;
            options.device_id = benchutil::device_id(i);
            auto phone = std::make_unique<bmphone::Phone>(options);
            if (!phone->open() || !phone->hello() || !phone->read_auth(10.0) ||
                !phone->auto_admitted())
                throw Failure{"handshake of " + options.device_id + ": " + phone->last_error()};
            m_phones.push_back(std::move(phone));
        }
        for (auto& phone : m_phones) {
            if (!phone->read_confirm(10.0)) throw Failure{"no CONFIRM: " + phone->last_error()};
            int on = 1;
            setsockopt(phone->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
    }

    // A signed frame of phone i, built before the clock starts.
    std::string key_tap(int i) { return frame(i, "KEY", R"("value":"A")"); }
    std::string motion(int i, int dx, int dy) {
        return frame(
            i, "MOU",
            R"("event":"mot","x":)" + std::to_string(dx) + R"(,"y":)" + std::to_string(dy));
    }

    // Sends a frame now; what the desktop says back (OKs) is read and dropped.
    void send(int i, const std::string& frame) {
        bmphone::Phone& phone = *m_phones[std::size_t(i)];
        std::string_view rest = frame;
        while (!rest.empty()) {
            ssize_t n = ::send(phone.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw Failure{std::string("send: ") + std::strerror(errno)};
            rest.remove_prefix(std::size_t(n));
        }
        char sink[4096];
        while (::recv(phone.fd(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }

  private:
    std::string frame(int i, const char* op, const std::string& extra) {
        bmphone::Phone& phone = *m_phones[std::size_t(i)];
        return bmphone::build_frame(
            bmphone::sign_envelope(phone.packet(op, extra, 0), phone.cookie()));
    }

    std::vector<std::unique_ptr<bmphone::Phone>> m_phones;
};

// ---- Figures ------------------------------------------------------------------------

struct Lag {
    double p50_us = -1, p99_us = -1;
    long samples = 0, missing = 0;
};

Lag summarise(const std::vector<double>& us, long missing) {
    return {percentile(us, 0.5), percentile(us, 0.99), long(us.size()), missing};
}

void sleep_until_ns(std::int64_t due) {
    const std::int64_t now = now_ns();
    if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
}

bool is_motion_at(const Seen& s, int x, int y) {
    return s.kind == 'm' && s.x == x && s.y == y;
}

// The first key goes through a session that may still be starting (the remote
// desktops' warm-up): tap until the window sees one. Then the pointer goes to
// the round's start.
void settle(Controllers& phones, Watcher& watcher) {
    const std::int64_t until = now_ns() + std::int64_t(START_S * 1e9);
    bool typed = false;
    while (!typed && now_ns() < until) {
        phones.send(0, phones.key_tap(0));
        typed =
            watcher.wait_for([](const Seen& s) { return s.kind == 'k' && s.x == int(KEY_A); }, 0.3)
                .has_value();
    }
    if (!typed) throw Failure{"no key reached the window"};
    phones.send(0, phones.motion(0, -4 * WIDTH, -4 * HEIGHT));
    phones.send(0, phones.motion(0, START_X, START_Y));
    if (!watcher.wait_for([](const Seen& s) { return is_motion_at(s, START_X, START_Y); }, WAIT_S))
        throw Failure{"the pointer did not reach the start point"};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

Lag measure_taps(Controllers& phones, Watcher& watcher) {
    std::vector<double> us;
    long missing = 0;
    for (int i = 0; i < TAPS + TAP_WARMUP; ++i) {
        const std::string frame = phones.key_tap(0);
        watcher.clear();
        const std::int64_t sent = now_ns();
        phones.send(0, frame);
        auto press = watcher.wait_for(
            [](const Seen& s) { return s.kind == 'k' && s.x == int(KEY_A); }, WAIT_S);
        if (!press) {
            ++missing;
        } else if (i >= TAP_WARMUP) {
            us.push_back(double(press->at_ns - sent) / 1e3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return summarise(us, missing);
}

// count phones, each sending HZ motions a second for seconds, staggered evenly.
Lag measure_motion(Controllers& phones, Watcher& watcher, int count, double seconds) {
    const long total = long(seconds * HZ) * count;
    const std::int64_t step = 1'000'000'000LL / (HZ * count);
    std::vector<double> us;
    long missing = 0;
    for (long done = 0; done < total;) {
        const int n = int(std::min<long>(ROUND, total - done));
        std::vector<std::string> frames;
        for (int k = 0; k < n; ++k) frames.push_back(phones.motion(int((done + k) % count), 1, 0));
        std::vector<std::int64_t> sent(std::size_t(n), 0);
        watcher.clear();
        const std::int64_t start = now_ns() + 5'000'000;
        for (int k = 0; k < n; ++k) {
            sleep_until_ns(start + k * step);
            sent[std::size_t(k)] = now_ns();
            phones.send(int((done + k) % count), frames[std::size_t(k)]);
        }
        watcher.wait_for([&](const Seen& s) { return is_motion_at(s, START_X + n, START_Y); },
                         WAIT_S);
        // Motion k (1-based) has arrived at the first event at START_X + k or beyond.
        int reached = 0;
        for (const Seen& s : watcher.events()) {
            if (s.kind != 'm' || s.y != START_Y) continue;
            for (; reached < std::min(n, s.x - START_X); ++reached)
                us.push_back(double(s.at_ns - sent[std::size_t(reached)]) / 1e3);
        }
        if (const char* trace = std::getenv("BM_LAG_TRACE")) {
            // Each motion's lag in send order, for a look at where it grows.
            if (std::FILE* f = std::fopen(trace, "a")) {
                for (int k = 0; k < reached; ++k)
                    std::fprintf(f, "%d %ld %.1f\n", count, done + k,
                                 us[us.size() - std::size_t(reached) + std::size_t(k)]);
                std::fclose(f);
            }
        }
        missing += n - reached;
        done += n;
        watcher.clear();
        phones.send(0, phones.motion(0, -n, 0));
        if (!watcher.wait_for([](const Seen& s) { return is_motion_at(s, START_X, START_Y); },
                              WAIT_S))
            throw Failure{"the pointer did not come back to the start point"};
    }
    return summarise(us, missing);
}

struct Result {
    std::string backend;
    std::string skipped;  // why, when it did not run
    std::string failed;   // why, when it broke while running
    Lag a, b, c;
    std::string load_start, load_end;
};

Result run_backend(const std::string& name, const std::string& data_dir) {
    Result result;
    result.backend = name;
    result.load_start = benchutil::load_average();
    std::unique_ptr<Desk> desk;
    try {
        desk = std::make_unique<Desk>(name);
    } catch (const Failure& f) {
        result.skipped = f.why;
        return result;
    }
    bm_server_options options;
    options.controller_udp_port = 0;
    options.controller_tcp_port = 0;
    options.discovery_port = -1;
    options.consumer_port = 0;
    options.web_port = -1;
    options.bind_address = "127.0.0.1";
    options.data_dir = data_dir;
    options.host_name = "Bench Desktop";
    options.injector = desk->backend;
    bm_server* server = server_create("openstage", "osx", options);
    if (!server) {
        result.failed = "server_create";
        return result;
    }
    benchutil::make_known(server, C_PHONES);
    try {
        Controllers phones(server, C_PHONES);
        settle(phones, *desk->watcher);
        result.a = measure_taps(phones, *desk->watcher);
        result.b = measure_motion(phones, *desk->watcher, 1, B_SECONDS);
        result.c = measure_motion(phones, *desk->watcher, C_PHONES, C_SECONDS);
    } catch (const Failure& f) {
        result.failed = f.why;
    }
    result.load_end = benchutil::load_average();
    server_destroy(server);
    return result;
}

// The uinput row, from the guest's figure line:
//   GUEST-FIGURE uinput latency: N presses: phone packet to libinput event p50 X ms p99 Y ms
Result run_uinput_guest(const std::string& work_dir) {
    Result result;
    result.backend = "uinput";
    result.load_start = benchutil::load_average();
    const std::string bin = BM_BIN_DIR;
    const std::string command = "BM_GUEST_SCENARIO=uinput " + std::string(BM_SOURCE_DIR) +
                                "/tests/support/gamepad_guest/run-guest.sh " + work_dir + " " +
                                bin + "/brindlemarchd " + bin + "/bm_gamepad_guest 2>&1";
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, got);
        const int rc = ::pclose(pipe);
        if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) {
            result.skipped = out.substr(0, out.find('\n'));
            return result;
        }
    }
    result.load_end = benchutil::load_average();
    std::ifstream serial(work_dir + "/serial.log");
    std::string line;
    const std::string marker = "GUEST-FIGURE uinput latency: ";
    while (std::getline(serial, line)) {
        long presses = 0;
        double p50_ms = 0, p99_ms = 0;
        if (line.rfind(marker, 0) == 0 &&
            std::sscanf(line.c_str() + marker.size(),
                        "%ld presses: phone packet to libinput event p50 %lf ms p99 %lf ms",
                        &presses, &p50_ms, &p99_ms) == 3) {
            result.a = {p50_ms * 1000, p99_ms * 1000, presses, 0};
            return result;
        }
    }
    result.failed = "the guest gave no latency figure: " + out.substr(0, 200);
    return result;
}

// ---- Report -------------------------------------------------------------------------

std::string fixed(double v, int digits = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

double goal_us(const std::string& backend) {
    return backend == "x11" || backend == "wayland" ? 2000.0 : 5000.0;
}

void print(const Result& r) {
    if (!r.skipped.empty()) {
        std::printf("%-8s skipped: %s\n", r.backend.c_str(), r.skipped.c_str());
        return;
    }
    if (!r.failed.empty()) std::printf("%-8s FAILED: %s\n", r.backend.c_str(), r.failed.c_str());
    const double goal = goal_us(r.backend);
    auto line = [&](const char* tag, const char* what, const Lag& lag, const std::string& verdict) {
        std::printf("%-8s %s  %-26s p50 %8.1f us  p99 %8.1f us  (%ld samples, %ld missing)  %s\n",
                    r.backend.c_str(), tag, what, lag.p50_us, lag.p99_us, lag.samples, lag.missing,
                    verdict.c_str());
    };
    auto under = [&](const Lag& lag) {
        return "goal p99 < " + fixed(goal / 1000, 0) +
               " ms: " + (lag.samples > 0 && lag.p99_us < goal ? "met" : "NOT met");
    };
    if (r.backend == "uinput") {
        line("a", "bound key presses (guest)", r.a, "no goal under emulation");
        std::printf("%-8s    load average %s at start, %s at end\n", r.backend.c_str(),
                    r.load_start.c_str(), r.load_end.c_str());
        return;
    }
    const double ratio = r.b.p99_us > 0 ? r.c.p99_us / r.b.p99_us : 0;
    line("a", "key taps", r.a, under(r.a));
    line("b", "1 phone x 120 Hz motion", r.b, under(r.b));
    line("c", "4 phones x 120 Hz motion", r.c,
         "p99 " + fixed(ratio, 2) +
             " x b, goal <= 1.5: " + (r.c.samples > 0 && ratio <= 1.5 ? "met" : "NOT met"));
    std::printf("%-8s    load average %s at start, %s at end\n", r.backend.c_str(),
                r.load_start.c_str(), r.load_end.c_str());
}

void json_lag(std::ostringstream& json, const char* part, const Lag& lag) {
    json << ",\"" << part << "_p50_us\":" << fixed(lag.p50_us) << ",\"" << part
         << "_p99_us\":" << fixed(lag.p99_us) << ",\"" << part << "_missing\":" << lag.missing;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> backends;
    for (int i = 1; i < argc; ++i) backends.emplace_back(argv[i]);
    if (backends.empty()) backends = {"x11", "wayland", "gnome", "portal", "uinput"};
    for (const auto& b : backends) {
        if (b != "x11" && b != "wayland" && b != "gnome" && b != "portal" && b != "uinput") {
            std::fprintf(stderr, "input_lag_bench: unknown backend %s\n", b.c_str());
            return 2;
        }
    }
    // The server's and the display servers' sockets stay in a namespace of their own.
    if (!benchutil::enter_private_network()) {
        std::printf("input lag: skipped: no private network namespace\n");
        return 0;
    }
    // Nothing reaches the desktop this runs in: every backend is given its own server.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
        ::unsetenv(name);
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<Result> results;
    std::printf("\nInput lag, packet sent to event received (%u cores)\n",
                std::thread::hardware_concurrency());
    bool failed = false;
    for (const auto& name : backends) {
        char dir_template[] = "/tmp/bm-lag-bench-XXXXXX";
        if (::mkdtemp(dir_template) == nullptr) return 1;
        results.push_back(name == "uinput" ? run_uinput_guest(dir_template)
                                           : run_backend(name, dir_template));
        std::error_code ignored;
        std::filesystem::remove_all(dir_template, ignored);
        print(results.back());
        failed = failed || !results.back().failed.empty();
    }

    std::ostringstream json;
    json << "{\"bench\":\"input_lag\",\"cores\":" << std::thread::hardware_concurrency();
    for (const auto& r : results) {
        json << ",\"" << r.backend << "\":{";
        if (!r.skipped.empty()) {
            json << "\"skipped\":\"" << bmphone::json_escape(r.skipped) << "\"}";
            continue;
        }
        json << "\"load_start\":\"" << r.load_start << "\",\"load_end\":\"" << r.load_end << "\"";
        if (!r.failed.empty()) json << ",\"failed\":\"" << bmphone::json_escape(r.failed) << "\"";
        json_lag(json, "a", r.a);
        if (r.backend != "uinput") {
            json_lag(json, "b", r.b);
            json_lag(json, "c", r.c);
        }
        json << "}";
    }
    json << "}";
    std::printf("%s\n", json.str().c_str());
    return failed ? 1 : 0;
}
