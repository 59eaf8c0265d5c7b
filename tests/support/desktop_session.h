// A private desktop session for the injection tests of GNOME and KDE Plasma: a
// D-Bus session bus of its own (dbus-run-session), a runtime folder and home
// under /tmp, and a headless compositor on it: Mutter (--headless with one
// virtual monitor, optionally with PipeWire for screen casts) or a copy of
// kwin_wayland --virtual (the installed one carries a file capability that these
// machines' bounding set lacks) whose desktop portal (xdg-desktop-portal with its
// KDE back end) the bus starts on demand. While a session lives, the test
// process's environment points at it (DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR,
// WAYLAND_DISPLAY, XDG_CURRENT_DESKTOP); the old values come back after.
//
// Every process is stopped when the object goes, also when the test failed: the
// compositor and PipeWire directly, the bus and whatever it started by its
// process group (and by the pipe that keeps dbus-run-session alive, should the
// test process die first); the document portal's FUSE mount is unmounted before
// the folder is removed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace bmtest {

// Sets (or with nullptr unsets) an environment variable while it lives.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

class DesktopSession {
  public:
    enum class Kind { Mutter, MutterWithPipeWire, KWin };
    static constexpr int WIDTH = 1024;
    static constexpr int HEIGHT = 768;

    explicit DesktopSession(Kind kind);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }
    // The compositor (or the bus) could not run here at all: the one case in which
    // a test skips.
    bool cannot_start() const { return m_cannot_start; }
    // The Wayland socket's absolute path.
    std::string socket() const { return m_runtime + "/wayland-0"; }
    const std::string& bus_address() const { return m_bus_address; }

    // Ends the compositor at once (SIGKILL), as a crash or a logout does; the bus
    // stays.
    void kill_compositor();
    // Starts the compositor again; false (why in error()) when it does not come up.
    bool restart_compositor();
    // The compositor's process, for a test that holds it still (SIGSTOP); -1 none.
    pid_t compositor_pid() const { return m_compositor_pid; }

  private:
    bool write_settings();
    bool start_bus();
    bool start_pipewire();
    bool start_compositor();
    pid_t spawn(const std::vector<std::string>& argv, const std::string& log, int stdin_fd,
                bool die_with_test);
    bool bus_has(const char* name);
    std::vector<std::string> environment() const;

    Kind m_kind;
    std::string m_dir, m_runtime, m_home;
    std::string m_bus_address;
    std::string m_kwin;  // the copy of kwin_wayland
    pid_t m_bus_pid = -1;
    int m_bus_hold = -1;  // write end of dbus-run-session's stdin
    pid_t m_pipewire_pid = -1;
    pid_t m_compositor_pid = -1;
    bool m_ok = false;
    bool m_cannot_start = false;
    std::string m_error;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

// Test names and parameters in ctest's list read as the desktop, not as bytes.
inline void PrintTo(DesktopSession::Kind kind, std::ostream* os) {
    switch (kind) {
        case DesktopSession::Kind::Mutter:
            *os << "Mutter";
            return;
        case DesktopSession::Kind::MutterWithPipeWire:
            *os << "Mutter with PipeWire";
            return;
        case DesktopSession::Kind::KWin:
            *os << "KWin";
            return;
    }
}

}  // namespace bmtest
