// Starting and stopping a private GNOME or KDE Plasma session; see desktop_session.h.
#include "support/desktop_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/support.h"

namespace bmtest {

namespace {

// Used as the limit for every start wait in this file: the bus address file, PipeWire's socket,
// and the compositor answering on Wayland and D-Bus. A part that is not up after 20 seconds counts
// as not started.
constexpr double START_TIMEOUT_S = 20.0;

// Keeps error messages short by returning at most the last 1500 bytes of a log. For example, a
// 4000-byte log yields bytes 2500 to 3999, and a shorter log comes back whole.
std::string tail_of(const std::string& path) {
    std::string text = read_file(path);
    return text.size() > 1500 ? text.substr(text.size() - 1500) : text;
}

// Reaps without blocking. A pid of 0 or below counts as already gone. Once waitpid collects the
// child, *pid becomes -1, so the start checks that test for a pid below 0 can tell "it exited"
// apart from "it is still running".
bool exited(pid_t* pid) {
    if (*pid <= 0) return true;
    if (waitpid(*pid, nullptr, WNOHANG) == *pid) {
        *pid = -1;
        return true;
    }
    return false;
}

// The compositor answers on its socket.
bool wayland_answers(const std::string& socket) {
    // Connecting alone only proves that something listens on the socket. The roundtrip makes the
    // compositor process a request and answer it before the session counts as up.
    wl_display* display = wl_display_connect(socket.c_str());
    if (!display) return false;
    bool ok = wl_display_roundtrip(display) >= 0;
    wl_display_disconnect(display);
    return ok;
}

}  // namespace

// Captures any previous value before changing it, so the destructor can restore either that string
// or the variable's absence.
ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// An empty m_old means the variable did not exist before. It is then removed rather than set to an
// empty string.
ScopedEnv::~ScopedEnv() {
    if (m_old)
        setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

// Each step that fails sets m_error and returns with m_ok still false, and the destructor tears
// down whatever was already created. m_cannot_start is set only when the tools are missing, the
// bus does not start, or the compositor exits. Those are the cases a test treats as a skip rather
// than a failure.
DesktopSession::DesktopSession(Kind kind) : m_kind(kind) {
    // mkdtemp rewrites the XXXXXX in place, so this must be a writable array. A fresh directory
    // per session keeps sessions and their sockets apart.
    char dir[] = "/tmp/bm-desktop-XXXXXX";
    if (!mkdtemp(dir)) {
        m_error = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    m_dir = dir;
    m_runtime = m_dir + "/runtime";
    m_home = m_dir + "/home";
    mkdir(m_runtime.c_str(), 0700);
    mkdir(m_home.c_str(), 0700);
    if (!write_settings()) return;
    // Only KWin uses a different binary; both Mutter kinds run /usr/bin/mutter.
    const char* program = kind == Kind::KWin ? "/usr/bin/kwin_wayland" : "/usr/bin/mutter";
    if (access(program, X_OK) != 0 || access("/usr/bin/dbus-run-session", X_OK) != 0) {
        m_error = std::string(program) + " or dbus-run-session is not installed";
        m_cannot_start = true;
        return;
    }
    if (kind == Kind::KWin) {
        // install drops the file capability that exec would be refused for.
        m_kwin = m_dir + "/kwin_wayland";
        std::string copy = "install -m755 /usr/bin/kwin_wayland " + m_kwin;
        if (std::system(copy.c_str()) != 0) {
            m_error = "cannot copy kwin_wayland";
            return;
        }
    }
    // The bus must run before the environment is switched, because its address only exists once
    // start_bus has read it.
    if (!start_bus()) return;
    // These point the test process itself at the session until m_env is cleared. Note that
    // WAYLAND_DISPLAY is the socket's absolute path here, while spawned children get the name
    // wayland-0 relative to their XDG_RUNTIME_DIR.
    m_env.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", m_bus_address.c_str()));
    m_env.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", m_runtime.c_str()));
    m_env.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", socket().c_str()));
    m_env.push_back(
        std::make_unique<ScopedEnv>("XDG_CURRENT_DESKTOP", kind == Kind::KWin ? "KDE" : "GNOME"));
    // PipeWire is started before the compositor, and only for MutterWithPipeWire.
    if (kind == Kind::MutterWithPipeWire && !start_pipewire()) return;
    m_ok = start_compositor();
}

// Order of teardown: first the test's environment is restored; then the compositor and PipeWire
// are stopped; then the bus and everything in its group; only after that is the portal mount
// detached and the folder removed. This way nothing in the session still uses the folder when it
// goes.
DesktopSession::~DesktopSession() {
    m_env.clear();
    stop_child(&m_compositor_pid);
    stop_child(&m_pipewire_pid);
    if (m_bus_pid > 0) {
        // dbus-run-session ends its bus when its child (cat on this pipe) ends;
        // whatever the bus started shares the group.
        pid_t group = m_bus_pid;
        // Closing the write end gives cat end of file, so cat exits and dbus-run-session then
        // ends. The wait allows up to 3 seconds for that to happen on its own.
        if (m_bus_hold >= 0) close(m_bus_hold);
        m_bus_hold = -1;
        wait_until([&] { return exited(&m_bus_pid); }, 3.0);
        ::kill(-group, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(-group, SIGKILL);
        kill_child(&m_bus_pid);
    }
    // Covers the case where start_bus kept the pipe but its fork failed, leaving m_bus_pid below
    // 0.
    if (m_bus_hold >= 0) close(m_bus_hold);
    // MNT_DETACH detaches the mount even while it is busy. When no mount exists at that path, the
    // call simply fails and the error is ignored.
    if (!m_runtime.empty()) umount2((m_runtime + "/doc").c_str(), MNT_DETACH);
    if (!m_dir.empty()) {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::filesystem::remove_all(m_dir, ec);
    }
}

// Builds each child's environment from scratch instead of inheriting the test's. Home, config,
// cache and data all live under the session's own home. GSETTINGS_BACKEND=keyfile makes GSettings
// read the file that write_settings produced. The bus address is added only once start_bus has set
// it, so dbus-run-session itself is spawned without one.
std::vector<std::string> DesktopSession::environment() const {
    std::vector<std::string> env = {
        "HOME=" + m_home,
        "XDG_RUNTIME_DIR=" + m_runtime,
        "XDG_CONFIG_HOME=" + m_home + "/.config",
        "XDG_CACHE_HOME=" + m_home + "/.cache",
        "XDG_DATA_HOME=" + m_home + "/.local/share",
        "XDG_SESSION_TYPE=wayland",
        "XDG_CURRENT_DESKTOP=" + std::string(m_kind == Kind::KWin ? "KDE" : "GNOME"),
        "WAYLAND_DISPLAY=wayland-0",
        "QT_QPA_PLATFORM=wayland",
        "GSETTINGS_BACKEND=keyfile",
        "PATH=/usr/local/bin:/usr/bin:/bin",
    };
    if (!m_bus_address.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_bus_address);
    return env;
}

pid_t DesktopSession::spawn(const std::vector<std::string>& argv, const std::string& log,
                            int stdin_fd, bool die_with_test) {
    // All argv and envp arrays are built before fork, so the child only calls open, dup2, setpgid,
    // prctl, getppid, execve and _exit. The function returns the child's pid, or -1 when fork
    // fails.
    std::vector<std::string> env = environment();
    std::vector<char*> envp, args;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& s : copy) args.push_back(s.data());
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // With O_APPEND, a restarted compositor adds to the same log instead of overwriting it.
        // O_CLOEXEC closes the original descriptor at exec, while the dup2 copies on stdout and
        // stderr stay open.
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, STDIN_FILENO);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        // A group of its own lets the destructor signal the process together with its descendants.
        setpgid(0, 0);
        if (die_with_test) {
            // The child gets SIGKILL when the parent dies. If the parent already died before prctl
            // ran, the child has been reparented to pid 1, so it exits at once instead of running
            // unwatched.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() == 1) _exit(127);
        }
        // execve does not search PATH, so argv[0] must be an absolute path. Status 127 marks a
        // failed exec.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// The session's GSettings, in a key file of its own. Animations are off: Mutter
// scales a window up as it maps it, and pointer coordinates in the window stay
// scaled by that until the pointer moves again, though the pointer is where it
// was put.
bool DesktopSession::write_settings() {
    std::error_code ec;
    const std::filesystem::path dir = m_home + "/.config/glib-2.0/settings";
    // A failure here is ignored; it shows up at the flush check below, the only place this
    // function reports an error.
    std::filesystem::create_directories(dir, ec);
    std::ofstream file(dir / "keyfile");
    file << "[org/gnome/desktop/interface]\nenable-animations=false\n";
    if (!file.flush()) {
        m_error = "cannot write " + (dir / "keyfile").string();
        return false;
    }
    return true;
}

bool DesktopSession::start_bus() {
    // Not killed with the test (its bus would outlive it): the test's end closes
    // the pipe, cat ends, and dbus-run-session ends the bus.
    int hold[2];
    // Both ends are close-on-exec so no other child inherits the write end. If another child held
    // it, cat would never see end of file. dup2 in spawn gives the bus's stdin a copy without the
    // flag.
    if (pipe2(hold, O_CLOEXEC) != 0) {
        m_error = "pipe failed";
        return false;
    }
    const std::string address_file = m_dir + "/bus-address";
    // The shell records the bus address that dbus-run-session gave it, then becomes cat on the
    // pipe. echo's trailing newline marks the file as fully written.
    m_bus_pid = spawn({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
                       "echo \"$DBUS_SESSION_BUS_ADDRESS\" > " + address_file + " && exec cat"},
                      m_dir + "/bus.log", hold[0], false);
    // Only the write end stays with the test. Its closing, whether by the destructor or by the
    // test process dying, ends cat and so ends the bus.
    close(hold[0]);
    m_bus_hold = hold[1];
    if (m_bus_pid < 0) {
        m_error = "fork failed";
        return false;
    }
    if (!wait_until(
            [&] {
                std::string text = read_file(address_file);
                // A file that is empty or lacks the newline may still be mid-write, so the loop
                // keeps polling.
                if (text.empty() || text.back() != '\n') return false;
                m_bus_address = text.substr(0, text.size() - 1);
                return true;
            },
            START_TIMEOUT_S)) {
        m_error = "dbus-run-session did not start: " + tail_of(m_dir + "/bus.log");
        m_cannot_start = true;
        return false;
    }
    return true;
}

bool DesktopSession::start_pipewire() {
    m_pipewire_pid = spawn({"/usr/bin/pipewire"}, m_dir + "/pipewire.log", -1, true);
    if (!wait_until(
            [&] {
                // The wait ends when the socket appears or when PipeWire exits. exited() sets the
                // pid to -1, so the pid check below turns an exit into a failure even if the
                // socket exists.
                return access((m_runtime + "/pipewire-0").c_str(), F_OK) == 0 ||
                       exited(&m_pipewire_pid);
            },
            START_TIMEOUT_S) ||
        m_pipewire_pid < 0) {
        m_error = "pipewire did not start: " + tail_of(m_dir + "/pipewire.log");
        return false;
    }
    return true;
}

// Opens a fresh client connection to the session bus and asks the bus whether the name has an
// owner. Any failure along the way leaves has at 0, so the result is false rather than an error.
bool DesktopSession::bus_has(const char* name) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    int has = 0;
    if (sd_bus_set_address(bus, m_bus_address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                               name) >= 0)
            sd_bus_message_read(reply, "b", &has);
        sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(bus);
    return has;
}

// The compositor counts as ready only when its Wayland socket answers a roundtrip and its D-Bus
// service name has an owner. The wait also ends early if the process exits; a -1 pid is checked
// first, so a crash reads as cannot_start while a live but unready compositor is a plain failure.
bool DesktopSession::start_compositor() {
    const std::string log = m_dir + "/compositor.log";
    std::vector<std::string> argv;
    const char* service = nullptr;
    if (m_kind == Kind::KWin) {
        // --socket wayland-0 matches socket() and the children's WAYLAND_DISPLAY.
        argv = {m_kwin,
                "--virtual",
                "--width",
                std::to_string(WIDTH),
                "--height",
                std::to_string(HEIGHT),
                "--no-lockscreen",
                "--no-global-shortcuts",
                "--socket",
                "wayland-0"};
        service = "org.kde.KWin";
    } else {
        // The size joins as "1024x768".
        argv = {"/usr/bin/mutter",   "--headless",
                "--virtual-monitor", std::to_string(WIDTH) + "x" + std::to_string(HEIGHT),
                "--wayland",         "--no-x11",
                "--wayland-display", "wayland-0"};
        service = "org.gnome.Mutter.RemoteDesktop";
    }
    m_compositor_pid = spawn(argv, log, -1, true);
    bool up = wait_until(
        [&] {
            if (exited(&m_compositor_pid)) return true;
            return wayland_answers(socket()) && bus_has(service);
        },
        START_TIMEOUT_S);
    if (m_compositor_pid < 0) {
        m_error = argv[0] + " exited: " + tail_of(log);
        m_cannot_start = true;
        return false;
    }
    if (!up) {
        m_error = argv[0] + " did not come up: " + tail_of(log);
        return false;
    }
    return true;
}

void DesktopSession::kill_compositor() {
    // m_ok is left as it was; only restart_compositor updates it.
    kill_child(&m_compositor_pid);
}

bool DesktopSession::restart_compositor() {
    // The restarted compositor reuses the same socket name, and its log is appended to
    // compositor.log.
    stop_child(&m_compositor_pid);
    m_ok = start_compositor();
    return m_ok;
}

}  // namespace bmtest
